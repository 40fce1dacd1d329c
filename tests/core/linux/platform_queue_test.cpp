/*
 * Exercises the Linux platform work queue through its C-style calls: create it with a name and a
 * thread limit, post items as a function with a context and an argument, then delete it. Each work
 * item writes into shared atomics (Counter, Names, g_worker, a local flag). The test reads them
 * only after Platform_QueueDelete returns, or after polling against a deadline, because deletion
 * runs whatever is still queued. The checks cover the cap on concurrent threads, waking an idle
 * thread, posting order on one thread, thread names, the alternate signal stack, and the abort
 * when a queue's own thread deletes it.
 */
#include "core/linux/platform_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/platform_sandbox.h"

namespace {

// Shared by work items on several worker threads. Every field is atomic so that the test thread
// can read what the workers wrote.
struct Counter {
    std::atomic<int32_t> ran{0};
    std::atomic<int32_t> running{0};
    // The highest value of running seen so far, raised by the compare-and-swap loop in
    // CountSlowly.
    std::atomic<int32_t> maxRunning{0};
    // order is the next index CheckOrder expects; outOfOrder counts the items that saw a different
    // one.
    std::atomic<int32_t> order{0};
    std::atomic<int32_t> outOfOrder{0};
};

void CountSlowly(void* context, void* argument) {
    Counter* counter = static_cast<Counter*>(context);
    // Pre-increment yields the count that includes this call, so two overlapping items see 1 and
    // 2.
    const int32_t now = ++counter->running;
    int32_t seen = counter->maxRunning.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once the stored maximum is
    // already at least now or the swap lands. For example, seen 1 and now 2 stores 2.
    while (now > seen && !counter->maxRunning.compare_exchange_weak(seen, now)) {
    }
    // Holds each item in flight long enough for others to overlap it, so a queue that ignored its
    // limit would push maxRunning above 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    counter->running--;
    (void)argument;
    counter->ran++;
}

TEST(PlatformQueue, NeverRunsMoreThreadsThanAllowed) {
    PlatformQueue* queue = nullptr;
    // The third argument is the thread limit; success is reported as 1.
    ASSERT_EQ(Platform_QueueCreate(&queue, "capped", 2), 1);
    Counter counter;
    for (int32_t i = 0; i < 40; i++) EXPECT_EQ(Platform_QueueAsync(queue, CountSlowly, &counter, nullptr), 1);
    // The counts are checked right after this call, so deletion must wait for all 40 items; it
    // also clears the caller's pointer.
    EXPECT_EQ(Platform_QueueDelete(&queue), 1);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(counter.ran.load(), 40);
    EXPECT_LE(counter.maxRunning.load(), 2);
}

std::atomic<uint32_t> g_worker{0};
void NoteWorker(void* context, void*) {
    // The kernel thread id, which StateOf looks up under /proc/self/task.
    g_worker = (uint32_t)gettid();
    static_cast<Counter*>(context)->ran++;
}

// The state letter of a thread of this process ('S' while it sleeps), from /proc.
char StateOf(uint32_t thread) {
    // A stat line holds the id, the thread name in parentheses, then the state letter.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searched from the end because the name inside the parentheses may itself hold ')' or spaces.
    const size_t close = text.rfind(')');
    // For example, "123 (idle) S 1 ..." has close at 9, so text[11] is 'S'. A missing or short
    // file gives '?'.
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// An item posted while the queue's only thread sleeps, waiting for work, wakes it and runs.
TEST(PlatformQueue, AnItemPostedToAnIdleThreadRuns) {
    PlatformQueue* queue = nullptr;
    ASSERT_EQ(Platform_QueueCreate(&queue, "idle", 1), 1);
    Counter counter;
    ASSERT_EQ(Platform_QueueAsync(queue, NoteWorker, &counter, nullptr), 1);
    // One 20-second deadline covers both waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the first item has run and its thread has gone to sleep, so the second post must
    // wake a sleeping thread rather than reach a busy one.
    while ((counter.ran.load() < 1 || StateOf(g_worker) != 'S') && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(StateOf(g_worker), 'S');
    ASSERT_EQ(Platform_QueueAsync(queue, NoteWorker, &counter, nullptr), 1);
    while (counter.ran.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(counter.ran.load(), 2);
    EXPECT_EQ(Platform_QueueDelete(&queue), 1);
}

void CheckOrder(void* context, void* argument) {
    Counter* counter = static_cast<Counter*>(context);
    // The argument carries the index as a pointer-sized integer, not as an address.
    const int32_t index = (int32_t) reinterpret_cast<intptr_t>(argument);
    // fetch_add returns the value before the increment, so the item posted i-th sees exactly i
    // when the items run in posting order.
    if (counter->order.fetch_add(1) != index) counter->outOfOrder++;
    counter->ran++;
}

// With one thread the items run one after the other in the order they were posted; what is
// still queued at deletion runs before the queue goes.
TEST(PlatformQueue, DeleteRunsWhatIsStillQueued) {
    PlatformQueue* queue = nullptr;
    ASSERT_EQ(Platform_QueueCreate(&queue, "serial", 1), 1);
    Counter counter;
    for (intptr_t i = 0; i < 500; i++)
        Platform_QueueAsync(queue, CheckOrder, &counter, reinterpret_cast<void*>(i));
    EXPECT_EQ(Platform_QueueDelete(&queue), 1);
    EXPECT_EQ(counter.ran.load(), 500);
    EXPECT_EQ(counter.outOfOrder.load(), 0);
}

struct Names {
    std::atomic<int32_t> done{0};
    // 15 name bytes plus the terminator, the Linux limit for a thread name.
    char name[16] = {};
};

void NoteName(void* context, void*) {
    Names* names = static_cast<Names*>(context);
    // Runs inside the work item, so it reads the name of the worker thread.
    pthread_getname_np(pthread_self(), names->name, sizeof(names->name));
    names->done = 1;
}

TEST(PlatformQueue, ThreadsCarryTheQueueNameCutTo15Bytes) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"com.quarvelon.asyncfile", "com.quarvelon.a"},
        // A two-byte character across the cut is left out whole.
        {"fourteen bytes\xC3\xA9", "fourteen bytes"},
    };
    for (const Case& c : cases) {
        PlatformQueue* queue = nullptr;
        // A limit of 0 is accepted here as well.
        ASSERT_EQ(Platform_QueueCreate(&queue, c.name, 0), 1);
        Names names;
        Platform_QueueAsync(queue, NoteName, &names, nullptr);
        // Deletion runs the one queued item before names is read.
        Platform_QueueDelete(&queue);
        EXPECT_EQ(names.done.load(), 1);
        EXPECT_STREQ(names.name, c.expected) << c.name;
    }
}

// Global because DeleteOwnQueue gets no context pointer and must reach the handle it deletes.
PlatformQueue* g_selfQueue = nullptr;
void DeleteOwnQueue(void*, void*) {
    Platform_QueueDelete(&g_selfQueue);
}

// A work item that overflows its thread's stack is still reported: the thread has an alternate
// stack for the fatal signal's handler.
TEST(PlatformQueue, WorkRunsOnAThreadWithASignalStack) {
    PlatformQueue* queue = nullptr;
    ASSERT_EQ(Platform_QueueCreate(&queue, "signal-stack", 1), 1);
    // -1 tells "never ran" apart from "ran without an alternate stack".
    std::atomic<int32_t> enabled{-1};
    // A lambda without captures converts to the plain function pointer the queue takes.
    Platform_QueueAsync(
        queue,
        [](void* context, void*) {
            stack_t current = {};
            // With a null new stack, sigaltstack only reports the current one; SS_DISABLE means
            // none is installed.
            const bool has = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
            static_cast<std::atomic<int32_t>*>(context)->store(has ? 1 : 0);
        },
        &enabled, nullptr);
    EXPECT_EQ(Platform_QueueDelete(&queue), 1);
    EXPECT_EQ(enabled.load(), 1);
}

TEST(PlatformQueueDeathTest, AQueueDeletedByItsOwnThreadAborts) {
    // ExpectAborts runs the lambda expecting an abort whose message matches the pattern.
    ExpectAborts({{"own thread",
                   [] {
                       Platform_QueueCreate(&g_selfQueue, "self", 1);
                       Platform_QueueAsync(g_selfQueue, DeleteOwnQueue, nullptr, nullptr);
                       // Keeps the caller alive while the worker thread reaches the abort.
                       std::this_thread::sleep_for(std::chrono::seconds(30));
                   },
                   AbortRegex("Assertion failed (OnOwnThread == false)\nA queue cannot be deleted by one of "
                              "its own threads")}});
}

} // namespace
