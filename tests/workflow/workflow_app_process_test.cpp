// The running engine context: the pump and its status report, the worker's end after a
// disconnect, restart and implode requests, the crash path and null out-pointers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/time.h"
#include "tests/support/abort_hook.h"
#include "tests/support/dictionary_text.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_app_internal.h"

namespace {

// One notification as Record saw it: its instance string and its info as JSON text.
struct Seen {
    std::string sender;
    std::string info;
};
// Global because Record is a plain function registered with a null user pointer.
std::vector<Seen> g_seen;

int64_t Record(void*, const char*, const char*, const char* instance, Dictionary* info) {
    // The info is merged into a fresh dictionary, so a null info still produces the JSON of an
    // empty dictionary.
    Dictionary* copy = nullptr;
    Dictionary_Create(&copy);
    if (info) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
    // A null instance is stored as "".
    g_seen.push_back({instance ? instance : "", DictionaryAsJson(copy)});
    Dictionary_Release(&copy);
    return 1;
}

class WorkflowAppProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Death tests re-run the test binary in the child instead of forking the current state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(WorkflowApp_Init("workflow_app_process.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
        InstallTestAbortHook();
        g_seen.clear();
    }
    void TearDown() override {
        // Observers come off before the context is removed, so Record sees nothing after the test
        // ends.
        for (auto& w : watched) NotificationCenter_RemoveObserver(w.first.c_str(), w.second.c_str(), nullptr, Record);
        EXPECT_EQ(WorkflowApp_Remove(nullptr), 1);
    }
    std::vector<std::pair<std::string, std::string>> watched;
    // Each watched pair is remembered for TearDown to remove.
    void Watch(const char* type, const char* name) {
        watched.emplace_back(type, name);
        NotificationCenter_AddObserver(type, name, nullptr, Record);
    }
    void Passes(int count) {
        for (int i = 0; i < count; i++) WorkflowApp_Process();
    }
    // The next pass rebuilds the status, as if a second had gone by.
    void SecondLater() { GlobalWorkflowApp->NextStatusTime = 0; }
    // The instance id is the sender of Status notifications, as the first test checks.
    std::string InstanceId() {
        char id[64];
        WorkflowApp_GetInstanceId(id, sizeof(id));
        return id;
    }
};

} // namespace

TEST_F(WorkflowAppProcessTest, StatusIsPublishedFirstThenOnlyOnChangeAtMostOncePerSecond) {
    Watch("WorkflowApp", "Status");
    // Three passes give exactly one Status, which is published on the first pass.
    Passes(3);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].sender, InstanceId());
    // Every one of these keys must appear in the published JSON, quoted as a key.
    for (const char* key : {"localReadBytes", "localWriteBytes", "localReadSpeed", "localMaxWriteSpeed",
                            "localReadBandwidth", "remoteWriteBytes", "remoteMaxReadSpeed", "remoteWriteBandwidth"})
        EXPECT_NE(g_seen[0].info.find(std::string("\"") + key + "\""), std::string::npos) << key << g_seen[0].info;

    // Nothing changed: a second later there is nothing to publish.
    SecondLater();
    // Even with the second reset, an unchanged status is not published again.
    Passes(2);
    EXPECT_EQ(g_seen.size(), 1u);

    // A change waits for the second to pass.
    ASSERT_EQ(WorkflowApp_SetLocalReadBandwidth(4096), 1);
    // The changed limit stays unpublished while the second has not yet passed.
    Passes(3);
    EXPECT_EQ(g_seen.size(), 1u);
    SecondLater();
    Passes(2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_NE(g_seen[1].info.find("\"localReadBandwidth\":4096"), std::string::npos) << g_seen[1].info;
    // Setting the read limit leaves the write limit at 0 in the report.
    EXPECT_NE(g_seen[1].info.find("\"localWriteBandwidth\":0"), std::string::npos) << g_seen[1].info;
}

// What a loop that sleeps until the status is next rebuilt is told: due at once before the first
// pass, then a second after the pass that rebuilt it.
TEST_F(WorkflowAppProcessTest, NextStatusTimeIsASecondAfterThePassThatRebuiltIt) {
    // Starts at -1, so the checks below fail unless the call writes it.
    double time = -1;
    ASSERT_EQ(WorkflowApp_GetNextStatusTime(&time), 1);
    EXPECT_LE(time, Time_GetCurrent());
    const double before = Time_GetCurrent();
    Passes(1);
    const double after = Time_GetCurrent();
    ASSERT_EQ(WorkflowApp_GetNextStatusTime(&time), 1);
    // The due time must lie between one second after the time read before the pass and one second
    // after the time read after it.
    EXPECT_GE(time, before + 1);
    EXPECT_LE(time, after + 1);
}

TEST_F(WorkflowAppProcessTest, LimitsKeepTheOtherDirectionAndArriveByNotification) {
    // Both remote limits are set first, so the notification that changes one of them can be seen
    // to leave the other alone.
    ASSERT_EQ(WorkflowApp_SetRemoteWriteBandwidth(7000), 1);
    ASSERT_EQ(WorkflowApp_SetRemoteReadBandwidth(3000), 1);
    // Limits also arrive as WorkflowApp notifications whose info names only the direction being
    // changed.
    NotificationCenter_FireWithJSON("WorkflowApp", "LocalLimit", "x", "{\"writeBandwidth\": 9000}");
    NotificationCenter_FireWithJSON("WorkflowApp", "RemoteLimit", "x", "{\"readBandwidth\": 0}");
    int32_t read = -1, write = -1;
    WorkflowApp_GetRemoteReadBandwidth(&read);
    WorkflowApp_GetRemoteWriteBandwidth(&write);
    EXPECT_EQ(read, 0);
    // The remote write limit is still 7000 after the notification set the read limit to 0.
    EXPECT_EQ(write, 7000);
    WorkflowApp_GetLocalReadBandwidth(&read);
    WorkflowApp_GetLocalWriteBandwidth(&write);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(write, 9000);
}

TEST_F(WorkflowAppProcessTest, DisconnectEndsTheWorkerOnThePumpsNextPass) {
    NotificationEndPoint* endpoint = nullptr;
    ASSERT_EQ(WorkflowApp_GetNotificationEndPointHandle(&endpoint), 1);
    EXPECT_EQ(WorkflowApp_IsDisconnected(), 0);
    EXPECT_EQ(WorkflowApp_IsActive(), 0);
    // The endpoint's pointer is the notification's instance, which is how the context tells its
    // own endpoint's disconnect apart.
    NotificationCenter_Fire("NotificationEndPoint", "Disconnected", reinterpret_cast<const char*>(endpoint), nullptr);
    // Seen, but only the pump decides that the worker may end.
    EXPECT_EQ(WorkflowApp_IsDisconnected(), 0);
    Passes(1);
    // Only after a pass does the worker count as disconnected.
    EXPECT_EQ(WorkflowApp_IsDisconnected(), 1);
}

TEST(WorkflowAppProcessLifeTest, WithoutAContextTheWorkerCountsAsDisconnectedAndIdle) {
    // With no context, IsDisconnected answers 1 and IsActive and IsBusy answer 0.
    EXPECT_EQ(WorkflowApp_IsDisconnected(), 1);
    EXPECT_EQ(WorkflowApp_IsActive(), 0);
    EXPECT_EQ(WorkflowApp_IsBusy(), 0);
    double time = -1;
    // Without a context the call returns 0 and writes 0.
    EXPECT_EQ(WorkflowApp_GetNextStatusTime(&time), 0);
    EXPECT_EQ(time, 0);
}

TEST_F(WorkflowAppProcessTest, AddAsksTheRunServiceOnALaterPass) {
    Watch("WorkflowRun", "Start");
    ASSERT_EQ(WorkflowApp_Add("https://example.test/flow.yaml"), 1);
    // Add only queues the request; no WorkflowRun Start is fired within the call.
    EXPECT_TRUE(g_seen.empty());
    Passes(2);
    ASSERT_EQ(g_seen.size(), 1u);
    // The request is fired once, from "Global", with the url as its only key.
    EXPECT_EQ(g_seen[0].sender, "Global");
    EXPECT_EQ(g_seen[0].info, "\"url\":\"https://example.test/flow.yaml\"");
}

TEST_F(WorkflowAppProcessTest, RestartArgumentsAppendWithOneBlankAndFeedTheMacro) {
    char text[WORKFLOWAPP_ARGUMENTS_SIZE];
    ASSERT_EQ(WorkflowApp_AppendRestartArguments("--open=a"), 1);
    ASSERT_EQ(WorkflowApp_AppendRestartArguments("--elevated"), 1);
    WorkflowApp_GetRestartArguments(text, sizeof(text));
    // Each append after the first adds a single blank before the new text.
    EXPECT_STREQ(text, "--open=a --elevated");
    // The {RestartArguments} macro expands to the same text.
    WorkflowApp_ExpandString("run {RestartArguments}", text, sizeof(text));
    EXPECT_STREQ(text, "run --open=a --elevated");
    // After the text is emptied, the next append adds no leading blank.
    WorkflowApp_SetRestartArguments("");
    WorkflowApp_AppendRestartArguments("x");
    WorkflowApp_GetRestartArguments(text, sizeof(text));
    EXPECT_STREQ(text, "x");
}

TEST_F(WorkflowAppProcessTest, ImplodeNamesTheRunningExecutable) {
    char path[WORKFLOWAPP_PATH_SIZE];
    WorkflowApp_GetImplodePath(path, sizeof(path));
    // The implode path is empty until Implode is called.
    EXPECT_STREQ(path, "");
    ASSERT_EQ(WorkflowApp_Implode(), 1);
    WorkflowApp_GetImplodePath(path, sizeof(path));
    char restart[WORKFLOWAPP_PATH_SIZE];
    WorkflowApp_GetRestartPath(restart, sizeof(restart));
    EXPECT_STRNE(path, "");
    // Implode takes the current restart path as the implode path.
    EXPECT_STREQ(path, restart);
}

// A program to restart or a folder to remove that names a location nobody named is not taken
// (a page's setRestartPath, an Implode's path): the earlier one stays.
TEST_F(WorkflowAppProcessTest, ARestartOrImplodeAtALocationWithoutItsFolderIsRefused) {
    char before[WORKFLOWAPP_PATH_SIZE], path[WORKFLOWAPP_PATH_SIZE];
    // The values that the refused calls below must leave unchanged.
    ASSERT_EQ(WorkflowApp_SetRestartPath("/opt/q/run"), 1);
    ASSERT_EQ(WorkflowApp_SetImplodePath("/opt/q/old"), 1);
    WorkflowApp_GetRestartPath(before, sizeof(before));
    EXPECT_STREQ(before, "/opt/q/run");
    // A workflow-directory macro, an environment macro for an unset variable and a LocalStorage
    // macro are each refused, returning 0 and keeping the earlier path.
    for (const char* given : {"{workflowDirectory}/run", "{Env:QVR_NO_SUCH_VARIABLE}/run", "/x/{LocalStorage}"}) {
        EXPECT_EQ(WorkflowApp_SetRestartPath(given), 0) << given;
        WorkflowApp_GetRestartPath(path, sizeof(path));
        EXPECT_STREQ(path, "/opt/q/run") << given;
        EXPECT_EQ(WorkflowApp_SetImplodePath(given), 0) << given;
        WorkflowApp_GetImplodePath(path, sizeof(path));
        EXPECT_STREQ(path, "/opt/q/old") << given;
    }
    // A braced word such as {notes} is not refused.
    EXPECT_EQ(WorkflowApp_SetRestartPath("/opt/{notes}/run"), 1);
    // What the restart hands the program, word by word as it splits them (a page's
    // setRestartArguments): the earlier text stays.
    char arguments[WORKFLOWAPP_ARGUMENTS_SIZE];
    ASSERT_EQ(WorkflowApp_SetRestartArguments("--open=\"a b\" {notes}"), 1);
    // The same three macro forms make SetRestartArguments return 0 and keep the earlier text, even
    // when they are in quotes or after '='.
    for (const char* given : {"{workflowDirectory}/run.sh", "-x \"{Env:QVR_NO_SUCH_VARIABLE}\"", "a --b={LocalStorage}"}) {
        EXPECT_EQ(WorkflowApp_SetRestartArguments(given), 0) << given;
        WorkflowApp_GetRestartArguments(arguments, sizeof(arguments));
        EXPECT_STREQ(arguments, "--open=\"a b\" {notes}") << given;
    }
}

TEST_F(WorkflowAppProcessTest, CrashAndNullOutPointersStopTheProcess) {
    // Crash aborts with "Crashing" in its message.
    EXPECT_DEATH(WorkflowApp_Crash(), AbortRegex("Crashing"));
    uint32_t* nowhere = nullptr;
    // A null out-pointer stops the process with "Pointer is NULL".
    EXPECT_DEATH(WorkflowApp_GetExitCode(nowhere), "Pointer is NULL");
    double* never = nullptr;
    EXPECT_DEATH(WorkflowApp_GetRunningTime(never), "Pointer is NULL");
}
