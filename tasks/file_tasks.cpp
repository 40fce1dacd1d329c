// The file task types (FileCopy, FileMove, FileDelete, FileExists, FileTruncate, FileHash,
// FileAuthenticate), each working on its own worker thread, and the registration of the family.
#include "tasks/file_tasks.h"

#include <cerrno>
#include <cstring>

#include "core/certs/authenticate.h"
#include "core/crypto/hash_file.h"
#include "core/linux/platform.h"
#include "core/linux/platform_file.h"
#include "core/linux/platform_output_file.h"
#include "core/platform/file.h"
#include "core/runtime/string.h"
#include "core/runtime/time.h"
#include "tasks/file_tasks_internal.h"
#include "tasks/linux/file_task_os.h"
#include "workflow/task_type.h"

namespace {

// ---- FileCopy and FileMove ------------------------------------------------------------------------

uint32_t CopyStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "sourcePath", self->SourcePath) ||
        !FileTask_RequirePath(self, "targetPath", self->TargetPath))
        return 0;
    // A target naming a directory (ending in a separator) receives the source under its own name.
    const char* name = nullptr;
    const size_t length = strlen(self->TargetPath);
    const char last = self->TargetPath[length - 1];
    // Only when the source yields a file name and the target ends in a separator is that name
    // appended; for example, source "/a/b.txt" with target "/out/" becomes "/out/b.txt".
    // FileTask_RequirePath refuses an empty path, so length is at least 1 and the last character
    // read above is inside the string.
    if (Path_ParseFilenamePtr(self->SourcePath, &name) && (last == '/' || last == '\\')) {
        // The joined path plus its terminator must fit in PATH_SIZE, so a sum equal to PATH_SIZE
        // is already refused rather than cut, since a cut path would name another file.
        if (length + strlen(name) >= (size_t)PATH_SIZE) {
            Task_Print(self->Head.Owner, "targetPath argument is not a usable path");
            WorkerTask_SetError(self->Head.Worker, "Task_Error_InvalidArg");
            return 0;
        }
        strcat(self->TargetPath, name);
    }
    // MoveDefault is 1 only for instances made by CreateMove, so FileCopy and FileMove differ just
    // in this default, and an explicit "move" argument overrides either.
    self->Move = FileTask_Boolean(self, "move", self->MoveDefault);
    // Whether readOnly was passed at all is kept apart from its value: without it the target's
    // read-only bit is left as the copy made it, and with readOnly=false the bit is actively
    // cleared.
    self->ReadOnlyGiven = Task_HasArgument(self->Head.Owner, "readOnly") ? 1 : 0;
    self->ReadOnly = FileTask_Boolean(self, "readOnly", 0);
    self->FailIfNotDeleted = FileTask_Boolean(self, "failIfNotDeleted", 0);
    Task_Print(self->Head.Owner, "%s file (%s -> %s)", self->Move ? "Moving" : "Copying", self->SourcePath,
               self->TargetPath);
    return 1;
}

// On the thread, for every step of the copy: thinned to whole percents so that a large file does
// not flood the main queue, and the only place a cancel reaches the copy.
int64_t CopyProgress(void* user, const char*, const char*, uint64_t done, uint64_t total) {
    // Called on the worker thread for each step of the copy or move, with PostedFraction reset to
    // -1 at every start.
    FileTask* self = static_cast<FileTask*>(user);
    if (total > 0) {
        const double fraction = (double)done / (double)total;
        // The first call always posts, because 0 - (-1) is at least 0.01. After a post at 0.500, a
        // call at 0.505 is skipped and one at 0.511 posts, while completion (fraction 1) is always
        // posted.
        if (fraction >= 1 || fraction - self->PostedFraction >= 0.01) {
            self->PostedFraction = fraction;
            Task_VerboseLog(self->Head.Owner, 0, "Progress %.02f", fraction);
            TaskBase_PostProgress(&self->Head, done, total);
        }
    }
    // Returning 0 asks the copy or move to stop, so a cancel takes effect at the next progress
    // step.
    return TaskBase_IsStopRequested(&self->Head) ? 0 : 1;
}

void ApplyReadOnly(FileTask* self) {
    uint32_t attributes = 0;
    PlatformErrorCode code = 0;
    if (!Path_GetAttributes(self->TargetPath, &attributes, &code)) {
        FileTask_SetPlatformError(self, code);
        return;
    }
    const bool isReadOnly = (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY) != 0;
    // Nothing is changed when the target already has the wanted state.
    if (isReadOnly == (self->ReadOnly != 0)) return;
    // Setting the bit goes through Path_SetAttributes, and clearing it goes through
    // Platform_EnsurePathMutable. When the failing call leaves code at 0,
    // FileTask_SetPlatformError falls back to the last platform error, or to EIO.
    const bool changed = self->ReadOnly ? Path_SetAttributes(self->TargetPath, PLATFORM_FILE_ATTRIBUTE_READONLY, &code)
                                        : Platform_EnsurePathMutable(self->TargetPath);
    if (!changed) FileTask_SetPlatformError(self, code);
}

void CopyRun(FileTask* self) {
    PlatformErrorCode code = 0;
    // Only a file is copied or moved, and only a file (or nothing) is replaced by it.
    if ((code = TaskBase_JudgeFileName(self->Head.Owner, self->SourcePath, 0)) ||
        (code = TaskBase_JudgeFileName(self->Head.Owner, self->TargetPath, 1))) {
        FileTask_SetPlatformErrorSaid(self, code);
        return;
    }
    // The target's folder is reached as every writer reaches it (no link or planted folder of
    // another account on the way; another's file in a sticky folder kept), and made so when it is
    // missing, before anything there is touched, its read-only bit included.
    if (!Platform_JudgeOutputName(self->TargetPath, 1, &code)) {
        FileTask_SetPlatformError(self, code);
        return;
    }
    if (self->Move) {
        // A failed move records its platform error first, and the failIfNotDeleted check below
        // runs whether or not the move succeeded.
        const bool moved = Path_MoveFile(self->SourcePath, self->TargetPath, 1, 1, &code, self, CopyProgress);
        if (!moved) FileTask_SetPlatformError(self, code);
        // When the move failed, the message gives the platform error text. When it succeeded, a
        // source that still exists can only be the target itself.
        if (self->FailIfNotDeleted && Path_Exists(self->SourcePath)) {
            // A move that went through and left the source is one onto the same file.
            Task_Print(self->Head.Owner, "Failed to delete source %s: %s", self->SourcePath,
                       moved ? "it is the target itself" : Platform_ErrorText(code));
            WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessDenied");
        }
    } else {
        // An existing target is made writable first so that a read-only file there can be replaced
        // by the copy.
        if (Path_Exists(self->TargetPath)) Path_EnsureWritable(self->TargetPath);
        if (!Path_CopyFile(self->SourcePath, self->TargetPath, 0, 1, &code, self, CopyProgress))
            FileTask_SetPlatformError(self, code);
    }
    char error[WORKERTASK_ERROR_SIZE];
    // The read-only bit is applied only after a copy or move that recorded no error, and only when
    // readOnly was given.
    if (!WorkerTask_GetError(self->Head.Worker, error, sizeof(error)) && self->ReadOnlyGiven) ApplyReadOnly(self);
}

void CopyDone(FileTask* self) {
    // Shared by copy and move: progress is set to the full amount before completing, so it ends at
    // 1 even when the last percent was thinned away.
    Task_SetProgress(self->Head.Owner, 1);
    Task_Complete(self->Head.Owner, nullptr);
}

// ---- FileDelete -----------------------------------------------------------------------------------

uint32_t DeleteStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    // Both flags default to off when absent.
    self->WaitForReboot = FileTask_Boolean(self, "waitForReboot", 0);
    self->FailIfMissing = FileTask_Boolean(self, "failIfMissing", 0);
    Task_Print(self->Head.Owner, "Erasing file %s(%s)", self->WaitForReboot ? "on reboot " : "", self->Path);
    return 1;
}

void DeleteRun(FileTask* self) {
    if (!Path_Exists(self->Path)) {
        // A missing file counts as already erased unless failIfMissing asks for a failure.
        if (!self->FailIfMissing) return;
        Task_Print(self->Head.Owner, "File does not exist (%s)", self->Path);
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessInvalid");
        return;
    }
    if (Path_IsDirectory(self->Path)) {
        // Not a file: nothing is erased, and the failure says why.
        FileTask_SetPlatformError(self, PLATFORM_ERROR_ERRNO_BASE + EISDIR);
        return;
    }
    if (self->WaitForReboot) {
        char resolved[PATH_SIZE];
        // The path is resolved to its full form before being scheduled, and a failure in either
        // step is reported with the last platform error.
        if (!Path_Resolve(self->Path, resolved, PATH_SIZE) || !Platform_DeleteFileOnReboot(resolved)) {
            Task_Print(self->Head.Owner, "Unable to erase on reboot (%s): %s", self->Path,
                       Platform_ErrorText(Platform_GetLastError()));
            WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessDenied");
        }
        return;
    }
    PlatformErrorCode code = 0;
    if (!Path_EraseFile(self->Path, 4, &code)) FileTask_SetPlatformError(self, code);
}

// ---- FileExists -----------------------------------------------------------------------------------

uint32_t ExistsStart(FileTask* self) {
    // Only the path is read; the check itself happens on the worker thread.
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    Task_Print(self->Head.Owner, "Checking if file exists (%s)", self->Path);
    return 1;
}

void ExistsRun(FileTask* self) {
    // Found is written on the worker thread and read by ExistsDone once the work has finished.
    self->Found = Path_Exists(self->Path) ? 1 : 0;
}

void ExistsDone(FileTask* self) {
    Task_Print(self->Head.Owner, self->Found ? "File exists" : "File is missing");
    // The workflow branches on the outcome word rather than on success or failure, so a missing
    // file is not an error here.
    FileTask_Outcome(self, self->Found ? "exists" : "missing");
}

// ---- FileTruncate ---------------------------------------------------------------------------------

uint32_t TruncateStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path) || !FileTask_RequireNumber(self, "offset", &self->Number))
        return 0;
    // A length the file system cannot hold would cut somewhere else than asked.
    if (!(self->Number >= 0 && self->Number < 9.2e18)) {
        Task_Print(self->Head.Owner, "offset argument is out of range");
        WorkerTask_SetError(self->Head.Worker, "Task_Error_InvalidArg");
        return 0;
    }
    Task_Print(self->Head.Owner, "Truncating file (%s) at offset (%.0f)", self->Path, self->Number);
    return 1;
}

void TruncateRun(FileTask* self) {
    if (!Path_Exists(self->Path)) {
        Task_Print(self->Head.Owner, "File does not exist (%s)", self->Path);
        // A missing file is an error for truncation, unlike for delete.
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_Missing");
        return;
    }
    // errno is cleared so that a failure that does not set it leaves the reason empty instead of
    // showing a stale one.
    errno = 0;
    const int32_t fd = FileTaskOs_OpenRegularForWrite(self->Path);
    // One reason buffer serves both the open and the truncate failures, and stays empty when errno
    // gives nothing.
    char reason[256] = "";
    if (fd < 0) {
        if (errno) Platform_GetErrorString(PLATFORM_ERROR_ERRNO_BASE + errno, reason, (int32_t)sizeof(reason));
        Task_Print(self->Head.Owner, "Unable to open a regular file for writing (%s)%s%s", self->Path,
                   reason[0] ? ": " : "", reason);
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessDenied");
        return;
    }
    errno = 0;
    if (!Platform_Truncate(fd, (int64_t)self->Number)) {
        if (errno) Platform_GetErrorString(PLATFORM_ERROR_ERRNO_BASE + errno, reason, (int32_t)sizeof(reason));
        Task_Print(self->Head.Owner, "Unable to set the length of %s%s%s", self->Path, reason[0] ? ": " : "", reason);
        WorkerTask_SetError(self->Head.Worker, "Platform_Error_AccessInvalid");
    }
    // The descriptor is closed whether the truncate succeeded or not.
    Platform_Close(fd);
}

// ---- FileHash -------------------------------------------------------------------------------------

uint32_t HashStart(FileTask* self) {
    // Progress is reset before any argument check, so a failed start does not show a previous
    // run's progress.
    Task_SetProgress(self->Head.Owner, 0);
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    // expectedDigest is optional; without it HashDone only publishes the digest and completes.
    Task_GetStringArgument(self->Head.Owner, "expectedDigest", self->ExpectedDigest, FILE_TASK_DIGEST_SIZE);
    // With no algorithm argument the name stays "sha1". An algorithm argument that cannot be read
    // empties the name, so it is not taken as the default.
    char name[40] = "sha1";
    if (Task_HasArgument(self->Head.Owner, "algorithm") && !Task_GetStringArgument(self->Head.Owner, "algorithm", name, sizeof(name)))
        name[0] = 0;
    if (!Hash_InterfaceFromName(name, &self->Algorithm)) {
        Task_Print(self->Head.Owner, "Unsupported hash algorithm (%s)", name);
        WorkerTask_SetError(self->Head.Worker, "Task_Error_InvalidArg");
        return 0;
    }
    Task_Print(self->Head.Owner, "Checking file hash (%s)", self->Path);
    if (self->ExpectedDigest[0]) Task_Print(self->Head.Owner, "Expected digest - %s", self->ExpectedDigest);
    return 1;
}

// Runs from inside HashFile_Process when hashing ends. Success leaves the lower-cased digest in
// ActualDigest for HashDone, and failure records the file's own error code, or EIO when it has
// none.
void HashComplete(HashFile* hash, void* user, uint32_t success) {
    FileTask* self = static_cast<FileTask*>(user);
    if (success) {
        HashFile_GetString(hash, 0, self->ActualDigest, FILE_TASK_DIGEST_SIZE);
        String_Lower(self->ActualDigest);
        Task_Print(self->Head.Owner, "Actual digest - %s", self->ActualDigest);
        return;
    }
    uint32_t code = 0;
    HashFile_GetLastFileError(hash, &code);
    FileTask_SetPlatformError(self, code ? (PlatformErrorCode)code : PLATFORM_ERROR_ERRNO_BASE + EIO);
}

void HashRun(FileTask* self) {
    HashFile* hash = nullptr;
    HashFile_Create(&hash);
    HashFile_SetPath(hash, self->Path);
    HashFile_SetInterface(hash, self->Algorithm);
    HashFile_SetCompleteCallback(hash, self, HashComplete);
    // One attempt: a file that will not open now fails the task now, not after a minute of retries.
    File_SetRetries(hash->FileHandle, 1);
    // A directory opens but has no content to read, a device would be hashed as empty or never
    // end, a FIFO waits on another process: none is a file to hash. A missing file is told below.
    const PlatformErrorCode refused = Path_Exists(self->Path) ? TaskBase_JudgeFileName(self->Head.Owner, self->Path, 0) : 0;
    if (refused) {
        FileTask_SetPlatformErrorSaid(self, refused);
    } else if (HashFile_Start(hash)) {
        uint64_t size = 0;
        HashFile_GetFileSize(hash, &size);
        // The hash is pumped step by step on this thread, so a stop request ends it between steps.
        while (HashFile_IsRunning(hash) && !TaskBase_IsStopRequested(&self->Head)) {
            HashFile_Process(hash);
            const double now = Time_GetCurrent();
            // At most one post per second. PostedTime starts at 0, so the first step posts. An
            // empty file is posted as 1 of 1 rather than dividing by zero.
            if (now - self->PostedTime >= 1.0 && HashFile_IsRunning(hash)) {
                uint64_t read = 0;
                HashFile_GetBytesRead(hash, &read);
                self->PostedTime = now;
                TaskBase_PostProgress(&self->Head, size ? read : 1, size ? size : 1);
            }
        }
        // The final full post is skipped after a stop, so a cancelled hash does not report
        // completion.
        if (!TaskBase_IsStopRequested(&self->Head)) TaskBase_PostProgress(&self->Head, 1, 1);
    }
    // The hash object is released on every path, including a refused file and a failed start.
    HashFile_Release(&hash);
}

void HashDone(FileTask* self) {
    // Both digests are published even when empty, so a failed hash shows empty values rather than
    // old ones.
    Task_SetStatusString(self->Head.Owner, "actualDigest", self->ActualDigest);
    Task_SetStatusString(self->Head.Owner, "expectedDigest", self->ExpectedDigest);
    if (!self->ExpectedDigest[0]) {
        Task_Complete(self->Head.Owner, nullptr);
        return;
    }
    // A nonzero result from String_CompareWithoutCase gives "equalTo", so digests that differ only
    // in case match.
    FileTask_Outcome(self, String_CompareWithoutCase(self->ActualDigest, self->ExpectedDigest) ? "equalTo"
                                                                                               : "notEqualTo");
}

// ---- FileAuthenticate -----------------------------------------------------------------------------

uint32_t AuthenticateStart(FileTask* self) {
    if (!FileTask_RequirePath(self, "path", self->Path)) return 0;
    Task_Print(self->Head.Owner, "Authenticating file (%s)", self->Path);
    // The task's store list is made on the main thread, where the task's arguments live.
    CertStoreInterface_Release(&self->Store);
    CertStoreList* list = nullptr;
    // A store is taken only when the task hands back a non-null list.
    if (Task_GetCertStoreListHandle(self->Head.Owner, &list) && list) self->Store = CertStoreList_GetInterfaceHandle(list);
    return 1;
}

void AuthenticateRun(FileTask* self) {
    // A missing file is simply not valid; one that is no file at all is refused.
    if (const PlatformErrorCode refused =
            Path_Exists(self->Path) ? TaskBase_JudgeFileName(self->Head.Owner, self->Path, 0) : 0) {
        FileTask_SetPlatformErrorSaid(self, refused);
        return;
    }
    // Only a result of exactly 1 from Authenticate_Validate counts as valid. A missing store, a
    // missing file and any other result all end as "notValid".
    self->Found = self->Store && Authenticate_Validate(self->Store, self->Path) == 1 ? 1 : 0;
}

void AuthenticateDone(FileTask* self) {
    // The store is released on the main thread once the work is over, before the outcome is run.
    CertStoreInterface_Release(&self->Store);
    FileTask_Outcome(self, self->Found ? "valid" : "notValid");
}

// ---- Records --------------------------------------------------------------------------------------

constexpr FileTaskKind kCopy = FileTask_Kind(0xc2768bc0, CopyStart, CopyRun, CopyDone);
// Kinds whose Done is nullptr are completed by FileTask_OnSuccess with a plain Task_Complete.
constexpr FileTaskKind kDelete = FileTask_Kind(0x224de8fd, DeleteStart, DeleteRun, nullptr);
constexpr FileTaskKind kExists = FileTask_Kind(0xe1777415, ExistsStart, ExistsRun, ExistsDone);
constexpr FileTaskKind kTruncate = FileTask_Kind(0xf88716c8, TruncateStart, TruncateRun, nullptr);
constexpr FileTaskKind kHash = FileTask_Kind(0xbd723b3c, HashStart, HashRun, HashDone);
constexpr FileTaskKind kAuthenticate = FileTask_Kind(0x5f98e209, AuthenticateStart, AuthenticateRun, AuthenticateDone);

// One create function per kind record, each passing its record to FileTask_Create.
template <const FileTaskKind* Kind> int64_t Create(void** instance, Task* task) {
    return FileTask_Create(Kind, instance, task);
}

// A move instance is a copy instance whose MoveDefault is set after creation; a failed create
// returns 0 before the instance is touched.
int64_t CreateMove(void** instance, Task* task) {
    if (!FileTask_Create(&kCopy, instance, task)) return 0;
    static_cast<FileTask*>(*instance)->MoveDefault = 1;
    return 1;
}

// Every record shares the reference counting of the task skeleton and differs only in its name and
// create function.
const TaskInterface kFileCopy = {"FileCopy", Create<&kCopy>, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileMove = {"FileMove", CreateMove, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileDelete = {"FileDelete", Create<&kDelete>, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileExists = {"FileExists", Create<&kExists>, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileTruncate = {"FileTruncate", Create<&kTruncate>, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileHash = {"FileHash", Create<&kHash>, TaskBase_AddRef, TaskBase_Release};
const TaskInterface kFileAuthenticate = {"FileAuthenticate", Create<&kAuthenticate>, TaskBase_AddRef,
                                         TaskBase_Release};

} // namespace

// Registers the file task types above together with the directory and disk space types of the same
// family.
int64_t FileTasks_Register() {
    const TaskInterface* records[] = {&kFileCopy,
                                      &kFileMove,
                                      &kFileDelete,
                                      &kFileExists,
                                      &kFileTruncate,
                                      &kFileHash,
                                      &kFileAuthenticate,
                                      &DirectoryCreateTaskInterface,
                                      &DirectoryCopyTaskInterface,
                                      &DirectoryMoveTaskInterface,
                                      &DirectoryDeleteTaskInterface,
                                      &DirectoryExistsTaskInterface,
                                      &DirectoryIsEmptyTaskInterface,
                                      &DiskSpaceCheckTaskInterface,
                                      &DirectoryListTaskInterface,
                                      &DirectoryIsWritableTaskInterface};
    // Each record is registered by TaskType_RegisterDefault, and the function returns 1 without
    // checking those calls.
    for (const TaskInterface* record : records) TaskType_RegisterDefault(record);
    return 1;
}
