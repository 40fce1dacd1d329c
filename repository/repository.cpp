// The repository's life, settings, queries and its pass: state flags recomputed from its parts,
// timers and stall detection, then one unit of refresh, synchronisation or erase work.
#include "repository/repository.h"

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "core/certs/authenticate.h"
#include "core/formats/url.h"
#include "core/linux/platform.h"
#include "core/linux/platform_document.h"
#include "core/linux/platform_error.h"
#include "core/linux/platform_file.h"
#include "core/linux/platform_tree.h"
#include "core/platform/path.h"
#include "core/runtime/app_config_keys.h"
#include "core/runtime/bit_field.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/fnv.h"
#include "core/runtime/log.h"
#include "core/runtime/log_text.h"
#include "core/runtime/memory.h"
#include "core/runtime/meter.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "repository/alias.h"
#include "repository/catalog.h"
#include "repository/meta_file.h"
#include "repository/digest_table.h"
#include "repository/linux/manifest_stamp_os.h"
#include "repository/linux/storage_file_os.h"
#include "repository/repository_internal.h"
#include "repository/storage.h"
#include "repository/storage_cleanup.h"
#include "repository/storage_copy.h"
#include "repository/storage_delta.h"
#include "repository/storage_file.h"
#include "repository/storage_record.h"
#include "repository/storage_state.h"

namespace {

constexpr uint32_t kPhases =
    REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE;
constexpr uint32_t kWork = REPOSITORY_ACTION_SYNC | REPOSITORY_ACTION_REFRESH | REPOSITORY_ACTION_ERASE;
constexpr int32_t kPathSize = 1024;
// Where the manifest an update replaced stands (Repository.Replaced).
enum : uint32_t {
    kReplacedNone = 0,   // none known
    kReplacedLeft = 1,   // left by a cut run: its cleanup is finished before anything else is dropped
    kReplacedOnDisk = 2, // on disk, nothing more to erase from it: removed when the work's cleanup ends
    kReplacedKept = 3,   // kept by this sync before its save: removed when its cleanup ends
};

int64_t PrintFallback(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

void Prepare(Repository* r) {
    ClassPrint_Prepare(&r->Print, r, "Repository", PrintFallback);
}

// Records a configuration error (source 9) and prints the message; false, for its caller to answer.
bool ConfigError(Repository* r, const char* format, ...) {
    if (format) {
        va_list args;
        va_start(args, format);
        Repository_VPrint(r, 0, format, args);
        va_end(args);
    }
    r->ErrorCount++;
    const int32_t last[] = {REPOSITORY_SOURCE_CONFIG, -1, REPOSITORY_TYPE_CONFIG, REPOSITORY_ERROR_CONFIG, 0};
    memcpy(r->LastError, last, sizeof(last));
    return false;
}

// A query's answer: the field's value, once the handle and the out-pointer are checked.
template <typename T>
int64_t Answer(Repository* repository, T* out, T Repository::*field) {
    ASSERT_POINTER(out);
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    *out = repository->*field;
    return 1;
}

// What a text member read whole gave: a cut address, path or id would name something else.
enum class Text { Absent, Found, TooLong };

Text Whole(const char* text, char* buffer, int32_t size) {
    buffer[0] = 0;
    if (!text) return Text::Absent;
    if (strlen(text) >= (size_t)size) return Text::TooLong;
    String_CopyLength(buffer, text, size);
    return Text::Found;
}

// A string member (a member of another type counts as absent).
Text ReadString(Dictionary* dict, const char* key, char* buffer, int32_t size) {
    const char* text = nullptr;
    if (dict) Dictionary_GetStringPtrByKey(dict, key, &text);
    return Whole(text, buffer, size);
}

// A string at a dotted path, else at a key of that name.
Text ReadPath(Dictionary* dict, const char* path, char* buffer, int32_t size) {
    const char* text = nullptr;
    if (dict && Dictionary_GetStringPtrByPath(dict, path, &text) != 1) Dictionary_GetStringPtrByKey(dict, path, &text);
    return Whole(text, buffer, size);
}

// A string member only; one too long for the buffer counts as absent rather than cut.
bool GetString(Dictionary* dict, const char* key, char* buffer, int32_t size) {
    return ReadString(dict, key, buffer, size) == Text::Found;
}

// Prints into the buffer only what fits whole (else leaves it empty).
bool PrintWhole(char* buffer, int32_t size, const char* format, ...) {
    va_list args, measure;
    va_start(args, format);
    va_copy(measure, args);
    const int32_t length = String_GetVPrintLength(format, measure);
    va_end(measure);
    const bool fits = length >= 0 && length < size;
    if (fits) String_VPrint(buffer, size, format, args);
    else buffer[0] = 0;
    va_end(args);
    return fits;
}

bool GetBool(Dictionary* dict, const char* key, uint32_t fallback) {
    uint32_t value = 0;
    return dict && Dictionary_GetBooleanByKey(dict, key, &value) ? value != 0 : fallback != 0;
}

// A whole number of the dictionary, else of the engine configuration's dotted path.
bool GetCount(Dictionary* dict, const char* key, Dictionary* app, const char* path, int32_t* value) {
    *value = 0;
    double number = 0;
    uint32_t type = 0;
    const bool found =
        (dict && Dictionary_GetTypeByKey(dict, key, &type) && Dictionary_GetFloat64ByKey(dict, key, &number)) ||
        (app && (Dictionary_GetFloat64ByPath(app, path, &number) || Dictionary_GetFloat64ByKey(app, path, &number)));
    if (found) *value = number < 0 ? 0 : number > 1048576 ? 1048576 : (int32_t)number;
    return found;
}

// Documents over https skip their signature while authentication is off; every other location
// follows the process-wide switch.
uint32_t Verify(Repository* r, const char* url) {
    if (String_CompareBeginningWithoutCase(url, "https:") && !r->Authenticate) return 0;
    return Authenticate_Enabled() ? 1u : 0u;
}

bool LocationToUrl(const char* location, char* url, int32_t size) {
    for (const char* scheme : {"file:", "http:", "https:"})
        if (String_CompareBeginningWithoutCase(location, scheme))
            return PrintWhole(url, size, "%s", location);
    return PrintWhole(url, size, "file://%s", location);
}

bool IsWebAddress(const char* url) {
    return String_CompareBeginningWithoutCase(url, "http://") ||
           String_CompareBeginningWithoutCase(url, "https://");
}

// An id that may stand as one segment of a catalogue's address: letters, digits, ".", "_" and "-",
// not "." or ".." alone.
bool IsCatalogId(const char* id) {
    static constexpr char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    return id[0] && strcmp(id, ".") != 0 && strcmp(id, "..") != 0 && id[strspn(id, kAllowed)] == 0;
}

bool IsLocalMetaLoaded(Repository* r) {
    return !r->MetaFilePath[0] || (AsyncHTTP_IsLoadComplete(MetaFile_Loader(r->LocalMeta)) &&
                                       !AsyncHTTP_IsAlive(MetaFile_Loader(r->LocalMeta)));
}

// A save held while the copy runs (SyncWork) keeps the manifest busy, not unloaded. The tables a
// copy has begun to read stay loaded while it runs and after it: a save of them that failed is made
// again from the same bytes, never after a load that would clear them under the copy.
bool IsRemoteMetaLoaded(Repository* r) {
    if (!AsyncHTTP_IsLoadComplete(MetaFile_Loader(r->RemoteMeta))) return false;
    if (AsyncHTTP_IsOk(MetaFile_Loader(r->RemoteMeta))) return true;
    if (AsyncHTTP_IsAlive(MetaFile_Loader(r->RemoteMeta))) return r->SaveHeld == 1;
    return StorageCopy_IsAlive(r->Copy) || StorageCopy_IsComplete(r->Copy);
}

// The remote id, from the first that gives one: the remote manifest, the catalogue, the alias, the
// local configuration; and which gave it.
enum class IdSource { None, Manifest, Catalog, Alias, Config };

IdSource FindRemoteId(Repository* r, char* buffer, int32_t size) {
    if (IsRemoteMetaLoaded(r) && MetaFile_GetId(r->RemoteMeta, buffer, size) && buffer[0]) return IdSource::Manifest;
    // Neither document offers an id before it loaded and passed its checks, nor when it was skipped.
    if (Catalog_GetId(r->CatalogDoc, buffer, size) && buffer[0]) return IdSource::Catalog;
    if (Alias_GetValue(r->AliasDoc, buffer, size)) return IdSource::Alias;
    String_CopyLength(buffer, r->RemoteId, size);
    return r->RemoteId[0] ? IdSource::Config : IdSource::None;
}

bool ResumeDue(double resume) {
    return resume <= Time_GetCurrent();
}

// The loader is idle and its last failure's retry is due.
bool Ready(AsyncHTTP* loader) {
    double resume = 0;
    AsyncHTTP_GetResumeTime(loader, &resume);
    return !AsyncHTTP_IsAlive(loader) && ResumeDue(resume);
}

// The installation's storage, the pending pieces' and every remote one.
template <typename Fn>
void ForEachStorage(Repository* r, Fn fn) {
    fn(r->Local);
    fn(r->Pending);
    for (RepositoryRemote* m = r->Remotes; m; m = m->Next) fn(m->Member);
}

// The loaders of the documents: alias, catalogue, and the installed, remote and replaced manifests.
std::array<AsyncHTTP*, 5> Loaders(Repository* r) {
    return {Alias_Loader(r->AliasDoc), Catalog_Loader(r->CatalogDoc), MetaFile_Loader(r->LocalMeta),
            MetaFile_Loader(r->RemoteMeta), MetaFile_Loader(r->ReplacedMeta)};
}

void WireCleanup(Repository* r, StorageCleanup** cleanup, Storage* storage, bool pending) {
    if (*cleanup) {
        StorageCleanup_Shutdown(*cleanup);
        StorageCleanup_Release(cleanup);
    }
    StorageCleanup_Create(cleanup);
    StorageCleanup_SetStorageHandle(*cleanup, storage);
    StorageCleanup_SetEventQueueHandle(*cleanup, r->Queue);
    // A cleanup made anew (a reset) signals the thread the repository runs on, as the first did.
    if (r->ThreadId) StorageCleanup_SetThreadId(*cleanup, r->ThreadId);
    StorageCleanup_SetErrorCallback(
        *cleanup, r, pending ? Repository_CleanupPendingErrorCallback : Repository_CleanupErrorCallback);
}

// ---- The sweep of the installed files ------------------------------------------------------------
//
// An update checks that the files of every piece it keeps are in place; those checks need nothing of
// the new manifest, so the status of every file the installed one lists is taken while it loads.
// The verdicts are this sync's alone: dropped when it ends, whatever its end, and when anything
// they depend on is reset; its copy's run takes them at its start, and a start after that has none.

bool ConfigureLocal(Repository* r);
void BindLocal(Repository* r);

// Stops the sweep, the one ahead of the start and the one its copy runs with (waiting for what
// their tasks hold), and lets them go.
void DropSweep(Repository* r) {
    r->SweepWanted = 0;
    for (StorageFileSweep** sweep : {&r->Sweep, &r->Sweeping}) {
        if (!*sweep) continue;
        StorageFile_SweepStop(*sweep);
        StorageFile_SweepRelease(sweep);
    }
}

// Stops the jobs of a sync (its sweep and copies too) or of an erase (the cleanups).
void StopJobs(Repository* r, bool sync) {
    if (sync) {
        DropSweep(r);
        for (StorageCopy* job : {r->Copy, r->ApplyJob}) StorageCopy_Shutdown(job);
    }
    for (StorageCleanup* cleanup : {r->LocalCleanup, r->PendingCleanup}) StorageCleanup_Shutdown(cleanup);
}

// Once the bytes of an ordinary update's manifest are in, beside their parse (see SweepWanted): not
// for a first installation (nothing is kept), nor for a repair (every file is read back), nor where
// no piece is kept by the installed manifest.
// The installation's storage is set up as the refresh set it up; the start sets it up again, and
// the verdicts serve only where nothing they were judged by has changed.
void StartSweep(Repository* r) {
    DropSweep(r);
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    if (!localId[0] || r->UnfinishedFound || !r->MaskOn || !GetBool(r->Config, "autoMask", 1) ||
        !r->MetaFilePath[0] || !IsLocalMetaLoaded(r) || !AsyncHTTP_IsOk(MetaFile_Loader(r->LocalMeta)) ||
        !ConfigureLocal(r))
        return;
    BindLocal(r);
    StorageFile_SweepStart(r->Local, r->LocalMeta, &r->Sweep);
}

void ResetParts(Repository* r, bool documents) {
    DropSweep(r);
    if (documents) {
        Alias_Reset(r->AliasDoc);
        Catalog_Reset(r->CatalogDoc);
        r->CatalogDelta = 1;
        // The configured remote id is read again by the refresh, as the alias it stands for is.
        r->RemoteId[0] = 0;
        for (MetaFile* meta : {r->LocalMeta, r->RemoteMeta, r->ReplacedMeta}) MetaFile_Reset(meta);
        r->LocalStamp = ManifestStamp{};
        r->Replaced = kReplacedNone;
        r->LeftUnlevel = r->ReplacedChecked = r->ReplacedUnread = r->UnfinishedFound = 0;
        r->ReplacedRetry = {};
    }
    r->KeptRetry = {};
    for (StorageCopy* job : {r->Copy, r->ApplyJob})
        if (!StorageCopy_IsAlive(job)) StorageCopy_Reset(job);
    // A cleanup keeps its completion: a new phase gets fresh ones.
    WireCleanup(r, &r->LocalCleanup, r->Local, false);
    WireCleanup(r, &r->PendingCleanup, r->Pending, true);
    for (Storage* storage : {r->Local, r->Pending}) Storage_Reset(storage);
    r->PendingConfigured = 0;
    StorageDelta_Reset(r->Delta);
    // The old remote storages are unbound by the reset: the next synchronisation configures its own.
    Repository_RemoteListFree(r);
    r->WorkStarted = r->StraySwept = 0;
}

// ---- Local manifest file erase ------------------------------------------------------------------

// The directory part and the leaf of a path ("" directory for a bare name).
void SplitPath(const char* path, char* directory, int32_t size, const char** leaf) {
    const char* slash = strrchr(path, '/');
    if (!slash) {
        String_CopyLength(directory, ".", size);
        *leaf = path;
        return;
    }
    const int32_t length = slash == path ? 1 : (int32_t)(slash - path);
    String_CopyLengthSafe(directory, size, path, length);
    *leaf = slash + 1;
}

// The installation's folder as configured.
struct LocalPath {
    char Text[kPathSize];
    explicit LocalPath(Repository* r) { Repository_GetLocalPath(r, Text, (int32_t)sizeof(Text)); }
};

// Erases the manifest file; its directory goes too when it is emptied and lies strictly inside the
// installation, so that erasing never removes the local path itself or anything above it.
int32_t EraseMetaFile(Repository* r) {
    char directory[kPathSize];
    const char* leaf = nullptr;
    SplitPath(r->MetaFilePath, directory, (int32_t)sizeof(directory), &leaf);
    int32_t fd = -1;
    if (!Platform_TreeOpenDirectory(PLATFORM_TREE_CWD, directory, 1, &fd, nullptr))
        return Platform_GetLastError();
    // The error is taken before the close can change it.
    const bool deleted = Platform_TreeDeleteFile(fd, leaf);
    const int32_t error = deleted ? 0 : Platform_GetLastError();
    Platform_Close(fd);
    if (!deleted) return Platform_ErrorMissing(error) ? 0 : error;
    LocalPath local(r);
    size_t n = strlen(local.Text);
    while (n > 1 && local.Text[n - 1] == '/') local.Text[--n] = 0;
    if (n == 0 || strncmp(directory, local.Text, n) != 0 || directory[n] != '/' || strstr(directory + n, "/..") ||
        strstr(directory + n, "/./"))
        return 0;
    char parent[kPathSize];
    const char* name = nullptr;
    SplitPath(directory, parent, (int32_t)sizeof(parent), &name);
    if (Platform_TreeOpenDirectory(PLATFORM_TREE_CWD, parent, 1, &fd, nullptr)) {
        Platform_TreeChangeMode(fd, name, 0700);
        if (Platform_TreeRemoveDirectory(fd, name))
            Repository_VerboseLog(r, 0, "Collapse directory (%s)", directory);
        Platform_Close(fd);
    }
    return 0;
}

// ---- The installation's own names ----------------------------------------------------------------------

// The local manifest's name below the installation's folder, where it lies there (as written, or
// once links are followed); else false and an empty name.
bool KeptName(Repository* r, char* kept, int32_t size) {
    kept[0] = 0;
    char local[kPathSize], root[kPathSize], manifest[kPathSize];
    if (!r->MetaFilePath[0] || !Repository_GetLocalPath(r, local, (int32_t)sizeof(local)) || !local[0] ||
        !Path_Resolve(local, root, (int32_t)sizeof(root) - 1) || !Path_Resolve(r->MetaFilePath, manifest, (int32_t)sizeof(manifest)))
        return false;
    Path_FixSlash(root, (int32_t)sizeof(root), 1);
    const size_t length = strlen(root);
    if (strncmp(manifest, root, length) == 0 && manifest[length])
        return PrintWhole(kept, size, "%s", manifest + length);
    return StorageFileOS_NameBelow(root, manifest, kept, (size_t)size) != 0;
}

// The repository's mark in the installation's record of copies: its name and its manifest's
// place, hashed (FNV-1a) into 16 hexadecimal digits.
void OwnerMark(Repository* r, char* mark, int32_t size) {
    uint64_t hash = kFnvStart;
    for (const char* text : {(const char*)r->Name, "\n", (const char*)r->MetaFilePath})
        hash = Fnv_Text(text, hash);
    String_Print(mark, size, "%016llx", (unsigned long long)hash);
}

// Hands the local storage the installed manifest, the repository's mark and the names it keeps.
void BindLocal(Repository* r) {
    StorageRecord_SetInstalled(StorageFile_Record(r->Local), r->LocalMeta);
    char mark[24], kept[kPathSize];
    OwnerMark(r, mark, (int32_t)sizeof(mark));
    KeptName(r, kept, (int32_t)sizeof(kept));
    StorageFile_SetOwner(r->Local, mark, kept);
}

// ---- The replaced manifest ----------------------------------------------------------------------------

// An update saves its manifest before the files it drops go, so that a run stopped earlier finds
// them all listed. The manifest it replaced is kept in the repository's status record from before
// that save until the cleanup ends: a run cut in between leaves it, and the next run finishes that
// cleanup from what it lists before it calls the installation level.

int32_t LastErrorOr(int32_t fallback) {
    const int32_t error = Platform_GetLastError();
    return error ? error : PLATFORM_ERROR_ERRNO_BASE + fallback;
}

// A fault of the disk: named with what failed, where, and the system's code, and recorded against
// its step's count, so that it ends the work (a permanent one at once) or is tried again when the
// answer says (*resume). False, for the step it stops to answer.
bool DiskFault(Repository* r, const char* what, const char* path, int32_t source, int32_t type, int32_t code,
               RepositoryRetry* retry) {
    Repository_Print(r, "%s (%s) (%d): %s", what, LogText(path).Text, code, Platform_ErrorText(code));
    Repository_Error(r, source, -1, retry->Errors++, type, STORAGE_ERROR_OS, (uint32_t)code, &retry->Resume);
    return false;
}

// ---- The repository's status record ------------------------------------------------------------------
// What a stopped run leaves for the next lives in the storage's state folder (StorageState_*), where
// only this account writes, named by the manifest's path: the scratch
// names of the manifest's saves, each reserved before anything is made under it so that what a kill
// leaves there goes, and the manifest an update replaces. "state:1", "scratch:<name>" entries and,
// last, "replaced:<length>" followed by the manifest's bytes, each entry ending in a NUL; written
// whole, so a kill leaves the record as it was or as written.

// The suffix of the local storage's copies, as the storage reads it.
void CopySuffix(Repository* r, char* suffix, int32_t size) {
    Dictionary* local = nullptr;
    if (Dictionary_GetDictionaryByKey(r->Config, "local", &local) && local &&
        GetString(local, "partialExtension", suffix, size))
        return;
    if (!r->AppConfig || !Dictionary_GetStringByPath(r->AppConfig, kAppConfigStoragePartialExtension, suffix, size))
        String_CopyLength(suffix, ".quarvpartial", size);
}

// The manifest's folder, open; *leaf points at the manifest's name in its path. 0 or the errno value.
int32_t OpenManifestFolder(Repository* r, int32_t* folder, const char** leaf) {
    char directory[kPathSize];
    SplitPath(r->MetaFilePath, directory, (int32_t)sizeof(directory), leaf);
    const char* same = nullptr;
    return StorageFileOS_OpenParent(directory, *leaf, 0, folder, &same);
}

// What opening or removing a name beside the manifest answers where another holds it: another's
// file, a link, a folder.
bool HeldByAnother(int32_t error) {
    return error == EPERM || error == EEXIST || error == EACCES || error == ELOOP || error == EISDIR;
}

// The scratch names a record holds at most; of those whose file is gone, the first few alone.
constexpr uint32_t kScratchMax = 64, kScratchFree = 4;
constexpr char kStateMark[] = "state:1";
constexpr char kScratchMark[] = "scratch:";
constexpr char kReplacedMark[] = "replaced:";

// A scratch name of the form a save's is made in (".<manifest>.<random>", beside the manifest): a
// record holding another names no file of ours, and is refused whole.
bool ScratchForm(const char* name) {
    return name[0] == '.' && name[1] && strcmp(name, "..") != 0 && !strchr(name, '/');
}

struct KeptState {
    char Scratch[kScratchMax][256] = {};
    uint32_t ScratchCount = 0;
    const uint8_t* Replaced = nullptr; // the replaced manifest's bytes, in Bytes
    uint32_t ReplacedLength = 0;
    uint8_t* Bytes = nullptr; // the record as read
    uint32_t Length = 0;
    KeptState() = default;
    KeptState(const KeptState&) = delete;
    KeptState& operator=(const KeptState&) = delete;
    ~KeptState() {
        if (Bytes) Memory_Free(Bytes, (size_t)Length + 1);
    }
};

// The record's name, from the manifest's path: 0, or ENOENT where there is no manifest.
int32_t KeptStateName(Repository* r, char* name, int32_t size) {
    if (!r->MetaFilePath[0]) return ENOENT;
    StorageState_Name(r->MetaFilePath, ".state", name, size);
    return 0;
}

// The record's whole path, for the texts that name it.
struct RecordPath {
    char Text[kPathSize];
    explicit RecordPath(Repository* r) {
        char name[64];
        if (KeptStateName(r, name, (int32_t)sizeof(name)) != 0)
            String_CopyLength(name, "<metafile>.state", (int32_t)sizeof(name));
        StorageState_Path(name, Text, (int32_t)sizeof(Text));
    }
};

uint64_t ManifestBound(Repository* r) {
    int32_t limit = 0;
    AsyncHTTP_GetLimitSize(MetaFile_Loader(r->LocalMeta), &limit);
    return limit >= 1 ? (uint64_t)limit : (uint64_t)256 << 20;
}

// Reads the record into *s: 0 (nothing in it where there is none), EILSEQ where what stands there
// does not read as a record, or the errno value.
int32_t KeptLoad(Repository* r, KeptState* s) {
    char name[64];
    int32_t error = KeptStateName(r, name, (int32_t)sizeof(name));
    if (!error) error = StorageState_Read(name, ManifestBound(r) + 64 * 1024, &s->Bytes, &s->Length);
    if (error) return error == ENOENT ? 0 : error;
    const char* at = reinterpret_cast<const char*>(s->Bytes);
    const char* end = at + s->Length;
    for (bool first = true; at < end; first = false) {
        const char* stop = static_cast<const char*>(memchr(at, 0, (size_t)(end - at)));
        if (!stop || (first && strcmp(at, kStateMark) != 0)) return EILSEQ;
        const char* next = stop + 1;
        if (first) {
        } else if (strncmp(at, kScratchMark, sizeof(kScratchMark) - 1) == 0 && s->ScratchCount < kScratchMax &&
                   ScratchForm(at + sizeof(kScratchMark) - 1) &&
                   PrintWhole(s->Scratch[s->ScratchCount], (int32_t)sizeof(s->Scratch[0]), "%s",
                              at + sizeof(kScratchMark) - 1)) {
            s->ScratchCount++;
        } else if (strncmp(at, kReplacedMark, sizeof(kReplacedMark) - 1) == 0) {
            char* last = nullptr;
            const unsigned long long length = strtoull(at + sizeof(kReplacedMark) - 1, &last, 10);
            if (last != stop || length != (uint64_t)(end - next)) return EILSEQ;
            s->Replaced = reinterpret_cast<const uint8_t*>(next);
            s->ReplacedLength = (uint32_t)length;
            next = end;
        } else {
            return EILSEQ;
        }
        at = next;
    }
    return 0;
}

// Writes the record whole; one that holds nothing goes. 0 or the errno value.
int32_t KeptStore(Repository* r, const KeptState& s, const uint8_t* replaced, uint32_t replacedLength, bool holdsReplaced) {
    char name[64];
    if (const int32_t error = KeptStateName(r, name, (int32_t)sizeof(name))) return error;
    if (s.ScratchCount == 0 && !holdsReplaced) return StorageState_Write(name, nullptr, 0);
    char head[kScratchMax * 300 + 64];
    int32_t used = String_Print(head, (int32_t)sizeof(head), "%s", kStateMark) + 1;
    for (uint32_t i = 0; i < s.ScratchCount; i++)
        used += String_Print(head + used, (int32_t)sizeof(head) - used, "%s%s", kScratchMark, s.Scratch[i]) + 1;
    if (holdsReplaced) used += String_Print(head + used, (int32_t)sizeof(head) - used, "%s%u", kReplacedMark, replacedLength) + 1;
    const uint32_t total = (uint32_t)used + (holdsReplaced ? replacedLength : 0);
    uint8_t* body = static_cast<uint8_t*>(Memory_Alloc(total));
    memcpy(body, head, (size_t)used);
    if (holdsReplaced && replacedLength) memcpy(body + used, replaced, replacedLength);
    const int32_t error = StorageState_Write(name, body, total);
    Memory_Free(body, total);
    return error;
}

// Names, once a refresh, what holds one of the names the repository keeps and is not its own.
void PrintNotKept(Repository* r, const char* path) {
    const uint64_t hash = Fnv_Text(path);
    constexpr uint32_t kSlots = sizeof(r->KeptNamed) / sizeof(r->KeptNamed[0]);
    for (uint32_t i = 0; i < r->KeptNamedCount && i < kSlots; i++)
        if (r->KeptNamed[i] == hash) return;
    if (r->KeptNamedCount < kSlots) r->KeptNamed[r->KeptNamedCount++] = hash;
    Repository_Print(r, "Not the repository's own file, left (%s)", LogText(path).Text);
}

// Removes what a stopped run left under the record's scratch names (files of the effective user
// reached by that name alone); what is another's there is named and left. 0 once no scratch name
// of the record leads to anything of the repository's, or the errno value.
int32_t KeptSweep(Repository* r) {
    int32_t folder = -1;
    const char* leaf = nullptr;
    KeptState s;
    int32_t error = KeptLoad(r, &s);
    if (error || s.ScratchCount == 0) return error;
    if ((error = OpenManifestFolder(r, &folder, &leaf)) != 0) return error;
    for (uint32_t i = 0; i < s.ScratchCount; i++) {
        StorageFileOSStatus status{};
        int32_t failed = StorageFileOS_Status(folder, s.Scratch[i], &status);
        if (!failed && status.Kind != STORAGE_FILE_OS_MISSING) {
            // The record names it: whatever mode a save gave it, a file of ours there goes. A save
            // makes nothing else: a link or a folder at the name is not its.
            failed = status.Kind == STORAGE_FILE_OS_FILE ? StorageFileOS_RemoveCopy(folder, s.Scratch[i], 0, 0)
                                                         : EEXIST;
            char path[kPathSize * 2];
            String_Print(path, (int32_t)sizeof(path), "%.*s%s", (int)(leaf - r->MetaFilePath), r->MetaFilePath,
                         s.Scratch[i]);
            if (!failed) Repository_VerboseLog(r, 0, "Remove scratch of a stopped save (%s)", LogText(path).Text);
            else if (HeldByAnother(failed)) PrintNotKept(r, path);
            if (HeldByAnother(failed)) failed = 0;
        }
        if (!error) error = failed;
    }
    StorageFileOS_Close(&folder);
    return error;
}

// Removes the record alone (none is kept without a manifest); 0 or the errno value.
int32_t KeptDrop(Repository* r) {
    char name[64];
    return KeptStateName(r, name, (int32_t)sizeof(name)) != 0 ? 0 : StorageState_Write(name, nullptr, 0);
}

// The record's end, with what stopped saves left under its scratch names: true once it is gone.
// What could not go is named and fails the work, tried again when the answer says; a stopped run
// leaves it to the next, which reads it back and erases nothing the installed manifest lists.
bool RecordCleared(Repository* r, const char* what, RepositoryRetry* retry) {
    if (!ResumeDue(retry->Resume)) return false;
    const int32_t error = Repository_KeptClear(r);
    if (!error) return true;
    return DiskFault(r, what, RecordPath(r).Text, REPOSITORY_SOURCE_METAFILE_LOCAL, REPOSITORY_TYPE_ERASE,
                     PLATFORM_ERROR_ERRNO_BASE + error, retry);
}

// Reads all of the open file, to the bound a manifest may have: 0 with *bytes (*got + 1
// allocated); EFBIG past the bound; or the errno value.
int32_t ReadManifestBytes(Repository* r, int32_t fd, uint8_t** bytes, uint32_t* got) {
    *bytes = nullptr;
    *got = 0;
    uint64_t size = 0;
    if (const int32_t error = StorageFileOS_SizeOf(fd, &size)) return error;
    if (size > ManifestBound(r)) return EFBIG;
    // One byte more than is wanted tells a file that grew while it was read.
    const uint32_t room = (uint32_t)size + 1;
    uint8_t* buffer = static_cast<uint8_t*>(Memory_Alloc(room));
    int32_t error = 0;
    while (*got < room) {
        uint32_t some = 0;
        if ((error = StorageFileOS_ReadSome(fd, *got, buffer + *got, room - *got, &some)) != 0 || !some) break;
        *got += some;
    }
    if (!error && *got != size) error = EAGAIN;
    if (error) {
        Memory_Free(buffer, room);
        *got = 0;
        return error;
    }
    buffer[size] = 0;
    *bytes = buffer;
    return 0;
}

// Keeps the manifest the save replaces in the status record, as its file holds it (read through
// one descriptor), the record written whole and lasting before the save it guards. A record that
// holds these very bytes already (a failed run's) stays as it is. 0 or the error.
int32_t KeepReplaced(Repository* r) {
    const int32_t in = Platform_DocumentOpenRead(r->MetaFilePath);
    if (in < 0) return LastErrorOr(EIO);
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int32_t error = ReadManifestBytes(r, in, &bytes, &length);
    Platform_Close(in);
    KeptState s;
    if (!error) error = KeptLoad(r, &s);
    // A record that does not read as one holds nothing a run can use: it is written anew.
    if (error == EILSEQ) error = 0;
    // Already held (a write before may have failed at its flush alone): made to last all the same.
    if (!error && !(s.Replaced && s.ReplacedLength == length && memcmp(s.Replaced, bytes, length) == 0))
        error = KeptStore(r, s, bytes, length, true);
    else if (!error) error = StorageState_Flush();
    if (bytes) Memory_Free(bytes, (size_t)length + 1);
    return error ? PLATFORM_ERROR_ERRNO_BASE + error : 0;
}

// Once per refresh, with the installed manifest read: what a stopped save left goes, and a replaced
// manifest of the repository's that a cut run left beside it is noted.
void NoteReplaced(Repository* r) {
    if (r->ReplacedChecked || !ResumeDue(r->ReplacedRetry.Resume)) return;
    r->ReplacedChecked = 1;
    r->KeptNamedCount = 0;
    r->ReplacedUnread = 0;
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    if (!r->MetaFilePath[0] || !MetaFile_GetId(r->LocalMeta, localId, (int32_t)sizeof(localId)) || !localId[0]) {
        KeptSweep(r);
        return;
    }
    KeptState state;
    const int32_t why = KeptLoad(r, &state);
    // What a stopped save left goes; a record that could not be read is named below first.
    const int32_t swept = why ? 0 : KeptSweep(r);
    const RecordPath path(r);
    if (why && why != EILSEQ) {
        // A fault of the disk tells nothing of the replaced manifest: one of the repository's
        // still lists what a cut run's cleanup has to erase, and once the save keeps the manifest
        // it replaces, nothing would name those files again. It is looked at again when the
        // error's answer says; until then the work installs, saves and drops nothing.
        DiskFault(r, "Failed to read the replaced metafile", path.Text, REPOSITORY_SOURCE_STORAGE_LOCAL,
                  REPOSITORY_TYPE_WRITE, PLATFORM_ERROR_ERRNO_BASE + why, &r->ReplacedRetry);
        r->ReplacedUnread = 1;
        r->ReplacedChecked = 0;
        return;
    }
    if (why == EILSEQ) Repository_Print(r, "Status record unreadable, nothing erased from it (%s)", LogText(path.Text).Text);
    // A run found nothing to install does not reach the save's end: the record of a cut run goes
    // here once nothing of the repository's is left at a name it holds. One that cannot go leaves
    // the installation to a sync, whose end removes it or fails.
    if (!state.Replaced) {
        const int32_t error = swept ? swept : KeptDrop(r);
        if (error) r->LeftUnlevel = 1;
        return;
    }
    Repository_Print(r, "Replaced metafile left by a stopped run (%s)", r->MetaFilePath);
    r->Replaced = kReplacedLeft;
    r->LeftUnlevel = 1;
}

// Starts a cleanup of what source lists and neither dest (none: nothing is kept) nor keep lists;
// false (and shut down) where it cannot start.
bool StartCleanup(StorageCleanup* cleanup, MetaFile* source, MetaFile* dest, MetaFile* keep, const char* name) {
    StorageCleanup_SetSourceMetaFileHandle(cleanup, source);
    if (dest) StorageCleanup_SetDestMetaFileHandle(cleanup, dest);
    else StorageCleanup_SetBlankDestMetaFileHandle(cleanup);
    if (keep) StorageCleanup_SetKeepMetaFileHandle(cleanup, keep);
    StorageCleanup_SetPrintIdentifier(cleanup, name);
    if (StorageCleanup_Start(cleanup)) return true;
    StorageCleanup_Shutdown(cleanup);
    return false;
}

// The cleanup a cut run left: what the replaced manifest lists and neither the installed one nor
// (for a sync) the one being installed lists goes, by the cleanup's own rules. Runs on the local
// cleanup, which is made anew afterwards for the work's own cleanup.
void FinishReplaced(Repository* r, bool sync) {
    if (!r->CleanupOn) {
        // Nothing is erased where cleanups are off; the record goes with the work's end.
        r->Replaced = kReplacedOnDisk;
        return;
    }
    const RecordPath path(r);
    AsyncHTTP* loader = MetaFile_Loader(r->ReplacedMeta);
    int32_t error = 0;
    if (!AsyncHTTP_IsLoadComplete(loader)) {
        // Read back from the status record, parsed from memory: its load fails on its bytes alone.
        if (AsyncHTTP_IsAlive(loader) || !ResumeDue(r->ReplacedRetry.Resume)) return;
        KeptState s;
        error = KeptLoad(r, &s);
        if (!error && !s.Replaced) error = ENOENT;
        if (!error) {
            MetaFile_LoadBytes(r->ReplacedMeta, s.Replaced, s.ReplacedLength, 0);
            return;
        }
        // A fault of the disk tells nothing of it: what it lists is still to be erased, so it is read
        // again when the error's answer says (a stall fails the work).
        if (error != EILSEQ && error != ENOENT && error != EFBIG) {
            DiskFault(r, "Failed to read the replaced metafile", path.Text, REPOSITORY_SOURCE_STORAGE_LOCAL,
                      REPOSITORY_TYPE_WRITE, PLATFORM_ERROR_ERRNO_BASE + error, &r->ReplacedRetry);
            return;
        }
    }
    if (error || !AsyncHTTP_IsOk(loader)) {
        // Nothing it might list is erased on a guess, and the record is replaced or removed as usual.
        Repository_Print(r, "Replaced metafile unreadable, nothing erased from it (%s)", LogText(path.Text).Text);
        r->Replaced = kReplacedOnDisk;
        return;
    }
    if (StorageCleanup_IsComplete(r->LocalCleanup)) {
        WireCleanup(r, &r->LocalCleanup, r->Local, false);
        r->Replaced = kReplacedOnDisk;
        return;
    }
    if (StorageCleanup_IsAlive(r->LocalCleanup)) return;
    Repository_Print(r, "Finishing the cleanup of a replaced metafile (%s)", LogText(path.Text).Text);
    if (!StartCleanup(r->LocalCleanup, r->ReplacedMeta, sync ? r->RemoteMeta : nullptr, sync ? r->LocalMeta : nullptr,
                      "Cleaning"))
        r->Replaced = kReplacedOnDisk;
}

// ---- The installed manifest a check hands to the refresh after it ---------------------------------

// One at a time in the process: a check's read of the installed manifest, kept for the next refresh
// of the same repository (name and manifest path), which takes it only while the file is in the
// state it was read in.
struct HandedManifest {
    std::mutex Lock;
    MetaFile* Meta = nullptr;
    char Name[REPOSITORY_NAME_SIZE] = {};
    char Path[REPOSITORY_NAME_SIZE] = {};
    ManifestStamp Stamp{};
    int32_t Limit = 0;
};

HandedManifest g_handed;

// The installed manifest's settings this repository gives it.
void PrepareLocalMeta(Repository* r, MetaFile* meta) {
    AsyncHTTP_SetReportError(MetaFile_Loader(meta), 0);
    AsyncHTTP_SetErrorCallback(MetaFile_Loader(meta), r, Repository_MetaFileLocalError);
    AsyncHTTP_SetEventQueueHandle(MetaFile_Loader(meta), r->Queue);
    AsyncHTTP_SetCertStoreHandle(MetaFile_Loader(meta), r->CertStore);
}

// Takes the manifest a check of this repository read, when the file is still the one it read:
// the same file (device and inode), size, modification and change times, none of them too recent to
// vouch for the bytes, and read under the same size limit. Otherwise it is read again.
bool TakeHandedManifest(Repository* r) {
    MetaFile* meta = nullptr;
    ManifestStamp stamp{};
    int32_t limit = 0;
    {
        std::lock_guard<std::mutex> hold(g_handed.Lock);
        if (!g_handed.Meta || strcmp(g_handed.Name, r->Name) != 0 || strcmp(g_handed.Path, r->MetaFilePath) != 0)
            return false;
        meta = std::exchange(g_handed.Meta, nullptr);
        stamp = g_handed.Stamp;
        limit = g_handed.Limit;
    }
    ManifestStamp now{};
    int32_t ours = 0;
    AsyncHTTP_GetLimitSize(MetaFile_Loader(r->LocalMeta), &ours);
    if (ManifestStampOS_Read(r->MetaFilePath, &now) != 0 || !ManifestStampOS_Same(now, stamp) || limit != ours) {
        MetaFile_Release(&meta);
        return false;
    }
    PrepareLocalMeta(r, meta);
    MetaFile_Release(&r->LocalMeta);
    r->LocalMeta = meta;
    r->LocalStamp = now;
    Repository_Print(r, "Local metafile taken from the check before (%s)", LogText(r->MetaFilePath).Text);
    return true;
}

// ---- Refresh --------------------------------------------------------------------------------------

// Where the remote id that Repository_GetRemoteId answers came from, for the error that refuses it.
void RemoteIdSource(Repository* r, char* where, int32_t size) {
    char id[REPOSITORY_REMOTE_ID_SIZE];
    const IdSource source = FindRemoteId(r, id, (int32_t)sizeof(id));
    if (source == IdSource::Manifest) String_Print(where, size, "remote metafile");
    else if (source == IdSource::Catalog) String_Print(where, size, "catalog (%s)", LogText(r->CatalogUrl).Text);
    else if (source == IdSource::Alias) String_Print(where, size, "alias (%s)", LogText(r->AliasUrl).Text);
    else String_Print(where, size, "local configuration (remote.id)");
}

// False (a configuration error recorded) where no address of a catalogue can be made.
bool LoadCatalog(Repository* r, const char* base) {
    char url[kPathSize];
    char remoteId[REPOSITORY_REMOTE_ID_SIZE];
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    Repository_GetRemoteId(r, remoteId, (int32_t)sizeof(remoteId));
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    uint32_t delta = r->CatalogDelta;
    const size_t length = strlen(base);
    if (length >= 5 && String_CompareWithoutCase(base + length - 5, ".json")) {
        String_CopyLength(url, base, sizeof(url));
        delta = 0;
    } else {
        if (remoteId[0] == 0) return ConfigError(r, "Remote id required");
        // The ids become segments of the catalogue's address: one that is not a plain segment
        // would aim it elsewhere (another folder, a query, with a file: base a file of its choice).
        if (!IsCatalogId(remoteId)) {
            char where[kPathSize + 32];
            RemoteIdSource(r, where, (int32_t)sizeof(where));
            return ConfigError(r, "Remote id not usable in a catalog URL (%s) from %s", LogText(remoteId).Text, where);
        }
        bool fromLocal = delta && localId[0] && !String_CompareWithoutCase(localId, remoteId);
        // The installed version's id only chooses the delta catalogue: without a usable one the
        // full catalogue serves.
        if (fromLocal && !IsCatalogId(localId)) {
            Repository_Print(r, "Local id not usable in a catalog URL (%s) from local metafile (%s)",
                             LogText(localId).Text, LogText(r->MetaFilePath).Text);
            fromLocal = false;
        }
        if (!Repository_CatalogAddress(base, remoteId, fromLocal ? localId : "", url, (int32_t)sizeof(url)))
            return ConfigError(r, "Catalog URL too long (%s) (%s)", LogText(base).Text, remoteId);
        delta = fromLocal ? 1 : 0;
    }
    // A delta catalogue missing is no error: the full one is asked for instead (its error handler).
    AsyncHTTP_SetReportError(Catalog_Loader(r->CatalogDoc), delta ? 0 : 1);
    r->CatalogDelta = delta;
    String_CopyLength(r->CatalogUrl, url, sizeof(r->CatalogUrl));
    Catalog_Load(r->CatalogDoc, url, Verify(r, url));
    return true;
}

bool ConfigureStorage(Repository* r, Storage* storage, Dictionary* dict, uint32_t* outFlags);

bool ConfigureLocal(Repository* r) {
    Dictionary* local = nullptr;
    return Dictionary_GetDictionaryByKey(r->Config, "local", &local) && local &&
           ConfigureStorage(r, r->Local, local, nullptr);
}

// A run that failed or was killed while it changed the installation left it marked unfinished:
// whatever version the remote offers now, the installed one included, is installed again, every
// file checked against it.
void NoteUnfinished(Repository* r) {
    if (!ConfigureLocal(r)) return;
    // The mark is this repository's own, as the record's entries are.
    BindLocal(r);
    const int64_t unfinished = StorageRecord_IsUnfinished(StorageFile_Record(r->Local));
    if (!unfinished) return;
    r->UnfinishedFound = 1;
    const LocalPath local(r);
    // A record that cannot be read tells nothing: the installation may be unfinished, and the sync
    // asked for repairs it (or fails where it cannot read the record either). Nor does one not
    // found, or written for another folder: every file is checked against its digests.
    Repository_Print(r, unfinished < 0    ? "Record of the installation unreadable, to be repaired (%s)"
                        : unfinished == 2 ? "No record of the installation's last run (%s): its files are checked"
                        : unfinished == 3 ? "Installation moved or copied since its last run (%s): it is repaired"
                                          : "Installation left unfinished by a stopped run (%s)",
                     LogText(local.Text).Text);
}

// A refresh that finds the installed version current: the copies a failed sync of another version
// left stand for nothing still to do, and no later sync of this version would judge them.
void RemoveLeftCopies(Repository* r) {
    if (!ConfigureLocal(r)) return;
    BindLocal(r);
    int64_t swept = -1;
    // Each turn works through a bounded share of the record.
    for (int turn = 0; swept < 0 && turn < 1000; turn++)
        swept = StorageFile_RemoveStrayCopies(r->Local, r->LocalMeta, 0);
    if (swept != 0) return;
    Repository_Print(r, "Stray copies left in the installation's folder");
    // What could not be written down or removed (not what is another's, left by design) fails the
    // work: nothing retries it in a refresh, and the next run finds it on record.
    if (const int32_t error = StorageRecord_ReplayError(StorageFile_Record(r->Local))) {
        RepositoryRetry once{};
        DiskFault(r, "Failed to remove what a failed run left", LocalPath(r).Text, REPOSITORY_SOURCE_STORAGE_LOCAL,
                  REPOSITORY_TYPE_ERASE, PLATFORM_ERROR_ERRNO_BASE + error, &once);
        r->Failed = 1;
    }
}

// The alias document, which gives the remote id where the local configuration does not. False (a
// configuration error recorded) where the configuration is refused.
bool LoadAlias(Repository* r) {
    // The local configuration's remote id, held whole or not at all, stands for the alias.
    Text read = ReadPath(r->Config, "remote.id", r->RemoteId, (int32_t)sizeof(r->RemoteId));
    if (read == Text::Absent) read = ReadString(r->Config, "remoteId", r->RemoteId, (int32_t)sizeof(r->RemoteId));
    if (read == Text::TooLong) return ConfigError(r, "Configuration dictionary invalid %s (too long)", "remote.id");
    if (r->RemoteId[0]) {
        Alias_SkipLoad(r->AliasDoc);
        return true;
    }
    char url[kPathSize];
    read = ReadString(r->Config, "alias", url, (int32_t)sizeof(url));
    if (read == Text::Absent) read = ReadPath(r->AppConfig, kAppConfigAliasUrl, url, (int32_t)sizeof(url));
    if (read == Text::TooLong) return ConfigError(r, "Configuration dictionary invalid %s (too long)", "alias");
    if (read == Text::Absent) {
        Repository_VerboseLog(r, 0, "Alias not configured");
        Alias_SkipLoad(r->AliasDoc);
        return true;
    }
    String_CopyLength(r->AliasUrl, url, (int32_t)sizeof(r->AliasUrl));
    Alias_SetKey(r->AliasDoc, r->Name);
    Alias_Load(r->AliasDoc, url, Verify(r, url));
    return true;
}

// The catalogue, where one is configured (and wanted, or needed for the remote id). False (a
// configuration error recorded) where the configuration is refused.
bool LoadCatalogDoc(Repository* r) {
    char remoteId[REPOSITORY_REMOTE_ID_SIZE];
    const bool haveRemote = Repository_GetRemoteId(r, remoteId, (int32_t)sizeof(remoteId)) == 1;
    char url[kPathSize] = {};
    Text read = Text::Absent;
    if (!haveRemote || r->CatalogOn) {
        uint32_t type = 0;
        read = Dictionary_GetTypeByKey(r->Config, "catalog", &type) == 1
                   ? ReadString(r->Config, "catalog", url, (int32_t)sizeof(url))
                   : ReadPath(r->AppConfig, kAppConfigCatalogUrl, url, (int32_t)sizeof(url));
    }
    if (read == Text::TooLong) return ConfigError(r, "Configuration dictionary invalid %s (too long)", "catalog");
    if (read == Text::Found && url[0]) return LoadCatalog(r, url);
    if (r->CatalogOn) Repository_VerboseLog(r, 0, "Catalog not configured");
    r->CatalogUrl[0] = 0;
    r->CatalogDelta = 0;
    Catalog_SkipLoad(r->CatalogDoc);
    return true;
}

// The refresh's end, once the catalogue is in: both ids known, the installation looked at for what
// a stopped run left.
void RefreshEnd(Repository* r) {
    const uint32_t flags = r->StateFlags;
    if (!(flags & REPOSITORY_STATEFLAG_LOCALID) || !(flags & REPOSITORY_STATEFLAG_REMOTEID)) {
        if (!(flags & REPOSITORY_STATEFLAG_LOCALID)) Repository_Print(r, "Local metafile not loaded");
        if (!(flags & REPOSITORY_STATEFLAG_REMOTEID)) Repository_Print(r, "Remote metafile not loaded");
        ConfigError(r, nullptr);
    } else {
        NoteUnfinished(r);
        if (!(flags & (REPOSITORY_STATEFLAG_INSTALL | REPOSITORY_STATEFLAG_UPDATE)) && !r->UnfinishedFound)
            RemoveLeftCopies(r);
    }
    Repository_SetRefresh(r, 0);
}

void RefreshWork(Repository* r) {
    if (!(Alias_IsLoadComplete(r->AliasDoc) && Alias_IsOk(r->AliasDoc))) {
        if (Ready(Alias_Loader(r->AliasDoc)) && !LoadAlias(r)) Repository_SetRefresh(r, 0);
    } else if (Catalog_IsLoadComplete(r->CatalogDoc) && Catalog_IsOk(r->CatalogDoc)) {
        RefreshEnd(r);
    } else if (Ready(Catalog_Loader(r->CatalogDoc)) && !LoadCatalogDoc(r)) {
        Repository_SetRefresh(r, 0);
    }
}

// ---- Synchronisation ------------------------------------------------------------------------------

bool ConfigureStorage(Repository* r, Storage* storage, Dictionary* dict, uint32_t* outFlags) {
    Storage_SetPrintCallback(storage, r, Repository_StoragePrint);
    Storage_SetEventQueueHandle(storage, r->Queue);
    if (Storage_Configure(storage, r->AppConfig, dict, outFlags) != 1) return false;
    MeterRW* meter = nullptr;
    if (Storage_GetMeterRWHandle(storage, &meter) && meter) MeterRW_SetParentHandle(meter, r->LocalMeter);
    return true;
}

// What a catalogue's configuration may tune: where and how pieces are fetched and how much runs
// at once, within bounds. Nothing local: no storage of the installation or of pending pieces
// (their type, folder, suffix of copies), no manifest or lock place, nothing read from a folder of
// the catalogue's choice.
enum class Allowed { Text, Url, Flag, Number, Scalar, Storage, Storages };

struct AllowedKey {
    const char* Key;
    Allowed Kind;
    double Min, Max; // for numbers
};

constexpr AllowedKey kCatalogKeys[] = {
    {"remote", Allowed::Storage, 0, 0},       {"mask", Allowed::Text, 0, 0},
    {"autoMask", Allowed::Flag, 0, 0},        {"cleanup", Allowed::Flag, 0, 0},
    {"inplace", Allowed::Flag, 0, 0},         {"requests", Allowed::Number, 1, 64},
    {"fileCompletes", Allowed::Number, 1, 64}, {"deltaCacheSize", Allowed::Number, 0, 1 << 30},
};

// A remote storage: fetched over HTTP, or a list of such. Its addresses are remote ones only: a
// "file:" (or any other) address would have the sync read a folder of the catalogue's choice.
constexpr AllowedKey kRemoteKeys[] = {
    {"type", Allowed::Text, 0, 0},        {"url", Allowed::Url, 0, 0},          {"baseUrl", Allowed::Url, 0, 0},
    {"pieceFormat", Allowed::Text, 0, 0}, {"deltaFormat", Allowed::Text, 0, 0}, {"flags", Allowed::Scalar, 0, 0},
    {"storages", Allowed::Storages, 0, 0},
};
constexpr const char* kRemoteTypes[] = {"http", "httpPiece", "mux"};
constexpr int32_t kAllowedDepthMax = 16;

// The dictionary types each kind of value takes (a bit per type), in the order of Allowed.
constexpr uint32_t kString = 1u << DICTIONARY_TYPE_STRING, kList = 1u << DICTIONARY_TYPE_LIST;
constexpr uint32_t kNumbers = 1u << DICTIONARY_TYPE_INT64 | 1u << DICTIONARY_TYPE_FLOAT64;
constexpr uint32_t kKindTypes[] = {kString, kString, 1u << DICTIONARY_TYPE_BOOLEAN, kNumbers, kNumbers | kString,
                                   1u << DICTIONARY_TYPE_DICTIONARY | kList, kList};

bool AllowsValue(Dictionary* dict, DictionaryItem* item, const AllowedKey& allowed) {
    uint32_t type = 0;
    Dictionary_ItemGetType(dict, item, &type);
    const char* text = nullptr;
    double value = -1;
    if (type > 31 || !(kKindTypes[(int)allowed.Kind] & (1u << type))) return false;
    if (allowed.Kind == Allowed::Url)
        return Dictionary_ItemGetStringPtr(dict, item, &text) && text && IsWebAddress(text);
    return allowed.Kind != Allowed::Number ||
           (Dictionary_ItemGetFloat64(dict, item, &value) && value >= allowed.Min && value <= allowed.Max);
}

bool KeepRemote(Repository* r, Dictionary* storage, bool list, int32_t depth);

// Removes every key that is not allowed, or whose value is not of its kind or out of bounds,
// printing its name; storages are held to their own keys.
void KeepAllowed(Repository* r, Dictionary* dict, const AllowedKey* keys, size_t count, int32_t depth) {
    DictionaryItem* item = nullptr;
    Dictionary_ItemGetFirst(dict, &item);
    while (item) {
        DictionaryItem* next = nullptr;
        Dictionary_ItemGetNext(dict, item, &next);
        const char* key = nullptr;
        Dictionary_ItemGetKeyPtr(dict, item, &key);
        const AllowedKey* allowed = nullptr;
        for (size_t i = 0; key && i < count && !allowed; i++)
            if (String_CompareWithoutCase(key, keys[i].Key)) allowed = &keys[i];
        bool keep = allowed && depth <= kAllowedDepthMax && AllowsValue(dict, item, *allowed);
        Dictionary* child = nullptr;
        if (keep && (allowed->Kind == Allowed::Storage || allowed->Kind == Allowed::Storages) &&
            Dictionary_ItemGetDictionaryHandle(dict, item, &child) && child) {
            uint32_t type = 0;
            Dictionary_ItemGetType(dict, item, &type);
            keep = KeepRemote(r, child, type == DICTIONARY_TYPE_LIST, depth + 1);
        }
        if (!keep) {
            Repository_Print(r, "Catalog config key ignored (%s)", key ? key : "");
            Dictionary_Remove(dict, &item);
        }
        item = next;
    }
}

// A remote storage of a kind that fetches from a remote, with only its own keys; false when it
// is of another kind (or has none). Of a list of storages, those that pass are kept.
bool KeepRemote(Repository* r, Dictionary* storage, bool list, int32_t depth) {
    DictionaryItem* item = nullptr;
    if (list) Dictionary_ItemGetFirst(storage, &item);
    while (item) {
        DictionaryItem* next = nullptr;
        Dictionary_ItemGetNext(storage, item, &next);
        Dictionary* child = nullptr;
        if (!Dictionary_ItemGetDictionaryHandle(storage, item, &child) || !child || !KeepRemote(r, child, false, depth))
            Dictionary_Remove(storage, &item);
        item = next;
    }
    if (list) return true;
    const char* type = nullptr;
    bool remote = false;
    if (Dictionary_GetStringPtrByKey(storage, "type", &type) && type)
        for (const char* name : kRemoteTypes) remote = remote || String_CompareWithoutCase(type, name);
    if (!remote || depth > kAllowedDepthMax) {
        Repository_Print(r, "Catalog config storage ignored (%s)", type ? type : "");
        return false;
    }
    KeepAllowed(r, storage, kRemoteKeys, sizeof(kRemoteKeys) / sizeof(kRemoteKeys[0]), depth);
    return true;
}

// The catalogue's configuration as it may be merged: only what a remote may tune.
void MergeRemoteConfig(Repository* r, Dictionary* working, Dictionary* config) {
    Dictionary* copy = nullptr;
    Dictionary_Create(&copy);
    Dictionary_Merge(copy, config, DICTIONARY_MERGE_OVERWRITE);
    KeepAllowed(r, copy, kCatalogKeys, sizeof(kCatalogKeys) / sizeof(kCatalogKeys[0]), 0);
    Dictionary_Merge(working, copy, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&copy);
}

// A fault of the disk that stopped a sync's start before anything changed: named with the step and
// its path, and recorded, so that it ends the work (a permanent one at once) or is tried again when
// the answer says, a few times: a start the disk refuses that often fails the work then, rather
// than at the stall's time-out. False, for the start it stops to answer.
constexpr uint32_t kStartTries = 4;
bool StartFault(Repository* r, const char* what, const char* path, int32_t source, int32_t error) {
    DiskFault(r, what, path, source, REPOSITORY_TYPE_WRITE, PLATFORM_ERROR_ERRNO_BASE + error, &r->StartRetry);
    if (r->StartRetry.Errors >= kStartTries) r->Failed = 1;
    return false;
}

// Stops a start's sweep and lets it go however the start ends, but where its run took it over.
struct SweepHold {
    StorageFileSweep* Sweep;
    ~SweepHold() {
        StorageFile_SweepStop(Sweep);
        StorageFile_SweepRelease(&Sweep);
    }
};

// Starts the unfinished mark: its entry is written now, its flush runs while the copy checks and
// fetches, its writes held until the mark lasts (MarkLasting). 0 or the errno value (named).
// A mark that could not be written or flushed: named, and made again when the error's answer says.
void MarkFault(Repository* r, int32_t error) {
    StartFault(r, "Failed to mark the installation unfinished", LocalPath(r).Text, REPOSITORY_SOURCE_STORAGE_LOCAL,
               error);
    r->Marking = 2;
}

int32_t MarkStart(Repository* r) {
    const int32_t error = StorageFile_MarkStart(r->Local, r->ThreadId);
    if (error) MarkFault(r, error);
    else r->Marking = 1;
    return error;
}

// Whether this sync's mark lasts, so that the installation may change. One that failed is named
// and made again when the error's answer says (the start's faults end the work after a few); the
// copy's writes wait meanwhile.
bool MarkLasting(Repository* r) {
    if (r->Marking == 2 && ResumeDue(r->StartRetry.Resume)) MarkStart(r);
    if (r->Marking != 1) return r->Marking == 0;
    int32_t error = 0;
    if (!StorageFile_MarkSettled(r->Local, &error)) return false;
    if (error) {
        MarkFault(r, error);
        return false;
    }
    r->Marking = 0;
    StorageCopy_SetWritesHeld(r->Copy, 0);
    return true;
}

// The sync's own configuration: the local one with what the catalogue may tune merged in, the
// masks kept private. False (a configuration error recorded) where the catalogue has none.
bool MergeWorking(Repository* r) {
    if (r->Working) Dictionary_Release(&r->Working);
    Dictionary_Create(&r->Working);
    Dictionary_Merge(r->Working, r->Config, DICTIONARY_MERGE_OVERWRITE);
    if (!Catalog_IsLoadSkipped(r->CatalogDoc)) {
        Dictionary* config = nullptr;
        if (!Catalog_GetConfigHandle(r->CatalogDoc, &config) || !config)
            return ConfigError(r, "Catalog missing config");
        MergeRemoteConfig(r, r->Working, config);
    }
    for (const char* key : {"mask", "stageMask"}) {
        DictionaryItem* item = nullptr;
        if (Dictionary_ItemFindByKey(r->Working, key, nullptr, &item) && item)
            Dictionary_ItemSetPrivate(r->Working, item, 1);
    }
    return true;
}

// The pieces left out: a configured mask, or the automatic one of an update (*flags). False (a
// configuration error recorded) where the mask does not read.
bool BuildMask(Repository* r, int32_t pieceCount, const char* localId, uint32_t* flags) {
    BitField_SetTotalBits(r->Mask, pieceCount);
    BitField_ClearAll(r->Mask);
    if (r->MaskOn) {
        const char* mask = nullptr;
        if (Dictionary_GetStringPtrByKey(r->Working, "mask", &mask) && mask) {
            if (!Repository_MaskBuild(r->Mask, pieceCount, mask))
                return ConfigError(r, "Invalid mask field (%.63s)", mask);
        } else if (localId[0] && GetBool(r->Working, "autoMask", 1)) {
            *flags |= STORAGE_COPY_FLAG_AUTO_MASK;
        }
    }
    for (StorageCopy* job : {r->Copy, r->ApplyJob}) StorageCopy_SetMaskBitFieldHandle(job, r->Mask);
    return true;
}

// The remote storages, one or a list; *deltaSeen once one serves deltas. False (a configuration
// error recorded) where one does not configure or none is given.
bool ConfigureRemotes(Repository* r, uint32_t* deltaSeen) {
    Repository_RemoteListFree(r);
    Dictionary* remote = nullptr;
    bool configured = true;
    if (Dictionary_GetDictionaryByKey(r->Working, "remote", &remote) && remote) {
        configured = Repository_ConfigRemote(r, remote, deltaSeen) == 1;
    } else if (Dictionary_GetListByKey(r->Working, "remote", &remote) && remote) {
        uint32_t count = 0;
        Dictionary_ItemGetCount(remote, &count);
        for (uint32_t i = 0; configured && i < count; ++i) {
            Dictionary* member = nullptr;
            if (Dictionary_GetDictionaryByIndex(remote, (int32_t)i, &member) && member)
                configured = Repository_ConfigRemote(r, member, deltaSeen) == 1;
        }
    }
    if (!configured) return ConfigError(r, nullptr);
    if (r->RemoteCount == 0) return ConfigError(r, "No remote sources defined");
    return true;
}

// A first installation goes into a folder that does not exist yet; so do its pending pieces,
// which would otherwise fail one by one and be retried for ever. The installation's folders are
// the user's, made with the modes the user's own tools give and reached as every writer reaches
// its folder; the pending pieces are the program's own copies, private. False (the fault named
// and recorded) where one cannot be made.
bool MakeFolders(Repository* r, Dictionary* local, Dictionary* pending) {
    char path[kPathSize];
    for (Dictionary* storage : {local, pending}) {
        if (!storage || !GetString(storage, "path", path, (int32_t)sizeof(path)) || !path[0] || Path_Exists(path))
            continue;
        PlatformErrorCode made = 0;
        if (storage == local ? Path_CreateWriterFolder(path, 0, &made) : Platform_CreateDirectoryTree(path)) continue;
        // Only the writer's folder answers its own code.
        const int32_t why = made > PLATFORM_ERROR_ERRNO_BASE ? made : LastErrorOr(EIO);
        return StartFault(r, "Failed to make the folder", path,
                          storage == local ? REPOSITORY_SOURCE_STORAGE_LOCAL : REPOSITORY_SOURCE_STORAGE_PENDING,
                          why - PLATFORM_ERROR_ERRNO_BASE);
    }
    return true;
}

// After a stopped run no piece is taken for present from what the installed manifest says: any
// file may hold what that run wrote. What it completed that this version does not list goes first:
// it may stand where this version puts a file of another shape. False (the fault named and
// recorded) where that removal failed.
bool ClearStoppedRun(Repository* r, uint32_t* flags) {
    if (!StorageRecord_IsUnfinished(StorageFile_Record(r->Local))) return true;
    *flags &= ~(uint32_t)STORAGE_COPY_FLAG_AUTO_MASK;
    int64_t swept = -1;
    for (int turn = 0; swept < 0 && turn < 1000; turn++)
        swept = StorageFile_RemoveStrayCopies(r->Local, r->RemoteMeta, 1 | STORAGE_FILE_STRAY_PENDING);
    const int32_t error = swept == 0 ? StorageRecord_ReplayError(StorageFile_Record(r->Local)) : 0;
    if (!error) return true;
    return StartFault(r, "Failed to remove what a stopped run left", LocalPath(r).Text,
                      REPOSITORY_SOURCE_STORAGE_LOCAL, error);
}

// The storage of pending pieces, where one is configured, and how the copy uses it (*flags).
bool ConfigurePending(Repository* r, Dictionary* pending, bool inplace, uint32_t* flags) {
    if (!pending) return true;
    uint32_t out = 0;
    if (!ConfigureStorage(r, r->Pending, pending, &out)) return ConfigError(r, nullptr);
    r->PendingConfigured = 1;
    if (!inplace) *flags |= STORAGE_COPY_FLAG_TO_PENDING;
    if (!(out & 1)) *flags |= STORAGE_COPY_FLAG_PENDING;
    return true;
}

// How many files complete and how many requests run at once.
bool ConfigureCounts(Repository* r, int32_t* fileCompletes) {
    int32_t requests = 0;
    if (!GetCount(r->Working, "fileCompletes", r->AppConfig, kAppConfigStorageFileCompletes, fileCompletes))
        return ConfigError(r, "Configuration dictionary missing %s", "fileCompletes");
    // Without a request nothing is fetched and no error would ever tell: as good as missing.
    if (!GetCount(r->Working, "requests", r->AppConfig, kAppConfigStorageRequests, &requests) || requests < 1)
        return ConfigError(r, "Configuration dictionary missing %s", "requests");
    Repository_RequestListResize(r, requests);
    return true;
}

// Deltas, for an update whose remote serves them: applied in place by a second job (Apply), or
// kept among the pending pieces.
bool ConfigureDelta(Repository* r, bool pending, bool inplace, uint32_t* flags) {
    if (!StorageDelta_Configure(r->Delta, r->AppConfig, r->Working)) return ConfigError(r, nullptr);
    if (!pending) return ConfigError(r, "Configuration dictionary missing %s", "pending");
    *flags |= STORAGE_COPY_FLAG_DELTA;
    if (inplace) {
        r->Apply = 1;
        *flags |= STORAGE_COPY_FLAG_TO_PENDING;
    }
    return true;
}

// Configures both jobs and starts the copy, handing it the start's sweep where its verdicts
// answer the automatic mask's checks (the storage still as they were judged against).
bool StartCopy(Repository* r, int32_t fileCompletes, uint32_t flags, StorageFileSweep** sweep) {
    StorageCopy_SetFileCompletesInFlightMax(r->ApplyJob, fileCompletes);
    StorageCopy_SetFlags(r->ApplyJob, 15);
    StorageCopy_Configure(r->ApplyJob);
    StorageCopy_SetFileCompletesInFlightMax(r->Copy, fileCompletes);
    StorageCopy_SetFlags(r->Copy, flags);
    StorageCopy_SetWritesHeld(r->Copy, r->Marking);
    if ((flags & STORAGE_COPY_FLAG_AUTO_MASK) && StorageFile_SweepFits(r->Local, *sweep)) {
        StorageCopy_SetSweepHandle(r->Copy, *sweep);
        r->Sweeping = *sweep;
        *sweep = nullptr;
    }
    if (!StorageCopy_Configure(r->Copy) || !StorageCopy_Start(r->Copy)) return ConfigError(r, nullptr);
    r->WorkStarted = 1;
    return true;
}

// False where the start is refused (a configuration error, recorded: the sync ends a failure);
// true once started, and where a fault of the disk stopped it, recorded, to be tried again at its
// resume time.
bool SyncStart(Repository* r) {
    // A stopped run's mark still being flushed ends first: the storage makes one at a time.
    int32_t settled = 0;
    if (r->Marking == 1 && !StorageFile_MarkSettled(r->Local, &settled)) return true;
    r->Marking = 0;
    // The sweep serves this start alone. It goes on while the storage is set up, and the copy's
    // first checks, which would wait for it, join it instead (StorageFile_ExistsAtOnce).
    if (r->SweepWanted) StartSweep(r);
    SweepHold hold{r->Sweep};
    r->Sweep = nullptr;
    StorageCopy_SetSweepHandle(r->Copy, nullptr);
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    r->Apply = r->StraySwept = 0;
    r->StrayRetry = {};
    if (!MergeWorking(r)) return false;
    for (StorageCopy* job : {r->Copy, r->ApplyJob}) {
        StorageCopy_SetSourceMetaFileHandle(job, r->RemoteMeta);
        StorageCopy_SetDestMetaFileHandle(job, r->LocalMeta);
    }
    PieceList* pieces = nullptr;
    int32_t pieceCount = 0;
    if (!MetaFile_GetPieceListHandle(r->RemoteMeta, &pieces) || !pieces)
        return ConfigError(r, "MetaFile missing pieces dictionary (%s)", r->Name);
    PieceList_GetPieceTotal(pieces, &pieceCount);
    Dictionary* pending = nullptr;
    Dictionary_GetDictionaryByKey(r->Working, "pending", &pending);
    const bool inplace = GetBool(r->Working, "inplace", 1);
    // Without a configured manifest path there is nowhere to save: nothing is written.
    r->MetaFileSave = GetBool(r->Working, "metafileSave", 1) && r->MetaFilePath[0] ? 1 : 0;
    r->CleanupOn = GetBool(r->Working, "cleanup", 1) ? 1 : 0;
    uint32_t flags = STORAGE_COPY_FLAGS_DEFAULT, deltaSeen = 0;
    if (!BuildMask(r, pieceCount, localId, &flags) || !ConfigureRemotes(r, &deltaSeen)) return false;
    Dictionary* local = nullptr;
    if (!Dictionary_GetDictionaryByKey(r->Working, "local", &local) || !local)
        return ConfigError(r, "Configuration dictionary missing %s", "local");
    if (!MakeFolders(r, local, pending)) return true;
    uint32_t out = 0;
    if (!ConfigureStorage(r, r->Local, local, &out)) return ConfigError(r, nullptr);
    BindLocal(r);
    if (out & 1) flags &= ~(uint32_t)STORAGE_COPY_FLAG_EXISTS;
    if (!ClearStoppedRun(r, &flags)) return true;
    // Nothing is changed before the mark lasts: a start that cannot write it is no start, and the
    // copy's writes wait for its flush (a sync whose mark never lasts never ends as done).
    if (MarkStart(r)) {
        r->Marking = 0;
        return true;
    }
    r->Flushed = r->SaveHeld = r->SaveScratchChosen = 0;
    r->SaveScratch[0] = 0;
    r->FlushRetry = {};
    int32_t fileCompletes = 0;
    if (!ConfigurePending(r, pending, inplace, &flags) || !ConfigureCounts(r, &fileCompletes) ||
        (r->DeltaOn && deltaSeen && localId[0] && !ConfigureDelta(r, pending != nullptr, inplace, &flags)))
        return false;
    if (r->CleanupOn && !localId[0] && !pending) r->CleanupOn = 0;
    return StartCopy(r, fileCompletes, flags, &hold.Sweep);
}

// Every file the version installs is on the disk before the manifest naming it is saved: one flush
// of the installation's file system (cheaper than a sync of each file and of each folder it was
// named in). Retried like the save.
// The save's scratch is recorded before it is made, so a kill's leavings go; and before the flush,
// so the record lasts with the files (the save would make a missing folder; the record needs it).
// A record that fails is a failed save: its write is part of it, and the same faults end the work
// or are tried again. Only where no name of ours fits, or the record is another's (named), does
// the save take a name of its own.
bool SaveScratch(Repository* r, bool quiet = false) {
    if (r->SaveScratchChosen) return true;
    if (!ResumeDue(r->KeptRetry.Resume)) return false;
    char directory[kPathSize];
    const char* leaf = nullptr;
    SplitPath(r->MetaFilePath, directory, (int32_t)sizeof(directory), &leaf);
    // The manifest is the user's file (the save gives it the user's mode): so is a folder made for it.
    if (!Path_Exists(directory)) Path_CreateWriterFolder(directory, 0, nullptr);
    const int32_t error = Repository_KeptScratch(r, r->SaveScratch, (int32_t)sizeof(r->SaveScratch));
    // Quiet (a save begun ahead of its turn): a failure is left to that turn to meet and report.
    if (error > 0 && error != ENAMETOOLONG)
        return !quiet && DiskFault(r, "Failed to record the metafile's scratch", RecordPath(r).Text,
                                   REPOSITORY_SOURCE_METAFILE_REMOTE, REPOSITORY_TYPE_WRITE,
                                   PLATFORM_ERROR_ERRNO_BASE + error, &r->KeptRetry);
    r->SaveScratchChosen = 1;
    return true;
}

// A flush that failed is named, and the save waits for the retry its error's answer sets.
bool Flushed(Repository* r) {
    if (r->Flushed) return true;
    if (!ResumeDue(r->FlushRetry.Resume)) return false;
    if (const int32_t error = StorageFile_Flush(r->Local))
        return DiskFault(r, "Failed to flush the installation", LocalPath(r).Text, REPOSITORY_SOURCE_STORAGE_LOCAL,
                         REPOSITORY_TYPE_WRITE, PLATFORM_ERROR_ERRNO_BASE + error, &r->FlushRetry);
    r->Flushed = 1;
    return true;
}

// The cleanups of the installation (what the installed manifest lists and, for a sync, the new one
// does not; a first installation has none) and of the pending pieces, each started once a phase.
void StartCleanups(Repository* r, bool sync) {
    if ((!sync || !(r->StateFlags & REPOSITORY_STATEFLAG_INSTALL)) && !StorageCleanup_IsComplete(r->LocalCleanup) &&
        !StorageCleanup_IsAlive(r->LocalCleanup))
        StartCleanup(r->LocalCleanup, r->LocalMeta, sync ? r->RemoteMeta : nullptr, nullptr, "Cleaning");
    if (r->PendingConfigured && !StorageCleanup_IsComplete(r->PendingCleanup) &&
        !StorageCleanup_IsAlive(r->PendingCleanup))
        StartCleanup(r->PendingCleanup, r->RemoteMeta, nullptr, nullptr, "Cleaning Pending");
}

// Whether this sync keeps the installed manifest aside before its save (KeepReplaced): an update
// whose cleanup removes what the new version drops.
bool KeepsReplaced(const Repository* r) {
    return r->CleanupOn && !(r->StateFlags & REPOSITORY_STATEFLAG_INSTALL) && r->MetaFilePath[0];
}

// Where the remote manifest is read from: the local configuration's, else the catalogue's. False
// (a configuration error recorded) where neither gives a usable address.
bool RemoteMetaAddress(Repository* r, char* url, int32_t size) {
    char location[kPathSize];
    const Text read = ReadPath(r->Config, "remote.metafile", location, (int32_t)sizeof(location));
    if (read == Text::TooLong)
        return ConfigError(r, "Configuration dictionary invalid %s (too long)", "remote.metafile");
    const bool fromCatalog = read == Text::Absent;
    if (fromCatalog && Catalog_GetMetaFile(r->CatalogDoc, location, (int32_t)sizeof(location)) != 1)
        return ConfigError(r, "Configuration dictionary missing %s", "remote.metafile");
    // A catalogue the local configuration names by a local address may name local manifests; one
    // that came from the web names web addresses only.
    if (fromCatalog && IsWebAddress(r->CatalogUrl)) {
        if (Repository_CatalogManifestUrl(r->CatalogUrl, location, url, size)) return true;
        Repository_Print(r, "Catalog key ignored (metafile) (%s)", r->CatalogUrl);
        return ConfigError(r, "Catalog names no http or https metafile (%s)", r->CatalogUrl);
    }
    if (LocationToUrl(location, url, size)) return true;
    return ConfigError(r, "Metafile URL too long (%s)", LogText(location).Text);
}

// Loads the remote manifest, checked against the configured digest where one is given. False (a
// configuration error recorded) where the address or the digest is refused.
bool LoadRemoteMeta(Repository* r) {
    char url[kPathSize];
    if (!RemoteMetaAddress(r, url, (int32_t)sizeof(url))) return false;
    Repository_Print(r, "Loading remote metafile (%s)", url);
    // A configured digest that cannot be read whole or taken is refused: read as absent it would
    // load the manifest unchecked.
    char digest[REPOSITORY_REMOTE_ID_SIZE];
    // None (an empty text) clears the last load's.
    if (ReadString(r->Config, "metafileDigest", digest, (int32_t)sizeof(digest)) == Text::TooLong ||
        !AsyncHTTP_SetDigest(MetaFile_Loader(r->RemoteMeta), digest))
        return ConfigError(r, "Configuration dictionary invalid %s", "metafileDigest");
    // Names the installation could never act on are refused with the manifest, not retried one by
    // one; the copies' suffix is the local configuration's.
    char suffix[32], kept[kPathSize];
    CopySuffix(r, suffix, (int32_t)sizeof(suffix));
    KeptName(r, kept, (int32_t)sizeof(kept));
    MetaFile_SetNameCheck(r->RemoteMeta, 1, suffix, kept);
    String_CopyLength(r->RemoteMetaUrl, url, (int32_t)sizeof(r->RemoteMetaUrl));
    // Each load gets a sweep of its own: one tried again later judges the files anew. It starts
    // once the manifest's bytes are in, beside their parse.
    DropSweep(r);
    r->SweepWanted = 1;
    MetaFile_Load(r->RemoteMeta, url, Verify(r, url));
    return true;
}

// The new version is installed (its manifest saved) before anything of the old one goes: until
// then the installed manifest still lists the files it drops, and a run that stops before the save
// must find them all. The old manifest is kept beside it first, for a run cut before those files
// are gone.
void SaveStep(Repository* r) {
    AsyncHTTP* remote = MetaFile_Loader(r->RemoteMeta);
    if (r->Replaced != kReplacedKept && KeepsReplaced(r)) {
        if (!ResumeDue(r->ReplacedRetry.Resume)) return;
        // Its write is part of the save: the same faults end the work.
        if (const int32_t error = KeepReplaced(r))
            DiskFault(r, "Failed to keep the replaced metafile", RecordPath(r).Text, REPOSITORY_SOURCE_METAFILE_REMOTE,
                      REPOSITORY_TYPE_WRITE, error, &r->ReplacedRetry);
        else
            r->Replaced = kReplacedKept;
    } else if (r->SaveHeld) {
        // Begun while the copy ran: renamed into place once its bytes are written and the
        // installation is flushed. One whose write failed was dropped: the save is then made as
        // any, and meets and reports the fault itself.
        if (AsyncHTTP_IsSaveWritten(remote)) {
            if (!Flushed(r)) return;
            Repository_Print(r, "Saving metafile (%s)", r->MetaFilePath);
            r->SaveHeld = 0;
            r->Flushed = 0;
            AsyncHTTP_SaveCommit(remote);
        } else if (!AsyncHTTP_IsAlive(remote)) {
            r->SaveHeld = 0;
        }
    } else if (Ready(remote) && SaveScratch(r) && Flushed(r)) {
        Repository_Print(r, "Saving metafile (%s)", r->MetaFilePath);
        AsyncHTTP_SetHashAlgorithm(remote, "SHA256");
        AsyncHTTP_Save(remote, r->MetaFilePath, r->SaveScratch[0] ? r->SaveScratch : nullptr);
        // A save tried again records a scratch name of its own, and flushes that first.
        r->SaveScratchChosen = 0;
        r->Flushed = 0;
    }
}

// The copies a killed run recorded and left go with every completed sync; the cleanup of the
// installation's folder does this as it ends, so a sync that ran it does not do it again. Nothing
// the storage did not record making is judged. False while the last failure's retry is not due.
bool SweepStrays(Repository* r) {
    if (!ResumeDue(r->StrayRetry.Resume)) return false;
    StorageRecord_SetFinished(StorageFile_Record(r->Local));
    const int64_t swept = r->CleanupOn && !(r->StateFlags & REPOSITORY_STATEFLAG_INSTALL)
                              ? 1
                              : StorageFile_RemoveStrayCopies(r->Local, r->RemoteMeta);
    // A long record is worked through over several turns, so a stop is never held up.
    if (swept >= 0) r->StraySwept = 1;
    if (swept != 0) return true;
    Repository_Print(r, "Stray copies left in the installation's folder");
    // A replay that failed to write down or remove what it had to fails the sync, and is tried
    // again when the answer says: the record still names every copy.
    if (const int32_t error = StorageRecord_ReplayError(StorageFile_Record(r->Local))) {
        r->StraySwept = 0;
        Repository_Error(r, REPOSITORY_SOURCE_STORAGE_LOCAL, -1, r->StrayRetry.Errors++, REPOSITORY_TYPE_ERASE,
                         STORAGE_ERROR_OS, (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + error), &r->StrayRetry.Resume);
    }
    return true;
}

// The steps a sync (after its copy) and an erase share, one a pass: a cut run's cleanup finished,
// the manifest saved (a sync's), the work's own cleanups run, the replaced manifest's record let
// go. False once none is left to take.
bool CleanupStep(Repository* r, bool sync) {
    AsyncHTTP* remote = MetaFile_Loader(r->RemoteMeta);
    if (r->Replaced == kReplacedLeft) {
        // What a cut run's cleanup left goes before this version's own: files the installed
        // manifest no longer lists, which nothing would name again.
        FinishReplaced(r, sync);
    } else if (r->ReplacedUnread) {
        // Nothing is saved or dropped before the replaced manifest is known (NoteReplaced).
    } else if (sync && r->MetaFileSave && !(AsyncHTTP_IsSaveComplete(remote) && AsyncHTTP_IsOk(remote))) {
        SaveStep(r);
    } else if (r->CleanupOn && !Repository_IsCleanupComplete(r)) {
        // Installed or erased: the replay that ends the cleanup lets the unfinished mark go.
        StorageRecord_SetFinished(StorageFile_Record(r->Local));
        StartCleanups(r, sync);
    } else if (r->Replaced != kReplacedNone) {
        // The cleanup it was kept for has ended.
        if (RecordCleared(r, "Replaced metafile left", &r->ReplacedRetry)) r->Replaced = kReplacedNone;
    } else {
        return false;
    }
    return true;
}

// The steps after the copy, one a pass: the deltas applied, the shared steps, the copies a killed
// run left swept, the status record let go. False while a step's retry is not due.
bool AfterCopy(Repository* r) {
    // No check is left to ask the sweep: what it has not reached is not judged.
    DropSweep(r);
    if (r->Apply && !StorageCopy_IsComplete(r->ApplyJob)) {
        if (!StorageCopy_IsAlive(r->ApplyJob)) {
            StorageCopy_Start(r->ApplyJob);
            r->WorkStarted = 1;
        }
        return true;
    }
    if (CleanupStep(r, true)) return true;
    if (!r->StraySwept) return SweepStrays(r);
    // The save's scratch names went with it, and what stopped saves left: nothing the record names
    // is left.
    if (!r->MetaFileSave || RecordCleared(r, "Status record left", &r->KeptRetry)) Repository_SetSync(r, 0);
    return true;
}

// The installed manifest is kept aside while the copy runs, once its mark lasts: it has to be
// before the save, and the copy's transfers go on meanwhile (those it fetches first, then its
// checks, leave the thread no pass idle to wait for). Anything but success is left to the turn
// before the save, which reports it. So is the save's new file written, its rename held until the
// copy has ended and the installation is flushed (SaveStep); a save that cannot begin now begins
// in its own turn.
void SaveAhead(Repository* r) {
    const bool copying = StorageCopy_IsAlive(r->Copy) && !StorageCopy_IsComplete(r->Copy) && !r->Marking;
    if (!copying || !r->MetaFileSave) return;
    if (r->Replaced == kReplacedNone && !r->ReplacedUnread && KeepsReplaced(r) && ResumeDue(r->ReplacedRetry.Resume) &&
        KeepReplaced(r) == 0)
        r->Replaced = kReplacedKept;
    AsyncHTTP* remote = MetaFile_Loader(r->RemoteMeta);
    if (r->SaveHeld || !Ready(remote)) return;
    // Tried once a sync.
    r->SaveHeld = 2;
    if (!SaveScratch(r, true)) return;
    AsyncHTTP_SetHashAlgorithm(remote, "SHA256");
    if (AsyncHTTP_SaveHeld(remote, r->MetaFilePath, r->SaveScratch[0] ? r->SaveScratch : nullptr)) {
        r->SaveHeld = 1;
        r->SaveScratchChosen = 0;
    }
}

void SyncWork(Repository* r) {
    if (!(r->StateFlags & REPOSITORY_STATEFLAG_CATALOG))
        Debug_Abort("Repository refresh must be called before sync");
    if (!IsRemoteMetaLoaded(r)) {
        AsyncHTTP* remote = MetaFile_Loader(r->RemoteMeta);
        if (Ready(remote)) {
            if (!LoadRemoteMeta(r)) {
                Repository_SetSync(r, 0);
                return;
            }
        } else if (r->SweepWanted && AsyncHTTP_IsAlive(remote) && AsyncHTTP_IsBodyIn(remote)) {
            StartSweep(r);
        }
    } else if (r->Marking && (StorageCopy_IsAlive(r->Copy) || StorageCopy_IsComplete(r->Copy))) {
        // Nothing follows the copy before the mark lasts.
        MarkLasting(r);
    } else if (StorageCopy_IsComplete(r->Copy)) {
        if (!AfterCopy(r)) return;
    } else if (!StorageCopy_IsAlive(r->Copy)) {
        // A start a fault stopped is tried again when its answer says; one refused ends the sync,
        // its configuration error recorded (the task fails on it).
        if (ResumeDue(r->StartRetry.Resume) && !SyncStart(r)) Repository_SetSync(r, 0);
    }
    StorageCopy_Process(r->Copy);
    StorageCopy_Process(r->ApplyJob);
    SaveAhead(r);
}

// ---- Erase ------------------------------------------------------------------------------------------

// The steps of an erase, one a pass: the shared steps (the installation's files and pending
// pieces removed), the status record let go, the manifest erased.
void EraseStep(Repository* r) {
    if (CleanupStep(r, false)) return;
    if (r->MetaFileSave && r->MetaFilePath[0] && Path_Exists(r->MetaFilePath)) {
        if (!ResumeDue(r->ResumeTime) || !RecordCleared(r, "Status record left", &r->KeptRetry)) return;
        Repository_Print(r, "Erasing MetaFile (%s)", r->MetaFilePath);
        if (const int32_t error = EraseMetaFile(r))
            Repository_Error(r, REPOSITORY_SOURCE_METAFILE_LOCAL, -1, 0, REPOSITORY_TYPE_ERASE, STORAGE_ERROR_OS,
                             (uint32_t)error, &r->ResumeTime);
    } else {
        Repository_SetErase(r, 0);
    }
}

// Sets up the storages an erase works through; false (a configuration error recorded) where one
// does not configure.
bool EraseStart(Repository* r) {
    Dictionary* local = nullptr;
    Dictionary* pending = nullptr;
    int32_t requests = 0;
    if (!Dictionary_GetDictionaryByKey(r->Config, "local", &local) || !local)
        return ConfigError(r, "Configuration dictionary missing %s", "local");
    Dictionary_GetDictionaryByKey(r->Config, "pending", &pending);
    if (!ConfigureStorage(r, r->Local, local, nullptr) ||
        (pending && !ConfigureStorage(r, r->Pending, pending, nullptr)))
        return ConfigError(r, nullptr);
    BindLocal(r);
    r->PendingConfigured = pending ? 1 : 0;
    if (!GetCount(r->Config, "requests", r->AppConfig, kAppConfigStorageRequests, &requests))
        return ConfigError(r, "Configuration dictionary missing %s", "requests");
    Repository_RequestListResize(r, requests);
    r->WorkStarted = 1;
    return true;
}

void EraseWork(Repository* r) {
    if (Storage_HasInterface(r->Local)) {
        EraseStep(r);
        return;
    }
    // Nothing is installed: nothing to erase.
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    if (!localId[0] || !EraseStart(r)) Repository_SetErase(r, 0);
}

// ---- Timers -----------------------------------------------------------------------------------------

void UpdateTimers(Repository* r, uint32_t flags, double now) {
    const uint32_t timed =
        (r->ActionFlags & REPOSITORY_ACTION_ACTIVE) ? flags : (flags & REPOSITORY_STATEFLAG_PAUSED);
    for (uint32_t bit = 0; bit <= 30; ++bit) {
        const uint32_t mask = 1u << bit;
        const bool was = (r->TimerFlags & mask) != 0, is = (timed & mask) != 0;
        if (!is && was) r->TimerTotal[bit] += now - r->TimerStart[bit];
        if (is != was) r->TimerStart[bit] = now;
    }
    r->TimerFlags = timed;
}

void StopMessage(Repository* r, const char* format, uint32_t flag) {
    double seconds = 0;
    Repository_StateTimerGet(r, flag, &seconds);
    Repository_Print(r, format, r->Name, seconds);
}

// A sync or erase that ended: its status logged, the requests' buffers let go, its time told.
void WorkEnded(Repository* r, const char* format, uint32_t flag) {
    Dictionary* status = nullptr;
    Dictionary_Create(&status);
    Repository_Dump(r, status);
    Dictionary_Dump(status);
    Dictionary_Release(&status);
    Repository_RequestListFree(r);
    StopMessage(r, format, flag);
}

int64_t DeleteHandle(void** handle) {
    return Repository_Delete(reinterpret_cast<Repository**>(handle));
}

// What a pass may move on by itself, with nothing else to tell the thread: a pass that changed
// any of it may have readied the next step, which then runs at once rather than after the
// driver's wait. Counts and times are left out, so a step that fails again and again on its
// resume time moves nothing, and the driver waits between its passes.
struct PassMark {
    uint32_t ActionFlags, StateFlags, Replaced, WorkStarted, StraySwept, Flushed, SaveScratchChosen, SaveHeld;
    bool operator==(const PassMark&) const = default;
};

PassMark MarkOf(const Repository* r) {
    return {r->ActionFlags, r->StateFlags, r->Replaced,          r->WorkStarted,
            r->StraySwept,  r->Flushed,    r->SaveScratchChosen, r->SaveHeld};
}

// The phases: sticky until nothing is wanted and nothing runs.
uint32_t PhaseFlags(Repository* r, uint32_t old, bool shutDown) {
    const uint32_t action = r->ActionFlags;
    uint32_t pendingRequests = 0;
    Repository_GetPendingRequests(r, &pendingRequests);
    const bool busy =
        AsyncHTTP_IsAlive(MetaFile_Loader(r->LocalMeta)) ||
        AsyncHTTP_IsAlive(MetaFile_Loader(r->RemoteMeta)) || AsyncHTTP_IsAlive(Alias_Loader(r->AliasDoc)) ||
        AsyncHTTP_IsAlive(Catalog_Loader(r->CatalogDoc)) || StorageCopy_IsAlive(r->Copy) ||
        StorageCopy_IsAlive(r->ApplyJob) || StorageCleanup_IsAlive(r->LocalCleanup) ||
        StorageCleanup_IsAlive(r->PendingCleanup) || pendingRequests >= 1 || (shutDown && r->Marking == 1);
    const bool wanted = (action & kWork) && !shutDown;
    if (!wanted && !busy) return 0;
    uint32_t flags = REPOSITORY_STATEFLAG_ALIVE;
    const struct {
        uint32_t State, Action;
    } kPhaseOf[] = {{REPOSITORY_STATEFLAG_SYNC, REPOSITORY_ACTION_SYNC},
                    {REPOSITORY_STATEFLAG_REFRESH, REPOSITORY_ACTION_REFRESH},
                    {REPOSITORY_STATEFLAG_ERASE, REPOSITORY_ACTION_ERASE}};
    for (const auto& phase : kPhaseOf)
        if ((old & phase.State) || (action & phase.Action)) flags |= phase.State;
    if ((flags & kPhases) && !(action & REPOSITORY_ACTION_ACTIVE)) flags |= REPOSITORY_STATEFLAG_PAUSED;
    return flags;
}

// What has loaded (the remote id in remoteId); the installed manifest once read is looked at for
// what a cut run left.
uint32_t LoadedFlags(Repository* r, char* remoteId, int32_t size) {
    uint32_t flags = 0;
    if (Alias_IsLoadComplete(r->AliasDoc) && Alias_IsOk(r->AliasDoc)) flags |= REPOSITORY_STATEFLAG_ALIAS;
    if (Catalog_IsLoadComplete(r->CatalogDoc) && Catalog_IsOk(r->CatalogDoc)) flags |= REPOSITORY_STATEFLAG_CATALOG;
    if (IsLocalMetaLoaded(r)) {
        flags |= REPOSITORY_STATEFLAG_LOCALID | REPOSITORY_STATEFLAG_LOCALMETAFILE;
        NoteReplaced(r);
    }
    if (Repository_GetRemoteId(r, remoteId, size)) {
        flags |= REPOSITORY_STATEFLAG_REMOTEID;
        if (IsRemoteMetaLoaded(r)) flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILE;
    }
    if (StorageCopy_IsAlive(r->Copy)) flags |= REPOSITORY_STATEFLAG_COPY;
    if (StorageCopy_IsAlive(r->ApplyJob)) flags |= REPOSITORY_STATEFLAG_APPLY;
    return flags;
}

// When a job last completed a piece or a file (0 where it has not).
double LastCompletion(StorageCopy* job) {
    double piece = 0, file = 0;
    StorageCopy_GetLastPieceComplete(job, &piece);
    StorageCopy_GetLastFileComplete(job, &file);
    const double last = piece > file ? piece : file;
    return last < 0 ? 0 : last;
}

// A stall: no progress for the stall time since an error was recorded (a configuration error, or
// one with no installed manifest to go on, stalls at once).
bool Stalled(Repository* r, uint32_t flags, double now) {
    if (!(r->ActionFlags & REPOSITORY_ACTION_ACTIVE) || r->LastError[3] == 0 ||
        (r->LastError[3] == STORAGE_ERROR_STORAGE && r->LastError[4] == 8))
        return false;
    double last = 0;
    if (r->LastError[0] == REPOSITORY_SOURCE_CONFIG) return true;
    if (flags & REPOSITORY_STATEFLAG_COPY) {
        last = LastCompletion(r->Copy);
    } else if (flags & REPOSITORY_STATEFLAG_APPLY) {
        last = LastCompletion(r->ApplyJob);
    } else if (flags & kPhases) {
        ForEachStorage(r, [&](Storage* storage) {
            double io = 0;
            Storage_GetIOTime(storage, &io);
            if (io > last) last = io;
        });
    } else {
        return !(flags & REPOSITORY_STATEFLAG_LOCALMETAFILE);
    }
    return now >= last + r->StallTime;
}

// What runs, and whether the installation is to be installed or brought level.
uint32_t RunningFlags(Repository* r, uint32_t flags, const char* remoteId) {
    uint32_t copyFlags = 0;
    StorageCopy_GetFlags(r->Copy, &copyFlags);
    if (copyFlags & (STORAGE_COPY_FLAG_PENDING | STORAGE_COPY_FLAG_TO_PENDING)) flags |= REPOSITORY_STATEFLAG_PENDING;
    if (StorageCleanup_IsAlive(r->LocalCleanup)) flags |= REPOSITORY_STATEFLAG_LOCALCLEAN;
    if (StorageCleanup_IsAlive(r->PendingCleanup)) flags |= REPOSITORY_STATEFLAG_PENDINGCLEAN;
    if (AsyncHTTP_IsAlive(Alias_Loader(r->AliasDoc))) flags |= REPOSITORY_STATEFLAG_ALIAS_LOADING;
    if (AsyncHTTP_IsAlive(Catalog_Loader(r->CatalogDoc))) flags |= REPOSITORY_STATEFLAG_CATALOG_LOADING;
    if (AsyncHTTP_IsAlive(MetaFile_Loader(r->LocalMeta))) flags |= REPOSITORY_STATEFLAG_LOCALMETAFILE_LOADING;
    // A save held while the copy runs is no load of the manifest (nor counts as one's time).
    if (AsyncHTTP_IsAlive(MetaFile_Loader(r->RemoteMeta)) && r->SaveHeld != 1)
        flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILE_LOADING;
    if (!(flags & REPOSITORY_STATEFLAG_LOCALID) || !(flags & REPOSITORY_STATEFLAG_REMOTEID)) return flags;
    char localId[REPOSITORY_REMOTE_ID_SIZE];
    Repository_GetLocalId(r, localId, (int32_t)sizeof(localId));
    if (!localId[0])
        flags |= REPOSITORY_STATEFLAG_INSTALL;
    else if (!String_CompareWithoutCase(localId, remoteId) || r->LeftUnlevel || r->UnfinishedFound ||
             r->ReplacedUnread)
        // A cleanup a cut run left unfinished, or a stopped run's changes, leave the installation
        // unlevel whatever its id.
        flags |= REPOSITORY_STATEFLAG_UPDATE;
    return flags;
}

// The phases that start and stop with this pass, told and set up or wound down; the state flags
// take their new value and the owner is told.
void ChangeState(Repository* r, uint32_t old, uint32_t flags, bool refreshStarts, double now) {
    const uint32_t on = flags & ~old, off = old & ~flags;
    // The ids are the refresh's to find: its first pass counts none.
    if (refreshStarts) flags &= ~(uint32_t)(REPOSITORY_STATEFLAG_LOCALID | REPOSITORY_STATEFLAG_REMOTEID);
    if (on & REPOSITORY_STATEFLAG_SYNC) {
        Repository_Print(r, "Synchronize started (%s)", r->Name);
        ResetParts(r, false);
        r->StartRetry = {};
    }
    if (on & REPOSITORY_STATEFLAG_ERASE) {
        Repository_Print(r, "Erase started (%s)", r->Name);
        ResetParts(r, false);
    }
    if ((on | off) & REPOSITORY_STATEFLAG_PAUSED) {
        const uint32_t resumed = (off & REPOSITORY_STATEFLAG_PAUSED) ? 1 : 0;
        ForEachStorage(r, [&](Storage* storage) { Storage_SetActive(storage, resumed); });
    }
    UpdateTimers(r, flags, now);
    r->StateFlags = flags;
    if (off & REPOSITORY_STATEFLAG_REFRESH)
        StopMessage(r, "Refresh stopped (%s) (%.2fs)", REPOSITORY_STATEFLAG_REFRESH);
    if (off & REPOSITORY_STATEFLAG_SYNC) {
        DropSweep(r);
        // Nothing of the sync runs any more, however it ended (stopped, failed, shut down): the
        // copies a failed or stopped one made and still knows go now (a completed one's replay
        // left none); what cannot go is named, and stays on record for the next run.
        StorageFile_RemoveMadeCopies(r->Local);
        WorkEnded(r, "Synchronize stopped (%s) (%.2fs)", REPOSITORY_STATEFLAG_SYNC);
    }
    if (off & REPOSITORY_STATEFLAG_ERASE) WorkEnded(r, "Erase stopped (%s) (%.2fs)", REPOSITORY_STATEFLAG_ERASE);
    if (r->StateFn) r->StateFn(r, r->StateUser, old, flags);
}

// The installed manifest is read first, taken from a check before where it can be.
void LoadLocalMeta(Repository* r) {
    if (AsyncHTTP_IsLoadComplete(MetaFile_Loader(r->LocalMeta)) || !Ready(MetaFile_Loader(r->LocalMeta)) ||
        TakeHandedManifest(r))
        return;
    Repository_VerboseLog(r, 0, "Loading local metafile (%s)", r->MetaFilePath);
    char url[kPathSize];
    String_Print(url, (int32_t)sizeof(url), "file://%s", r->MetaFilePath);
    // Taken before the read: a change during it leaves another stamp behind.
    ManifestStampOS_Read(r->MetaFilePath, &r->LocalStamp);
    MetaFile_Load(r->LocalMeta, url, 0);
}

void PhaseWork(Repository* r) {
    const uint32_t state = r->StateFlags;
    if ((state & kPhases) && !(state & REPOSITORY_STATEFLAG_LOCALMETAFILE) && r->MetaFilePath[0]) {
        LoadLocalMeta(r);
    } else if ((state & REPOSITORY_STATEFLAG_REFRESH) &&
               ((r->ActionFlags & REPOSITORY_ACTION_REFRESH) ||
                !(state & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE)))) {
        // A refresh that has finished while its phase lingers must not hold up a synchronisation or
        // erase asked for meanwhile.
        RefreshWork(r);
    } else if (state & REPOSITORY_STATEFLAG_SYNC) {
        // A synchronisation whose action was cleared (ended, stopped, failed) starts nothing more
        // while its phase winds down: its jobs were shut down with the action, and a stopped copy
        // is no finished one to clean up after, nor one to start again.
        if (r->ActionFlags & REPOSITORY_ACTION_SYNC) SyncWork(r);
    } else if (state & REPOSITORY_STATEFLAG_ERASE) {
        EraseWork(r);
    }
}

} // namespace

int64_t Repository_CatalogManifestUrl(const char* catalog, const char* location, char* url, int32_t size) {
    ASSERT_POINTER(catalog);
    ASSERT_POINTER(location);
    ASSERT_POINTER(url);
    if (size < 1) return 0;
    url[0] = 0;
    if (!location[0]) return 0;
    // A scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
    static constexpr char kSchemeChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    const size_t i = isalpha((unsigned char)location[0]) ? strspn(location, kSchemeChars) : 0;
    const bool scheme = i > 0 && location[i] == ':';
    const bool made = scheme ? IsWebAddress(location) && PrintWhole(url, size, "%s", location)
                             : URL_Join(catalog, location, url, size) && strlen(url) + 1 < (size_t)size;
    // What the join made is held to the same rule: the reference may not leave the web.
    if (made && IsWebAddress(url)) return 1;
    url[0] = 0;
    return 0;
}

int64_t Repository_CatalogAddress(const char* base, const char* remoteId, const char* localId, char* url,
                                  int32_t size) {
    ASSERT_POINTER(base);
    ASSERT_POINTER(remoteId);
    ASSERT_POINTER(url);
    if (size < 1) return 0;
    url[0] = 0;
    const bool delta = localId && localId[0];
    if (!IsCatalogId(remoteId) || (delta && !IsCatalogId(localId))) return 0;
    const size_t length = strlen(base);
    const char* slash = length && base[length - 1] == '/' ? "" : "/";
    return PrintWhole(url, size, "%s%s%s%s%s/catalog.json", base, slash, remoteId, delta ? "/" : "",
                      delta ? localId : "") ? 1 : 0;
}

// A scratch name beside the manifest (".<manifest>.<random>"), recorded before anything is made
// under it (*scratch empty otherwise). A recorded one free now (a failed save's, its file gone with
// it) is taken again: failed runs in a row add nothing. 0 or the errno value: ENAMETOOLONG where no
// such name fits beside the manifest, which a save then takes of its own.
int32_t Repository_KeptScratch(Repository* r, char* scratch, int32_t size) {
    scratch[0] = 0;
    if (!r->MetaFilePath[0]) return ENOENT;
    KeptState s;
    int32_t error = KeptLoad(r, &s), folder = -1;
    const char* leaf = nullptr;
    if (!error) error = OpenManifestFolder(r, &folder, &leaf);
    uint32_t kept = 0, free = 0;
    for (uint32_t i = 0; !error && i < s.ScratchCount; i++) {
        StorageFileOSStatus status{};
        const bool chosen = r->SaveScratchChosen && strcmp(s.Scratch[i], r->SaveScratch) == 0;
        if ((error = StorageFileOS_Status(folder, s.Scratch[i], &status)) != 0) break;
        const bool missing = status.Kind == STORAGE_FILE_OS_MISSING && !chosen;
        if (missing && !scratch[0] && (int32_t)strlen(s.Scratch[i]) < size) String_CopyLength(scratch, s.Scratch[i], size);
        // What a name leads to stays on record; of the free ones only the first few.
        if (!missing || free++ < kScratchFree) memmove(s.Scratch[kept++], s.Scratch[i], sizeof(s.Scratch[0]));
    }
    StorageFileOS_Close(&folder);
    if (error || scratch[0]) return error;
    s.ScratchCount = kept;
    if (kept == kScratchMax) return EFBIG;
    char random[7];
    if (!String_Random(random, (int32_t)sizeof(random))) return EIO;
    if (!PrintWhole(scratch, size, ".%s.%s", leaf, random) || strlen(scratch) > 255) error = ENAMETOOLONG;
    if (!error) String_CopyLength(s.Scratch[s.ScratchCount++], scratch, (int32_t)sizeof(s.Scratch[0]));
    if (!error) error = KeptStore(r, s, s.Replaced, s.ReplacedLength, s.Replaced != nullptr);
    if (error) scratch[0] = 0;
    return error;
}

// What stopped saves left under the record's scratch names goes first, and the record stays while
// any of it could not.
int32_t Repository_KeptClear(Repository* repository) {
    const int32_t error = KeptSweep(repository);
    return error ? error : KeptDrop(repository);
}

int32_t Repository_KeptReplaced(Repository* repository, uint32_t* length) {
    KeptState s;
    const int32_t error = KeptLoad(repository, &s);
    *length = error ? 0 : s.ReplacedLength;
    return error ? error : s.Replaced ? 0 : ENOENT;
}

CLASS_PRINT_FAMILY(Repository, Repository, REPOSITORY_CLASS_ID, Prepare)

int64_t Repository_StoragePrint(void* user, const char* format, ...) {
    Repository* r = static_cast<Repository*>(user);
    va_list args;
    va_start(args, format);
    const int64_t result = Repository_VPrint(r, 1, format, args);
    va_end(args);
    return result;
}

int64_t Repository_MaskBuild(BitField* mask, int32_t pieceCount, const char* text) {
    BitField_SetTotalBits(mask, pieceCount);
    BitField_ClearAll(mask);
    BitField* wanted = nullptr;
    BitField_Create(&wanted);
    int32_t bits = 0;
    // The text may carry more bits than pieces (whole bytes), never fewer.
    const bool ok = BitField_FromBase64String(wanted, text) == 1 && BitField_GetTotalBits(wanted, &bits) &&
                    bits >= pieceCount;
    if (ok)
        for (int32_t i = 0; i < pieceCount; ++i)
            if (BitField_IsSet(wanted, i)) BitField_Set(mask, i);
    BitField_Release(&wanted);
    if (!ok) return 0;
    BitField_Invert(mask);
    return 1;
}

// ---- Life ---------------------------------------------------------------------------------------------

// Page script holds the repository while it references it.
int64_t Repository_Notification_OnInteropReference(void* user, const char*, const char*, const char*,
                                                   Dictionary* info) {
    Repository* r = static_cast<Repository*>(user);
    uint32_t addRef = 0;
    if (info) Dictionary_GetBooleanByKey(info, "addRef", &addRef);
    if (addRef)
        Repository_AddRef(r);
    else
        Repository_Release(&r);
    return 1;
}

int64_t Repository_ValidHandle(Repository* repository) {
    return repository && repository->Header.ClassId == REPOSITORY_CLASS_ID ? 1 : 0;
}

int64_t Repository_Delete(Repository** handle) {
    ASSERT_POINTER(handle);
    Repository* r = *handle;
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", r->Header.InstanceId, r,
                                              Repository_Notification_OnInteropReference);
    Class_UntrackInstance(r);
    Repository_Shutdown(r);
    StopJobs(r, true);
    if (r->Queue) EventQueue_RemoveInstance(r->Queue, r);
    Repository_RequestListResize(r, 0);
    for (StorageCopy** job : {&r->Copy, &r->ApplyJob}) StorageCopy_Release(job);
    for (StorageCleanup** cleanup : {&r->LocalCleanup, &r->PendingCleanup}) StorageCleanup_Release(cleanup);
    Repository_RemoteListFree(r);
    Alias_Release(&r->AliasDoc);
    Catalog_Release(&r->CatalogDoc);
    StorageDelta_Release(&r->Delta);
    for (Storage** storage : {&r->Local, &r->Pending}) Storage_Release(storage);
    for (MetaFile** meta : {&r->LocalMeta, &r->RemoteMeta, &r->ReplacedMeta}) MetaFile_Release(meta);
    BitField_Release(&r->Mask);
    for (MeterRW** meter : {&r->LocalMeter, &r->RemoteMeter}) MeterRW_Release(meter);
    Dictionary_Release(&r->Config);
    if (r->Working) Dictionary_Release(&r->Working);
    if (r->Queue) EventQueue_Release(&r->Queue);
    Class_Delete(r);
    *handle = nullptr;
    return 1;
}

int64_t Repository_Create(Repository** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* r = Class_New(Repository, REPOSITORY_CLASS_ID, DeleteHandle);
    // Page script finds the repository by its id (QVR.Repository).
    Class_TrackInstance(r, r->Header.InstanceId, nullptr);
    Alias_Create(&r->AliasDoc);
    AsyncHTTP_SetErrorCallback(Alias_Loader(r->AliasDoc), r, Repository_AliasError);
    Catalog_Create(&r->CatalogDoc);
    AsyncHTTP_SetErrorCallback(Catalog_Loader(r->CatalogDoc), r, Repository_CatalogError);
    Storage_Create(&r->Local);
    Storage_Create(&r->Pending);
    Storage_SetPrintCallback(r->Local, r, Repository_StoragePrint);
    Storage_SetPrintCallback(r->Pending, r, Repository_StoragePrint);
    const struct {
        StorageCopy** Job;
        double Piece, File;
    } jobs[] = {{&r->Copy, 0.8, 0.2}, {&r->ApplyJob, 0.6, 0.4}};
    for (const auto& j : jobs) {
        StorageCopy_Create(j.Job);
        StorageCopy_SetDestHandle(*j.Job, r->Local);
        StorageCopy_SetPendingHandle(*j.Job, r->Pending);
        StorageCopy_SetSourceCallback(*j.Job, r, Repository_GetLeastUsedMember);
        StorageCopy_SetErrorCallback(*j.Job, r, Repository_CopyErrorCallback);
        StorageCopy_SetRequestAcquireCallback(*j.Job, r, Repository_RequestAcquire);
        StorageCopy_SetRequestReleaseCallback(*j.Job, r, Repository_RequestRelease);
        StorageCopy_SetPieceWeight(*j.Job, j.Piece);
        StorageCopy_SetFileWeight(*j.Job, j.File);
    }
    WireCleanup(r, &r->LocalCleanup, r->Local, false);
    WireCleanup(r, &r->PendingCleanup, r->Pending, true);
    Dictionary_Create(&r->Config);
    StorageDelta_Create(&r->Delta);
    StorageDelta_SetSourceHandle(r->Delta, r->Local);
    BitField_Create(&r->Mask);
    MetaFile_Create(&r->LocalMeta);
    PrepareLocalMeta(r, r->LocalMeta);
    MetaFile_Create(&r->RemoteMeta);
    AsyncHTTP_SetKeepOriginal(MetaFile_Loader(r->RemoteMeta), 1);
    // The installed manifest is the user's, as the files it lists are.
    AsyncHTTP_SetSaveForUser(MetaFile_Loader(r->RemoteMeta), 1);
    AsyncHTTP_SetErrorCallback(MetaFile_Loader(r->RemoteMeta), r, Repository_MetaFileRemoteError);
    // Read back only to finish a cleanup: a failure to read it is told where it is used.
    MetaFile_Create(&r->ReplacedMeta);
    AsyncHTTP_SetReportError(MetaFile_Loader(r->ReplacedMeta), 0);
    for (MeterRW** meter : {&r->LocalMeter, &r->RemoteMeter}) {
        MeterRW_Create(meter);
        MeterRW_SetReadParentHandle(*meter, Meter_RootHandle());
        MeterRW_SetWriteParentHandle(*meter, Meter_RootHandle());
    }
    NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", r->Header.InstanceId, r,
                                           Repository_Notification_OnInteropReference);
    r->CleanupOn = r->CatalogOn = r->DeltaOn = r->CatalogDelta = r->MetaFileSave = 1;
    r->StallTime = 30.0;
    r->RetryScale = 1.0;
    r->ThreadId = Thread_GetCurrentId();
    r->LastError[1] = -1;
    *handle = r;
    return 1;
}

CLASS_BASICS(Repository, Repository, REPOSITORY_CLASS_ID)

// ---- Configuration --------------------------------------------------------------------------------

int64_t Repository_SetConfigDictionaryHandle(Repository* r, Dictionary* dict) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    DropSweep(r);
    Dictionary_Reset(r->Config);
    if (dict) Dictionary_Merge(r->Config, dict, DICTIONARY_MERGE_OVERWRITE);
    // A path cut to fit would save and erase some other file: one too long is none.
    const Text read = ReadString(r->Config, "metafile", r->MetaFilePath, (int32_t)sizeof(r->MetaFilePath));
    if (!r->MetaFilePath[0]) r->MetaFileSave = 0;
    if (read == Text::TooLong) return ConfigError(r, "Configuration dictionary invalid %s", "metafile");
    if (!GetString(r->Config, "repository", r->Name, (int32_t)sizeof(r->Name)))
        return ConfigError(r, "Configuration dictionary missing %s", "repository");
    return 1;
}

int64_t Repository_GetConfigDictionaryHandle(Repository* repository, Dictionary** dict) {
    return Answer(repository, dict, &Repository::Config);
}

int64_t Repository_SetConfigHandle(Repository* r, Dictionary* appConfig) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    r->AppConfig = appConfig;
    int32_t size = 0;
    if (appConfig && Dictionary_GetInt32ByPath(appConfig, kAppConfigMetafileLimitSize, &size))
        for (MetaFile* meta : {r->LocalMeta, r->RemoteMeta, r->ReplacedMeta})
            AsyncHTTP_SetLimitSize(MetaFile_Loader(meta), size);
    if (appConfig && Dictionary_GetInt32ByPath(appConfig, kAppConfigCatalogLimitSize, &size))
        AsyncHTTP_SetLimitSize(Catalog_Loader(r->CatalogDoc), size);
    if (appConfig && Dictionary_GetInt32ByPath(appConfig, kAppConfigAliasLimitSize, &size))
        AsyncHTTP_SetLimitSize(Alias_Loader(r->AliasDoc), size);
    return 1;
}

int64_t Repository_GetConfigHandle(Repository* repository, Dictionary** appConfig) {
    return Answer(repository, appConfig, &Repository::AppConfig);
}

int64_t Repository_SetEventQueueHandle(Repository* r, EventQueue* queue) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    if (queue) EventQueue_AddRef(queue);
    if (r->Queue) EventQueue_Release(&r->Queue);
    r->Queue = queue;
    for (AsyncHTTP* loader : Loaders(r)) AsyncHTTP_SetEventQueueHandle(loader, queue);
    for (Storage* storage : {r->Local, r->Pending}) Storage_SetEventQueueHandle(storage, queue);
    for (StorageCopy* job : {r->Copy, r->ApplyJob}) StorageCopy_SetEventQueueHandle(job, queue);
    for (StorageCleanup* cleanup : {r->LocalCleanup, r->PendingCleanup}) StorageCleanup_SetEventQueueHandle(cleanup, queue);
    return 1;
}

int64_t Repository_SetCertStoreHandle(Repository* repository, CertStoreInterface* store) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    repository->CertStore = store;
    for (AsyncHTTP* loader : Loaders(repository)) AsyncHTTP_SetCertStoreHandle(loader, store);
    return 1;
}

#define REPOSITORY_FLAG_SETTER(Name, Field)                                                                  \
    int64_t Repository_Set##Name(Repository* repository, uint32_t on) {                                      \
        CLASS_CHECK(repository, REPOSITORY_CLASS_ID);                                                        \
        repository->Field = on ? 1 : 0;                                                                      \
        return 1;                                                                                            \
    }
REPOSITORY_FLAG_SETTER(Authenticate, Authenticate)
REPOSITORY_FLAG_SETTER(Catalog, CatalogOn)
REPOSITORY_FLAG_SETTER(Delta, DeltaOn)
REPOSITORY_FLAG_SETTER(Mask, MaskOn)

int64_t Repository_SetStallTime(Repository* repository, double seconds) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    repository->StallTime = seconds;
    return 1;
}

int64_t Repository_SetRetryScale(Repository* repository, double scale) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    if (!(scale >= 0 && scale <= 1)) return 0;
    repository->RetryScale = scale;
    return 1;
}

int64_t Repository_SetThreadId(Repository* r, uint32_t threadId) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    r->ThreadId = threadId;
    // Their completions wake the thread that runs the repository, which may not be the one that
    // made them: signalled elsewhere, its driver would sleep out each wait with work to do.
    for (StorageCopy* job : {r->Copy, r->ApplyJob}) StorageCopy_SetThreadId(job, threadId);
    for (StorageCleanup* cleanup : {r->LocalCleanup, r->PendingCleanup}) StorageCleanup_SetThreadId(cleanup, threadId);
    return 1;
}

int64_t Repository_SetStateFlagChangeCallback(Repository* repository, void* user,
                                              RepositoryFlagChangeFunc fn) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    repository->StateUser = user;
    repository->StateFn = fn;
    return 1;
}

int64_t Repository_SetActionFlagChangeCallback(Repository* repository, void* user,
                                               RepositoryFlagChangeFunc fn) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    repository->ActionUser = user;
    repository->ActionFn = fn;
    return 1;
}

// ---- Actions ----------------------------------------------------------------------------------------

int64_t Repository_SetActionFlags(Repository* r, uint32_t flags) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    const uint32_t old = r->ActionFlags;
    if (old == flags) return 1;
    const uint32_t off = old & ~flags;
    r->ActionFlags = flags;
    if (off & (REPOSITORY_ACTION_SYNC | REPOSITORY_ACTION_ERASE))
        StopJobs(r, (off & REPOSITORY_ACTION_SYNC) != 0);
    if (r->ActionFn) r->ActionFn(r, r->ActionUser, old, flags);
    return 1;
}

static int64_t SetAction(Repository* r, uint32_t flag, uint32_t on) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    return Repository_SetActionFlags(r, on ? (r->ActionFlags | flag) : (r->ActionFlags & ~flag));
}

int64_t Repository_SetSync(Repository* repository, uint32_t on) {
    return SetAction(repository, REPOSITORY_ACTION_SYNC, on);
}
int64_t Repository_SetRefresh(Repository* repository, uint32_t on) {
    return SetAction(repository, REPOSITORY_ACTION_REFRESH, on);
}
int64_t Repository_SetErase(Repository* repository, uint32_t on) {
    return SetAction(repository, REPOSITORY_ACTION_ERASE, on);
}
int64_t Repository_SetActive(Repository* repository, uint32_t on) {
    return SetAction(repository, REPOSITORY_ACTION_ACTIVE, on);
}

int64_t Repository_IsFailed(Repository* repository) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return repository->Failed ? 1 : 0;
}

int64_t Repository_Reset(Repository* r) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    r->ErrorCount = 0;
    memset(r->LastError, 0, sizeof(r->LastError));
    r->LastError[1] = -1;
    r->DeltaFailures = 0;
    r->Failed = 0;
    for (MeterRW* meter : {r->LocalMeter, r->RemoteMeter}) MeterRW_ResetCounters(meter);
    memset(r->TimerStart, 0, sizeof(r->TimerStart));
    memset(r->TimerTotal, 0, sizeof(r->TimerTotal));
    r->ResumeTime = Time_GetCurrent();
    return 1;
}

int64_t Repository_Shutdown(Repository* r) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    if (r->ActionFlags & REPOSITORY_ACTION_SHUTDOWN) return 1;
    const uint32_t keep = r->ActionFlags & ~(uint32_t)(REPOSITORY_ACTION_ACTIVE | kWork);
    Repository_SetActionFlags(r, keep | REPOSITORY_ACTION_SHUTDOWN);
    ForEachStorage(r, Storage_Shutdown);
    return 1;
}

int64_t Repository_HandOverInstalled(Repository* r) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    if (!r->MetaFilePath[0] || !IsLocalMetaLoaded(r) || !AsyncHTTP_IsOk(MetaFile_Loader(r->LocalMeta))) return 0;
    ManifestStamp now{};
    if (ManifestStampOS_Read(r->MetaFilePath, &now) != 0 || !ManifestStampOS_Same(now, r->LocalStamp)) return 0;
    MetaFile* fresh = nullptr;
    if (!MetaFile_Create(&fresh)) return 0;
    int32_t limit = 0;
    AsyncHTTP_GetLimitSize(MetaFile_Loader(r->LocalMeta), &limit);
    AsyncHTTP_SetLimitSize(MetaFile_Loader(fresh), limit);
    PrepareLocalMeta(r, fresh);
    MetaFile* given = r->LocalMeta;
    r->LocalMeta = fresh;
    r->LocalStamp = ManifestStamp{};
    // Nothing of this repository reaches the manifest it gave away.
    StorageRecord_SetInstalled(StorageFile_Record(r->Local), nullptr);
    AsyncHTTP_SetErrorCallback(MetaFile_Loader(given), nullptr, nullptr);
    AsyncHTTP_SetEventQueueHandle(MetaFile_Loader(given), nullptr);
    std::lock_guard<std::mutex> hold(g_handed.Lock);
    if (g_handed.Meta) MetaFile_Release(&g_handed.Meta);
    g_handed.Meta = given;
    String_CopyLength(g_handed.Name, r->Name, (int32_t)sizeof(g_handed.Name));
    String_CopyLength(g_handed.Path, r->MetaFilePath, (int32_t)sizeof(g_handed.Path));
    g_handed.Stamp = now;
    g_handed.Limit = limit;
    return 1;
}

int64_t Repository_IsShutdown(Repository* repository) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return (repository->ActionFlags & REPOSITORY_ACTION_SHUTDOWN) &&
                   !(repository->StateFlags & (kPhases | REPOSITORY_STATEFLAG_ALIVE))
               ? 1
               : 0;
}

int64_t Repository_Process(Repository* r) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    Repository_AddRef(r);
    // A held save lives only while its sync is wanted: its loader would otherwise hold the phase
    // alive for ever. Dropped, it leaves the installed manifest as it was.
    if (r->SaveHeld && !(r->ActionFlags & REPOSITORY_ACTION_SYNC)) {
        AsyncHTTP_SaveAbort(MetaFile_Loader(r->RemoteMeta));
        r->SaveHeld = 0;
    }
    const PassMark before = MarkOf(r);
    const double now = Time_GetCurrent();
    const uint32_t old = r->StateFlags;
    const bool active = (r->ActionFlags & REPOSITORY_ACTION_ACTIVE) != 0;
    // A mark's flush still running on the I/O worker holds descriptors of the record and of its
    // folder: a repository shut down is not done until it has ended (a sync would wait for it).
    const bool shutDown = (r->ActionFlags & REPOSITORY_ACTION_SHUTDOWN) != 0;
    if (shutDown && r->Marking == 1) {
        int32_t settled = 0;
        if (StorageFile_MarkSettled(r->Local, &settled)) r->Marking = 0;
    }
    uint32_t flags = PhaseFlags(r, old, shutDown);
    // A refresh loads its documents anew: they are reset before what has loaded is judged, or the
    // last run's would count as this one's and its work would pass over the loads it must make.
    const bool refreshStarts = (flags & REPOSITORY_STATEFLAG_REFRESH) && !(old & REPOSITORY_STATEFLAG_REFRESH);
    if (refreshStarts) {
        Repository_Print(r, "Refresh started (%s)", r->Name);
        ResetParts(r, true);
    }
    char remoteId[REPOSITORY_REMOTE_ID_SIZE];
    flags |= LoadedFlags(r, remoteId, (int32_t)sizeof(remoteId));
    if (Stalled(r, flags, now)) flags |= REPOSITORY_STATEFLAG_STALLED;
    flags = RunningFlags(r, flags, remoteId);
    if (flags != old) ChangeState(r, old, flags, refreshStarts, now);
    // A permanent error ends the synchronisation, erase or refresh (a local manifest that cannot be
    // read) it happened in, with that error.
    if (r->Failed && (r->ActionFlags & kWork)) {
        Repository_Print(r, "Stopped by a permanent error (%s): Source(%d) Index(%d) Code(%d) CodeEx(%d)", r->Name,
                         r->LastError[0], r->LastError[1], r->LastError[3], r->LastError[4]);
        Repository_SetActionFlags(r, r->ActionFlags & ~kWork);
    }
    if (active && (r->StateFlags & REPOSITORY_STATEFLAG_ALIVE)) PhaseWork(r);
    // The cleanups and storages advance on every pass.
    for (StorageCleanup* cleanup : {r->LocalCleanup, r->PendingCleanup}) StorageCleanup_Process(cleanup);
    ForEachStorage(r, Storage_Process);
    if (!(MarkOf(r) == before) && r->ThreadId) Thread_Signal(r->ThreadId);
    Class_Release(&r);
    return 1;
}

// ---- Queries ------------------------------------------------------------------------------------------

int64_t Repository_GetStateFlags(Repository* repository, uint32_t* flags) {
    return Answer(repository, flags, &Repository::StateFlags);
}

int64_t Repository_GetActionFlags(Repository* repository, uint32_t* flags) {
    return Answer(repository, flags, &Repository::ActionFlags);
}

int64_t Repository_GetLastError(Repository* repository, int32_t* source, int32_t* index, int32_t* type,
                                int32_t* code, int32_t* codeEx) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    int32_t* outs[] = {source, index, type, code, codeEx};
    for (int i = 0; i < 5; ++i)
        if (outs[i]) *outs[i] = repository->LastError[i];
    return 1;
}

int64_t Repository_GetErrorCount(Repository* repository, uint32_t* count) {
    return Answer(repository, count, &Repository::ErrorCount);
}

int64_t Repository_GetDeltaFailures(Repository* repository, uint32_t* count) {
    return Answer(repository, count, &Repository::DeltaFailures);
}

int64_t Repository_GetApply(Repository* repository, uint32_t* apply) {
    return Answer(repository, apply, &Repository::Apply);
}

int64_t Repository_GetCleanup(Repository* repository, uint32_t* cleanup) {
    return Answer(repository, cleanup, &Repository::CleanupOn);
}

int64_t Repository_GetName(Repository* repository, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    String_CopyLength(buffer, repository->Name, size);
    return 1;
}

int64_t Repository_GetLocalPath(Repository* repository, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    buffer[0] = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    Dictionary* dict = repository->Working ? repository->Working : repository->Config;
    Dictionary* local = nullptr;
    if (!Dictionary_GetDictionaryByKey(dict, "local", &local) || !local)
        Dictionary_GetDictionaryByKey(repository->Config, "local", &local);
    return local && GetString(local, "path", buffer, size) ? 1 : 0;
}

int64_t Repository_GetRemoteMetaFileUrl(Repository* repository, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return String_CopyLength(buffer, repository->RemoteMetaUrl, size) ? 1 : 0;
}

int64_t Repository_GetLocalId(Repository* repository, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    buffer[0] = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    if (!AsyncHTTP_IsLoadComplete(MetaFile_Loader(repository->LocalMeta)) ||
        AsyncHTTP_IsAlive(MetaFile_Loader(repository->LocalMeta)))
        return 0;
    return MetaFile_GetId(repository->LocalMeta, buffer, size);
}

int64_t Repository_GetRemoteId(Repository* repository, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    buffer[0] = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return FindRemoteId(repository, buffer, size) != IdSource::None ? 1 : 0;
}

int64_t Repository_GetPendingRequests(Repository* repository, uint32_t* count) {
    ASSERT_POINTER(count);
    *count = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    ForEachStorage(repository, [&](Storage* storage) {
        uint32_t n = 0;
        Storage_GetPendingRequests(storage, &n);
        *count += n;
    });
    return 1;
}

int64_t Repository_IsCopyComplete(Repository* repository) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return StorageCopy_IsComplete(repository->Copy);
}

int64_t Repository_IsApplyComplete(Repository* repository) {
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    return StorageCopy_IsComplete(repository->ApplyJob);
}

int64_t Repository_IsCleanupComplete(Repository* r) {
    CLASS_CHECK(r, REPOSITORY_CLASS_ID);
    if (!r->WorkStarted) return 0;
    if (!(r->StateFlags & REPOSITORY_STATEFLAG_INSTALL) && !StorageCleanup_IsComplete(r->LocalCleanup))
        return 0;
    if (r->PendingConfigured && !StorageCleanup_IsComplete(r->PendingCleanup)) return 0;
    return 1;
}

int64_t Repository_RemoteGetCount(Repository* repository, int32_t* count) {
    return Answer(repository, count, &Repository::RemoteCount);
}

// Every member is enabled when it joins and stays so.
int64_t Repository_RemoteGetEnabledCount(Repository* repository, int32_t* count) {
    return Repository_RemoteGetCount(repository, count);
}

int64_t Repository_RemoteGetEnabled(Repository* repository, int32_t index, uint32_t* enabled) {
    ASSERT_POINTER(enabled);
    *enabled = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    if (index < 0 || index >= repository->RemoteCount) return 0;
    *enabled = 1;
    return 1;
}

int64_t Repository_RemoteGetIdentifierCount(Repository* repository, const char* identifier, uint32_t,
                                            int32_t* count) {
    ASSERT_POINTER(count);
    ASSERT_POINTER(identifier);
    *count = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    char other[STORAGE_IDENTIFIER_SIZE];
    for (RepositoryRemote* m = repository->Remotes; m; m = m->Next) {
        Storage_GetIdentifier(m->Member, other, (int32_t)sizeof(other));
        if (String_CompareWithoutCase(other, identifier)) (*count)++;
    }
    return 1;
}

int64_t Repository_LocalGetMeterRWHandle(Repository* repository, MeterRW** meter) {
    return Answer(repository, meter, &Repository::LocalMeter);
}

int64_t Repository_RemoteGetMeterRWHandle(Repository* repository, MeterRW** meter) {
    return Answer(repository, meter, &Repository::RemoteMeter);
}

int64_t Repository_StateTimerGet(Repository* repository, uint32_t flag, double* seconds) {
    ASSERT_POINTER(seconds);
    *seconds = 0;
    CLASS_CHECK(repository, REPOSITORY_CLASS_ID);
    if (std::popcount(flag) != 1) Debug_Abort("State timer needs a single flag (0x%x)", flag);
    // The timers keep the flags below the top bit (UpdateTimers).
    const int32_t bit = std::countr_zero(flag);
    if (bit > 30) Debug_Abort("Index exceeds state range");
    *seconds = repository->TimerTotal[bit];
    if ((repository->ActionFlags & REPOSITORY_ACTION_ACTIVE) && (repository->TimerFlags & flag))
        *seconds += Time_GetCurrent() - repository->TimerStart[bit];
    return 1;
}
