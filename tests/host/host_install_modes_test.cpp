// What a repository sync installs is the user's: the host executable syncs a local remote with the
// accounts and umasks of ordinary set-ups, and every file, folder and the manifest is left with
// exactly the mode the user's own tools would give it; other accounts read and run what root
// installs for all of them, and the members of a group folder update and remove what each other
// installed. Root runs these rows (the accounts are children that change their user); elsewhere they skip.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_child.h"
#include "tests/repository/repository_test_support.h"
#include "tests/support/source_path.h"

namespace {

// An account a row runs as: a user and its one group, with its umask.
struct Account {
    uid_t Uid;
    gid_t Gid;
    mode_t Mask;
};

constexpr gid_t kGroup = 54320;                    // no group of the system's: nobody else is in it
// The members' umasks differ: the group's write comes from the shared folder, not from the umask.
constexpr Account kMemberA{54321, kGroup, 002}, kMemberB{54322, kGroup, 022}, kNobody{65534, 65534, 022};

struct Ran {
    int Code = -1;
    std::string Text;
};

// Runs `args` as the account (root stays root), with `env` in place of those names of the test's
// environment; what it says goes to `log`. Bounded by the clock: killed after `seconds`.
Ran RunAs(const Account& who, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& log, int seconds = 120) {
    Ran ran;
    std::vector<std::string> text;
    for (char** e = environ; *e; e++) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : env)
            if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) replaced = true;
        if (!replaced) text.push_back(entry);
    }
    text.insert(text.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return ran;
    static const char kFailed[] = "the child could not become its account or start\n";
    const pid_t pid = fork();
    if (pid == 0) {
        // No allocation, lock or log here: set-up by system calls alone.
        const gid_t groups[1] = {who.Gid};
        if (dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        umask(who.Mask);
        if (who.Uid != 0 && (setgroups(1, groups) != 0 || setgid(who.Gid) != 0 || setuid(who.Uid) != 0)) {
            (void)!write(2, kFailed, sizeof(kFailed) - 1);
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        (void)!write(2, kFailed, sizeof(kFailed) - 1);
        _exit(127);
    }
    close(out);
    if (pid < 0) return ran;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ran.Code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(log);
    ran.Text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ran;
}

unsigned ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (unsigned)(info.st_mode & 07777) : 0u;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// What the user's tools give: a file, an executable or folder; group write where the folder it is
// made in is shared; a folder made in a set-group-ID folder inherits that bit.
unsigned FileMode(mode_t mask, bool executable, bool shared) {
    return ((executable ? 0777u : 0666u) & ~(unsigned)mask) | (shared ? 020u : 0u);
}
unsigned FolderMode(mode_t mask, bool shared, bool setgid) {
    return FileMode(mask, true, shared) | (setgid ? 02000u : 0u);
}

class HostInstallModes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the rows run other accounts: root only";
        char pattern[] = "/tmp/install-modes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Skin().c_str(), 0755), 0);
        std::ofstream(Skin() + "/app.yaml") << "name: \"install-modes-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n";
        chmod((Skin() + "/app.yaml").c_str(), 0644);
    }
    void TearDown() override {
        if (!base_.empty()) Shell("rm -rf '" + base_ + "'");
    }
    std::string Skin() const { return base_ + "/skin"; }

    // The remote at a version: its files, and those the manifest marks executable (attribute 4).
    void Version(const std::string& id, const std::map<std::string, std::string>& files,
                 const std::vector<std::string>& executable) {
        Shell("rm -rf '" + base_ + "/remote' && mkdir -p '" + base_ + "/remote'");
        for (const auto& [name, data] : files) Put(base_ + "/remote/" + name, data);
        WriteManifest(base_ + "/remote", id, base_ + "/remote.json", {}, 4096);
        std::string marked;
        for (const std::string& name : executable) marked += "'" + name + "',";
        std::ofstream(base_ + "/attr.py") << "import json,sys\nm=json.load(open(sys.argv[1]))\n"
                                             "[f.__setitem__('attr',4) for f in m['files'] if f['name'] in ["
                                          << marked << "]]\njson.dump(m,open(sys.argv[1],'w'))\n";
        ASSERT_EQ(Shell("/usr/bin/python3 " + base_ + "/attr.py " + base_ + "/remote.json && chmod -R a+rX '" +
                        base_ + "/remote' '" + base_ + "/remote.json'"),
                  0);
    }

    // Syncs the folder `local` (its manifest inside it) as the account, with a home of its own.
    Ran Sync(const Account& who, const std::string& local) {
        const std::string home = base_ + "/home-" + std::to_string(who.Uid);
        Shell("mkdir -p '" + home + "/run' && chown -R " + std::to_string(who.Uid) + ":" + std::to_string(who.Gid) +
              " '" + home + "' && chmod -R 0700 '" + home + "'");
        std::ofstream(Skin() + "/wf.yaml")
            << "apply: {type: RepositorySync, repository: game, remote.id: v, remote.metafile: \"" << base_
            << "/remote.json\", metafile: \"" << local << "/manifest.json\", local: {type: file, path: \"" << local
            << "\"}, remote: {type: file, path: \"" << base_ << "/remote\"}}\n";
        chmod((Skin() + "/wf.yaml").c_str(), 0644);
        // Another account runs a copy in the test's own folder: the build folder may sit in a private
        // folder (a clone in a 0700 temporary folder) that only its owner can pass through.
        const std::string program = base_ + "/quarvelon-host";
        if (access(program.c_str(), X_OK) != 0 && link(HOST_PROGRAM, program.c_str()) != 0)
            Shell(std::string("cp '") + HOST_PROGRAM + "' '" + program + "'");
        chmod(program.c_str(), 0755);
        return RunAs(who, {program, "--skin=" + Skin(), "--wfselfupdate", "--disablesecurity"},
                     {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                      "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/run"},
                     base_ + "/log-" + std::to_string(who.Uid));
    }

    // Every entry the version lists, its folders and the manifest have exactly the model's mode.
    void ExpectModes(const std::string& local, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& executable, mode_t mask, bool shared, const std::string& row) {
        std::map<std::string, unsigned> wanted;
        for (const auto& [name, data] : files) {
            bool exec = false;
            for (const std::string& e : executable) exec = exec || e == name;
            wanted[name] = FileMode(mask, exec, shared);
            for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
                wanted[name.substr(0, slash)] = FolderMode(mask, shared, shared);
        }
        wanted["manifest.json"] = FileMode(mask, false, shared);
        for (const auto& [name, mode] : wanted)
            EXPECT_EQ(ModeOf(local + "/" + name), mode) << std::oct << row << ": " << name;
    }

    std::string base_;
};

// Root installs with each umask into a fresh folder it makes under one of 0755 (as under /opt); with 022 and
// 002 any other account reads every file and the manifest, lists every folder and runs the
// executables, a script in a folder among them; with 077 nobody else reaches anything; with 033
// (read, never run nor search) an executable gets its owner's execute bit alone, as `chmod +x` gives.
TEST_F(HostInstallModes, RootInstallsForAllAccountsWithTheModesItsUmaskGives) {
    const std::map<std::string, std::string> files = {{"data.txt", "data\n"},
                                                      {"bin/run.sh", "#!/bin/sh\necho RUN-OK\n"},
                                                      {"lib/deep/part.dat", Content(5000, 3)}};
    const std::vector<std::string> executable = {"bin/run.sh"};
    Version("v1", files, executable);
    for (const mode_t mask : {022, 002, 077, 033}) {
        const std::string row = "umask 0" + std::to_string(mask >> 3 & 7) + std::to_string(mask & 7);
        // The installation's own folder does not exist yet: the sync makes it.
        const std::string opt = base_ + "/opt-" + std::to_string(mask), local = opt + "/app";
        ASSERT_EQ(mkdir(opt.c_str(), 0755), 0);
        ASSERT_EQ(chmod(opt.c_str(), 0755), 0);
        const Ran run = Sync({0, 0, mask}, local);
        ASSERT_EQ(run.Code, 0) << row << "\n" << run.Text;
        ExpectModes(local, files, executable, mask, false, row);
        EXPECT_EQ(ModeOf(local), FolderMode(mask, false, false)) << std::oct << row;
        const Ran other = RunAs(kNobody,
                                {"/bin/sh", "-c",
                                 "cd '" + local + "' && cat data.txt manifest.json lib/deep/part.dat >/dev/null && "
                                 "ls lib/deep >/dev/null && ./bin/run.sh"},
                                {}, base_ + "/log-other");
        if (mask & 001) {
            EXPECT_NE(other.Code, 0) << row << "\n" << other.Text;
        } else {
            EXPECT_EQ(other.Code, 0) << row << "\n" << other.Text;
            EXPECT_NE(other.Text.find("RUN-OK"), std::string::npos) << row << "\n" << other.Text;
        }
    }
}

// Two members of a 2775 group folder install and update in turn, then root updates a member's
// install: each sync replaces and removes what the other installed, leaves no dropped file and no
// replaced manifest behind, and gives what it makes the group's modes.
TEST_F(HostInstallModes, MembersOfAGroupFolderUpdateAndRemoveWhatEachOtherInstalled) {
    const std::string local = base_ + "/shared";
    ASSERT_EQ(mkdir(local.c_str(), 0775), 0);
    ASSERT_EQ(chown(local.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(local.c_str(), 02775), 0);
    struct Step {
        Account who;
        std::map<std::string, std::string> files;
        std::vector<std::string> executable;
    };
    const std::vector<Step> steps = {
        {kMemberA, {{"keep.txt", "one\n"}, {"old.txt", "old\n"}, {"bin/run.sh", "#!/bin/sh\necho 1\n"}, {"s/x.txt", "x"}},
         {"bin/run.sh"}},
        // s/x.txt keeps its bytes and becomes executable: another member's file is replaced, not changed in place.
        {kMemberB, {{"keep.txt", "two\n"}, {"bin/run.sh", "#!/bin/sh\necho 2\n"}, {"s/x.txt", "x"}, {"new.txt", "n"},
                    {"b/z.txt", "z"}},
         {"bin/run.sh", "s/x.txt"}},
        {kMemberA, {{"keep.txt", "three\n"}, {"bin/run.sh", "#!/bin/sh\necho 3\n"}, {"more/y.txt", "y"}},
         {"bin/run.sh"}},
        {{0, 0, 002}, {{"keep.txt", "four\n"}, {"bin/run.sh", "#!/bin/sh\necho 4\n"}}, {"bin/run.sh"}},
    };
    std::map<std::string, std::string> before;
    int n = 0;
    for (const Step& step : steps) {
        const std::string row = "step " + std::to_string(++n) + " as " + std::to_string(step.who.Uid);
        Version("v" + std::to_string(n), step.files, step.executable);
        const Ran run = Sync(step.who, local);
        ASSERT_EQ(run.Code, 0) << row << "\n" << run.Text;
        for (const auto& [name, data] : step.files) {
            std::ifstream in(local + "/" + name, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), data)
                << row << ": " << name;
        }
        for (const auto& [name, data] : before) {
            if (!step.files.count(name)) {
                EXPECT_FALSE(Exists(local + "/" + name)) << row << ": dropped " << name;
            }
        }
        EXPECT_FALSE(Exists(local + "/manifest.json.replaced")) << row;
        // The folders a member made keep the group's bit and write; what this step wrote, the group's too.
        ExpectModes(local, step.files, step.executable, step.who.Mask, true, row);
        before = step.files;
    }
}

// In a sticky folder another account's installed file is never replaced nor removed, root
// included: root's update of a member's install there fails, naming the file, and the member's
// files stay as they were.
TEST_F(HostInstallModes, InAStickyFolderAnotherAccountsInstallIsLeftAndTheSyncFails) {
    const std::string sticky = base_ + "/sticky", local = sticky + "/app";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0777), 0);
    ASSERT_EQ(chmod(local.c_str(), 01777), 0);
    Version("v1", {{"keep.txt", "one\n"}, {"old.txt", "old\n"}}, {});
    const Ran installed = Sync(kMemberA, local);
    ASSERT_EQ(installed.Code, 0) << installed.Text;
    Version("v2", {{"keep.txt", "two\n"}}, {});
    const Ran run = Sync({0, 0, 022}, local);
    EXPECT_NE(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find(local + "/"), std::string::npos) << run.Text;
    std::ifstream keep(local + "/keep.txt"), old(local + "/old.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keep), std::istreambuf_iterator<char>()), "one\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()), "old\n");
    struct stat info;
    ASSERT_EQ(stat((local + "/keep.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kMemberA.Uid);
}

} // namespace
