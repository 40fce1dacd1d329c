// The host's start for a windowless workflow: the executable run with --wfselfupdate on a one-task
// workflow, from the spawn to its exit, set beside a program that loads the same shared libraries
// and exits at once (the floor: what the dynamic loader alone costs). Each run gets a private home.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/peer_ratio.h"
#include "tests/support/source_path.h"

extern char** environ;

namespace {

struct Folder {
    Folder() {
        char pattern[] = "/tmp/host-start-bench-XXXXXX";
        if (mkdtemp(pattern)) Dir = pattern;
        mkdir((Dir + "/skin").c_str(), 0700);
        mkdir((Dir + "/run").c_str(), 0700);
        std::ofstream(Dir + "/skin/app.yaml") << "name: \"start-bench\"\nselfUpdateWorkflow: \"wf.yaml\"\n";
        std::ofstream(Dir + "/skin/wf.yaml") << "apply: {type: Log, message: started}\n";
        for (const char* name : {"HOME=", "XDG_DATA_HOME=/data", "XDG_STATE_HOME=/state", "XDG_CONFIG_HOME=/config",
                                 "XDG_CACHE_HOME=/cache", "XDG_RUNTIME_DIR=/run"}) {
            const std::string text = name;
            const size_t equals = text.find('=');
            Env.push_back(text.substr(0, equals + 1) + Dir + text.substr(equals + 1));
        }
        // What the machine's session would add is the same for both sides; none is given to either.
        for (char** e = environ; *e; e++) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) Env.push_back(entry);
        }
    }
    ~Folder() { std::system(("rm -rf '" + Dir + "'").c_str()); }
    std::string Dir;
    std::vector<std::string> Env;
};

Folder& F() {
    static Folder folder;
    return folder;
}

// Runs the program to its end with output discarded; its wall time is the iteration's, its CPU
// time (all its threads) the counter cpu_s. False when it did not end with 0.
bool RunOnce(benchmark::State& state, std::vector<std::string> args, double* cpu) {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : F().Env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    *cpu += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Run(benchmark::State& state, const std::vector<std::string>& args) {
    double cpu = 0;
    for (auto _ : state) {
        if (!RunOnce(state, args, &cpu)) {
            state.SkipWithError((args[0] + " did not end with 0").c_str());
            return;
        }
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_HostWindowlessStart(benchmark::State& state) {
    Run(state, {HOST_START_PROGRAM, "--skin=" + F().Dir + "/skin", "--wfselfupdate"});
}

void BM_SameLibrariesOnly(benchmark::State& state) { Run(state, {HOST_LIBRARIES_PROGRAM}); }

BENCHMARK(BM_HostWindowlessStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameLibrariesOnly)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
FLOOR_RATIO("windowless one-task workflow / loading the host's libraries", "BM_HostWindowlessStart",
            "BM_SameLibrariesOnly");

} // namespace

PEER_RATIO_MAIN();
