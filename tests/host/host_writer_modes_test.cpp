// The host executable's writers (JSONWrite, Download, FileCopy, DirectoryCopy, DirectoryCreate) as a user meets
// them: what they make gets the modes the user's own tools would give, in the ordinary places a
// user writes to (a folder of their own, a group's folder, a mount every user may write into), and
// another account's links, folders and files in a shared folder never decide where they write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/host/host_child.h"
#include "tests/support/source_path.h"

namespace {

constexpr uid_t kOther = 65534; // another account: nobody, and its group

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every name under the folder (links not followed), with each file's text.
std::string Listing(const std::string& folder) {
    std::string listed;
    FILE* pipe = popen(("cd '" + folder + "' && find . -printf '%p %y %m\\n' | sort").c_str(), "r");
    if (!pipe) return listed;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) listed += line;
    pclose(pipe);
    return listed;
}

// The names in a folder, one a line, hidden ones too.
std::string Names(const std::string& folder) {
    std::string listed;
    FILE* pipe = popen(("ls -A '" + folder + "'").c_str(), "r");
    if (!pipe) return listed;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) listed += line;
    pclose(pipe);
    return listed;
}

// Runs `work` in a child that has become the other account; true when it finished.
bool AsOther(const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid == 0) _exit(setgid(kOther) == 0 && setuid(kOther) == 0 && work() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program under test: the build's, or another build's to see what an earlier version did.
std::string Program() {
    const char* other = getenv("QVR_HOST_PROGRAM");
    return other && other[0] ? other : HOST_PROGRAM;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// The writers, each a workflow writing `target` (the item it makes) from the test's sources.
struct Writer {
    const char* Name;
    std::string (*Document)(const std::string& dir, const std::string& target);
    bool Executable; // the item made is a copy of an executable file
    bool Folder;     // the item is a folder, holding a copy of src/ (run.sh, data.txt) unless Empty
    bool Move = false; // moves src/move.txt, made afresh for each run (keeping its own mode)
    bool Empty = false;
};

const Writer kWriters[] = {
    {"JSONWrite",
     [](const std::string&, const std::string& t) {
         return "apply: {type: JSONWrite, path: " + Quoted(t) + ", keyValuePairs: {a: b}}\n";
     },
     false, false},
    {"Download",
     [](const std::string& d, const std::string& t) {
         return "apply: {type: Download, url: " + Quoted("file://" + d + "/src/data.txt") +
                ", outputPath: " + Quoted(t) + ", maxRetries: 0}\n";
     },
     false, false},
    {"FileCopy",
     [](const std::string& d, const std::string& t) {
         return "apply: {type: FileCopy, sourcePath: " + Quoted(d + "/src/run.sh") +
                ", targetPath: " + Quoted(t) + "}\n";
     },
     true, false},
    {"DirectoryCopy",
     [](const std::string& d, const std::string& t) {
         return "apply: {type: DirectoryCopy, sourcePath: " + Quoted(d + "/src") +
                ", targetPath: " + Quoted(t) + "}\n";
     },
     false, true},
    {"FileMove",
     [](const std::string& d, const std::string& t) {
         return "apply: {type: FileCopy, move: true, sourcePath: " + Quoted(d + "/src/move.txt") +
                ", targetPath: " + Quoted(t) + "}\n";
     },
     false, false, true},
    {"DirectoryCreate",
     [](const std::string&, const std::string& t) { return "apply: {type: DirectoryCreate, path: " + Quoted(t) + "}\n"; },
     false, true, false, true},
};

class HostWriterModes : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.Write("app.yaml", "name: \"writer-modes-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        // The other account reaches the shared folders below, and nothing else of the test's.
        ASSERT_EQ(chmod(Dir().c_str(), 0711), 0);
        ASSERT_EQ(mkdir((Dir() + "/src").c_str(), 0755), 0);
        std::ofstream(Dir() + "/src/run.sh") << "#!/bin/sh\n";
        std::ofstream(Dir() + "/src/data.txt") << "data";
        // Bits the user's tools would not give a copy: set-user-ID, and writes for everyone.
        ASSERT_EQ(chmod((Dir() + "/src/run.sh").c_str(), 04777), 0);
        ASSERT_EQ(chmod((Dir() + "/src/data.txt").c_str(), 0666), 0);
    }
    void TearDown() override {
        if (mounted_) umount2(mounted_->c_str(), MNT_DETACH);
    }
    const std::string& Dir() const { return folder_.Dir(); }

    HostRun Run(const std::string& document, const char* mask) {
        folder_.Write("wf.yaml", document);
        return RunHost({"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", mask, Program(),
                        "--skin=" + folder_.Skin(), "--wfselfupdate", "--disablesecurity"},
                       folder_.Env());
    }

    // A mount every user may write into, as a FAT stick mounted umask=000 is: a memory mount of
    // mode 0777 where mounting works (root), else a plain folder of that mode.
    std::string Stick() {
        const std::string stick = Dir() + "/stick";
        if (mkdir(stick.c_str(), 0777) != 0) return "";
        if (mount("stick", stick.c_str(), "tmpfs", 0, "size=4m,mode=0777") == 0) mounted_ = stick;
        chmod(stick.c_str(), 0777);
        return stick;
    }

    HostFolder folder_;
    std::optional<std::string> mounted_;
};

// Every writer, in every ordinary place, under umask 022 and 002: known modes for the files,
// executable copies and folders made. A folder whose group may write (a group's folder, a stick
// every user writes into) keeps what is made in it writable by the group; a group's folder hands
// its set-group-ID bit down.
TEST_F(HostWriterModes, WhatTheWritersMakeHasTheUsersModesInEveryOrdinaryPlace) {
    const std::string plain = Dir() + "/plain", group = Dir() + "/group", stick = Stick();
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
    const bool groupMade = chown(group.c_str(), geteuid(), kOther) == 0 && chmod(group.c_str(), 02775) == 0;
    // Another member's folder in it: the members share the group's entries as its mode says.
    const std::string member = group + "/member";
    ASSERT_EQ(mkdir(member.c_str(), 0700), 0);
    const bool memberMade = chown(member.c_str(), kOther, kOther) == 0 && chmod(member.c_str(), 02775) == 0;
    ASSERT_FALSE(stick.empty());
    struct Place {
        const char* Name;
        std::string Path;
        const char* Mask;
        mode_t File, Executable, Folder;
    } const places[] = {
        {"own folder, umask 077", plain, "077", 0600, 0700, 0700},
        {"own folder, umask 027", plain, "027", 0640, 0750, 0750},
        {"own folder, umask 022", plain, "022", 0644, 0755, 0755},
        {"own folder, umask 002", plain, "002", 0664, 0775, 0775},
        {"group's folder, umask 022", group, "022", 0664, 0775, 02775},
        {"group's folder, umask 002", group, "002", 0664, 0775, 02775},
        {"another member's folder in it, umask 022", member, "022", 0664, 0775, 02775},
        {"stick every user writes into, umask 022", stick, "022", 0664, 0775, 0775},
        {"stick every user writes into, umask 002", stick, "002", 0664, 0775, 0775},
    };
    for (const Place& place : places) {
        // No other group or account can be given here.
        if ((place.Path == group && !groupMade) || (place.Path == member && !memberMade)) continue;
        for (const Writer& writer : kWriters) {
            if (writer.Move) continue; // a move keeps the file's own mode
            const std::string made = place.Path + "/new-" + writer.Name + "-" + place.Mask;
            const std::string target = made + "/item";
            SCOPED_TRACE(std::string(place.Name) + ", " + writer.Name);
            const HostRun run = Run(writer.Document(Dir(), target), place.Mask);
            EXPECT_EQ(run.Code, 0) << run.Text;
            EXPECT_EQ(run.Text.find("ERROR - "), std::string::npos) << run.Text;
            EXPECT_EQ(ModeOf(made), place.Folder) << "the folder made for it";
            EXPECT_EQ(ModeOf(target), writer.Folder ? place.Folder : writer.Executable ? place.Executable : place.File);
            if (writer.Folder && !writer.Empty) {
                EXPECT_EQ(ModeOf(target + "/run.sh"), place.Executable);
                EXPECT_EQ(ModeOf(target + "/data.txt"), place.File);
            }
        }
    }
}

// A home closed to others (0750), shared with its group (0770) or readable by every user (0775):
// a document, a folder and a download from a web server on the loopback are made there with the
// user's modes, group write kept where the group may write into the home.
TEST_F(HostWriterModes, WhatTheWritersMakeInAHomeOfEveryUsualModeHasTheUsersModes) {
    const std::string port = std::to_string(FreePort());
    int out = -1;
    const pid_t server = SpawnWithOutput({"/bin/sh", "-c", "exec \"$@\" >/dev/null 2>&1", "python3", "/usr/bin/python3",
                                          "-m", "http.server", port, "--bind", "127.0.0.1", "--directory", Dir() + "/src"},
                                         {}, &out);
    ASSERT_GT(server, 0);
    close(out);
    for (int i = 0; i < 200 && !Accepts(atoi(port.c_str())); i++) usleep(50000);
    const Writer download = {"Download", [](const std::string& p, const std::string& t) {
        return "apply: {type: Download, url: 'http://127.0.0.1:" + p + "/data.txt', outputPath: " + Quoted(t) + "}\n";
    }, false, false};
    for (const mode_t home : {0750, 0770, 0775}) {
        ASSERT_EQ(chmod(Dir().c_str(), home), 0);
        const mode_t group = home & 020;
        for (const Writer& writer : {kWriters[0], kWriters[5], download}) {
            const std::string made = Dir() + "/" + std::to_string(home) + writer.Name, target = made + "/item";
            SCOPED_TRACE(made);
            const HostRun run = Run(writer.Document(port, target), "022");
            EXPECT_EQ(run.Code, 0) << run.Text;
            EXPECT_EQ(ModeOf(made), 0755 | group);
            EXPECT_EQ(ModeOf(target), writer.Folder ? 0755 | group : 0644 | group);
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

// What another account leaves in a sticky folder every user writes into (a folder of its own,
// a link in it to the user's folder, a file at the name written to) decides nothing: the
// writers refuse, say which folder or file and whose it is, and nothing of the user's nor of
// the other account's changes. Run as root as well: the kernel's own rules do not stop root.
TEST_F(HostWriterModes, AnotherAccountsFolderLinkOrFileInASharedFolderIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "another account can only be taken on by root";
    const std::string shared = Dir() + "/shared", keep = Dir() + "/keep";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
    std::ofstream(keep + "/notes.txt") << "notes";
    // Read-only, as a user keeps what they do not want changed: nothing may make it writable.
    ASSERT_EQ(chmod((keep + "/notes.txt").c_str(), 0444), 0);
    const std::string theirs = "{\"owner\": \"theirs\", \"pad\": \"0123456789\"}";
    ASSERT_TRUE(AsOther([&] {
        const int fd = open((shared + "/theirs.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const bool wrote = fd >= 0 && write(fd, theirs.data(), theirs.size()) == (ssize_t)theirs.size();
        if (fd >= 0) close(fd);
        return wrote && mkdir((shared + "/app").c_str(), 0755) == 0 &&
               symlink(keep.c_str(), (shared + "/app/sub").c_str()) == 0 &&
               symlink(keep.c_str(), (shared + "/link").c_str()) == 0;
    }));
    const std::string planted = "The folder " + shared +
                                "/app is not written into: it belongs to nobody (uid 65534) "
                                "and stands in a folder other users can write into";
    const std::string held = "The file " + shared +
                             "/theirs.json is not replaced: it belongs to nobody (uid 65534) "
                             "in a sticky folder, where only its owner may replace or remove it";
    struct Attack {
        const char* Name;
        std::string Target;
        std::string Says;
    } const attacks[] = {
        {"through another's folder and link", shared + "/app/sub/report.json", planted},
        {"through another's link", shared + "/link/report.json",
         "The link " + shared +
             "/link is not followed: nobody (uid 65534) made it; it is followed once you or root "
             "make it"},
        {"through another's folder and link onto the user's file", shared + "/app/sub/notes.txt", planted},
        {"another's file at the name", shared + "/theirs.json", held},
    };
    for (const Attack& attack : attacks) {
        for (const Writer& writer : kWriters) {
            if (writer.Folder && attack.Says == held) continue; // a folder writer makes no file there
            SCOPED_TRACE(std::string(attack.Name) + ", " + writer.Name);
            if (writer.Move) std::ofstream(Dir() + "/src/move.txt") << "moved";
            const std::string before = Listing(keep), sharedBefore = Listing(shared);
            const HostRun run = Run(writer.Document(Dir(), attack.Target), "022");
            EXPECT_NE(run.Code, 0) << run.Text;
            EXPECT_EQ(Read(keep + "/notes.txt"), "notes");
            EXPECT_EQ(Listing(keep), before);
            EXPECT_EQ(Listing(shared), sharedBefore);
            EXPECT_EQ(Read(shared + "/theirs.json"), theirs);
            EXPECT_NE(run.Text.find("ERROR - " + attack.Says), std::string::npos) << run.Text;
            // A refusal is said as what it is, not as a document that could not be loaded.
            EXPECT_EQ(run.Text.find("Unable to load"), std::string::npos) << run.Text;
        }
    }
}

// A server of the test's own on the loopback: "/whole" answers the file whole, "/cut" announces
// twice its length and closes after it, as a transfer cut halfway does.
pid_t CuttingServer(const std::string& file, int port) {
    static const char kServer[] = R"(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def head(self):
        data = open(sys.argv[2], 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data) * (2 if self.path == '/cut' else 1)))
        self.end_headers()
        return data
    def do_HEAD(self):
        self.head()
    def do_GET(self):
        self.wfile.write(self.head())
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)";
    int out = -1;
    const pid_t server = SpawnWithOutput({"/usr/bin/python3", "-c", kServer, std::to_string(port), file}, {}, &out);
    if (server > 0) close(out);
    for (int i = 0; server > 0 && i < 200 && !Accepts(port); i++) usleep(50000);
    return server;
}

// What a writer replaces stays as it was until the new file is whole, and the new file takes the
// replaced file's mode (execute bits included) under every umask, as `curl -o` and `cp` keep it:
// a download cut halfway leaves the old file, bytes and mode, and nothing beside it; a copy of a
// folder leaves the mode of a file of the user's it writes over as it was.
TEST_F(HostWriterModes, AReplacedFileKeepsItsModeAndStaysWholeUntilTheNewOneIs) {
    const int port = FreePort();
    const pid_t server = CuttingServer(Dir() + "/src/data.txt", port);
    ASSERT_GT(server, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string old = "#!/bin/sh\necho old version\n";
    struct Row {
        const char* Name;
        std::string Document; // writes <dir>/place/item
        mode_t Mode;          // the mode of the item there before
        bool Whole;           // the write completes
        std::string After;    // the item's text after
        bool Download = false;
    };
    const auto item = [this] { return Dir() + "/place/item"; };
    const Row rows[] = {
        {"Download", "apply: {type: Download, url: '" + url + "/whole', outputPath: '" + item() + "', maxRetries: 0}\n",
         0755, true, "data", true},
        {"Download cut", "apply: {type: Download, url: '" + url + "/cut', outputPath: '" + item() + "', maxRetries: 0}\n",
         0755, false, old, true},
        {"Download cut, resume not allowed", "apply: {type: Download, url: '" + url + "/cut', outputPath: '" + item() +
         "', maxRetries: 0, allowResume: false, overwriteIfNewer: true}\n", 0700, false, old, true},
        {"FileCopy", "apply: {type: FileCopy, sourcePath: '" + Dir() + "/src/data.txt', targetPath: '" + item() + "'}\n",
         0755, true, "data"},
        {"JSONWrite", "apply: {type: JSONWrite, path: '" + item() + "', keyValuePairs: {a: b}}\n", 0750, true, ""},
        {"IniWrite", "apply: {type: IniWrite, path: '" + item() + "', section: s, key: a, value: b}\n", 0754, true, ""},
        {"PlistWrite", "apply: {type: PlistWrite, path: '" + item() + "', key: a, value: b}\n", 0705, true, ""},
    };
    for (const char* mask : {"077", "027", "022", "002"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.Name) + ", umask " + mask);
            ASSERT_EQ(std::system(("rm -rf '" + Dir() + "/place' && mkdir '" + Dir() + "/place'").c_str()), 0);
            const std::string name = row.Name;
            // The writers of documents and copies keep a mode as one another: one umask is enough.
            if (!row.Download && std::string(mask) != "077") continue;
            std::ofstream(item()) << (name == "JSONWrite"    ? "{\"old\": 1}"
                                      : name == "IniWrite"   ? "[s]\nold=1\n"
                                      : name == "PlistWrite" ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                                                               "version=\"1.0\"><dict/></plist>\n"
                                                             : old);
            ASSERT_EQ(chmod(item().c_str(), row.Mode), 0);
            const HostRun run = Run(row.Document, mask);
            EXPECT_EQ(run.Code == 0, row.Whole) << run.Text;
            if (!row.After.empty()) {
                EXPECT_EQ(Read(item()), row.After);
            }
            EXPECT_EQ(ModeOf(item()), row.Mode);
            // Nothing beside it: no partial file of a transfer that cannot be resumed.
            EXPECT_EQ(Names(Dir() + "/place"), "item\n");
        }
        // A copy of a folder over one holding the user's private copy of a program.
        SCOPED_TRACE(std::string("DirectoryCopy, umask ") + mask);
        ASSERT_EQ(std::system(("rm -rf '" + Dir() + "/place' && mkdir '" + Dir() + "/place'").c_str()), 0);
        std::ofstream(Dir() + "/place/run.sh") << old;
        ASSERT_EQ(chmod((Dir() + "/place/run.sh").c_str(), 0600), 0);
        const HostRun run = Run("apply: {type: DirectoryCopy, sourcePath: '" + Dir() + "/src', targetPath: '" + Dir() +
                                    "/place', overwrite: true}\n",
                                mask);
        EXPECT_EQ(run.Code, 0) << run.Text;
        EXPECT_EQ(Read(Dir() + "/place/run.sh"), "#!/bin/sh\n");
        EXPECT_EQ(ModeOf(Dir() + "/place/run.sh"), 0600u);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

// Root's copies of another account's program, alone or in a folder, are root's, as `cp` and
// `cp -r` make them: the account cannot change what root placed.
TEST_F(HostWriterModes, RootsCopiesOfAnotherAccountsFilesAreRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's files are made by root";
    const std::string theirs = Dir() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    std::ofstream(theirs + "/tool") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((theirs + "/tool").c_str(), 0755), 0);
    for (const std::string& path : {theirs + "/tool", theirs})
        ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
    const struct {
        const char* Name;
        std::string Document;
        std::vector<std::string> Made;
    } rows[] = {
        {"FileCopy", "apply: {type: FileCopy, sourcePath: '" + theirs + "/tool', targetPath: '" + Dir() + "/tool'}\n",
         {Dir() + "/tool"}},
        {"DirectoryCopy", "apply: {type: DirectoryCopy, sourcePath: '" + theirs + "', targetPath: '" + Dir() + "/copy'}\n",
         {Dir() + "/copy", Dir() + "/copy/tool"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const HostRun run = Run(row.Document, "022");
        EXPECT_EQ(run.Code, 0) << run.Text;
        for (const std::string& made : row.Made) {
            struct stat info = {};
            ASSERT_EQ(lstat(made.c_str(), &info), 0) << made;
            EXPECT_EQ(info.st_uid, 0u) << made;
            EXPECT_EQ(info.st_gid, getegid()) << made;
            EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
        }
    }
}

} // namespace
