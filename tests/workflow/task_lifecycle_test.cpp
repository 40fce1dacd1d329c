// Tests of the Task lifecycle: the outcome chain and its reported result, the "status" texts,
// cancelling, sub-tasks with arguments and the events that carry sub-actions.
#include "tests/support/bounded_wait.h"
#include "tests/support/engine_task_type.h"
#include "tests/support/trace_text.h"
#include "tests/workflow/workflow_fixture.h"

#include "core/runtime/string.h"
#include "workflow/task_internal.h"
#include "workflow/workflow_internal.h"

#include <atomic>
#include <thread>

#include <map>
#include <set>

namespace {

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new TaskEnvironment);
const bool g_bounded = BoundEveryTest();

class LifecycleTest : public WorkflowTest {
  protected:
    // Runs `name` of the document in a fresh workflow; the information of its "Task"/"Complete"
    // (the event's without the keys the event adds), and the names of the tasks it ran after it.
    std::string RunChain(const char* document, const char* name, std::string* ran = nullptr) {
        Workflow_Reset(workflow);
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Define(document);
        started.clear();
        std::string end = Run(name);
        for (const char* key : {",\"name\":", ",\"exists\":", ",\"global\":"}) {
            const size_t at = end.find(key);
            if (at != std::string::npos) end = end.substr(0, at) + "}";
        }
        if (ran) {
            ran->clear();
            for (size_t i = 1; i < started.size(); i++)
                *ran += (ran->empty() ? "" : ",") + started[i].substr(0, started[i].find(':'));
        }
        return end;
    }
};

TEST_F(LifecycleTest, OutcomeChainDecidesTheReportedResult) {
    const char* document = R"({
        "plain": {},
        "failing": {"fail": true},
        "toFailure": {"success": "failing"},
        "successThenComplete": {"success": "failing", "complete": "plain"},
        "saysFailed": {"result": {"successful": false}},
        "failsDespiteResult": {"fail": true, "result": {"successful": true, "extra": 1}},
        "failureHandled": {"fail": true, "success": "failing", "failure": "plain"},
        "missing": {"success": "nowhere"},
        "nullOutcome": {"success": null}
    })";
    const struct {
        const char *name, *complete, *ran;
    } cases[] = {
        {"plain", R"({"successful":true,"cancelled":false})", ""},
        {"toFailure", R"({"successful":false,"cancelled":false,"errors":["Test_Error_Failed"]})", "failing"},
        {"successThenComplete", R"({"successful":true,"cancelled":false})", "failing,plain"},
        {"saysFailed", R"({"successful":false,"cancelled":false})", ""},
        {"failsDespiteResult", R"({"successful":false,"cancelled":false,"errors":["Test_Error_Failed"],"extra":1})",
         ""},
        // The failure task ran and succeeded: the chain's end is the task's result, and its empty
        // lists leave the task's own in place.
        {"failureHandled", R"({"successful":true,"cancelled":false,"errors":["Test_Error_Failed"]})", "plain"},
        {"nullOutcome", R"({"successful":true,"cancelled":false})", ""},
        // A chain that cannot go on fails its task: the next step was never taken.
        {"missing", R"({"successful":false,"cancelled":false,"errors":["Task_Error_MissingSubTask"]})", ""},
    };
    for (const auto& c : cases) {
        std::string ran;
        EXPECT_EQ(RunChain(document, c.name, &ran), c.complete) << c.name;
        EXPECT_EQ(ran, c.ran) << c.name;
    }
    EXPECT_TRUE(Printed("Cannot find task nowhere"));
}

// The chain's end decides, but the error of a missing outcome task stays with the task.
TEST_F(LifecycleTest, MissingOutcomeTaskIsAnError) {
    Define(R"({"t": {"hold": true, "success": "nowhere"}})");
    EXPECT_EQ(Workflow_RunTask(workflow, "t", nullptr, nullptr, nullptr), 1);
    Passes(4);
    Task* task = Find("t");
    ASSERT_NE(task, nullptr);
    Task_Complete(task, nullptr);
    EXPECT_EQ(Errors(task), "Task_Error_MissingSubTask");
    Passes(10);
}

TEST_F(LifecycleTest, CompletionWaitsForPostedEvents) {
    Define(R"({"t": {"hold": true}})");
    Watch("Task", "Complete");
    EXPECT_EQ(Workflow_RunTask(workflow, "t", nullptr, nullptr, nullptr), 1);
    Passes(3);
    Task* task = Find("t");
    ASSERT_NE(task, nullptr);
    Task_AddRef(task);
    Task_Complete(task, nullptr);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Task_IsCompleted(task), 0);
    // Two empty sub-actions ("success", then "complete"), each ending on the pass after it began.
    Passes(2);
    EXPECT_EQ(seen, std::vector<std::string>{"5:Task/Complete"});
    EXPECT_EQ(Task_IsCompleted(task), 1);
    EXPECT_EQ(Task_Complete(task, nullptr), 1);
    Passes(3);
    EXPECT_EQ(seen.size(), 1u);
    Task_Release(&task);
}

TEST_F(LifecycleTest, StatusTexts) {
    std::vector<std::string> starts;
    auto onStart = [](void* user, const char*, const char*, const char*, Dictionary* info) -> int64_t {
        const char* text = nullptr;
        Dictionary_GetStringPtrByKey(info, "status", &text);
        static_cast<std::vector<std::string>*>(user)->push_back(text ? text : "-");
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &starts, onStart);
    std::vector<std::string> statuses;
    auto onStatus = [](void* user, const char*, const char*, const char*, Dictionary* info) -> int64_t {
        const char* text = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "status", &text) && text)
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Status", &statuses, onStatus);
    Define(R"({"ok": {"status": ["Working {this.name}", "Done"]},
               "bad": {"status": ["Working", "Done"], "fail": true}})");
    Run("ok");
    Run("bad");
    EXPECT_EQ(starts, (std::vector<std::string>{"Working ok", "Working"}));
    EXPECT_EQ(statuses, std::vector<std::string>{"Done"});
    NotificationCenter_RemoveObserver("Task", "Start", &starts, onStart);
    NotificationCenter_RemoveObserver("Task", "Status", &statuses, onStatus);
}

TEST_F(LifecycleTest, CancelRunsNoChain) {
    Define(R"({"t": {"hold": true, "failure": "plain", "complete": "plain"}, "plain": {}})");
    EXPECT_EQ(Workflow_RunTask(workflow, "t", nullptr, nullptr, nullptr), 1);
    Passes(3);
    Task* task = Find("t");
    ASSERT_NE(task, nullptr);
    Task_AddRef(task);
    EXPECT_EQ(Task_Cancel(task), 1);
    EXPECT_EQ(Task_Cancel(task), 0);
    Passes(5);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0],
              R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"],"name":"t","exists":true,"global":false})");
    EXPECT_EQ(started.size(), 1u); // "plain" never started
    EXPECT_TRUE(Printed("Cancel\n"));
    Task_Release(&task);

    Task* delayed = Load(R"({"d": {"hold": true}})", "d", {"Cancel"});
    Task_SetDelayedCancel(delayed, 1);
    Task_Start(delayed);
    EXPECT_EQ(Task_Cancel(delayed), 1);
    EXPECT_EQ(Task_Cancel(delayed), 0);
    EXPECT_EQ(Task_IsCancelled(delayed), 0);
    EXPECT_TRUE(Printed("Cancel delayed"));
    EXPECT_EQ(fired, std::vector<std::string>{"Cancel:"});
    Pump();
}

// "ignoreError": true waves errors through, but not a cancel: the task still ends cancelled and
// runs neither "success" nor "complete".
TEST_F(LifecycleTest, CancelIsNotAnIgnorableError) {
    Define(R"({"t": {"hold": true, "ignoreError": true, "success": "plain", "complete": "plain"}, "plain": {}})");
    EXPECT_EQ(Workflow_RunTask(workflow, "t", nullptr, nullptr, nullptr), 1);
    Passes(3);
    ASSERT_NE(Find("t"), nullptr);
    EXPECT_EQ(Task_Cancel(Find("t")), 1);
    Passes(5);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0],
              R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"],"name":"t","exists":true,"global":false})");
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(LifecycleTest, OutcomeDictionaryGivesArguments) {
    std::string ran;
    RunChain(R"({"a": {"success": {"action": "b", "x": "1"}}, "b": {}})", "a", &ran);
    EXPECT_EQ(ran, "b");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1], R"(b:{"x":"1"})");
    EXPECT_TRUE(Printed("Running subtask b"));
}

// An event ends once: a second end would run its callback and free it twice.
TEST_F(LifecycleTest, EventEndsOnce) {
    Task* task = Load(R"({"t": {}})", "t");
    int calls = 0;
    TaskEvent* event = nullptr;
    TaskEvent_Create(&event);
    TaskEvent_SetTaskHandle(event, task);
    TaskEvent_SetCompleteCallback(event, &calls, [](Task*, void* user, Dictionary*) -> int64_t {
        ++*static_cast<int*>(user);
        return 1;
    });
    EXPECT_EQ(TaskEvent_Start(event, "e"), 1);
    EXPECT_EQ(TaskEvent_Complete(event, nullptr), 1);
    EXPECT_EQ(TaskEvent_Complete(event, nullptr), 0);
    Pump();
    EXPECT_EQ(calls, 1);
}

// An event ended early (by whoever holds it) is not told again when its sub-task later completes:
// the sub-task forgets the event as the event goes.
TEST_F(LifecycleTest, AnEventEndedBeforeItsSubTaskIsNotToldAgain) {
    Workflow_RegisterTaskHandler(workflow, &StepTaskType);
    Define(R"({"outer": {"hold": true}, "inner": {"hold": true}})");
    struct Seen {
        std::map<std::string, Task*> tasks;
        std::string innerEvent;
        int calls = 0;
    } seen;
    auto onTask = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "name", &name) && name)
            static_cast<Seen*>(user)->tasks[name] = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
        return 1;
    };
    auto onEvent = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "inner") == 0)
            static_cast<Seen*>(user)->innerEvent = instance;
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &seen, onTask);
    NotificationCenter_AddObserver("TaskEvent", "Start", &seen, onEvent);
    ASSERT_EQ(Workflow_RunTask(workflow, "outer", nullptr, nullptr, nullptr), 1);
    Passes(4);
    ASSERT_TRUE(seen.tasks["outer"]);
    ASSERT_EQ(Task_RunSubTask(seen.tasks["outer"], "inner", nullptr, &seen,
                              [](Task*, void* user, Dictionary*) -> int64_t {
                                  static_cast<Seen*>(user)->calls++;
                                  return 1;
                              }),
              1);
    Passes(4);
    ASSERT_TRUE(seen.tasks["inner"]);
    ASSERT_FALSE(seen.innerEvent.empty());
    TaskEvent* event = seen.tasks["inner"]->Waiting;
    ASSERT_NE(event, nullptr);
    char id[40];
    ASSERT_EQ(TaskEvent_GetInstanceId(event, id, sizeof(id)), 1);
    EXPECT_EQ(seen.innerEvent, id);
    ASSERT_EQ(TaskEvent_Complete(event, nullptr), 1);
    Passes(4);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.tasks["inner"]->Waiting, nullptr) << "the event is gone";
    Task_Complete(seen.tasks["inner"], nullptr);
    Passes(4);
    EXPECT_EQ(seen.calls, 1);
    NotificationCenter_RemoveObserver("Task", "Start", &seen, onTask);
    NotificationCenter_RemoveObserver("TaskEvent", "Start", &seen, onEvent);
    Task_Complete(seen.tasks["outer"], nullptr);
    Passes(4);
}

// Whoever observes an event's end, having learnt of the event from its start, hears of it after
// the event's own callback has run, as when the event observed its end from its start.
TEST_F(LifecycleTest, AnEventsCallbackRunsBeforeItsEndIsHeard) {
    Task* task = Load(R"({"t": {}})", "t");
    static std::vector<std::string> order;
    order.clear();
    TaskEvent* event = nullptr;
    TaskEvent_Create(&event);
    TaskEvent_SetTaskHandle(event, task);
    TaskEvent_SetCompleteCallback(event, nullptr, [](Task*, void*, Dictionary*) -> int64_t {
        order.push_back("callback");
        return 1;
    });
    char id[40];
    TaskEvent_GetInstanceId(event, id, sizeof(id));
    ASSERT_EQ(TaskEvent_Start(event, "e"), 1);
    Pump();
    auto heard = [](void*, const char*, const char*, const char*, Dictionary*) -> int64_t {
        order.push_back("observer");
        return 1;
    };
    NotificationCenter_AddInstanceObserver("TaskEvent", "Complete", id, nullptr, heard);
    ASSERT_EQ(TaskEvent_Complete(event, nullptr), 1);
    Pump();
    NotificationCenter_RemoveInstanceObserver("TaskEvent", "Complete", id, nullptr, heard);
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "observer"}));
}

TEST_F(LifecycleTest, ScriptSubActionRaisesItsCallback) {
    std::vector<std::string> messages;
    InteropExecuteCallback* context = nullptr;
    Interop_AddExecuteCallback(&context, &messages,
                               [](void* user, InteropExecuteCallback*, const char* text, void*) -> int64_t {
                                   static_cast<std::vector<std::string>*>(user)->push_back(text);
                                   return 1;
                               });
    Task* task = Load(R"({"t": {}})", "t");
    EXPECT_EQ(Task_RunSubActionInterop(task, "found", "cb1"), 1);
    StepUntil([&] { return !messages.empty(); },
              [this] {
                  Pump();
                  EventQueue_Flush(nullptr);
                  Interop_Process();
                  Thread_Wait(1);
              });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"callbackId\":\"cb1\""), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("\"type\":\"Task\""), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find(reinterpret_cast<const char*>(task)), std::string::npos) << messages[0];
    Interop_RemoveExecuteCallback(&context);
}

// A polling type: while rounds are left it runs its "missing" outcome as a sub-action and
// completes with that chain's result, as a type that waits for something does; the last round
// completes it at once, with an error when the loop is to end in a failure.
int g_roundsLeft = 0;
bool g_lastFails = false;
void PollStart(Task* task, uint32_t) {
    if (g_roundsLeft-- > 0) {
        Task_RunSubAction(task, "missing", nullptr, Task_SubAction_Complete);
        return;
    }
    if (g_lastFails) Task_AddError(task, "Poll_Error_Last");
    Task_Complete(task, nullptr);
}
int64_t CreatePoll(void** out, Task* task) {
    return engine_task_type::Create(out, task, PollStart, 0);
}
const TaskInterface kPollType = {"Poll", CreatePoll, engine_task_type::AddRef, engine_task_type::Release};

// "name successful errors" of one completion.
std::string Ended(const std::string& name, bool successful, const std::string& errors) {
    return name + " " + (successful ? "true" : "false") + " " + errors;
}

// What the chain of one round reports, from the poll of round `round` down to the last, in the
// order the completions come: the last poll ends first, and each task only once what it ran has
// ended, carrying the result of the chain's end ("tidy", the "complete" task of "note", when it
// ran, else the outcome task). Returns the round's poll's result as {successful, errors}.
std::pair<bool, std::string> Model(int round, int rounds, bool lastFails, bool tidyFails,
                                   std::vector<std::string>* order) {
    if (round == rounds) {
        order->push_back(Ended("poll", !lastFails, lastFails ? "Poll_Error_Last" : ""));
        return {!lastFails, lastFails ? "Poll_Error_Last" : ""};
    }
    Model(round + 1, rounds, lastFails, tidyFails, order);
    // note: its "success" ran the next poll, then its "complete" ran tidy with that result.
    order->push_back(Ended("tidy", !tidyFails, tidyFails ? "Test_Error_Failed" : ""));
    const std::pair<bool, std::string> note = {!tidyFails, tidyFails ? "Test_Error_Failed" : ""};
    order->push_back(Ended("note", note.first, note.second));
    // wait: its "success" ran note; nothing under "complete".
    order->push_back(Ended("wait", note.first, note.second));
    // poll: its "missing" ran wait; it completes with that result and has no outcome of its own.
    order->push_back(Ended("poll", note.first, note.second));
    return note;
}

// A loop by outcomes (poll -> missing -> wait -> note -> poll ..., with note's "complete" ->
// tidy) that ends after some rounds: every task's "Task"/"Complete" comes once, after everything
// it ran has ended, in the order and with the results the model gives; the entry's event ends
// last.
TEST_F(LifecycleTest, ALoopThatEndsCompletesEachTaskAfterItsChainInOrder) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
               "note": {"success": "poll", "complete": "tidy"}, "tidy": {"fail": "{tidyFails}"}})");
    std::map<std::string, std::string> names; // task id -> name
    std::vector<std::string> order;           // "name successful errors", as the completions came
    std::vector<std::string> senders;
    struct Record {
        std::map<std::string, std::string>* names;
        std::vector<std::string>* order;
        std::vector<std::string>* senders;
    } record{&names, &order, &senders};
    auto onStart = [](void* user, const char*, const char*, const char* sender, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        Dictionary_GetStringPtrByKey(info, "name", &name);
        (*static_cast<Record*>(user)->names)[sender] = name ? name : "?";
        return 1;
    };
    auto onComplete = [](void* user, const char*, const char*, const char* sender, Dictionary* info) -> int64_t {
        Record* r = static_cast<Record*>(user);
        uint32_t successful = 0;
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        Dictionary* errors = nullptr;
        std::string text;
        if (Dictionary_GetListByKey(info, "errors", &errors) && errors) text = DictionaryAsJson(errors);
        for (std::string quote = "\""; text.find(quote) != std::string::npos;) text.erase(text.find(quote), 1);
        r->order->push_back(Ended((*r->names)[sender], successful != 0, text));
        r->senders->push_back(sender);
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &record, onStart);
    NotificationCenter_AddObserver("Task", "Complete", &record, onComplete);
    for (int rounds : {0, 1, 4})
        for (bool lastFails : {false, true})
            for (bool tidyFails : {false, true}) {
                const std::string label = std::to_string(rounds) + " rounds, last fails " +
                                          std::to_string(lastFails) + ", tidy fails " + std::to_string(tidyFails);
                g_roundsLeft = rounds;
                g_lastFails = lastFails;
                Workflow_AddMacro(workflow, "tidyFails", tidyFails ? "true" : "false");
                order.clear();
                senders.clear();
                names.clear();
                const size_t before = ends.size();
                ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
                for (int i = 0; i < 400 && ends.size() == before; i++) Pass();
                ASSERT_EQ(ends.size(), before + 1) << label;
                std::vector<std::string> expected;
                const auto end = Model(0, rounds, lastFails, tidyFails, &expected);
                EXPECT_EQ(order, expected) << label;
                // Each task ends once, and the entry (the first poll, started first) ends last.
                EXPECT_EQ(std::set<std::string>(senders.begin(), senders.end()).size(), senders.size()) << label;
                EXPECT_EQ(senders.size(), names.size()) << label;
                ASSERT_FALSE(senders.empty());
                EXPECT_EQ(names[senders.back()], "poll") << label;
                EXPECT_EQ(ends.back().find("\"successful\":" + std::string(end.first ? "true" : "false")) !=
                              std::string::npos,
                          true)
                    << label << " " << ends.back();
                // And the workflow holds none of them once the entry has ended.
                EXPECT_EQ(workflow->TaskCount, 0u) << label;
            }
    NotificationCenter_RemoveObserver("Task", "Start", &record, onStart);
    NotificationCenter_RemoveObserver("Task", "Complete", &record, onComplete);
}

// A completion carries the task's flags, its lists as they stood (an emptied one too) and the
// result it was given, whatever of them it has.
TEST_F(TaskTest, ACompletionCarriesWhatItsTaskHas) {
    const struct {
        const char *error, *warning, *result;
        bool clear;
        const char* complete;
    } rows[] = {
        {nullptr, nullptr, nullptr, false, R"("successful":true,"cancelled":false)"},
        {nullptr, "W_One", nullptr, false, R"("successful":true,"cancelled":false,"warnings":["W_One"])"},
        {"E_One", nullptr, nullptr, false, R"("successful":false,"cancelled":false,"errors":["E_One"])"},
        {"E_One", nullptr, nullptr, true, R"("successful":true,"cancelled":false,"errors":[])"},
        {nullptr, nullptr, R"({"extra": 1})", false, R"("successful":true,"cancelled":false,"extra":1)"},
        {"E_One", "W_One", R"({"successful": true})", false,
         R"("successful":false,"cancelled":false,"errors":["E_One"],"warnings":["W_One"])"},
    };
    for (const auto& row : rows) {
        fired.clear();
        Task* task = Load(R"({"t": {}})", "t", {"Complete"});
        Task_Start(task);
        if (row.error) Task_AddError(task, "%s", row.error);
        if (row.warning) Task_AddWarning(task, "%s", row.warning);
        if (row.clear) Task_ClearErrors(task);
        Dictionary* result = row.result ? ParseJson(row.result) : nullptr;
        Task_Complete(task, result ? Root(result) : nullptr);
        if (result) Dictionary_Release(&result);
        Pump();
        ASSERT_EQ(fired.size(), 1u) << row.complete;
        EXPECT_EQ(fired[0], "Complete:{" + std::string(row.complete) + "}");
    }
}

// Bytes of memory a round of the loop below keeps (three steps: a poll waiting for its "missing"
// chain, a wait and a note waiting for their "success" chains), with 1% to spare: 9,356 as this
// was written, 10,778 while each waiting step kept an observer of its sub-task's completion,
// 16,270 while each step kept a status and a completion it had no use for.
constexpr double kRoundBytes = 9450;

// What a round of a loop keeps while the loop goes on: every step still waits for the chain after
// it, and holds its task, its arguments and its two events, but no status it never published and
// no completion that is only its two flags. Counted in bytes of memory, over many rounds.
TEST_F(LifecycleTest, ARoundOfALoopKeepsOnlyWhatItsStepsWaitWith) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
               "note": {"success": "poll"}})");
    int polls = 0;
    auto onStart = [](void* user, const char*, const char*, const char*, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "poll") == 0)
            ++*static_cast<int*>(user);
        return 1;
    };
    auto bytes = [] {
        uint32_t count = 0;
        Memory_GetSize(&count);
        return count;
    };
    NotificationCenter_AddObserver("Task", "Start", &polls, onStart);
    constexpr int kFrom = 100, kTo = 300;
    g_roundsLeft = kTo + 10;
    g_lastFails = false;
    const size_t before = ends.size();
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    uint32_t at[2] = {0, 0};
    int from = 0;
    for (int i = 0; i < 20000 && polls < kTo; i++) {
        Pass();
        if (polls >= kFrom && !from) {
            from = polls;
            at[0] = bytes();
        }
    }
    at[1] = bytes();
    ASSERT_EQ(polls, kTo);
    for (int i = 0; i < 20000 && ends.size() == before; i++) Pass();
    NotificationCenter_RemoveObserver("Task", "Start", &polls, onStart);
    ASSERT_EQ(ends.size(), before + 1);
    const double perRound = (double)(at[1] - at[0]) / (kTo - from);
    EXPECT_LE(perRound, kRoundBytes) << "bytes a round keeps";
}

// What a loop shows of its steps while it goes on: the status of the last round of each step, the
// errors and warnings of every round; and a step waiting for its sub-task keeps no observer of that
// task's completion (it is told directly).
TEST_F(LifecycleTest, ALoopShowsTheStatusOfItsLastRoundAndEveryRoundsWarnings) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"},
               "wait": {"status": ["waiting", "waited"], "success": "note", "failure": "note"},
               "note": {"success": "poll"}})");
    struct Seen {
        std::vector<Task*> waits;
        std::vector<Task*> polled;
        int polls = 0;
    } seen;
    auto onStart = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
        Seen* seen = static_cast<Seen*>(user);
        const char* name = nullptr;
        if (!Dictionary_GetStringPtrByKey(info, "name", &name) || !name) return 1;
        const bool poll = strcmp(name, "poll") == 0;
        if (poll) seen->polls++;
        if (!poll && strcmp(name, "wait") != 0) return 1;
        Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
        Task_AddRef(task);
        (poll ? seen->polled : seen->waits).push_back(task);
        if (poll) return 1;
        // The second and fourth rounds' waits carry a warning and an error of their own.
        if (seen->waits.size() == 2) Task_AddWarning(task, "W_Second");
        if (seen->waits.size() == 4) Task_AddError(task, "E_Fourth");
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &seen, onStart);
    g_roundsLeft = 100;
    g_lastFails = false;
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 20000 && seen.polls < 8; i++) Pass();
    g_roundsLeft = 0;
    ASSERT_EQ(seen.polls, 8);
    ASSERT_EQ(seen.waits.size(), 7u);
    std::string shown;
    for (size_t i = 0; i < seen.waits.size(); i++) {
        Dictionary* status = Task_GetStatusDictionaryHandle(seen.waits[i]);
        const char* text = nullptr;
        Dictionary_GetStringPtrByKey(status, "status", &text);
        shown += std::to_string(i + 1) + ":" + (text ? text : "-") + (Task_HasError(seen.waits[i], nullptr) ? "!" : "") +
                 (Dictionary_ContainsKey(status, "warnings") ? "w" : "") + " ";
        char id[40];
        Task_GetInstanceId(seen.waits[i], id, sizeof(id));
        NotificationKey* key = nullptr;
        EXPECT_EQ(NotificationCenter_Find("Task", "Complete", id, &key), 0) << i;
    }
    // Round 4's wait failed (its "failure" went on with the loop): no status text, its error kept.
    EXPECT_EQ(shown, "1:- 2:waitedw 3:- 4:-! 5:- 6:- 7:waited ");
    // Every round's wait but the last has let go of its type's instance; each keeps its type.
    std::string bound;
    for (Task* wait : seen.waits) {
        void* instance = nullptr;
        bound += std::string(Task_GetInterfaceHandle(wait, &instance) ? "i" : "-") + Task_GetType(wait) + " ";
    }
    EXPECT_EQ(bound, "-Step -Step -Step -Step -Step -Step iStep ");
    // So has every round's poll, waiting for its outcome's chain, but the last.
    bound.clear();
    for (Task* poll : seen.polled) {
        void* instance = nullptr;
        bound += std::string(Task_GetInterfaceHandle(poll, &instance) ? "i" : "-") + Task_GetType(poll) + " ";
    }
    EXPECT_EQ(bound, "-Poll -Poll -Poll -Poll -Poll -Poll -Poll iPoll ");
    // Nor does any of those keep the line it printed rounds ago; the last round's wait does.
    auto printed = [](const std::vector<Task*>& tasks, size_t count) {
        std::string kept;
        for (size_t i = 0; i < count; i++) {
            char line[TASK_DETAIL_SIZE];
            Task_CopyLastLine(tasks[i], line, sizeof(line));
            kept += line[0] ? "l" : "-";
        }
        return kept;
    };
    EXPECT_EQ(printed(seen.waits, 7), "------l");
    EXPECT_EQ(printed(seen.polled, 7), "-------");
    NotificationCenter_RemoveObserver("Task", "Start", &seen, onStart);
    // The loop ends at its next poll.
    const size_t before = ends.size();
    for (int i = 0; i < 20000 && ends.size() == before; i++) Pass();
    EXPECT_EQ(ends.size(), before + 1);
    for (Task* task : seen.waits) Task_Release(&task);
    for (Task* task : seen.polled) Task_Release(&task);
}

// A step of a loop that let go of its type holds the arguments of that step a round before when
// they are the same, one copy for every such round: not when its own differ in any way (a key
// added, removed or renamed, a value, a type, a private mark, a value inside a dictionary), and a
// step given its own keeps them. The third round's wait is changed as it starts.
TEST_F(LifecycleTest, AStepOfALoopSharesTheArgumentsOfItsRoundBeforeOnlyWhenTheSame) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"},
               "wait": {"label": "one", "count": "1", "depth": {"level": "1"}, "success": "note"},
               "note": {"success": "poll"}})");
    using Change = void (*)(Dictionary*);
    auto item = [](Dictionary* arguments, const char* key) {
        DictionaryItem* found = nullptr;
        Dictionary_ItemFindByKey(arguments, key, nullptr, &found);
        return found;
    };
    static decltype(item) find = item;
    const std::vector<std::pair<std::string, Change>> changes = {
        {"none", [](Dictionary*) {}},
        {"added", [](Dictionary* a) { Dictionary_SetStringByKey(a, "mark", "third"); }},
        {"removed", [](Dictionary* a) { Dictionary_RemoveByKey(a, "label"); }},
        {"renamed", [](Dictionary* a) { Dictionary_ItemSetKey(a, find(a, "label"), "lable"); }},
        {"value", [](Dictionary* a) { Dictionary_SetStringByKey(a, "label", "two"); }},
        {"type", [](Dictionary* a) { Dictionary_SetInt64ByKey(a, "count", 1); }},
        {"private", [](Dictionary* a) { Dictionary_ItemSetPrivate(a, find(a, "label"), 1); }},
        {"nested", [](Dictionary* a) {
             Dictionary* depth = nullptr;
             Dictionary_GetDictionaryByKey(a, "depth", &depth);
             Dictionary_SetStringByKey(depth, "level", "2");
         }},
    };
    for (const auto& [name, change] : changes) {
        struct Seen {
            std::vector<Task*> waits, polls;
            Change change;
        } seen{{}, {}, change};
        auto onStart = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
            Seen* seen = static_cast<Seen*>(user);
            const char* task = nullptr;
            if (!Dictionary_GetStringPtrByKey(info, "name", &task) || !task) return 1;
            const bool poll = strcmp(task, "poll") == 0;
            if (!poll && strcmp(task, "wait") != 0) return 1;
            Task* started = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
            Task_AddRef(started);
            (poll ? seen->polls : seen->waits).push_back(started);
            if (!poll && seen->waits.size() == 3) seen->change(Task_GetDictionaryHandle(started));
            return 1;
        };
        NotificationCenter_AddObserver("Task", "Start", &seen, onStart);
        g_roundsLeft = 100;
        g_lastFails = false;
        ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
        for (int i = 0; i < 20000 && seen.polls.size() < 8; i++) Pass();
        g_roundsLeft = 0;
        NotificationCenter_RemoveObserver("Task", "Start", &seen, onStart);
        ASSERT_EQ(seen.polls.size(), 8u) << name;
        auto shared = [](const std::vector<Task*>& tasks) {
            std::map<Dictionary*, char> labels;
            std::string text;
            for (Task* task : tasks) {
                Dictionary* arguments = Task_GetDictionaryHandle(task);
                if (!labels.count(arguments)) labels[arguments] = (char)('A' + labels.size());
                text += labels[arguments];
            }
            return text;
        };
        EXPECT_EQ(shared(seen.waits), name == "none" ? "AAAAAAB" : "AABCCCD") << name;
        EXPECT_EQ(shared(seen.polls), "AAAAAAAB") << name;
        Dictionary* changed = nullptr;
        Dictionary_Create(&changed);
        Dictionary_Merge(changed, Task_GetDictionaryHandle(seen.waits[1]), 0);
        change(changed);
        const std::string expected = DictionaryAsJson(changed);
        Dictionary_Release(&changed);
        EXPECT_EQ(DictionaryAsJson(Task_GetDictionaryHandle(seen.waits[2])), expected) << name;
        const size_t before = ends.size();
        for (int i = 0; i < 20000 && ends.size() == before; i++) Pass();
        EXPECT_EQ(ends.size(), before + 1) << name;
        for (Task* task : seen.waits) Task_Release(&task);
        for (Task* task : seen.polls) Task_Release(&task);
    }
}

// A step that runs a step of its own name before it completes (not a round before it: it has not
// handed over) keeps its status when that one hands over.
TEST_F(LifecycleTest, AStepRunningItsOwnNameBeforeItEndsKeepsItsStatus) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "poll"}})");
    std::vector<Task*> polls;
    auto onStart = [](void* user, const char*, const char*, const char* instance, Dictionary*) -> int64_t {
        auto* polls = static_cast<std::vector<Task*>*>(user);
        Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
        Task_AddRef(task);
        polls->push_back(task);
        Task_SetStatusString(task, "status", ("run " + std::to_string(polls->size())).c_str());
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &polls, onStart);
    g_roundsLeft = 2;
    g_lastFails = false;
    const size_t before = ends.size();
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 2000 && ends.size() == before; i++) Pass();
    NotificationCenter_RemoveObserver("Task", "Start", &polls, onStart);
    ASSERT_EQ(ends.size(), before + 1);
    ASSERT_EQ(polls.size(), 3u);
    for (size_t i = 0; i < polls.size(); i++) {
        const char* text = nullptr;
        Dictionary_GetStringPtrByKey(Task_GetStatusDictionaryHandle(polls[i]), "status", &text);
        EXPECT_EQ(std::string(text ? text : "-"), "run " + std::to_string(i + 1));
        Task_Release(&polls[i]);
    }
}

// A type that answers keys of its task through its instance (as a run of another workflow does).
int64_t EchoKey(Task*, void* user, const char*, char* value, int32_t capacity) {
    String_CopyLength(value, static_cast<engine_task_type::Instance*>(user)->TaskId, capacity);
    return 1;
}
int64_t CreateEcho(void** out, Task* task) {
    if (!engine_task_type::Create(out, task, engine_task_type::CompleteUnlessHeld, 0)) return 0;
    return Task_SetExpandStringCallback(task, *out, EchoKey);
}
const TaskInterface kEchoType = {"Echo", CreateEcho, engine_task_type::AddRef, engine_task_type::Release};

// A step of a loop that let its type go answers no more through it: the key its type answered
// reads nothing (not the freed instance); the last round's step still answers.
TEST_F(LifecycleTest, AStepThatLetItsTypeGoAnswersNoKeyThroughIt) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Workflow_RegisterTaskHandler(workflow, &kEchoType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"type": "Echo", "success": "note"},
               "note": {"success": "poll"}})");
    std::vector<Task*> waits;
    auto onStart = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (!Dictionary_GetStringPtrByKey(info, "name", &name) || !name || strcmp(name, "wait") != 0) return 1;
        Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
        Task_AddRef(task);
        static_cast<std::vector<Task*>*>(user)->push_back(task);
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &waits, onStart);
    g_roundsLeft = 100;
    g_lastFails = false;
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 20000 && waits.size() < 3; i++) Pass();
    NotificationCenter_RemoveObserver("Task", "Start", &waits, onStart);
    g_roundsLeft = 0;
    ASSERT_EQ(waits.size(), 3u);
    std::string answers;
    for (Task* wait : waits) {
        char text[64] = "{this.echo}";
        Task_ExpandString(wait, text, sizeof(text));
        char id[40];
        Task_GetInstanceId(wait, id, sizeof(id));
        answers += strcmp(text, id) == 0 ? "own " : "none ";
    }
    EXPECT_EQ(answers, "none none own ");
    const size_t before = ends.size();
    for (int i = 0; i < 20000 && ends.size() == before; i++) Pass();
    EXPECT_EQ(ends.size(), before + 1);
    for (Task* task : waits) Task_Release(&task);
}

// A status the loop lets go while a reader on another thread holds it: the reader keeps it until
// it lets go (the first round's wait is held from the start of the second round's, read after the
// second round's wait has handed over and the first one's status has left its task).
TEST_F(LifecycleTest, AStatusTheLoopLetsGoStaysWithAReaderOnAnotherThread) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"},
               "wait": {"status": ["waiting", "waited"], "success": "note"}, "note": {"success": "poll"}})");
    struct Reader {
        std::vector<Task*> waits;
        std::atomic<int> stage{0}; // 1 held, 2 let go by the loop, 3 read
        std::string read;
        std::thread thread;
    } reader;
    auto onStart = [](void* user, const char*, const char*, const char* instance, Dictionary* info) -> int64_t {
        Reader* reader = static_cast<Reader*>(user);
        const char* name = nullptr;
        if (!Dictionary_GetStringPtrByKey(info, "name", &name) || !name || strcmp(name, "wait") != 0) return 1;
        Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(instance));
        Task_AddRef(task);
        reader->waits.push_back(task);
        if (reader->waits.size() != 2) return 1;
        reader->thread = std::thread([reader] {
            Dictionary* status = Task_HoldStatus(reader->waits[0], false);
            reader->stage = 1;
            while (reader->stage < 2) std::this_thread::yield();
            const char* text = nullptr;
            if (status) Dictionary_GetStringPtrByKey(status, "status", &text);
            reader->read = text ? text : "-";
            Dictionary_Release(&status);
            reader->stage = 3;
        });
        while (reader->stage < 1) std::this_thread::yield();
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &reader, onStart);
    g_roundsLeft = 100;
    g_lastFails = false;
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    auto letGo = [&] {
        if (reader.waits.size() < 2) return false;
        Dictionary* status = Task_HoldStatus(reader.waits[0], false);
        Dictionary_Release(&status);
        return status == nullptr;
    };
    for (int i = 0; i < 20000 && !letGo(); i++) Pass();
    NotificationCenter_RemoveObserver("Task", "Start", &reader, onStart);
    g_roundsLeft = 0;
    ASSERT_TRUE(letGo());
    reader.stage = 2;
    reader.thread.join();
    EXPECT_EQ(reader.read, "waited");
    const size_t before = ends.size();
    for (int i = 0; i < 20000 && ends.size() == before; i++) Pass();
    EXPECT_EQ(ends.size(), before + 1);
    for (Task* task : reader.waits) Task_Release(&task);
}

} // namespace

namespace {

// Every notification of the tasks and their events, one line each, with ids named by their first
// appearance ("T1", "E3" ...): "type/name sender [task:]name-or-result".
struct Trace {
    std::map<std::string, std::string> labels;
    std::string lines;
    int tasks = 0, events = 0;
    std::string Label(const char* id, bool event) {
        if (!id) return "-";
        auto found = labels.find(id);
        if (found != labels.end()) return found->second;
        return labels[id] = event ? "E" + std::to_string(++events) : "T" + std::to_string(++tasks);
    }
};

int64_t OnAny(void* user, const char* type, const char* name, const char* sender, Dictionary* info) {
    Trace* trace = static_cast<Trace*>(user);
    if (!type || !name || (strcmp(type, "Task") != 0 && strcmp(type, "TaskEvent") != 0)) return 1;
    std::string line = std::string(type) + "/" + name + " " + trace->Label(sender, strcmp(type, "TaskEvent") == 0);
    const char* text = nullptr;
    if (info && Dictionary_GetStringPtrByKey(info, "task", &text) && text)
        line += " " + trace->Label(text, false) + ":";
    else
        line += " ";
    if (info && Dictionary_GetStringPtrByKey(info, "name", &text) && text) line += text;
    uint32_t successful = 0;
    if (strcmp(name, "Complete") == 0 && strcmp(type, "Task") == 0 && info) {
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        Dictionary* errors = nullptr;
        line += successful ? " ok" : " failed";
        if (Dictionary_GetListByKey(info, "errors", &errors) && errors) line += " " + DictionaryAsJson(errors);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    trace->lines += line + "\n";
    return 1;
}

} // namespace

// Two rounds of the loop as the engine notifies them (the tidy task fails, so every task above it
// reports that failure); the last poll ends first, each task's "Task"/"Complete" after everything
// it ran, and the events of each sub-action end after their task's completion has been fired.
const char* const kLoopTrace = R"(Task/Create T1
Task/Start T1 poll
Task/Create T2
Task/SubActionStart T1 T1:wait
TaskEvent/Start E1 T1:wait
Task/Start T2 wait
Task/Create T3
Task/SubActionStart T2 T2:wait
TaskEvent/Start E2 T2:wait
Task/SubActionStart T2 T2:note
TaskEvent/Start E3 T2:note
Task/Start T3 note
Task/Create T4
Task/SubActionStart T3 T3:note
TaskEvent/Start E4 T3:note
Task/SubActionStart T3 T3:poll
TaskEvent/Start E5 T3:poll
Task/Start T4 poll
Task/Create T5
Task/SubActionStart T4 T4:wait
TaskEvent/Start E6 T4:wait
Task/Start T5 wait
Task/Create T6
Task/SubActionStart T5 T5:wait
TaskEvent/Start E7 T5:wait
Task/SubActionStart T5 T5:note
TaskEvent/Start E8 T5:note
Task/Start T6 note
Task/Create T7
Task/SubActionStart T6 T6:note
TaskEvent/Start E9 T6:note
Task/SubActionStart T6 T6:poll
TaskEvent/Start E10 T6:poll
Task/Start T7 poll
Task/SubActionStart T7 T7:poll
TaskEvent/Start E11 T7:poll
Task/SubActionStart T7 T7:success
TaskEvent/Start E12 T7:success
TaskEvent/Complete E12 T7:success
Task/SubActionComplete T7 T7:success
Task/SubActionStart T7 T7:complete
TaskEvent/Start E13 T7:complete
TaskEvent/Complete E13 T7:complete
Task/Complete T7  ok
Task/SubActionComplete T7 T7:complete
TaskEvent/Complete E10 T6:poll
Task/Create T8
Task/SubActionComplete T6 T6:poll
TaskEvent/Complete E11 T7:poll
Task/SubActionComplete T7 T7:poll
Task/SubActionStart T6 T6:tidy
TaskEvent/Start E14 T6:tidy
Task/Start T8 tidy
Task/Status T8
Task/Error T8
Task/SubActionStart T8 T8:tidy
TaskEvent/Start E15 T8:tidy
Task/SubActionStart T8 T8:failure
TaskEvent/Start E16 T8:failure
TaskEvent/Complete E16 T8:failure
Task/SubActionComplete T8 T8:failure
Task/SubActionStart T8 T8:complete
TaskEvent/Start E17 T8:complete
TaskEvent/Complete E17 T8:complete
Task/Complete T8  failed "Test_Error_Failed"
Task/SubActionComplete T8 T8:complete
TaskEvent/Complete E14 T6:tidy
Task/Complete T6  failed "Test_Error_Failed"
Task/SubActionComplete T6 T6:tidy
TaskEvent/Complete E15 T8:tidy
Task/SubActionComplete T8 T8:tidy
TaskEvent/Complete E8 T5:note
Task/SubActionComplete T5 T5:note
TaskEvent/Complete E9 T6:note
Task/SubActionComplete T6 T6:note
Task/SubActionStart T5 T5:complete
TaskEvent/Start E18 T5:complete
TaskEvent/Complete E18 T5:complete
Task/Complete T5  failed "Test_Error_Failed"
Task/SubActionComplete T5 T5:complete
TaskEvent/Complete E6 T4:wait
Task/SubActionComplete T4 T4:wait
TaskEvent/Complete E7 T5:wait
Task/SubActionComplete T5 T5:wait
Task/SubActionStart T4 T4:poll
TaskEvent/Start E19 T4:poll
Task/SubActionStart T4 T4:failure
TaskEvent/Start E20 T4:failure
TaskEvent/Complete E20 T4:failure
Task/SubActionComplete T4 T4:failure
Task/SubActionStart T4 T4:complete
TaskEvent/Start E21 T4:complete
TaskEvent/Complete E21 T4:complete
Task/Complete T4  failed "Test_Error_Failed"
Task/SubActionComplete T4 T4:complete
TaskEvent/Complete E5 T3:poll
Task/Create T9
Task/SubActionComplete T3 T3:poll
TaskEvent/Complete E19 T4:poll
Task/SubActionComplete T4 T4:poll
Task/SubActionStart T3 T3:tidy
TaskEvent/Start E22 T3:tidy
Task/Start T9 tidy
Task/Status T9
Task/Error T9
Task/SubActionStart T9 T9:tidy
TaskEvent/Start E23 T9:tidy
Task/SubActionStart T9 T9:failure
TaskEvent/Start E24 T9:failure
TaskEvent/Complete E24 T9:failure
Task/SubActionComplete T9 T9:failure
Task/SubActionStart T9 T9:complete
TaskEvent/Start E25 T9:complete
TaskEvent/Complete E25 T9:complete
Task/Complete T9  failed "Test_Error_Failed"
Task/SubActionComplete T9 T9:complete
TaskEvent/Complete E22 T3:tidy
Task/Complete T3  failed "Test_Error_Failed"
Task/SubActionComplete T3 T3:tidy
TaskEvent/Complete E23 T9:tidy
Task/SubActionComplete T9 T9:tidy
TaskEvent/Complete E3 T2:note
Task/SubActionComplete T2 T2:note
TaskEvent/Complete E4 T3:note
Task/SubActionComplete T3 T3:note
Task/SubActionStart T2 T2:complete
TaskEvent/Start E26 T2:complete
TaskEvent/Complete E26 T2:complete
Task/Complete T2  failed "Test_Error_Failed"
Task/SubActionComplete T2 T2:complete
TaskEvent/Complete E1 T1:wait
Task/SubActionComplete T1 T1:wait
TaskEvent/Complete E2 T2:wait
Task/SubActionComplete T2 T2:wait
Task/SubActionStart T1 T1:poll
TaskEvent/Start E27 T1:poll
Task/SubActionStart T1 T1:failure
TaskEvent/Start E28 T1:failure
TaskEvent/Complete E28 T1:failure
Task/SubActionComplete T1 T1:failure
Task/SubActionStart T1 T1:complete
TaskEvent/Start E29 T1:complete
TaskEvent/Complete E29 T1:complete
Task/Complete T1  failed "Test_Error_Failed"
Task/SubActionComplete T1 T1:complete
TaskEvent/Complete E27 T1:poll
Task/SubActionComplete T1 T1:poll
)";

// A loop by outcomes that ends: the notifications of its tasks and their events, in the order and
// with the senders and results they come in.
TEST_F(LifecycleTest, ALoopThatEndsNotifiesInItsOrder) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
               "note": {"success": "poll", "complete": "tidy"}, "tidy": {"fail": "{tidyFails}"}})");
    Workflow_AddMacro(workflow, "tidyFails", "true");
    g_roundsLeft = 2;
    g_lastFails = false;
    Trace trace;
    NotificationCenter_AddInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAny);
    const size_t before = ends.size();
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 400 && ends.size() == before; i++) Pass();
    NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAny);
    ASSERT_EQ(ends.size(), before + 1);
    EXPECT_EQ(trace.lines, kLoopTrace);
}

namespace {

// Every notification of the tasks and their events with all it carries, one line each: ids (as
// sender or anywhere in the contents) named by their first appearance, the workflow's as "W",
// and the times a start or an end is stamped with left out.
struct FullTrace {
    Trace names;
    std::string workflowId;
    std::string lines;
    size_t count = 0;
};

int64_t OnAnyWhole(void* user, const char* type, const char* name, const char* sender, Dictionary* info) {
    FullTrace* trace = static_cast<FullTrace*>(user);
    if (!type || !name || (strcmp(type, "Task") != 0 && strcmp(type, "TaskEvent") != 0)) return 1;
    std::string line = std::string(type) + "/" + name + " " +
                       trace->names.Label(sender, strcmp(type, "TaskEvent") == 0) + " ";
    std::string contents = info ? DictionaryAsJson(info) : "-";
    for (const auto& known : trace->names.labels) ReplaceAll(&contents, known.first, known.second);
    ReplaceAll(&contents, trace->workflowId, "W");
    trace->lines += line + contents + "\n";
    trace->count++;
    return 1;
}

} // namespace

// Loops of twenty rounds and more as a page sees them: every notification of every task and
// event, with its sender and all it carries, in order, held byte for byte (as a count of lines
// and a digest of the text; the whole trace is printed when it differs). A loop that ends well,
// one whose last poll fails and whose tidy step fails, one cancelled mid-way, one whose steps
// read their ancestors' arguments and names deep in the loop, and one whose looping step has a
// "complete" of its own.
TEST_F(LifecycleTest, LongLoopsNotifyAPageExactlyAsBefore) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    struct Case {
        const char* label;
        const char* document;
        int rounds;
        bool lastFails;
        int cancelAt; // rounds started before the workflow's tasks are cancelled; 0: never
        size_t lines;
        uint64_t digest;
    };
    const char* const plain = R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
        "note": {"success": "poll"}})";
    const char* const tidy = R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
        "note": {"success": "poll", "complete": "tidy"}, "tidy": {"fail": true}})";
    const char* const deep = R"({"poll": {"type": "Poll", "missing": "wait", "title": "{this.parent.name}"},
        "wait": {"success": "note", "title": "{this.parent:poll.args.missing} of {this.parent.parent.name}"},
        "note": {"success": "poll", "status": ["{this.parent:wait.args.success} {this.parent:poll.name}", "noted"]}})";
    const char* const completing = R"({"poll": {"type": "Poll", "missing": "wait", "complete": "after"},
        "wait": {"success": "note"}, "note": {"success": "poll"}, "after": {}})";
    const char* const afterward = R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
        "note": {"success": "poll", "complete": "after"}, "after": {"title": "{this.parent.name} {this.parent.parent.name}"}})";
    const Case cases[] = {
        {"ends", plain, 20, false, 0, 995, 1301872184437574938ull},
        {"fails", tidy, 20, true, 0, 1337, 3141832905781428517ull},
        {"cancelled", plain, 1000, false, 11, 518, 14643719591973596920ull},
        {"deep", deep, 20, false, 0, 1015, 802702095679451101ull},
        {"completing", completing, 20, false, 0, 1310, 16559280243837879744ull},
        {"afterward", afterward, 20, false, 0, 1295, 12921946272452856822ull},
    };
    for (const Case& c : cases) {
        Workflow_Reset(workflow);
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Workflow_RegisterTaskHandler(workflow, &kPollType);
        Define(c.document);
        g_roundsLeft = c.rounds;
        g_lastFails = c.lastFails;
        FullTrace trace;
        trace.workflowId = workflow->Header.InstanceId;
        int polls = 0;
        auto onPoll = [](void* user, const char*, const char*, const char*, Dictionary* info) -> int64_t {
            const char* name = nullptr;
            if (Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "poll") == 0)
                (*static_cast<int*>(user))++;
            return 1;
        };
        NotificationCenter_AddObserver("Task", "Start", &polls, onPoll);
        NotificationCenter_AddInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyWhole);
        const size_t before = ends.size();
        ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
        bool cancelled = false;
        for (int i = 0; i < 4000 && ends.size() == before; i++) {
            Pass();
            if (c.cancelAt && !cancelled && polls >= c.cancelAt) {
                cancelled = true;
                Workflow_CancelTasks(workflow);
            }
        }
        NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, &trace, OnAnyWhole);
        NotificationCenter_RemoveObserver("Task", "Start", &polls, onPoll);
        g_roundsLeft = 0;
        ASSERT_EQ(ends.size(), before + 1) << c.label;
        EXPECT_EQ(workflow->TaskCount, 0u) << c.label;
        EXPECT_EQ(trace.count, c.lines) << c.label;
        EXPECT_EQ(TraceDigest(trace.lines), c.digest) << c.label << "\n" << trace.lines;
    }
}

// A step of an older round that someone holds (a page acting on it later) stays as it is: still
// in its workflow's tree, under the step that ran it, however many rounds go by; and the steps of
// the round before the newest are all there.
TEST_F(LifecycleTest, AHeldStepOfAnOlderRoundStaysInItsTree) {
    Workflow_RegisterTaskHandler(workflow, &kPollType);
    Define(R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"}, "note": {"success": "poll"}})");
    struct Held {
        Task* note = nullptr;
        int notes = 0;
        std::string newest;
    } held;
    auto onStart = [](void* user, const char*, const char*, const char* id, Dictionary* info) -> int64_t {
        Held* h = static_cast<Held*>(user);
        const char* name = nullptr;
        if (!Dictionary_GetStringPtrByKey(info, "name", &name) || !name || strcmp(name, "note") != 0) return 1;
        h->newest = id;
        if (++h->notes == 2) {
            h->note = static_cast<Task*>(Class_ConvertFromInstanceId(id));
            Task_AddRef(h->note);
        }
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &held, onStart);
    g_roundsLeft = 1000;
    ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 4000 && held.notes < 12; i++) Pass();
    NotificationCenter_RemoveObserver("Task", "Start", &held, onStart);
    ASSERT_NE(held.note, nullptr);
    Task* parent = nullptr;
    EXPECT_EQ(Workflow_GetParentTaskHandle(workflow, held.note, &parent), 1);
    const char* name = nullptr;
    if (parent) Task_GetNamePtr(parent, &name);
    EXPECT_STREQ(name ? name : "", "wait");
    // The round before the newest stays whole too: its steps are what a step of the newest round
    // finds by name.
    Task* newest = static_cast<Task*>(Class_ConvertFromInstanceId(held.newest.c_str()));
    ASSERT_TRUE(Task_ValidHandle(newest));
    Task* previous = nullptr;
    EXPECT_EQ(Workflow_GetParentTaskHandleByName(workflow, newest, "note", &previous), 1);
    const size_t before = ends.size();
    Workflow_CancelTasks(workflow);
    for (int i = 0; i < 4000 && ends.size() == before; i++) Pass();
    g_roundsLeft = 0;
    EXPECT_EQ(ends.size(), before + 1);
    Task_Release(&held.note);
}

namespace {

// Counts the "Task"/"Complete" notifications heard, those heard while the workflow named by `id`
// was still alive, and those of steps made again (no node, a workflow) with the workflow alive or
// not. The workflow is looked up by its id, never through the task's pointer, which is what a
// freed workflow would leave dangling.
struct Unwinding {
    std::string id;
    const Workflow* workflow;
    int ends = 0;
    int alive = 0;
    int madeAgain = 0;
    int madeAgainAlive = 0;
};

int64_t OnUnwoundStep(void* user, const char*, const char*, const char* sender, Dictionary*) {
    Unwinding* seen = static_cast<Unwinding*>(user);
    seen->ends++;
    const bool alive = Workflow_ValidHandle(Class_ConvertFromInstanceId(seen->id.c_str())) != 0;
    if (alive) seen->alive++;
    void* object = sender ? Class_ConvertFromInstanceId(sender) : nullptr;
    Task* task = Task_ValidHandle(object) ? static_cast<Task*>(object) : nullptr;
    if (task && !task->Node && task->Workflow_ == seen->workflow) {
        seen->madeAgain++;
        if (alive) seen->madeAgainAlive++;
    }
    return 1;
}

} // namespace

// A workflow let go while a long loop in it unwinds (its tasks cancelled as an unload cancels
// them, then every holder letting go, as the page, the run and the manager do at unload): the
// loop's steps set aside as records are made again one pass after another, each with no node
// through which the workflow could tell it that it goes. A loop run by an entry is held by the
// entry's event until the entry ends, after the last record is made again; a loop whose first
// task was made and started without one is held by its steps made again, so that an observer of
// their end that asks for their workflow (the engine's analytics do) never reaches a freed one.
TEST_F(LifecycleTest, AWorkflowLetGoWhileItsLoopUnwindsOutlivesEveryStepMadeAgain) {
    const char* const plain = R"({"poll": {"type": "Poll", "missing": "wait"}, "wait": {"success": "note"},
        "note": {"success": "poll"}})";
    for (const bool byEvent : {true, false}) {
        if (!workflow) {
            ASSERT_EQ(Workflow_Create(&workflow), 1);
            Workflow_SetPrintCallback(workflow, this, CaptureLine);
        }
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Workflow_RegisterTaskHandler(workflow, &kPollType);
        Define(plain);
        g_roundsLeft = 1000;
        g_lastFails = false;
        int starts = 0;
        auto onStart = [](void* user, const char*, const char*, const char*, Dictionary*) -> int64_t {
            (*static_cast<int*>(user))++;
            return 1;
        };
        NotificationCenter_AddObserver("Task", "Start", &starts, onStart);
        Task* entry = nullptr;
        const size_t before = ends.size();
        if (byEvent) {
            ASSERT_EQ(Workflow_RunTask(workflow, "poll", nullptr, nullptr, nullptr), 1);
        } else {
            ASSERT_EQ(Workflow_CreateTask(workflow, "poll", nullptr, nullptr, &entry), 1);
            Task_AddRef(entry);
            Task_Start(entry);
        }
        for (int i = 0; i < 4000 && starts < 120; i++) Pass();
        ASSERT_GE(starts, 120) << byEvent;
        // Records stand for most of the steps: the workflow holds a few rounds' nodes.
        EXPECT_LT(workflow->TaskCount, (uint32_t)starts / 2) << byEvent;
        Unwinding seen{workflow->Header.InstanceId, workflow};
        NotificationCenter_AddObserver("Task", "Complete", &seen, OnUnwoundStep);
        Workflow_CancelTasks(workflow);
        // Let go once the unwinding is under way: steps made again wait for their next pass.
        for (int i = 0; i < 4000 && seen.ends < 20; i++) Pass();
        ASSERT_GE(seen.ends, 20) << byEvent;
        ASSERT_LT(seen.ends, starts / 2) << byEvent;
        Workflow_Release(&workflow);
        for (int i = 0; i < 4000 && (byEvent ? ends.size() == before : !Task_IsCompleted(entry)); i++) Pass();
        Pump(40);
        NotificationCenter_RemoveObserver("Task", "Complete", &seen, OnUnwoundStep);
        NotificationCenter_RemoveObserver("Task", "Start", &starts, onStart);
        g_roundsLeft = 0;
        // Every step that started ended, once.
        EXPECT_EQ(seen.ends, starts) << byEvent;
        // Steps made again ended after the workflow was let go, each with the workflow alive.
        EXPECT_GT(seen.madeAgain, 0) << byEvent;
        EXPECT_EQ(seen.madeAgainAlive, seen.madeAgain) << byEvent;
        if (byEvent) {
            ASSERT_EQ(ends.size(), before + 1);
            EXPECT_EQ(seen.alive, seen.ends);
        } else {
            EXPECT_EQ(Task_IsCompleted(entry), 1);
            Task_Release(&entry);
        }
        EXPECT_EQ(Class_ConvertFromInstanceId(seen.id.c_str()), nullptr) << byEvent;
    }
}
