// Memory of a long-lived process that keeps running workflows: the heap a loop of tasks linked by
// outcomes holds per 1,000 rounds once warmed up (a polling loop: FileExists, Sleep, Macro, Log;
// a five-task loop: JSONWrite, FileHash, Macro, Log, NumberCompare), the same per 1,000 adds of
// one workflow address to the manager with the time of an add among the first and the last ten,
// the same for an address whose fetch fails (an add joins the run waiting to fetch it again),
// and controls: idle rounds of the host's loop, as they are and beside 1 KiB the bench itself
// keeps per round, and adds of an address each, each keeping its copy, which the figures must
// show. Rounds are counted by the loop's first task starting; the figure is heap bytes (the
// sanitizer's count under a sanitizer). The engine's tables keep the storage of the most they
// ever held: run one benchmark per process (--benchmark_filter) for the figure of a fresh host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "tasks/task_library.h"
#include "tests/support/heap_bytes.h"
#include "workflow/workflow.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_manager_internal.h"

// Under the address sanitizer, QVR_HEAP_PROFILE=1 prints what the loop holds by the place it was
// allocated, at the end of the measured rounds: where a figure above comes from.
extern "C" void __sanitizer_print_memory_profile(size_t, size_t) __attribute__((weak));
namespace {

int64_t Discard(void*, const char*, ...) {
    return 1;
}

// The engine context, once per process, and a scratch folder for the loops' files.
struct Engine {
    std::string root;
    bool ready = false;
    static Engine& Get() {
        static Engine engine;
        return engine;
    }

    ~Engine() {
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }

  private:
    Engine() {
        char pattern[] = "/tmp/qvr-loop-memory-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        TaskLibrary_Register();
        ready = WorkflowApp_Init((root + "/bench.log").c_str(), DEBUG_FLAG_EXTERNAL_PRINT) == 1 &&
                WorkflowManager_Init() == 1;
        std::ofstream(root + "/data.json") << "{}";
    }
};

// Counts the starts of tasks named `g_roundTask` and, from the workflow events, the "start" runs.
std::string g_roundTask;
int64_t g_rounds = 0;
int64_t g_startsEnded = 0;
int64_t OnTaskStart(void*, const char*, const char*, const char*, Dictionary* info) {
    const char* name = nullptr;
    if (info && Dictionary_GetStringPtrByKey(info, "name", &name) && name && g_roundTask == name) g_rounds++;
    return 1;
}
int64_t OnEventEnd(void*, const char*, const char*, const char*, Dictionary* info) {
    const char* name = nullptr;
    if (info && Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "start") == 0)
        g_startsEnded++;
    return 1;
}

// Counts the runs whose fetch failed.
int64_t g_fetchesFailed = 0;
int64_t OnRunFetched(void*, const char*, const char*, const char*, Dictionary* info) {
    uint32_t successful = 1;
    if (info && Dictionary_GetBooleanByKey(info, "successful", &successful) && !successful) g_fetchesFailed++;
    return 1;
}

int64_t OnRunEnd(Workflow*, void* user, Dictionary*) {
    *static_cast<int64_t*>(user) = 1;
    return 1;
}

int64_t OnUnloaded(void* user, void*) {
    *static_cast<int64_t*>(user) = 1;
    return 1;
}

// A pass of the host's loop; the manager's once-a-second pass comes every time, as if a second
// had gone by, so that an add's queued entry does not wait for the clock.
void Pass() {
    WorkflowApp_Process();
    GlobalWorkflowManager->LastPass -= 1.0;
    WorkflowManager_Process();
}

// Pumps until `counter` reaches `target`; false when it stalls for 30 s.
bool PumpUntil(const int64_t& counter, int64_t target) {
    int64_t last = counter;
    int idle = 0;
    while (counter < target) {
        Pass();
        if (counter == last) {
            if (++idle > 30000) return false;
            Thread_Wait(1);
        } else {
            idle = 0;
            last = counter;
        }
    }
    return true;
}

std::string PollingLoop(const std::string& root) {
    return "{\"poll\": {\"type\": \"FileExists\", \"path\": \"" + root + "/never\", \"missing\": \"wait\"},"
           "\"wait\": {\"type\": \"Sleep\", \"seconds\": 0, \"success\": \"note\"},"
           "\"note\": {\"type\": \"Macro\", \"key\": \"round\", \"value\": \"again\", \"success\": \"say\"},"
           "\"say\": {\"type\": \"Log\", \"message\": \"polling {round}\", \"success\": \"poll\"}}";
}

std::string FiveTaskLoop(const std::string& root) {
    return "{\"write\": {\"type\": \"JSONWrite\", \"path\": \"" + root +
           "/data.json\", \"key\": \"n\", \"value\": \"1\", \"success\": \"hash\"},"
           "\"hash\": {\"type\": \"FileHash\", \"path\": \"" + root +
           "/data.json\", \"algorithm\": \"sha256\", \"success\": \"note\"},"
           "\"note\": {\"type\": \"Macro\", \"key\": \"digest\", \"value\": \"{actualDigest}\", \"success\": \"say\"},"
           "\"say\": {\"type\": \"Log\", \"message\": \"round\", \"success\": \"compare\"},"
           "\"compare\": {\"type\": \"NumberCompare\", \"numberOne\": \"1\", \"numberTwo\": \"2\", "
           "\"lessThan\": \"write\"}}";
}

// Runs the loop of `document` from `first` for `warmUp` rounds and then `rounds` more; the heap's
// growth over the second part, per 1,000 rounds, in KiB; -1 when the loop stalled. With `keep`,
// the bench itself keeps 1 KiB per round (the control).
double LoopGrowth(const std::string& document, const char* first, int64_t warmUp, int64_t rounds, bool keep) {
    Workflow* workflow = nullptr;
    Workflow_Create(&workflow);
    Workflow_SetPrintCallback(workflow, nullptr, Discard);
    if (!Workflow_LoadBuffer(workflow, document.c_str(), (int32_t)document.size())) {
        Workflow_Release(&workflow);
        return -1;
    }
    g_roundTask = first;
    g_rounds = 0;
    NotificationCenter_AddObserver("Task", "Start", nullptr, OnTaskStart);
    int64_t ended = 0;
    Workflow_RunTask(workflow, first, nullptr, &ended, OnRunEnd);
    std::vector<std::string> kept;
    bool ok = PumpUntil(g_rounds, warmUp);
    const size_t before = HeapBytes();
    for (int64_t target = warmUp + 1; ok && target <= warmUp + rounds; target++) {
        ok = PumpUntil(g_rounds, target);
        if (keep) kept.emplace_back(1024, 'k');
    }
    const size_t after = HeapBytes();
    if (std::getenv("QVR_HEAP_PROFILE") && __sanitizer_print_memory_profile)
        __sanitizer_print_memory_profile(100, 400);
    NotificationCenter_RemoveObserver("Task", "Start", nullptr, OnTaskStart);
    // The chain unwinds to its first task before the next measurement starts.
    Workflow_CancelTasks(workflow);
    ok = PumpUntil(ended, 1) && ok;
    Workflow_Release(&workflow);
    for (int i = 0; i < 10; i++) Pass();
    if (!ok) return -1;
    return ((double)after - (double)before) / (double)rounds * 1000.0 / 1024.0;
}

void Report(benchmark::State& state, const char* what, double kib) {
    if (kib == -1) return state.SkipWithError("the loop stalled");
    state.counters["KiB_per_1000_rounds"] = kib;
    std::printf("%s: %.1f KiB per 1,000 rounds\n", what, kib);
}

void BM_PollingLoop(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    double kib = 0;
    for (auto _ : state) kib = LoopGrowth(PollingLoop(engine.root), "poll", 300, state.range(0), false);
    Report(state, "polling loop", kib);
}
BENCHMARK(BM_PollingLoop)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FiveTaskLoop(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    double kib = 0;
    for (auto _ : state) kib = LoopGrowth(FiveTaskLoop(engine.root), "write", 300, state.range(0), false);
    Report(state, "five-task loop", kib);
}
BENCHMARK(BM_FiveTaskLoop)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The control: the same measurement over rounds of the host's loop with nothing to run, once as
// they are and once with 1 KiB the bench keeps per round. The first must read about 0 and the
// second about 1,000 KiB per 1,000 rounds, or the figures above do not see what a round keeps.
// (Beside a loop whose tables grow in blocks of up to 4 MiB, a 1 KiB round is lost in the steps.)
double IdleGrowth(int64_t rounds, bool keep) {
    for (int i = 0; i < 100; i++) Pass();
    std::vector<std::string> kept;
    kept.reserve((size_t)rounds);
    const size_t before = HeapBytes();
    for (int64_t i = 0; i < rounds; i++) {
        Pass();
        if (keep) kept.emplace_back(1024, 'k');
    }
    const size_t after = HeapBytes();
    return ((double)after - (double)before) / (double)rounds * 1000.0 / 1024.0;
}

void BM_Control(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    double plain = 0, kept = 0;
    for (auto _ : state) {
        plain = IdleGrowth(state.range(0), false);
        kept = IdleGrowth(state.range(0), true);
    }
    state.counters["KiB_per_1000_rounds_idle"] = plain;
    state.counters["KiB_per_1000_rounds_idle_keeping_1KiB"] = kept;
    std::printf("control: idle rounds %.1f, with 1 KiB kept per round %.1f KiB per 1,000 rounds\n", plain, kept);
}
BENCHMARK(BM_Control)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The heap once the copies that are going have unloaded and the manager's record of ended tasks
// (kept 10 s for the page's status) has expired: what the adds keep, not what the last seconds did.
size_t SettledHeap() {
    for (int i = 0; i < 200; i++) Pass();
    WorkflowManager_ExpireTaskEntries(GlobalWorkflowManager, Time_GetCurrent() + 11.0);
    return HeapBytes();
}

// A workflow file whose "start" only logs, at `path`.
std::string WriteWorkflow(const std::string& path) {
    std::ofstream(path) << R"({"load": {"type": "Log", "message": "load"}, "start": {"type": "Log", "message": "start"}})";
    return "{\"url\": \"file://" + path + "\", \"authenticate\": false}";
}

struct Adds {
    bool ok = true;
    double kib = 0;     // heap kept per 1,000 measured adds
    double first = 0;   // ms an add, adds 1 to 10 of those measured
    double last = 0;    // ms an add, the last 10 measured
};

// Adds `add(i)` and waits for `ended` to count it (by default its "start" ending), `warmUp` times and
// then `count` more, measured.
template <typename AddText>
Adds MeasureAdds(AddText add, int64_t warmUp, int64_t count, const int64_t& ended = g_startsEnded) {
    constexpr int64_t kWindow = 10;
    Adds result;
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr, OnEventEnd);
    NotificationCenter_AddObserver("WorkflowRun", "Run", nullptr, OnRunFetched);
    size_t before = 0;
    double firstStart = 0, lastStart = 0;
    for (int64_t i = 0; result.ok && i < warmUp + count; i++) {
        if (i == warmUp) {
            before = SettledHeap();
            firstStart = Time_GetCurrent();
        }
        if (i == warmUp + kWindow) result.first = (Time_GetCurrent() - firstStart) * 1000.0 / kWindow;
        if (i == warmUp + count - kWindow) lastStart = Time_GetCurrent();
        const std::string text = add(i);
        WorkflowManager_AddJSON(text.c_str(), nullptr, nullptr);
        result.ok = PumpUntil(ended, ended + 1);
    }
    result.last = (Time_GetCurrent() - lastStart) * 1000.0 / kWindow;
    result.kib = ((double)SettledHeap() - (double)before) / (double)count * 1000.0 / 1024.0;
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", nullptr, OnRunFetched);
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr, OnEventEnd);
    return result;
}

void ReportAdds(benchmark::State& state, const char* what, const Adds& adds) {
    if (!adds.ok) return state.SkipWithError("a run stalled");
    state.counters["KiB_per_1000_adds"] = adds.kib;
    state.counters["ms_per_add_1_to_10"] = adds.first;
    state.counters["ms_per_add_991_to_1000"] = adds.last;
    std::printf("%s: %.1f KiB per 1,000 adds; %.2f ms an add among adds 1-10, %.2f among adds 991-1,000\n", what,
                adds.kib, adds.first, adds.last);
}

// One workflow address added again each time its "start" has ended, as a page that runs it again:
// the copy each add loads goes once its run has ended, so neither the heap nor an add's time grows.
// The warm-up runs past the manager's 10 s record of ended tasks, whose table keeps the storage of
// the most it held, so that what is measured is what the adds keep.
void BM_ReAddedWorkflow(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    const std::string add = WriteWorkflow(engine.root + "/again.json");
    Adds adds;
    for (auto _ : state) adds = MeasureAdds([&](int64_t) { return add; }, 1500, state.range(0));
    ReportAdds(state, "re-added workflow", adds);
}
BENCHMARK(BM_ReAddedWorkflow)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The control: the same adds, each of an address of its own, so that every add keeps a loaded
// workflow (and the manager's lists of them grow): the figures must show the copy an add keeps,
// or those above do not see it. The copies are unloaded after.
void BM_ReAddedWorkflowControl(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    std::vector<std::string> texts;
    for (int64_t i = 0; i < 10 + state.range(0); i++)
        texts.push_back(WriteWorkflow(engine.root + "/own-" + std::to_string(i) + ".json"));
    Adds adds;
    for (auto _ : state) adds = MeasureAdds([&](int64_t i) { return texts[(size_t)i]; }, 10, state.range(0));
    int64_t unloaded = 0;
    WorkflowManager_Unload(&unloaded, OnUnloaded);
    if (!PumpUntil(unloaded, 1)) return state.SkipWithError("the unload stalled");
    ReportAdds(state, "control, an address of its own per add", adds);
}
BENCHMARK(BM_ReAddedWorkflowControl)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// An address whose fetch fails, added again and again: each add's run waits for the page to ask
// for the fetch again, and an add of the address while its run waits joins that run, so that the
// adds keep one waiting run, not one each.
void BM_FailedAdds(benchmark::State& state) {
    Engine& engine = Engine::Get();
    if (!engine.ready) return state.SkipWithError("no engine");
    const std::string add = "{\"url\": \"file://" + engine.root + "/missing.json\", \"authenticate\": false}";
    Adds adds;
    for (auto _ : state) adds = MeasureAdds([&](int64_t) { return add; }, 100, state.range(0), g_fetchesFailed);
    ReportAdds(state, "failed adds of one address", adds);
}
BENCHMARK(BM_FailedAdds)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
