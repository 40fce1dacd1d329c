// Signals: a flag in one word that waiters sleep on in the kernel. Deadlines are taken on the
// steady (monotonic) clock, so that a change of the wall clock neither cuts a wait short nor
// stretches it.
#include "core/runtime/signal.h"

#include <atomic>
#include <chrono>
#include <new>

#include "core/linux/platform_thread.h"
#include "core/runtime/debug.h"
#include "core/runtime/memory.h"

struct Signal {
    std::atomic<uint32_t> AutoReset; // 0 = manual reset
    // Bit 0: raised. Above it, kSleeper for each thread asleep on the word: a raise calls the
    // system only when someone sleeps, wakes no thread into a lock the raiser still holds, and
    // touches nothing of the signal after raising it (a waiter that returns may delete it at once;
    // the wake names only the word's address).
    std::atomic<uint32_t> Word;
};

namespace {

constexpr uint32_t kRaised = 1, kSleeper = 2;

// The shortest wait a positive time-out gives, as the system's sleeps do.
constexpr int32_t kMinimumWaitMs = 15;

Signal* Checked(Signal* signal, const char* file, int32_t line) {
    if (!signal) Debug_AbortInt(file, line, "Pointer is NULL\n");
    return signal;
}

// True when the signal is raised; an auto-reset signal is consumed, by one taker only.
bool Take(Signal* signal) {
    uint32_t word = signal->Word.load();
    for (;;) {
        if (!(word & kRaised)) return false;
        if (!signal->AutoReset.load()) return true;
        if (signal->Word.compare_exchange_weak(word, word & ~kRaised)) return true;
    }
}

} // namespace

int64_t Signal_Create(Signal** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    void* block = Memory_AllocZero(sizeof(Signal));
    Signal* signal = new (block) Signal();
    signal->AutoReset.store(0);
    signal->Word.store(0);
    *handle = signal;
    return 1;
}

int64_t Signal_Delete(Signal** handle) {
    ASSERT_POINTER(handle);
    ASSERT_POINTER(*handle);
    Signal* signal = *handle;
    *handle = nullptr;
    signal->~Signal();
    Memory_Free(signal, sizeof(Signal));
    return 1;
}

int64_t Signal_SetInt(Signal* signal, uint32_t value, const char* file, int32_t line) {
    Checked(signal, file, line);
    if (!value) {
        signal->Word.fetch_and(~kRaised);
        return 1;
    }
    // Read before the raise: after it the signal may be gone.
    const bool all = signal->AutoReset.load() == 0;
    const uint32_t before = signal->Word.fetch_or(kRaised);
    if (!(before & kRaised) && before >= kSleeper) Platform_WakeWord(&signal->Word, all ? 1 : 0);
    return 1;
}

int64_t Signal_Get(Signal* signal, uint32_t* state) {
    ASSERT_POINTER(state);
    *state = 0;
    ASSERT_POINTER(signal);
    *state = signal->Word.load() & kRaised;
    return 1;
}

int64_t Signal_WaitInt(Signal* signal, uint32_t* signalled, int32_t timeoutMs, const char* file,
                       int32_t line) {
    if (!signalled) Debug_AbortInt(file, line, "Pointer is NULL\n");
    *signalled = 0;
    Checked(signal, file, line);
    if (Take(signal)) {
        *signalled = 1;
        return 1;
    }
    if (timeoutMs == 0) return 1;
    if (timeoutMs > 0 && timeoutMs < kMinimumWaitMs + 1) timeoutMs = kMinimumWaitMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int64_t left = -1;
        if (timeoutMs > 0) {
            left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
            if (left <= 0) return 1;
        }
        // Counted as a sleeper before the last look, so that a raise after it wakes this thread;
        // the kernel sleeps only while the word is still what was seen. Wake-ups for nothing,
        // and raises another waiter took, go back to sleep.
        const uint32_t word = signal->Word.fetch_add(kSleeper) + kSleeper;
        if (!(word & kRaised)) Platform_WaitWord(&signal->Word, word, left);
        signal->Word.fetch_sub(kSleeper);
        // A raise that came together with the time-out still counts.
        if (Take(signal)) {
            *signalled = 1;
            return 1;
        }
    }
}

int64_t Signal_SetAutoReset(Signal* signal, uint32_t autoReset) {
    ASSERT_POINTER(signal);
    signal->AutoReset.store(autoReset ? 1 : 0);
    return 1;
}

int64_t Signal_GetAutoReset(Signal* signal, uint32_t* autoReset) {
    ASSERT_POINTER(autoReset);
    *autoReset = 0;
    ASSERT_POINTER(signal);
    *autoReset = signal->AutoReset.load();
    return 1;
}
