// The synchronous file object over the platform's file primitives; it serves as a Stream.
// An existing file opened for writing with truncation is written into a new file that takes the
// old one's place only when closed without a failed write, so a failure never leaves half a file.
#include "core/platform/file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "core/linux/platform.h"
#include "core/linux/platform_document.h"
#include "core/linux/platform_error.h"
#include "core/linux/platform_file.h"
#include "core/platform/path.h"
#include "core/runtime/debug.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"

// One object per file: the Stream record inside it is what readers and writers are handed, and its
// slots lead back to the File functions below. Descriptor, Replacement and PendingTimes together
// say whether the object is closed, open in place, or open on a replacement file.
struct File {
    Class Header;
    ClassPrint Print;
    Stream StreamRecord;
    struct stat Info; // taken at open; nothing refreshes it
    uint32_t Retries;
    uint32_t AutoCreateDirectories;
    char Path[FILE_PATH_SIZE];
    FileOpenFlags OpenFlags;
    int32_t Descriptor; // -1: not open (0 is a valid descriptor)
    // Whole-file replacement in progress (see the file comment), and whether it went wrong.
    void* Replacement;
    // Set by a failed write, sync or truncate. File_Close checks and clears it when a replacement
    // is in progress, and then discards the new file instead of putting it in place. File_Open
    // resets it.
    uint32_t ReplacementFailed;
    // Times set while a replacement is in progress belong to the new file: applied after it
    // has taken the old one's place.
    uint32_t PendingTimes; // 1 creation, 2 modification
    EncodedTime PendingCreation;
    EncodedTime PendingModified;
};

namespace {

// The closed state is -1 and not 0, because File_Create zeroes the whole object and 0 would read
// as an open descriptor.
constexpr int32_t kNotOpen = -1;
// These are bits of PendingTimes, so both times can be pending together: a value of 3 applies
// creation and then modification at close.
constexpr uint32_t kPendingCreation = 1;
constexpr uint32_t kPendingModified = 2;

// Every print path (File_VPrint, File_IsVerboseLevel, File_GetPrintCallback) calls this first, so
// the print record is prepared with this object before it is read.
void PreparePrint(File* file) {
    ClassPrint_Prepare(&file->Print, file, "File", nullptr);
}

// Error reports always go out at indent 0, whatever the verbose level.
int64_t Say(File* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int64_t result = File_VPrint(file, 0, format, args);
    va_end(args);
    return result;
}

// Lock and sparse-mode failures are reported only through this, so they are silent unless level 0
// is verbose.
template <typename... Args> void Verbose(File* file, const char* format, Args... args) {
    if (File_IsVerboseLevel(file, 0)) File_PrintTabbed(file, 0, format, args...);
}

// Stores the code as the stream's last error and hands it back, so a caller can record and report
// in one expression.
int32_t Record(File* file, PlatformErrorCode code) {
    Stream_SetLastError(&file->StreamRecord, code);
    return code;
}

// The platform's error, or a stated one when the call left none (a short write, a refusal here).
PlatformErrorCode LastErrorOr(int32_t fallbackErrno) {
    // For example, when the platform has no code and the fallback is EIO, the answer is
    // PLATFORM_ERROR_ERRNO_BASE + EIO.
    PlatformErrorCode code = Platform_GetLastError();
    return code ? code : PLATFORM_ERROR_ERRNO_BASE + fallbackErrno;
}

// FILE_QUIET hides only errors that Platform_ErrorMissing counts as missing; any other failure is
// still printed.
bool Quiet(FileOpenFlags flags, PlatformErrorCode code) {
    return (flags & FILE_QUIET) && Platform_ErrorMissing(code);
}

int64_t DeleteObject(void** handle) {
    return File_Delete(reinterpret_cast<File**>(handle));
}

// Stream slots whose types differ from the public operations.
int64_t WriteSlot(void* handle, const void* buffer, uint32_t size, uint32_t* written) {
    // A Stream passes sizes as uint32_t but File_Write takes int32_t. Sizes up to INT32_MAX go
    // through in one call; for example, 3,000,000,000 bytes are written as two calls of
    // 1,500,000,000. When the first call fails, && skips the second, and *written is then 0.
    File* file = static_cast<File*>(handle);
    if (size <= (uint32_t)INT32_MAX) return File_Write(file, buffer, (int32_t)size, written);
    // Larger than one call takes: two halves, each complete or the whole fails.
    uint32_t first = 0, second = 0;
    const uint32_t half = size / 2;
    int64_t ok =
        File_Write(file, buffer, (int32_t)half, &first) &&
        File_Write(file, static_cast<const uint8_t*>(buffer) + half, (int32_t)(size - half), &second);
    *written = ok ? size : 0;
    return ok;
}

// This exists only to pass SeekOrigin on as the uint32_t that File_Seek takes.
int64_t SeekSlot(void* handle, int64_t offset, SeekOrigin origin) {
    return File_Seek(static_cast<File*>(handle), offset, origin);
}

// Applies times that were set while a replacement was in progress.
void ApplyPendingTimes(File* file) {
    // The bits are read and cleared before the times are applied, so none stays pending whatever
    // the two set calls answer.
    const uint32_t pending = file->PendingTimes;
    file->PendingTimes = 0;
    if (pending & kPendingCreation) File_SetCreationTime(file, file->PendingCreation);
    if (pending & kPendingModified) File_SetModifiedTime(file, file->PendingModified);
}

// Empties the open file where it is. A device or pipe has nothing to cut.
bool EmptyInPlace(File* file) {
    // Only a regular file is cut; anything else counts as emptied.
    if (!S_ISREG(file->Info.st_mode)) return true;
    // File_Truncate cuts at the current position, so the seek to 0 must come first or the file
    // would keep everything before that position.
    return File_Seek(file, 0, SEEK_ORIGIN_BEGIN) && File_Truncate(file);
}

// Truncation at open of a file with content: a regular file with one name is replaced whole at
// close; other files (further hard links, directories the user may not write to) are emptied in
// place.
bool TruncateAtOpen(File* file, int32_t openWord) {
    // Info comes from open, after a link has been followed, so st_nlink is the link count of the
    // file itself. Two or more names send the file to in-place emptying, so that the other names
    // see the change.
    if (S_ISREG(file->Info.st_mode) && file->Info.st_nlink <= 1) {
        void* replacement = nullptr;
        // Cleared so that the errno test below sees only what Platform_ReplaceBegin set.
        errno = 0;
        int32_t fd = Platform_ReplaceBegin(file->Path, openWord, &replacement);
        if (fd >= 0) {
            // The old descriptor is closed and the new file's takes its place, so from here on
            // every read and write goes to the new file until File_Close commits or aborts it.
            Platform_Close(file->Descriptor);
            file->Descriptor = fd;
            file->Replacement = replacement;
            file->ReplacementFailed = 0;
            return true;
        }
        // Only a refusal of permission falls back to emptying in place; any other error fails the
        // open.
        if (errno != EACCES && errno != EPERM) return false;
    }
    return EmptyInPlace(file);
}

} // namespace

// ---- Life --------------------------------------------------------------------------------------

int64_t File_Create(File** handle) {
    // The object is zeroed, so Replacement is null and PendingTimes is 0. Descriptor is set to -1
    // explicitly because 0 is a valid descriptor. The caller owns one reference.
    ASSERT_POINTER(handle);
    *handle = nullptr;
    File* file = static_cast<File*>(Memory_AllocZero(sizeof(File)));
    file->Header.ClassId = FILE_CLASS_ID;
    file->Header.RefCount = 1;
    file->Header.Delete = DeleteObject;
    file->Retries = FILE_DEFAULT_RETRIES;
    file->AutoCreateDirectories = 1;
    file->Descriptor = kNotOpen;
    // Handle points back at the object, so every slot call arrives at the File functions with this
    // object.
    Stream& s = file->StreamRecord;
    s.Handle = file;
    s.Write = WriteSlot;
    s.Read = StreamSlot<File_Read>::Call;
    s.Seek = SeekSlot;
    s.Flush = StreamSlot<File_Flush>::Call;
    s.Tell = StreamSlot<File_Tell>::Call;
    s.Length = StreamSlot<File_Length>::Call;
    s.IsOpen = StreamSlot<File_IsOpen>::Call;
    s.Close = StreamSlot<File_Close>::Call;
    *handle = file;
    return 1;
}

// A file still open is closed, with a debug log. File_Reset then clears the last error and finds
// nothing left to close. ClassId is zeroed before the memory is freed.
int64_t File_Delete(File** handle) {
    ASSERT_POINTER(handle);
    File* file = *handle;
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor != kNotOpen) {
        Log_Debug("File not properly closed on delete [%s]\n", file->Path);
        File_Close(file);
    }
    File_Reset(file);
    file->Header.ClassId = 0;
    Memory_Free(file, sizeof(File));
    *handle = nullptr;
    return 1;
}

int64_t File_AddRef(File* file) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    Class_AddRef(file);
    return 1;
}

// A null *handle answers 0 without the class check.
int64_t File_Release(File** handle) {
    ASSERT_POINTER(handle);
    if (!*handle) return 0;
    CLASS_CHECK(*handle, FILE_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t File_GetInstanceId(File* file, char* buffer, int32_t size) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    ASSERT_POINTER(buffer);
    // The copy is bounded by both the caller's size and the size of the stored id.
    String_CopyLengthSafe(buffer, size, file->Header.InstanceId, (int32_t)sizeof(file->Header.InstanceId));
    return 1;
}

// ---- Open and close ----------------------------------------------------------------------------

int64_t File_Open(File* file, const char* path, FileOpenFlags flags) {
    // Checks its preconditions, resolves the path, then stats and opens it with retries. After
    // that come the read snapshot, the append seek and truncation. Any failure is recorded as the
    // last error and printed unless quiet, and the answer is 0.
    CLASS_CHECK(file, FILE_CLASS_ID);
    ASSERT_POINTER(path);
    // Asking for unbuffered I/O aborts the program; it is not reported as a failure.
    if (flags & FILE_NOBUFFER)
        Debug_AbortInt(__FILE__, __LINE__,
                       "Assertion failed (ThisIsNot(Flags, FILE_NOBUFFER))\nUnbuffered I/O not supported in "
                       "synchronous files");
    // Opening again while open aborts, so callers must call File_Close between two opens.
    if (file->Descriptor != kNotOpen)
        Debug_AbortInt(__FILE__, __LINE__,
                       "Assertion failed (File->AccessPtr == 0)\nPrevious file [%s] must be closed before "
                       "opening [%s]\n",
                       file->Path, path);
    // Cleared so that a failure recorded later belongs to this open.
    Stream_ClearLastError(&file->StreamRecord);

    const int32_t base = (flags & FILE_ALTERNATE) ? PLATFORM_OPEN_MODE_ALTERNATE : PLATFORM_OPEN_MODE_DEFAULT;
    int32_t openWord;
    // Read with write creates the file unless appending; with FILE_APPEND the file must already
    // exist. Write alone always creates. With neither read nor write the program aborts.
    if ((flags & FILE_READ) && (flags & FILE_WRITE))
        openWord = base | PLATFORM_OPEN_READ_WRITE | ((flags & FILE_APPEND) ? 0 : PLATFORM_OPEN_CREATE);
    else if (flags & FILE_READ)
        openWord = base | PLATFORM_OPEN_READ_ONLY;
    else if (flags & FILE_WRITE)
        openWord = base | PLATFORM_OPEN_WRITE_ONLY | PLATFORM_OPEN_CREATE;
    else
        Debug_AbortInt(__FILE__, __LINE__, "Unknown mode [%d]\n", (int32_t)flags);
    // Handed to the platform, which has no sharing modes.
    int32_t sharing = 0x10;
    // Each of the four combinations of FILE_SHARED and FILE_SHARED_EXTRA picks one value.
    if ((flags & FILE_SHARED) && (flags & FILE_SHARED_EXTRA))
        sharing = 0x80;
    else if (flags & FILE_SHARED)
        sharing = 0x20;
    else if (flags & FILE_SHARED_EXTRA)
        sharing = 0x40;
    // These are the permissions given to a file that this open creates.
    const int32_t permissions = PLATFORM_PERMISSION_READ | PLATFORM_PERMISSION_WRITE;

    // Per-open state is reset here, so nothing from an earlier open carries over. Info is zeroed,
    // so a stat that fails leaves zeros.
    file->OpenFlags = flags;
    file->Descriptor = kNotOpen;
    file->Replacement = nullptr;
    file->ReplacementFailed = 0;
    file->PendingTimes = 0;
    memset(&file->Info, 0, sizeof(file->Info));
    PlatformErrorCode failure = 0;
    // A path that does not fit would name another file: refused, never cut. One whose
    // components cancel out ("a/..") names nothing.
    bool resolved = Path_Resolve(path, file->Path, (int32_t)sizeof(file->Path)) != 0;
    // What resolving said (a location without its folder, a home that cannot be named), else a path too long.
    if (!resolved) failure = PLATFORM_ERROR_ERRNO_BASE + (errno ? errno : ENAMETOOLONG);
    // Trailing separators are removed before the path is stat'ed or opened.
    if (resolved) Path_Fix(file->Path, (int32_t)sizeof(file->Path), PATH_FIX_NO_TRAILING);
    // A path that resolves to nothing fails with ENOENT instead of opening an empty name.
    if (resolved && !file->Path[0]) {
        resolved = false;
        failure = PLATFORM_ERROR_ERRNO_BASE + ENOENT;
    }
    // On a failed resolve, Path holds the caller's text, so the failure message names what was
    // asked for.
    if (!resolved) String_CopyLength(file->Path, path, (int32_t)sizeof(file->Path));

    bool opened = false;
    // The loop runs only on a resolved path, for at most Retries attempts. For example, with
    // Retries 3 and a failure that is not permanent, it sleeps 1 s after attempts 0 and 1 but not
    // after attempt 2.
    for (uint32_t attempt = 0; resolved && attempt < file->Retries; attempt++) {
        // A failed stat is taken as a missing file. Without write, that ends the open at once with
        // no retry.
        if (!Path_Stat(file->Path, 0, &file->Info)) {
            if (!(flags & FILE_WRITE)) {
                failure = LastErrorOr(ENOENT);
                break;
            }
            // Directories are made only on the first attempt, only when AutoCreateDirectories is
            // set, and only when the path has a directory part. For "/a/b/c.txt" the name starts
            // at offset 5, so the copy length is 6.
            if (attempt == 0 && file->AutoCreateDirectories) {
                const char* name = nullptr;
                Path_ParseFilenamePtr(file->Path, &name);
                if (name && name > file->Path) {
                    char directory[FILE_PATH_SIZE];
                    String_CopyLength(directory, file->Path, (int32_t)(name - file->Path) + 1);
                    if (!Path_DirectoryExists(directory)) Path_CreateDirectory(file->Path, 1, nullptr);
                }
            }
            // Cleared so that LastErrorOr sees only this call's error.
            errno = 0;
            file->Descriptor = Platform_Open(file->Path, openWord, sharing, permissions);
            // A missing file that cannot be created ends the loop without a retry.
            if (file->Descriptor < 0) {
                file->Descriptor = kNotOpen;
                failure = LastErrorOr(ENOENT);
                break;
            }
            // Stat'ed again so that Info describes the file just made, not the zeros left by the
            // failed stat.
            Path_Stat(file->Path, 0, &file->Info);
            opened = true;
            break;
        }
        errno = 0;
        int32_t fd = Platform_Open(file->Path, openWord, sharing, permissions);
        PlatformErrorCode error = fd >= 0 ? 0 : LastErrorOr(EIO);
        // Opened through a link: the facts kept are those of the file it leads to.
        if (fd >= 0 && S_ISLNK(file->Info.st_mode)) Path_Stat(file->Path, 1, &file->Info);
        if (fd >= 0 && S_ISDIR(file->Info.st_mode)) {
            // A directory opens for reading here but is no file: refused like any other failure.
            Platform_Close(fd);
            fd = -1;
            error = PLATFORM_ERROR_ERRNO_BASE + EISDIR;
        }
        if (fd >= 0) {
            file->Descriptor = fd;
            opened = true;
            break;
        }
        failure = error;
        // A permanent error ends the loop; any other sleeps, says so unless quiet, and tries
        // again.
        if (Platform_ErrorPermanent(error)) break;
        if (attempt + 1 < file->Retries) {
            Platform_SleepMS(1000);
            if (!Quiet(flags, error))
                Say(file, "Retrying open file (%s) (%d) [Err: %d]", file->Path, attempt, error);
        }
    }
    // With Retries 0 the loop never ran, so the failure is reported as EINVAL.
    if (resolved && file->Retries < 1) failure = PLATFORM_ERROR_ERRNO_BASE + EINVAL;

    if (opened) {
        bool ready = true;
        // Read only: a file that says it is empty but is not (under /proc) is read whole now, so
        // that its size is what a reader finds.
        if (!(flags & FILE_WRITE) && S_ISREG(file->Info.st_mode) && file->Info.st_size == 0) {
            int64_t size = 0;
            const int32_t fd = Platform_DocumentSnapshot(file->Descriptor, &size);
            if (fd < 0) ready = false;
            else file->Descriptor = fd;
            file->Info.st_size = (off_t)size;
        }
        // Append places the position at the end before any truncation.
        if ((flags & FILE_APPEND) && !File_Seek(file, 0, SEEK_ORIGIN_END)) ready = false;
        // Only write on a file with content goes through TruncateAtOpen; an empty file, or an open
        // without write, is emptied in place.
        if (ready && (flags & FILE_TRUNCATE))
            ready = (flags & FILE_WRITE) && file->Info.st_size > 0 ? TruncateAtOpen(file, openWord)
                                                                   : EmptyInPlace(file);
        if (ready) return 1;
        // Any failure after the open undoes it: a replacement is abandoned, the descriptor is
        // closed, and the open answers 0.
        failure = LastErrorOr(EIO);
        if (file->Replacement) Platform_ReplaceAbort(&file->Replacement);
        if (file->Descriptor != kNotOpen) Platform_Close(file->Descriptor);
        file->Descriptor = kNotOpen;
    }

    Record(file, failure);
    file->Descriptor = kNotOpen;
    if (!Quiet(flags, failure))
        Say(file, "Unable to open file [%s][%.8X](%d : %.8X): %s\n", file->Path, (uint32_t)openWord, failure,
            (uint32_t)failure, Platform_ErrorText(failure));
    return 0;
}

int64_t File_Close(File* file) {
    // Closing what is not open answers 1.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) return 1;
    const int32_t fd = file->Descriptor;
    // The descriptor is given up whatever close answers: on this system it is released even then,
    // and closing the number again could close another file that was given it meanwhile.
    file->Descriptor = kNotOpen;
    // In this branch Platform_Close is never called on fd: the replacement record is either
    // aborted or committed.
    if (file->Replacement) {
        bool failed = file->ReplacementFailed != 0;
        file->ReplacementFailed = 0;
        // A failed write, sync or truncate since open drops the new file, so the path keeps its
        // old text. Pending times are discarded with it and the close answers 0.
        if (failed) {
            Platform_ReplaceAbort(&file->Replacement);
            file->PendingTimes = 0;
            // The stream's last error is used, else EIO. It prints as a bare errno when it is
            // above the base, so PLATFORM_ERROR_ERRNO_BASE + 5 prints as 5.
            int32_t code =
                file->StreamRecord.LastError ? file->StreamRecord.LastError : PLATFORM_ERROR_ERRNO_BASE + EIO;
            Say(file, "Unable to close [%s] [Err: %d]: %s", file->Path,
                code > PLATFORM_ERROR_ERRNO_BASE ? code - PLATFORM_ERROR_ERRNO_BASE : code,
                Platform_ErrorText(code));
            return 0;
        }
        errno = 0;
        // A failed commit also drops the pending times, because the new file did not take the
        // path.
        if (!Platform_ReplaceCommit(&file->Replacement)) {
            PlatformErrorCode code = Record(file, LastErrorOr(EIO));
            file->PendingTimes = 0;
            Say(file, "Unable to close [%s] [Err: %d]: %s", file->Path, code - PLATFORM_ERROR_ERRNO_BASE,
                Platform_ErrorText(code));
            return 0;
        }
        // Times are applied only after the commit, so they land on the new file now at the path.
        ApplyPendingTimes(file);
        return 1;
    }
    errno = 0;
    if (!Platform_Close(fd)) {
        PlatformErrorCode code = Record(file, LastErrorOr(EIO));
        Say(file, "Unable to close [%s] [Err: %d]: %s", file->Path, code - PLATFORM_ERROR_ERRNO_BASE,
            Platform_ErrorText(code));
        return 0;
    }
    return 1;
}

int64_t File_Reset(File* file) {
    // The last error is cleared before the close, so afterwards it holds only what the close
    // itself records.
    CLASS_CHECK(file, FILE_CLASS_ID);
    Stream_ClearLastError(&file->StreamRecord);
    return File_Close(file);
}

int64_t File_IsOpen(File* file) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    return file->Descriptor != kNotOpen;
}

// ---- Data --------------------------------------------------------------------------------------

int64_t File_Read(File* file, void* buffer, uint32_t length, uint32_t* read) {
    // *read is zeroed before any check, so every early exit leaves 0. End of file and a length of
    // 0 answer 0 like a failure, but record no error.
    ASSERT_POINTER(read);
    *read = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) {
        Say(file, "No file handle is open - cannot %s [%s] (%d)", "read", file->Path, (int32_t)length);
        return 0;
    }
    if (length == 0) return 0;
    ASSERT_POINTER(buffer);
    errno = 0;
    uint32_t count = 0;
    if (!Platform_Read(file->Descriptor, buffer, length, &count)) {
        PlatformErrorCode code = Record(file, LastErrorOr(EIO));
        Say(file, "Failed to read [%s] %d [Err: %d]: %s", file->Path, (int32_t)length, code,
            Platform_ErrorText(code));
        return 0;
    }
    *read = count;
    return count > 0;
}

int64_t File_Write(File* file, const void* buffer, int32_t length, uint32_t* written) {
    // A negative length fails with EINVAL; a length of 0 succeeds and touches nothing. A failed
    // write marks a replacement as failed even when the platform reports no code; the error is
    // recorded and printed only when it does.
    ASSERT_POINTER(written);
    *written = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) {
        Say(file, "No file handle is open - cannot %s [%s] (%d)", "write", file->Path, length);
        return 0;
    }
    if (length < 0) {
        PlatformErrorCode code = Record(file, PLATFORM_ERROR_ERRNO_BASE + EINVAL);
        Say(file, "Failed to write [%s] %d (%d): %s", file->Path, length, code, Platform_ErrorText(code));
        return 0;
    }
    if (length == 0) return 1;
    ASSERT_POINTER(buffer);
    errno = 0;
    int32_t count = 0;
    if (Platform_Write(file->Descriptor, buffer, length, &count)) {
        *written = (uint32_t)count;
        return 1;
    }
    file->ReplacementFailed = 1;
    PlatformErrorCode code = Platform_GetLastError();
    if (code) {
        Record(file, code);
        Say(file, "Failed to write [%s] %d (%d): %s", file->Path, length, code, Platform_ErrorText(code));
    }
    return 0;
}

int64_t File_Seek(File* file, int64_t offset, uint32_t origin) {
    // The origin is passed to the platform unchanged. A failure with no platform code is recorded
    // as EINVAL.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) {
        Say(file, "No file handle is open - cannot %s", "seek");
        return 0;
    }
    errno = 0;
    if (!Platform_Seek(file->Descriptor, offset, origin, nullptr)) {
        PlatformErrorCode code = Record(file, LastErrorOr(EINVAL));
        Say(file, "Failed to seek [%s] (%d:%I64d) [Err: %d]: %s", file->Path, (int32_t)origin, offset, code,
            Platform_ErrorText(code));
        return 0;
    }
    return 1;
}

int64_t File_Tell(File* file, uint64_t* position) {
    // A failed tell answers 0 but records no error.
    ASSERT_POINTER(position);
    *position = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) {
        Say(file, "No file handle is open - cannot tell");
        return 0;
    }
    return Platform_Seek(file->Descriptor, 0, SEEK_ORIGIN_CURRENT, position);
}

int64_t File_Length(File* file, uint64_t* length) {
    // The current position is saved, the end is told, and then the position is restored, even when
    // the tell at the end failed. For example, at position 100 in a 4096-byte file, *length
    // becomes 4096 and the position is back at 100. Unlike File_GetFilesizeBytes, this sees writes
    // made since open.
    ASSERT_POINTER(length);
    *length = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    uint64_t position = 0, end = 0;
    if (!File_Tell(file, &position)) return 0;
    if (!File_Seek(file, 0, SEEK_ORIGIN_END)) return 0;
    const bool told = File_Tell(file, &end);
    if (!File_Seek(file, (int64_t)position, SEEK_ORIGIN_BEGIN) || !told) return 0;
    *length = end;
    return 1;
}

int64_t File_Flush(File* file) {
    // This is a full sync to storage. A failed sync marks a replacement as failed, so the close
    // keeps the old text.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) {
        Say(file, "No file handle is open - cannot %s", "flush");
        return 0;
    }
    errno = 0;
    if (!Platform_Sync(file->Descriptor)) {
        file->ReplacementFailed = 1;
        PlatformErrorCode code = Record(file, LastErrorOr(EIO));
        Say(file, "Failed to flush [%s] [Err: %d]: %s", file->Path, code, Platform_ErrorText(code));
        return 0;
    }
    return 1;
}

int64_t File_Truncate(File* file) {
    // The file is cut at the current position, which the tell supplies.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) return 0;
    uint64_t position = 0;
    if (!File_Tell(file, &position)) return 0;
    errno = 0;
    if (!Platform_Truncate(file->Descriptor, (int64_t)position)) {
        file->ReplacementFailed = 1;
        PlatformErrorCode code = Record(file, LastErrorOr(EIO));
        Say(file, "Unable to truncate file [%s] [%I64d] [LE: %d]: %s", file->Path, (int64_t)position, code,
            Platform_ErrorText(code));
        return 0;
    }
    return 1;
}

int64_t File_TruncateAt(File* file, int64_t offset) {
    // The position is left at offset after the cut.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) return 0;
    if (!File_Seek(file, offset, SEEK_ORIGIN_BEGIN)) {
        Say(file, "Unable to seek to position for truncation [%s] [%I64d]", file->Path, offset);
        return 0;
    }
    return File_Truncate(file);
}

namespace {

int64_t LockRange(File* file, int64_t start, int64_t end, bool lock) {
    // The range must have end ≥ start. The position moves to start only when it is not there
    // already; the lock covers end - start bytes, and the position is moved back afterwards. For
    // example, start 10 and end 20 locks 10 bytes from offset 10. Platform_Lock answers 0 on
    // success.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) return 0;
    int32_t result = -1;
    uint64_t position = 0;
    if (end >= start && Platform_Seek(file->Descriptor, 0, SEEK_ORIGIN_CURRENT, &position)) {
        const bool move = position != (uint64_t)start;
        if (!move || Platform_Seek(file->Descriptor, start, SEEK_ORIGIN_BEGIN, nullptr)) {
            result = Platform_Lock(file->Descriptor, lock ? PLATFORM_LOCK_EXCLUSIVE : PLATFORM_LOCK_UNLOCK,
                                   end - start);
            if (move) Platform_Seek(file->Descriptor, (int64_t)position, SEEK_ORIGIN_BEGIN, nullptr);
        }
    }
    if (result == 0) return 1;
    Verbose(file, "Failed to %s %d [%s](%I64d - %I64d)\n", lock ? "Lock" : "Unlock", result, file->Path,
            start, end);
    return 0;
}

} // namespace

int64_t File_Lock(File* file, int64_t start, int64_t end) {
    return LockRange(file, start, end, true);
}

int64_t File_Unlock(File* file, int64_t start, int64_t end) {
    return LockRange(file, start, end, false);
}

int64_t File_EnableSparseMode(File* file) {
    // Only the open state of this file is checked; Platform_SparseMode is called without the
    // descriptor.
    CLASS_CHECK(file, FILE_CLASS_ID);
    if (file->Descriptor == kNotOpen) return 0;
    errno = 0;
    if (Platform_SparseMode()) return 1;
    PlatformErrorCode code = Record(file, LastErrorOr(ENOTSUP));
    Verbose(file, "Failed to set file to sparse mode (%d:%.8X)\n", code, (uint32_t)code);
    return 0;
}

// ---- Times and facts -----------------------------------------------------------------------------

namespace {

// The times belong to the file that was opened: through a link, the file it leads to. (The
// platform's time calls act on a link itself, as tree operations need.)
void TimePath(File* file, char* out, int32_t size) {
    // When the link cannot be followed, the path is used as it is.
    if (!Path_FollowLink(file->Path, out, size)) String_CopyLength(out, file->Path, size);
}

int64_t GetTime(File* file, EncodedTime* time, bool creation) {
    ASSERT_POINTER(time);
    *time = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    // The creation time travels in the fourth argument of the platform call and the modified time
    // in the sixth. The struct tm is converted to an EncodedTime, and any failure records an error
    // and leaves *time at 0.
    struct tm record;
    memset(&record, 0, sizeof(record));
    char path[FILE_PATH_SIZE];
    TimePath(file, path, (int32_t)sizeof(path));
    errno = 0;
    bool ok = creation ? Platform_GetFileTime(path, nullptr, nullptr, &record, nullptr, nullptr)
                       : Platform_GetFileTime(path, nullptr, nullptr, nullptr, nullptr, &record);
    double value = 0;
    if (ok) ok = Time_ConvertTmToEncoded(&record, &value) != 0;
    if (!ok) {
        Record(file, LastErrorOr(EINVAL));
        return 0;
    }
    *time = value;
    return 1;
}

int64_t SetTime(File* file, EncodedTime time, bool creation) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    // During a replacement nothing is set on disk and the call answers 1; File_Close applies the
    // time after the commit or drops it on failure.
    if (file->Replacement) {
        // The file at the path now is the old one; the new one takes the time when it replaces it.
        file->PendingTimes |= creation ? kPendingCreation : kPendingModified;
        (creation ? file->PendingCreation : file->PendingModified) = time;
        return 1;
    }
    struct tm record;
    memset(&record, 0, sizeof(record));
    char path[FILE_PATH_SIZE];
    TimePath(file, path, (int32_t)sizeof(path));
    errno = 0;
    // Conversion comes first; a time that cannot be converted never reaches the platform.
    bool ok = Time_ConvertEncodedToTm(&record, time) != 0;
    if (ok)
        ok = creation ? Platform_SetFileTime(path, nullptr, nullptr, &record, nullptr, nullptr)
                      : Platform_SetFileTime(path, nullptr, nullptr, nullptr, nullptr, &record);
    if (!ok) {
        Record(file, LastErrorOr(EINVAL));
        return 0;
    }
    return 1;
}

} // namespace

int64_t File_GetCreationTime(File* file, EncodedTime* time) {
    return GetTime(file, time, true);
}

int64_t File_GetModifiedTime(File* file, EncodedTime* time) {
    return GetTime(file, time, false);
}

int64_t File_SetCreationTime(File* file, EncodedTime time) {
    return SetTime(file, time, true);
}

int64_t File_SetModifiedTime(File* file, EncodedTime time) {
    return SetTime(file, time, false);
}

int64_t File_GetFilesizeBytes(File* file, uint64_t* size) {
    // The size comes from Info, taken at open or from the read snapshot. Writes since open are not
    // counted, and a failed open leaves 0.
    ASSERT_POINTER(size);
    *size = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    *size = (uint64_t)file->Info.st_size;
    return 1;
}

int32_t File_GetLastError(File* file) {
    // The answer is the code last recorded on the stream. Reset and open clear it; a later success
    // does not.
    CLASS_CHECK(file, FILE_CLASS_ID);
    return Stream_GetLastError(&file->StreamRecord);
}

int64_t File_GetStreamHandle(File* file, Stream** stream) {
    // The stream record is part of the object and stays valid for as long as the object lives.
    ASSERT_POINTER(stream);
    *stream = nullptr;
    CLASS_CHECK(file, FILE_CLASS_ID);
    *stream = &file->StreamRecord;
    return 1;
}

const char* File_GetPathPtr(File* file) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    return file->Path;
}

int64_t File_GetPath(File* file, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    CLASS_CHECK(file, FILE_CLASS_ID);
    // A size below 1 copies nothing and answers 0.
    if (size < 1) return 0;
    String_CopyLength(buffer, file->Path, size);
    return 1;
}

int64_t File_SetRetries(File* file, uint32_t count) {
    // A count of 0 makes every later open fail with EINVAL.
    CLASS_CHECK(file, FILE_CLASS_ID);
    file->Retries = count;
    return 1;
}

int64_t File_GetRetries(File* file, uint32_t* count) {
    ASSERT_POINTER(count);
    *count = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    *count = file->Retries;
    return 1;
}

int64_t File_SetAutoCreateDirectories(File* file, uint32_t on) {
    // Any nonzero value is stored as 1.
    CLASS_CHECK(file, FILE_CLASS_ID);
    file->AutoCreateDirectories = on ? 1 : 0;
    return 1;
}

int64_t File_GetAutoCreateDirectories(File* file, uint32_t* on) {
    ASSERT_POINTER(on);
    *on = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    *on = file->AutoCreateDirectories;
    return 1;
}

// ---- Print block ---------------------------------------------------------------------------------

int64_t File_Print(File* file, const char* format, ...) {
    // This is the same as File_PrintTabbed at indent 0.
    va_list args;
    va_start(args, format);
    const int64_t result = File_VPrint(file, 0, format, args);
    va_end(args);
    return result;
}

int64_t File_PrintTabbed(File* file, int32_t indent, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = File_VPrint(file, indent, format, args);
    va_end(args);
    return result;
}

int64_t File_VPrint(File* file, int32_t indent, const char* format, va_list args) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    ASSERT_POINTER(format);
    PreparePrint(file);
    return ClassPrint_VPrint(&file->Print, indent, format, args);
}

int64_t File_VerboseLog(File* file, int32_t, const char* format, ...) {
    // The level argument is ignored; the check is always made at level 0.
    if (!File_IsVerboseLevel(file, 0)) return 0;
    va_list args;
    va_start(args, format);
    const int64_t result = File_VPrint(file, 0, format, args);
    va_end(args);
    return result;
}

int64_t File_IsVerboseLevel(File* file, int32_t level) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    PreparePrint(file);
    return ClassPrint_IsVerboseLevel(&file->Print, level);
}

int64_t File_SetPrintCallback(File* file, void* user, ClassPrintCallback callback) {
    // Both are stored without preparing the print record first.
    CLASS_CHECK(file, FILE_CLASS_ID);
    file->Print.PrintUser = user;
    file->Print.PrintCallback = callback;
    return 1;
}

int64_t File_GetPrintCallback(File* file, void** user, ClassPrintCallback* callback) {
    ASSERT_POINTER(user);
    ASSERT_POINTER(callback);
    *user = nullptr;
    *callback = nullptr;
    CLASS_CHECK(file, FILE_CLASS_ID);
    // The record is prepared before it is read, so the answer matches what a print would use.
    PreparePrint(file);
    *user = file->Print.PrintUser;
    *callback = file->Print.PrintCallback;
    return 1;
}

int64_t File_SetPrintIdentifier(File* file, const char* text) {
    CLASS_CHECK(file, FILE_CLASS_ID);
    // Only the pointer is kept, so the text must live as long as the file prints.
    file->Print.Identifier = text;
    return 1;
}

int64_t File_SetVerbose(File* file, int32_t level) {
    // File_IsVerboseLevel answers through the print record, which holds this level.
    CLASS_CHECK(file, FILE_CLASS_ID);
    file->Print.Verbose = level;
    return 1;
}

int64_t File_GetVerbose(File* file, int32_t* level) {
    ASSERT_POINTER(level);
    *level = 0;
    CLASS_CHECK(file, FILE_CLASS_ID);
    *level = file->Print.Verbose;
    return 1;
}
