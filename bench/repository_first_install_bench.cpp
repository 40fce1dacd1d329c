// A first install of many small files by the real executable beside rsync and cp: the host run
// without a window on a one-task workflow (RepositorySync from nginx on 127.0.0.1 into an empty
// folder), against `rsync -a` and `cp -a` from a local mirror of the same tree into an empty folder.
// QVR_FIRST_INSTALL_FILES files of 2 KiB (2,000 by default) in 20 folders, or with
// QVR_FIRST_INSTALL_TREE (folders separated by ':') a copy of real trees' files. Each side's wall time is
// the iteration's and its CPU time (every thread) the counters user_s, system_s and their sum
// cpu_s; after the timed runs one more run of each under `strace -f -c` gives the counter
// syscalls_per_file (where strace is installed). Every side's tree is compared with the mirror after each
// run. QVR_FIRST_INSTALL_HOST runs another build's host in its place; QVR_FIRST_INSTALL_SUMMARY names a
// folder that keeps each side's strace summary.
#include "bench/peer_ratio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/nginx_peer.h"
#include "bench/repository_bench_support.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr int64_t kPiece = 2 << 20;

int Shell(const std::string& command) { return system(command.c_str()); }

struct Env {
    // nginx takes the folder of its temporary files for its workers' account: a folder of its own,
    // so that the host's folders stay the user's.
    TempDir Dir, ServerDir;
    std::unique_ptr<TlsServer> Nginx;
    int Files = 0;
    std::vector<std::string> Vars;
    bool Ready = false;

    Env() {
        // nginx's workers may run as another user.
        chmod(Dir.path().c_str(), 0755);
        chmod(ServerDir.path().c_str(), 0755);
        if (const char* tree = getenv("QVR_FIRST_INSTALL_TREE"); tree && tree[0]) {
            if (!CopyTrees(tree)) return;
        } else {
            MakeFiles();
        }
        if (Shell("chmod -R a+rX " + File("www")) != 0 ||
            !WriteRepositoryManifest(File("manifest.py"), File("www/t"), File("www/t.json"), kPiece, "v"))
            return;
        Nginx = StartNginx(ServerDir, "nginx", File("www"));
        if (!Nginx || !Nginx->Running()) return;
        Shell("mkdir -p " + File("skin") + " " + File("home/run") + " && chmod 0700 " + File("home"));
        std::ofstream(File("skin/app.yaml")) << "name: \"first-install-bench\"\nselfUpdateWorkflow: \"wf.yaml\"\n";
        const std::string url = "http://127.0.0.1:" + std::to_string(Nginx->Port()) + "/";
        std::ofstream(File("skin/wf.yaml"))
            << "apply: {type: RepositorySync, repository: bench, remote.id: v, remote.metafile: \"" << url
            << "t.json\", metafile: \"" << File("out/manifest.json") << "\", local: {type: file, path: \""
            << File("out") << "\"}, remote: {type: http, url: \"" << url << "t/\"}}\n";
        for (const char* name : {"HOME=", "XDG_DATA_HOME=/data", "XDG_STATE_HOME=/state", "XDG_CONFIG_HOME=/config",
                                 "XDG_CACHE_HOME=/cache", "XDG_RUNTIME_DIR=/run"}) {
            const std::string text = name;
            const size_t equals = text.find('=');
            Vars.push_back(text.substr(0, equals + 1) + File("home") + text.substr(equals + 1));
        }
        for (char** e = environ; *e; e++) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) Vars.push_back(entry);
        }
        Ready = true;
    }
    // QVR_FIRST_INSTALL_FILES files of 2 KiB (2,000 by default) in 20 folders.
    void MakeFiles() {
        const char* files = getenv("QVR_FIRST_INSTALL_FILES");
        Files = files && atoi(files) > 0 ? atoi(files) : 2000;
        std::string data(2048, 0);
        for (int i = 0; i < 20; i++) Shell("mkdir -p " + File("www/t/s" + Two(i)));
        for (int i = 0; i < Files; i++) {
            char name[64];
            snprintf(name, sizeof(name), "www/t/s%02d/f%05d.bin", i % 20, i);
            Fill(data, 7000 + (uint64_t)i);
            std::ofstream(File(name), std::ios::binary) << data;
        }
    }
    // The regular files of each folder in the list (separated by ':'), each under its last name
    // (/usr/share/doc as doc/); links, and folders left empty without them, are left out, as a
    // manifest lists files only.
    bool CopyTrees(const std::string& list) {
        if (Shell("mkdir -p " + File("www/t")) != 0) return false;
        for (size_t from = 0; from <= list.size();) {
            const size_t colon = std::min(list.find(':', from), list.size());
            const std::string folder = list.substr(from, colon - from);
            from = colon + 1;
            if (folder.empty()) continue;
            if (Shell("rsync -rq --no-links '" + folder + "' " + File("www/t/")) != 0) return false;
        }
        if (Shell("find " + File("www/t") + " -type d -empty -delete") != 0) return false;
        FILE* count = popen(("find " + File("www/t") + " -type f | wc -l").c_str(), "r");
        if (!count) return false;
        if (fscanf(count, "%d", &Files) != 1) Files = 0;
        return pclose(count) == 0 && Files > 0;
    }
    static std::string Two(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }
    std::string File(const std::string& name) const { return Dir.file(name); }

    // Empties the destination and the host's own state, so that every run is a first install.
    bool Clear() const { return Shell("rm -rf " + File("out") + " " + File("home/state") + " " + File("home/data")) == 0; }
    bool SameAsMirror() const {
        // The first differences go to stderr, so that a failed check says where.
        const std::string diff = "diff -r -q -x manifest.json " + File("www/t") + " " + File("out");
        return Shell(diff + " >/dev/null") == 0 || (Shell(diff + " 2>&1 | head -5 >&2"), false);
    }
};

Env& TheEnv() {
    static Env env;
    return env;
}

// CPU seconds of a run, of every thread: in user space and in the kernel.
struct Cpu {
    double User = 0, System = 0;
};

// Runs the command to its end, its output in "run.log": true when it ended with 0, with its CPU
// seconds added to *cpu.
bool Run(const std::vector<std::string>& args, Cpu* cpu) {
    std::vector<char*> argv, envp;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = TheEnv().Vars;
    for (std::string& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = TheEnv().File("run.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    cpu->User += (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6;
    cpu->System += (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The total of strace's summary ("... total"), or -1.
double CountedCalls(const std::string& summary) {
    std::ifstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" total") == std::string::npos) continue;
        std::istringstream fields(line);
        double percent = 0, seconds = 0, perCall = 0, calls = -1;
        if (fields >> percent >> seconds >> perCall >> calls) return calls;
    }
    return -1;
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void Install(benchmark::State& state, const std::vector<std::string>& command) {
    Env& env = TheEnv();
    if (!env.Ready) return state.SkipWithError("the tree, its manifest or nginx could not be made");
    Cpu cpu;
    for (auto _ : state) {
        state.PauseTiming();
        if (!env.Clear()) return state.SkipWithError("the destination could not be emptied");
        Cpu spent;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool ran = Run(command, &spent);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu.User += spent.User;
        cpu.System += spent.System;
        if (!ran) {
            Shell("tail -5 " + env.File("run.log") + " >&2");
            return state.SkipWithError((command[0] + " did not end with 0 (its last lines above)").c_str());
        }
        if (!env.SameAsMirror()) return state.SkipWithError("the installed tree differs from the mirror");
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu.User + cpu.System, benchmark::Counter::kAvgIterations);
    state.counters["user_s"] = benchmark::Counter(cpu.User, benchmark::Counter::kAvgIterations);
    state.counters["system_s"] = benchmark::Counter(cpu.System, benchmark::Counter::kAvgIterations);
    // One run more under strace, outside the timed ones.
    if (!env.Clear()) return;
    std::vector<std::string> traced = {"strace", "-f", "-c", "-o", env.File("strace.txt")};
    traced.insert(traced.end(), command.begin(), command.end());
    Cpu spent;
    if (Run(traced, &spent) && env.SameAsMirror())
        state.counters["syscalls_per_file"] = CountedCalls(env.File("strace.txt")) / env.Files;
    // The whole summary, call by call, where it is asked for (QVR_FIRST_INSTALL_SUMMARY: a folder).
    if (const char* keep = getenv("QVR_FIRST_INSTALL_SUMMARY"); keep && keep[0])
        Shell("cp " + env.File("strace.txt") + " '" + keep + "/" + Base(command[0]) + ".txt'");
}

// QVR_FIRST_INSTALL_HOST names another build's executable to run instead (an earlier version,
// measured beside this one in the same run).
void BM_HostFirstInstall(benchmark::State& state) {
    Env& env = TheEnv();
    const char* other = getenv("QVR_FIRST_INSTALL_HOST");
    const std::string host = other && other[0] ? other : HOST_PROGRAM;
    Install(state, {host, "--skin=" + env.File("skin"), "--wfselfupdate", "--disablesecurity"});
}

void BM_RsyncFirstInstall(benchmark::State& state) {
    Install(state, {"rsync", "-a", TheEnv().File("www/t/"), TheEnv().File("out/")});
}

void BM_CpFirstInstall(benchmark::State& state) {
    Install(state, {"cp", "-a", TheEnv().File("www/t"), TheEnv().File("out")});
}

} // namespace

BENCHMARK(BM_HostFirstInstall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsyncFirstInstall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpFirstInstall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
PEER_RATIO("first install of small files from nginx, beside rsync -a from a mirror", "BM_HostFirstInstall",
           "BM_RsyncFirstInstall");
PEER_RATIO("first install of small files from nginx, beside cp -a from a mirror", "BM_HostFirstInstall",
           "BM_CpFirstInstall");
PEER_RATIO_MAIN();
