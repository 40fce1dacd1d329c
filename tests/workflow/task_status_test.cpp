// Tests of the Task object's status and error lists: the ignore rule, repeated errors, error maps,
// identifiers from lower-layer codes, the status window and the list copies.
#include "tests/workflow/task_fixture.h"

#include "core/runtime/memory.h"

#include <atomic>
#include <thread>

namespace {

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new TaskEnvironment);
const bool g_bounded = BoundEveryTest();

TEST_F(TaskTest, IgnoreErrorSuppressesWhatItNames) {
    const struct {
        const char* ignore;
        const char* error;
        bool kept;
    } cases[] = {
        {"true", "Task_Error_MissingArg", false},
        {"true", "Task_Error_InvalidArg", false},
        {"[\"Task_Error_MissingArg\"]", "Task_Error_MissingArg", false},
        {"[\"Task_Error_MissingArg\"]", "Task_Error_InvalidArg", true},
        {"false", "Task_Error_MissingArg", true},
        {"\"Task_Error_MissingArg\"", "Task_Error_MissingArg", true},
    };
    for (const auto& c : cases) {
        const std::string document = std::string("{\"t\": {\"ignoreError\": ") + c.ignore + "}}";
        Task* task = Load(document.c_str(), "t", {"Error"});
        Task_Start(task);
        lines.clear();
        fired.clear();
        EXPECT_EQ(Task_AddError(task, "%s", c.error), 1);
        EXPECT_EQ(Task_HasError(task, c.error), c.kept) << c.ignore << " " << c.error;
        EXPECT_EQ(fired.size(), c.kept ? 1u : 0u);
        const std::string line = std::string("Error - ") + c.error + (c.kept ? "\n" : " (Ignored)");
        EXPECT_TRUE(Printed(line)) << line;
    }
}

TEST_F(TaskTest, SameErrorTwiceIsListedOnceButAnnouncedTwice) {
    Task* task = Load("{\"t\": {}}", "t", {"Error"});
    Task_Start(task);
    Task_AddError(task, "Task_Error_%s", "InvalidArg");
    Task_AddError(task, "Task_Error_InvalidArg");
    EXPECT_EQ(Errors(task), "Task_Error_InvalidArg");
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_NE(fired[1].find("\"message\":\"Task_Error_InvalidArg\""), std::string::npos) << fired[1];
    uint32_t count = 0;
    Task_GetErrorCount(task, &count);
    EXPECT_EQ(count, 1u);
}

TEST_F(TaskTest, ErrorMapPicksTheIdentifierOfTheCode) {
    const struct {
        const char* document;
        int32_t code;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"{\"t\": {\"errorMap\": {\"5\": \"Disk_Error_Full\"}}}", 5, "Task_Error_InvalidArg", "Disk_Error_Full"},
        {"{\"t\": {\"errorMap\": {\"5\": \"Disk_Error_Full\"}}}", 6, "Task_Error_InvalidArg", ""},
        {"{\"t\": {}}", 6, "Task_Error_InvalidArg", "Task_Error_InvalidArg"},
        {"{\"t\": {}}", 6, nullptr, ""},
    };
    for (const auto& c : cases) {
        Task* task = Load(c.document, "t");
        Task_Start(task);
        EXPECT_EQ(Task_AddErrorFromMap(task, c.code, c.fallback), 1);
        EXPECT_EQ(Errors(task), c.expected) << c.document << " " << c.code;
    }
}

TEST_F(TaskTest, CodesBecomeIdentifiers) {
    const struct {
        int32_t code, extended;
        const char* expected;
    } cases[] = {
        {964, -123456789, "Platform_Error_-123456789"}, // a code in no platform class
        {987, 10, "Json_Error_Authenticate"},
        {987, 4242, "Json_Error_4242"},
        {-77777, 0, "WebGet_Error_-77777"},
        {951, 0, "WebGet_Error_DNS"},
    };
    for (const auto& c : cases) {
        Task* task = Load("{\"t\": {}}", "t");
        Task_Start(task);
        Task_AddErrorFromCode(task, c.code, c.extended);
        EXPECT_EQ(Errors(task), c.expected);
    }
}

TEST_F(TaskTest, StatusValuesAreKeptOnlyWhileRunning) {
    Task* task = Load("{\"t\": {}}", "t", {"Status"});
    Task_SetStatus(task, "before");
    EXPECT_FALSE(Dictionary_ContainsKey(Task_GetStatusDictionaryHandle(task), "status"));
    Task_Start(task);
    Task_SetProgress(task, 42);
    Task_SetStatus(task, "running");
    double progress = 0;
    Dictionary_GetFloat64ByKey(Task_GetStatusDictionaryHandle(task), "progress", &progress);
    EXPECT_EQ(progress, 42);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], "Status:{\"status\":\"before\"}");
}

// What anyone publishes as a running task's status is kept (progress reports other tasks'
// figures), through one observer of every task: no key of the task's own waits in the centre with
// it, and none of theirs stays when no task is left. A status is made when first asked for.
TEST_F(TaskTest, OneObserverKeepsTheStatusOfEveryRunningTask) {
    auto blocks = [] {
        uint32_t count = 0;
        Memory_GetCount(&count);
        return count;
    };
    Task *task = nullptr, *other = nullptr;
    ASSERT_EQ(Task_Create(&task), 1);
    ASSERT_EQ(Task_Create(&other), 1);
    const uint32_t before = blocks();
    Task_GetStatusDictionaryHandle(other);
    EXPECT_GT(blocks(), before);
    char id[40];
    Task_GetInstanceId(task, id, sizeof(id));
    Task_Start(task);
    Task_Start(other);
    NotificationKey* key = nullptr;
    EXPECT_EQ(NotificationCenter_Find("Task", "Status", id, &key), 0);
    const struct {
        const char* published;
        Task* sender;
        const char* kept;
    } rows[] = {
        {R"({"progress": 7})", nullptr, R"("progress":7)"},
        {R"({"status": "own"})", task, R"("progress":7,"status":"own")"},
    };
    for (const auto& row : rows) {
        Dictionary* info = ParseJson(row.published);
        if (row.sender)
            Task_SetStatusWithDictionary(task, Root(info));
        else
            NotificationCenter_Fire("Task", "Status", id, Root(info));
        Dictionary_Release(&info);
        EXPECT_EQ(DictionaryAsJson(Task_GetStatusDictionaryHandle(task)), row.kept) << row.published;
    }
    EXPECT_EQ(DictionaryAsJson(Task_GetStatusDictionaryHandle(other)), "");
    Task_Complete(task, nullptr);
    Pump();
    NotificationCenter_FireWithJSON("Task", "Status", id, R"({"late": 1})");
    EXPECT_EQ(DictionaryAsJson(Task_GetStatusDictionaryHandle(task)), R"("progress":7,"status":"own")");
    Task_Release(&task);
    Task_Release(&other);
    Pump();
    EXPECT_EQ(NotificationCenter_Find("Task", "Status", nullptr, &key), 0);
}

// Errors of a task that never started still count: its cancel must not read as a success.
TEST_F(TaskTest, ErrorsBeforeStartAreKept) {
    Task* task = Load("{\"t\": {}}", "t", {"Complete"});
    Task_AddError(task, "Task_Error_MissingArg");
    EXPECT_EQ(Task_HasError(task, "Task_Error_MissingArg"), 1);
    Task* other = Load("{\"u\": {}}", "u", {"Complete"});
    EXPECT_EQ(Task_Cancel(other), 1);
    Pump();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NE(fired[0].find("\"successful\":false,\"cancelled\":true"), std::string::npos) << fired[0];
}

TEST_F(TaskTest, ClearAndCopyLists) {
    Task* task = Load("{\"t\": {}}", "t", {"Error"});
    Task_Start(task);
    Task_AddError(task, "A_Error_One");
    Task_AddError(task, "A_Error_Two");
    char text[64];
    EXPECT_EQ(Task_GetError(task, 1, text, sizeof(text)), 1);
    EXPECT_STREQ(text, "A_Error_Two");
    EXPECT_EQ(Task_GetError(task, 2, text, sizeof(text)), 0);

    Dictionary* target = ParseJson("{\"errors\": [\"Old_Error_X\"]}");
    documents.push_back(target);
    Dictionary* empty = ParseJson("{\"errors\": []}");
    documents.push_back(empty);
    Task_CopyErrors(task, Root(empty), Root(target));
    EXPECT_EQ(DictionaryAsJson(target), "{\"errors\":[\"Old_Error_X\"]}");
    Task_CopyErrors(task, nullptr, Root(target));
    EXPECT_EQ(DictionaryAsJson(target), "{\"errors\":[\"A_Error_One\",\"A_Error_Two\"]}");

    fired.clear();
    Task_ClearErrors(task);
    EXPECT_EQ(Task_HasError(task, nullptr), 0);
    EXPECT_EQ(fired, std::vector<std::string>{"Error:{\"errors\":[]}"});
}

TEST_F(TaskTest, WarningsAreListedAndAnnounced) {
    Task* task = Load("{\"t\": {\"ignoreError\": true}}", "t", {"Warning"});
    Task_Start(task);
    Task_AddWarning(task, "disk %d%% full", 90);
    EXPECT_EQ(Task_HasWarning(task, "disk 90% full"), 1);
    EXPECT_TRUE(Printed("Warning - disk 90% full"));
    EXPECT_EQ(fired, std::vector<std::string>{"Warning:{\"message\":\"disk 90% full\"}"});
}

// An error's "detail" is the whole last line the task printed before it, whatever the lines
// before it were (longer, shorter, the longest a line can be); an error line is no detail.
TEST_F(TaskTest, AnErrorCarriesTheLastLinePrintedBeforeIt) {
    const std::string longest(TASK_DETAIL_SIZE - 1, 'x');
    const struct {
        std::vector<std::string> printed;
        const char* detail; // null: none
    } cases[] = {
        {{}, nullptr},
        {{"url argument not defined"}, "url argument not defined"},
        {{"a much longer line than the next", "short"}, "short"},
        {{"short", "a much longer line than the last"}, "a much longer line than the last"},
        {{longest, "after the longest"}, "after the longest"},
        {{"one", longest}, longest.c_str()},
        {{"one", ""}, nullptr},
    };
    for (const auto& c : cases) {
        Task* task = Load("{\"t\": {}}", "t", {"Error"});
        Task_Start(task);
        for (const std::string& line : c.printed) Task_Print(task, "%s", line.c_str());
        fired.clear();
        Task_AddError(task, "Task_Error_InvalidArg");
        Task_AddError(task, "Task_Error_MissingArg");
        ASSERT_EQ(fired.size(), 2u);
        const std::string detail = c.detail ? "\"detail\":\"" + std::string(c.detail) + "\"" : "\"detail\"";
        EXPECT_EQ(fired[0].find(detail) != std::string::npos, c.detail != nullptr) << fired[0];
        // The line before the second error is the first error's own: no detail.
        EXPECT_EQ(fired[1].find("\"detail\""), std::string::npos) << fired[1];
    }
}

// A task printed through from another thread (a repository's storage worker does) while its
// errors are added: each error carries a line that was printed, whole, or none.
TEST_F(TaskTest, AnErrorReadsALinePrintedOnAnotherThreadWhole) {
    Task* task = Load("{\"t\": {}}", "t", {"Error"});
    Task_Start(task);
    std::atomic<bool> done{false};
    std::thread printer([&] {
        for (int i = 0; i < 20000; i++) {
            const std::string line(i % 2 ? 700 : 3, (char)('a' + i % 26));
            Task_Print(task, "%s", line.c_str());
        }
        done = true;
    });
    int errors = 0;
    while (!done || errors == 0) {
        Task_AddError(task, "Task_Error_InvalidArg");
        errors++;
    }
    printer.join();
    ASSERT_EQ(fired.size(), (size_t)errors);
    for (const std::string& error : fired) {
        const size_t at = error.find("\"detail\":\"");
        if (at == std::string::npos) continue;
        const std::string detail = error.substr(at + 10, error.find('"', at + 10) - at - 10);
        EXPECT_TRUE((detail.size() == 3 || detail.size() == 700) &&
                    detail.find_first_not_of(detail[0]) == std::string::npos)
            << detail.substr(0, 40);
    }
}

// A status is made when first asked for: two threads asking a fresh task at once get the one same
// dictionary (a second made at that instant would be lost with what was written to it).
TEST_F(TaskTest, TwoThreadsAskingAFreshTaskForItsStatusGetTheSameOne) {
    for (int round = 0; round < 500; round++) {
        Task* task = nullptr;
        ASSERT_EQ(Task_Create(&task), 1);
        std::atomic<int> ready{0};
        Dictionary* seen[2] = {nullptr, nullptr};
        auto ask = [&](int which) {
            ready++;
            while (ready < 2) {}
            seen[which] = Task_GetStatusDictionaryHandle(task);
        };
        std::thread other(ask, 1);
        ask(0);
        other.join();
        ASSERT_NE(seen[0], nullptr);
        ASSERT_EQ(seen[0], seen[1]) << "round " << round;
        Task_Release(&task);
    }
}

// The line goes with its task: a task that printed lines of every length leaves no block behind.
TEST_F(TaskTest, ATaskLetsGoOfItsLastLine) {
    auto blocks = [] {
        uint32_t count = 0;
        Memory_GetCount(&count);
        return count;
    };
    auto run = [this](const std::vector<std::string>& printed) {
        Task* task = nullptr;
        ASSERT_EQ(Task_Create(&task), 1);
        for (const std::string& line : printed) Task_Print(task, "%s", line.c_str());
        Task_Release(&task);
        Pump();
    };
    run({"warm"});
    const uint32_t before = blocks();
    run({});
    EXPECT_EQ(blocks(), before);
    run({"short", std::string(TASK_DETAIL_SIZE - 1, 'x'), "", "last"});
    EXPECT_EQ(blocks(), before);
}

// A script's reference holds the task it names, and only that one, until the script lets go; a
// reference to what is no task (a gone task, another object) changes nothing.
TEST_F(TaskTest, AScriptsReferenceHoldsTheTaskItNames) {
    auto live = [](const std::string& id) { return Class_ConvertFromInstanceId(id.c_str()) != nullptr; };
    auto reference = [](const std::string& id, bool add) {
        Dictionary* info = ParseJson(add ? R"({"addRef": true})" : R"({"addRef": false})");
        NotificationCenter_Fire("NotificationCenter", "Interop", id.c_str(), Root(info));
        Dictionary_Release(&info);
    };
    Task *held = nullptr, *other = nullptr;
    ASSERT_EQ(Task_Create(&held), 1);
    ASSERT_EQ(Task_Create(&other), 1);
    char ids[2][40];
    Task_GetInstanceId(held, ids[0], sizeof(ids[0]));
    Task_GetInstanceId(other, ids[1], sizeof(ids[1]));
    const std::string heldId = ids[0], otherId = ids[1];
    reference(heldId, true);
    // One reference of ours for the script's one, however many tasks are alive.
    EXPECT_EQ(reinterpret_cast<Class*>(held)->RefCount, 2);
    reference("not-an-object", true);
    TaskEvent* event = nullptr;
    TaskEvent_Create(&event);
    char eventId[40];
    TaskEvent_GetInstanceId(event, eventId, sizeof(eventId));
    reference(eventId, true);
    TaskEvent_Release(&event);
    Task_Release(&held);
    Task_Release(&other);
    EXPECT_TRUE(live(heldId));
    EXPECT_FALSE(live(otherId));
    reference(otherId, false);
    EXPECT_TRUE(live(heldId));
    reference(heldId, false);
    EXPECT_FALSE(live(heldId));
    // With no task left, nothing of theirs stays in the centre.
    Pump();
    NotificationKey* key = nullptr;
    EXPECT_EQ(NotificationCenter_Find("NotificationCenter", "Interop", nullptr, &key), 0);
}

TEST_F(TaskTest, TypeOfATaskWithoutInterfaceAborts) {
    InstallTestAbortHook();
    Task* task = Load("{\"t\": {}}", "t");
    EXPECT_DEATH(Task_GetType(task), "Assertion failed \\(Task->Interface != NULL\\)\nTask interface is not set");
}

} // namespace
