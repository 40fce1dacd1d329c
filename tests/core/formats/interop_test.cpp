// Tests of the script bridge's callback registry and script-context registrations.
#include "core/formats/interop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/certs/authenticate.h"
#include "core/formats/interop_internal.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/thread.h"
#include "core/web/web_get.h"
#include "tests/support/abort_hook.h"
#include "tests/support/log_capture.h"

namespace {

// Prepares the thread and event-queue modules once for the whole test binary, before any test's
// Interop_Init runs, and takes them down in the reverse order after the last test.
class InteropEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // In the threadsafe style, a death test's child re-runs the binary instead of only
        // forking, which matters here because the child starts a worker thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(Thread_Init(), 1);
        ASSERT_EQ(EventQueue_Init(), 1);
    }
    void TearDown() override {
        EventQueue_Remove();
        Thread_Remove();
    }
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

class InteropTest : public ::testing::Test {
  protected:
    // Each test gets a fresh registry, and teardown expects Interop_Remove to succeed, so a test
    // must leave nothing that makes removal fail.
    void SetUp() override { ASSERT_EQ(Interop_Init(), 1); }
    void TearDown() override { EXPECT_EQ(Interop_Remove(), 1); }
};

// Records the most recent call that Remember received, plus a running count of its calls.
struct Seen {
    void* User = nullptr;
    void* Argument = nullptr;
    int32_t Calls = 0;
};

// Stores the user and argument it was called with and bumps the count; returning 7 tells a real
// call apart from the 0 that raising a callback with no function gives.
int64_t Remember(void* user, void* argument) {
    Seen* seen = static_cast<Seen*>(user);
    *seen = {user, argument, seen->Calls + 1};
    return 7;
}

// Script-context function that ignores the text it is handed and reports success.
int64_t ExecuteNothing(void*, InteropExecuteCallback*, const char*, void*) {
    return 1;
}

// Rows: an id is kept as given; a 43-character id is cut to its first 39 characters; a null or
// empty id gets a generated one.
TEST_F(InteropTest, CallbackIdsAreGivenCutOrGenerated) {
    // id, then the id kept (null: a GUID of 32 hex digits)
    const char* cases[][2] = {
        {"observer-1", "observer-1"},
        {"0123456789012345678901234567890123456789ABC", "012345678901234567890123456789012345678"},
        {nullptr, nullptr},
        {"", nullptr}};
    for (const auto& c : cases) {
        InteropCallback* callback = nullptr;
        ASSERT_EQ(Interop_AddCallback(c[0], nullptr, Remember, &callback), 1);
        const std::string id = Interop_GetCallbackId(callback);
        // For generated ids this compares the id with its own leading run of lowercase hex digits,
        // so equality means every character is one of them; the next line checks that there are
        // 32.
        EXPECT_EQ(id, c[1] ? c[1] : id.substr(0, strspn(id.c_str(), "0123456789abcdef")));
        EXPECT_EQ(id.size(), c[1] ? strlen(c[1]) : 32u) << id;
        // Releasing through the pointer's address also sets the caller's pointer to null.
        Interop_ReleaseCallback(&callback);
        EXPECT_EQ(callback, nullptr);
    }
}

TEST_F(InteropTest, LookupIgnoresCaseAndFindsTheFirst) {
    Seen a, b;
    InteropCallback* first = nullptr;
    InteropCallback* second = nullptr;
    Interop_AddCallback("Page.Callback", &a, Remember, &first);
    Interop_AddCallback("page.callback", &b, Remember, &second);
    InteropCallback* found = nullptr;
    // Ids differ only in case here, so the lookup returns the earlier registration; a found
    // callback carries a reference the caller must release.
    EXPECT_EQ(Interop_GetCallbackById("PAGE.CALLBACK", &found), 1);
    EXPECT_EQ(found, first);
    Interop_ReleaseCallback(&found);
    // A miss returns 0 and still clears the out pointer.
    EXPECT_EQ(Interop_GetCallbackById("other", &found), 0);
    EXPECT_EQ(found, nullptr);
    // A released registration is no longer found, even before a pass frees it.
    InteropCallback* keep = first;
    Interop_ReleaseCallback(&keep);
    EXPECT_EQ(Interop_GetCallbackById("page.CALLBACK", &found), 1);
    EXPECT_EQ(found, second);
    Interop_ReleaseCallback(&found);
    Interop_ReleaseCallback(&second);
    EXPECT_EQ(Interop_GetCallbackById("page.callback", &found), 0);
    // The released records have stayed in the registry until now; this pass frees them.
    EXPECT_EQ(Interop_Process(), 1);
}

TEST_F(InteropTest, RaiseCallsTheFunctionWithItsUser) {
    Seen seen;
    int32_t argument = 5;
    InteropCallback* callback = nullptr;
    InteropCallback* empty = nullptr;
    Interop_AddCallback("x", &seen, Remember, &callback);
    Interop_AddCallback("y", &seen, nullptr, &empty);
    EXPECT_EQ(Interop_RaiseCallback(callback, &argument), 7);
    // A callback with no function is not called and gives 0, so Calls stays at 1.
    EXPECT_EQ(Interop_RaiseCallback(empty, &argument), 0);
    EXPECT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.User, &seen);
    EXPECT_EQ(seen.Argument, &argument);
    Interop_ReleaseCallback(&callback);
    Interop_ReleaseCallback(&empty);
}

// Registrations are matched on the pair of user and function: adding the same pair again hands
// back the existing record and the count does not grow.
TEST_F(InteropTest, ExecuteCallbacksAreCountedOncePerUserAndFunction) {
    int32_t one = 0, two = 0;
    InteropExecuteCallback* a = nullptr;
    InteropExecuteCallback* again = nullptr;
    InteropExecuteCallback* b = nullptr;
    EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
    EXPECT_EQ(Interop_AddExecuteCallback(&a, &one, ExecuteNothing), 1);
    EXPECT_EQ(Interop_AddExecuteCallback(&again, &one, ExecuteNothing), 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(Interop_AddExecuteCallback(&b, &two, ExecuteNothing), 1);
    EXPECT_NE(b, a);
    EXPECT_EQ(Interop_GetExecuteCallbackCount(), 2);
    // One removal takes out `a` even though it was added twice, and the pointer is nulled.
    EXPECT_EQ(Interop_RemoveExecuteCallback(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);
    Interop_RemoveExecuteCallback(&b);
    EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
}

TEST_F(InteropTest, ExecuteQueuesTheDictionaryWithAReference) {
    Dictionary* dict = nullptr;
    Dictionary_Create(&dict);
    Dictionary_SetStringByKey(dict, "k", "v");
    InteropCallback* callback = nullptr;
    // Interop_Execute serves as the callback's function, so raising it with a dictionary queues
    // that dictionary and answers 1.
    Interop_AddCallback(nullptr, nullptr, Interop_Execute, &callback);
    EXPECT_EQ(Interop_RaiseCallback(callback, dict), 1);
    EXPECT_EQ(Interop_GetExecuteQueueCount(), 1);
    // The queue holds its own reference: the caller's release leaves the item alive.
    Dictionary_Release(&dict);
    Interop_ReleaseCallback(&callback);
    // Flushing the event queue lets the queued item go, after the caller's reference was already
    // released above.
    EventQueue_Flush(nullptr);
}

TEST_F(InteropTest, ScriptContextsAreForTheMainThreadOnly) {
    // The child installs the abort hook, and adding a script context from a worker thread must end
    // it with the main-thread assertion text.
    EXPECT_DEATH(
        {
            InstallTestAbortHook();
            std::thread worker([] {
                InteropExecuteCallback* e = nullptr;
                Interop_AddExecuteCallback(&e, nullptr, ExecuteNothing);
            });
            worker.join();
        },
        AbortRegex(
            "Assertion failed (Thread_GetMainId() == Thread_GetCurrentId())\nFunction not on main thread"));
}

std::string g_messages;
int32_t g_handovers = 0;
// Appends each text it is handed and counts the handovers, so the test can check both what arrived
// and how often.
int64_t CollectMessages(void*, InteropExecuteCallback*, const char* text, void*) {
    g_messages += text;
    g_handovers++;
    return 1;
}

TEST_F(InteropTest, QueuedMessagesReachEachScriptContextAsOneArray) {
    InteropExecuteCallback* first = nullptr;
    InteropExecuteCallback* second = nullptr;
    int32_t other = 0;
    Interop_AddExecuteCallback(&first, nullptr, CollectMessages);
    Interop_AddExecuteCallback(&second, &other, CollectMessages);
    g_messages.clear();
    g_handovers = 0;
    for (int32_t i = 1; i <= 3; i++) {
        Dictionary* dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetInt32ByKey(dict, "n", i);
        Dictionary_SetStringByKey(dict, "type", "Task");
        Interop_Execute(nullptr, dict);
        // Releasing right after Interop_Execute is allowed because the queue holds its own
        // reference.
        Dictionary_Release(&dict);
    }
    // A single flush hands each context one JSON array of all three dictionaries in queue order,
    // so each context is called once and the text appears twice.
    EventQueue_Flush(nullptr);
    const std::string batch = R"([{"n":1,"type":"Task"},{"n":2,"type":"Task"},{"n":3,"type":"Task"}])";
    EXPECT_EQ(g_messages, batch + batch);
    EXPECT_EQ(g_handovers, 2);
    EXPECT_EQ(Interop_GetExecuteQueueCount(), 0);
    Interop_RemoveExecuteCallback(&first);
    Interop_RemoveExecuteCallback(&second);
}

// Three script contexts "a", "b", "c"; the first one handed the messages removes the contexts
// named in g_removedByFirst, itself among them perhaps.
InteropExecuteCallback* g_contexts[3] = {};
std::string g_removedByFirst;
std::string g_delivered;
int64_t DeliverAndRemove(void* user, InteropExecuteCallback*, const char*, void*) {
    // The user pointer points into the `names` string, so this reads the context's one-letter
    // name.
    const char name = *static_cast<const char*>(user);
    g_delivered += name;
    if (name == 'a')
        for (char victim : g_removedByFirst) Interop_RemoveExecuteCallback(&g_contexts[victim - 'a']);
    return 1;
}

// Tracing the rows: "b" removed by "a" is skipped, giving "ac"; "a" removing itself after its own
// call still lets "b" and "c" run; "bc" leaves only "a".
TEST_F(InteropTest, ContextsRemovedDuringDeliveryAreSkippedNotCalled) {
    static const char names[] = "abc";
    // removed by "a", contexts called
    const char* cases[][2] = {{"", "abc"}, {"b", "ac"}, {"a", "abc"}, {"bc", "a"}, {"ab", "ac"}, {"c", "ab"}};
    for (const auto& c : cases) {
        // The contexts are added again for every row because earlier rows removed some of them;
        // the expected strings show delivery in the order the contexts were added.
        for (int i = 0; i < 3; i++) Interop_AddExecuteCallback(&g_contexts[i], (void*)&names[i], DeliverAndRemove);
        g_removedByFirst = c[0];
        g_delivered.clear();
        Dictionary* dict = nullptr;
        Dictionary_Create(&dict);
        Interop_Execute(nullptr, dict);
        Dictionary_Release(&dict);
        Interop_Process();
        EXPECT_EQ(g_delivered, c[1]) << c[0];
        // Each letter in the removal string takes away one context, so three minus its length
        // remain.
        EXPECT_EQ(Interop_GetExecuteCallbackCount(), 3 - (int32_t)strlen(c[0])) << c[0];
        // Removal nulls a slot, so only the contexts that survived are removed here, and the next
        // row starts with none.
        for (InteropExecuteCallback*& e : g_contexts)
            if (e) Interop_RemoveExecuteCallback(&e);
    }
    EventQueue_Flush(nullptr);
}

TEST_F(InteropTest, CallbackReferencesStopAtTheCeiling) {
    InteropCallback* callback = nullptr;
    Interop_AddCallback("crowded", nullptr, Remember, &callback);
    // Writes the count directly so that the two AddRef calls that follow would carry it past the
    // ceiling.
    callback->RefCount = kInteropCountCeiling - 1;
    InteropCallback* more = Interop_AddRefCallback(Interop_AddRefCallback(callback));
    InteropCallback* found = nullptr;
    // A count that wrapped to 0 would leave the record to the next pass while it is held.
    EXPECT_EQ(Interop_GetCallbackById("crowded", &found), 1);
    Interop_ReleaseCallback(&found);
    Interop_ReleaseCallback(&more);
    Interop_Process();
    // The count stopped at the ceiling rather than wrapping, so the record is still held and
    // survives the pass.
    EXPECT_EQ(Interop_GetCallbackById("crowded", &found), 1);
    EXPECT_EQ(found, callback);
    Interop_ReleaseCallback(&found);
}

TEST_F(InteropTest, AddRefKeepsACallbackThroughOneRelease) {
    int32_t user = 0;
    InteropCallback* callback = nullptr;
    Interop_AddCallback("kept", &user, Remember, &callback);
    // The second reference keeps the record alive through the release and the pass that follow.
    InteropCallback* second = Interop_AddRefCallback(callback);
    Interop_ReleaseCallback(&callback);
    Interop_Process();
    InteropCallback* found = nullptr;
    EXPECT_EQ(Interop_GetCallbackById("kept", &found), 1);
    void* seen = nullptr;
    Interop_GetCallbackUserPtr(found, &seen);
    EXPECT_EQ(seen, &user);
    Interop_ReleaseCallback(&found);
    Interop_ReleaseCallback(&second);
    // Once the last reference goes, the lookup fails at once, even before another pass runs.
    EXPECT_EQ(Interop_GetCallbackById("kept", &found), 0);
}

// A page's calls each register a callback and let it go once answered: a thousand of them leave
// the registry as it was after the next pass, while one still held stays.
TEST_F(InteropTest, ReleasedCallbacksLeaveTheRegistryAtTheNextPass) {
    // Frees records left by earlier work, so the baseline counts only live registrations.
    Interop_Process();
    const int32_t before = Interop_Registry()->Callbacks.Count;
    InteropCallback* held = nullptr;
    Interop_AddCallback("held", nullptr, Remember, &held);
    for (int i = 0; i < 1000; i++) {
        InteropCallback* callback = nullptr;
        Interop_AddCallback(("call-" + std::to_string(i)).c_str(), nullptr, Remember, &callback);
        // Each iteration mimics a call being raised and then answered: one extra reference, then
        // both references released.
        InteropCallback* raised = Interop_AddRefCallback(callback);
        Interop_ReleaseCallback(&callback);
        Interop_ReleaseCallback(&raised);
    }
    Interop_Process();
    // Of the 1001 registrations, only "held" is left after the pass.
    EXPECT_EQ(Interop_Registry()->Callbacks.Count, before + 1);
    InteropCallback* found = nullptr;
    EXPECT_EQ(Interop_GetCallbackById("call-999", &found), 0);
    Interop_ReleaseCallback(&held);
    Interop_Process();
    EXPECT_EQ(Interop_Registry()->Callbacks.Count, before);
}

uint32_t FlagsSeven() {
    return 7;
}
int64_t ApproveAll(const char*) {
    return 1;
}

TEST_F(InteropTest, SetOverrideInstallsTheServicesItKnows) {
    // The function is installed for a name the bridge accepts, and Debug_Flags then answers with
    // it.
    EXPECT_EQ(Interop_SetOverride("debug_flags", reinterpret_cast<void*>(FlagsSeven)), 1);
    EXPECT_EQ(Debug_Flags(), 7u);
    // Restores the debug flags so that later tests see the normal flags.
    Debug_FlagsOverride(nullptr);
    // Services a library only calls, never replaces.
    for (const char* name :
         {"Dictionary_Create", "NotificationCenter_FireWithJSON", "Interop_GenerateInstanceId", "x"})
        EXPECT_EQ(Interop_SetOverride(name, reinterpret_cast<void*>(ApproveAll)), 0) << name;
}

int64_t ApproveNone(const char*) {
    return 0;
}

// Rows: with authentication off and no override, a whitelist miss is logged but allowed, while a
// malformed URL is refused; with it on, the miss is refused; an override decides alone, logs
// nothing and applies even when authentication is off.
TEST_F(InteropTest, UrlAuthorizationWithoutTheWebClient) {
    LogCapture log;
    // authentication, override, URL, answer, logged
    struct Case {
        uint32_t Enabled;
        WebGetAuthorizeFunc Override;
        const char* Url;
        int64_t Answer;
        const char* Logged;
    };
    const Case cases[] = {
        {0, nullptr, "https://host/", 1, "Hostname not found in whitelist (host)"},
        {0, nullptr, "no-slashes", 0, "Malformed url (no-slashes)"},
        {1, nullptr, "https://host/", 0, "Hostname not found in whitelist (host)"},
        {1, ApproveAll, "https://host/", 1, ""},
        {1, ApproveNone, "https://host/", 0, ""},
        {0, ApproveNone, "https://host/", 0, ""},
    };
    // WebGet_Authorize can be replaced by name through the bridge; each row then sets its own
    // override directly.
    EXPECT_EQ(Interop_SetOverride("WebGet_Authorize", reinterpret_cast<void*>(ApproveAll)), 1);
    EXPECT_EQ(WebGet_Authorize("https://host/"), 1);
    for (const Case& c : cases) {
        log.Clear();
        Authenticate_SetEnabled(c.Enabled);
        WebGet_AuthorizeOverride(c.Override);
        EXPECT_EQ(WebGet_Authorize(c.Url), c.Answer) << c.Url << " " << c.Enabled;
        // An empty expected text means the call must log nothing at all.
        if (c.Logged[0])
            EXPECT_NE(log.Text().find(c.Logged), std::string::npos) << log.Text();
        else
            EXPECT_EQ(log.Text(), "");
    }
    // Clears the override and turns authentication back on, so later tests get the default
    // answers.
    WebGet_AuthorizeOverride(nullptr);
    Authenticate_SetEnabled(1);
}

} // namespace
