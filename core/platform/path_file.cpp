// What a path names: existence, kind, size, times, mode, attributes and links, and the changes to
// them; directory chains; erasing, moving and copying single files with retries.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "core/linux/platform.h"
#include "core/linux/platform_file.h"
#include "core/linux/platform_private_directory.h"
#include "core/linux/platform_tree.h"
#include "core/platform/directory_list.h"
#include "core/platform/path.h"
#include "core/platform/path_internal.h"
#include "core/runtime/debug.h"
#include "core/runtime/log.h"
#include "core/runtime/string.h"

using namespace path_internal;

namespace {

// Caps how many links Path_FollowLink reads. The loop reads on passes 0 to 24, so a chain of up to
// 25 links resolves. Pass 25 stops the walk if the path is still a link, so a chain that loops
// back on itself ends with 0 and an empty out.
constexpr int32_t kMaxLinkReads = 25;

} // namespace

// Shared entry of the path operations: resolves "~", then normalises into out (PATH_SIZE bytes)
// with the caller's trailing-separator choice. Each failure leaves errno set so the caller has a
// code to report.
bool path_internal::Prepare(const char* path, char* out, uint32_t fixFlags) {
    ASSERT_POINTER(path);
    if (!Path_Resolve(path, out, PATH_SIZE)) {
        // Path_Resolve can fail without setting errno, for a result that does not fit PATH_SIZE,
        // so the failure still gets a code.
        if (errno == 0) errno = ENAMETOOLONG;
        return false;
    }
    Path_Fix(out, PATH_SIZE, fixFlags);
    // A relative text whose components cancel out, such as "a/..", normalises to empty. It is
    // refused as naming nothing, not taken as the working directory.
    if (!out[0]) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// ---- Queries --------------------------------------------------------------------------------------

int64_t Path_Stat(const char* path, int32_t follow, struct stat* info) {
    // The record is zeroed before any step can fail, so every 0 answer leaves an all-zero record.
    ASSERT_POINTER(info);
    memset(info, 0, sizeof(*info));
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) return 0;
    // follow chooses the target of a link (stat) or the link itself (lstat).
    return (follow ? Platform_Stat(resolved, info) : Platform_LStat(resolved, info)) ? 1 : 0;
}

int64_t Path_Exists(const char* path) {
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) return 0;
    return Platform_FileExists(resolved) ? 1 : 0;
}

// Does not follow links: a link to a directory answers 0 here but 1 from Path_DirectoryExists.
int64_t Path_IsDirectory(const char* path) {
    struct stat info;
    return Path_Stat(path, 0, &info) && S_ISDIR(info.st_mode) ? 1 : 0;
}

int64_t Path_DirectoryExists(const char* path) {
    struct stat info;
    return Path_Stat(path, 1, &info) && S_ISDIR(info.st_mode) ? 1 : 0;
}

// Answers 1 not only for an empty directory but also when the path cannot be prepared or listed. A
// missing directory therefore reads as empty.
int64_t Path_IsDirectoryEmpty(const char* path) {
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_TRAILING)) return 1;
    alignas(DIRECTORY_LIST_ALIGN) unsigned char memory[DIRECTORY_LIST_STACK_SIZE];
    DirectoryList* list = DirectoryList_Stack(memory);
    int64_t empty = 1;
    // The "." and ".." entries are skipped; the first other entry makes the answer 0 and ends the
    // walk.
    if (DirectoryList_Start(list, 0, resolved)) {
        do {
            if (!DirectoryList_IsDots(list)) {
                empty = 0;
                break;
            }
        } while (DirectoryList_GetNext(list));
    }
    // Reached on every outcome, so the stack-held listing is always released.
    DirectoryList_Unstack(list);
    return empty;
}

int64_t Path_IsSymLink(const char* path) {
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) return 0;
    PlatformFileAttributes attributes = 0;
    // Asks the platform for the entry's attributes rather than calling lstat; a failed query reads
    // as "not a link".
    return Platform_GetFileAttributes(nullptr, resolved, &attributes) &&
                   (attributes & PLATFORM_FILE_ATTRIBUTE_SYMLINK)
               ? 1
               : 0;
}

int64_t Path_ReadLink(const char* link, char* out, int32_t size) {
    ASSERT_POINTER(out);
    // Out is cleared first, so a failure leaves an empty string whenever there is room for one.
    if (size > 0) out[0] = 0;
    char resolved[PATH_SIZE];
    if (!Prepare(link, resolved, PATH_FIX_NO_TRAILING)) return 0;
    return Platform_GetSymLink(resolved, out, size) ? 1 : 0;
}

int64_t Path_FollowLink(const char* path, char* out, int32_t size) {
    ASSERT_POINTER(path);
    ASSERT_POINTER(out);
    if (size < 1) return 0;
    out[0] = 0;
    // Intermediate paths are bounded by the smaller of the caller's buffer and PATH_SIZE. For
    // example, size 100 keeps every step under 100 bytes, so the final copy into out always fits.
    const int32_t working = size < PATH_SIZE ? size : PATH_SIZE;
    char current[PATH_SIZE];
    // A path that does not fit the working size fails at once rather than being cut.
    if (String_CopyLength(current, path, working) >= working) return 0;
    Path_Fix(current, working, PATH_FIX_NO_TRAILING);
    for (int32_t reads = 0;; reads++) {
        // Only links are followed and existence is not checked: a dangling final target is
        // returned as it stands, with 1.
        if (!Path_IsSymLink(current)) {
            String_CopyLength(out, current, size);
            return 1;
        }
        if (reads == kMaxLinkReads) break;
        char target[PATH_SIZE];
        if (!Path_ReadLink(current, target, working)) break;
        // A target counts as absolute when it starts with a separator or a drive letter and ':'.
        // OR-ing 0x20 lower-cases ASCII letters, so 'C' becomes 'c' and passes the range test.
        const bool absolute = target[0] == '/' || target[0] == '\\' ||
                              (((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z') && target[1] == ':');
        if (absolute) {
            // An absolute target replaces the whole current path.
            String_CopyLength(current, target, working);
        } else {
            // A relative target is taken from the folder of the link, so it is joined to the
            // link's directory part and later folded by Path_Fix.
            Path_RemoveFilename(current);
            // The +1 is the terminator. A join that would not fit stops the walk instead of being
            // cut.
            if (strlen(current) + strlen(target) + 1 > (size_t)working) break;
            strcat(current, target);
        }
        Path_Fix(current, working, PATH_FIX_NO_TRAILING);
    }
    out[0] = 0;
    return 0;
}

int64_t Path_GetFileSize(const char* path, uint64_t* size) {
    ASSERT_POINTER(size);
    *size = 0;
    struct stat info;
    // Does not follow links, so for a link the size is that of the link itself.
    if (!Path_Stat(path, 0, &info)) return 0;
    *size = (uint64_t)info.st_size;
    return 1;
}

namespace {

// Shared by both time getters. creation picks which slot of Platform_GetFileTime receives the
// record. The chain stops at the first failing step: preparing, existence, reading, converting.
int64_t GetTime(const char* path, EncodedTime* time, PlatformErrorCode* error, bool creation) {
    ASSERT_POINTER(time);
    *time = 0;
    SetError(error, 0);
    char resolved[PATH_SIZE];
    struct tm record;
    memset(&record, 0, sizeof(record));
    const bool ok = Prepare(path, resolved, PATH_FIX_NO_TRAILING) && Platform_FileExists(resolved) &&
                    Platform_GetFileTime(resolved, nullptr, nullptr, creation ? &record : nullptr, nullptr,
                                         creation ? nullptr : &record) &&
                    Time_ConvertTmToEncoded(&record, time);
    if (ok) return 1;
    const PlatformErrorCode code = Platform_GetLastError();
    *time = 0;
    SetError(error, code);
    Log_Debug(creation ? "GetCreationTime(%s) failed [LE: %d]\n" : "GetModifiedTime(%s) failed [LE: %d]\n",
              path, code);
    return 0;
}

} // namespace

int64_t Path_GetCreationTime(const char* path, EncodedTime* time, PlatformErrorCode* error) {
    return GetTime(path, time, error, true);
}

int64_t Path_GetModifiedTime(const char* path, EncodedTime* time, PlatformErrorCode* error) {
    return GetTime(path, time, error, false);
}

int64_t Path_GetMode(const char* path, uint32_t* mode, PlatformErrorCode* error) {
    ASSERT_POINTER(mode);
    *mode = 0;
    SetError(error, 0);
    struct stat info;
    // Reads the mode of the entry itself, without following links, so a link gives the link's own
    // type bits.
    if (Path_Stat(path, 0, &info)) {
        *mode = (uint32_t)info.st_mode;
        return 1;
    }
    const PlatformErrorCode code = Platform_GetLastError();
    SetError(error, code);
    Log_Debug("GetMode(%s) failed [LE: %d]\n", path, code);
    return 0;
}

int64_t Path_GetAttributes(const char* path, uint32_t* attributes, PlatformErrorCode* error) {
    ASSERT_POINTER(attributes);
    *attributes = 0;
    SetError(error, 0);
    char resolved[PATH_SIZE];
    PlatformFileAttributes found = 0;
    if (Prepare(path, resolved, PATH_FIX_NO_TRAILING) &&
        Platform_GetFileAttributes(nullptr, resolved, &found)) {
        *attributes = found;
        return 1;
    }
    const PlatformErrorCode code = Platform_GetLastError();
    // Unlike the other getters, a failure is either handed back or logged, never both.
    if (error)
        *error = code;
    else
        Log_Debug("GetAttributes(%s) failed [LE: %d]\n", path, code);
    return 0;
}

// Compares a fixed set of stat fields; access time is not among them. Change and modification
// times are compared to the second only, so two stats taken within one second with all other
// fields equal answer 0.
int64_t Path_HasChanged(const struct stat* a, const struct stat* b) {
    ASSERT_POINTER(a);
    ASSERT_POINTER(b);
    const bool same = a->st_gid == b->st_gid && a->st_ctim.tv_sec == b->st_ctim.tv_sec &&
                      a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_mode == b->st_mode &&
                      a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_nlink == b->st_nlink &&
                      a->st_rdev == b->st_rdev && a->st_size == b->st_size && a->st_uid == b->st_uid;
    return same ? 0 : 1;
}

int64_t Path_ResetChanged(struct stat* info) {
    ASSERT_POINTER(info);
    // Gives the same all-zero record a failed Path_Stat leaves, for comparing against with
    // Path_HasChanged.
    memset(info, 0, sizeof(*info));
    return 1;
}

// ---- Changes --------------------------------------------------------------------------------------

int64_t Path_SetModifiedTime(const char* path, PlatformErrorCode* error, EncodedTime time) {
    SetError(error, 0);
    char resolved[PATH_SIZE];
    struct tm record;
    memset(&record, 0, sizeof(record));
    // A missing path fails before any conversion. Only the last time slot is given, the one
    // Path_GetModifiedTime reads.
    const bool ok = Prepare(path, resolved, PATH_FIX_NO_TRAILING) && Platform_FileExists(resolved) &&
                    Time_ConvertEncodedToTm(&record, time) &&
                    Platform_SetFileTime(resolved, nullptr, nullptr, nullptr, nullptr, &record);
    if (ok) return 1;
    const PlatformErrorCode code = Platform_GetLastError();
    SetError(error, code);
    Log_Debug("SetModifiedTime(%s) failed [LE: %d]\n", path, code);
    return 0;
}

int64_t Path_SetMode(const char* path, uint32_t mode, PlatformErrorCode* error) {
    SetError(error, 0);
    char resolved[PATH_SIZE];
    // Requires the path to exist; the mode word goes to the platform as given.
    const bool ok = Prepare(path, resolved, PATH_FIX_NO_TRAILING) && Platform_FileExists(resolved) &&
                    Platform_ChangeMode(nullptr, resolved, mode);
    if (ok) return 1;
    const PlatformErrorCode code = Platform_GetLastError();
    SetError(error, code);
    Log_Debug("SetMode(%s) failed [LE: %d]\n", path, code);
    return 0;
}

int64_t Path_SetAttributes(const char* path, uint32_t attributes, PlatformErrorCode* error) {
    SetError(error, 0);
    char resolved[PATH_SIZE];
    const bool ok = Prepare(path, resolved, PATH_FIX_NO_TRAILING) &&
                    Platform_SetFileAttributes(nullptr, resolved, attributes);
    if (ok) return 1;
    const PlatformErrorCode code = Platform_GetLastError();
    SetError(error, code);
    Log_Debug("SetAttributes(%s) failed [LE: %d]\n", path, code);
    return 0;
}

// No error out-parameter and no log line: the answer alone tells failure.
int64_t Path_SetGroup(const char* path, const char* name) {
    ASSERT_POINTER(name);
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) return 0;
    return Platform_SetFileGroup(resolved, name) ? 1 : 0;
}

// Only the link's own path is resolved. The target is stored as given, so "~" in it is not
// expanded.
int64_t Path_CreateSymLink(const char* link, const char* target, uint32_t targetIsDirectory) {
    ASSERT_POINTER(target);
    char resolved[PATH_SIZE];
    if (!Prepare(link, resolved, PATH_FIX_NO_TRAILING)) return 0;
    return Platform_CreateSymLink(resolved, target, targetIsDirectory) ? 1 : 0;
}

int64_t Path_EnsureWritable(const char* path) {
    char resolved[PATH_SIZE];
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) return 0;
    // The resolved text serves both as the name acted on and as the name shown in log lines.
    return EnsureWritableAt(PLATFORM_TREE_CWD, resolved, resolved);
}

namespace {

// The mode word of the entry itself; logs as Path_GetMode does.
bool ModeAt(int32_t at, const char* name, const char* shown, uint32_t* mode) {
    // Zeroed first, so a failed stat reports mode 0.
    struct stat info;
    *mode = 0;
    if (Platform_TreeStat(at, name, &info)) {
        *mode = (uint32_t)info.st_mode;
        return true;
    }
    Log_Debug("GetMode(%s) failed [LE: %d]\n", shown, Platform_GetLastError());
    return false;
}

} // namespace

int64_t path_internal::EnsureWritableAt(int32_t at, const char* name, const char* shown) {
    // Every step below acts on the entry itself: one swapped for a link meanwhile is left alone.
    struct stat info;
    if (Platform_TreeStat(at, name, &info) && S_ISLNK(info.st_mode)) return 1;
    // A stat that fails is not a reason to stop here; the mutability step decides next.
    if (!Platform_EnsurePathMutableAt(at, name)) return 0;
    uint32_t mode = 0;
    if (!ModeAt(at, name, shown, &mode)) return 0;
    // 0200 is the owner-write bit. Masking with 07777 drops the file-type bits and keeps
    // permissions plus setuid, setgid and sticky: 0100444 becomes 0644.
    if (!(mode & 0200)) {
        if (!Platform_TreeChangeMode(at, name, (mode & 07777) | 0200)) {
            Log_Debug("SetMode(%s) failed [LE: %d]\n", shown, Platform_GetLastError());
            return 0;
        }
        // The mode is read back, so a change the file system ignored still answers 0.
        if (!ModeAt(at, name, shown, &mode) || !(mode & 0200)) return 0;
    }
    PlatformFileAttributes attributes = 0;
    if (!Platform_GetFileAttributesAt(at, name, &attributes)) return 0;
    // Directories return 1 before the read-only attribute is looked at: it is cleared on other
    // entries only.
    if (attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) return 1;
    if (!(attributes & PLATFORM_FILE_ATTRIBUTE_READONLY)) return 1;
    if (!Platform_SetFileAttributesAt(at, name, attributes & ~(uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY)) {
        Log_Debug("SetAttributes(%s) failed [LE: %d]\n", shown, Platform_GetLastError());
        return 0;
    }
    if (!Platform_GetFileAttributesAt(at, name, &attributes)) return 0;
    // Read back again for the same reason as the mode: only a confirmed clear answers 1.
    return (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY) ? 0 : 1;
}

namespace {

// The folder to make for `path` (isFile 1: the folder of the file it names), resolved without its
// trailing separator ("" for none); false with *error when the path cannot be resolved.
bool FolderToMake(const char* path, uint32_t isFile, char* resolved, PlatformErrorCode* error) {
    SetError(error, 0);
    if (!Path_Resolve(path, resolved, PATH_SIZE)) {
        SetError(error, ErrnoError(errno ? errno : ENAMETOOLONG));
        return false;
    }
    // Only exactly 1 strips the file name; any other non-zero value treats the path as the folder
    // itself.
    if (isFile == 1) Path_RemoveFilename(resolved);
    Path_Fix(resolved, PATH_SIZE, PATH_FIX_NO_TRAILING);
    return true;
}

} // namespace

int64_t Path_CreateDirectory(const char* path, uint32_t isFile, PlatformErrorCode* error) {
    char resolved[PATH_SIZE];
    if (!FolderToMake(path, isFile, resolved, error)) return 0;
    // An empty folder, such as for a bare file name with isFile 1, means there is nothing to make
    // and answers 1.
    return resolved[0] ? Path_CreateParentDirectory(resolved, error) : 1;
}

int64_t Path_CreateWriterFolder(const char* path, uint32_t isFile, PlatformErrorCode* error) {
    char resolved[PATH_SIZE];
    if (!FolderToMake(path, isFile, resolved, error)) return 0;
    if (!resolved[0]) return 1;
    int32_t fd = -1, failed = 0;
    const char* reason = nullptr;
    // The descriptor serves only as proof that the folder was reached or made, so it is closed at
    // once.
    if (Platform_OpenWriterFolder(-1, resolved, 1, &fd, &failed, &reason)) {
        Platform_Close(fd);
        return 1;
    }
    Platform_SayFolderRefusal();
    // ENOTDIR on the way is reported as EEXIST. A refusal with no recorded errno becomes EACCES,
    // so a failure always carries a code.
    SetError(error, ErrnoError(failed == ENOTDIR ? EEXIST : failed ? failed : EACCES));
    return 0;
}

int64_t Path_CreateParentDirectory(char* path, PlatformErrorCode* error) {
    ASSERT_POINTER(path);
    SetError(error, 0);
    if (!path[0]) return 1;
    // An existing directory, or a link to one, ends the recursion with 1.
    if (Path_DirectoryExists(path)) return 1;
    // When something that is not a directory stands at the path, the chain is skipped. The create
    // below then fails as already existing and the directory check rejects it.
    if (!Path_Exists(path)) {
        // The separator before the file name; trailing separators are not it.
        int32_t end = (int32_t)strlen(path);
        while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) end--;
        // Trace for "/a/b/c" with nothing there: cut is 5 and the text becomes "/a/b". That gives
        // cut 3 and "/a", then cut 1, where recursion stops. "/a", "/a/b" and "/a/b/c" are then
        // created in that order.
        int32_t cut = end;
        while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') cut--;
        // cut - 1 is the separator; at 0 it is the root, which exists, so the chain stops there.
        if (cut > 1) {
            const char separator = path[cut - 1];
            path[cut - 1] = 0;
            const int64_t created = Path_CreateParentDirectory(path, error);
            // The separator is put back before the result is checked, so a failure also leaves the
            // caller's text whole.
            path[cut - 1] = separator;
            if (!created) return 0;
        }
    }
    if (Platform_CreateDirectory(path)) {
        SetError(error, 0);
        return 1;
    }
    const PlatformErrorCode code = Platform_GetLastError();
    // Created meanwhile by someone else: the chain is there all the same.
    if (Platform_ErrorAlreadyExists(code) && Path_DirectoryExists(path)) {
        SetError(error, 0);
        return 1;
    }
    // An already-exists failure, meaning a file in the way, is returned quietly; other failures
    // are logged with the code in decimal and hex.
    if (!Platform_ErrorAlreadyExists(code))
        Log_Debug("Unable to create directory (%s) [LE: %d:%.8X]\n", path, code, code);
    SetError(error, code);
    return 0;
}

// ---- Erasing --------------------------------------------------------------------------------------

int64_t Path_EraseFile(const char* path, int32_t attempts, PlatformErrorCode* error) {
    SetError(error, 0);
    char resolved[PATH_SIZE];
    // A failed prepare is reported with the caller's text, since nothing was resolved.
    if (!Prepare(path, resolved, PATH_FIX_NO_TRAILING)) {
        const PlatformErrorCode code = Platform_GetLastError();
        SetError(error, code);
        Log_Debug("EraseFile(%s) failed [LE: %d]\n", path, code);
        return 0;
    }
    return EraseFileAt(PLATFORM_TREE_CWD, resolved, path, attempts, error);
}

int64_t path_internal::EraseFileAt(int32_t at, const char* name, const char* shown, int32_t attempts,
                                   PlatformErrorCode* error) {
    SetError(error, 0);
    struct stat info;
    // Looks at the entry itself, so a symbolic link is erased as a link and its target is left
    // alone.
    if (!Platform_TreeStat(at, name, &info)) {
        // Only a path that is known to be missing is already erased; one that cannot be looked
        // at (no search permission on a directory above it) may well still be there.
        const PlatformErrorCode code = Platform_GetLastError();
        if (Platform_ErrorMissing(code)) return 1;
        SetError(error, code);
        Log_Debug("EraseFile(%s) failed [LE: %d]\n", shown, code);
        return 0;
    }
    // Directories are refused here; trees go through the directory erase.
    if (S_ISDIR(info.st_mode)) {
        Log_Debug("Unable to erase path that is not a file (%s)\n", shown);
        return 0;
    }
    // Without a single attempt the failure still gets a code.
    PlatformErrorCode code = ErrnoError(EINVAL);
    for (int32_t attempt = 0; attempt < attempts; attempt++) {
        // Write protection is cleared before each try, and its result is not checked: the delete
        // itself decides.
        EnsureWritableAt(at, name, shown);
        if (Platform_TreeDeleteFile(at, name)) {
            SetError(error, 0);
            return 1;
        }
        code = Platform_GetLastError();
        // With 3 attempts, the tries are 0, 1 and 2. Retry lines ("Try: 0/3", "Try: 1/3") and
        // sleeps follow the first two failures only, then one "failed" line.
        if (attempt + 1 < attempts) {
            Log_Debug("Retrying EraseFile(%s) [LE: %d Try: %d/%d]\n", shown, code, attempt, attempts);
            Platform_SleepMS(kRetryDelayMs);
        }
    }
    Log_Debug("EraseFile(%s) failed [LE: %d]\n", shown, code);
    SetError(error, code);
    return 0;
}

// ---- Moving and copying -----------------------------------------------------------------------

int64_t Path_MoveFile(const char* source, const char* destination, int32_t overwrite, int32_t attempts,
                      PlatformErrorCode* error, void* progressUser, PathProgressFunc progress) {
    ASSERT_POINTER(source);
    ASSERT_POINTER(destination);
    // Unlike the other operations, the error out-parameter is required here.
    ASSERT_POINTER(error);
    *error = 0;
    char from[PATH_SIZE], to[PATH_SIZE];
    if (!Prepare(source, from, PATH_FIX_NO_TRAILING) || !Platform_FileExists(from)) {
        *error = Platform_GetLastError();
        Log_Debug("MoveFile(%s, %s) source does not exist\n", source, destination);
        return 0;
    }
    // The destination's folder chain is made before the destination is resolved. A move that later
    // fails still leaves that folder in place.
    if (!Path_CreateDirectory(destination, 1, error)) {
        Log_Debug("MoveFile(%s, %s) unable to create destination directory [LE: %d]\n", source, destination,
                  *error);
        return 0;
    }
    if (!Prepare(destination, to, PATH_FIX_NO_TRAILING)) {
        *error = Platform_GetLastError();
        Log_Debug("MoveFile(%s, %s) failed [LE: %d]\n", source, destination, *error);
        return 0;
    }
    uint32_t flags = PLATFORM_MOVE_COPY_ALLOWED | PLATFORM_MOVE_WRITE_THROUGH;
    if (overwrite) {
        // The destination is replaced by the rename itself, never erased first: a move that fails
        // leaves it as it was. It must still be a file that may be replaced.
        if (Path_IsDirectory(to)) {
            Log_Debug("Unable to erase path that is not a file (%s)\n", destination);
            *error = ErrnoError(EISDIR);
            return 0;
        }
        // A read-only destination is made writable first, or the replacing rename could be
        // refused.
        if (Platform_FileExists(to) && !Path_EnsureWritable(to)) {
            *error = Platform_GetLastError();
            return 0;
        }
        flags |= PLATFORM_MOVE_REPLACE_EXISTING;
    }
    *error = ErrnoError(EINVAL);
    for (int32_t attempt = 0; attempt < attempts; attempt++) {
        int64_t moved = Platform_MoveFileWithProgress(from, to, flags, progressUser, progress);
        PlatformErrorCode code = moved ? 0 : Platform_GetLastError();
        if (!moved && code == ErrnoError(EXDEV) && !Path_IsDirectory(from)) {
            // Two mounts of one file system: the platform saw one volume, the rename refused.
            // The copy takes the destination's place in one step; only then is the source removed.
            // A source that cannot be removed means no move: a copy where nothing was is taken back.
            const bool existed = Platform_FileExists(to);
            const bool copied =
                Platform_CopyFileWithProgress(from, to, overwrite ? 0 : 1, progressUser, progress);
            moved = copied && Platform_DeleteFile(nullptr, from);
            // The code is that of whichever step failed last: copy or source removal.
            code = moved ? 0 : Platform_GetLastError();
            if (copied && !moved && !existed) Platform_DeleteFile(nullptr, to);
        }
        if (moved) {
            *error = 0;
            return 1;
        }
        *error = code;
        if (attempt + 1 < attempts) {
            Log_Debug("Retrying MoveFile(%s, %s) [LE: %d Try: %d/%d]\n", source, destination, code, attempt,
                      attempts);
            Platform_SleepMS(kRetryDelayMs);
        }
    }
    Log_Debug("MoveFile(%s, %s) failed [LE: %d]\n", source, destination, *error);
    return 0;
}

int64_t Path_RenameFile(const char* source, const char* destination, int32_t attempts,
                        PlatformErrorCode* error) {
    // A rename here is a move that replaces the destination and reports no progress.
    return Path_MoveFile(source, destination, 1, attempts, error, nullptr, nullptr);
}

int64_t Path_CopyFile(const char* source, const char* destination, uint32_t failIfExists, int32_t attempts,
                      PlatformErrorCode* error, void* progressUser, PathProgressFunc progress) {
    ASSERT_POINTER(source);
    ASSERT_POINTER(destination);
    // failIfExists goes straight to the platform as a flag, so only 0 or 1 is accepted; anything
    // else aborts.
    if (failIfExists != 0 && failIfExists != 1)
        Debug_AbortInt(
            __FILE__, __LINE__,
            "Assertion failed (((FailIfExists) == FALSE || (FailIfExists) == TRUE))\nVariable '%s' is "
            "not boolean\n",
            "FailIfExists");
    if (attempts < 1)
        Debug_AbortInt(__FILE__, __LINE__,
                       "Assertion failed (Attempts > 0)\nNumber of attempts must be at least 1");
    SetError(error, 0);
    PlatformErrorCode code = 0;
    // The destination folder chain is made before either path is resolved, as in Path_MoveFile.
    if (!Path_CreateDirectory(destination, 1, &code)) {
        SetError(error, code);
        Log_Debug("CopyFile(%s, %s) unable to create destination directory [LE: %d]\n", source, destination,
                  code);
        return 0;
    }
    char from[PATH_SIZE], to[PATH_SIZE];
    if (!Prepare(source, from, PATH_FIX_NO_TRAILING) || !Prepare(destination, to, PATH_FIX_NO_TRAILING)) {
        code = Platform_GetLastError();
        // Zero attempts skips the loop and falls through to the shared failure log with the
        // prepare code.
        attempts = 0;
    }
    for (int32_t attempt = 0; attempt < attempts; attempt++) {
        if (Platform_CopyFileWithProgress(from, to, (int32_t)failIfExists, progressUser, progress)) {
            SetError(error, 0);
            return 1;
        }
        code = Platform_GetLastError();
        if (attempt + 1 < attempts) {
            Log_Debug("Retrying CopyFile(%s, %s) [LE: %d Try: %d/%d]\n", source, destination, code, attempt,
                      attempts);
            Platform_SleepMS(kRetryDelayMs);
        }
    }
    Log_Debug("CopyFile(%s, %s) failed [LE: %d]\n", source, destination, code);
    SetError(error, code);
    return 0;
}

int64_t Path_MoveDirectory(const char* source, const char* destination) {
    char from[PATH_SIZE], to[PATH_SIZE];
    // Both paths carry a trailing separator. Only the source is checked against the root. There
    // are no retries, and no replace flag, so an existing destination is not replaced on purpose.
    const bool ok = Prepare(source, from, PATH_FIX_TRAILING) && Prepare(destination, to, PATH_FIX_TRAILING) &&
                    !IsRoot(from) && Platform_MoveFile(nullptr, from, to, PLATFORM_MOVE_COPY_ALLOWED);
    if (ok) return 1;
    Log_Debug("MoveDirectory(%s, %s) failed [LE: %d]\n", source, destination, Platform_GetLastError());
    return 0;
}
