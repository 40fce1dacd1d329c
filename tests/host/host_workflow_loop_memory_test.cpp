// The host executable running a workflow that polls without end (the self-update role, no window):
// its memory between an early and a late round of the loop. Rounds are counted from the lines the
// loop's Log task leaves in the developer log; the verdict is the growth of the process's resident
// memory between the two samples, never how long the rounds took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/host_child.h"
#include "tests/support/source_path.h"

namespace {

// Kilobytes of the process's resident memory ("VmRSS" of its status), 0 when it is gone.
long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// How many times `mark` stands in the files of the developer log under `state`.
long CountInLog(const std::string& state, const std::string& mark) {
    const std::string list = "find '" + state + "' -name '*.developer.log' -print0 2>/dev/null | xargs -0r cat";
    FILE* pipe = popen(list.c_str(), "r");
    if (!pipe) return -1;
    long count = 0;
    std::string carry;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        carry.append(buffer, n);
        for (size_t at = 0; (at = carry.find(mark, at)) != std::string::npos; at += mark.size()) count++;
        carry.erase(0, carry.size() > mark.size() ? carry.size() - mark.size() : 0);
    }
    pclose(pipe);
    return count;
}

struct Sample {
    long Rounds = 0;
    long KiB = 0;
};

// Waits (at most `seconds`) for the loop to have run `rounds` rounds, then reads the memory.
bool SampleAt(pid_t pid, const std::string& state, long rounds, int seconds, Sample* sample) {
    for (int i = 0; i < seconds * 50; i++) {
        const long done = CountInLog(state, "polling again");
        if (done >= rounds) {
            sample->Rounds = done;
            sample->KiB = ResidentKiB(pid);
            return sample->KiB > 0;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(20000);
    }
    return false;
}

// A polling loop (FileExists -> missing -> Sleep 0 -> Macro -> Log -> back) that never finds its
// file: its memory after the late round stays within the bound of its memory after the early one.
// The allocator keeps no freed memory aside (a sanitizer's quarantine would grow the process for
// its own reasons), so what grows is what the loop keeps.
TEST(HostWorkflowLoopMemory, APollingLoopKeepsNothingPerRound) {
    HostFolder folder;
    folder.Write("app.yaml", "name: \"loop-memory-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
    folder.Write("wf.yaml", "apply:\n  type: FileExists\n  path: \"" + folder.Dir() +
                                "/never\"\n  missing: wait\n"
                                "wait:\n  type: Sleep\n  seconds: 0\n  success: note\n"
                                "note:\n  type: Macro\n  key: round\n  value: again\n  success: say\n"
                                "say:\n  type: Log\n  message: \"polling {round}\"\n  success: apply\n");
    // Read by the child as it starts (this process read its own long ago); the first of two would win.
    setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0", 1);
    const std::vector<std::string>& env = folder.Env();
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = SpawnOnto({HOST_PROGRAM, "--skin=" + folder.Skin(), "--wfselfupdate", "--debug"}, env, out, out);
    close(out);
    ASSERT_GT(pid, 0);
    const std::string state = folder.Dir() + "/state";
    constexpr long kEarly = 100, kLate = 400;
    // The loop's tasks' memory per round, as the issue of a host left polling for hours sets it: the
    // growth over 9,000 rounds within 1 MiB.
    constexpr double kBoundKiBPerRound = 1024.0 / 9000.0;
    Sample early, late;
    const bool sampled = SampleAt(pid, state, kEarly, 120, &early) && SampleAt(pid, state, kLate, 600, &late);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(sampled) << "the loop did not reach " << kLate << " rounds";
    const long rounds = late.Rounds - early.Rounds;
    // Resident memory moves in pages and the allocator's arenas: a page or two either way is no growth.
    const double allowed = kBoundKiBPerRound * (double)rounds + 256.0;
    EXPECT_LE((double)(late.KiB - early.KiB), allowed)
        << early.KiB << " KiB after " << early.Rounds << " rounds, " << late.KiB << " KiB after " << late.Rounds;
}

} // namespace
