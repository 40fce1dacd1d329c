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
#include <vector>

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
// file: its memory grows by no more than the bound over each of several spans of rounds.
// The allocator keeps no freed memory aside (a sanitizer's quarantine would grow the process for
// its own reasons), so what grows is what the loop keeps. Resident memory also steps up now and
// then for reasons of its own (a thread's stack first touched, an arena's new high-water mark when
// the machine is busy), once and for good; what the loop keeps grows in every span. So the verdict is
// the least growth of the spans: a step can spoil one span, a leak spoils them all.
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
    constexpr long kFirst = 100, kSpan = 250, kSpans = 4;
    // The loop's tasks' memory per round, as the issue of a host left polling for hours sets it: the
    // growth over 9,000 rounds within 1 MiB.
    constexpr double kBoundKiBPerRound = 1024.0 / 9000.0;
    std::vector<Sample> samples(kSpans + 1);
    bool sampled = true;
    for (long i = 0; i <= kSpans && sampled; i++)
        sampled = SampleAt(pid, state, kFirst + i * kSpan, i == 0 ? 120 : 600, &samples[i]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(sampled) << "the loop did not reach " << kFirst + kSpans * kSpan << " rounds";
    double least = 1e18, allowed = 0;
    std::ostringstream seen;
    for (long i = 0; i < kSpans; i++) {
        const long rounds = samples[i + 1].Rounds - samples[i].Rounds;
        // Resident memory moves in pages: a few either way is no growth.
        const double bound = kBoundKiBPerRound * (double)rounds + 64.0;
        const double grew = (double)(samples[i + 1].KiB - samples[i].KiB);
        if (grew - bound < least - allowed) least = grew, allowed = bound;
        seen << samples[i].KiB << " KiB after " << samples[i].Rounds << " rounds; ";
    }
    seen << samples[kSpans].KiB << " KiB after " << samples[kSpans].Rounds;
    EXPECT_LE(least, allowed) << seen.str();
}

} // namespace
