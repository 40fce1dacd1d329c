// The engine's count of steps waiting for the chain after them, where a step's completion does not
// end its count: a step whose result says it came from another process leaves the count only as
// it goes, and the engine's removal waits for it. And a loop by outcomes ended mid-way, by the
// engine's removal or by a page, as every task and event notifies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/engine_task_type.h"
#include "tests/support/trace_text.h"
#include "tests/workflow/workflow_fixture.h"
#include "workflow/task_internal.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_app_internal.h"
#include "workflow/workflow_internal.h"

namespace {

// A step relaying another process's answer (its result carries "isRemote") hands over to a held
// step, and a step of its own that the removal will cancel.
constexpr const char* kRelay = R"({"relay": {"type": "Step", "result": {"isRemote": true}, "success": "held"},
    "held": {"type": "Step", "hold": true}, "other": {"type": "Step", "hold": true}})";

class WorkflowAppWaitingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(WorkflowApp_Init("workflow_app_waiting.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
        ASSERT_EQ(Workflow_Create(&workflow), 1);
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Dictionary* document = ParseJson(kRelay);
        Workflow_LoadDictionary(workflow, Root(document), 1);
        Dictionary_Release(&document);
    }
    void TearDown() override {
        if (workflow) Workflow_Release(&workflow);
        EXPECT_EQ(WorkflowApp_Remove(nullptr), 1);
    }
    void Passes(int count) {
        for (int i = 0; i < count; i++) {
            NotificationCenter_Process();
            EventQueue_Flush(nullptr);
        }
    }
    Task* Find(const char* name) {
        Task* task = nullptr;
        Workflow_FindTaskByName(workflow, name, &task);
        return task;
    }
    // Runs the relaying step and ends the chain after it, keeping a reference to the step when
    // `keep`: it has completed and is still counted. Returns the kept step.
    Task* RelayAndEnd(bool keep) {
        EXPECT_EQ(Workflow_RunTask(workflow, "relay", nullptr, nullptr, nullptr), 1);
        Passes(10);
        Task* relay = Find("relay");
        Task* held = Find("held");
        EXPECT_NE(relay, nullptr);
        EXPECT_NE(held, nullptr);
        if (!relay || !held) return nullptr;
        EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
        if (keep) Task_AddRef(relay);
        Task_Complete(held, nullptr);
        Passes(10);
        return keep ? relay : nullptr;
    }
    Workflow* workflow = nullptr;
};

// Lets go of the kept step at the centre's 50th pass: the removal's wait must still be going.
struct LateRelease {
    Task* task;
    int passes;
    bool released;
};
int64_t OnPass(void* user, const char*, const char*, const char*, Dictionary*) {
    LateRelease* late = static_cast<LateRelease*>(user);
    if (++late->passes == 50 && late->task) {
        Task_Release(&late->task);
        late->released = true;
    }
    return 1;
}

} // namespace

TEST_F(WorkflowAppWaitingTest, AStepWhoseCompletionIsRemoteLeavesTheCountAsItGoes) {
    Task* relay = RelayAndEnd(true);
    ASSERT_NE(relay, nullptr);
    // Its completion was said to come from elsewhere: the count holds it while it lives.
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 1);
    Task_Release(&relay);
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 0u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 0);
    // And without a reference of the test's, as the workflow lets go of the ended chain.
    RelayAndEnd(false);
    Passes(10);
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 0u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 0);
}

TEST_F(WorkflowAppWaitingTest, TheRemovalWaitsWhileACountedStepLives) {
    LateRelease late{RelayAndEnd(true), 0, false};
    ASSERT_NE(late.task, nullptr);
    // A listed step for the removal to cancel: with nothing listed it has nothing to wait for.
    ASSERT_EQ(Workflow_RunTask(workflow, "other", nullptr, nullptr, nullptr), 1);
    Passes(10);
    ASSERT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
    NotificationCenter_AddProcessObserver(nullptr, &late, OnPass);
    WorkflowApp_RemoveMinimal();
    NotificationCenter_RemoveProcessObserver(nullptr, &late, OnPass);
    // Once the listed step was cancelled nothing was listed and the queues went idle: only the
    // count kept the removal passing until the kept step went.
    EXPECT_TRUE(late.released) << late.passes << " passes";
    if (late.task) Task_Release(&late.task);
    WorkflowApp_InitMinimal("prog");
}

namespace {

// A polling type: while rounds are left it runs its "missing" outcome and completes with that
// chain's result; the last round completes at once. The poll that starts with `g_holdAt` rounds
// left does neither: the loop stays there, mid-way, until something ends it.
int g_pollsLeft = 0;
int g_holdAt = -1;
bool g_delayCancel = false; // the polls but the held one leave their cancel to their type
void PollStart(Task* task, uint32_t) {
    if (g_delayCancel && g_pollsLeft != g_holdAt) Task_SetDelayedCancel(task, 1);
    if (g_pollsLeft == g_holdAt) return;
    if (g_pollsLeft-- > 0) {
        Task_RunSubAction(task, "missing", nullptr, Task_SubAction_Complete);
        return;
    }
    Task_Complete(task, nullptr);
}
int64_t CreatePoll(void** out, Task* task) {
    return engine_task_type::Create(out, task, PollStart, 0);
}
const TaskInterface kPoll = {"Poll", CreatePoll, engine_task_type::AddRef, engine_task_type::Release};

// Every notification of the tasks and their events with all it carries, one line each: ids (as
// sender or anywhere in the contents) named by their first appearance, the workflow's as "W".
struct LoopTrace {
    std::map<std::string, std::string> labels;
    std::string workflowId, lines;
    std::string polls[16];
    std::string notes[16];
    int noted = 0;
    std::string newestNote;
    int tasks = 0, events = 0, started = 0;
    size_t count = 0;
};

int64_t OnAnyOfALoop(void* user, const char* type, const char* name, const char* sender, Dictionary* info) {
    LoopTrace* trace = static_cast<LoopTrace*>(user);
    if (!type || !name || (strcmp(type, "Task") != 0 && strcmp(type, "TaskEvent") != 0)) return 1;
    const bool event = strcmp(type, "TaskEvent") == 0;
    std::string label = "-";
    if (sender) {
        auto found = trace->labels.find(sender);
        if (found == trace->labels.end())
            found = trace->labels.emplace(sender, event ? "E" + std::to_string(++trace->events)
                                                        : "T" + std::to_string(++trace->tasks)).first;
        label = found->second;
    }
    const char* task = nullptr;
    if (!event && strcmp(name, "Start") == 0 && info && Dictionary_GetStringPtrByKey(info, "name", &task) && task) {
        if (strcmp(task, "poll") == 0 && trace->started < 16) trace->polls[trace->started++] = sender;
        if (strcmp(task, "note") == 0) {
            trace->newestNote = sender;
            if (trace->noted < 16) trace->notes[trace->noted++] = sender;
        }
    }
    std::string contents = info ? DictionaryAsJson(info) : "-";
    for (const auto& known : trace->labels) ReplaceAll(&contents, known.first, known.second);
    ReplaceAll(&contents, trace->workflowId, "W");
    trace->lines += std::string(type) + "/" + name + " " + label + " " + contents + "\n";
    trace->count++;
    return 1;
}

class LoopEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(WorkflowApp_Init("workflow_app_loop_end.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
        ASSERT_EQ(Workflow_Create(&workflow), 1);
        Workflow_RegisterTaskHandler(workflow, &kPoll);
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Dictionary* document = ParseJson(R"({"poll": {"type": "Poll", "missing": "wait"},
            "wait": {"type": "Step", "success": "note"}, "note": {"type": "Step", "success": "poll"}})");
        Workflow_LoadDictionary(workflow, Root(document), 1);
        Dictionary_Release(&document);
        trace.workflowId = workflow->Header.InstanceId;
    }
    void TearDown() override {
        // A row that stopped early leaves the trace observing: the removal below must not reach it.
        NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
        g_pollsLeft = 0;
        g_holdAt = -1;
        g_delayCancel = false;
        if (workflow) Workflow_Release(&workflow);
        EXPECT_EQ(WorkflowApp_Remove(nullptr), 1);
    }
    // Runs the loop of 1,000 rounds with the trace on until its 12th poll holds it.
    void RunToTwelfthPoll() {
        g_pollsLeft = 1000;
        g_holdAt = 1000 - 11;
        NotificationCenter_AddInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
        ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
        Passes(50);
        ASSERT_EQ(trace.started, 12);
        ASSERT_EQ(g_pollsLeft, g_holdAt);
    }
    // Stops the trace; every task gone, and what was traced the recorded count of lines and digest.
    void EndTrace(uint32_t count, uint64_t digest) {
        NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
        EXPECT_EQ(workflow->TaskCount, 0u);
        EXPECT_EQ(trace.count, count);
        EXPECT_EQ(TraceDigest(trace.lines), digest) << trace.lines;
    }
    // What a page's cancel of the task it names by `id` answers (-1: no task has that id).
    int64_t CancelById(const std::string& id) {
        Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(id.c_str()));
        if (!Task_ValidHandle(task)) return -1;
        Task_AddRef(task);
        const int64_t cancelled = Task_Cancel(task);
        Task_Release(&task);
        return cancelled;
    }
    void Passes(int count) {
        for (int i = 0; i < count; i++) {
            NotificationCenter_Process();
            EventQueue_Flush(nullptr);
        }
    }
    Workflow* workflow = nullptr;
    LoopTrace trace;
};

} // namespace

// A loop running when the engine is removed: the removal cancels what is still running, in its
// own order; every notification of every task and event, with all it carries, held byte for
// byte (a count of lines and a digest; the whole trace is printed when it differs).
TEST_F(LoopEndTest, ALoopShutDownMidWayNotifiesAsBefore) {
    RunToTwelfthPoll();
    ASSERT_EQ(WorkflowApp_RemoveMinimal(), 1);
    for (int i = 0; i < 20; i++) NotificationCenter_Process();
    EndTrace(482u, 8831371894626952278ull);
    ASSERT_EQ(WorkflowApp_InitMinimal("prog"), 1);
}

// A page cancels the loop's workflow while the loop waits mid-way (twice: the second changes
// nothing): what every task and event notifies, held byte for byte.
TEST_F(LoopEndTest, ALoopCancelledByAPageMidWayNotifiesAsBefore) {
    RunToTwelfthPoll();
    NotificationCenter_Fire("Workflow", "Cancel", workflow->Header.InstanceId, nullptr);
    // Asked again before the cancelled steps' ends are heard: already cancelling, nothing more.
    EXPECT_EQ(Workflow_CancelTasks(workflow), 1);
    Passes(50);
    EndTrace(548u, 13183751261568491652ull);
}

// A page that knows the id of an older round's poll (from its start) cancels it by that id while
// the loop waits mid-way: the rounds above it end, the entry's end clears the workflow's tree.
// The newest round's note, handed over to the poll that holds the loop, is past cancelling: the
// page's cancel of it changes nothing.
TEST_F(LoopEndTest, AnOlderPollCancelledByAPageNotifiesAsBefore) {
    RunToTwelfthPoll();
    EXPECT_EQ(CancelById(trace.newestNote), 0);
    Passes(5);
    EXPECT_EQ(CancelById(trace.polls[2]), 1);
    Passes(50);
    EndTrace(251u, 18331957113870622489ull);
}

// The engine told to shut down while a loop waits mid-way: the held poll going on to its next
// step is refused that step (cancelled, not run), and the loop unwinds; held byte for byte.
TEST_F(LoopEndTest, ALoopsNextStepRefusedByTheShutdownNotifiesAsBefore) {
    RunToTwelfthPoll();
    Task* held = static_cast<Task*>(Class_ConvertFromInstanceId(trace.polls[11].c_str()));
    ASSERT_TRUE(Task_ValidHandle(held));
    Task_AddRef(held);
    Dictionary* info = nullptr;
    ASSERT_EQ(Dictionary_Create(&info), 1);
    Dictionary_SetBooleanByKey(info, "force", 1);
    NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, info);
    Dictionary_Release(&info);
    ASSERT_EQ(WorkflowApp_IsShuttingDown(), 1);
    EXPECT_EQ(Task_RunSubAction(held, "missing", nullptr, Task_SubAction_Complete), 1);
    Task_Release(&held);
    Passes(50);
    EndTrace(552u, 6080265934863500697ull);
}

// A page looks up every older round's poll by the id it had from its start, the newest first, and
// gets each (with that id); then cancels the oldest but one: held byte for byte.
TEST_F(LoopEndTest, EveryOlderPollLookedUpByAPageIsItself) {
    RunToTwelfthPoll();
    for (int i = 10; i >= 0; i--) {
        Task* poll = static_cast<Task*>(Class_ConvertFromInstanceId(trace.polls[i].c_str()));
        ASSERT_TRUE(Task_ValidHandle(poll)) << i;
        char id[40] = "";
        Task_GetInstanceId(poll, id, sizeof(id));
        EXPECT_EQ(trace.polls[i], id);
    }
    EXPECT_EQ(CancelById(trace.polls[1]), 1);
    Passes(50);
    EndTrace(218u, 11142546494930580931ull);
}

// The workflow of every older poll is found by the poll's id, as it was while each was live: one
// kept as a record is made again for the question.
TEST_F(LoopEndTest, TheWorkflowOfEveryOlderPollIsFoundByItsId) {
    RunToTwelfthPoll();
    char own[40] = "";
    Workflow_GetInstanceId(workflow, own, sizeof(own));
    for (int i = 0; i < 12; i++) {
        char found[40] = "";
        EXPECT_EQ(WorkflowApp_GetWorkflowByTaskId(trace.polls[i].c_str(), 0, found, sizeof(found)), 1) << i;
        EXPECT_STREQ(found, own) << i;
    }
    NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
}

// Polls that leave their cancel to their type (whose instance a waiting round has let go of): the
// engine's removal asks each older one to cancel, and none completes before the held one's cancel
// unwinds the loop; byte for byte.
TEST_F(LoopEndTest, PollsThatDelayTheirCancelShutDownAsBefore) {
    g_delayCancel = true;
    RunToTwelfthPoll();
    ASSERT_EQ(WorkflowApp_RemoveMinimal(), 1);
    for (int i = 0; i < 20; i++) NotificationCenter_Process();
    EndTrace(559u, 17499044302761186454ull);
    ASSERT_EQ(WorkflowApp_InitMinimal("prog"), 1);
}

// A loop whose poll has an outcome of its own for its success, run to its end: as the chain
// unwinds, every round's poll completes and runs that outcome; byte for byte.
TEST_F(LoopEndTest, PollsWithAnOutcomeOfTheirOwnEndAsBefore) {
    Workflow_Release(&workflow);
    ASSERT_EQ(Workflow_Create(&workflow), 1);
    Workflow_RegisterTaskHandler(workflow, &kPoll);
    Workflow_RegisterTaskHandler(workflow, &StepTaskType);
    Dictionary* document = ParseJson(R"({"poll": {"type": "Poll", "missing": "wait", "success": "done"},
        "wait": {"type": "Step", "success": "note"}, "note": {"type": "Step", "success": "poll"},
        "done": {"type": "Step"}})");
    Workflow_LoadDictionary(workflow, Root(document), 1);
    Dictionary_Release(&document);
    trace.workflowId = workflow->Header.InstanceId;
    g_pollsLeft = 8;
    NotificationCenter_AddInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    Passes(200);
    NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
    EXPECT_EQ(trace.started, 9);
    EXPECT_EQ(workflow->TaskCount, 0u);
    EXPECT_EQ(trace.count, 542u);
    EXPECT_EQ(TraceDigest(trace.lines), 3044418573448884549ull) << trace.lines;
}

void AddListed(void* user, uint64_t, const char* id) {
    static_cast<std::vector<std::string>*>(user)->push_back(id);
}

// Mid-way, the older rounds wait as records: the workflow holds nodes of the last rounds only, and
// the records the engine would cancel in their place are polls'. Every step looked up by its id,
// the newest first, is itself; a poll comes back to the table of running tasks, a step that has
// completed does not. The held poll's cancel then ends the loop.
TEST_F(LoopEndTest, OlderRoundsWaitAsRecordsAndComeBackWhenNamed) {
    RunToTwelfthPoll();
    NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyOfALoop);
    ASSERT_EQ(trace.noted, 11);
    EXPECT_LE(workflow->TaskCount, 8u);
    std::vector<std::string> listed;
    Task_ListEnteredRecords(AddListed, &listed);
    EXPECT_EQ(listed.size(), 8u);
    for (const std::string& id : listed)
        EXPECT_NE(std::find(trace.polls, trace.polls + 12, id), trace.polls + 12) << id;
    for (int i = 10; i >= 0; i--) {
        for (const std::string& id : {trace.notes[i], trace.polls[i]}) {
            Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(id.c_str()));
            ASSERT_TRUE(Task_ValidHandle(task)) << i;
            char own[40] = "";
            Task_GetInstanceId(task, own, sizeof(own));
            EXPECT_EQ(id, own);
            const bool listedAsRunning = Dictionary_ContainsKey(GlobalWorkflowApp->RunningTasks, own) == 1;
            EXPECT_EQ(listedAsRunning, id == trace.polls[i]) << i;
        }
    }
    EXPECT_EQ(CancelById(trace.polls[11]), 1);
    Passes(80);
    EXPECT_EQ(workflow->TaskCount, 0u);
}

namespace {

// Each task's start time as its start was told, and how many completions told another.
struct StartTimes {
    std::map<std::string, double> told;
    int completions = 0, differing = 0;
};

int64_t OnStartTold(void* user, const char*, const char*, const char* sender, Dictionary*) {
    Task* task = sender ? static_cast<Task*>(Class_ConvertFromInstanceId(sender)) : nullptr;
    if (task && Task_ValidHandle(task)) static_cast<StartTimes*>(user)->told[sender] = task->StartTime;
    return 1;
}

int64_t OnCompleteTold(void* user, const char*, const char*, const char* sender, Dictionary*) {
    StartTimes* times = static_cast<StartTimes*>(user);
    Task* task = sender ? static_cast<Task*>(Class_ConvertFromInstanceId(sender)) : nullptr;
    if (!task || !Task_ValidHandle(task)) return 1;
    times->completions++;
    const auto found = times->told.find(sender);
    if (found == times->told.end() || task->StartTime <= 0 || task->StartTime - found->second > 1e-6 ||
        found->second - task->StartTime > 1e-6)
        times->differing++;
    return 1;
}

} // namespace

// A step kept as a record and made again as its chain ends has the start it had: the time it
// took (told to analytics and to a page) is its own, not the process's.
TEST_F(LoopEndTest, AStepMadeAgainKeepsItsOwnStartTime) {
    StartTimes times;
    NotificationCenter_AddObserver("Task", "Start", &times, OnStartTold);
    RunToTwelfthPoll();
    NotificationCenter_AddObserver("Task", "Complete", &times, OnCompleteTold);
    EXPECT_EQ(CancelById(trace.polls[11]), 1);
    Passes(80);
    NotificationCenter_RemoveObserver("Task", "Complete", &times, OnCompleteTold);
    NotificationCenter_RemoveObserver("Task", "Start", &times, OnStartTold);
    EXPECT_GT(times.completions, 30);
    EXPECT_EQ(times.differing, 0) << "of " << times.completions;
}
