// The repository's error rules (one classifier for every part: retry later, repeat after a short
// wait, or ignore), its pool of storage requests lent to the copy jobs, the choice of the remote
// storage for the next piece, and the configuration of remote storages.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/linux/platform_error.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log_text.h"
#include "core/runtime/memory.h"
#include "core/runtime/meter_rw.h"
#include "core/web/web_get.h"
#include "core/runtime/string.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "repository/repository_internal.h"
#include "repository/storage.h"
#include "repository/storage_copy.h"
#include "repository/storage_delta.h"
#include "repository/storage_request.h"

namespace {

constexpr const char* kSources[] = {"Alias",          "Catalog",        "MetaFileLocal",
                                    "MetaFileRemote", "StorageLocal",   "StorageRemote",
                                    "StorageDelta",   "StoragePending", "Config"};

Repository* Of(void* user) {
    Repository* repository = static_cast<Repository*>(user);
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return repository;
}

int32_t Respond(int32_t response, double at, double* resume) {
    *resume = at;
    return response;
}

// A manifest named by a local path that is no regular file (a FIFO, a socket, a folder) is read
// no better a second time.
bool IsNoFile(uint32_t code, uint32_t extra) {
    return code == STORAGE_ERROR_OS && (extra == (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + ENOTSUP) ||
                                        extra == (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + EISDIR));
}

// Faults of the local disk that asking again cannot mend: the user may not read or write there,
// something not ours (a link, another user's entry, a special file) stands in the way, the name
// cannot be made, or the disk is full.
bool IsDiskFault(uint32_t code, uint32_t extra) {
    if (code != STORAGE_ERROR_OS) return false;
    if (Platform_ErrorNotEnoughSpace((PlatformErrorCode)extra)) return true;
    for (int32_t error : {EACCES, EPERM, ELOOP, EROFS, EDQUOT, ENOSPC, ENAMETOOLONG, EISDIR, ENOTDIR, EINVAL, EEXIST})
        if (extra == (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + error)) return true;
    return false;
}

// A read that met another shape than the file it asked for (a file where its path needs a folder,
// a folder at its name): what the installed version holds there is not that file, as if missing.
bool IsOtherShape(int32_t type, uint32_t code, uint32_t extra) {
    return type == REPOSITORY_TYPE_READ && code == STORAGE_ERROR_OS &&
           (extra == (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + ENOTDIR) ||
            extra == (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + EISDIR));
}

// Errors that end the work at once instead of being retried.
bool IsPermanent(int32_t source, int32_t type, uint32_t code, uint32_t extra) {
    // A remote manifest received whole and refused (a name the installation cannot act on, a
    // layout that does not add up) is refused again until its publisher changes it.
    if ((source == REPOSITORY_SOURCE_METAFILE_REMOTE || source == REPOSITORY_SOURCE_METAFILE_LOCAL) &&
        IsNoFile(code, extra))
        return true;
    // A document received whole and refused (its signature or its text) is refused again on every
    // try: the same bytes come back until their publisher changes them.
    if ((source == REPOSITORY_SOURCE_METAFILE_REMOTE || source == REPOSITORY_SOURCE_ALIAS ||
         source == REPOSITORY_SOURCE_CATALOG) &&
        type == REPOSITORY_TYPE_READ && code == WEBGET_ERROR_JSON)
        return true;
    // The remote manifest is saved as the installed one: its write is one on the local disk.
    if (source == REPOSITORY_SOURCE_METAFILE_REMOTE)
        return code == STORAGE_ERROR_INVALID_CONTENT || (type == REPOSITORY_TYPE_WRITE && IsDiskFault(code, extra));
    // Pending pieces are a cache beside the installation: what fails there is fetched again.
    if (source != REPOSITORY_SOURCE_STORAGE_LOCAL) return false;
    return code == STORAGE_ERROR_INVALID_CONTENT ||
           (IsDiskFault(code, extra) && !IsOtherShape(type, code, extra));
}

// A manifest's failure, with the path or address it was read from named where that is no file.
int64_t MetaFileError(void* user, int32_t source, const char* where, int32_t count, int32_t type, uint32_t code,
                      uint32_t extra, double* resume) {
    if (type == REPOSITORY_TYPE_READ && IsNoFile(code, extra))
        Repository_Print(Of(user), "Metafile not a regular file (%s)", LogText(where).Text);
    return Repository_Error(Of(user), source, -1, (uint32_t)count, type, code, extra, resume);
}

// A storage refuses to erase a name that leads out of its folder (through a link, or a name that
// leaves it): asking again can only be refused again, and what lies there is not ours to erase.
int32_t CleanupError(void* user, int32_t source, uint32_t count, int32_t index, uint32_t code, uint32_t extra,
                     double* resume) {
    if (code != STORAGE_ERROR_INVALID_CONTENT)
        return Repository_Error(Of(user), source, index, count, REPOSITORY_TYPE_ERASE, code, extra, resume);
    Repository_Print(Of(user), "Erase refused outside the storage, skipped: Source(%d) Index(%d)", source, index);
    return Respond(REPOSITORY_RESPONSE_IGNORE, Time_GetCurrent(), resume);
}

// The slot's request with its delta request, made on the slot's first loan: an update that keeps
// most pieces lends few slots at a time, and each request is fresh memory at a sync's start.
bool SlotRequest(RepositorySlot* slot) {
    if (slot->Request) return true;
    StorageRequest* made = nullptr;
    StorageRequest* delta = nullptr;
    if (!StorageRequest_Create(&made)) return false;
    if (!StorageRequest_Create(&delta)) {
        StorageRequest_Release(&made);
        return false;
    }
    StorageRequest_SetDeltaRequestHandle(made, delta);
    StorageRequest_Release(&delta);
    slot->Request = made;
    return true;
}

// Nested "mux" lists deeper than any real configuration are refused rather than followed.
constexpr int32_t kMuxDepthMax = 16;

int64_t ConfigRemoteAt(Repository* repository, Dictionary* dict, uint32_t* deltaSeen, int32_t depth) {
    const char* type = nullptr;
    if (Dictionary_GetStringPtrByKey(dict, "type", &type) && type && String_CompareWithoutCase(type, "mux")) {
        if (depth >= kMuxDepthMax) {
            Repository_Print(repository, "Storage mux nested too deep (%d)", depth);
            return 0;
        }
        Dictionary* list = nullptr;
        uint32_t count = 0;
        if (Dictionary_GetListByKey(dict, "storages", &list) && list) Dictionary_ItemGetCount(list, &count);
        for (uint32_t i = 0; i < count; ++i) {
            Dictionary* member = nullptr;
            if (Dictionary_GetDictionaryByIndex(list, (int32_t)i, &member) && member &&
                !ConfigRemoteAt(repository, member, deltaSeen, depth + 1))
                return 0;
        }
        return 1;
    }
    return Repository_ConfigRemoteItem(repository, dict, deltaSeen);
}

} // namespace

// The delta-source step of every remote storage: the local pieces a delta copies from, read into
// the request's delta request; failures reach the copy job negated (its delta source).
void Repository_DeltaSourceGetComplete(StorageDelta*, StorageRequest*, void* user, uint32_t code,
                                       uint32_t extra) {
    // Negated, so that the copy job tells a failure of the delta's source from one of the remote.
    Storage_OperationComplete(static_cast<StorageOperation*>(user), code ? (uint32_t)(-(int64_t)code) : 0u,
                              extra);
}

void Repository_DeltaSourceGet(Storage*, void* user, StorageOperation* operation) {
    Repository* r = Of(user);
    StorageRequest* request = nullptr;
    StorageRequest* delta = nullptr;
    if (!Storage_OperationGetRequest(operation, &request) ||
        !StorageRequest_GetDeltaRequestHandle(request, &delta) || !delta) {
        Storage_OperationComplete(operation, (uint32_t)(-(int64_t)STORAGE_ERROR_VCDIFF), 0);
        return;
    }
    StorageRequest_SetMetaFileHandle(delta, r->LocalMeta);
    StorageDelta_Get(r->Delta, request, operation, Repository_DeltaSourceGetComplete);
}

// How often a file whose copy reads back otherwise is written again before the run ends.
constexpr uint32_t kReadBackTries = 3;

double Repostitory_RetryDelay(uint32_t count) {
    if (count < 1) return 0;
    const uint32_t base = count < 3 ? 15u << (count - 1) : 60u;
    return (double)(rand() % 15 + (int32_t)base);
}

const char* Repository_TranslateSource(int32_t source) {
    if (source < 1 || source > 9) return kSources[0];
    return kSources[source - 1];
}

int32_t Repository_Error(Repository* repository, int32_t source, int32_t index, uint32_t count, int32_t type,
                         uint32_t code, uint32_t extra, double* resume) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    ASSERT_POINTER(resume);
    const double now = Time_GetCurrent();
    const PlatformErrorCode os = (PlatformErrorCode)extra;
    const bool locked = code == STORAGE_ERROR_OS && Platform_ErrorLocked(os);
    const bool space = code == STORAGE_ERROR_OS && Platform_ErrorNotEnoughSpace(os);
    const double retry = now + Repostitory_RetryDelay(count);
    int32_t response = REPOSITORY_RESPONSE_IGNORE;
    *resume = now;
    // A completed file (no piece's index) whose copy reads back otherwise than the version's digests has its pieces
    // fetched and written again (by the copy job) and is completed once they are, a few times,
    // never without end: a drive that keeps losing what is written ends the run.
    const bool rewrite = source == REPOSITORY_SOURCE_STORAGE_LOCAL && type == REPOSITORY_TYPE_WRITE &&
                         code == STORAGE_ERROR_HASH_FAILURE && index < 0;
    const bool ends = (rewrite && count + 1 >= kReadBackTries) || IsPermanent(source, type, code, extra);
    if (ends) {
        // Nothing more is tried: the work ends at the next pass with this error.
        repository->Failed = 1;
        response = Respond(REPOSITORY_RESPONSE_WAIT, now + 3600, resume);
    } else if (rewrite) {
        // The fetch and write are the wait.
        response = Respond(REPOSITORY_RESPONSE_WAIT, now, resume);
    } else if (code == 972 || code == 973 ||
        (code == STORAGE_ERROR_STORAGE && extra == STORAGE_EXTENDED_PASSWORD_CANCELLED)) {
        response = Respond(REPOSITORY_RESPONSE_RETRY, now + 30 + rand() % 15, resume);
    } else if (source == REPOSITORY_SOURCE_METAFILE_LOCAL) {
        if (type == REPOSITORY_TYPE_READ && locked)
            response = Respond(REPOSITORY_RESPONSE_RETRY, now + 5, resume);
        else if (type == REPOSITORY_TYPE_ERASE && code == STORAGE_ERROR_OS)
            response = Respond(REPOSITORY_RESPONSE_WAIT, now + 5, resume);
    } else if (source == REPOSITORY_SOURCE_STORAGE_LOCAL) {
        // A read that finds the file missing, short or otherwise than its digests is the copy's to mend.
        const bool absent = code == STORAGE_ERROR_OS
                                ? (Platform_ErrorMissing(os) || IsOtherShape(type, code, extra)) && !locked && !space
                                : code == STORAGE_ERROR_UNDERFLOW || code == STORAGE_ERROR_HASH_FAILURE;
        if (code == STORAGE_ERROR_COMPRESSION)
            response = Respond(REPOSITORY_RESPONSE_RETRY, retry, resume);
        else if (!(type == REPOSITORY_TYPE_READ && absent))
            response = Respond(REPOSITORY_RESPONSE_WAIT, now + 5, resume);
    } else if (source == REPOSITORY_SOURCE_STORAGE_DELTA) {
        response = type == REPOSITORY_TYPE_ERASE ? Respond(REPOSITORY_RESPONSE_WAIT, now + 5, resume)
                                                 : Respond(REPOSITORY_RESPONSE_RETRY, retry, resume);
    } else if (source == REPOSITORY_SOURCE_STORAGE_PENDING) {
        // A cache: what it cannot read, hold or take is fetched again.
        if (type != REPOSITORY_TYPE_READ && !(code == STORAGE_ERROR_OS && (locked || space)))
            response = Respond(REPOSITORY_RESPONSE_WAIT, now + 5, resume);
    } else {
        response = Respond(REPOSITORY_RESPONSE_RETRY, retry, resume);
    }
    // The wait before a retry, scaled where a test drives the retries instead of waiting for them;
    // the end of the work is no wait.
    if (!ends) *resume = now + (*resume - now) * repository->RetryScale;
    // An error ignored is neither counted nor kept, and told only in verbose logs.
    const bool ignored = response == REPOSITORY_RESPONSE_IGNORE;
    if (!ignored) {
        repository->ErrorCount++;
        const int32_t last[] = {source, index, type, (int32_t)code, (int32_t)extra};
        memcpy(repository->LastError, last, sizeof(last));
    }
    if (!ignored || Repository_IsVerboseLevel(repository, 0))
        Repository_Print(
            repository, "%sError: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) Response(%d) Retry(%.2f)",
            ignored ? "Ignore " : "", source, index, (int32_t)count + 1, type, (int32_t)code, (int32_t)extra, response,
            *resume - now);
    return response;
}

// ---- Handlers registered on the parts ------------------------------------------------------------

int64_t Repository_AliasError(AsyncHTTP*, void* user, int32_t count, int32_t type, uint32_t code,
                              uint32_t extra, double* resume) {
    return Repository_Error(Of(user), REPOSITORY_SOURCE_ALIAS, -1, (uint32_t)count, type, code, extra,
                            resume);
}

int64_t Repository_CatalogError(AsyncHTTP*, void* user, int32_t count, int32_t type, uint32_t code,
                                uint32_t extra, double* resume) {
    Repository* r = Of(user);
    const bool missing =
        code == 404 || (code == STORAGE_ERROR_OS && Platform_ErrorMissing((PlatformErrorCode)extra));
    if (missing && r->CatalogDelta) {
        // No delta catalogue from this version: the next attempt asks for the full one.
        r->CatalogDelta = 0;
        return Respond(REPOSITORY_RESPONSE_IGNORE, Time_GetCurrent(), resume);
    }
    return Repository_Error(r, REPOSITORY_SOURCE_CATALOG, -1, (uint32_t)count, type, code, extra, resume);
}

int64_t Repository_MetaFileLocalError(AsyncHTTP*, void* user, int32_t count, int32_t type, uint32_t code,
                                      uint32_t extra, double* resume) {
    return MetaFileError(user, REPOSITORY_SOURCE_METAFILE_LOCAL, Of(user)->MetaFilePath, count, type, code, extra,
                         resume);
}

int64_t Repository_MetaFileRemoteError(AsyncHTTP*, void* user, int32_t count, int32_t type, uint32_t code,
                                       uint32_t extra, double* resume) {
    return MetaFileError(user, REPOSITORY_SOURCE_METAFILE_REMOTE, Of(user)->RemoteMetaUrl, count, type, code, extra,
                         resume);
}

int32_t Repository_CleanupErrorCallback(StorageCleanup*, void* user, uint32_t count, int32_t index,
                                        uint32_t code, uint32_t extra, double* resume) {
    return CleanupError(user, REPOSITORY_SOURCE_STORAGE_LOCAL, count, index, code, extra, resume);
}

int32_t Repository_CleanupPendingErrorCallback(StorageCleanup*, void* user, uint32_t count, int32_t index,
                                               uint32_t code, uint32_t extra, double* resume) {
    return CleanupError(user, REPOSITORY_SOURCE_STORAGE_PENDING, count, index, code, extra, resume);
}

int64_t Repository_CopyErrorCallback(StorageCopy*, void* user, StorageRequest* request, int32_t source,
                                     int32_t index, uint32_t count, int32_t type, uint32_t code,
                                     uint32_t extra, double* resume) {
    Repository* r = Of(user);
    static constexpr int32_t kMap[] = {REPOSITORY_SOURCE_STORAGE_REMOTE, REPOSITORY_SOURCE_STORAGE_LOCAL,
                                       REPOSITORY_SOURCE_STORAGE_PENDING, REPOSITORY_SOURCE_STORAGE_DELTA};
    if (source < 0 || source >= 4) Debug_Abort("Invalid error source (%d)", (int)source);
    const int32_t mapped = kMap[source];
    int32_t response = Repository_Error(r, mapped, index, count, type, code, extra, resume);
    if (response == REPOSITORY_RESPONSE_IGNORE) {
        if (mapped != REPOSITORY_SOURCE_STORAGE_REMOTE)
            Storage_DecrementErrorCount(mapped == REPOSITORY_SOURCE_STORAGE_LOCAL ? r->Local : r->Pending);
        return response;
    }
    StorageDelta_CacheClear(r->Delta);
    // An error that ended the work is not worked around: the piece is not fetched again.
    if (!request || r->Failed) return response;
    const double now = Time_GetCurrent();
    uint32_t allow = 0;
    StorageRequest_GetAllowVCDiff(request, &allow);
    const bool lockedOrFull =
        code == STORAGE_ERROR_OS && (Platform_ErrorLocked((PlatformErrorCode)extra) ||
                                     Platform_ErrorNotEnoughSpace((PlatformErrorCode)extra));
    if (code == 961) return Respond(REPOSITORY_RESPONSE_RETRY, now + (60 + rand() % 15) * r->RetryScale, resume);
    if (allow && code != 967 && !lockedOrFull) {
        Repository_Print(r, "Disabling vcdiff (%d)", index);
        r->DeltaFailures++;
        StorageRequest_SetAllowVCDiff(request, 0);
        return Respond(REPOSITORY_RESPONSE_RETRY, now, resume);
    }
    return response;
}

// ---- Request slots ---------------------------------------------------------------------------------

int64_t Repository_RequestListResize(Repository* r, int32_t count) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    if (count < 0) count = 0;
    while (r->SlotCount > count && r->Slots) {
        RepositorySlot* slot = r->Slots;
        r->Slots = slot->Next;
        if (slot->Request) StorageRequest_Release(&slot->Request);
        Memory_Free(slot, sizeof(RepositorySlot));
        r->SlotCount--;
    }
    RepositorySlot** tail = &r->Slots;
    for (; *tail; tail = &(*tail)->Next) (*tail)->Active = 0;
    // A new slot makes its request when it is first lent (SlotRequest).
    for (; r->SlotCount < count; r->SlotCount++, tail = &(*tail)->Next) {
        *tail = static_cast<RepositorySlot*>(Memory_AllocZero(sizeof(RepositorySlot)));
        (*tail)->ClassId = REPOSITORY_SLOT_CLASS_ID;
        (*tail)->ResumeTime = Time_GetCurrent();
    }
    for (StorageCopy* job : {r->Copy, r->ApplyJob}) StorageCopy_SetRequests(job, count);
    return 1;
}

int64_t Repository_RequestAcquire(StorageCopy*, void* user, StorageRequest** request) {
    Repository* r = Of(user);
    ASSERT_POINTER(request);
    *request = nullptr;
    const double now = Time_GetCurrent();
    for (RepositorySlot* slot = r->Slots; slot; slot = slot->Next) {
        if (slot->ClassId != REPOSITORY_SLOT_CLASS_ID) Debug_Abort("Storage request slot list damaged");
        if (slot->Active || slot->ResumeTime > now) continue;
        // One that cannot be made now is not lent: the piece waits, as for a busy slot.
        if (!SlotRequest(slot)) return 0;
        slot->Active = 1;
        *request = slot->Request;
        return 1;
    }
    return 0;
}

void Repository_RequestRelease(StorageCopy*, void* user, StorageRequest** request) {
    Repository* r = Of(user);
    ASSERT_POINTER(request);
    RepositorySlot* slot = r->Slots;
    while (slot && (!*request || slot->Request != *request)) slot = slot->Next;
    if (!slot) Debug_Abort("Unable to release storage request");
    slot->ResumeTime = Time_GetCurrent();
    uint32_t errors = 0;
    StorageRequest_GetErrorCount(slot->Request, &errors);
    // A request that keeps failing rests before it is lent again.
    if (errors >= 2) slot->ResumeTime += 15 + rand() % 15;
    slot->Active = 0;
    *request = nullptr;
    Thread_Signal(r->ThreadId);
}

int64_t Repository_RequestListFree(Repository* repository) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    for (RepositorySlot* slot = repository->Slots; slot; slot = slot->Next) {
        if (slot->Active || !slot->Request) continue; // a lent request's buffer is still in use
        StorageRequest_Free(slot->Request);
        StorageRequest* delta = nullptr;
        if (StorageRequest_GetDeltaRequestHandle(slot->Request, &delta) && delta) StorageRequest_Free(delta);
    }
    return 1;
}

// ---- Remote members ---------------------------------------------------------------------------------

int64_t Repository_GetLeastUsedMember(StorageCopy*, void* user, Storage** storage) {
    Repository* r = Of(user);
    ASSERT_POINTER(storage);
    *storage = nullptr;
    uint32_t bestPending = 0, bestErrors = 0;
    for (RepositoryRemote* m = r->Remotes; m; m = m->Next) {
        uint32_t pending = 0, errors = 0;
        Storage_GetPendingRequests(m->Member, &pending);
        Storage_GetErrorCount(m->Member, &errors);
        if (!*storage || pending < bestPending || (pending == bestPending && errors < bestErrors)) {
            *storage = m->Member;
            bestPending = pending;
            bestErrors = errors;
        }
    }
    return *storage ? 1 : 0;
}

void Repository_RemoteListFree(Repository* r) {
    while (r->Remotes) {
        RepositoryRemote* m = r->Remotes;
        r->Remotes = m->Next;
        Storage_Shutdown(m->Member);
        Storage_Release(&m->Member);
        Memory_Free(m, sizeof(RepositoryRemote));
    }
    r->RemoteCount = 0;
}

int64_t Repository_ConfigRemoteItem(Repository* r, Dictionary* dict, uint32_t* deltaSeen) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    char localId[REPOSITORY_REMOTE_ID_SIZE] = {};
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    Dictionary_SetStringByKey(dict, "source", localId);
    // Where a remote storage spools what it must hold of a file while it cuts pieces from it (a
    // whole answer to a range request): in the installation's own file system, whose disk takes the
    // file anyway, never the temporary folder. Placed by the repository, never by the remote's settings.
    char folder[4096] = {};
    Repository_GetLocalPath(r, folder, (int32_t)sizeof(folder));
    Dictionary_SetStringByKey(dict, "spool", folder);
    Storage* storage = nullptr;
    Storage_Create(&storage);
    Storage_SetPrintCallback(storage, r, Repository_StoragePrint);
    Storage_SetEventQueueHandle(storage, r->Queue);
    Storage_SetDeltaSourceCallback(storage, r, Repository_DeltaSourceGet);
    if (Storage_Configure(storage, r->AppConfig, dict, nullptr) != 1) {
        Storage_Release(&storage);
        return 0;
    }
    uint32_t flags = 0;
    Storage_GetFlags(storage, &flags);
    if (!r->DeltaOn || localId[0] == 0) {
        flags &= ~(uint32_t)STORAGE_FLAG_VCDIFF;
        Storage_SetFlags(storage, flags);
    }
    if ((flags & STORAGE_FLAG_VCDIFF) && deltaSeen) *deltaSeen = 1;
    // One already in the list under this identifier is left out; a new one joins at the list's end.
    char identifier[STORAGE_IDENTIFIER_SIZE];
    Storage_GetIdentifier(storage, identifier, (int32_t)sizeof(identifier));
    int32_t same = 0;
    Repository_RemoteGetIdentifierCount(r, identifier, 0, &same);
    if (same > 0) {
        Repository_Print(r, "Connection (%s) ignored: storage connection already exists", identifier);
        Storage_Shutdown(storage);
        Storage_Release(&storage);
        return 1;
    }
    RepositoryRemote** tail = &r->Remotes;
    while (*tail) tail = &(*tail)->Next;
    MeterRW* meter = nullptr;
    if (Storage_GetMeterRWHandle(storage, &meter) && meter) MeterRW_SetParentHandle(meter, r->RemoteMeter);
    *tail = static_cast<RepositoryRemote*>(Memory_AllocZero(sizeof(RepositoryRemote)));
    (*tail)->Member = storage;
    r->RemoteCount++;
    return 1;
}

int64_t Repository_ConfigRemote(Repository* repository, Dictionary* dict, uint32_t* deltaSeen) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    ASSERT_POINTER(dict);
    return ConfigRemoteAt(repository, dict, deltaSeen, 0);
}
