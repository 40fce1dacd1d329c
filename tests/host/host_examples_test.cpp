// The runnable examples in examples/, run as the README says: the real host executable, headless,
// against a web server of the test's own on 127.0.0.1; and scripts/run.sh, the main job, over the
// test build's host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_child.h"
#include "core/linux/platform_user_mode.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/source_path.h"

namespace {

// python3 -m http.server serving one folder on 127.0.0.1, for the test's life.
class FolderServer {
  public:
    // `log` receives the server's lines, one for each request.
    explicit FolderServer(const std::string& folder, const std::string& log = "/dev/null") : port_(FreePort()) {
        const std::string port = std::to_string(port_);
        const char* argv[] = {"/usr/bin/python3", "-m",          "http.server",  port.c_str(), "--bind",
                              "127.0.0.1",        "--directory", folder.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(StepUntil([this] { return Accepts(port_); }, [] { usleep(50000); }))
            << "python3 -m http.server did not listen on port " << port_;
    }
    ~FolderServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// The one file of that name below the folder, or "".
std::string Find(const std::string& folder, const std::string& name) {
    const std::string command = "find '" + folder + "' -name '" + name + "' -type f 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string found;
    char line[4096];
    if (pipe && fgets(line, sizeof(line), pipe)) found = line;
    if (pipe) pclose(pipe);
    if (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HostExamples, DownloadUnzipLaunchRunsTheScriptFromTheZip) {
    const std::string example = std::string(HOST_SOURCE_DIR) + "/examples/download-unzip-launch";
    HostFolder home;
    const std::string served = home.Dir() + "/served";
    mkdir(served.c_str(), 0700);
    // The zip as the README makes it.
    ASSERT_EQ(std::system(("cd '" + example + "/payload' && /usr/bin/python3 -m zipfile -c '" + served +
                           "/example.zip' hello.sh")
                              .c_str()),
              0);
    FolderServer server(served);

    std::vector<std::string> env = home.Env();
    env.push_back("EXAMPLE_ZIP_URL=" + server.Url("example.zip"));
    const HostRun run = RunHost({HOST_PROGRAM, "--skin", example, "--wfselfupdate"}, env);
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_EQ(run.Text.find("ERROR"), std::string::npos) << run.Text;
    const std::string launched = Find(home.Dir(), "launched.txt");
    ASSERT_FALSE(launched.empty()) << run.Text;
    EXPECT_EQ(ReadFile(launched), "launched from the zip\n");
    // The script was launched itself: extracted with the zip's 0755, less the umask.
    const mode_t mask = Platform_GetCreationMask();
    struct stat script;
    ASSERT_EQ(stat(Find(home.Dir(), "hello.sh").c_str(), &script), 0);
    EXPECT_EQ(script.st_mode & 07777, 0755u & ~mask);

    // A zip the server does not have ends the run non-zero, naming the failed download.
    HostFolder other;
    std::vector<std::string> missing = other.Env();
    missing.push_back("EXAMPLE_ZIP_URL=" + server.Url("missing.zip"));
    const HostRun failed = RunHost({HOST_PROGRAM, "--skin", example, "--wfselfupdate"}, missing);
    EXPECT_NE(failed.Code, 0) << failed.Text;
    EXPECT_NE(failed.Text.find("\"download\""), std::string::npos) << failed.Text;
    EXPECT_TRUE(Find(other.Dir(), "launched.txt").empty()) << failed.Text;
}

// The same example over archives made by zip: one whose second entry needs a password leaves
// nothing of the first and names the entry; one holding a link (zip -y) makes it as a link.
TEST(HostExamples, DownloadUnzipLaunchIsWholeOrNothingAndMakesLinks) {
    const std::string example = std::string(HOST_SOURCE_DIR) + "/examples/download-unzip-launch";
    HostFolder home;
    const std::string served = home.Dir() + "/served", source = served + "/src";
    ASSERT_EQ(std::system(("mkdir -p '" + source + "' && cd '" + source + "' && cp '" + example +
                           "/payload/hello.sh' . && chmod 0755 hello.sh && printf 'blob' > blob.bin && "
                           "ln -s hello.sh run.sh && zip -q -y ../links.zip hello.sh run.sh && "
                           "zip -q ../locked.zip hello.sh && zip -q -P secret ../locked.zip blob.bin")
                              .c_str()),
              0);
    FolderServer server(served);
    struct Case {
        const char* zip;
        bool ok;
    } cases[] = {{"locked.zip", false}, {"links.zip", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        HostFolder user;
        std::vector<std::string> env = user.Env();
        env.push_back("EXAMPLE_ZIP_URL=" + server.Url(c.zip));
        const HostRun run = RunHost({HOST_PROGRAM, "--skin", example, "--wfselfupdate"}, env);
        const std::string script = Find(user.Dir(), "hello.sh");
        if (!c.ok) {
            EXPECT_NE(run.Code, 0) << run.Text;
            EXPECT_NE(run.Text.find("Refusing entry blob.bin: it is encrypted and no password was given"),
                      std::string::npos)
                << run.Text;
            EXPECT_TRUE(script.empty()) << script;
            continue;
        }
        EXPECT_EQ(run.Code, 0) << run.Text;
        ASSERT_FALSE(script.empty()) << run.Text;
        char target[64] = "";
        const std::string link = script.substr(0, script.rfind('/')) + "/run.sh";
        EXPECT_EQ(readlink(link.c_str(), target, sizeof(target) - 1), 8) << link;
        EXPECT_STREQ(target, "hello.sh");
    }
}

// The command on a private Xvfb display, ended with its whole process group (Xvfb, a session bus,
// the host) after `seconds`.
std::vector<std::string> UnderXvfb(const std::vector<std::string>& command, int seconds) {
    std::vector<std::string> args = {"/usr/bin/timeout",  "-k", "5",  std::to_string(seconds),
                                     "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// xvfb-run -a can pick a display that another program's Xvfb takes first: then it is tried again.
HostRun RunUnderXvfb(const std::vector<std::string>& command, const std::vector<std::string>& env,
                     int seconds) {
    HostRun run;
    for (int attempt = 0; attempt < 3; attempt++) {
        run = RunHost(UnderXvfb(command, seconds), env, (seconds + 10) * 1000);
        if (run.Text.find("xvfb-run: error") == std::string::npos) break;
    }
    return run;
}

// A skin in a window of its own on a private Xvfb display and session bus, as the README runs an
// example with --autorun: the page does its work, logs its outcome, sets the exit code and closes.
// The bound is for a hang: a window, a 15 s stall and the leak check at the end of a run take over
// 50 s on a busy machine.
HostRun RunSkin(const std::string& skin, const std::vector<std::string>& extra,
                const std::vector<std::string>& env) {
    std::vector<std::string> command = {
        "/usr/bin/dbus-run-session", "--", HOST_PROGRAM, "--skin", skin, "--window", "--autorun"};
    command.insert(command.end(), extra.begin(), extra.end());
    return RunUnderXvfb(command, env, 120);
}

HostRun RunSkinExample(const HostFolder& home, const std::string& skin,
                       const std::vector<std::string>& extra) {
    return RunSkin(std::string(HOST_SOURCE_DIR) + "/examples/" + skin, extra, home.Env());
}

// A copy of the demo skin at `target`, named for `tag`: its single-instance rule then meets no
// other run of the demo (the user's, another test's).
void CopyDemo(const std::string& target, const std::string& tag) {
    ASSERT_EQ(
        std::system(("cp -r '" + std::string(HOST_SOURCE_DIR) + "/examples/demo' '" + target + "'").c_str()),
        0);
    std::string yaml = ReadFile(target + "/app.yaml");
    const std::string name = "name: \"Quarvelon Demo";
    const size_t at = yaml.find(name);
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.insert(at + name.size(), " " + tag);
    std::ofstream(target + "/app.yaml") << yaml;
}

std::string Tag(const HostFolder& home) {
    return home.Dir().substr(home.Dir().rfind('/') + 1);
}

bool SameTree(const std::string& one, const std::string& two) {
    return std::system(("diff -r '" + one + "' '" + two + "' >/dev/null").c_str()) == 0;
}

// Each example page reaches the native objects through the one bridge file, copied as it stands:
// no page keeps a bridge of its own, and none works out a method hash (the program does).
TEST(HostExamples, EveryExamplePageUsesTheOneBridge) {
    const std::string bridge = ReadFile(std::string(HOST_SOURCE_DIR) + "/skin/page/bridge.js");
    ASSERT_NE(bridge.find("window.NativeInterop"), std::string::npos);
    for (const char* hash : {"crc32", "methodHash"})
        EXPECT_EQ(bridge.find(hash), std::string::npos) << "skin/page/bridge.js works out " << hash;
    size_t pages = 0;
    const std::string examples = std::string(HOST_SOURCE_DIR) + "/examples";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(examples)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (name == "bridge.js") {
            EXPECT_EQ(ReadFile(path), bridge) << path << " is not skin/page/bridge.js (the build copies it)";
        } else if (name == "index.html") {
            pages++;
            EXPECT_NE(ReadFile(path).find("<script src=\"bridge.js\"></script>"), std::string::npos) << path;
            EXPECT_EQ(ReadFile(entry.path().parent_path().string() + "/bridge.js"), bridge) << path;
        } else if (entry.path().extension() == ".js") {
            const std::string script = ReadFile(path);
            for (const char* own : {"crc32", "methodHash", "NativeInterop", "DispatchInteropCallback"})
                EXPECT_EQ(script.find(own), std::string::npos) << path << " works out " << own << " itself";
        }
    }
    EXPECT_EQ(pages, 3u);
}

TEST(HostExamples, TextFilesPageWritesAndReadsBack) {
    HostFolder home;
    const HostRun run = RunSkinExample(home, "text-files", {});
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find("Text files outcome - success"), std::string::npos) << run.Text;
    const std::string written = Find(home.Dir(), "example.txt");
    ASSERT_FALSE(written.empty()) << run.Text;
    EXPECT_EQ(ReadFile(written), "Hello from the text files example\nsecond line\n");
}

TEST(HostExamples, PageHttpFetchesAFileIntoLocalStorage) {
    HostFolder home, site;
    const std::string served = site.Dir() + "/served";
    mkdir(served.c_str(), 0700);
    std::ofstream(served + "/fetched.txt") << "served over HTTP\n";
    FolderServer server(served);
    const HostRun run = RunSkinExample(home, "page-http", {"--fetch=" + server.Url("fetched.txt")});
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find("Page HTTP outcome - success"), std::string::npos) << run.Text;
    const std::string fetched = Find(home.Dir(), "fetched.txt");
    ASSERT_FALSE(fetched.empty()) << run.Text;
    EXPECT_EQ(ReadFile(fetched), "served over HTTP\n");

    // A file the server does not have: the page reports the failure and the run ends with 1.
    HostFolder other;
    const HostRun missing = RunSkinExample(other, "page-http", {"--fetch=" + server.Url("missing.txt")});
    EXPECT_EQ(missing.Code, 1) << missing.Text;
    EXPECT_NE(missing.Text.find("Page HTTP outcome - failure: HTTP 404"), std::string::npos) << missing.Text;
}

// The pages' own switches (--autorun, --fetch) pass to the page, named at INFO with --window; a
// switch one or two keys away from a host switch ends the start, naming the one it resembles.
TEST(HostExamples, PageSwitchesPassAndNearMissesOfHostSwitchesAreRefused) {
    HostFolder home;
    struct Case {
        const char* argument;
        const char* said; // the one line about it, or "" for none
    } const cases[] = {
        {"--autorun",
         "quarvelon-host: INFO - --autorun is not a host switch: passed to the page and workflows\n"},
        {"--fetch=http://127.0.0.1/x", "quarvelon-host: INFO - --fetch is not a host switch"},
        {"--windwo", "quarvelon-host: ERROR - unknown switch --windwo: did you mean --window? (see --help)\n"},
        {"--debgu=INFO", "quarvelon-host: ERROR - unknown switch --debgu: did you mean --debug? (see --help)\n"},
        {"--wfselfupdat", "quarvelon-host: ERROR - unknown switch --wfselfupdat: did you mean --wfselfupdate?"},
        {"--VERBOSE=Task:1", ""},
    };
    for (const Case& c : cases) {
        // The start ends at once (no such skin); what the command line says comes first.
        const HostRun run =
            RunHost({HOST_PROGRAM, "--skin", home.Dir() + "/none", "--window", c.argument}, home.Env());
        EXPECT_EQ(run.Code, 1) << c.argument << "\n" << run.Text;
        EXPECT_NE(run.Text.find(c.said), std::string::npos) << c.argument << "\n" << run.Text;
        size_t lines = 0;
        for (size_t at = 0; (at = run.Text.find("quarvelon-host: ", at)) != std::string::npos; at++) lines++;
        EXPECT_EQ(lines, c.said[0] ? 1u : 0u) << c.argument << "\n" << run.Text;
    }
}

// The demo's workflow synchronises the content repository it carries, served by the test: the
// page shows the pieces fetched, and the files land in the user's data folder. A server that does
// not have the repository fails the run instead of leaving it waiting.
TEST(HostExamples, DemoSynchronisesItsContentRepository) {
    HostFolder home;
    const std::string skin = home.Dir() + "/demo";
    CopyDemo(skin, Tag(home));
    FolderServer server(skin + "/repository");
    std::vector<std::string> env = home.Env();
    env.push_back("DEMO_REPOSITORY_URL=" + server.Url(""));
    const HostRun run = RunSkin(skin, {}, env);
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find("Demo page content - synchronised, 3 of 3 pieces fetched"), std::string::npos)
        << run.Text;
    EXPECT_NE(run.Text.find("Demo page outcome - success"), std::string::npos) << run.Text;
    EXPECT_TRUE(SameTree(std::string(HOST_SOURCE_DIR) + "/examples/demo/repository/files",
                         home.Dir() + "/data/Quarvelon/content"))
        << run.Text;
    // The page's own switch is named at INFO, not warned about.
    EXPECT_NE(run.Text.find("quarvelon-host: INFO - --autorun is not a host switch"), std::string::npos)
        << run.Text;
    EXPECT_EQ(run.Text.find("unknown switch"), std::string::npos) << run.Text;

    HostFolder other;
    const std::string empty = other.Dir() + "/served";
    mkdir(empty.c_str(), 0700);
    FolderServer nothing(empty);
    env = other.Env();
    env.push_back("DEMO_REPOSITORY_URL=" + nothing.Url(""));
    const HostRun failed = RunSkin(skin, {}, env);
    EXPECT_EQ(failed.Code, 1) << failed.Text;
    EXPECT_NE(failed.Text.find("Demo page outcome - failure"), std::string::npos) << failed.Text;
    EXPECT_NE(failed.Text.find("RepositorySync_Error_StallTimeout"), std::string::npos) << failed.Text;
}

// The demo's workflow with a repository of one 300,000-byte file in pieces of 16 KiB, served by
// python3 -m http.server as the README says, which answers every Range with the whole file: the
// file travels once and lands whole.
TEST(HostExamples, DemoSynchronisesALargeFileFromAServerThatIgnoresRange) {
    HostFolder home;
    const std::string skin = home.Dir() + "/demo";
    CopyDemo(skin, Tag(home));
    std::string big(300000, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)((i * 7919) >> 5);
    ASSERT_EQ(std::system(("rm -rf '" + skin + "/repository/files'/*").c_str()), 0);
    std::ofstream(skin + "/repository/files/big.bin", std::ios::binary) << big;
    // The manifest packs the file into 16 KiB pieces, the last one padded by a range.
    const std::string script = skin + "/manifest.py";
    std::ofstream(script) << "import base64,hashlib,json,sys\n"
                             "data=open(sys.argv[1],'rb').read();P=16384;tail=(-len(data))%P\n"
                             "s=data+bytes(tail)\n"
                             "d=[base64.b64encode(hashlib.sha1(s[i:i+P]).digest()).decode() for i in range(0,len(s),P)]\n"
                             "ident='demo-content-'+hashlib.sha1(data).hexdigest()[:12]\n"
                             "t=json.dumps({'id':ident,'files':[{'name':'big.bin','size':len(data)}],"
                             "'pad':[{'offset':len(data),'size':tail}],'pieces':{'size':P,'digests':d}})\n"
                             "open(sys.argv[2],'w').write(t)\n"
                             "print(ident+' '+hashlib.sha256(t.encode()).hexdigest())\n";
    FILE* pipe = popen(("/usr/bin/python3 '" + script + "' '" + skin + "/repository/files/big.bin' '" + skin +
                        "/repository/manifest.json'")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char ids[256] = {};
    ASSERT_NE(fgets(ids, sizeof(ids), pipe), nullptr);
    pclose(pipe);
    const std::string line(ids), id = line.substr(0, line.find(' ')),
                                 digest = line.substr(line.find(' ') + 1, 64);
    std::string yaml = ReadFile(skin + "/demo.yaml");
    const auto swap = [&](const std::string& key, const std::string& value) {
        const size_t at = yaml.find(key + ": \"");
        ASSERT_NE(at, std::string::npos) << key;
        const size_t from = at + key.size() + 3, to = yaml.find('"', from);
        yaml.replace(from, to - from, value);
    };
    swap("remote.id", id);
    swap("metafileDigest", digest);
    std::ofstream(skin + "/demo.yaml") << yaml;

    const std::string log = home.Dir() + "/served.log";
    std::vector<std::string> env = home.Env();
    {
        FolderServer server(skin + "/repository", log);
        env.push_back("DEMO_REPOSITORY_URL=" + server.Url(""));
        const HostRun run = RunHost({HOST_PROGRAM, "--skin", skin, "--wfselfupdate"}, env);
        EXPECT_EQ(run.Code, 0) << run.Text;
    }
    EXPECT_EQ(ReadFile(home.Dir() + "/data/Quarvelon/content/big.bin"), big);
    const std::string served = ReadFile(log);
    size_t gets = 0;
    for (size_t at = 0; (at = served.find("\"GET /files/big.bin HTTP/1.1\" 200", at)) != std::string::npos; at++)
        gets++;
    EXPECT_EQ(gets, 1u) << served;
}

// A build folder as scripts/run.sh makes it, with the test build's host: the host, its three
// modules and the demo skin beside them as app.bundle.
std::string RunFolder(const HostFolder& home) {
    const std::string build = home.Dir() + "/build";
    mkdir(build.c_str(), 0700);
    for (const char* name : {"quarvelon-host", "quarvelon-host-desktop.so", "quarvelon-host-proxy-script.so",
                             "quarvelon-host-credentials.so"}) {
        const std::string built = BuildFile(name), copy = build + "/" + name;
        if (link(built.c_str(), copy.c_str()) != 0) std::system(("cp '" + built + "' '" + copy + "'").c_str());
    }
    CopyDemo(build + "/app.bundle", Tag(home));
    return build;
}

// scripts/run.sh without its install and build steps, on a display of its own; it must end
// within 60 s.
HostRun RunScript(const HostFolder& home, const std::string& build) {
    std::vector<std::string> env = home.Env();
    env.insert(env.end(), {"QVR_RUN_INNER=1", "QVR_RUN_BUILD=" + build, "QVR_RUN_HEADLESS=1"});
    return RunUnderXvfb({std::string(HOST_SOURCE_DIR) + "/scripts/run.sh"}, env, 60);
}

TEST(HostExamples, RunScriptRunsTheDemoWithItsContentAndNoWarning) {
    HostFolder home;
    const std::string build = RunFolder(home);
    const HostRun run = RunScript(home, build);
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find("Demo page content - synchronised, 3 of 3 pieces fetched"), std::string::npos)
        << run.Text;
    EXPECT_NE(run.Text.find("Demo page outcome - success"), std::string::npos) << run.Text;
    EXPECT_NE(run.Text.find("Window picture: " + build + "/demo-window.png"), std::string::npos) << run.Text;
    EXPECT_EQ(run.Text.find("WARNING"), std::string::npos) << run.Text;
    EXPECT_EQ(run.Text.find("unknown switch"), std::string::npos) << run.Text;
    EXPECT_TRUE(SameTree(build + "/app.bundle/repository/files", home.Dir() + "/data/Quarvelon/content"))
        << run.Text;
    // The content server ended with the script.
    const std::string served = ReadFile(build + "/demo-content-server.log");
    const size_t at = served.find(" port ");
    ASSERT_NE(at, std::string::npos) << served;
    EXPECT_FALSE(Accepts(atoi(served.c_str() + at + 6))) << served;
}

// Reads the child's output until it holds the marker; false when the wait or the output ends first.
bool ReadUntil(int fd, std::string& text, const std::string& marker, int waitMs) {
    // Bounded by the clock: a read that returns at once takes no time of the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (text.find(marker) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        text.append(buffer, (size_t)n);
    }
    return true;
}

// The demo already open as the same user: run.sh ends non-zero within its bound and passes the
// host's single-instance message through.
TEST(HostExamples, RunScriptAgainstARunningInstanceFailsWithItsMessage) {
    HostFolder home;
    const std::string build = RunFolder(home);
    int out = -1;
    std::string first;
    pid_t pid = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        first.clear();
        pid = SpawnWithOutput(
            UnderXvfb({"/usr/bin/dbus-run-session", "--", build + "/quarvelon-host", "--window"}, 120),
            home.Env(), &out);
        ASSERT_GT(pid, 0);
        // The web server starts once the instance holds the single-instance mark.
        if (ReadUntil(out, first, "Listening for incoming connections", 40000)) break;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out);
        pid = -1;
    }
    ASSERT_GT(pid, 0) << first;

    const HostRun second = RunScript(home, build);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out);
    EXPECT_NE(second.Code, -1) << second.Text;
    EXPECT_NE(second.Code, 124) << "run.sh did not end within 60 s\n" << second.Text;
    EXPECT_NE(second.Code, 0) << second.Text;
    EXPECT_NE(
        second.Text.find("Another instance of this application is open (Quarvelon Demo " + Tag(home) + ")"),
        std::string::npos)
        << second.Text;
}

} // namespace
