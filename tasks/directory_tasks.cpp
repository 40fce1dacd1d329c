// The directory task types: DirectoryCreate, DirectoryCopy, DirectoryMove, DirectoryDelete,
// DirectoryExists, DirectoryIsEmpty and DiskSpaceCheck on worker threads; DirectoryList and
// DirectoryIsWritable on the main thread.
#include <cerrno>
#include <cstring>

#include "core/linux/platform.h"
#include "core/linux/platform_file.h"
#include "core/platform/directory_list.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "tasks/file_tasks_internal.h"

namespace {

// Either slash counts. An empty path has none, so callers append '/' to it.
bool EndsWithSeparator(const char* path) {
    const size_t length = strlen(path);
    return length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
}

// ---- DirectoryCreate ------------------------------------------------------------------------------

uint32_t CreateStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    Task_Print(self->Head.Owner, "Creating directory (%s)", self->Path);
    return 1;
}

// The folder the user named, made or found as every writer reaches its folder: a folder already
// there is the answer only when it is reached so too.
void CreateRun(FileTask* self) {
    PlatformErrorCode code = 0;
    if (!Path_CreateWriterFolder(self->Path, 0, &code)) FileTask_SetPlatformError(self, code);
}

// ---- DirectoryCopy --------------------------------------------------------------------------------

uint32_t CopyStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "sourcePath", self->SourcePath) ||
        !FileTask_RequirePath(self, "targetPath", self->TargetPath))
        return 0;
    // Both recurse and overwrite use 1 as their fallback.
    self->Recurse = FileTask_Boolean(self, "recurse", 1);
    self->Overwrite = FileTask_Boolean(self, "overwrite", 1);
    Task_Print(self->Head.Owner, "Copying directory (%s -> %s)", self->SourcePath, self->TargetPath);
    return 1;
}

// State for the time-restoring walk: the two resolved roots, the source root's length used to cut
// each visited path down to its part below the root, and the error that stopped the walk.
struct TimeWalk {
    char SourceRoot[PATH_SIZE];
    char TargetRoot[PATH_SIZE];
    size_t SourceRootLength;
    PlatformErrorCode Error;
};

// Post-order, per source directory below the root: its time given again to its copy, once
// nothing more is written into the copy.
uint32_t RestoreTime(DirectoryList* list, void* user, uint32_t, const char* path) {
    TimeWalk* walk = static_cast<TimeWalk*>(user);
    EncodedTime modified = 0;
    DirectoryList_GetModifiedTime(list, &modified);
    char target[DIRECTORY_LIST_PATH_SIZE];
    // With source root S of length n and target root T, a visited S + "x/y" gives path + n =
    // "x/y", so the target becomes T + "x/y".
    String_Print(target, sizeof(target), "%s%s", walk->TargetRoot, path + walk->SourceRootLength);
    PlatformErrorCode code = 0;
    // A target that reaches PATH_SIZE is reported as ENAMETOOLONG instead of being used. A failed
    // set that left no code still gets EIO, so a stopped walk never reports 0.
    if (strlen(target) >= (size_t)PATH_SIZE)
        code = PLATFORM_ERROR_ERRNO_BASE + ENAMETOOLONG;
    else if (!Path_SetModifiedTime(target, &code, modified) && !code)
        code = PLATFORM_ERROR_ERRNO_BASE + EIO;
    if (!code) return 1;
    // The code is kept here for CopyRun, which reports walk.Error when the walk fails.
    walk->Error = code;
    return 0;
}

void CopyRun(FileTask* self) {
    // errno is cleared first so that a value left by earlier work is not what the failure below
    // reports.
    errno = 0;
    if (!Path_CopyDirectory(self->SourcePath, self->TargetPath, self->Overwrite, self->Recurse)) {
        FileTask_SetPlatformError(self, 0);
        return;
    }
    // The copy gives each subdirectory its source's time as it makes it, and then fills it, which
    // changes that time again: the times are given once more when the tree is complete. Without
    // overwrite, directories already there keep theirs.
    if (!self->Recurse || !self->Overwrite) return;
    // Zero-initialised, so Error starts at 0 and the roots start empty.
    TimeWalk walk{};
    if (!Path_Resolve(self->SourcePath, walk.SourceRoot, PATH_SIZE) ||
        !Path_Resolve(self->TargetPath, walk.TargetRoot, PATH_SIZE)) {
        FileTask_SetPlatformError(self, PLATFORM_ERROR_ERRNO_BASE + ENAMETOOLONG);
        return;
    }
    // Both roots are put in the same form, so the source prefix cut in RestoreTime and the target
    // prefix joined there line up.
    Path_Fix(walk.SourceRoot, PATH_SIZE, PATH_FIX_TRAILING);
    Path_Fix(walk.TargetRoot, PATH_SIZE, PATH_FIX_TRAILING);
    // The walk starts from this resolved root, so each path it reports begins with SourceRoot.
    walk.SourceRootLength = strlen(walk.SourceRoot);
    // The list lives in this stack buffer; DirectoryList_Unstack runs whether the walk succeeded
    // or not.
    alignas(DIRECTORY_LIST_ALIGN) unsigned char memory[DIRECTORY_LIST_STACK_SIZE];
    DirectoryList* list = DirectoryList_Stack(memory);
    DirectoryList_SetWalkOrder(list, DIRECTORY_LIST_ORDER_POST);
    // Only directories are visited.
    DirectoryList_SetWalkFlags(list, DIRECTORY_LIST_WALK_DIRECTORIES | DIRECTORY_LIST_WALK_NO_ROOT_LINK);
    DirectoryList_SetWalkCallback(list, &walk, RestoreTime);
    if (!DirectoryList_Walk(list, walk.SourceRoot, nullptr)) FileTask_SetPlatformError(self, walk.Error);
    DirectoryList_Unstack(list);
}

// ---- DirectoryMove --------------------------------------------------------------------------------

uint32_t MoveStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "sourcePath", self->SourcePath) ||
        !FileTask_RequirePath(self, "targetPath", self->TargetPath))
        return 0;
    Task_Print(self->Head.Owner, "Moving directory (%s -> %s)", self->SourcePath, self->TargetPath);
    return 1;
}

void MoveRun(FileTask* self) {
    // Workflows move a directory into place only once: one already there is left as it is.
    if (Path_DirectoryExists(self->TargetPath)) {
        Task_Print(self->Head.Owner, "Target directory already exists");
        return;
    }
    errno = 0;
    if (Path_MoveDirectory(self->SourcePath, self->TargetPath)) return;
    // A tree is not moved onto another file system by copying: cut short, half of it would stand
    // in each place. The user is told how to do it in two steps that each end whole.
    const PlatformErrorCode code = Platform_GetLastError();
    // EXDEV gets the explanatory text; any other code is reported with no extra text.
    FileTask_SetPlatformError(self, code,
                              code == PLATFORM_ERROR_ERRNO_BASE + EXDEV
                                  ? "the target is on another file system, where a directory is not moved; "
                                    "copy it there with DirectoryCopy, then erase the source with DirectoryDelete"
                                  : nullptr);
}

// ---- DirectoryDelete ------------------------------------------------------------------------------

uint32_t DeleteStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    // Both flags use 0 as their fallback, so by default a missing path passes and a non-empty
    // directory is erased.
    self->FailIfMissing = FileTask_Boolean(self, "failIfMissing", 0);
    self->OnlyIfEmpty = FileTask_Boolean(self, "onlyIfEmpty", 0);
    // Prints, for example, "Erasing directory if empty (/tmp/x)".
    Task_Print(self->Head.Owner, "Erasing directory %s(%s)", self->OnlyIfEmpty ? "if empty " : "",
               self->Path);
    return 1;
}

void DeleteRun(FileTask* self) {
    // A missing path counts as success unless failIfMissing is set.
    if (!Path_Exists(self->Path)) {
        if (!self->FailIfMissing) return;
        Task_Print(self->Head.Owner, "Directory does not exist (%s)", self->Path);
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessInvalid");
        return;
    }
    // With onlyIfEmpty, a directory that still has content is left in place and the task does not
    // fail.
    if (self->OnlyIfEmpty && !Path_IsDirectoryEmpty(self->Path)) {
        Task_Print(self->Head.Owner, "Directory is not empty");
        return;
    }
    PlatformErrorCode code = 0;
    char mountPoint[DIRECTORY_LIST_PATH_SIZE];
    // Success returns at once. After a failure, a non-empty mountPoint means a mounted file system
    // stopped the erase; an empty one means an ordinary failure.
    if (Path_EraseDirectoryReport(self->Path, 4, &code, mountPoint, (int32_t)sizeof(mountPoint))) return;
    // Another file system inside the tree is not the workflow's to erase: the failure names it.
    if (!mountPoint[0]) return FileTask_SetPlatformError(self, code);
    char reason[256] = "";
    // The mount point and the platform's text for the code go into one log line before the error
    // is recorded.
    Platform_GetErrorString(code, reason, (int32_t)sizeof(reason));
    Task_Print(self->Head.Owner, "Another file system is mounted inside the directory (%s)%s%s", mountPoint,
               reason[0] ? ": " : "", reason);
    FileTask_SetPlatformErrorSaid(self, code);
}

// ---- DirectoryExists ------------------------------------------------------------------------------

uint32_t ExistsStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    Task_Print(self->Head.Owner, "Checking if directory exists (%s)", self->Path);
    return 1;
}

void ExistsRun(FileTask* self) {
    // The worker step only records the answer; ExistsDone turns it into the "exists" or "missing"
    // outcome.
    self->Found = Path_DirectoryExists(self->Path) ? 1 : 0;
}

void ExistsDone(FileTask* self) {
    FileTask_Outcome(self, self->Found ? "exists" : "missing");
}

// ---- DirectoryIsEmpty -----------------------------------------------------------------------------

uint32_t IsEmptyStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    self->FailIfMissing = FileTask_Boolean(self, "failIfMissing", 0);
    Task_Print(self->Head.Owner, "Checking if directory is empty (%s)", self->Path);
    return 1;
}

void IsEmptyRun(FileTask* self) {
    // Found starts at 1, so a missing directory without failIfMissing ends as "empty".
    self->Found = 1;
    if (!Path_DirectoryExists(self->Path)) {
        if (!self->FailIfMissing) return;
        Task_Print(self->Head.Owner, "Directory does not exist (%s)", self->Path);
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessInvalid");
        return;
    }
    // One byte beyond PATH_SIZE leaves room for the '/' appended when the path lacks a separator.
    char directory[PATH_SIZE + 1];
    String_CopyLength(directory, self->Path, PATH_SIZE);
    if (!EndsWithSeparator(directory)) strcat(directory, "/");
    alignas(DIRECTORY_LIST_ALIGN) unsigned char memory[DIRECTORY_LIST_STACK_SIZE];
    DirectoryList* list = DirectoryList_Stack(memory);
    errno = 0;
    // A directory that cannot be read is not known to be empty.
    if (!DirectoryList_Start(list, 0, directory)) {
        FileTask_SetPlatformError(self, 0);
    } else {
        // Start already stands on the first entry, so it is checked before GetNext. "." and ".."
        // are passed over, and the first other entry makes the answer notEmpty.
        do {
            if (!DirectoryList_IsDots(list)) {
                self->Found = 0;
                break;
            }
        } while (DirectoryList_GetNext(list));
    }
    DirectoryList_Unstack(list);
}

void IsEmptyDone(FileTask* self) {
    FileTask_Outcome(self, self->Found ? "empty" : "notEmpty");
}

// ---- DiskSpaceCheck -------------------------------------------------------------------------------

uint32_t SpaceStart(FileTask* self) {
    if (!FileTask_RequireNumber(self, "requiredBytes", &self->Number)) return 0;
    if (Task_HasArgument(self->Head.Owner, "path")) {
        if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    } else {
        // Without a path argument, the free space of the module directory's volume is checked.
        Platform_GetSpecialPath(PLATFORM_PATH_MODULE_DIRECTORY, self->Path, PATH_SIZE);
    }
    // The volume is asked about through a directory, which the free-space query wants written
    // with its trailing separator.
    if (!EndsWithSeparator(self->Path)) {
        // One byte goes to '/' and one to the terminator: a path of PATH_SIZE-2 characters fits,
        // while PATH_SIZE-1 is refused.
        if (strlen(self->Path) + 1 >= (size_t)PATH_SIZE) {
            Task_Print(self->Head.Owner, "path argument is not a usable path");
            WorkerTask_SetError(self->Head.Worker, "Task_Error_InvalidArg");
            return 0;
        }
        strcat(self->Path, "/");
    }
    Task_Print(self->Head.Owner, "Checking free disk space (%s)", self->Path);
    Task_Print(self->Head.Owner, "Required bytes (%.2f)", self->Number);
    return 1;
}

void SpaceRun(FileTask* self) {
    errno = 0;
    // Same errno handling as CopyRun: cleared first, then code 0 is passed on failure.
    if (!Platform_GetFreeDiskSpace(self->Path, &self->FreeBytes)) FileTask_SetPlatformError(self, 0);
}

void SpaceDone(FileTask* self) {
    Task_Print(self->Head.Owner, "Free bytes (%I64d)", (int64_t)self->FreeBytes);
    // Equality counts as enough: with 100 bytes required, 100 free gives "enough" and 99 free
    // gives "notEnough".
    FileTask_Outcome(self, self->Number > (double)self->FreeBytes ? "notEnough" : "enough");
}

// Each kind joins a class id to its start step (argument checks), its run step and an optional
// done step. A null done step means the kind names no outcome of its own.
constexpr FileTaskKind kCreate = FileTask_Kind(0x141cb0c4, CreateStart, CreateRun, nullptr);
constexpr FileTaskKind kCopy = FileTask_Kind(0x79261c8a, CopyStart, CopyRun, nullptr);
constexpr FileTaskKind kMove = FileTask_Kind(0x01fed304, MoveStart, MoveRun, nullptr);
constexpr FileTaskKind kDelete = FileTask_Kind(0x46b0f2c5, DeleteStart, DeleteRun, nullptr);
constexpr FileTaskKind kExists = FileTask_Kind(0x858a6e2d, ExistsStart, ExistsRun, ExistsDone);
constexpr FileTaskKind kIsEmpty = FileTask_Kind(0xb70ba009, IsEmptyStart, IsEmptyRun, IsEmptyDone);
constexpr FileTaskKind kSpace = FileTask_Kind(0x911e8b8d, SpaceStart, SpaceRun, SpaceDone);

// One creation function per kind, so each TaskInterface below gets a plain function pointer
// already bound to its kind.
template <const FileTaskKind* Kind> int64_t Create(void** instance, Task* task) {
    return FileTask_Create(Kind, instance, task);
}

enum : uint32_t {
    DIRECTORY_LIST_TASK_CLASS_ID = 0x67eede3d,
    DIRECTORY_IS_WRITABLE_TASK_CLASS_ID = 0x219793c4,
};

// ---- DirectoryList --------------------------------------------------------------------------------

struct ListTask {
    TaskBase Head;
    // Created in ListInit and released in ListFree. ListOnStart stops it first, so a restarted
    // task lists afresh.
    DirectoryList* List;
    // The directory part of the path argument, used as the prefix of every published path.
    char Directory[PATH_SIZE];
    // Defaults to on when the argument is absent, while SkipReadOnly defaults to off.
    uint32_t SkipHidden;
    uint32_t SkipReadOnly;
    // A sub-action for the current entry has not ended yet.
    uint32_t Waiting;
    // The walk is inside Task_RunSubAction: an end reported from there is picked up by the walk.
    uint32_t InWalk;
    // Set once the task is completing, so the walk and any late sub-action end do nothing more.
    uint32_t Finished;
    // The result of the last entry's sub-action, which the task completes with.
    Dictionary* LastResult;
};

void ListFinish(ListTask* self, Dictionary* result) {
    // Finished is set before Task_Complete, so a sub-action end that arrives during or after
    // completion is ignored.
    self->Finished = 1;
    DirectoryList_Stop(self->List);
    Task_Complete(self->Head.Owner, result);
}

void PublishEntry(ListTask* self, bool isDirectory) {
    char name[PLATFORM_FIND_NAME_CAPACITY];
    DirectoryList_GetName(self->List, name, sizeof(name));
    char path[DIRECTORY_LIST_PATH_SIZE];
    // A directory's path gets a trailing '/': Directory "/data/" with entry "logs" gives
    // "/data/logs/".
    String_Print(path, sizeof(path), "%s%s%s", self->Directory, name, isDirectory ? "/" : "");
    EncodedTime modified = 0, created = 0;
    uint64_t size = 0;
    DirectoryList_GetModifiedTime(self->List, &modified);
    DirectoryList_GetCreationTime(self->List, &created);
    DirectoryList_GetSize(self->List, &size);
    Dictionary* status = nullptr;
    // If no dictionary can be made, the entry is simply not published and the walk goes on.
    if (!Dictionary_Create(&status)) return;
    Dictionary_SetStringByKey(status, "directory", self->Directory);
    Dictionary_SetStringByKey(status, "path", path);
    Dictionary_SetStringByKey(status, "name", name);
    Dictionary_SetFloat64ByKey(status, "modifiedTime", modified);
    Dictionary_SetFloat64ByKey(status, "creationTime", created);
    Dictionary_SetInt64ByKey(status, "size", (int64_t)size);
    Dictionary_SetInt32ByKey(status, "hidden", DirectoryList_IsHidden(self->List) ? 1 : 0);
    Dictionary_SetInt32ByKey(status, "readOnly", DirectoryList_IsReadOnly(self->List) ? 1 : 0);
    Dictionary_SetInt32ByKey(status, "symLink", DirectoryList_IsSymLink(self->List) ? 1 : 0);
    Task_SetStatusWithDictionary(self->Head.Owner, status);
    Dictionary_Release(&status);
}

// Declared ahead because ListWalk hands it to Task_RunSubAction, and it calls ListWalk back in
// turn.
int64_t OnEntryDone(Task* task, void* user, Dictionary* result);

// Visits entries from the current one (or the next, with advance) until one waits for its
// sub-action or the listing ends. One entry at a time: the next is taken only after the
// previous entry's sub-action has ended.
void ListWalk(ListTask* self, bool advance) {
    for (;;) {
        if (self->Finished || Task_IsCompleted(self->Head.Owner)) return;
        // With advance false, the entry Start stands on is used. Past the last entry, the task
        // completes with the last sub-action's result, or null if none ran.
        if (advance && !DirectoryList_GetNext(self->List)) {
            ListFinish(self, self->LastResult);
            return;
        }
        advance = true;
        if (DirectoryList_IsDots(self->List)) continue;
        if (self->SkipHidden && DirectoryList_IsHidden(self->List)) continue;
        if (self->SkipReadOnly && DirectoryList_IsReadOnly(self->List)) continue;
        const bool isDirectory = DirectoryList_IsDirectory(self->List) != 0;
        PublishEntry(self, isDirectory);
        const char* key = isDirectory ? "forEachDirectory" : "forEachFile";
        // Entries are published even when their kind has no sub-action; the walk then moves
        // straight on.
        if (!Task_HasArgument(self->Head.Owner, key)) continue;
        // Both flags are set before the call. A sub-action that ends inside it clears Waiting and,
        // seeing InWalk, leaves going on to this loop instead of recursing.
        self->Waiting = 1;
        self->InWalk = 1;
        Task_RunSubAction(self->Head.Owner, key, self, OnEntryDone);
        self->InWalk = 0;
        // Still running: its end goes on with the walk.
        if (self->Waiting) return;
    }
}

int64_t OnEntryDone(Task* task, void* user, Dictionary* result) {
    ListTask* self = static_cast<ListTask*>(user);
    // Waiting is cleared first, so the walk's check after Task_RunSubAction sees an end that came
    // inside that call.
    self->Waiting = 0;
    if (self->Finished || Task_IsCompleted(task)) return 1;
    // The previous entry's result is replaced by a copy of this one; a null result leaves
    // LastResult empty.
    Dictionary_Release(&self->LastResult);
    if (result && Dictionary_Create(&self->LastResult))
        Dictionary_Merge(self->LastResult, result, DICTIONARY_MERGE_OVERWRITE);
    // A result without "successful" counts as success. A false flag or any error on the task ends
    // the listing with this result.
    uint32_t successful = 1;
    if (result) Dictionary_GetBooleanByKey(result, "successful", &successful);
    if (!successful || Task_HasError(task, nullptr)) {
        ListFinish(self, self->LastResult);
        return 1;
    }
    // An end that arrives later resumes the walk at the next entry; inside the walk, the loop
    // itself goes on.
    if (!self->InWalk) ListWalk(self, true);
    return 1;
}

int64_t ListOnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    ListTask* self = static_cast<ListTask*>(user);
    Task* task = self->Head.Owner;
    // Everything per run is reset here, so a second start does not carry over the list position,
    // result or flags.
    DirectoryList_Stop(self->List);
    Dictionary_Release(&self->LastResult);
    self->Waiting = 0;
    self->InWalk = 0;
    self->Finished = 0;
    if (!Task_HasArgument(task, "path")) {
        Task_Print(task, "\"path\" argument not defined");
        Task_AddError(task, "Task_Error_MissingArg");
        Task_Complete(task, nullptr);
        return 1;
    }
    char path[PATH_SIZE];
    if (!Task_GetStringArgument(task, "path", path, PATH_SIZE) || !path[0]) {
        Task_Print(task, "path argument is not a usable path");
        Task_AddError(task, "Task_Error_InvalidArg");
        Task_Complete(task, nullptr);
        return 1;
    }
    // Returns at once when TaskBase_RefuseLocation refuses the path; this start does nothing more.
    if (TaskBase_RefuseLocation(&self->Head, "path", path)) return 1;
    uint32_t value = 0;
    self->SkipHidden = Task_GetBooleanArgument(task, "skipHidden", &value) ? value : 1;
    self->SkipReadOnly = Task_GetBooleanArgument(task, "skipReadOnly", &value) ? value : 0;
    // Directory gets the directory part of the path, used for listing and as the prefix in
    // published paths.
    Path_ParseDirectory(path, self->Directory, PATH_SIZE);
    uint32_t verbose = 0;
    Task_GetVerbose(task, &verbose);
    DirectoryList_SetVerbose(self->List, verbose);
    // Nothing to list (no such directory, nothing matching) is an empty listing, not a failure.
    const int64_t started = strchr(path, '*') ? DirectoryList_Start(self->List, 1, path)
                                              : DirectoryList_Start(self->List, 0, self->Directory);
    // A path containing '*' goes to Start whole, with 1; otherwise the parsed directory goes, with
    // 0.
    if (!started) {
        ListFinish(self, nullptr);
        return 1;
    }
    // advance is false because Start already stands on the first entry.
    ListWalk(self, false);
    return 1;
}

int64_t ListInit(TaskBase* base) {
    // A failed DirectoryList_Create makes Init return 0.
    return DirectoryList_Create(&reinterpret_cast<ListTask*>(base)->List);
}

void ListFree(TaskBase* base) {
    ListTask* self = reinterpret_cast<ListTask*>(base);
    DirectoryList_Release(&self->List);
    Dictionary_Release(&self->LastResult);
}

const TaskBaseType kListType = {.ClassId = DIRECTORY_LIST_TASK_CLASS_ID,
                                .Size = (uint32_t)sizeof(ListTask),
                                .OnStart = ListOnStart,
                                .Init = ListInit,
                                .Free = ListFree};

int64_t ListCreate(void** instance, Task* task) {
    return TaskBase_Create(instance, task, &kListType);
}

// ---- DirectoryIsWritable --------------------------------------------------------------------------

bool CheckWritable(Task* task, const char* path, uint32_t recurse) {
    Task_Print(task, "Checking if directory is writable (%s)", path);
    // recurse is passed on as exactly 0 or 1.
    return Platform_Access(path, PLATFORM_ACCESS_WRITE, recurse ? 1 : 0) != 0;
}

// path may be one string or a list. With a list, every entry must be writable: the loop stops at
// the first that is not, and progress counts the writable ones so far, so 2 of 4 gives 0.5.
int64_t WritableOnStart(void* user, const char*, const char*, const char*, Dictionary*) {
    Task* task = static_cast<TaskBase*>(user)->Owner;
    uint32_t recurse = 0;
    Task_GetBooleanArgument(task, "recurse", &recurse);
    Task_SetProgress(task, 0);
    uint32_t type = 0;
    Dictionary_GetTypeByKey(Task_GetDictionaryHandle(task), "path", &type);
    bool writable = true;
    char path[PATH_SIZE];
    if (type == DICTIONARY_TYPE_LIST) {
        Dictionary* list = nullptr;
        Dictionary_GetListByKey(Task_GetDictionaryHandle(task), "path", &list);
        uint32_t count = 0, done = 0;
        DictionaryItem* item = nullptr;
        // A first pass counts the items, so progress has a denominator. count is at least 1
        // whenever the second loop's body runs.
        for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) count++;
        for (Dictionary_ItemGetFirst(list, &item); item && writable;
             Dictionary_ItemGetNext(list, item, &item)) {
            const char* text = nullptr;
            // An entry must be a string, fit PATH_SIZE without truncation and expand. Otherwise an
            // InvalidArg error is added and the loop stops, which the error check below completes
            // on.
            if (!Dictionary_ItemGetStringPtr(list, item, &text) || !text ||
                String_CopyLength(path, text, PATH_SIZE) >= PATH_SIZE ||
                !Task_ExpandString(task, path, PATH_SIZE)) {
                Task_Print(task, "path argument is not a usable path");
                Task_AddError(task, "Task_Error_InvalidArg");
                break;
            }
            // A refused entry returns at once, with no outcome and no error added here.
            if (TaskBase_RefuseLocation(static_cast<TaskBase*>(user), "path", path)) return 1;
            writable = CheckWritable(task, path, recurse);
            if (writable) Task_SetProgress(task, (double)++done / (double)count);
        }
    } else if (Task_HasArgument(task, "path")) {
        if (Task_GetStringArgument(task, "path", path, PATH_SIZE)) {
            if (TaskBase_RefuseLocation(static_cast<TaskBase*>(user), "path", path)) return 1;
            writable = CheckWritable(task, path, recurse);
        } else {
            Task_Print(task, "path argument is not a usable path");
            Task_AddError(task, "Task_Error_InvalidArg");
        }
    } else {
        Task_Print(task, "path argument not defined");
        Task_AddError(task, "Task_Error_MissingArg");
    }
    // Any error added above completes the task with no result instead of an outcome. A path that
    // is not writable is no error; it selects "notWritable".
    if (Task_HasError(task, nullptr)) {
        Task_Complete(task, nullptr);
        return 1;
    }
    Task_SetProgress(task, 1);
    TaskBase_RunOutcome(static_cast<TaskBase*>(user), writable ? "writable" : "notWritable");
    return 1;
}

const TaskBaseType kWritableType = {.ClassId = DIRECTORY_IS_WRITABLE_TASK_CLASS_ID,
                                    .Size = (uint32_t)sizeof(TaskBase),
                                    .OnStart = WritableOnStart};

int64_t WritableCreate(void** instance, Task* task) {
    return TaskBase_Create(instance, task, &kWritableType);
}

} // namespace

// Each interface pairs the name a workflow uses with its creation function; all of them share
// TaskBase's AddRef and Release.
const TaskInterface DirectoryCreateTaskInterface = {"DirectoryCreate", Create<&kCreate>, TaskBase_AddRef,
                                                    TaskBase_Release};
const TaskInterface DirectoryCopyTaskInterface = {"DirectoryCopy", Create<&kCopy>, TaskBase_AddRef,
                                                  TaskBase_Release};
const TaskInterface DirectoryMoveTaskInterface = {"DirectoryMove", Create<&kMove>, TaskBase_AddRef,
                                                  TaskBase_Release};
const TaskInterface DirectoryDeleteTaskInterface = {"DirectoryDelete", Create<&kDelete>, TaskBase_AddRef,
                                                    TaskBase_Release};
const TaskInterface DirectoryExistsTaskInterface = {"DirectoryExists", Create<&kExists>, TaskBase_AddRef,
                                                    TaskBase_Release};
const TaskInterface DirectoryIsEmptyTaskInterface = {"DirectoryIsEmpty", Create<&kIsEmpty>, TaskBase_AddRef,
                                                     TaskBase_Release};
const TaskInterface DiskSpaceCheckTaskInterface = {"DiskSpaceCheck", Create<&kSpace>, TaskBase_AddRef,
                                                   TaskBase_Release};
const TaskInterface DirectoryListTaskInterface = {"DirectoryList", ListCreate, TaskBase_AddRef,
                                                  TaskBase_Release};
const TaskInterface DirectoryIsWritableTaskInterface = {"DirectoryIsWritable", WritableCreate,
                                                        TaskBase_AddRef, TaskBase_Release};
