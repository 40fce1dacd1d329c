// The real executable where a user gets the command line wrong or cuts a run short: each case
// ends with its exit code and says what and where in one ERROR line on standard error (switches
// without their value or mistyped, a log level that is none, a skin without a usable first window,
// a signal to a workflow run or to a window, a second start).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/core/linux/gui/desktop_peers.h"
#include "tests/host/host_child.h"
#include "tests/support/source_path.h"

namespace {

// The command with its standard output thrown away: what is left is standard error.
std::vector<std::string> StandardErrorOnly(std::vector<std::string> command) {
    command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null"});
    return command;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) count++;
    return count;
}

// A program of its own beside a skin folder "app.bundle" that runs a workflow logging "bundled":
// what the host falls back to when no skin is named.
class HostWithBundle : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string bin = folder_.Dir() + "/bin";
        mkdir(bin.c_str(), 0700);
        program_ = bin + "/quarvelon-host";
        if (link(HOST_PROGRAM, program_.c_str()) != 0) {
            ASSERT_EQ(std::system((std::string("cp '") + HOST_PROGRAM + "' '" + program_ + "'").c_str()), 0);
        }
        bundle_ = bin + "/app.bundle";
        mkdir(bundle_.c_str(), 0700);
        std::ofstream(bundle_ + "/app.yaml") << "name: \"bundled-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n";
        std::ofstream(bundle_ + "/wf.yaml") << "apply: {type: Log, message: \"bundled\"}\n";
        folder_.Write("app.yaml", "name: \"named-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        folder_.Write("wf.yaml", "apply: {type: Log, message: \"named\"}\n");
    }
    HostFolder folder_;
    std::string program_;
    std::string bundle_;
};

TEST_F(HostWithBundle, SwitchesWithoutTheirValueOrMistypedEndTheStart) {
    const std::string skin = folder_.Skin();
    struct Case {
        std::vector<std::string> args;
        std::string line; // the whole of standard error
    } const cases[] = {
        {{"--skin", "--wfselfupdate"}, "quarvelon-host: ERROR - --skin needs a value: --skin DIR (see --help)\n"},
        {{"--wfselfupdate", "--skin"}, "quarvelon-host: ERROR - --skin needs a value: --skin DIR (see --help)\n"},
        {{"--skin=", "--wfselfupdate"}, "quarvelon-host: ERROR - --skin needs a value: --skin DIR (see --help)\n"},
        {{"--wfselfupdate", "--debugdir"}, "quarvelon-host: ERROR - --debugdir needs a value: --debugdir DIR (see --help)\n"},
        {{"--skni=" + skin, "--wfselfupdate"},
         "quarvelon-host: ERROR - unknown switch --skni: did you mean --skin? (see --help)\n"},
        {{"--skin", skin, "--wfselfupdat"},
         "quarvelon-host: ERROR - unknown switch --wfselfupdat: did you mean --wfselfupdate? (see --help)\n"},
        {{"--wfselfupdate", "--debug=LOUD"},
         "quarvelon-host: ERROR - --debug=LOUD: the level is one of ERROR, WARNING, INFO or DEBUG (see --help)\n"},
        {{"--wfselfupdate", skin},
         "quarvelon-host: ERROR - argument \"" + skin + "\" is not read: the host takes only switches (see --help)\n"},
        {{"--wfselfupdate", "-skin"},
         "quarvelon-host: ERROR - -skin is not a switch: switches start with two dashes (see --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {program_};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const HostRun run = RunHost(StandardErrorOnly(command), folder_.Env(), 20000);
        EXPECT_EQ(run.Code, 1) << c.args[0] << "\n" << run.Text;
        EXPECT_EQ(run.Text, c.line) << c.args[0];
    }
    // "--skni DIR": the mistyped switch and the folder it was meant for, and nothing runs.
    const HostRun run =
        RunHost(StandardErrorOnly({program_, "--skni", skin, "--wfselfupdate", "--window"}), folder_.Env(), 20000);
    EXPECT_EQ(run.Code, 1) << run.Text;
    EXPECT_EQ(run.Text, "quarvelon-host: ERROR - unknown switch --skni: did you mean --skin? (see --help)\n"
                        "quarvelon-host: ERROR - argument \"" + skin +
                            "\" is not read: the host takes only switches (see --help)\n");
}

TEST_F(HostWithBundle, ASkinNobodyNamedIsSaidAndANamedOneWins) {
    HostRun run = RunHost({program_, "--wfselfupdate", "--window"}, folder_.Env(), 30000);
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find("quarvelon-host: no --skin given: showing the skin beside the program, " + bundle_ + "\n"),
              std::string::npos)
        << run.Text;
    EXPECT_NE(run.Text.find(" - bundled\n"), std::string::npos) << run.Text;
    run = RunHost({program_, "--skin", folder_.Skin(), "--wfselfupdate", "--window"}, folder_.Env(), 30000);
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find(" - named\n"), std::string::npos) << run.Text;
    EXPECT_EQ(run.Text.find("no --skin given"), std::string::npos) << run.Text;
}

class HostSwitches : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.Write("app.yaml", "name: \"switches-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        folder_.Write("wf.yaml", "apply:\n  type: Log\n  message: \"a task's line\"\n  success: warn\n"
                                 "warn:\n  type: Status\n  stage: \"done\"\n");
    }
    std::string Log() const { return ReadFile(folder_.Dir() + "/state/Quarvelon Host/host.developer.log"); }
    HostFolder folder_;
};

// A data home another user made: in every role the toolkit is given a folder of ours instead, said
// in one ERROR line; the local storage under it is refused with its own line, and the workflow
// that writes there fails instead of writing into their folder.
TEST_F(HostSwitches, EveryRoleRefusesADataHomeOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
    const std::string data = folder_.Dir() + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    folder_.Write("wf.yaml", "apply: {type: DirectoryCreate, path: \"{LocalStorage}\", success: write}\n"
                             "write: {type: JSONWrite, path: \"{LocalStorage}report.json\", keyValuePairs: {a: 1}}\n");
    const std::string toolkitLine = "ERROR - The toolkit's data folder is not used: " + data +
                                    " is refused (a folder of another user, 13); the toolkit uses " + folder_.Dir() +
                                    "/run/";
    // The worker is started misconfigured (as a self-update too), so that it ends on its own.
    for (const std::string role : {"--wfselfupdate", "--crashreport", "--wfworker"}) {
        SCOPED_TRACE(role);
        std::vector<std::string> command = {HOST_PROGRAM, "--skin", folder_.Skin(), role};
        if (role == "--wfworker") command.push_back("--wfselfupdate");
        const HostRun run = RunHost(StandardErrorOnly(command), folder_.Env(), 30000);
        EXPECT_EQ(Count(run.Text, toolkitLine), 1u) << run.Text;
        if (role != "--wfselfupdate") continue;
        EXPECT_EQ(run.Code, 1) << run.Text;
        EXPECT_NE(run.Text.find("ERROR - The local storage " + data +
                                "/Quarvelon/ is refused (a folder of another user, 13): nothing is kept there, and "
                                "what needs it fails\n"),
                  std::string::npos)
            << run.Text;
    }
    EXPECT_FALSE(FileExists(data + "/Quarvelon"));
}

// A home under a lab's folder that its group may write into (not sticky, the group with another
// member) is refused: one line names the lab's folder, its group and what would let it pass, said
// once for each role it fails in however many folders it refuses (the desktop's settings, where
// being sticky would not do; the local storage's way, where it would), and the workflow's failing
// task names the refused folder.
TEST_F(HostSwitches, AHomeUnderAGroupsFolderIsRefusedNamingThatFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "another group's folder needs root";
    // The daemon group: the daemon user's primary group, so it has a member other than root.
    const std::string lab = folder_.Dir() + "/lab", home = lab + "/alice";
    ASSERT_EQ(mkdir(lab.c_str(), 0700), 0);
    ASSERT_EQ(chown(lab.c_str(), 0, 1), 0);
    ASSERT_EQ(chmod(lab.c_str(), 02775), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    folder_.Write("wf.yaml", "apply: {type: DirectoryCreate, path: \"{LocalStorage}\"}\n");
    std::vector<std::string> env;
    for (const std::string& entry : folder_.Env())
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(entry);
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    const HostRun run =
        RunHost(StandardErrorOnly({HOST_PROGRAM, "--skin", folder_.Skin(), "--wfselfupdate"}), env, 30000);
    EXPECT_EQ(run.Code, 1) << run.Text;
    EXPECT_NE(run.Text.find("ERROR - The local storage " + home +
                            "/.local/share/Quarvelon/ is refused (a folder other users can change, 13)"),
              std::string::npos)
        << run.Text;
    EXPECT_EQ(Count(run.Text, "ERROR - The folder "), 2u) << run.Text;
    EXPECT_NE(run.Text.find("ERROR - The folder " + lab + " is refused: its group daemon (gid 1) may write into it "
                            "and has members other than you and root (daemon) (mode 2775); it passes when closed to "
                            "the group's writes (chmod g-w)\n"),
              std::string::npos)
        << run.Text;
    const size_t said = run.Text.find("ERROR - The folder " + lab + " is refused: its group ", run.Text.find("ERROR - The local storage"));
    ASSERT_NE(said, std::string::npos) << run.Text;
    const std::string line = run.Text.substr(said, run.Text.find('\n', said) - said);
    EXPECT_NE(line.find(" (gid 1) may write into it and has members other than you and root ("),
              std::string::npos)
        << line;
    EXPECT_NE(
        line.find(
            "), and it is not sticky (mode 2775); it passes when made sticky (chmod +t) or closed to the "
            "group's writes (chmod g-w)"),
        std::string::npos)
        << line;
    // The failing task names the refused folder as the user knows it, and why.
    const std::string storage = home + "/.local/share/Quarvelon/";
    EXPECT_NE(run.Text.find("\"path\" argument names the refused folder " + storage +
                            " (a folder other users can change): {LocalStorage}"),
              std::string::npos)
        << run.Text;
    EXPECT_EQ(run.Text.find("/dev/null"), std::string::npos) << run.Text;
    EXPECT_FALSE(FileExists(home + "/.local"));
}

// An empty HOME is the current folder to the toolkit: refused, and nothing of ours or the
// toolkit's lands in the folder the program was started from.
TEST_F(HostSwitches, AnEmptyHomeIsRefusedNotTakenAsTheCurrentFolder) {
    folder_.Write("wf.yaml", "apply: {type: DirectoryCreate, path: \"{LocalStorage}\"}\n");
    const std::string current = folder_.Dir() + "/current";
    ASSERT_EQ(mkdir(current.c_str(), 0777), 0);
    ASSERT_EQ(chmod(current.c_str(), 0777), 0);
    std::vector<std::string> env;
    for (const std::string& entry : folder_.Env())
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
            env.push_back(entry);
    env.push_back("HOME=");
    const HostRun run = RunHost(StandardErrorOnly({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", current, HOST_PROGRAM,
                                                   "--skin", folder_.Skin(), "--wfselfupdate"}),
                                env);
    EXPECT_EQ(run.Code, 1) << run.Text;
    for (const char* which : {"configuration", "cache", "data", "home"})
        EXPECT_NE(run.Text.find(std::string("ERROR - The toolkit's ") + which + " folder is not used: "),
                  std::string::npos)
            << which << "\n" << run.Text;
    EXPECT_NE(run.Text.find("ERROR - The local storage {userAppData}Quarvelon/ is refused (not an absolute path, 22)"),
              std::string::npos)
        << run.Text;
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + current + "')\"").c_str()), 0) << run.Text;
}

// Both forms of --debug LEVEL limit the log file to that level and name it in the banner.
TEST_F(HostSwitches, DebugLevelInEitherFormLimitsTheLog) {
    for (const std::vector<std::string>& level : {std::vector<std::string>{"--debug=WARNING"},
                                                  std::vector<std::string>{"--debug", "warning"}}) {
        std::vector<std::string> command = {HOST_PROGRAM, "--skin", folder_.Skin(), "--wfselfupdate"};
        command.insert(command.end(), level.begin(), level.end());
        const HostRun run = RunHost(command, folder_.Env(), 30000);
        EXPECT_EQ(run.Code, 0) << level[0] << "\n" << run.Text;
        const std::string log = Log();
        EXPECT_NE(log.find("Log Level: WARNING\n"), std::string::npos) << level[0] << "\n" << log;
        EXPECT_EQ(log.find(" INFO - "), std::string::npos) << level[0] << "\n" << log;
        EXPECT_EQ(log.find(" DEBUG - "), std::string::npos) << level[0] << "\n" << log;
        EXPECT_EQ(log.find("a task's line"), std::string::npos) << level[0] << "\n" << log;
        unlink((folder_.Dir() + "/state/Quarvelon Host/host.developer.log").c_str());
    }
    // Without a level every line is written.
    const HostRun run = RunHost({HOST_PROGRAM, "--skin", folder_.Skin(), "--wfselfupdate", "--debug"}, folder_.Env());
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(Log().find(" - a task's line\n"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Log Level: DEBUG\n"), std::string::npos) << Log();
}

// With --window the log's ordinary lines go to standard output and its ERROR lines to standard
// error, where a script looks for them.
TEST_F(HostSwitches, ErrorLinesReachStandardErrorWithTheConsoleToo) {
    folder_.Write("wf.yaml", "apply: {type: Download}\n");
    const HostRun run = RunHost(StandardErrorOnly({HOST_PROGRAM, "--skin", folder_.Skin(), "--wfselfupdate", "--window"}),
                                folder_.Env());
    EXPECT_EQ(run.Code, 1) << run.Text;
    EXPECT_NE(run.Text.find(" ERROR - Workflow " + folder_.Skin() + "/wf.yaml failed in \"apply\": task \"apply\" "
                            "(Download): Task_Error_MissingArg"),
              std::string::npos)
        << run.Text;
    EXPECT_EQ(run.Text.find(" INFO - "), std::string::npos) << run.Text;
}

// A busy workflow run stopped by a signal: within the stop time, 128 + the signal, one ERROR line.
TEST_F(HostSwitches, ASignalEndsABusyWorkflowRunWithItsCode) {
    folder_.Write("wf.yaml", "apply:\n  type: Log\n  message: \"round\"\n  success: wait\n"
                             "wait:\n  type: Sleep\n  seconds: 0.2\n  success: apply\n");
    struct Case {
        int signal;
        int code;
        const char* name;
    } const cases[] = {{SIGTERM, 143, "SIGTERM"}, {SIGINT, 130, "SIGINT"}};
    for (const Case& c : cases) {
        int out = -1;
        const pid_t pid =
            SpawnWithOutput({HOST_PROGRAM, "--skin", folder_.Skin(), "--wfselfupdate", "--window"}, folder_.Env(), &out);
        ASSERT_GT(pid, 0);
        std::string text;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Busy: it has gone round the loop twice.
        while (Count(text, " - round\n") < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(out, buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, (size_t)n);
            }
        }
        ASSERT_GE(Count(text, " - round\n"), 2u) << text;
        const auto signalled = std::chrono::steady_clock::now();
        kill(pid, c.signal);
        int status = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(15)) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                const ssize_t n = read(out, buffer, sizeof(buffer));
                if (n > 0) text.append(buffer, (size_t)n);
            }
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        for (ssize_t n = 0; (n = read(out, buffer, sizeof(buffer))) > 0;) text.append(buffer, (size_t)n);
        close(out);
        ASSERT_TRUE(ended) << c.name << "\n" << text;
        EXPECT_LT(seconds, 10.0) << c.name;
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name << "\n" << text;
        EXPECT_EQ(Count(text, " ERROR - "), 1u) << c.name << "\n" << text;
        // The one line tells of the signal, then of the task it cut short, then of the code.
        const std::string head = " ERROR - Workflow " + folder_.Skin() + "/wf.yaml was stopped by " + c.name +
                                 " before it ended";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const std::string tail = ": exit code " + std::to_string(c.code);
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
        const std::string rest = line.substr(head.size(), line.size() - head.size() - tail.size());
        EXPECT_TRUE(rest.empty() || rest.find(": Task_Error_Cancelled") != std::string::npos) << line;
    }
}

// ---- On a display of its own ----------------------------------------------------------------------

class HostSwitchesOnADisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_.StartDisplay()) << "Xvfb did not come up";
        // A page that allows closing and logs once it shows; its bridge is the example's.
        const std::string example = std::string(HOST_SOURCE_DIR) + "/examples/text-files/";
        // A name of its own: the single instance is the user's, and other runs of these tests may be open.
        folder_.Write("app.yaml", "name: \"switches-window-test-" + std::to_string(getpid()) + "\"\n");
        folder_.Write("bridge.js", ReadFile(example + "bridge.js"));
        folder_.Write("main.json", "{\"url\": \"{contentUrl}index.html\", \"title\": \"Switches\"}\n");
        folder_.Write("index.html", "<!DOCTYPE html><html><body><script src=\"bridge.js\"></script>"
                                    "<script src=\"page.js\"></script></body></html>\n");
        folder_.Write("page.js", "var w = Bridge.create(\"QVR.SkinWindow\");\n"
                                 "var app = Bridge.create(\"QVR.WorkflowApp\");\n"
                                 "Bridge.call(w, \"setCanClose\", {canClose: true});\n"
                                 "Bridge.call(w, \"loaded\");\nBridge.call(w, \"show\");\n"
                                 "Bridge.call(app, \"debugPrint\", {message: \"PAGE shown\\n\"});\n");
    }

    // Starts the host on the skin and reads until the page has shown itself.
    pid_t StartShown(std::string* text, int* out) {
        const pid_t pid = SpawnWithOutput({HOST_PROGRAM, "--skin", folder_.Skin(), "--window"}, folder_.Env(), out);
        if (pid < 0) return pid;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text->find("PAGE shown") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {*out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(*out, buffer, sizeof(buffer));
                if (n <= 0) break;
                text->append(buffer, (size_t)n);
            }
        }
        return pid;
    }

    // Waits at most `seconds` for the child to end, reading what it says; its status, or -1.
    static int End(pid_t pid, int out, std::string* text, double seconds, double* took) {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        const bool ended = ReadUntilEnd(pid, out, text, seconds, &status);
        *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ended ? status : -1;
    }

    DesktopPeers peers_;
    HostFolder folder_;
};

// The first window's configuration missing or not parsing ends the start with code 1 and one
// ERROR line naming the file (the block of the docs copied without its braces, for one).
TEST_F(HostSwitchesOnADisplay, AFirstWindowThatCannotOpenEndsTheStart) {
    struct Case {
        const char* main; // null: no main.json
        std::string said;
    } const cases[] = {
        {nullptr, "ERROR - " + folder_.Skin() + "/main.json: the window configuration is missing from the skin\n"},
        {"  \"url\": \"{contentUrl}index.html\",\n  \"minWidth\": 760\n", "ERROR - " + folder_.Skin() + "/main.json:"},
        {"[1, 2]\n", "ERROR - " + folder_.Skin() + "/main.json: the window configuration is not a dictionary\n"},
    };
    for (const Case& c : cases) {
        unlink((folder_.Skin() + "/main.json").c_str());
        if (c.main) folder_.Write("main.json", c.main);
        const HostRun run = RunHost(StandardErrorOnly({HOST_PROGRAM, "--skin", folder_.Skin()}), folder_.Env(), 30000);
        EXPECT_EQ(run.Code, 1) << (c.main ? c.main : "none") << "\n" << run.Text;
        EXPECT_EQ(Count(run.Text, "ERROR - "), 1u) << run.Text;
        EXPECT_NE(run.Text.find(c.said), std::string::npos) << run.Text;
    }
}

// SIGTERM or SIGINT to a window whose page allows closing: closed at once, as closing it would,
// with the code of an orderly end and no warnings.
TEST_F(HostSwitchesOnADisplay, ASignalClosesAWindowThatAllowsClosingAtOnce) {
    for (const int signal : {SIGTERM, SIGINT}) {
        std::string text;
        int out = -1;
        const pid_t pid = StartShown(&text, &out);
        ASSERT_GT(pid, 0);
        ASSERT_NE(text.find("PAGE shown"), std::string::npos) << text;
        kill(pid, signal);
        // The host bounds its own end (its last resort comes 20 s after the signal): the wait here
        // outlasts it, so that what ends the run is always the host and what it says.
        double took = 0;
        const int status = End(pid, out, &text, 60, &took);
        ASSERT_NE(status, -1) << text;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
        // "At once" as the host tells it, on any machine: a window it did not close when asked
        // waits out the grace a page that keeps its window is given, and the host says so as the
        // grace runs out; a host that could not end in order says so at its last resort.
        EXPECT_EQ(text.find("Windows still open"), std::string::npos) << text;
        EXPECT_EQ(text.find("Still running"), std::string::npos) << text;
        EXPECT_EQ(text.find("forcibly removed"), std::string::npos) << text;
        EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
        EXPECT_EQ(text.find(" ERROR - "), std::string::npos) << text;
    }
}

// A second start without a display says only what happened: nothing to hand over, or its command
// line handed to the running instance; never both "close it" and "it has your command line".
TEST_F(HostSwitchesOnADisplay, ASecondStartSaysWhatBecameOfItsCommandLine) {
    mkdir((folder_.Skin() + "/locale").c_str(), 0700);
    folder_.Write("locale/en.json", "{\"Host\": \"Switches\", \"Host_SingleInstance\": \"Already open: close it first.\"}\n");
    std::string text;
    int out = -1;
    const pid_t first = StartShown(&text, &out);
    ASSERT_GT(first, 0);
    ASSERT_NE(text.find("PAGE shown"), std::string::npos) << text;

    const std::string display = getenv("DISPLAY");
    unsetenv("DISPLAY");
    const HostRun plain = RunHost(StandardErrorOnly({HOST_PROGRAM, "--skin", folder_.Skin()}), folder_.Env(), 20000);
    const HostRun handed =
        RunHost(StandardErrorOnly({HOST_PROGRAM, "--skin", folder_.Skin(), "--open=switches-test://x"}), folder_.Env(),
                20000);
    setenv("DISPLAY", display.c_str(), 1);
    kill(first, SIGTERM);
    double took = 0;
    EXPECT_NE(End(first, out, &text, 15, &took), -1) << text;

    EXPECT_EQ(plain.Code, 0) << plain.Text;
    EXPECT_EQ(plain.Text, "Switches: Already open: close it first.\n"
                          "quarvelon-host: another instance of this skin runs already; this start ends\n");
    EXPECT_EQ(handed.Code, 0) << handed.Text;
    EXPECT_EQ(handed.Text, "quarvelon-host: another instance of this skin runs already; it was handed this command line\n");
}

// Where another user could steer the desktop's settings (their folder for dconf's flag file, a
// link in it to a file of ours), the window still shows, the settings are kept in memory for the
// toolkit and the browser engine, one ERROR line names the folder (and one why), and our file is
// never written.
TEST_F(HostSwitchesOnADisplay, DesktopSettingsAnotherUserCouldSteerAreKeptInMemory) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
    const std::string run = peers_.Dir().file("run"), theirs = run + "/dconf", ours = folder_.Dir() + "/ours";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    {
        std::ofstream(ours) << "our own bytes";
    }
    ASSERT_EQ(symlink(ours.c_str(), (theirs + "/user").c_str()), 0);
    // The program's own default: what the desktop would use.
    unsetenv("GSETTINGS_BACKEND");
    std::string text;
    int out = -1;
    const pid_t pid = StartShown(&text, &out);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_GT(pid, 0);
    EXPECT_NE(text.find("PAGE shown"), std::string::npos) << text;
    kill(pid, SIGTERM);
    double took = 0;
    EXPECT_NE(End(pid, out, &text, 15, &took), -1) << text;
    EXPECT_EQ(Count(text, "ERROR - "), 2u) << text;
    EXPECT_NE(text.find("ERROR - The desktop's settings are not read: " + theirs +
                        " is refused (a folder of another user, 13); the proxy comes from the environment alone\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR - The folder " + theirs + " is refused: it belongs to "), std::string::npos)
        << text;
    EXPECT_EQ(ReadFile(ours), "our own bytes");

    // A home in a shared folder where another user made .config and .local first: their style,
    // settings and font configuration are not read and their link is not written through; the
    // toolkit gets private folders of ours instead, each said in one ERROR line.
    const std::string shared = peers_.Dir().file("shared"), home = shared + "/home";
    const std::string config = home + "/.config", data = home + "/.local/share";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    for (const std::string& folder : {config, config + "/gtk-3.0", config + "/fontconfig", home + "/.local", data})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    std::ofstream(config + "/gtk-3.0/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    std::ofstream(config + "/gtk-3.0/gtk.css") << "window { colour: their-own; }\n";
    std::ofstream(config + "/fontconfig/fonts.conf") << "<fontconfig><include>their own\n";
    ASSERT_EQ(symlink(ours.c_str(), (data + "/recently-used.xbel").c_str()), 0);
    ASSERT_EQ(std::system(("chown -hR 65534:65534 '" + config + "' '" + home + "/.local'").c_str()), 0);
    const std::string saved[] = {getenv("HOME"), getenv("XDG_CONFIG_HOME"), getenv("XDG_DATA_HOME")};
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    unsetenv("GSETTINGS_BACKEND");
    text.clear();
    const pid_t again = StartShown(&text, &out);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("HOME", saved[0].c_str(), 1);
    setenv("XDG_CONFIG_HOME", saved[1].c_str(), 1);
    setenv("XDG_DATA_HOME", saved[2].c_str(), 1);
    ASSERT_GT(again, 0);
    EXPECT_NE(text.find("PAGE shown"), std::string::npos) << text;
    kill(again, SIGTERM);
    EXPECT_NE(End(again, out, &text, 15, &took), -1) << text;
    // Four refusals, and once each the two folders of theirs that failed and why.
    EXPECT_EQ(Count(text, "ERROR - "), 6u) << text;
    for (const std::string& folder : {config, home + "/.local"})
        EXPECT_EQ(Count(text, "ERROR - The folder " + folder + " is refused: it belongs to "), 1u) << text;
    // Nor is the skin's local storage made in their data home.
    EXPECT_NE(text.find("ERROR - The local storage " + data + "/Quarvelon/ is refused (a folder of another user, 13)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR - The desktop's settings are not read: " + config +
                        "/dconf is refused (a folder of another user, 13); the proxy comes from the environment alone\n"),
              std::string::npos)
        << text;
    for (const std::string& line :
         {"ERROR - The toolkit's configuration folder is not used: " + config +
              " is refused (a folder of another user, 13); the toolkit uses " + peers_.Dir().file("run") + "/",
          "ERROR - The toolkit's data folder is not used: " + data +
              " is refused (a folder of another user, 13); the toolkit uses " + peers_.Dir().file("run") + "/"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("gtk.css"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fontconfig"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(ours), "our own bytes");

    // A home of ours that others can change (sticky and open to all), our own folders in it and
    // elsewhere: the files the toolkit's libraries read straight from the home (their
    // ~/.fonts.conf) are not read, since the toolkit is given a private home instead, while our
    // own configuration folder in it is still the toolkit's (its font configuration is read).
    const std::string open = shared + "/open-home";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    std::ofstream(open + "/.fonts.conf") << "<fontconfig><include>their own\n";
    ASSERT_EQ(chown((open + "/.fonts.conf").c_str(), 65534, 65534), 0);
    for (const std::string& folder : {open + "/.config", open + "/.config/fontconfig"})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    std::ofstream(open + "/.config/fontconfig/fonts.conf") << "<fontconfig><include>our own\n";
    const char* cache = getenv("XDG_CACHE_HOME");
    const std::string savedCache = cache ? cache : "";
    setenv("HOME", open.c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder_.Dir() + "/cache").c_str(), 1);
    // Empty, as unset to the toolkit: the configuration home is the home's .config.
    setenv("XDG_CONFIG_HOME", "", 1);
    text.clear();
    const pid_t third = StartShown(&text, &out);
    setenv("XDG_CONFIG_HOME", saved[1].c_str(), 1);
    setenv("HOME", saved[0].c_str(), 1);
    if (savedCache.empty()) unsetenv("XDG_CACHE_HOME");
    else setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
    ASSERT_GT(third, 0);
    EXPECT_NE(text.find("PAGE shown"), std::string::npos) << text;
    kill(third, SIGTERM);
    EXPECT_NE(End(third, out, &text, 15, &took), -1) << text;
    EXPECT_NE(text.find("ERROR - The toolkit's home folder is not used: " + open +
                        " is refused (a folder other users can change, 13); the toolkit uses " +
                        peers_.Dir().file("run") + "/"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(open + "/.fonts.conf"), std::string::npos) << text;
    EXPECT_NE(text.find(open + "/.config/fontconfig/fonts.conf"), std::string::npos) << text;
}

} // namespace
