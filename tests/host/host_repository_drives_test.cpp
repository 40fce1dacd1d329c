// A repository installed on a FAT drive (fusefat, mounted umask=022 and umask=000: every file shows
// the mount's mode and owner, a mode change answers ENOSYS, no rename takes RENAME_NOREPLACE) through
// the host executable: after each completed run the drive holds the manifest's files and nothing of
// the program's.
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

#include "tests/host/host_child.h"
#include "tests/repository/repository_test_support.h"
#include "tests/support/fat_drive.h"

namespace {

using Files = std::map<std::string, std::string>;

// Serves the remote's files with ranges; while the file <folder>/stall exists, a range in the second
// half of the file named by the last argument is sent half and then held: a run killed then is
// killed while it writes that file's copy.
constexpr char kServer[] = R"(import http.server,os,re,sys,time
port,root,stall=int(sys.argv[1]),sys.argv[2],sys.argv[3]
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
        if self.path.endswith('/'+stall) and a>=len(data)//2 and os.path.exists(root+'/../stall'):
            self.wfile.write(body[:len(body)//2]); self.wfile.flush(); time.sleep(600); return
        self.wfile.write(body)
    def log_message(self,*a): pass
http.server.ThreadingHTTPServer(('127.0.0.1',port),H).serve_forever()
)";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
                                   Dir() + "/remote", "big.bin"}))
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

    // The drive holds the manifest's files and the manifest, and nothing of the program's.
    void ExpectExactly(const std::string& local, Files files, const std::string& row) {
        Files now = Tree(local);
        EXPECT_EQ(now.erase("manifest.json"), 1u) << row;
        EXPECT_EQ(now, files) << row;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(local, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            EXPECT_TRUE(name.find(".quarvpartial") == std::string::npos && name[0] != '.' &&
                        name.back() != '~')
                << row << ": " << it->path();
        }
    }

    HostFolder folder_;
    FatDrives fat_;
    LoopbackServer server_;
};

// Install, a run with nothing to do, then erase. (An update is not run here yet: fusefat itself
// loses a write that overlaps and extends bytes written through the same open file, and reads back
// what it did not write there, whatever writes it.)
TEST_F(HostRepositoryDrives, AnInstallationOnAFatDriveSynchronisesAndLeavesNothingOfTheProgramsThere) {
    const Files v1 = {{"data.txt", "data\n"}, {"bin/run.sh", "#!/bin/sh\necho 1\n"}, {"drop.bin", Content(5000, 1)},
                      {"lib/deep/part.dat", Content(9000, 2)}};
    for (const char* mask : {"022", "000"}) {
        std::string why;
        const std::string fat = fat_.Mount(Dir(), std::string("fat") + mask, mask, &why, "64M");
        if (fat.empty()) GTEST_SKIP() << why;
        const std::string local = fat + "/game", row = std::string("umask ") + mask;
        Publish("v1", v1);
        HostRun run = Run("RepositorySync", local);
        ASSERT_EQ(run.Code, 0) << row << ": install\n" << run.Text;
        ExpectExactly(local, v1, row + ": install");
        run = Run("RepositorySync", local);
        ASSERT_EQ(run.Code, 0) << row << ": nothing to do\n" << run.Text;
        ExpectExactly(local, v1, row + ": nothing to do");
        run = Run("RepositoryErase", local);
        ASSERT_EQ(run.Code, 0) << row << ": erase\n" << run.Text;
        EXPECT_EQ(Tree(local), Files{}) << row << ": erase";
    }
}

} // namespace
