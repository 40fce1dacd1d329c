// What the WorkflowManager derives from outcomes: availability, dependencies between workflows,
// overall progress, the status report and the task notifications it re-publishes.
#include "tests/workflow/workflow_manager_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/runtime/time.h"
#include "tests/support/trace_text.h"

namespace {

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ManagerEnvironment);

const char* const kProduct = R"({"load": {}, "state": {"hold": true}, "install": {"hold": true},
    "uninstall": {}, "update": {}, "repair": {}, "launch": {}, "start": {}, "unload": {}})";

using Lines = std::vector<std::string>;

// The names of a list, sorted and joined by ",".
std::string Sorted(Dictionary* list) {
    std::vector<std::string> names;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) {
        const char* text = nullptr;
        if (Dictionary_ItemGetStringPtr(list, item, &text) && text) names.push_back(text);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST_F(ManagerTest, OutcomesDecideWhichEntryTasksAreOffered) {
    Workflow* full = Load(kProduct);
    Workflow* bare = Load(R"({"load": {}, "install": {}})");
    Passes(10);
    struct Case {
        Workflow* workflow;
        const char* name;
        uint32_t successful;
        const char* info; // null: no information
        bool updateBefore;
        const char* expected;
    } cases[] = {
        {full, "state", 1, "{}", false, "launch,repair,uninstall"},
        {full, "state", 0, R"({"errors": ["x", "Application_NotInstalled"]})", false, "install"},
        {full, "state", 0, R"({"errors": ["Application_RepairRequired", "Application_UpdateRequired"]})", false,
         "repair,uninstall"},
        {full, "state", 0, R"({"errors": ["Application_UpdateRequired"]})", false, "repair,uninstall,update"},
        {full, "state", 0, R"({"errors": ["Other"]})", false, "launch,state"},
        {full, "state", 0, "{}", false, "launch"},
        {full, "state", 0, nullptr, false, "launch"},
        {full, "install", 1, nullptr, false, "launch,repair,uninstall"},
        {full, "install", 0, nullptr, false, "install"},
        {full, "uninstall", 1, nullptr, false, "install"},
        {full, "uninstall", 0, nullptr, false, "repair,uninstall"},
        {full, "update", 1, nullptr, false, "launch,repair,uninstall"},
        {full, "update", 0, nullptr, false, "uninstall,update"},
        {full, "repair", 1, nullptr, true, "launch,repair,uninstall,update"},
        {full, "repair", 0, nullptr, false, "repair,uninstall"},
        {full, "start", 1, nullptr, false, "launch,repair"},
        {full, "start", 0, nullptr, false, "repair"},
        {full, "LAUNCH", 0, nullptr, false, "launch,repair"},
        {full, "unload", 1, nullptr, false, ""},
        {full, "other", 0, nullptr, false, "launch"},
        {bare, "state", 1, "{}", false, ""},
    };
    for (const Case& c : cases) {
        const char* id = WorkflowManager_IdOf(c.workflow);
        WorkflowManager_ClearTaskAvailability(c.workflow);
        WorkflowManager_SetTaskAvailability(c.workflow, "launch", 1);
        WorkflowManager_SetTaskAvailability(c.workflow, "launch", 1);
        Dictionary* previous = nullptr;
        Dictionary_EnsureList(GlobalWorkflowManager->PreviousAvailable, id, nullptr, &previous);
        Dictionary_Reset(previous);
        if (c.updateBefore) Dictionary_AddString(previous, nullptr, "update", nullptr);
        Dictionary* info = c.info ? ParseJson(c.info) : nullptr;
        WorkflowManager_UpdateAvailability(c.workflow, info ? Root(info) : nullptr, c.name, c.successful);
        if (info) Dictionary_Release(&info);
        Dictionary* list = nullptr;
        Dictionary_GetListByKey(GlobalWorkflowManager->Available, id, &list);
        EXPECT_EQ(Sorted(list), c.expected) << c.name << " " << c.successful << " " << (c.info ? c.info : "");
    }
}

TEST_F(ManagerTest, AStateThatReportsNotInstalledOffersInstallWithoutPublishingTheSignal) {
    Workflow* a = Load(kProduct);
    // Errors count once the task's start has been seen.
    ASSERT_TRUE(PassUntil([&] { return Json(GlobalWorkflowManager->TaskEntries).find(R"("name":"state")") != std::string::npos; }));
    Task* task = nullptr;
    ASSERT_EQ(Workflow_FindTaskByName(a, "state", &task), 1);
    Task_AddError(task, "%s", "Application_NotInstalled");
    Task_AddError(task, "%s", "Other_Error");
    Task_Complete(task, nullptr);
    ASSERT_TRUE(PassUntil([&] { return Available() == R"({"A":["install"]})"; }));
    Passes(3);
    Lines errors;
    for (const std::string& note : notes)
        if (note.rfind("WorkflowManager/TaskError", 0) == 0) errors.push_back(note);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("status":{"errors":["Other_Error"]})"), std::string::npos) << errors[0];
    const std::string entries = Json(GlobalWorkflowManager->TaskEntries);
    EXPECT_EQ(entries.find("Application_NotInstalled"), std::string::npos) << entries;
    EXPECT_NE(entries.find("\"expireTime\":"), std::string::npos);
    // The entry outlives its completion by ten seconds, then the next pass removes it.
    const double now = Time_GetCurrent();
    WorkflowManager_ExpireTaskEntries(GlobalWorkflowManager, now + 9.0);
    EXPECT_EQ(Json(GlobalWorkflowManager->TaskEntries), entries);
    WorkflowManager_ExpireTaskEntries(GlobalWorkflowManager, now + 10.5);
    EXPECT_EQ(Json(GlobalWorkflowManager->TaskEntries).find("Other_Error"), std::string::npos);
}

// A loop's entries: each step's start shows its arguments; once the same step of the next round
// has started, the entry of the round before keeps no copy of them (the latest one does).
TEST_F(ManagerTest, ALoopsEntriesKeepTheArgumentsOfTheLastRoundOnly) {
    NotificationCenter_AddObserver("WorkflowManager", "TaskStart", this, OnNote);
    Load(R"({"load": {"success": "tick"}, "tick": {"mark": "m", "success": "tock"}, "tock": {"success": "tick"}})");
    auto count = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
        return found;
    };
    auto shown = [&] {
        size_t found = 0;
        for (const std::string& note : notes)
            if (note.rfind("WorkflowManager/TaskStart", 0) == 0) found += count(note, R"("tick":{"mark":"m")");
        return found;
    };
    const bool looped = PassUntil([&] { return shown() >= 4; });
    NotificationCenter_RemoveObserver("WorkflowManager", "TaskStart", this, OnNote);
    ASSERT_TRUE(looped);
    const std::string entries = Json(GlobalWorkflowManager->TaskEntries);
    EXPECT_EQ(count(entries, R"("tick":{"mark":"m")"), 1u) << entries;
    // The waiting rounds of a step that show the same (all of "tick" but the first and the last)
    // share one copy of what they show.
    const std::string shapes = Json(GlobalWorkflowManager->EntryShapes);
    EXPECT_EQ(count(shapes, R"("name":"tick")"), 1u) << shapes;
    // The loop ends: its next step, made and not yet started, is cancelled.
    std::string next;
    auto onCreate = [](void* user, const char*, const char*, const char* id, Dictionary*) -> int64_t {
        *static_cast<std::string*>(user) = id;
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Create", &next, onCreate);
    ASSERT_TRUE(PassUntil([&] { return !next.empty(); }));
    NotificationCenter_RemoveObserver("Task", "Create", &next, onCreate);
    Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(next.c_str()));
    ASSERT_TRUE(Task_ValidHandle(task));
    Task_Cancel(task);
    EXPECT_TRUE(PassUntil([&] { return Json(GlobalWorkflowManager->TaskEntries).find("Task_Error_Cancelled") != std::string::npos; }));
    // Every round completed is shown whole again (its id, name and completion), and no copy stays.
    EXPECT_TRUE(PassUntil([&] { return Json(GlobalWorkflowManager->EntryShapes) == "{}"; }))
        << Json(GlobalWorkflowManager->TaskEntries);
    const std::string ended = Json(GlobalWorkflowManager->TaskEntries);
    EXPECT_GE(count(ended, R"("name":"tick","workflow":)"), 3u) << ended;
    EXPECT_EQ(ended.find(R"("task":"")"), std::string::npos) << ended;
}

// The rounds of a loop held at each "tick": an entry that shows what the round before showed is
// shared, one that shows more stays whole, and every round is told of whole (its own id, name and
// what it gained), whether a late error or its completion.
TEST_F(ManagerTest, ALoopsSharedEntriesAreToldOfWhole) {
    struct Seen {
        std::vector<std::string> ticks;
    } seen;
    // Each round's task is held, as a page that acts on it later holds it: a step of a loop two
    // rounds back that nobody holds waits as a record, with no task to reach by its id.
    auto onStart = [](void* user, const char*, const char*, const char* id, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "tick") == 0) {
            static_cast<Seen*>(user)->ticks.push_back(id);
            Task_AddRef(static_cast<Task*>(Class_ConvertFromInstanceId(id)));
        }
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &seen, onStart);
    for (const char* kind : {"TaskComplete", "TaskError"}) NotificationCenter_AddObserver("WorkflowManager", kind, this, OnNote);
    Load(R"({"load": {"success": "tick"}, "tick": {"hold": true, "success": "tock"}, "tock": {"success": "tick"}})");
    auto task = [&](size_t round) { return static_cast<Task*>(Class_ConvertFromInstanceId(seen.ticks[round].c_str())); };
    auto shapes = [&] { return Json(GlobalWorkflowManager->EntryShapes); };
    for (size_t round = 0; round < 5; round++) {
        ASSERT_TRUE(PassUntil([&] { return seen.ticks.size() > round; })) << round;
        Passes(2);
        // The first and the fourth rounds publish a status of their own: their entries are not the others'.
        if (round == 0 || round == 3) Task_SetStatusString(task(round), "phase", "own");
        if (round < 4) Task_Complete(task(round), nullptr);
    }
    Passes(3);
    // Rounds 1 and 2 share one copy; rounds 0 and 3 are whole.
    EXPECT_NE(shapes().find(R"("count":2)"), std::string::npos) << shapes();
    const std::string entries = Json(GlobalWorkflowManager->TaskEntries);
    for (size_t round : {0, 3})
        EXPECT_NE(entries.find(R"("task":")" + seen.ticks[round] + R"(","status":{)"), std::string::npos) << entries;
    // A late error of a shared round is told with the round's whole entry.
    Task_AddError(task(1), "Test_Error_Late");
    ASSERT_TRUE(PassUntil([&] {
        for (const std::string& note : notes)
            if (note.rfind("WorkflowManager/TaskError", 0) == 0 && note.find("Test_Error_Late") != std::string::npos)
                return true;
        return false;
    }));
    for (const std::string& note : notes) {
        if (note.rfind("WorkflowManager/TaskError", 0) == 0 && note.find("Test_Error_Late") != std::string::npos) {
            EXPECT_NE(note.find(R"("type":"Step","name":"tick","workflow":)"), std::string::npos) << note;
        }
    }
    EXPECT_NE(shapes().find(R"("count":1)"), std::string::npos) << shapes();
    // An error heard of with no status before it (a peer's) is told with its whole entry too.
    NotificationCenter_Fire("Task", "Error", seen.ticks[2].c_str(), nullptr);
    ASSERT_TRUE(PassUntil([&] {
        for (const std::string& note : notes)
            if (note.rfind("WorkflowManager/TaskError", 0) == 0 && note.find(seen.ticks[2]) != std::string::npos)
                return true;
        return false;
    }));
    // The loop ends: every round's completion carries its whole entry, and no copy stays.
    Task_Cancel(task(4));
    ASSERT_TRUE(PassUntil([&] { return shapes() == "{}"; })) << shapes();
    ASSERT_TRUE(PassUntil([&] {
        size_t ended = 0;
        for (const std::string& note : notes) ended += note.rfind("WorkflowManager/TaskComplete", 0) == 0;
        return ended >= 9;
    }));
    for (size_t round = 0; round < seen.ticks.size(); round++) {
        const std::string whole = R"("type":"Step","name":"tick","workflow":)";
        size_t told = 0;
        for (const std::string& note : notes)
            if (note.rfind("WorkflowManager/TaskComplete", 0) == 0 && note.find(seen.ticks[round]) != std::string::npos) {
                told++;
                EXPECT_NE(note.find(whole), std::string::npos) << round << " " << note;
            }
        EXPECT_EQ(told, 1u) << round;
    }
    NotificationCenter_RemoveObserver("Task", "Start", &seen, onStart);
    for (const char* kind : {"TaskComplete", "TaskError"}) NotificationCenter_RemoveObserver("WorkflowManager", kind, this, OnNote);
    for (size_t round = 0; round < seen.ticks.size(); round++) {
        Task* held = task(round);
        Task_Release(&held);
    }
}

TEST_F(ManagerTest, OverallProgressAveragesActiveTasksAndAnyNegativeValueWins) {
    Workflow* a = Load(R"({"load": {}, "install": {"hold": true}})");
    Workflow* b = Load(R"({"load": {}, "install": {"hold": true}})");
    Passes(10);
    auto progress = [&] {
        Tick();
        Passes(3);
        const size_t at = status.find("\"progress\":");
        return at == std::string::npos ? std::string("none") : status.substr(at + 11, status.find(',', at) - at - 11);
    };
    EXPECT_EQ(WorkflowManager_SetProgress(a, "install", 0.5), 0); // not active yet
    WorkflowManager_QueueTask(a, "install");
    WorkflowManager_QueueTask(b, "install");
    EXPECT_EQ(progress(), "0");
    EXPECT_EQ(WorkflowManager_SetProgress(a, "install", 0.5), 1);
    EXPECT_EQ(WorkflowManager_SetProgressInterop(WorkflowManager_IdOf(b), "install", 1.0), 1);
    EXPECT_EQ(WorkflowManager_SetProgress(a, "state", 0.9), 0);
    EXPECT_EQ(WorkflowManager_SetProgressInterop("nope", "install", 0.9), 0);
    ManagerLines();
    EXPECT_EQ(progress(), "75");
    EXPECT_EQ(ManagerLines(), Lines{"WorkflowManager - Overall Progress - 0.75 (2)"});
    WorkflowManager_SetProgress(b, "install", -1.0);
    EXPECT_EQ(progress(), "-1");
    // Figures beyond the whole or beyond 32 bits stay in range.
    WorkflowManager_SetProgress(b, "install", 7.5);
    EXPECT_EQ(progress(), "75");
    WorkflowManager_SetProgress(b, "install", -1e30);
    EXPECT_EQ(progress(), "-2147483648");
    // A task's reported figure becomes its workflow's progress.
    Task* task = nullptr;
    ASSERT_EQ(Workflow_FindTaskByName(b, "install", &task), 1);
    Dictionary* info = ParseJson(R"({"overallProgress": 0.25})");
    NotificationCenter_Fire("Task", "Status", reinterpret_cast<const char*>(task), Root(info));
    Dictionary_Release(&info);
    EXPECT_EQ(progress(), "37");
    Finish(a, "install");
    Finish(b, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
    EXPECT_EQ(progress(), "-2");
}

TEST_F(ManagerTest, StatusReportNamesActiveAvailableQueuedAndDependencies) {
    Workflow* a = Load(R"({"load": {}, "install": {"hold": true}})");
    Workflow* b = Load(R"({"load": {}, "install": {"hold": true}})");
    Passes(10);
    Identify(a, "a");
    Identify(b, "b");
    WorkflowManager_AddDependency("b", "a");
    WorkflowManager_SetMaximumActiveTasks(1);
    WorkflowManager_SetTaskAvailability(b, "install", 1);
    WorkflowManager_QueueTask(a, "install");
    WorkflowManager_QueueTask(b, "install");
    Passes(3);
    EXPECT_EQ(status, R"({"progress":0,"active":{"A":"install"},"available":{"A":null,"B":[]},)"
                      R"("dependencies":{"b":"a"},"queued":{"B":["install"]},"queuedDependencies":{},)"
                      R"("workflowId":{"A":"a","B":"b"}})");
}

TEST_F(ManagerTest, AnInstallWaitsForTheInstallOfTheWorkflowItDependsOn) {
    Workflow* a = Load(kProduct);
    Workflow* b = Load(kProduct);
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"A":"state","B":"state"})"; }));
    Passes(3);
    Finish(a, "state", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
    Finish(b, "state", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
    ASSERT_TRUE(PassUntil([&] { return Available() == R"({"A":["install"],"B":["install"]})"; }));
    Identify(a, "a");
    Identify(b, "b");
    WorkflowManager_AddDependency("a", "b");
    ManagerLines();
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 1);
    EXPECT_EQ(ManagerLines(), (Lines{"WorkflowManager - Dependency - Queue - b -  B (install)",
                                     "WorkflowManager - Task Queue - B - Wait - install",
                                     "WorkflowManager - Task Queue - A - Wait - install"}));
    Pass();
    EXPECT_EQ(Active(), R"({"B":"install"})");
    Passes(5);
    EXPECT_EQ(Active(), R"({"B":"install"})");
    Finish(b, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"A":"install"})"; }));
}

// A workflow that unloads while the entry a dependant queued for it waits takes that entry with
// it: it could never start.
TEST_F(ManagerTest, ADependencyEntryWaitingGoesWithItsWorkflowsUnload) {
    Workflow* a = Load(kProduct);
    Workflow* b = Load(kProduct);
    Workflow* c = Load(kProduct);
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"A":"state","B":"state","C":"state"})"; }));
    Passes(3);
    for (Workflow* workflow : {a, b, c})
        Finish(workflow, "state", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
    ASSERT_EQ(WorkflowManager_SetMaximumActiveTasks(1), 1);
    Identify(a, "a");
    Identify(b, "b");
    WorkflowManager_AddDependency("a", "b");
    // C's install holds the one ordinary slot: B's install, queued for A, waits.
    ASSERT_EQ(WorkflowManager_QueueTask(c, "install"), 1);
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"C":"install"})"; }));
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 1);
    Passes(3);
    ASSERT_NE(Json(GlobalWorkflowManager->DependencyQueue), "{}");
    const int unloads = completed["unload"];
    ASSERT_EQ(Workflow_QueueTask(b, "unload", nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(PassUntil([&] { return completed["unload"] == unloads + 1; }));
    Passes(3);
    EXPECT_EQ(Json(GlobalWorkflowManager->DependencyQueue), "{}");
    Finish(c, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"A":"install"})"; }));
    Finish(a, "install");
}

TEST_F(ManagerTest, WithHardDependencyAFailedInstallFailsTheWorkflowsThatDependOnIt) {
    Workflow* a = Load(kProduct);
    Workflow* b = Load(kProduct);
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"A":"state","B":"state"})"; }));
    Passes(3);
    Finish(a, "state", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
    Finish(b, "state", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
    Identify(a, "a");
    Identify(b, "b");
    WorkflowManager_AddDependency("a", "b");
    WorkflowManager_SetHardDependency(1);
    WorkflowManager_QueueTask(a, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"B":"install"})"; }));
    Finish(b, "install", R"({"successful": false})");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
    Passes(3);
    EXPECT_EQ(Named(Json(GlobalWorkflowManager->TaskQueue)), "{}");
    EXPECT_EQ(Named(Json(GlobalWorkflowManager->Failed)), R"({"A":"install","B":"install"})");
    EXPECT_EQ(Available(), R"({"A":["install"],"B":["install"]})");
    Dictionary* workflowStatus = nullptr;
    Workflow_GetStatusDictionaryHandle(a, &workflowStatus);
    EXPECT_NE(Json(workflowStatus).find("Task_Error_DependencyFailure"), std::string::npos);
}

int g_visits = 0;
int64_t CountVisit(const char*, const char*, Workflow*) {
    g_visits++;
    return 1;
}

TEST_F(ManagerTest, ACycleOfDependenciesIsWalkedOnceAroundAndNeverAgain) {
    Workflow* a = Load(kProduct);
    Workflow* b = Load(kProduct);
    Workflow* c = Load(kProduct);
    Passes(10);
    Identify(a, "a");
    Identify(b, "b");
    Identify(c, "c");
    for (const char* link : {"a>b", "b>c", "c>a", "b>a"}) {
        const std::string text(link);
        WorkflowManager_AddDependency(text.substr(0, 1).c_str(), text.substr(2).c_str());
    }
    for (int mode = 1; mode <= 3; mode++) {
        g_visits = 0;
        EXPECT_EQ(WorkflowManager_WalkDependencyChain(a, mode, "install", CountVisit), 1) << mode;
        // b and c each once along a>b>c; the links back to a are not followed.
        EXPECT_EQ(g_visits, mode == 3 ? 3 : 2) << mode;
    }
    // Failing along the cycle stops too.
    EXPECT_EQ(WorkflowManager_WalkDependencyChain(a, 3, "install", WorkflowManager_FailDependenciesEnum), 1);
}

TEST_F(ManagerTest, WorkflowsThatDependOnEachOtherDoNotWaitForEachOtherForEver) {
    Workflow* a = Load(R"({"load": {}, "install": {}})");
    Workflow* b = Load(R"({"load": {}, "install": {}})");
    Workflow* c = Load(R"({"load": {}, "install": {"hold": true}})");
    Passes(10);
    Identify(a, "a");
    Identify(b, "b");
    WorkflowManager_AddDependency("a", "b");
    WorkflowManager_AddDependency("b", "a");
    WorkflowManager_SetMaximumActiveTasks(1);
    WorkflowManager_QueueTask(c, "install");
    WorkflowManager_QueueTask(a, "install");
    WorkflowManager_QueueTask(b, "install");
    EXPECT_EQ(Named(Json(GlobalWorkflowManager->TaskQueue)), R"({"A":{"install":{}},"B":{"install":{}}})");
    Finish(c, "install");
    ASSERT_TRUE(PassUntil([&] { return completed["install"] == 3; }));
}

} // namespace

namespace {

// The manager's task notifications of a loop as a page receives them, one line each with all they
// carry: ids (32 hex digits) named by their first appearance, the time an entry expires left out.
struct TaskNotes {
    std::map<std::string, std::string> labels;
    std::string lines;
    size_t count = 0;
};

int64_t OnManagerTask(void* user, const char*, const char* name, const char*, Dictionary* info) {
    TaskNotes* notes = static_cast<TaskNotes*>(user);
    Dictionary* copy = nullptr;
    Dictionary_Create(&copy);
    if (info) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_RemoveByKey(copy, "expireTime");
    std::string text = DictionaryAsJson(copy);
    Dictionary_Release(&copy);
    std::string named;
    for (size_t at = 0; at < text.size();) {
        size_t end = at;
        while (end < text.size() && end - at < 32 && isxdigit((unsigned char)text[end]) && !isupper((unsigned char)text[end]))
            end++;
        if (end - at == 32 && (end == text.size() || !isxdigit((unsigned char)text[end]))) {
            const std::string id = text.substr(at, 32);
            auto found = notes->labels.find(id);
            if (found == notes->labels.end())
                found = notes->labels.emplace(id, "#" + std::to_string(notes->labels.size() + 1)).first;
            named += found->second;
            at = end;
        } else {
            named += text[at++];
        }
    }
    notes->lines += std::string(name) + " " + named + "\n";
    notes->count++;
    return 1;
}

} // namespace

// Twenty rounds of a loop run by the manager, then its next step cancelled: every task
// notification the manager publishes, with the entry it carries, in order, held byte for byte
// (a count of lines and a digest of the text; the whole is printed when it differs).
TEST_F(ManagerTest, ALongLoopsTaskNotificationsAreAsBefore) {
    TaskNotes notes;
    const char* kinds[] = {"TaskStart", "TaskComplete", "TaskError", "TaskStatus", "TaskWarning"};
    for (const char* kind : kinds) NotificationCenter_AddObserver("WorkflowManager", kind, &notes, OnManagerTask);
    int ticks = 0;
    auto onStart = [](void* user, const char*, const char*, const char*, Dictionary* info) -> int64_t {
        const char* name = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "name", &name) && name && strcmp(name, "tick") == 0)
            (*static_cast<int*>(user))++;
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Start", &ticks, onStart);
    Load(R"({"load": {"success": "tick"}, "tick": {"mark": "m", "success": "tock"},
             "tock": {"success": "tick", "complete": "after"}, "after": {}})");
    ASSERT_TRUE(PassUntil([&] { return ticks >= 20; }));
    NotificationCenter_RemoveObserver("Task", "Start", &ticks, onStart);
    std::string next;
    auto onCreate = [](void* user, const char*, const char*, const char* id, Dictionary*) -> int64_t {
        *static_cast<std::string*>(user) = id;
        return 1;
    };
    NotificationCenter_AddObserver("Task", "Create", &next, onCreate);
    ASSERT_TRUE(PassUntil([&] { return !next.empty(); }));
    NotificationCenter_RemoveObserver("Task", "Create", &next, onCreate);
    Task* task = static_cast<Task*>(Class_ConvertFromInstanceId(next.c_str()));
    ASSERT_TRUE(Task_ValidHandle(task));
    Task_Cancel(task);
    ASSERT_TRUE(PassUntil([&] {
        return completed["load"] > 0 && Json(GlobalWorkflowManager->EntryShapes) == "{}";
    }));
    Passes(20);
    for (const char* kind : kinds) NotificationCenter_RemoveObserver("WorkflowManager", kind, &notes, OnManagerTask);
    EXPECT_EQ(notes.count, 127u);
    EXPECT_EQ(TraceDigest(notes.lines), 17039310599262934674ull) << notes.lines;
}
