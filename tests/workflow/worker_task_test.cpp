// Tests of worker tasks: tasks whose type blocks on a worker thread run through the notification
// centre and main-loop passes; start, cancel and completion callbacks, the error text, joining,
// and a thread that cannot start.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/bounded_wait.h"
#include "tests/workflow/task_fixture.h"
#include "tests/workflow/test_task_types.h"
#include "workflow/worker_task.h"

namespace {

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new TaskEnvironment);
const bool g_bounded = BoundEveryTest();

using test_task_types::Blocking;

// The recording fields are public because the callbacks get `this` as their user pointer and write
// to them through a cast, while `worker` stays protected for TearDown.
class WorkerTaskTest : public TaskTest {
  public:
    // What the callbacks of a bare worker saw.
    uint32_t startAnswer = 1;
    // LoadWithWorker installs a cancel callback only when this is 0 or more; the callback returns
    // it cast to uint32_t, so 1 and 0 are the two answers CancelCallbackDecides tries.
    int32_t cancelAnswer = -1; // -1: no cancel callback
    // Atomic because the run callback increments it on the worker thread while the test reads it
    // on the main thread.
    std::atomic<int> runs{0};
    // Initialised when the file loads, so BoundEveryTest runs before any test; the value itself is
    // never read here.
    int completions = 0;
    int cancels = 0;
    std::string threadName;
    // Compared with Thread_GetMainId to show that the work ran off the main thread.
    uint32_t runThread = 0;
    uint32_t completeThread = 0;
    // With `slowExit` the worker's thread takes a second to end after its work (a thread-local
    // destructor waits): the end of the work is then heard while the thread still exits.
    bool slowExit = false;
    // The kernel thread id, so the complete callback can look for /proc/self/task/<tid> to see
    // whether the worker thread still exists.
    pid_t runTid = 0;
    // Starts true, so TheThreadIsGone passes only if the complete callback ran and found the
    // thread gone.
    bool threadAliveAtComplete = true;
    // One entry for each completion at which WorkerTask_GetError returned nonzero.
    std::vector<std::string> completeErrors;

  protected:
    // Set only by the bare-worker tests; TearDown joins and releases whatever is still here, and
    // tests that release it themselves leave it null.
    WorkerTask* worker = nullptr;

    // A process-wide key created once through a function-local static; its destructor sleeps for
    // one second when a thread ends holding a non-null value, which the run callback sets only
    // under `slowExit`.
    static pthread_key_t SlowExitKey() {
        static const pthread_key_t key = [] {
            pthread_key_t made;
            pthread_key_create(&made, [](void*) { usleep(1000000); });
            return made;
        }();
        return key;
    }

    void TearDown() override {
        // Cleared first so a failing thread start set by one test does not reach the next.
        WorkerTask_SetThreadBeginOverride(nullptr);
        if (worker) {
            // Joined before release because releasing a worker that still needs its join aborts,
            // as DeleteWithoutJoinStops shows.
            WorkerTask_Join(worker);
            WorkerTask_Release(&worker);
        }
        TaskTest::TearDown();
    }

    // One pass of the main loop as far as tasks see it: posted notifications, then the main queue.
    static void Pass() {
        NotificationCenter_Process();
        // Notifications go first, so work they post onto the main queue is flushed in the same
        // pass.
        EventQueue_Flush(nullptr);
    }

    // Passes until the condition holds; false after 20 s.
    template <typename Condition> static bool PassUntil(Condition condition) {
        return StepUntil(condition,
                         [] {
                             Pass();
                             // Each step gives the worker thread a moment to run before the next
                             // pass.
                             Thread_Wait(1);
                         },
                         20);
    }

    Task* LoadBound(const char* document, const TaskInterface* type) {
        // The fixture records "Complete" events of task "t" into `fired`, which CompleteCount
        // reads.
        Task* task = Load(document, "t", {"Complete"});
        EXPECT_EQ(Task_SetInterface(task, type), 1);
        return task;
    }

    // A bare worker on a task without type, with recording callbacks.
    Task* LoadWithWorker(const char* document) {
        Task* task = Load(document, "t", {"Complete"});
        // Kept in the member so TearDown joins and releases it if the test does not.
        WorkerTask_Create(&worker);
        // Answering 0 ends the worker without running its work, as StartCallbackAnsweringZero
        // shows.
        WorkerTask_SetStartCallback(worker, this, [](WorkerTask*, void* user) -> uint32_t {
            return static_cast<WorkerTaskTest*>(user)->startAnswer;
        });
        // Runs on the worker thread and records its name, ids and, under `slowExit`, the key value
        // that delays the thread's exit.
        WorkerTask_SetRunCallback(worker, this, [](WorkerTask*, void* user) {
            WorkerTaskTest* test = static_cast<WorkerTaskTest*>(user);
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            test->threadName = name;
            test->runThread = Thread_GetCurrentId();
            test->runTid = gettid();
            if (test->slowExit) pthread_setspecific(SlowExitKey(), test);
            test->runs++;
        });
        // Without a cancel callback Task_Cancel completes the task at once, as
        // CancelWithoutCallback shows.
        if (cancelAnswer >= 0)
            WorkerTask_SetCancelCallback(worker, this, [](WorkerTask*, void* user) -> uint32_t {
                WorkerTaskTest* test = static_cast<WorkerTaskTest*>(user);
                test->cancels++;
                return (uint32_t)test->cancelAnswer;
            });
        // Runs on the main thread; it looks in /proc to see whether the worker thread is still
        // alive, then collects any error text.
        WorkerTask_SetCompleteCallback(worker, this, [](WorkerTask* w, void* user) {
            WorkerTaskTest* test = static_cast<WorkerTaskTest*>(user);
            test->completions++;
            test->completeThread = Thread_GetCurrentId();
            test->threadAliveAtComplete =
                access(("/proc/self/task/" + std::to_string(test->runTid)).c_str(), F_OK) == 0;
            char error[WORKERTASK_ERROR_SIZE];
            if (WorkerTask_GetError(w, error, sizeof(error))) test->completeErrors.push_back(error);
        });
        // Binding the task is what lets its start reach the worker;
        // UnboundWorkerNoLongerSeesTheTask unbinds it again.
        WorkerTask_SetTaskHandle(worker, task);
        return task;
    }

    int CompleteCount() const {
        int count = 0;
        // rfind from position 0 matches only lines that begin with "Complete:".
        for (const std::string& line : fired) count += line.rfind("Complete:", 0) == 0;
        return count;
    }
};

TEST_F(WorkerTaskTest, BlockingWorkCompletesOnTheMainLoopOnlyWhenItEnds) {
    Task* task = LoadBound(R"({"t": {"type": "TestBlocking"}})", &TestBlockingTaskType);
    Task_Start(task);
    // Waits until the worker thread has entered the blocking work.
    ASSERT_TRUE(PassUntil([&] { return Blocking(task)->Working.load(); }));
    // Twenty passes with the work still blocked must bring no completion.
    for (int i = 0; i < 20; i++) Pass();
    EXPECT_FALSE(Task_IsCompleted(task));
    EXPECT_EQ(Blocking(task)->Completions.load(), 0);

    // Lets the blocking work end; only then does the completion come, on a later pass.
    Blocking(task)->Open = true;
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    EXPECT_EQ(fired.back(), R"(Complete:{"successful":true,"cancelled":false})");
    EXPECT_EQ(Blocking(task)->Runs.load(), 1);
    EXPECT_EQ(Blocking(task)->Completions.load(), 1);
}

TEST_F(WorkerTaskTest, ErrorOfTheWorkReachesTheTask) {
    Task* task = LoadBound(R"({"t": {"type": "TestBlocking", "error": "Test_Error_Disk"}})", &TestBlockingTaskType);
    // Opened before the start, so the work ends as soon as it begins and carries the "error"
    // argument as its result.
    Blocking(task)->Open = true;
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    EXPECT_EQ(Errors(task), "Test_Error_Disk");
    EXPECT_EQ(fired.back(), R"(Complete:{"successful":false,"cancelled":false,"errors":["Test_Error_Disk"]})");
}

TEST_F(WorkerTaskTest, WorkRunsOnANamedThreadAndCompletesOnTheMainThread) {
    Task* task = LoadWithWorker(R"({"t": {}})");
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return completions == 1; }));
    EXPECT_EQ(threadName, "WorkerTask");
    EXPECT_NE(runThread, Thread_GetMainId());
    EXPECT_EQ(completeThread, Thread_GetMainId());
    EXPECT_TRUE(completeErrors.empty());
    // Join returns 1 once the thread has ended.
    EXPECT_EQ(WorkerTask_Join(worker), 1);
    // The type completes the task; the worker does not.
    EXPECT_FALSE(Task_IsCompleted(task));
}

TEST_F(WorkerTaskTest, StartCallbackAnsweringZeroCompletesDuringTheStartDelivery) {
    startAnswer = 0;
    Task* task = LoadWithWorker(R"({"t": {}})");
    Task_Start(task);
    EXPECT_EQ(completions, 0); // the start is posted, not delivered inside Task_Start
    // Only notifications are processed here, so the completion must arrive within the start
    // notification's own delivery.
    StepUntil([&] { return completions != 0; },
              [] {
                  NotificationCenter_Process();
                  Thread_Wait(1);
              });
    EXPECT_EQ(completions, 1); // without flushing the main event queue
    EXPECT_EQ(WorkerTask_Join(worker), 1);
    // Later full passes must bring neither a run nor a second completion.
    for (int i = 0; i < 20; i++) Pass();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(completions, 1);
    WorkerTask_Release(&worker); // no thread: nothing to join
    EXPECT_EQ(worker, nullptr);
}

TEST_F(WorkerTaskTest, CancelWithoutCallbackCompletesAtOnceAndOnlyOnce) {
    Task* task = LoadBound(R"({"t": {"type": "TestBlocking", "success": "next"}})", &TestBlockingTaskType);
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return Blocking(task)->Working.load(); }));
    // Cancel completes the task within the call, with the cancelled error, while the worker thread
    // is still blocked.
    EXPECT_EQ(Task_Cancel(task), 1);
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_EQ(CompleteCount(), 1);
    EXPECT_EQ(fired.back(), R"(Complete:{"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"]})");
    EXPECT_TRUE(Blocking(task)->Working.load()); // the work goes on

    Blocking(task)->Open = true;
    // Waits for the blocking work to finish by itself after the cancel.
    ASSERT_TRUE(PassUntil([&] { return Blocking(task)->Completions.load() == 1; }));
    for (int i = 0; i < 20; i++) Pass();
    // The late end of the work must not complete the task a second time.
    EXPECT_EQ(CompleteCount(), 1);
    EXPECT_EQ(Errors(task), "Task_Error_Cancelled");
}

TEST_F(WorkerTaskTest, CancelCallbackDecides) {
    struct Case {
        int32_t answer;
        bool completedAtOnce;
    } cases[] = {{1, false}, {0, true}};
    // Answer 1 leaves the task open until the work ends; answer 0 completes it within Task_Cancel.
    // In both cases the complete callback runs once.
    for (const Case& c : cases) {
        cancelAnswer = c.answer;
        cancels = 0;
        fired.clear();
        Task* task = LoadWithWorker(R"({"t": {}})");
        Task_Start(task);
        EXPECT_EQ(Task_Cancel(task), 1);
        EXPECT_EQ(cancels, 1);
        EXPECT_EQ(Task_IsCompleted(task) != 0, c.completedAtOnce) << c.answer;
        ASSERT_TRUE(PassUntil([&] { return completions == 1; }));
        // Joined and released in each case, so the next LoadWithWorker creates a fresh worker;
        // `completions` is reset for the same reason.
        WorkerTask_Join(worker);
        WorkerTask_Release(&worker);
        completions = 0;
    }
}

TEST_F(WorkerTaskTest, ErrorFromTranslate) {
    WorkerTask_Create(&worker);
    // In the rows below, code 0's "None" and code 5's "Timeout" are used as names, while
    // "Unknown", a "None" for nonzero code 8, and a null answer all fall back to the decimal code
    // after the prefix.
    TaskTranslateFunc translate = [](uint32_t code) -> const char* {
        switch (code) {
        case 0: return "None";
        case 5: return "Timeout";
        case 7: return "Unknown";
        case 8: return "None";
        default: return nullptr;
        }
    };
    const struct {
        uint32_t code;
        const char* error;
    } cases[] = {{0, "Disk_Error_None"}, {5, "Disk_Error_Timeout"}, {7, "Disk_Error_7"},
                 {8, "Disk_Error_8"},    {9, "Disk_Error_9"}};
    for (const auto& c : cases) {
        EXPECT_EQ(WorkerTask_SetErrorFromTranslate(worker, "Disk_Error", c.code, translate), 1);
        char error[WORKERTASK_ERROR_SIZE];
        EXPECT_EQ(WorkerTask_GetError(worker, error, sizeof(error)), 1);
        EXPECT_STREQ(error, c.error) << c.code;
    }
}

TEST_F(WorkerTaskTest, ErrorTextKeeps319Characters) {
    WorkerTask_Create(&worker);
    std::string text(400, 'e');
    WorkerTask_SetError(worker, "%s", text.c_str());
    // The buffer is 20 bytes larger than the error size, yet the text still stops at 319
    // characters, so the limit lies in the stored text and not in the caller's buffer.
    char error[WORKERTASK_ERROR_SIZE + 20];
    EXPECT_EQ(WorkerTask_GetError(worker, error, sizeof(error)), 1);
    EXPECT_EQ(std::string(error), text.substr(0, 319));
    char small[8];
    // An 8-byte buffer gets 7 characters and the terminator.
    WorkerTask_GetError(worker, small, sizeof(small));
    EXPECT_STREQ(small, "eeeeeee");
}

TEST_F(WorkerTaskTest, RequireArgument) {
    Task* task = LoadWithWorker(R"({"t": {"source": "a.bin"}})");
    char error[WORKERTASK_ERROR_SIZE];
    // A present argument returns 1 and leaves GetError returning 0 with an empty string.
    EXPECT_EQ(WorkerTask_RequireArgument(worker, "source"), 1);
    EXPECT_EQ(WorkerTask_GetError(worker, error, sizeof(error)), 0);
    EXPECT_STREQ(error, "");
    // A missing argument returns 0, sets "Task_Error_MissingArg" and prints which argument was
    // missing.
    EXPECT_EQ(WorkerTask_RequireArgument(worker, "target"), 0);
    EXPECT_EQ(WorkerTask_GetError(worker, error, sizeof(error)), 1);
    EXPECT_STREQ(error, "Task_Error_MissingArg");
    EXPECT_TRUE(Printed("target argument not defined"));
    // The next start begins with no error.
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return completions == 1; }));
    EXPECT_TRUE(completeErrors.empty());
}

TEST_F(WorkerTaskTest, ThreadThatCannotStartEndsTheTaskWithAnError) {
    // Thread creation now fails: it returns 0 with a null handle.
    WorkerTask_SetThreadBeginOverride([](Thread** handle, void*, ThreadFunc) -> int64_t {
        *handle = nullptr;
        return 0;
    });
    Task* task = LoadBound(R"({"t": {"type": "TestBlocking"}})", &TestBlockingTaskType);
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    // The work never ran, and the task type still completed the task with the thread-start error.
    EXPECT_EQ(Blocking(task)->Runs.load(), 0);
    EXPECT_EQ(fired.back(),
              R"(Complete:{"successful":false,"cancelled":false,"errors":["WorkerTask_Error_ThreadStart"]})");

    // A type without a complete callback: the worker completes the task itself.
    fired.clear();
    Task* bare = Load(R"({"t": {}})", "t", {"Complete"});
    // This worker has no complete callback, so it completes `bare` itself when its thread cannot
    // start.
    WorkerTask_Create(&worker);
    WorkerTask_SetTaskHandle(worker, bare);
    Task_Start(bare);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    EXPECT_EQ(Errors(bare), "WorkerTask_Error_ThreadStart");
    EXPECT_TRUE(Printed("Worker task thread failed to start"));
}

// The thread is joined as its work ends, before the type hears of the end: a finished step of a
// long chain holds no thread or queue of its own while the chain after it runs. The type still
// owes its join before it lets the worker go.
TEST_F(WorkerTaskTest, TheThreadIsGoneWhenTheTypeHearsTheWorkEnded) {
    // The thread's exit now takes a second after its work; if the type were told of the end before
    // the join, the /proc entry would still exist.
    slowExit = true;
    Task* task = LoadWithWorker(R"({"t": {}})");
    Task_Start(task);
    ASSERT_TRUE(PassUntil([&] { return completions == 1; }));
    // A nonzero id shows that the run callback did run before the check.
    EXPECT_NE(runTid, 0);
    EXPECT_FALSE(threadAliveAtComplete);
}

TEST_F(WorkerTaskTest, DeleteWithoutJoinStops) {
    // Releasing a worker whose work has ended, without joining it, aborts with the assertion text
    // given below.
    EXPECT_DEATH(
        {
            BoundedDeathChild();
            Task* task = LoadWithWorker(R"({"t": {}})");
            Task_Start(task);
            PassUntil([&] { return completions == 1; });
            WorkerTask_Release(&worker);
        },
        AbortRegex("Assertion failed (WorkerTask->RequireJoin == FALSE)\nWorker task requires join before delete"));
}

TEST_F(WorkerTaskTest, UnboundWorkerNoLongerSeesTheTask) {
    Task* task = LoadWithWorker(R"({"t": {}})");
    uint32_t delayed = 0;
    // Binding the worker in LoadWithWorker made the task report a delayed cancel of 1.
    Task_GetDelayedCancel(task, &delayed);
    EXPECT_EQ(delayed, 1u);
    // With the task handle cleared, twenty passes after Task_Start bring neither a run nor a
    // completion.
    WorkerTask_SetTaskHandle(worker, nullptr);
    Task_Start(task);
    for (int i = 0; i < 20; i++) Pass();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(completions, 0);
}

} // namespace
