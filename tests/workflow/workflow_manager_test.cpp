// The WorkflowManager's queue, limits, flow, adds and unloading, driven through real workflows
// and main-loop passes.
#include "tests/workflow/workflow_manager_fixture.h"

#include "core/runtime/time.h"

namespace {

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ManagerEnvironment);

const char* const kHeldState = R"({"load": {}, "state": {"hold": true}, "unload": {}})";
const char* const kHeldInstall = R"({"load": {}, "install": {"hold": true}, "update": {"hold": true}, "unload": {}})";

std::vector<std::string> g_callbacks;
int64_t RecordCallback(void*, void* argument) {
    g_callbacks.push_back("{" + DictionaryAsJson(static_cast<Dictionary*>(argument)) + "}");
    return 1;
}

using Lines = std::vector<std::string>;

TEST_F(ManagerTest, FiveStateTasksRunFourAtOnceAndAFreedSlotIsRefilledAtTheNextPass) {
    for (int i = 0; i < 5; i++) Load(kHeldState);
    // Each load ends on its own thread and queues its state task once its end is heard. The
    // manager's passes wait until all five are queued, so that the first pass finds them all,
    // however far apart a busy machine ends the loads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t queued = 0;
    while (WorkflowManager_GetQueuedTaskCount(&queued) == 1 && queued < 5 && std::chrono::steady_clock::now() < end) {
        WorkflowApp_Process();
        Thread_Wait(1);
    }
    ASSERT_EQ(queued, 5u);
    ASSERT_TRUE(PassUntil([&] { return WorkflowManager_ActiveStateCount(GlobalWorkflowManager) == 4; }));
    Passes(5);
    EXPECT_EQ(Active(), R"({"A":"state","B":"state","C":"state","D":"state"})");
    EXPECT_EQ(ManagerLines(), (Lines{"WorkflowManager - Task Queue - A - Wait - state",
                                     "WorkflowManager - Task Queue - B - Wait - state",
                                     "WorkflowManager - Task Queue - C - Wait - state",
                                     "WorkflowManager - Task Queue - D - Wait - state",
                                     "WorkflowManager - Task Queue - E - Wait - state",
                                     "WorkflowManager - Task Queue - A - Ready - state (1/4)",
                                     "WorkflowManager - Task Queue - B - Ready - state (2/4)",
                                     "WorkflowManager - Task Queue - C - Ready - state (3/4)",
                                     "WorkflowManager - Task Queue - D - Ready - state (4/4)"}));
    // State tasks are not ordinary ones: no activation.
    for (const std::string& note : notes) EXPECT_EQ(note.find("Activate"), std::string::npos) << note;
    Finish(workflows[1], "state");
    // The pass that frees B's slot starts E.
    ASSERT_TRUE(PassUntil([&] { return Active().find("\"B\"") == std::string::npos; }));
    EXPECT_EQ(Active(), R"({"A":"state","C":"state","D":"state","E":"state"})");
}

// A queued name waits as written: the task started at its turn is the one queued ("#i", not "i").
TEST_F(ManagerTest, AQueuedNameIsStartedAsWritten) {
    const char* doc = R"({"load": {}, "install": {"hold": true}, "##i": {"hold": true}, "i": {}, "unload": {}})";
    Workflow* a = Load(doc);
    Workflow* b = Load(doc);
    Passes(10);
    ASSERT_EQ(WorkflowManager_SetQueueTaskNames("install,#i"), 1);
    ASSERT_EQ(WorkflowManager_SetMaximumActiveTasks(1), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(b, "#i"), 1);
    Passes(4);
    Finish(a, "install");
    ASSERT_TRUE(PassUntil([&] { return Active().find("\"B\"") != std::string::npos; }, 40)) << Active();
    EXPECT_EQ(Active(), R"({"B":"#i"})");
    Finish(b, "#i");
}

TEST_F(ManagerTest, WithOneOrdinarySlotASecondInstallWaitsOnceAndActivationEdgesAreAnnounced) {
    Workflow* a = Load(kHeldInstall);
    Workflow* b = Load(kHeldInstall);
    Passes(10);
    ASSERT_EQ(WorkflowManager_SetMaximumActiveTasks(1), 1);
    ManagerLines();
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(b, "install"), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(b, "install"), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 0); // already active
    uint32_t count = 0;
    EXPECT_EQ(WorkflowManager_GetQueuedTaskCount(&count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ManagerLines(), (Lines{"WorkflowManager - Task Queue - A - Ready - install (1/1)",
                                     "WorkflowManager - Task Queue - B - Wait - install"}));
    Passes(6);
    EXPECT_EQ(notes, (Lines{"WorkflowManager/Activate:", R"(Workflow/Status:{"queued":true,"queuedDependencies":false})",
                            R"(Workflow/Status:{"queued":false})"}));
    notes.clear();
    Finish(a, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"B":"install"})"; }));
    Finish(b, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
    Passes(3);
    EXPECT_EQ(notes, (Lines{"WorkflowManager/Activate:", R"(Workflow/Status:{"queued":false})",
                            "WorkflowManager/Deactivate:"}));
}

// A workflow that unloads while an entry of it waits in the queue takes the entry with it: the
// queue would otherwise keep it, walked on every pass, for the process's life.
TEST_F(ManagerTest, AnEntryWaitingInTheQueueGoesWithItsWorkflowsUnload) {
    Workflow* a = Load(kHeldInstall);
    Workflow* b = Load(kHeldInstall);
    Passes(10);
    ASSERT_EQ(WorkflowManager_SetMaximumActiveTasks(1), 1);
    ASSERT_EQ(WorkflowManager_QueueTask(a, "install"), 1);
    ASSERT_EQ(WorkflowManager_QueueTask(b, "install"), 1);
    ASSERT_EQ(WorkflowManager_QueueTask(b, "update"), 1);
    Passes(3);
    EXPECT_EQ(Named(Json(GlobalWorkflowManager->TaskQueue)), R"({"B":{"install":{}},"B":{"update":{}}})");
    const int unloads = completed["unload"];
    ASSERT_EQ(Workflow_QueueTask(b, "unload", nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(PassUntil([&] { return completed["unload"] == unloads + 1; }));
    Passes(3);
    EXPECT_EQ(Json(GlobalWorkflowManager->TaskQueue), "{}");
    Finish(a, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
}

TEST_F(ManagerTest, TheFirstDefinedCandidateIsQueuedAndUnknownIdsAreRefused) {
    Workflow* a = Load(kHeldInstall);
    Workflow* b = Load(R"({"load": {}})");
    Workflow* c = Load(R"({"load": {}, "install": {}})");
    Passes(10);
    EXPECT_EQ(WorkflowManager_QueueTask(a, " repair , update "), 1);
    EXPECT_EQ(Active(), R"({"A":"update"})");
    EXPECT_EQ(WorkflowManager_QueueTask(b, "repair,update"), 0);
    const std::string id = WorkflowManager_IdOf(c);
    struct Case {
        int64_t result;
        int64_t expected;
    } cases[] = {
        {WorkflowManager_QueueTaskInterop("no-such-workflow", "install"), 0},
        {WorkflowManager_QueueTaskWithMacrosInterop("", "install", "{}"), 0},
        {WorkflowManager_RunTaskInterop("no-such-workflow", "install"), 0},
        {WorkflowManager_RunTaskWithMacrosInterop(nullptr, "install", nullptr), 0},
        {WorkflowManager_QueueTaskWithMacrosInterop(id.c_str(), "install", "{not json"), 1},
    };
    for (const Case& row : cases) EXPECT_EQ(row.result, row.expected);
    Finish(a, "update");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
}

ManagerDocuments& Documents() {
    static ManagerDocuments documents;
    return documents;
}

// The workflow ids a table of the manager keys (or, for a list, holds), in its order.
std::string Keys(Dictionary* table) {
    std::string keys;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(table, &item); item; Dictionary_ItemGetNext(table, item, &item)) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (Dictionary_ItemGetKeyPtr(table, item, &key) && key && key[0]) keys += std::string(key) + " ";
        else if (Dictionary_ItemGetStringPtr(table, item, &value) && value) keys += std::string(value) + " ";
    }
    return keys;
}

const char* const kServedInstall = R"({"install": {"type": "Step", "hold": true}, "unload": {"type": "Step"}})";

TEST_F(ManagerTest, HigherPriorityIsPoppedFirstAndEqualPrioritiesKeepArrivalOrder) {
    ASSERT_TRUE(Documents().Nginx->Running());
    Workflow* a = Served(Documents(), "a.json", kServedInstall, "a");
    Workflow* b = Served(Documents(), "b.json", kServedInstall, "b", R"(, "priority": 0)");
    Workflow* c = Served(Documents(), "c.json", kServedInstall, "c");
    Workflow* d = Served(Documents(), "d.json", kServedInstall, "d", R"(, "priority": 10)");
    ASSERT_TRUE(a && b && c && d);
    WorkflowManager_SetMaximumActiveTasks(1);
    for (Workflow* workflow : {a, b, c, d}) EXPECT_EQ(WorkflowManager_QueueTask(workflow, "install"), 1);
    EXPECT_EQ(Named(Json(GlobalWorkflowManager->TaskQueue)), R"({"D":{"install":{}},"B":{"install":{}},"C":{"install":{}}})");
    Finish(a, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"D":"install"})"; }));
    Finish(d, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"B":"install"})"; }));
    Finish(b, "install");
    ASSERT_TRUE(PassUntil([&] { return Active() == R"({"C":"install"})"; }));
    Finish(c, "install");
}

TEST_F(ManagerTest, AddsAskForARunAndTheirCallbackGetsTheRegisteredWorkflow) {
    g_callbacks.clear();
    struct Case {
        const char* text;
        int64_t result;
        const char* line;
    } cases[] = {
        {"{\"url\": ", 0, "WorkflowManager - Add - Failed to parse json"},
        {"{}", 0, "WorkflowManager - Add info must contain url"},
        {R"({"url": 5, "x": [1]})", 0, "WorkflowManager - Add info must contain url"},
        {R"(["a", 1])", 0, "WorkflowManager - Add info must contain url"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorkflowManager_AddJSON(c.text, nullptr, RecordCallback), c.result) << c.text;
        EXPECT_EQ(ManagerLines(), Lines{c.line}) << c.text;
    }
    EXPECT_EQ(WorkflowManager_AddInterop("nope", "cb"), 0);
    std::vector<std::string> willLoad;
    WorkflowManager_SetWillLoadCallback(&willLoad, [](const char* url, void* user) -> int64_t {
        static_cast<std::vector<std::string>*>(user)->push_back(url);
        return 1;
    });
    const std::string one = Documents().Put("one.json", R"({"unload": {"type": "Step"}})");
    const std::string two = Documents().Put("two.json", R"({"unload": {"type": "Step"}})");
    EXPECT_EQ(WorkflowManager_AddJSON(("{\"one\": {\"url\": \"" + one + R"(", "authenticate": false, "id": "w1",
                                        "dependencies": ["w2", 7]}, "two": {"url": ")" + two +
                                       R"(", "authenticate": false, "callbackId": "own"}, "three": 3})")
                                          .c_str(),
                                      nullptr, RecordCallback),
              1);
    EXPECT_EQ(willLoad, (Lines{one, two}));
    Pass();
    Lines runs;
    for (const std::string& note : notes)
        if (note.rfind("WorkflowRun/", 0) == 0) runs.push_back(note);
    ASSERT_EQ(runs.size(), 2u);
    const std::string prefix = "WorkflowRun/Start:{\"url\":\"" + two + R"(","authenticate":false,"callbackId":"own","cache":"workflow","id":")";
    EXPECT_EQ(runs[1].substr(0, prefix.size()), prefix);
    EXPECT_EQ(runs[1].size(), prefix.size() + 35 + 2) << runs[1];
    // The first run's callback gets its workflow, its arguments and its id's dependency; the
    // second names a callback id of its own, so the callback never hears of it.
    ASSERT_TRUE(PassUntil([&] {
        return g_callbacks.size() == 1 && Json(GlobalWorkflowManager->Loaded).find(',') != std::string::npos;
    }));
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(GlobalWorkflowManager->WorkflowIds, &item); item;
         Dictionary_ItemGetNext(GlobalWorkflowManager->WorkflowIds, item, &item)) {
        const char* key = nullptr;
        const char* value = nullptr;
        Dictionary_ItemGetKeyPtr(GlobalWorkflowManager->WorkflowIds, item, &key);
        Dictionary_ItemGetStringPtr(GlobalWorkflowManager->WorkflowIds, item, &value);
        if (value && std::string(value) == "w1") letters.push_back(key);
    }
    ASSERT_EQ(letters.size(), 1u);
    const std::string callback = Named(g_callbacks[0]);
    EXPECT_NE(callback.find(R"("type":"Workflow","sender":"A","info":{"workflow":"A","task":")"), std::string::npos)
        << callback;
    for (const std::string& part : {"\"url\":\"" + one + "\"", std::string(R"("dependencies":["w2",7])")})
        EXPECT_NE(callback.find(part), std::string::npos) << callback;
    EXPECT_EQ(Json(GlobalWorkflowManager->Dependencies), R"({"w1":"w2"})");
    // Nothing waits any more: the first add's record went with its callback, and the second, whose
    // run never carries the callback's id, made none.
    EXPECT_EQ(GlobalWorkflowManager->AddRecords, nullptr);
}

// An add the run service refuses before any workflow exists (an address too long to read; a run
// that may only go to an elevated worker, with none to take it) reaches the page's callback as a
// failure naming the address and the reason, and its record goes: nothing waits for a start
// that never comes.
TEST_F(ManagerTest, AnAddTheRunServiceRefusesCallsBackWithItsErrorAndLeavesNoRecord) {
    ASSERT_TRUE(Documents().Nginx->Running());
    const std::string served = Documents().Put("refused.json", R"({"unload": {"type": "Step"}})");
    struct Case {
        std::string url;
        const char* extra;
        const char* error;
    } const cases[] = {
        {"http://127.0.0.1:9/" + std::string(65536, 'a'), "", "Task_Error_InvalidArg"},
        {served, ", \"canLocal\": false", "Launch_Error_RunElevated"},
    };
    for (const Case& c : cases) {
        g_callbacks.clear();
        const std::string info = "{\"url\": \"" + c.url + "\", \"authenticate\": false" + c.extra + "}";
        ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, RecordCallback), 1) << c.error;
        ASSERT_NE(GlobalWorkflowManager->AddRecords, nullptr);
        ASSERT_TRUE(PassUntil([&] { return !g_callbacks.empty(); })) << c.error;
        Passes(5);
        ASSERT_EQ(g_callbacks.size(), 1u) << c.error;
        const std::string& told = g_callbacks[0];
        for (const std::string& part : {std::string(R"("type":"Workflow","sender":"","info":{"workflow":"",)"),
                                        "\"url\":\"" + c.url + "\"", R"("errors":[")" + std::string(c.error) + "\""})
            EXPECT_NE(told.find(part), std::string::npos) << c.error << ": " << told.substr(0, 300);
        EXPECT_EQ(GlobalWorkflowManager->AddRecords, nullptr) << c.error;
        EXPECT_EQ(Json(GlobalWorkflowManager->Loaded), "{}") << c.error;
        EXPECT_EQ(Json(GlobalWorkflowManager->WorkflowIds), "{}") << c.error;
    }
}

int g_fetchesFailed = 0;
std::string g_failedRunTask;
int64_t CountFailedFetch(void*, const char*, const char*, const char*, Dictionary* info) {
    uint32_t successful = 1;
    const char* task = nullptr;
    if (info && Dictionary_GetBooleanByKey(info, "successful", &successful) && !successful) {
        g_fetchesFailed++;
        if (Dictionary_GetStringPtrByKey(info, "task", &task) && task) g_failedRunTask = task;
    }
    return 1;
}

// The workflow a recorded add callback names.
std::string SenderOf(const std::string& told) {
    const std::string key = "\"sender\":\"";
    const size_t at = told.find(key);
    return at == std::string::npos ? "" : told.substr(at + key.size(), told.find('"', at + key.size()) - at - key.size());
}

// An address whose fetch failed, added again while its run waits to fetch again: the add joins
// that run (its callback names the run's workflow and the fetch is made again), so the adds keep
// one waiting run, not one each; once the document is there, the fetch an add makes again loads
// it into that workflow. An add that asks something else of the address gets a run of its own.
TEST_F(ManagerTest, AnAddOfAnAddressWhoseRunWaitsAfterAFailedFetchJoinsThatRun) {
    TempDir dir;
    const std::string path = dir.file("late.json");
    const std::string info = "{\"url\": \"file://" + path + "\", \"authenticate\": false}";
    NotificationCenter_AddObserver("WorkflowRun", "Run", nullptr, CountFailedFetch);
    g_fetchesFailed = 0;
    g_callbacks.clear();
    auto loaded = [] {
        uint32_t count = 0;
        Dictionary_ItemGetCount(GlobalWorkflowManager->Loaded, &count);
        return count;
    };
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, RecordCallback), 1);
        ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == i + 1; })) << "add " << i;
        Passes(5);
        ASSERT_EQ(g_callbacks.size(), (size_t)i + 1) << "add " << i;
        EXPECT_EQ(SenderOf(g_callbacks[(size_t)i]), SenderOf(g_callbacks[0])) << g_callbacks[(size_t)i];
        EXPECT_EQ(loaded(), 1u) << "add " << i;
    }
    const std::string first = SenderOf(g_callbacks[0]);
    ASSERT_EQ(first.size(), 32u) << g_callbacks[0];
    EXPECT_EQ(GlobalWorkflowManager->AddRecords, nullptr);

    std::ofstream(path) << R"({"load": {"type": "Step"}, "unload": {"type": "Step"}})";
    const int loads = completed["load"];
    ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return completed["load"] == loads + 1; }));
    ASSERT_EQ(g_callbacks.size(), 4u);
    EXPECT_EQ(SenderOf(g_callbacks[3]), first);
    EXPECT_EQ(g_fetchesFailed, 3);
    EXPECT_EQ(loaded(), 1u);
    EXPECT_NE(WorkflowManager_FindWorkflow(first.c_str()), nullptr);

    // A waiting run is joined only by an add that asks the same of it.
    std::remove(path.c_str());
    const std::string other = "{\"url\": \"file://" + dir.file("other.json") + "\", \"authenticate\": false}";
    ASSERT_EQ(WorkflowManager_AddJSON(other.c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 4; }));
    const std::string asked = "{\"url\": \"file://" + dir.file("other.json") +
                              "\", \"authenticate\": false, \"macros\": {\"a\": \"1\"}}";
    ASSERT_EQ(WorkflowManager_AddJSON(asked.c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 5; }));
    Passes(5);
    ASSERT_EQ(g_callbacks.size(), 6u);
    EXPECT_NE(SenderOf(g_callbacks[5]), SenderOf(g_callbacks[4]));
    EXPECT_EQ(loaded(), 3u);
    // Each joins the run that asked what it asks: not one that asked more, nor the same with
    // another value.
    ASSERT_EQ(WorkflowManager_AddJSON(other.c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 6; }));
    std::string changed = asked;
    changed.replace(changed.find("\"1\""), 3, "\"2\"");
    ASSERT_EQ(WorkflowManager_AddJSON(changed.c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 7; }));
    Passes(5);
    ASSERT_EQ(g_callbacks.size(), 8u);
    EXPECT_EQ(SenderOf(g_callbacks[6]), SenderOf(g_callbacks[4]));
    for (size_t i : {3u, 4u, 5u}) EXPECT_NE(SenderOf(g_callbacks[7]), SenderOf(g_callbacks[i]));
    EXPECT_EQ(loaded(), 4u);
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", nullptr, CountFailedFetch);
}

// An add that joins a waiting run leaves the workflow the id it was started with (what depends on
// that id still finds it); a run cancelled while it waits is joined by no add: its workflow is on
// its way out, and the add gets a run of its own.
TEST_F(ManagerTest, AJoinKeepsTheWorkflowsIdAndACancelledRunIsJoinedByNone) {
    TempDir dir;
    const std::string path = dir.file("kept.json");
    auto info = [&](const char* id) {
        return "{\"url\": \"file://" + path + "\", \"authenticate\": false, \"id\": \"" + id + "\"}";
    };
    NotificationCenter_AddObserver("WorkflowRun", "Run", nullptr, CountFailedFetch);
    g_fetchesFailed = 0;
    g_callbacks.clear();
    ASSERT_EQ(WorkflowManager_AddJSON(info("X").c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 1; }));
    ASSERT_EQ(WorkflowManager_AddJSON(info("Y").c_str(), nullptr, RecordCallback), 1);
    ASSERT_TRUE(PassUntil([&] { return g_fetchesFailed == 2; }));
    Passes(5);
    ASSERT_EQ(g_callbacks.size(), 2u);
    const std::string workflow = SenderOf(g_callbacks[0]);
    EXPECT_EQ(SenderOf(g_callbacks[1]), workflow) << "joined";
    char id[64] = {};
    EXPECT_EQ(Dictionary_GetStringByKey(GlobalWorkflowManager->WorkflowIds, workflow.c_str(), id, sizeof(id)), 1);
    EXPECT_STREQ(id, "X");

    void* run = Class_ConvertFromInstanceId(g_failedRunTask.c_str());
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(Task_ValidHandle(run));
    const int loads = completed["load"];
    EXPECT_EQ(Task_Cancel(static_cast<Task*>(run)), 1);
    ASSERT_EQ(WorkflowManager_AddJSON(info("X").c_str(), nullptr, RecordCallback), 1);
    std::ofstream(path) << R"({"load": {"type": "Step"}, "unload": {"type": "Step"}})";
    ASSERT_TRUE(PassUntil([&] { return completed["load"] == loads + 1; }));
    ASSERT_EQ(g_callbacks.size(), 3u);
    EXPECT_NE(SenderOf(g_callbacks[2]), workflow) << g_callbacks[2];
    EXPECT_NE(WorkflowManager_FindWorkflow(SenderOf(g_callbacks[2]).c_str()), nullptr);
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", nullptr, CountFailedFetch);
}

// The end of a fetch of a run that has its workflow is not an add's: another add of the same
// callback, still waiting for its run, takes only its own run's start.
TEST_F(ManagerTest, AFetchEndOfARunWithItsWorkflowIsNoOtherAddsAnswer) {
    ASSERT_TRUE(Documents().Nginx->Running());
    g_callbacks.clear();
    const std::string url = Documents().Put("answer.json", R"({"unload": {"type": "Step"}})");
    const std::string info = "{\"url\": \"" + url + "\", \"authenticate\": false}";
    ASSERT_EQ(WorkflowManager_AddInterop(info.c_str(), "shared"), 1);
    ASSERT_NE(GlobalWorkflowManager->AddRecords, nullptr);
    // An earlier run of that callback, its workflow made, ends a fetch before this add's start.
    NotificationCenter_FireWithJSON("WorkflowRun", "Run", "earlier",
                                    R"({"task": "earlier", "workflow": "e1", "url": "x", "successful": false,
                                        "arguments": {"callbackId": "shared"}, "errors": ["WorkflowRun_Error_Request"]})");
    EXPECT_NE(GlobalWorkflowManager->AddRecords, nullptr);
    ASSERT_TRUE(PassUntil([&] { return GlobalWorkflowManager->AddRecords == nullptr; }));
    Passes(5);
    uint32_t count = 0;
    Dictionary_ItemGetCount(GlobalWorkflowManager->Loaded, &count);
    EXPECT_EQ(count, 1u);
}

// A page that adds one address again each time its run has ended: every add runs, and each copy
// after the first goes once its run has ended, so the manager keeps one workflow per address
// (and nothing of the copies that went), whatever entry the run ends with.
TEST_F(ManagerTest, AnAddressAddedAgainRunsEachTimeAndKeepsOneCopy) {
    ASSERT_TRUE(Documents().Nginx->Running());
    struct Case {
        const char* name;
        const char* document;
        const char* entry; // the entry whose end ends each add's run
    } const cases[] = {
        {"start", R"({"load": {"type": "Step"}, "start": {"type": "Step"}, "unload": {"type": "Step"}})", "start"},
        {"state", R"({"load": {"type": "Step"}, "state": {"type": "Step"}, "unload": {"type": "Step"}})", "state"},
        {"load only", R"({"load": {"type": "Step"}, "unload": {"type": "Step"}})", "load"},
        {"failing load", R"({"load": {"type": "Step", "fail": true}, "unload": {"type": "Step"}})", "load"},
    };
    constexpr int kAdds = 5;
    for (const Case& c : cases) {
        const std::string url = Documents().Put(std::string(c.name) + ".json", c.document);
        const std::string info = "{\"url\": \"" + url + "\", \"authenticate\": false, \"id\": \"" + c.name +
                                 "\", \"dependencies\": [\"base\"], \"priority\": 3}";
        const int unloads = completed["unload"];
        std::string first;
        for (int i = 0; i < kAdds; i++) {
            const int ends = completed[c.entry];
            // With a callback, as a page adds: the manager then records the add's id too.
            ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, [](void*, void*) -> int64_t { return 1; }), 1)
                << c.name;
            ASSERT_TRUE(PassUntil([&] { return completed[c.entry] > ends; })) << c.name << " add " << i;
            if (i == 0) first = Json(GlobalWorkflowManager->Loaded);
        }
        ASSERT_TRUE(PassUntil([&] { return completed["unload"] == unloads + kAdds - 1; })) << c.name;
        Passes(5);
        EXPECT_EQ(completed["unload"], unloads + kAdds - 1) << c.name;
        const std::string loaded = Json(GlobalWorkflowManager->Loaded);
        EXPECT_EQ(loaded, first) << c.name;
        for (Dictionary* table :
             {GlobalWorkflowManager->Available, GlobalWorkflowManager->WorkflowIds, GlobalWorkflowManager->Priorities})
            EXPECT_EQ(Keys(table), Keys(GlobalWorkflowManager->Loaded)) << c.name;
    }
    // One copy of each address stays: four addresses, four workflows, each dependency named once.
    uint32_t count = 0;
    Dictionary_ItemGetCount(GlobalWorkflowManager->Loaded, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Json(GlobalWorkflowManager->Dependencies),
              R"({"start":"base","state":"base","load only":"base","failing load":"base"})");
}

// The copy that stays is the first one not leaving: while the first copy unloads, a new add's copy
// stays once its run has ended, and is the one left.
TEST_F(ManagerTest, TheCopyThatStaysIsTheFirstNotOnItsWayOut) {
    ASSERT_TRUE(Documents().Nginx->Running());
    const std::string url = Documents().Put(
        "leaving.json", R"({"load": {"type": "Step"}, "start": {"type": "Step"}, "unload": {"type": "Step", "hold": true}})");
    const std::string info = "{\"url\": \"" + url + "\", \"authenticate\": false}";
    auto loaded = [] {
        std::vector<Workflow*> out;
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(GlobalWorkflowManager->Loaded, &item); item;
             Dictionary_ItemGetNext(GlobalWorkflowManager->Loaded, item, &item)) {
            const char* id = nullptr;
            Dictionary_ItemGetStringPtr(GlobalWorkflowManager->Loaded, item, &id);
            if (Workflow* workflow = WorkflowManager_FindWorkflow(id)) out.push_back(workflow);
        }
        return out;
    };
    ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, nullptr), 1);
    ASSERT_TRUE(PassUntil([&] { return completed["start"] == 1; }));
    ASSERT_EQ(loaded().size(), 1u);
    Workflow* first = loaded()[0];
    ASSERT_EQ(Workflow_QueueTask(first, "unload", nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(PassUntil([&] { return Workflow_IsTaskRunning(first, "unload") == 1; }));
    ASSERT_EQ(WorkflowManager_AddJSON(info.c_str(), nullptr, nullptr), 1);
    ASSERT_TRUE(PassUntil([&] { return completed["start"] == 2; }));
    Passes(10);
    ASSERT_EQ(loaded().size(), 2u);
    Workflow* copy = loaded()[1];
    EXPECT_EQ(Workflow_IsTaskQueued(copy, "unload") || Workflow_IsTaskRunning(copy, "unload"), 0);
    Finish(first, "unload");
    ASSERT_TRUE(PassUntil([&] { return loaded().size() == 1; }));
    EXPECT_EQ(loaded()[0], copy);
    ASSERT_EQ(Workflow_QueueTask(copy, "unload", nullptr, nullptr, nullptr), 1);
    Finish(copy, "unload");
    ASSERT_TRUE(PassUntil([&] { return loaded().empty(); }));

    // Two adds at once, the first copy's run ending while the second is still running: the copy
    // registered first is the one left.
    const std::string twice = Documents().Put(
        "twice.json", R"({"load": {"type": "Step"}, "start": {"type": "Step", "hold": true}, "unload": {"type": "Step"}})");
    const std::string add = "{\"url\": \"" + twice + "\", \"authenticate\": false}";
    ASSERT_EQ(WorkflowManager_AddJSON(add.c_str(), nullptr, nullptr), 1);
    ASSERT_EQ(WorkflowManager_AddJSON(add.c_str(), nullptr, nullptr), 1);
    std::vector<Workflow*> both;
    ASSERT_TRUE(PassUntil([&] {
        both = loaded();
        return both.size() == 2 && Workflow_IsTaskRunning(both[0], "start") && Workflow_IsTaskRunning(both[1], "start");
    }));
    Finish(both[0], "start");
    Passes(10);
    EXPECT_EQ(loaded(), both);
    Finish(both[1], "start");
    ASSERT_TRUE(PassUntil([&] { return loaded().size() == 1; }));
    EXPECT_EQ(loaded()[0], both[0]);
}

// The entries of ended tasks (kept ten seconds for the page) are walked for expiry once a second,
// not on every pass of a busy host, where each pass would cost every task of those ten seconds;
// and the walk still comes when every pass is one that a change asked for.
TEST_F(ManagerTest, EndedTaskEntriesAreWalkedForExpiryOnceASecond) {
    WorkflowManager* manager = GlobalWorkflowManager;
    auto ended = [&](const char* id) {
        Dictionary* entry = nullptr;
        ASSERT_EQ(Dictionary_EnsureDictionary(manager->TaskEntries, id, nullptr, &entry), 1);
        Dictionary_SetFloat64ByKey(entry, "expireTime", Time_GetCurrent() - 60.0);
    };
    auto changedPass = [&] {
        manager->Dirty = 1;
        WorkflowManager_Process();
    };
    ended("first");
    manager->LastExpiry = Time_GetCurrent() - 2.0;
    const double before = Time_GetCurrent();
    changedPass();
    EXPECT_EQ(Dictionary_ContainsKey(manager->TaskEntries, "first"), 0);
    // The walk is dated by the pass that made it.
    EXPECT_GE(manager->LastExpiry, before);
    EXPECT_LE(manager->LastExpiry, Time_GetCurrent());
    // A pass within the second after a walk leaves the entries. A pass that a stalled machine made
    // later than that shows nothing, and the check is made again.
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; attempt++) {
        ended("second");
        const double walked = Time_GetCurrent();
        manager->LastExpiry = walked;
        changedPass();
        if (Time_GetCurrent() - walked >= 1.0) continue;
        EXPECT_EQ(Dictionary_ContainsKey(manager->TaskEntries, "second"), 1);
        checked = true;
    }
    EXPECT_TRUE(checked);
    // A second after the last walk, the next pass walks again.
    manager->LastExpiry = Time_GetCurrent() - 1.0;
    changedPass();
    EXPECT_EQ(Dictionary_ContainsKey(manager->TaskEntries, "second"), 0);
}

// A run announced twice (its "RunStart" heard again) is registered once.
TEST_F(ManagerTest, ARunAnnouncedTwiceIsRegisteredOnce) {
    Workflow* workflow = Load(R"({"load": {}})");
    ASSERT_NE(workflow, nullptr);
    Passes(3);
    const std::string before = Json(GlobalWorkflowManager->Loaded);
    ASSERT_NE(before.find(WorkflowManager_IdOf(workflow)), std::string::npos) << before;
    NotificationCenter_FireWithJSON("WorkflowRun", "RunStart", "again", "{\"workflow\": \"%s\"}",
                                    WorkflowManager_IdOf(workflow));
    EXPECT_EQ(Json(GlobalWorkflowManager->Loaded), before);
}

TEST_F(ManagerTest, UnloadRefusesQueueingAndCallsBackWhenTheLastWorkflowHasGone) {
    g_callbacks.clear();
    char id[40];
    WorkflowManager_GetInstanceId(id, sizeof(id));
    // Nothing loaded: the callback is raised at once.
    EXPECT_EQ(WorkflowManager_Unload(nullptr, RecordCallback), 1);
    ASSERT_EQ(g_callbacks.size(), 1u);
    EXPECT_NE(g_callbacks[0].find(std::string(R"("type":"WorkflowManager","sender":")") + id + R"(","info":{}})"),
              std::string::npos);
    EXPECT_EQ(WorkflowManager_IsUnloading(), 0);

    Workflow* a = Load(R"({"load": {}, "install": {}, "unload": {}})");
    Passes(10);
    EXPECT_EQ(WorkflowManager_Unload(nullptr, RecordCallback), 1);
    EXPECT_EQ(WorkflowManager_IsUnloading(), 1);
    EXPECT_EQ(WorkflowManager_QueueTask(a, "install"), 0);
    ASSERT_TRUE(PassUntil([&] { return g_callbacks.size() == 2; }));
    EXPECT_EQ(WorkflowManager_IsUnloading(), 0);
    EXPECT_EQ(Json(GlobalWorkflowManager->Loaded), "{}");
}

TEST_F(ManagerTest, StateIntervalKeepsThirtySecondsAtLeastAndOnlyMinusOneTurnsItOff) {
    struct Case {
        int32_t given, stored;
    } cases[] = {{0, 30}, {-1, -1}, {45, 45}, {30, 30}, {31, 31}, {-7, 30}};
    for (const Case& c : cases) {
        EXPECT_EQ(WorkflowManager_SetStateInterval(c.given), 1);
        int32_t stored = 0;
        WorkflowManager_GetStateInterval(&stored);
        EXPECT_EQ(stored, c.stored) << c.given;
        EXPECT_EQ(ManagerLines(), Lines{"WorkflowManager - State Interval - " + std::to_string(c.stored)});
    }
}

TEST_F(ManagerTest, TheStateRefreshQueuesStateOrUpdateOnEveryLoadedWorkflowUnlessTurnedOff) {
    Workflow* a = Load(kHeldState);
    Workflow* b = Load(R"({"load": {}, "update": {"hold": true}})");
    Finish(a, "state");
    ASSERT_TRUE(PassUntil([&] { return completed["state"] == 1 && Active() == "{}"; }));
    for (int32_t interval : {-1, 45}) {
        WorkflowManager_SetStateInterval(interval);
        GlobalWorkflowManager->LastStateRefresh -= 46.0;
        Tick();
        Passes(2);
    }
    EXPECT_EQ(Active(), R"({"A":"state","B":"update"})");
    Finish(a, "state");
    Finish(b, "update");
    ASSERT_TRUE(PassUntil([&] { return Active() == "{}"; }));
}

TEST_F(ManagerTest, PrintStateWritesEachTableAfterItsLabelInOrder) {
    WorkflowManager_PrintState();
    const std::string text = TakeLog();
    size_t last = 0;
    for (const char* label : {"Queuable Tasks List", "Progressable Tasks List", "Available Task List", "Queued Task List",
                              "Active Task List", "Active Progress Task List", "Workflow Id List",
                              "Workflow Priority List", "Dependency/Workflow List", "Dependency Task List",
                              "Dependency Task Names List"}) {
        const size_t at = text.find(std::string(label) + "\n", last);
        ASSERT_NE(at, std::string::npos) << label;
        last = at;
    }
    EXPECT_NE(text.find("!uninstall", last), std::string::npos);
}

TEST_F(ManagerTest, FiftyWorkflowsCheckTheirStateInPassesLinearInTheirCount) {
    int budget[2] = {0, 0};
    int index = 0;
    for (int count : {10, 50}) {
        const int before = passes;
        for (int i = 0; i < count; i++) Load(R"({"load": {}, "state": {}})");
        const int done = completed["state"];
        ASSERT_TRUE(PassUntil([&] { return completed["state"] == done + count; }));
        budget[index++] = passes - before;
    }
    RecordProperty("passes10", budget[0]);
    RecordProperty("passes50", budget[1]);
    // Four at a time: about two passes per workflow, never a wait for the clock.
    EXPECT_LE(budget[1], 3 * 50);
    EXPECT_LE(budget[1], 6 * budget[0]);
}

TEST(ManagerWorkerTest, TheWorkerOnlyDrivesEachWorkflowFromLoadToStartToUnload) {
    ASSERT_EQ(WorkflowApp_RemoveMinimal(), 1);
    ASSERT_EQ(WorkflowApp_InitMinimal("prog --wfworker"), 1);
    ASSERT_EQ(WorkflowManager_Init(), 1);
    std::vector<std::string> names;
    struct Recorder {
        static int64_t On(void* user, const char*, const char* name, const char*, Dictionary* info) {
            const char* text = nullptr;
            if (info) Dictionary_GetStringPtrByKey(info, "name", &text);
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(name) + ":" + (text ? text : ""));
            return 1;
        }
    };
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", &names, Recorder::On);
    NotificationCenter_AddObserver("WorkflowManager", "Status", &names, Recorder::On);
    Workflow* workflow = nullptr;
    Workflow_Create(&workflow);
    Workflow_SetPrintCallback(workflow, nullptr, DictionaryTextQuiet);
    Workflow_RegisterTaskHandler(workflow, &StepTaskType);
    Dictionary* document = ParseJson(R"({"load": {"type": "Step"}, "state": {"type": "Step"},
                                         "start": {"type": "Step"}, "unload": {"type": "Step"}})");
    Workflow_LoadDictionary(workflow, Root(document), 1);
    Dictionary_Release(&document);
    Workflow_SetGlobal(workflow, 1);
    Workflow_RunTask(workflow, "load", nullptr, nullptr, nullptr);
    for (int i = 0; i < 60; i++) {
        NotificationCenter_Process();
        EXPECT_EQ(WorkflowManager_Process(), 1);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Complete:load", "Complete:start", "Complete:unload"}));
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &names, Recorder::On);
    NotificationCenter_RemoveObserver("WorkflowManager", "Status", &names, Recorder::On);
    EXPECT_EQ(WorkflowManager_Remove(), 1);
    Workflow_Release(&workflow);
    for (int i = 0; i < 10; i++) NotificationCenter_Process();
    ASSERT_EQ(WorkflowApp_RemoveMinimal(), 1);
    ASSERT_EQ(WorkflowApp_InitMinimal("prog"), 1);
}

} // namespace
