// The registry task types: RegistryKeyCreate, RegistryKeyExists, RegistryKeyRead, RegistryKeyWrite
// and RegistryKeyDelete act on keys and values of the registry named by hive, location and view.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/linux/platform_registry.h"
#include "core/platform/path.h"
#include "core/platform/registry.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "tasks/data_tasks.h"
#include "tasks/task_base.h"
#include "workflow/task_type.h"

namespace {

// Class ids that TaskBase_Check compares with the instance handed to each OnStart; each must equal
// the id that the matching REGISTRY_TYPE line stores in its type record.
enum : uint32_t {
    kCreateClassId = 0x4be07a13,
    kExistsClassId = 0x91c35d2f,
    kReadClassId = 0x2d7f18b6,
    kWriteClassId = 0x6a49e0c5,
    kDeleteClassId = 0xe35b9274,
};

// Buffer limits passed to the calls below: hive and view words, key paths, value names (and text
// read back), and text written as a value.
constexpr int32_t kWordSize = 120;
constexpr int32_t kLocationSize = 512;
constexpr int32_t kNameSize = 1024;
constexpr int32_t kValueSize = 2048;
// Above this a number is written as a 64-bit value.
constexpr double kLargestInt32 = 4294967294.0;

// The location every type names: hive, normalised key path and the single view.
struct Location {
    char Hive[kWordSize];
    char Path[kLocationSize];
    char View[kWordSize];
};

// Drops what an earlier call of the store left, before a call whose failure the task explains.
void ForgetFailure() {
    // A null buffer of size 0 takes the pending failure and discards its text, so a later Why
    // reports only a failure of the call made after this.
    Platform_RegistryTakeFailure(nullptr, 0);
}

// ": <the system's text> (<file>)" when the call just made failed on a file of the store, else ""
// (a key that is not there, a path the store refuses).
struct Why {
    char Text[4400];
    // said is 8 bytes shorter than Text, so the ": " prefix and all of said fit in Text; when no
    // failure is taken Text stays empty and can always be appended to a message.
    Why() {
        char said[sizeof(Text) - 8];
        Text[0] = 0;
        if (Platform_RegistryTakeFailure(said, (int32_t)sizeof(said)))
            String_Print(Text, (int32_t)sizeof(Text), ": %s", said);
    }
};

// Requires hive and location (in that order) and reads them with the view; 0 after the failure.
int64_t ReadLocation(TaskBase* base, Location* location) {
    Task* task = base->Owner;
    // Neither value is read until both are present, so a task missing either stops here and its
    // OnStart returns 1 at once without completing.
    if (!TaskBase_RequireArgument(base, "hive") || !TaskBase_RequireArgument(base, "location")) return 0;
    Task_GetStringArgument(task, "hive", location->Hive, sizeof(location->Hive));
    Task_GetStringArgument(task, "location", location->Path, sizeof(location->Path));
    // Fixes the slashes of the key path in place, within the same buffer, so every helper receives
    // the normalised path.
    Path_FixSlash(location->Path, sizeof(location->Path), 0);
    // A view given as a list is walked entry by entry by Exists and Read, so here it falls back to
    // "default", as a missing or unreadable view does.
    if (DataTask_IsList(task, "view") ||
        !Task_GetStringArgument(task, "view", location->View, sizeof(location->View)))
        strcpy(location->View, "default");
    return 1;
}

// Used by DeleteLocation so that an unknown hive is reported as such before the store is asked
// whether the key exists.
bool KnownHive(const char* hive) {
    return Registry_ConvertClassFromString(hive) != PLATFORM_REGISTRYCLASS_UNKNOWN;
}

// ---- RegistryKeyCreate ------------------------------------------------------------------------

int64_t Create_OnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    // Every OnStart in this file follows the same shape: check the class id, read the location,
    // act, then complete or give an outcome.
    TaskBase* base = TaskBase_Check(user, kCreateClassId);
    Location location;
    if (!ReadLocation(base, &location)) return 1;
    // Clears any earlier stored failure so that Why explains only a failure of the create call
    // below.
    ForgetFailure();
    if (!Registry_HelperCreateKey(location.View, location.Hive, location.Path)) {
        Task_Print(base->Owner, "Unable to create registry key %s/%s (%s)%s", location.Hive, location.Path,
                   location.View, Why().Text);
        // A failed create does not stop completion: it is carried as this error code on the task,
        // not as an outcome.
        Task_AddError(base->Owner, "RegistryKey_Error_Create");
    }
    return TaskBase_Complete(base, nullptr);
}

// ---- RegistryKeyExists ------------------------------------------------------------------------

struct ExistsRun {
    // Shared by the per-view callbacks of one Exists run; Where points at the caller's Location,
    // which outlives the walk.
    Task* Owner;
    const Location* Where;
    bool Found;
};

void ExistsInView(void* user, const char* view) {
    ExistsRun* run = static_cast<ExistsRun*>(user);
    // Once a view has found the key, the remaining list entries are skipped, so the first view
    // that holds the key decides.
    if (run->Found) return;
    Task_Print(run->Owner, "Checking if registry key exists %s%c%s (%s)", run->Where->Hive, '/',
               run->Where->Path, view);
    // Only a result of exactly 1 counts as found; any other result reads as missing.
    run->Found = Registry_HelperDoesExist(view, run->Where->Hive, run->Where->Path) == 1;
}

int64_t Exists_OnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    TaskBase* base = TaskBase_Check(user, kExistsClassId);
    Location location;
    if (!ReadLocation(base, &location)) return 1;
    ExistsRun run = {base->Owner, &location, false};
    // A list of views is tried in order until one holds the key.
    if (DataTask_IsList(base->Owner, "view"))
        DataTask_EachEntry(base->Owner, "view", kWordSize, false, &run, ExistsInView);
    else
        ExistsInView(&run, location.View);
    // The outcome name picks the branch the workflow follows: "exists" or "missing".
    return TaskBase_RunOutcome(base, run.Found ? "exists" : "missing");
}

// ---- RegistryKeyRead --------------------------------------------------------------------------

// Reads one value in one view into the status: a text first, else a number.
bool ReadValue(Task* task, const Location& where, const char* view, const char* name) {
    const uint32_t registryClass = Registry_ConvertClassFromString(where.Hive);
    // An unknown hive reads nothing, so the caller tries the next view or records an empty text.
    if (registryClass == PLATFORM_REGISTRYCLASS_UNKNOWN) return false;
    const uint32_t viewId = Registry_ConvertViewFromString(view);
    PlatformRegistryKey* key = nullptr;
    // Existence is checked before the read-only open; either failing returns before any key is
    // open, so Close below runs only on an opened key.
    if (!Registry_DoesExist(viewId, registryClass, where.Path) ||
        !Registry_OpenReadOnly(&key, viewId, registryClass, where.Path))
        return false;
    char text[kNameSize];
    uint64_t wide = 0;
    uint32_t narrow = 0;
    bool read = false;
    // Text kinds are tried in this order: plain, multi, expandable. The first that succeeds sets a
    // status text of at most kNameSize bytes, and numbers are not tried.
    if (Registry_GetChar(key, name, text, sizeof(text)) ||
        Registry_GetMultiChar(key, name, text, sizeof(text)) ||
        Registry_GetExpandChar(key, name, text, sizeof(text))) {
        Task_SetStatusString(task, name, text);
        read = true;
    } else if (Registry_GetInt64(key, name, &wide)) {
        Task_SetStatusNumber(task, name, (double)wide);
        read = true;
    } else if (Registry_GetInt32(key, name, &narrow)) {
        Task_SetStatusNumber(task, name, (double)narrow);
        read = true;
    }
    Registry_Close(&key);
    return read;
}

// Read is reset for each name, and All stays true only while every name so far was read; it starts
// true for that reason.
struct ReadRun {
    Task* Owner;
    const Location* Where;
    const char* Name;
    bool Read;
    bool All;
};

void ReadInView(void* user, const char* view) {
    ReadRun* run = static_cast<ReadRun*>(user);
    // Stops trying views after the first one that reads the value.
    if (!run->Read) run->Read = ReadValue(run->Owner, *run->Where, view, run->Name);
}

// One value name: each view of a list in order until one reads it, else the single view. A value
// that cannot be read is an empty status text.
void ReadName(void* user, const char* name) {
    ReadRun* run = static_cast<ReadRun*>(user);
    run->Name = name;
    // Cleared for each name, so a view that read an earlier name does not stop the walk for this
    // one.
    run->Read = false;
    if (DataTask_IsList(run->Owner, "view"))
        DataTask_EachEntry(run->Owner, "view", kWordSize, false, run, ReadInView);
    else
        ReadInView(run, run->Where->View);
    if (run->Read) return;
    Task_SetStatusString(run->Owner, name, "");
    // One unread name is enough to turn the whole run's outcome into "notRead", while the names
    // after it are still read.
    run->All = false;
}

int64_t Read_OnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    TaskBase* base = TaskBase_Check(user, kReadClassId);
    Task* task = base->Owner;
    Location location;
    if (!ReadLocation(base, &location)) return 1;
    // When both are given, "key" wins over "keys", because it is checked first.
    const bool single = Task_HasArgument(task, "key");
    if (!single && !Task_HasArgument(task, "keys"))
        return TaskBase_Fail(base, "Task_Error_MissingArg", "key/keys argument not defined");
    ReadRun run = {task, &location, nullptr, false, true};
    // Every name of key or keys goes through ReadName, each limited to kNameSize bytes.
    DataTask_EachEntry(task, single ? "key" : "keys", kNameSize, false, &run, ReadName);
    // Errors added during the reads complete the task without an outcome, so "read" or "notRead"
    // is chosen only when none were added. For example, with two names and one missing, the
    // outcome is "notRead".
    if (DataTask_HasErrors(task)) return TaskBase_Complete(base, nullptr);
    return TaskBase_RunOutcome(base, run.All ? "read" : "notRead");
}

// ---- RegistryKeyWrite -------------------------------------------------------------------------

struct WriteRun {
    Task* Owner;
    const Location* Where;
    // The security word passed to every set call; "default" when the argument is absent or cannot
    // be read.
    char Security[kWordSize];
    uint32_t OnlyIfExists;
};

int64_t WritePair(void* user, const char* name, Dictionary* dict, DictionaryItem* item) {
    WriteRun* run = static_cast<WriteRun*>(user);
    const Location& where = *run->Where;
    char text[kValueSize];
    // With onlyIfExists, a value that cannot be read (empty default) is skipped with a printed
    // note, and no error is added.
    if (run->OnlyIfExists &&
        !Registry_HelperGetKeyValue(where.View, where.Hive, where.Path, name, "", text, sizeof(text))) {
        Task_Print(run->Owner, "Value does not exist, skipping");
        return 0;
    }
    int64_t written = 0;
    // Cleared so that Why describes only the set call below.
    ForgetFailure();
    if (Dictionary_ItemCompareType(dict, item, DICTIONARY_TYPE_FLOAT64)) {
        // A number with a fraction or exponent is written as the whole number it holds.
        double value = 0.0;
        Dictionary_ItemGetFloat64(dict, item, &value);
        // Values above kLargestInt32 are written as 64-bit, clamped to UINT64_MAX from 2^64 up so
        // that the conversion stays defined. Otherwise values at or below -2147483648 become
        // 0x80000000, and the rest are truncated toward zero through int64_t and wrapped into 32
        // bits. For example, 3.7 writes 3, -1.0 writes 0xFFFFFFFF, and 5000000000.0 goes to the
        // 64-bit branch.
        if (value > kLargestInt32)
            written = Registry_HelperSetInt64(where.View, run->Security, where.Hive, where.Path, name,
                                              value >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)value);
        else
            written =
                Registry_HelperSetInt32(where.View, run->Security, where.Hive, where.Path, name,
                                        value <= -2147483648.0 ? 0x80000000u : (uint32_t)(int64_t)value);
    } else {
        // Any item that is not a float64 is turned into text, and task variables in it are
        // expanded before it is written as a string value.
        DataTask_ItemText(dict, item, text, sizeof(text));
        Task_ExpandString(run->Owner, text, sizeof(text));
        written = Registry_HelperSetString(where.View, run->Security, where.Hive, where.Path, name, text);
    }
    if (written) return 1;
    // If an error is already on the task, no second message and error code are added for this
    // pair.
    if (DataTask_HasErrors(run->Owner)) return 0;
    Task_Print(run->Owner, "Unable to write registry value %s/%s/%s (%s)%s", where.Hive, where.Path, name,
               where.View, Why().Text);
    Task_AddError(run->Owner, "RegistryKey_Error_Write");
    return 0;
}

int64_t Write_OnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    TaskBase* base = TaskBase_Check(user, kWriteClassId);
    Task* task = base->Owner;
    Location location;
    if (!ReadLocation(base, &location)) return 1;
    if (!Task_HasKeyValuePairs(task))
        return TaskBase_Fail(base, "Task_Error_MissingArg", "key/keyValuePairs argument not defined");
    // Security starts empty and OnlyIfExists 0; both are filled from the arguments before the
    // pairs are walked.
    WriteRun run = {task, &location, {0}, 0};
    if (!Task_GetStringArgument(task, "security", run.Security, sizeof(run.Security)))
        strcpy(run.Security, "default");
    // Read into the run before enumeration, so WritePair sees the same setting for every pair.
    Task_GetBooleanArgument(task, "onlyIfExists", &run.OnlyIfExists);
    Task_EnumerateKeyValuePairs(task, &run, WritePair);
    // The task completes either way; pairs that failed show only as errors on the task.
    return TaskBase_Complete(base, nullptr);
}

// ---- RegistryKeyDelete ------------------------------------------------------------------------

struct DeleteRun {
    Task* Owner;
    // Not const: DeleteLocation overwrites Path with each location entry, while hive and view stay
    // those that ReadLocation read.
    Location* Where;
    uint32_t FailIfMissing;
    // True when a "value" argument is present: then only the named values under each key are
    // erased, and the keys themselves are kept.
    bool Values;
};

void DeleteValue(void* user, const char* name) {
    DeleteRun* run = static_cast<DeleteRun*>(user);
    // Once any error is on the task the remaining values are skipped, so the first failed delete
    // stops the rest.
    if (DataTask_HasErrors(run->Owner)) return;
    ForgetFailure();
    if (!Registry_HelperDeleteValue(run->Where->View, run->Where->Hive, run->Where->Path, name)) {
        Task_Print(run->Owner, "Unable to erase registry value %s/%s/%s (%s)%s", run->Where->Hive,
                   run->Where->Path, name, run->Where->View, Why().Text);
        Task_AddError(run->Owner, "RegistryKey_Error_Delete");
    }
}

void DeleteLocation(void* user, const char* path) {
    DeleteRun* run = static_cast<DeleteRun*>(user);
    Task* task = run->Owner;
    Location& where = *run->Where;
    // A failure at an earlier location skips all later ones.
    if (DataTask_HasErrors(task)) return;
    // Copies the entry over the shared Location's Path, cut to kLocationSize bytes.
    String_CopyLengthSafe(where.Path, sizeof(where.Path), path, (int32_t)strlen(path));
    Task_Print(task, "Erasing registry key %s%c%s (%s)", where.Hive, '/', where.Path, where.View);
    if (!KnownHive(where.Hive)) {
        Task_Print(task, "Unknown registry hive (%s)", where.Hive);
        Task_AddError(task, "RegistryKey_Error_Delete");
        return;
    }
    if (!Registry_HelperDoesExist(where.View, where.Hive, where.Path)) {
        // A missing key is skipped quietly unless failIfMissing is set; in that case it is an
        // access error.
        if (!run->FailIfMissing) return;
        Task_Print(task, "Registry key does not exist (%s/%s)", where.Hive, where.Path);
        Task_AddError(task, "Platform_Error_AccessInvalid");
        return;
    }
    // Cleared so that Why describes only the key delete below; DeleteValue clears again before
    // each of its own calls.
    ForgetFailure();
    if (run->Values) {
        DataTask_EachEntry(task, "value", kLocationSize, true, run, DeleteValue);
    } else if (!Registry_HelperDeleteKey(where.View, where.Hive, where.Path)) {
        Task_Print(task, "Unable to erase registry key %s/%s (%s)%s", where.Hive, where.Path, where.View,
                   Why().Text);
        Task_AddError(task, "RegistryKey_Error_Delete");
    }
}

int64_t Delete_OnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    TaskBase* base = TaskBase_Check(user, kDeleteClassId);
    Task* task = base->Owner;
    Location location;
    if (!ReadLocation(base, &location)) return 1;
    // Values is fixed for the whole run from whether "value" is present at all.
    DeleteRun run = {task, &location, 0, Task_HasArgument(task, "value") == 1};
    Task_GetBooleanArgument(task, "failIfMissing", &run.FailIfMissing);
    // Each entry of "location" is handled by DeleteLocation in turn, under the hive and view read
    // once above.
    DataTask_EachEntry(task, "location", kLocationSize, true, &run, DeleteLocation);
    return TaskBase_Complete(base, nullptr);
}

// ---- Records ----------------------------------------------------------------------------------

#define REGISTRY_TYPE(Name, classId, onStart)                                                                \
    const TaskBaseType k##Name##Type = {.ClassId = classId, .Size = sizeof(TaskBase), .OnStart = onStart};   \
    int64_t Name##_Create(void** instance, Task* task) {                                                     \
        return TaskBase_Create(instance, task, &k##Name##Type);                                              \
    }

// Each expansion defines a TaskBaseType holding the class id and OnStart, plus a _Create function
// that builds a plain TaskBase of that type; the id here must be the one that OnStart checks.
REGISTRY_TYPE(RegistryKeyCreate, kCreateClassId, Create_OnStart)
REGISTRY_TYPE(RegistryKeyExists, kExistsClassId, Exists_OnStart)
REGISTRY_TYPE(RegistryKeyRead, kReadClassId, Read_OnStart)
REGISTRY_TYPE(RegistryKeyWrite, kWriteClassId, Write_OnStart)
REGISTRY_TYPE(RegistryKeyDelete, kDeleteClassId, Delete_OnStart)
#undef REGISTRY_TYPE

const TaskInterface kRecords[] = {
    {"RegistryKeyCreate", RegistryKeyCreate_Create, TaskBase_AddRef, TaskBase_Release},
    {"RegistryKeyExists", RegistryKeyExists_Create, TaskBase_AddRef, TaskBase_Release},
    {"RegistryKeyRead", RegistryKeyRead_Create, TaskBase_AddRef, TaskBase_Release},
    {"RegistryKeyWrite", RegistryKeyWrite_Create, TaskBase_AddRef, TaskBase_Release},
    {"RegistryKeyDelete", RegistryKeyDelete_Create, TaskBase_AddRef, TaskBase_Release},
};

} // namespace

// Registers all five types and keeps going after a refusal, so one rejected type does not stop the
// others; the result is 0 if any was refused.
int64_t RegistryTasks_Register() {
    int64_t result = 1;
    for (const TaskInterface& record : kRecords)
        if (!TaskType_RegisterDefault(&record)) result = 0;
    return result;
}
