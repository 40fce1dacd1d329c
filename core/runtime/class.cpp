// Object header operations, the process-wide instance table (instance id text -> object) and
// the per-object print block.
#include "core/runtime/class.h"

#include <atomic>
#include <cstring>

#include "core/linux/platform.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/hash_table.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"

namespace {

// The instance table maps an object's InstanceId text to the object's address, and the lock is
// taken around every table lookup, insert and removal in this file. Class_Init builds one and
// Class_Remove frees it.
struct ClassState {
    HashTable* Table;
    CriticalSection* Lock;
};

// Null before Class_Init and after Class_Remove. In that state Class_TrackInstance fails its
// assertion, Class_UntrackInstance aborts, and Class_ConvertFromInstanceId answers null without
// asking the miss hook.
ClassState* GlobalClass = nullptr;

// A set from, to, track or untrack hook replaces the built-in behaviour completely, including its
// pointer checks. The miss hook is asked only after the table lookup fails. Each hook is an
// atomic, so it can be stored while other threads read it.
std::atomic<ClassConvertFromInstanceIdFunc> g_fromHook{nullptr};
std::atomic<ClassConvertFromInstanceIdFunc> g_missHook{nullptr};
std::atomic<ClassConvertToInstanceIdFunc> g_toHook{nullptr};
std::atomic<ClassTrackInstanceFunc> g_trackHook{nullptr};
std::atomic<ClassUntrackInstanceFunc> g_untrackHook{nullptr};

// An object's id is the process's random prefix and a count, 32 hex digits as a random one had:
// unique within the process by the count, across processes by the prefix, which a forked child
// draws anew (its first id after the fork sees another process id). Drawing one costs no call
// for randomness, and ids of one process differ only in their last digits.
constexpr char kIdDigits[] = "0123456789abcdef";
// Counts start at 1, so the first generated id ends in 0000000000000001 and the number 0 is never
// handed out by Class_GenerateInstanceIdReal.
std::atomic<uint64_t> g_idCount{1};
std::atomic<uint64_t> g_idPrefix{0};
std::atomic<uint32_t> g_idProcess{0};

// Two threads drawing at once may each use their own draw for a while: their ids still differ by
// the count. The prefix is stored before the process id that vouches for it.
uint64_t IdPrefix() {
    // Asking for the process id on every call is what makes a forked child draw a new prefix: its
    // id differs from the stored one.
    const uint32_t self = Platform_GetCurrentProcessId();
    // This acquire pairs with the release store below. A thread that sees its own process id
    // therefore also sees the prefix stored before it.
    if (g_idProcess.load(std::memory_order_acquire) == self) return g_idPrefix.load(std::memory_order_relaxed);
    uint64_t drawn = 0;
    // Without the system's randomness the prefix still differs between processes: by the process
    // id and where this process's stack was laid out.
    if (!Platform_CryptFill(&drawn, (int32_t)sizeof(drawn)) || drawn == 0)
        drawn = ((uint64_t)self << 40) ^ (uint64_t)(uintptr_t)&drawn;
    // The prefix must be stored before the process id. Reversing the two stores would let another
    // thread accept the old prefix under the new id.
    g_idPrefix.store(drawn, std::memory_order_relaxed);
    g_idProcess.store(self, std::memory_order_release);
    return drawn;
}

// Each indent level is four spaces, capped at this many. Levels 20 and above all print 80 spaces.
constexpr int32_t kMaxIndent = 80;
constexpr int32_t kPrintBuffer = 8192;

} // namespace

// A null object is handed back unchanged, with no count touched.
void* Class_AddRef(void* object) {
    if (!object) return object;
    Platform_Increment(&static_cast<Class*>(object)->RefCount);
    return object;
}

// A null handle aborts, while a handle holding null answers 0. Otherwise the count drops by one
// and, at zero, the object's Delete runs with the handle itself. The caller's handle is nulled
// even when other references remain, and the answer is the count after the drop.
uint32_t Class_ReleaseInt(void** handle, const char* file, int32_t line) {
    if (!handle) Debug_AbortInt(file, line, "Pointer is NULL\n");
    Class* object = static_cast<Class*>(*handle);
    // Releasing through a handle that is already null is a no-op.
    if (!object) return 0;
    uint32_t count = Platform_Decrement(&object->RefCount);
    if (count == 0) {
        if (!object->Delete)
            Debug_AbortInt(file, line, "Assertion failed (FALSE)\nClass delete function pointer is null [%s]",
                           object->InstanceId);
        // A zero-count object without a Delete aborts above, so it is never left unfreed silently.
        // After Delete returns, the handle is nulled here whatever Delete did with it.
        object->Delete(handle);
    }
    *handle = nullptr;
    return count;
}

int64_t Class_HasOneRef(void* object) {
    ASSERT_POINTER(object);
    return __atomic_load_n(&static_cast<Class*>(object)->RefCount, __ATOMIC_SEQ_CST) == 1;
}

int64_t Class_SetDeleteCallback(void* object, ClassDeleteFunc fn) {
    ASSERT_POINTER(object);
    static_cast<Class*>(object)->Delete = fn;
    return 1;
}

int64_t Class_GetDeleteCallback(void* object, ClassDeleteFunc* fn) {
    ASSERT_POINTER(object);
    ASSERT_POINTER(fn);
    *fn = static_cast<Class*>(object)->Delete;
    return 1;
}

// The id is built from the next count, and the count only ever grows. Two objects drawn
// concurrently therefore get different ids even when they share a prefix.
int64_t Class_GenerateInstanceIdReal(void* object) {
    ASSERT_POINTER(object);
    Class* header = static_cast<Class*>(object);
    static_assert(sizeof(header->InstanceId) > 32, "an id and its end fit the header");
    return Class_SetInstanceNumber(header, g_idCount.fetch_add(1, std::memory_order_relaxed));
}

// This reverses Class_SetInstanceNumber. Exactly 32 lowercase hex digits are needed, the first 16
// equal to this process's prefix. Uppercase digits, a shorter or longer text, or another process's
// id answer 0 with the number left at 0. Example: with prefix 0xab, the id
// 00000000000000ab000000000000000f gives 15.
int64_t Class_GetInstanceNumber(const void* object, uint64_t* number) {
    ASSERT_POINTER(object);
    ASSERT_POINTER(number);
    *number = 0;
    const char* id = static_cast<const Class*>(object)->InstanceId;
    uint64_t prefix = 0, count = 0;
    for (int32_t i = 0; i < 32; i++) {
        // strchr would match the terminator of kIdDigits for a zero byte. A short id is therefore
        // caught by testing the byte first.
        const char* digit = id[i] ? strchr(kIdDigits, id[i]) : nullptr;
        if (!digit) return 0;
        uint64_t* half = i < 16 ? &prefix : &count;
        *half = (*half << 4) | (uint64_t)(digit - kIdDigits);
    }
    // Comparing against IdPrefix also rejects ids made in a parent before a fork, because the
    // child draws its own prefix.
    if (id[32] != 0 || prefix != IdPrefix()) return 0;
    *number = count;
    return 1;
}

// Writes the prefix as 16 hex digits, then the number as 16 more, then the end. Example: number 26
// ends the id in 000000000000001a. Any number is accepted, so two objects given the same number
// get the same id.
int64_t Class_SetInstanceNumber(void* object, uint64_t number) {
    ASSERT_POINTER(object);
    Class* header = static_cast<Class*>(object);
    const uint64_t prefix = IdPrefix();
    for (int32_t i = 0; i < 16; i++) {
        // The shift 60 - 4*i takes the highest nibble first. Digit 0 is bits 60 to 63 and digit 15
        // is bits 0 to 3.
        header->InstanceId[i] = kIdDigits[(prefix >> (60 - 4 * i)) & 0x0F];
        header->InstanceId[16 + i] = kIdDigits[(number >> (60 - 4 * i)) & 0x0F];
    }
    header->InstanceId[32] = 0;
    return 1;
}

// The table keeps the key by pointer, not as a copy. Class_UntrackInstance later removes by the
// object's InstanceId, so the key must be that text, or the removal finds nothing and aborts.
int64_t Class_TrackInstance(void* object, const char* key, void* extra) {
    if (ClassTrackInstanceFunc hook = g_trackHook.load()) return hook(object, key, extra);
    ASSERT_POINTER(object);
    ASSERT_POINTER(key);
    ASSERT_MSG(GlobalClass != NULL, "Class not initialized");
    CriticalSectionGuard guard(GlobalClass->Lock);
    HashTable_Add(GlobalClass->Table, key, (uint64_t)(uintptr_t)object);
    return 1;
}

// Anything other than a removed entry aborts, and this includes an uninitialised or already
// removed table. So each tracked object is untracked exactly once.
int64_t Class_UntrackInstance(void* object) {
    if (ClassUntrackInstanceFunc hook = g_untrackHook.load()) return hook(object);
    ASSERT_POINTER(object);
    int64_t removed = 0;
    if (GlobalClass) {
        CriticalSectionGuard guard(GlobalClass->Lock);
        removed = HashTable_Remove(GlobalClass->Table, static_cast<Class*>(object)->InstanceId);
    }
    if (!removed) Debug_AbortInt(__FILE__, __LINE__, "Unable to remove instance from class instance hash table");
    return 1;
}

// The braces end the lock before the miss hook runs, so the hook is called with the table
// unlocked.
void* Class_ConvertFromInstanceId(const char* text) {
    if (ClassConvertFromInstanceIdFunc hook = g_fromHook.load()) return hook(text);
    if (!text || !GlobalClass) return nullptr;
    {
        CriticalSectionGuard guard(GlobalClass->Lock);
        uint64_t value = 0;
        if (HashTable_GetValue(GlobalClass->Table, text, &value)) return reinterpret_cast<void*>((uintptr_t)value);
    }
    ClassConvertFromInstanceIdFunc miss = g_missHook.load();
    return miss ? miss(text) : nullptr;
}

// Without a hook, the object's address is its id text, because InstanceId is the header's first
// field.
const char* Class_ConvertToInstanceId(void* object) {
    if (ClassConvertToInstanceIdFunc hook = g_toHook.load()) return hook(object);
    return static_cast<const char*>(object);
}

int64_t Class_ConvertFromInstanceIdOverride(ClassConvertFromInstanceIdFunc fn) {
    g_fromHook.store(fn);
    return 1;
}

int64_t Class_SetInstanceMissHook(ClassConvertFromInstanceIdFunc fn) {
    g_missHook.store(fn);
    return 1;
}

int64_t Class_ConvertToInstanceIdOverride(ClassConvertToInstanceIdFunc fn) {
    g_toHook.store(fn);
    return 1;
}

int64_t Class_TrackInstanceOverride(ClassTrackInstanceFunc fn) {
    g_trackHook.store(fn);
    return 1;
}

int64_t Class_UntrackInstanceOverride(ClassUntrackInstanceFunc fn) {
    g_untrackHook.store(fn);
    return 1;
}

// Calling this twice fails the assertion. The table's key is a pointer-sized reference to text,
// and keys are compared as strings.
int64_t Class_Init() {
    ASSERT_MSG(GlobalClass == NULL, "Class already initialized");
    ClassState* state = static_cast<ClassState*>(Memory_AllocZero(sizeof(ClassState)));
    // The key is the object's own InstanceId text, held by pointer and compared as text.
    HashTable_Create(&state->Table, sizeof(const char*), 512);
    HashTable_SetKeyAssignCallback(state->Table, nullptr, HashTable_StringPointerKeyAssign);
    HashTable_SetValueCallback(state->Table, nullptr, HashTable_StringValue);
    HashTable_SetCompareCallback(state->Table, nullptr, HashTable_StringPointerCompare);
    CriticalSection_Create(&state->Lock);
    GlobalClass = state;
    return 1;
}

// Calling this twice is harmless: the second call finds no state and answers 1. Entries still
// tracked are dropped with the table, and untracking them afterwards aborts.
int64_t Class_Remove() {
    ClassState* state = GlobalClass;
    if (!state) return 1;
    GlobalClass = nullptr;
    CriticalSection_Delete(&state->Lock);
    HashTable_Delete(&state->Table);
    Memory_Free(state, sizeof(ClassState));
    return 1;
}

// Only empty fields are filled, so values set earlier win. PrintUser is set only together with a
// default callback, so a user chosen with its own callback is kept.
void ClassPrint_Prepare(ClassPrint* print, void* object, const char* className, ClassPrintCallback fallback) {
    ASSERT_POINTER(print);
    if (!print->IdText) print->IdText = static_cast<const char*>(object);
    if (!print->ClassName) print->ClassName = className;
    if (!print->PrintCallback) {
        print->PrintCallback = fallback ? fallback : ClassPrint_DefaultCallback;
        print->PrintUser = object;
    }
}

int64_t ClassPrint_DefaultCallback(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

// The log's verbose setting for the class name is looked up once and cached. The call's result
// goes to Matched and its out value to Level. Without Verbose or Matched the answer is 0.
// Otherwise it is whether Level reaches the asked level, so Level 2 asked for 3 answers 0.
int64_t ClassPrint_IsVerboseLevel(ClassPrint* print, int32_t level) {
    ASSERT_POINTER(print);
    if (!print->LookedUp) {
        int32_t found = 0;
        print->Matched = print->ClassName ? (int32_t)Log_GetVerboseLevel(print->ClassName, &found) : 0;
        print->Level = found;
        print->LookedUp = 1;
    }
    if (!print->Verbose && !print->Matched) return 0;
    return print->Level >= level;
}

int64_t ClassPrint_VPrint(ClassPrint* print, int32_t indent, const char* format, va_list args) {
    ASSERT_POINTER(print);
    ASSERT_POINTER(format);
    char indentText[kMaxIndent + 1];
    // Example: indent 3 gives 12 spaces, indent 25 gives 80, and zero or negative gives none.
    int32_t spaces = indent > 0 ? (indent * 4 > kMaxIndent ? kMaxIndent : indent * 4) : 0;
    memset(indentText, ' ', (size_t)spaces);
    indentText[spaces] = 0;

    char text[kPrintBuffer];
    String_VPrint(text, kPrintBuffer, format, args);

    ClassPrintCallback callback = print->PrintCallback ? print->PrintCallback : ClassPrint_DefaultCallback;
    const char* className = print->ClassName ? print->ClassName : "";
    const char* identifier = print->Identifier ? print->Identifier : "";
    const char* dot = print->Identifier ? "." : "";
    const bool hasId = print->IdText && print->IdText[0];
    // With no id text, the line shows the low 32 bits of the block's address as 8 hex digits
    // instead.
    const uint32_t address = (uint32_t)(uintptr_t)(print->IdText ? print->IdText : (const char*)print);

    auto emit = [&](const char* line) {
        if (hasId)
            callback(print->PrintUser, "%s.%8s%s%s - %s%s\n", className, print->IdText, dot, identifier,
                     indentText, line);
        else
            callback(print->PrintUser, "%s.%08x%s%s - %s%s\n", className, address, dot, identifier, indentText,
                     line);
    };

    // Lines end at CR or LF; runs of them are skipped, so empty lines are dropped. A text
    // without any break is one line, even when empty.
    char* p = text;
    // Example: "a\r\n\r\nb" emits a then b, and "a\n" emits only a. "" emits one empty line, while
    // "\n" emits nothing, because a break was seen and nothing follows it.
    bool sawBreak = false;
    while (*p) {
        char* end = p + strcspn(p, "\r\n");
        if (!*end) break;
        sawBreak = true;
        *end = 0;
        if (end > p) emit(p);
        p = end + 1;
        while (*p == '\r' || *p == '\n') p++;
    }
    if (*p || !sawBreak) emit(p);
    return 1;
}

int64_t ClassPrint_Print(ClassPrint* print, int32_t indent, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int64_t result = ClassPrint_VPrint(print, indent, format, args);
    va_end(args);
    return result;
}
