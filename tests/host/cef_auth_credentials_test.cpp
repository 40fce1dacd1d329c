// Credential questions of the browser engine: the request the broker gets, the answers that
// continue or cancel the engine's callback, and the pending list shared between threads.
#include "host/cef/cef_auth_credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/formats/interop.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/thread.h"
#include "tests/host/cef_fakes.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/log_capture.h"

// The notification centre delivers through the main thread's event queue.
class CentreEnvironment : public ::testing::Environment {
  public:
    // Each init call must return 1 or the whole run stops, since every test needs threads, the
    // event queue and interop before the notification centre can deliver anything.
    void SetUp() override {
        ASSERT_EQ(Thread_Init(), 1);
        ASSERT_EQ(EventQueue_Init(), 1);
        ASSERT_EQ(Interop_Init(), 1);
    }
    // Teardown removes the pieces in the reverse order of their setup, so interop goes first and
    // threads last.
    void TearDown() override {
        Interop_Remove();
        EventQueue_Remove();
        Thread_Remove();
    }
};

// Google Test sets environments up in the order they are added and tears them down in reverse, so
// log capture is running before the centre environment starts and after it ends.
static const auto* const kLogCapture = ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);
const auto* g_centre = ::testing::AddGlobalTestEnvironment(new CentreEnvironment);

namespace {

using Strings = std::vector<std::string>;

// g_lock guards g_requests, which the observer fills on the thread that processes the centre while
// the threaded test's answerer reads it.
std::mutex g_lock;
std::vector<std::pair<std::string, std::string>> g_requests; // (questioner id, request)

// Observer for broker requests: it stores the questioner id (the notification instance) with the
// request info as JSON, or an empty string when no info comes, and returns 1.
int64_t RecordRequest(void*, const char*, const char*, const char* instance, Dictionary* info) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_requests.emplace_back(instance, info ? DictionaryAsJson(info) : "");
    return 1;
}

class CefAuthCredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NotificationCenter_Init();
        // The observer is added before the list is cleared, and it is added with the same
        // arguments that TearDown uses to remove it.
        NotificationCenter_AddObserver("Challenge", "Request", nullptr, RecordRequest);
        g_requests.clear();
    }
    void TearDown() override {
        // Pending questions are cancelled first so that every fake callback is answered and
        // released, then the centre is processed once more before it is removed.
        AuthCredentials_CancelAll();
        NotificationCenter_RemoveObserver("Challenge", "Request", nullptr, RecordRequest);
        NotificationCenter_Process();
        NotificationCenter_Remove();
    }
    // Asks one question and returns the id the broker's answer must name.
    std::string Ask(FakeAuthCallback& callback, uint32_t proxy = 0) {
        // Clearing first makes back() the request of this one question; an empty id means no
        // request was delivered.
        g_requests.clear();
        EXPECT_EQ(AuthCredentials_Get(proxy, "h", 80, "r", &callback), 1);
        NotificationCenter_Process();
        return g_requests.empty() ? "" : g_requests.back().first;
    }
    static void Answer(const std::string& id, const char* json) {
        // The id goes out as the notification instance and the JSON as its info; processing right
        // after delivers it, so the callback has its answer when Answer returns.
        NotificationCenter_FireWithJSON("Challenge", "Response", id.c_str(), "%s", json);
        NotificationCenter_Process();
    }
};

TEST_F(CefAuthCredentialsTest, RequestToTheBroker) {
    FakeAuthCallback proxy, server;
    // A nonzero proxy flag gives filter "webgetproxy" with type 1; the request joins host and port
    // as "proxy.corp:3128".
    EXPECT_EQ(AuthCredentials_Get(1, "proxy.corp", 3128, "Squid", &proxy), 1);
    EXPECT_EQ(AuthCredentials_Get(0, "example.org", 443, nullptr, &server), 1);
    NotificationCenter_Process();
    ASSERT_EQ(g_requests.size(), 2u);
    EXPECT_EQ(g_requests[0].second, R"("filter":"webgetproxy","type":1,"host":"proxy.corp:3128","realm":"Squid")");
    // A null realm is sent as an empty string.
    EXPECT_EQ(g_requests[1].second, R"("filter":"webgetserver","type":0,"host":"example.org:443","realm":"")");
    EXPECT_NE(g_requests[0].first, g_requests[1].first);
    // Each question holds its callback until it is answered.
    EXPECT_EQ(proxy.refs, 2);
    EXPECT_EQ(AuthCredentials_CancelAll(), 1);
    EXPECT_EQ(proxy.Answers(), Strings{"cancel"});
    EXPECT_EQ(server.Answers(), Strings{"cancel"});
    EXPECT_EQ(proxy.refs, 1);
    EXPECT_EQ(server.refs, 1);
}

TEST_F(CefAuthCredentialsTest, Answers) {
    // Credentials continue only when both username and password are present and cancel is not
    // true. An empty password still continues, giving "continue u " with a trailing space; a
    // missing field cancels even when cancel is false.
    const struct {
        const char* response;
        const char* answer;
    } cases[] = {
        {R"({"username":"u","password":"p w"})", "continue u p w"},
        {R"({"username":"u","password":""})", "continue u "},
        {R"({"cancel":true,"username":"u","password":"p"})", "cancel"},
        {R"({"cancel":false,"username":"u"})", "cancel"},
        {R"({"password":"p"})", "cancel"},
        {R"({})", "cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        FakeAuthCallback callback;
        const std::string id = Ask(callback);
        Answer(id, c.response);
        EXPECT_EQ(callback.Answers(), Strings{c.answer});
        // Answering gives the callback back, which brings refs down to 1.
        EXPECT_EQ(callback.refs, 1);
        // A second answer for the same id finds nothing.
        Answer(id, R"({"username":"x","password":"y"})");
        EXPECT_EQ(callback.Answers().size(), 1u);
    }
}

TEST_F(CefAuthCredentialsTest, UnknownIdsAndCancelAll) {
    Dictionary* info = nullptr;
    Dictionary_Create(&info);
    Dictionary_AddString(info, "username", "u", nullptr);
    Dictionary_AddString(info, "password", "p", nullptr);
    // CancelAll returns 1 even when there is no pending list, and a response for an unknown id
    // returns 1 without touching any callback.
    EXPECT_EQ(AuthCredentials_CancelAll(), 1); // nothing pending, no list
    EXPECT_EQ(AuthCredentials_OnResponse(nullptr, "Challenge", "Response", "nobody", info), 1);

    FakeAuthCallback first;
    const std::string id = Ask(first);
    EXPECT_EQ(AuthCredentials_OnResponse(nullptr, "Challenge", "Response", "nobody", info), 1);
    EXPECT_TRUE(first.Answers().empty());
    EXPECT_EQ(AuthCredentials_CancelAll(), 1);
    // A second CancelAll finds the question already gone, so the callback keeps a single "cancel",
    // and a later answer to that id is ignored.
    EXPECT_EQ(AuthCredentials_CancelAll(), 1);
    EXPECT_EQ(first.Answers(), Strings{"cancel"});
    Answer(id, R"({"username":"u","password":"p"})");
    EXPECT_EQ(first.Answers(), Strings{"cancel"});

    // A later question starts a new list.
    FakeAuthCallback second;
    EXPECT_EQ(AuthCredentials_OnResponse(nullptr, "Challenge", "Response", Ask(second).c_str(), info), 1);
    EXPECT_EQ(second.Answers(), Strings{"continue u p"});
    Dictionary_Release(&info);
}

// Questions come from the engine's I/O thread while answers and cancels arrive from others: every
// question gets exactly one answer and gives its callback back.
TEST_F(CefAuthCredentialsTest, QuestionsAnswersAndCancelsOnThreads) {
    // The canceller races the I/O thread only while questions are still being asked. The answerer
    // takes ids in the order they were recorded and keeps going until all 300 have been answered.
    constexpr int kQuestions = 300;
    std::vector<FakeAuthCallback> callbacks(kQuestions);
    std::atomic<bool> asked{false};
    std::thread io([&] {
        for (auto& callback : callbacks) AuthCredentials_Get(0, "h", 80, "r", &callback);
        asked = true;
    });
    std::thread canceller([&] {
        while (!asked) {
            AuthCredentials_CancelAll();
            std::this_thread::yield();
        }
    });
    std::thread answerer([&] {
        Dictionary* info = nullptr;
        Dictionary_Create(&info);
        Dictionary_AddString(info, "username", "u", nullptr);
        Dictionary_AddString(info, "password", "p", nullptr);
        size_t next = 0;
        while (!asked || next < kQuestions) {
            std::string id;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                if (next < g_requests.size()) id = g_requests[next++].first;
            }
            if (!id.empty()) AuthCredentials_OnResponse(nullptr, "Challenge", "Response", id.c_str(), info);
            else if (asked && next >= kQuestions) break;
            else std::this_thread::yield();
        }
        Dictionary_Release(&info);
    });
    // The centre's own thread hands the requests out.
    while (true) {
        // Processing runs outside the guard because RecordRequest takes g_lock itself, and
        // std::mutex is not recursive.
        NotificationCenter_Process();
        std::lock_guard<std::mutex> guard(g_lock);
        if (asked && g_requests.size() == (size_t)kQuestions) break;
    }
    io.join();
    canceller.join();
    answerer.join();
    // This catches any question that was neither cancelled nor answered. After it, each callback
    // must hold exactly one answer, whichever of cancel or response won the race.
    AuthCredentials_CancelAll();
    for (auto& callback : callbacks) {
        EXPECT_EQ(callback.Answers().size(), 1u);
        EXPECT_EQ(callback.refs, 1);
    }
}

} // namespace
