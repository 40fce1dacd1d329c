// A repository installed on a FAT drive (fusefat, mounted umask=022 and umask=000: every file shows
// the mount's mode and owner, a mode change answers ENOSYS, no rename takes RENAME_NOREPLACE) through
// the host executable: after each completed run the drive holds the manifest's files and nothing of
// the program's. fusefat keeps a file's extent and write position per open file: a write over bytes
// another open wrote, or over bytes the same open wrote at its end, lands after them, is lost or is
// refused (EPERM), and pieces written out of their order or past the end through a later open are
// not always where they were written: the rows hold the files to the manifest's bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/host_child.h"
#include "tests/repository/repository_test_support.h"
#include "tests/support/fat_drive.h"

namespace {

using Files = std::map<std::string, std::string>;

// Serves the remote's files with ranges; while the file <folder>/stall names one of them (NAME, or
// NAME@N for its ranges from byte N on), a request for it is answered half and then held, and
// <folder>/held made: a run killed then is killed at that point of its work, however fast the
// machine. While <folder>/order names one, its range from byte 4096 waits (20 s at most) until its
// last 4096-byte piece has been sent: that piece comes before the second.
constexpr char kServer[] = R"(import http.server,os,re,sys,time
port,root=int(sys.argv[1]),sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version='HTTP/1.1'
    def do_GET(self):
        try: data=open(os.path.join(root,self.path.lstrip('/')),'rb').read()
        except OSError: return self.send_error(404)
        m=re.match(r'bytes=(\d+)-(\d*)',self.headers.get('Range',''))
        a,b=(int(m.group(1)),int(m.group(2)) if m.group(2) else len(data)-1) if m else (0,len(data)-1)
        body=data[a:b+1]
        self.send_response(206 if m else 200)
        if m: self.send_header('Content-Range','bytes %d-%d/%d'%(a,b,len(data)))
        self.send_header('Content-Length',str(len(body)))
        self.end_headers()
        try: order=open(root+'/../order').read()
        except OSError: order=''
        sent=root+'/../sent-'+order.replace('/','-')
        if order and self.path=='/'+order and a==4096:
            for _ in range(2000):
                if os.path.exists(sent): break
                time.sleep(0.01)
        if order and self.path=='/'+order and a==(len(data)-1)//4096*4096:
            self.wfile.write(body); self.wfile.flush(); open(sent,'w').close(); return
        try: name,_,least=open(root+'/../stall').read().partition('@')
        except OSError: name=''
        if name and self.path=='/'+name and a>=int(least or 0):
            self.wfile.write(body[:len(body)//2]); self.wfile.flush()
            open(root+'/../held','w').close(); time.sleep(600); return
        self.wfile.write(body)
    def log_message(self,*a): pass
http.server.ThreadingHTTPServer(('127.0.0.1',port),H).serve_forever()
)";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each file's size and a hash of its bytes: what a failed row shows instead of the bytes.
std::map<std::string, std::string> Summary(const Files& files) {
    std::map<std::string, std::string> shown;
    for (const auto& [name, data] : files)
        shown[name] = std::to_string(data.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(data));
    return shown;
}

// Every regular file below the folder, by its name there.
Files Tree(const std::string& folder) {
    Files files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) files[std::filesystem::relative(it->path(), folder).string()] = Read(it->path());
    return files;
}

class HostRepositoryDrives : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        folder_.Write("app.yaml", "name: \"repository-drives-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        std::ofstream(Dir() + "/server.py") << kServer;
        ASSERT_TRUE(server_.Start({"/usr/bin/python3", Dir() + "/server.py", std::to_string(server_.Port),
                                   Dir() + "/remote"}))
            << "the loopback server does not answer";
    }
    const std::string& Dir() const { return folder_.Dir(); }

    void Publish(const std::string& id, const Files& files) {
        Shell("rm -rf '" + Dir() + "/remote' && mkdir -p '" + Dir() + "/remote'");
        for (const auto& [name, data] : files) Put(Dir() + "/remote/" + name, data);
        WriteManifest(Dir() + "/remote", id, Dir() + "/remote.json", {}, 4096);
    }
    std::vector<std::string> Line(const char* task, const std::string& local) {
        folder_.Write("wf.yaml", std::string("apply: {type: ") + task +
                                     ", repository: game, remote.id: v, remote.metafile: \"" + Dir() +
                                     "/remote.json\", metafile: \"" + local +
                                     "/manifest.json\", local: {type: file, path: \"" + local +
                                     "\"}, remote: {type: http, url: \"http://127.0.0.1:" +
                                     std::to_string(server_.Port) + "/\"}}\n");
        return {HOST_PROGRAM, "--skin=" + folder_.Skin(), "--wfselfupdate", "--disablesecurity"};
    }
    HostRun Run(const char* task, const std::string& local) {
        return RunHost(Line(task, local), folder_.Env());
    }

    // Runs the task until the server holds the request named by `stall` (see kServer), then kills
    // the host there; false when the run never got there (it is killed after a minute all the same).
    bool RunKilledAt(const char* task, const std::string& local, const std::string& stall, std::string* text) {
        std::ofstream(Dir() + "/stall") << stall;
        int out = -1;
        const pid_t pid = SpawnWithOutput(Line(task, local), folder_.Env(), &out);
        if (pid < 0) return false;
        bool held = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(held = access((Dir() + "/held").c_str(), F_OK) == 0) && std::chrono::steady_clock::now() < end &&
               waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid, SIGKILL);
        int status = 0;
        ReadUntilEnd(pid, out, text, 10, &status);
        unlink((Dir() + "/stall").c_str());
        unlink((Dir() + "/held").c_str());
        return held;
    }

    // The drive holds the manifest's files and the manifest, and nothing of the program's.
    void ExpectExactly(const std::string& local, Files files, const std::string& row) {
        Files now = Tree(local);
        EXPECT_EQ(now.erase("manifest.json"), 1u) << row;
        EXPECT_EQ(Summary(now), Summary(files)) << row;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(local, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            EXPECT_TRUE(name.find(".quarvpartial") == std::string::npos && name[0] != '.' &&
                        name.back() != '~')
                << row << ": " << it->path();
        }
    }

    // The rows' FAT drives, mounted umask=022 and umask=000, by their row's name; none (why said)
    // where FUSE cannot be had here.
    std::vector<std::pair<std::string, std::string>> Drives(std::string* why) {
        std::vector<std::pair<std::string, std::string>> drives;
        for (const char* mask : {"022", "000"}) {
            const std::string fat = fat_.Mount(Dir(), std::string("fat") + mask, mask, why, "64M");
            if (fat.empty()) return {};
            drives.push_back({fat, std::string("umask ") + mask});
        }
        return drives;
    }
    // A run of RepositorySync that must end OK.
    void Sync(const std::string& local, const std::string& row) {
        const HostRun run = Run("RepositorySync", local);
        ASSERT_EQ(run.Code, 0) << row << "\n" << run.Text;
    }
    // The version `files` published and installed (or updated to) in local.
    void SyncTo(const std::string& id, const Files& files, const std::string& local, const std::string& row) {
        Publish(id, files);
        Shell("rm -f '" + Dir() + "'/sent-*");
        Sync(local, row + ": " + id);
    }

    HostFolder folder_;
    FatDrives fat_;
    LoopbackServer server_;
};

const Files kV1 = {{"data.txt", "data\n"}, {"bin/run.sh", "#!/bin/sh\necho 1\n"}, {"drop.bin", Content(5000, 1)},
                   {"lib/deep/part.dat", Content(9000, 2)}};
// Changes, adds and drops files: a changed file's copy starts as the installed bytes and takes the
// new pieces over them.
const Files kV2 = {{"data.txt", "data two\n"}, {"bin/run.sh", "#!/bin/sh\necho 1\n"}, {"new.bin", Content(7000, 3)},
                   {"lib/deep/part.dat", Content(9000, 2).substr(0, 4096) + Content(6000, 4)}};

// Install, a run with nothing to do, then erase.
TEST_F(HostRepositoryDrives, AnInstallationOnAFatDriveSynchronisesAndLeavesNothingOfTheProgramsThere) {
    std::string why;
    const auto drives = Drives(&why);
    if (drives.empty()) GTEST_SKIP() << why;
    for (const auto& [fat, row] : drives) {
        const std::string local = fat + "/game";
        ASSERT_NO_FATAL_FAILURE(SyncTo("v1", kV1, local, row));
        ExpectExactly(local, kV1, row + ": install");
        ASSERT_NO_FATAL_FAILURE(Sync(local, row + ": nothing to do"));
        ExpectExactly(local, kV1, row + ": nothing to do");
        const HostRun run = Run("RepositoryErase", local);
        ASSERT_EQ(run.Code, 0) << row << ": erase\n" << run.Text;
        EXPECT_EQ(Tree(local), Files{}) << row << ": erase";
    }
}

TEST_F(HostRepositoryDrives, AnUpdateOnAFatDriveLeavesTheNewVersionAndNothingOfTheProgramsThere) {
    std::string why;
    const auto drives = Drives(&why);
    if (drives.empty()) GTEST_SKIP() << why;
    for (const auto& [fat, row] : drives) {
        const std::string local = fat + "/game";
        ASSERT_NO_FATAL_FAILURE(SyncTo("v1", kV1, local, row));
        ASSERT_NO_FATAL_FAILURE(SyncTo("v2", kV2, local, row));
        ExpectExactly(local, kV2, row + ": update");
    }
}

// A file of many pieces, grown and changed here and there, whose pieces come out of their order
// (see kServer's "order"): each lands where it belongs.
TEST_F(HostRepositoryDrives, AFileOfManyPiecesUpdatedOnAFatDriveHoldsEveryPieceWhereItBelongs) {
    std::string big = Content(30 * 4096 + 100, 5);
    const Files v1 = {{"big.bin", big}, {"data.txt", "data\n"}};
    for (size_t at = 4096; at < big.size(); at += 3 * 4096) big.replace(at, 10, "0123456789");
    const Files v2 = {{"big.bin", big + Content(9 * 4096 + 7, 6)}, {"data.txt", "data\n"}};
    std::string why;
    const auto drives = Drives(&why);
    if (drives.empty()) GTEST_SKIP() << why;
    std::ofstream(Dir() + "/order") << "big.bin";
    for (const auto& [fat, row] : drives) {
        const std::string local = fat + "/game";
        ASSERT_NO_FATAL_FAILURE(SyncTo("v1", v1, local, row));
        ExpectExactly(local, v1, row + ": install");
        ASSERT_NO_FATAL_FAILURE(SyncTo("v2", v2, local, row));
        ExpectExactly(local, v2, row + ": update");
    }
}

// An update killed at points of its work (while the new version's pieces of one file or another
// are on their way), then run again: the rerun ends OK with the new version and nothing else.
TEST_F(HostRepositoryDrives, AnUpdateKilledOnAFatDriveIsCompletedByTheNextRun) {
    std::string why;
    const auto drives = Drives(&why);
    if (drives.empty()) GTEST_SKIP() << why;
    for (const auto& [fat, mount] : drives) {
        int at = 0;
        for (const char* stall : {"data.txt", "new.bin", "new.bin@4096", "lib/deep/part.dat@4096"}) {
            const std::string local = fat + "/game" + std::to_string(++at);
            const std::string row = mount + ", killed while " + stall + " comes";
            ASSERT_NO_FATAL_FAILURE(SyncTo("v1", kV1, local, row));
            Publish("v2", kV2);
            std::string text;
            ASSERT_TRUE(RunKilledAt("RepositorySync", local, stall, &text)) << row << ": never held\n" << text;
            ASSERT_NO_FATAL_FAILURE(Sync(local, row + ": rerun"));
            ExpectExactly(local, kV2, row);
        }
    }
}

} // namespace
