// The repository's status dictionary (its keys in a fixed order, for logs and the task's status),
// and its script class QVR.Repository, through which page script pauses and resumes it.
#include <cstring>
#include <initializer_list>

#include "core/formats/interop_request.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/string_print.h"
#include "repository/alias.h"
#include "repository/catalog.h"
#include "repository/meta_file.h"
#include "repository/repository_internal.h"
#include "repository/storage.h"
#include "repository/storage_cleanup.h"
#include "repository/storage_copy.h"
#include "repository/storage_delta.h"
#include "repository/storage_request.h"
#include "workflow/workflow_app.h"

namespace {

// Pairs a key of the status dictionary with the single state-flag bit whose time on
// Repository_StateTimerGet reports under that key.
struct TimerKey {
    const char* Key;
    uint32_t Flag;
};

// The order of this table is the order the timer keys are written into the dump; each entry
// becomes a float number of seconds.
constexpr TimerKey kTimers[] = {
    {"localMetaFileLoadTime", REPOSITORY_STATEFLAG_LOCALMETAFILE_LOADING},
    {"remoteMetaFileLoadTime", REPOSITORY_STATEFLAG_REMOTEMETAFILE_LOADING},
    {"aliasLoadTime", REPOSITORY_STATEFLAG_ALIAS_LOADING},
    {"catalogLoadTime", REPOSITORY_STATEFLAG_CATALOG_LOADING},
    {"localCleanTime", REPOSITORY_STATEFLAG_LOCALCLEAN},
    {"pendingCleanTime", REPOSITORY_STATEFLAG_PENDINGCLEAN},
    {"refreshTime", REPOSITORY_STATEFLAG_REFRESH},
    {"syncTime", REPOSITORY_STATEFLAG_SYNC},
    {"eraseTime", REPOSITORY_STATEFLAG_ERASE},
    {"stallTime", REPOSITORY_STATEFLAG_STALLED},
    {"aliveTime", REPOSITORY_STATEFLAG_ALIVE},
    {"pauseTime", REPOSITORY_STATEFLAG_PAUSED},
};

// Writes six keys, each the prefix joined to a row name; for example "local" and "ReadBytes" give
// "localReadBytes". The two byte totals go in as integers and the four speeds as floats.
void Meters(Dictionary* dict, const char* prefix, MeterRW* meter) {
    uint64_t read = 0, write = 0;
    double readSpeed = 0, writeSpeed = 0, maxRead = 0, maxWrite = 0;
    MeterRW_GetOverallUsage(meter, &read, &write);
    MeterRW_GetCurrentBandwidth(meter, &readSpeed, &writeSpeed);
    MeterRW_GetMaxBandwidth(meter, &maxRead, &maxWrite);
    char key[64];
    const struct {
        const char* Name;
        double Value;
    } rows[] = {{"ReadBytes", (double)read}, {"WriteBytes", (double)write}, {"ReadSpeed", readSpeed},
                {"WriteSpeed", writeSpeed},  {"MaxReadSpeed", maxRead},     {"MaxWriteSpeed", maxWrite}};
    for (const auto& row : rows) {
        String_Print(key, (int32_t)sizeof(key), "%s%s", prefix, row.Name);
        // Only the two total rows contain "Bytes", so this test alone picks integer storage for
        // them.
        if (strstr(row.Name, "Bytes"))
            Dictionary_SetInt64ByKey(dict, key, (int64_t)row.Value);
        else
            Dictionary_SetFloat64ByKey(dict, key, row.Value);
    }
}

// Adds a child dictionary under the key and hands it back, or nullptr when the add sets none. With
// a null key it adds an unnamed entry, which is how items of the "remote" and "requests" lists are
// made.
Dictionary* Child(Dictionary* dict, const char* key) {
    Dictionary* child = nullptr;
    Dictionary_AddDictionary(dict, key, &child, nullptr);
    return child;
}

// The only method hash Repository_Invoke acts on; it is compared with the hash ApiGen_GetMethod
// reads from the request.
constexpr uint32_t kSetActiveHash = 0x527be9ce;

// The script class's release function. It clears the engine's pointer before dropping the
// reference taken in BaseInterop_CreateInstance, and returns 0 when there is nothing to release.
int64_t ReleaseInstance(void** instance) {
    if (!instance || !*instance) return 0;
    Repository* r = static_cast<Repository*>(*instance);
    *instance = nullptr;
    return Repository_Release(&r);
}

} // namespace

// Fills the dictionary in a fixed order: identity, flags and ids; counters and timers; phases and
// last error; meters and piece counts; the documents', jobs' and cleanups' own dumps; storages;
// then one entry per request slot. Returns 1.
int64_t Repository_Dump(Repository* r, Dictionary* dict) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    ASSERT_POINTER(dict);
    // One buffer serves both ids in turn; its size, REPOSITORY_NAME_SIZE (320), is above
    // REPOSITORY_REMOTE_ID_SIZE (134).
    char text[REPOSITORY_NAME_SIZE];
    uint32_t pending = 0;
    Dictionary_SetStringByKey(dict, "name", r->Name);
    Dictionary_SetInt64ByKey(dict, "actionFlags", r->ActionFlags);
    Dictionary_SetInt64ByKey(dict, "stateFlags", r->StateFlags);
    Repository_GetLocalId(r, text, (int32_t)sizeof(text));
    Dictionary_SetStringByKey(dict, "localId", text);
    Repository_GetRemoteId(r, text, (int32_t)sizeof(text));
    Dictionary_SetStringByKey(dict, "remoteId", text);
    Dictionary_SetInt64ByKey(dict, "deltaFailures", r->DeltaFailures);
    Repository_GetPendingRequests(r, &pending);
    Dictionary_SetInt64ByKey(dict, "pendingRequests", pending);
    for (const TimerKey& timer : kTimers) {
        double seconds = 0;
        Repository_StateTimerGet(r, timer.Flag, &seconds);
        Dictionary_SetFloat64ByKey(dict, timer.Key, seconds);
    }
    Dictionary* phases = nullptr;
    Dictionary_AddList(dict, "phases", &phases, nullptr);
    // "copy" is always listed, while "apply" and "clean" appear only when those phases are on, so
    // the list holds one to three names.
    Dictionary_AddString(phases, nullptr, "copy", nullptr);
    if (r->Apply) Dictionary_AddString(phases, nullptr, "apply", nullptr);
    if (r->CleanupOn) Dictionary_AddString(phases, nullptr, "clean", nullptr);
    Dictionary_SetInt64ByKey(dict, "errorCount", r->ErrorCount);
    const char* errorKeys[] = {"lastErrorSource", "lastErrorIndex", "lastErrorType", "lastErrorCode",
                               "lastErrorCodeEx"};
    // The five stored values go out in the same order Repository_GetLastError reports them:
    // source, index, type, code, codeEx.
    for (int i = 0; i < 5; ++i) Dictionary_SetInt64ByKey(dict, errorKeys[i], r->LastError[i]);
    Meters(dict, "local", r->LocalMeter);
    Meters(dict, "remote", r->RemoteMeter);
    // The copy's counts; the pieces the apply job completed count too.
    const struct {
        const char* Key;
        int64_t (*Get)(StorageCopy*, int32_t*);
    } counts[] = {{"piecesTotal", StorageCopy_GetPiecesTotal},
                  {"piecesSkipped", StorageCopy_GetPiecesSkipped},
                  {"piecesWritten", StorageCopy_GetPiecesWritten},
                  {"piecesMasked", StorageCopy_GetPiecesMasked},
                  {"piecesComplete", StorageCopy_GetPiecesComplete}};
    for (const auto& count : counts) {
        int32_t value = 0, applied = 0;
        count.Get(r->Copy, &value);
        // Only piecesComplete adds the apply job's figure. For example, copy 40 and apply 10 give
        // 50. For the other keys, applied stays 0.
        if (count.Get == StorageCopy_GetPiecesComplete) count.Get(r->ApplyJob, &applied);
        Dictionary_SetInt64ByKey(dict, count.Key, value + applied);
    }
    double total = 0, seconds = 0;
    int counted = 0;
    // Averages only over jobs whose call returns 1, and counts the apply job only while Apply is
    // on. For example, 0.2 s and 0.4 s give 0.3; with no answer from either, the value is 0.
    for (StorageCopy* job : {r->Copy, r->Apply ? r->ApplyJob : nullptr})
        if (job && StorageCopy_GetPieceAverageTime(job, &seconds) == 1) {
            total += seconds;
            counted++;
        }
    Dictionary_SetFloat64ByKey(dict, "pieceAverageTime", counted ? total / counted : 0.0);
    MetaFile_Dump(r->LocalMeta, Child(dict, "localMetaFile"));
    MetaFile_Dump(r->RemoteMeta, Child(dict, "remoteMetaFile"));
    AsyncHTTP_Dump(Alias_Loader(r->AliasDoc), Child(dict, "alias"));
    AsyncHTTP_Dump(Catalog_Loader(r->CatalogDoc), Child(dict, "catalog"));
    StorageDelta_Dump(r->Delta, Child(dict, "delta"));
    StorageCopy_Dump(r->Copy, Child(dict, "copy"));
    StorageCopy_Dump(r->ApplyJob, Child(dict, "apply"));
    Dictionary* cleanup = Child(dict, "cleanup");
    // Starting at -1 makes the result the larger of the two estimates, so -1 and 5 give 5. It
    // stays -1 only when neither cleanup has an estimate.
    double remaining = -1;
    int32_t itemsTotal = 0, itemsComplete = 0;
    for (StorageCleanup* one : {r->LocalCleanup, r->PendingCleanup}) {
        // Each answers -1 where it has no estimate, else a time not below 0.
        StorageCleanup_GetRemainingTime(one, &seconds);
        if (seconds > remaining) remaining = seconds;
        int32_t n = 0;
        StorageCleanup_GetItemsTotal(one, &n);
        itemsTotal += n;
        StorageCleanup_GetItemsComplete(one, &n);
        itemsComplete += n;
    }
    Dictionary_SetFloat64ByKey(cleanup, "remainingTime", remaining);
    // Progress runs over both cleanups' items together; for example, 3 of 12 complete gives 0.25.
    // With no items it is 0, so there is no division by zero.
    Dictionary_SetFloat64ByKey(cleanup, "progress", itemsTotal > 0 ? (double)itemsComplete / itemsTotal : 0.0);
    StorageCleanup_Dump(r->LocalCleanup, Child(dict, "cleanupLocal"));
    StorageCleanup_Dump(r->PendingCleanup, Child(dict, "cleanupPending"));
    Dictionary* local = Child(dict, "local");
    // The "local" entry is always added, but stays empty when the local storage has no interface.
    if (Storage_HasInterface(r->Local)) Storage_Dump(r->Local, local);
    Dictionary* remote = nullptr;
    Dictionary_AddList(dict, "remote", &remote, nullptr);
    // One unnamed list entry per remote member, in the member list's order.
    for (RepositoryRemote* m = r->Remotes; m; m = m->Next) Storage_Dump(m->Member, Child(remote, nullptr));
    Dictionary* pendingDump = Child(dict, "pending");
    // As with "local", the key is present even when no pending storage is configured, and then it
    // is empty.
    if (r->PendingConfigured) Storage_Dump(r->Pending, pendingDump);
    Dictionary* requests = nullptr;
    Dictionary_AddList(dict, "requests", &requests, nullptr);
    int32_t index = 0;
    // index is the slot's position in the list, counted from 0, and is written out as "index".
    for (RepositorySlot* slot = r->Slots; slot; slot = slot->Next, ++index) {
        Dictionary* one = Child(requests, nullptr);
        // A slot never lent has no request yet: it reads as a new one would.
        uint32_t state = 0, allow = 1;
        if (slot->Request) {
            StorageRequest_GetState(slot->Request, &state);
            StorageRequest_GetAllowVCDiff(slot->Request, &allow);
        }
        Dictionary_SetBooleanByKey(one, "active", slot->Active);
        Dictionary_SetFloat64ByKey(one, "resumeTime", slot->ResumeTime);
        Dictionary_SetInt64ByKey(one, "index", index);
        Dictionary_SetInt64ByKey(one, "state", state);
        Dictionary_SetBooleanByKey(one, "allowVCDiff", allow);
    }
    return 1;
}

// ---- Script class -------------------------------------------------------------------------------

// The engine's set-up, removal, overrides and options of the library: the class needs none.
int64_t BaseInterop_Init() {
    return 1;
}

int64_t BaseInterop_Remove() {
    return 1;
}

int64_t BaseInterop_SetOverride(const char*, void*) {
    return 1;
}

int64_t BaseInterop_SetOption(const char*, const char*) {
    return 1;
}

int64_t Repository_Invoke(void* repository, Dictionary* request, Dictionary* response) {
    Repository* r = static_cast<Repository*>(repository);
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    const char* method = nullptr;
    uint32_t hash = 0;
    // A failed method read or a different hash returns 0 before anything is written to the
    // response.
    if (!ApiGen_GetMethod(request, "Repository", &method, &hash) || hash != kSetActiveHash) return 0;
    uint32_t active = 0;
    // A missing or unreadable "active" leaves read false, so SetActive is never called.
    const bool read = ApiGen_GetBoolean(request, "Repository", method, "active", &active) == 1;
    const bool set = read && Repository_SetActive(r, active) == 1;
    // returnValue needs both the read and a result of 1 from SetActive. If "active" is read but
    // SetActive does not return 1, this writes false while the call still returns 1.
    if (response) Dictionary_SetBooleanByKey(response, "returnValue", set ? 1 : 0);
    return read ? 1 : 0;
}

// Clears all four outputs first, so each refusal leaves them null. process is never filled, since
// the class has nothing to run per frame.
int64_t BaseInterop_CreateInstance(const char* className, char* id, int32_t, void*, InteropExecuteFunc,
                                   InteropInvokeFunc* invoke, InteropReleaseFunc* release,
                                   InteropProcessFunc* process, void** userContext) {
    ASSERT_POINTER(invoke);
    ASSERT_POINTER(release);
    ASSERT_POINTER(process);
    ASSERT_POINTER(userContext);
    *invoke = nullptr;
    *release = nullptr;
    *process = nullptr;
    *userContext = nullptr;
    if (!className || strcmp(className, "QVR.Repository") != 0) return 0;
    // The id names a live object; a null id becomes null, which Repository_ValidHandle rejects.
    Repository* r = id ? static_cast<Repository*>(Class_ConvertFromInstanceId(id)) : nullptr;
    if (!Repository_ValidHandle(r)) {
        Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "Instance %s is not a type of %s\n",
                     id ? id : "", className);
        return 0;
    }
    // This reference belongs to the script instance and is given back through ReleaseInstance,
    // handed out as its release function.
    Repository_AddRef(r);
    *invoke = Repository_Invoke;
    *release = ReleaseInstance;
    *userContext = r;
    return 1;
}

int64_t Repository_RegisterInterop() {
    // Static, so the table's address handed to the engine stays valid after this function returns.
    static const WorkflowAppInteropEntries kEntries = {BaseInterop_Init, BaseInterop_Remove,
                                                       BaseInterop_CreateInstance, BaseInterop_SetOverride,
                                                       BaseInterop_SetOption};
    return WorkflowApp_SetRepositoryInterop(&kEntries);
}
