// The disk-image and installer-package types against stand-in tools: small scripts that record
// their arguments and print what the real tools print. Paths full of shell syntax must reach them
// as single, unchanged arguments.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tasks/process_tools.h"
#include "tests/support/bounded_wait.h"
#include "tests/tasks/task_library_fixture.h"

namespace {

// The call runs once while the program starts, before any test in this file.
const bool g_bounded = BoundEveryTest();

// Fixture that points both tools at a recording script in a fresh folder and removes the folder
// afterwards.
class ToolTasksTest : public TaskLibraryTest {
  protected:
    // Counter behind the names t0, t1 and so on, so each unnamed RunDefinition call defines a new
    // task.
    int defined = 0;
    // Folder holding the script and the files it reads and writes. Its name contains spaces.
    std::string dir;

    void SetUp() override {
        TaskLibraryTest::SetUp();
        // mkdtemp replaces the X's in place, and the spaces in the pattern mean every path the
        // tools get must survive quoting.
        char pattern[] = "/tmp/tool tasks XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Records each argument followed by a record separator; prints the contents of "say";
        // exits with the number in "code".
        const std::string fake = dir + "/tool";
        // Each argument is followed by byte 036 and each run ends with a newline. An argument may
        // hold spaces or quotes, but a newline inside one splits its run across lines.
        std::ofstream(fake) << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\036' \"$@\" >> \"$d/argv\"\n"
                               "printf '\\n' >> \"$d/argv\"\ncat \"$d/say\" 2>/dev/null\n"
                               "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n";
        // Owner-only execute permission, which is enough for the engine to launch it.
        chmod(fake.c_str(), 0700);
        // The disk-image tool and the installer tool both resolve to the same script.
        ProcessTools_SetPathForTesting(PROCESS_TOOL_DISK_IMAGE, fake.c_str());
        ProcessTools_SetPathForTesting(PROCESS_TOOL_INSTALLER, fake.c_str());
    }
    void TearDown() override {
        // nullptr returns each tool to its default path before the base teardown.
        ProcessTools_SetPathForTesting(PROCESS_TOOL_DISK_IMAGE, nullptr);
        ProcessTools_SetPathForTesting(PROCESS_TOOL_INSTALLER, nullptr);
        TaskLibraryTest::TearDown();
        // The folder name has spaces but no single quote, so quoting it whole is enough for the
        // shell.
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // Sets the exit status and output for the runs that follow. Both files are rewritten on each
    // call.
    void Tool(int code, const std::string& say) {
        std::ofstream(dir + "/code") << code;
        std::ofstream(dir + "/say") << say;
    }
    // The tool's runs so far, each as its arguments joined with '|'.
    std::vector<std::string> Runs() {
        std::ifstream in(dir + "/argv");
        std::vector<std::string> runs;
        std::string line;
        // A missing file yields no runs.
        while (std::getline(in, line)) {
            for (char& c : line)
                if (c == '\036') c = '|';
            runs.push_back(line);
        }
        return runs;
    }
    // Defines the task with a Log task "m" it may chain to, then runs it. Returns the started
    // tasks after the first, comma-joined, followed by each error as "!key". "" means nothing
    // chained and no error, and a run that never ends gives "no end".
    std::string RunDefinition(const std::string& definition, const char* name = nullptr) {
        const std::string task = name ? name : "t" + std::to_string(defined++);
        Define("{\"" + task + "\": " + definition + R"(, "m": {"type": "Log", "message": "inside"}})");
        started.clear();
        Run run = RunTask(task.c_str(), 20);
        std::string out;
        for (size_t i = 1; i < started.size(); i++) out += (i > 1 ? "," : "") + started[i];
        for (const auto& error : run.errors) out += "!" + error;
        return run.ended ? out : "no end";
    }
};

// Hex SHA-1 of the text with no newline added. The text goes inside single quotes for the shell,
// so it must hold none, and a short read gives "".
std::string Sha1Hex(const std::string& text) {
    FILE* pipe = popen(("printf '%s' '" + text + "' | sha1sum").c_str(), "r");
    char digest[41] = {};
    if (pipe) {
        if (fread(digest, 1, 40, pipe) != 40) digest[0] = 0;
        pclose(pipe);
    }
    return digest;
}

TEST_F(ToolTasksTest, MountAttachesAtTheDigestOfThePath) {
    Tool(0, "/dev/disk9\n");
    const std::string home = getenv("HOME") ? getenv("HOME") : "/root";
    // The tilde expands to HOME, and the space reaches the tool inside one argument.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "~/im g.dmg"})"), "");
    // A HOME that already ends with a slash gets no second one.
    const std::string image = home + (home.back() == '/' ? "" : "/") + "im g.dmg";
    // The mount point is /Volumes/, then the digest of the expanded image path, then a slash.
    const std::string mountPoint = "/Volumes/" + Sha1Hex(image) + "/";
    ASSERT_EQ(Runs().size(), 1u);
    // The trailing separator is the one written after the last argument.
    EXPECT_EQ(Runs()[0], "attach|" + image + "|-mountpoint|" + mountPoint + "|-nobrowse|");
    EXPECT_TRUE(Printed("Hdiutil args - attach '" + image + "' -mountpoint '" + mountPoint + "' -nobrowse"));
    EXPECT_TRUE(Printed("Hdiutil mount exitcode 0"));
    EXPECT_TRUE(Printed("Running hdiutl process"));
}

TEST_F(ToolTasksTest, MountedRunsOnlyAfterASuccessfulAttachThenEjects) {
    Tool(0, "");
    // With a target the mount point is /Volumes/<target>/. After the attach, "m" runs and the
    // image is ejected, which is the tool's second run.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "/x.dmg", "target": "v", "mounted": "m"})"), "m");
    ASSERT_EQ(Runs().size(), 2u);
    EXPECT_EQ(Runs()[1], "eject|/Volumes/v/|-force|");

    Tool(2, "hdiutil: attach failed\n");
    // Exit status 2 fails the attach with the default key, and "m" never starts.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "/x.dmg", "mounted": "m"})"), "!DiskImage_Error_Mount");
    EXPECT_TRUE(Printed("Hdiutil output: hdiutil: attach failed"));
    // errorMap turns the status, written as a string, into a key of the test's choosing.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "/x.dmg", "errorMap": {"2": "E_Two"}})"), "!E_Two");
    EXPECT_EQ(Runs().size(), 4u); // no eject after a failed attach
    // A tool that prints an end token and a status of its own is still judged by its real status.
    Tool(2, "hdiutil: **EOP**0\nattach failed\n");
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "/x.dmg", "mounted": "m"})"), "!DiskImage_Error_Mount");
    // The logged status is the process's real 2, not the 0 after the token.
    EXPECT_TRUE(Printed("Hdiutil mount exitcode 2"));
}

TEST_F(ToolTasksTest, UnmountPassesThePathUnchangedAndIgnoresTheExitCode) {
    // The path holds a quote, a command substitution, a semicolon, double quotes, a newline and
    // backquotes. Had a shell read it, "x" would appear in the folder.
    const std::string odd = dir + "/a'b $(touch " + dir + "/x);\"q\"\n`y`.dmg";
    Workflow_AddMacro(workflow, "odd", odd.c_str());
    Tool(5, "busy\n");
    // Status 5 is logged but does not fail the unmount.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGUnmount", "path": "{odd}"})"), "");
    // Read whole, because the newline in the path would split this run in Runs.
    std::ifstream in(dir + "/argv");
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, "eject\036" + odd + "\036-force\036\n");
    EXPECT_TRUE(Printed("Hdiutil mount exitcode 5"));
    EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
}

TEST_F(ToolTasksTest, MissingToolIsAFailedLaunch) {
    // Both tools now point at a file that does not exist, so neither can start.
    ProcessTools_SetPathForTesting(PROCESS_TOOL_DISK_IMAGE, (dir + "/absent").c_str());
    ProcessTools_SetPathForTesting(PROCESS_TOOL_INSTALLER, (dir + "/absent").c_str());
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount", "path": "/x.dmg"})"), "!DiskImage_Error_Launch");
    EXPECT_TRUE(Printed("Unable to execute application (" + dir + "/absent): No such file or directory"));
    // The failed launch is mapped through errorMap as status 127.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGUnmount", "path": "/x.dmg", "errorMap": {"127": "E_Gone"}})"), "!E_Gone");
    EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "/x.pkg"})"), "!Launch_Error_Run");
    // A DMGMount with no path fails for the missing argument.
    EXPECT_EQ(RunDefinition(R"({"type": "DMGMount"})"), "!Task_Error_MissingArg");
}

TEST_F(ToolTasksTest, InstallerFollowsPhasesAndProgress) {
    // Shell syntax in the package path, which must still arrive as one argument.
    const std::string package = dir + "/a'b $(touch " + dir + "/x);.pkg";
    Workflow_AddMacro(workflow, "pkg", package.c_str());
    // A phase line, two percentage lines and a success text.
    Tool(0, "installer:PHASE:Preparing\ninstaller:%10\ninstaller:%42.5\nThe installer was successful.\n");
    const std::string log = dir + "/install.log";
    EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "{pkg}", "arguments": ["-x y", "$z"], "logFilename": ")" + log +
                            R"(", "successOutput": "never"})",
                            "p"),
              "");
    ASSERT_EQ(Runs().size(), 1u);
    // The fixed arguments come first, then those of "arguments" unchanged: "-x y" stays whole and
    // "$z" is not expanded.
    EXPECT_EQ(Runs()[0], "-pkg|" + package + "|-target|/|-verboseR|-x y|$z|");
    EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
    EXPECT_NE(StatusJson("p").find("\"status\":\"Preparing\""), std::string::npos) << StatusJson("p");
    // "installer:%42.5" gives 42.5 / 100 = 0.425, so the status holds the later of the two
    // percentages.
    EXPECT_NE(StatusJson("p").find("\"progress\":0.425"), std::string::npos) << StatusJson("p");
    EXPECT_TRUE(Printed("Installed (0)"));
    std::stringstream written;
    written << std::ifstream(log).rdbuf();
    // The log file gets the tool's whole output as printed.
    EXPECT_EQ(written.str(), "installer:PHASE:Preparing\ninstaller:%10\ninstaller:%42.5\nThe installer was successful.\n");

    // Without a success text the run fails; with logOnlyErrors a success writes nothing.
    Tool(0, "installer: nope\n");
    // Without a success text the run fails, and errorOutputMap picks the key from a word in the
    // output.
    EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "/p.pkg", "errorOutputMap": {"nope": "E_Nope"}})"), "!E_Nope");
    Tool(0, "The upgrade was successful.\n");
    EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "/p.pkg", "target": "/Vol 1", "logFilename": ")" + dir +
                            R"(/only.log", "logOnlyErrors": true})"),
              "");
    // logOnlyErrors on a successful run leaves no log file at all.
    EXPECT_NE(access((dir + "/only.log").c_str(), F_OK), 0);
    EXPECT_EQ(Runs().back(), "-pkg|/p.pkg|-target|/Vol 1|-verboseR|");
    // The printed target has its space escaped with a backslash, while the argument above keeps it
    // as it is.
    EXPECT_TRUE(Printed("Installer /p.pkg -> /Vol\\ 1"));

    // The log takes the name of a file or of nothing, never of a FIFO, which stays what it is; a
    // log that cannot be written says why.
    const std::string fifo = dir + "/fifo.log", under = dir + "/only.txt/x.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir + "/only.txt") << "kept";
    // Neither log problem fails the install; each prints the reason the system gave.
    for (const auto& [path, reason] :
         {std::pair{fifo, "Operation not supported"}, {under, "Not a directory"}}) {
        EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "/p.pkg", "logFilename": ")" + path + R"("})"),
                  "");
        EXPECT_TRUE(Printed("Unable to write log file (" + path + "): " + reason)) << path;
    }
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    // The FIFO was not replaced by a regular file.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // A log written over one that was there keeps its mode; a new one is private.
    const std::string kept = dir + "/kept.log";
    std::ofstream(kept) << "old";
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    for (const std::string& path : {kept, dir + "/new.log"}) {
        EXPECT_EQ(RunDefinition(R"({"type": "PKG", "path": "/p.pkg", "logFilename": ")" + path + R"("})"),
                  "");
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // Masking with 07777 keeps only the permission bits: 0640 is kept for the old file and
        // 0600 is set for the new one.
        EXPECT_EQ(info.st_mode & 07777, path == kept ? 0640u : 0600u) << path;
    }
}

} // namespace
