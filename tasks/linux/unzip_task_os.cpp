// Descriptor-relative file making for the Unzip task (see unzip_task_os.h).
#include "tasks/linux/unzip_task_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/linux/platform.h"
#include "core/linux/platform_document.h"
#include "core/linux/platform_private_directory.h"
#include "core/linux/platform_user_mode.h"
#include "core/platform/path.h"
#include "core/runtime/memory.h"
#include "core/runtime/string_print.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Copies the next component of `path` (from `*cursor`) into `name`; 0 at the end.
int32_t NextComponent(const char** cursor, char* name, size_t capacity) {
    const char* start = *cursor;
    if (!*start) return 0;
    const char* end = strchr(start, '/');
    const size_t length = end ? (size_t)(end - start) : strlen(start);
    if (length == 0 || length >= capacity) return -1;
    memcpy(name, start, length);
    name[length] = 0;
    *cursor = end ? end + 1 : start + length;
    return 1;
}

// Why the last folder refused on this thread was refused, for the task's line, and which folder
// that was: the line is said once per process, so a folder refused again keeps the line it had.
thread_local char t_refusal[PATH_MAX + 768];
thread_local dev_t t_refusedDevice;
thread_local ino_t t_refusedInode;

// Keeps why the walk refused a folder for the task's line (the walk records it as it refuses), and
// answers -1 with errno `error`. The line is said once per process, so a folder refused again keeps
// the line it had; one the walk recorded none for is named here with `where`.
int32_t Refused(int32_t error, const char* reason, const char* where) {
    if (error == EACCES) {
        uint64_t device = 0, inode = 0;
        Platform_GetLastRefusedIdentity(&device, &inode);
        const bool again = t_refusal[0] && device == t_refusedDevice && inode == t_refusedInode;
        t_refusedDevice = (dev_t)device;
        t_refusedInode = (ino_t)inode;
        if (!again && !Platform_GetFolderRefusal(t_refusal, (int32_t)sizeof(t_refusal)))
            String_Print(t_refusal, sizeof(t_refusal), "The folder %s is refused: %s", where, reason ? reason : "");
    }
    errno = error;
    return -1;
}

// The folder `name` in the open folder `at`, as the folder it names (for a line).
void NameIn(int32_t at, const char* name, char* out, size_t size) {
    char link[32];
    String_Print(link, sizeof(link), "/proc/self/fd/%d", at);
    const ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = 0;
    const size_t used = strlen(out);
    String_Print(out + used, size - used, "%s%s", used > 1 ? "/" : "", name);
}

// Enters the folder `name` in `at` as every writer enters a folder (Platform_OpenWriterFolder from
// `at`): never one another account put where accounts that need not trust each other write. An
// entry's path never goes through a link, whoever made it: what is entered is the very folder
// that stood there, unfollowed.
int32_t EnterChild(int32_t at, const char* name) {
    struct stat before, after;
    if (fstatat(at, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    int32_t fd = -1, error = 0;
    const char* reason = nullptr;
    if (!Platform_OpenWriterFolder(at, name, 0, &fd, &error, &reason)) {
        char where[PATH_MAX + NAME_MAX + 2];
        NameIn(at, name, where, sizeof(where));
        return Refused(error, reason, where);
    }
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// Gives a folder made for the user in `at` the mode a writer gives the folders it makes: the
// user's, opened to the group as the folder holding it is, keeping the set-group-ID bit a group's
// folder handed down so that its group goes on down.
int32_t GiveFolderMode(int32_t fd, int32_t at) {
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    const mode_t wanted = (Platform_GetSharedMode(at, Platform_GetUserMode(1)) & 0777) | (info.st_mode & S_ISGID);
    return Platform_ChangeModeAsKept(fd, wanted) ? 1 : 0;
}

// An output directory that passed starts an extraction: no earlier refusal is its.
int32_t Passed(int32_t root) {
    if (root >= 0) t_refusal[0] = 0;
    return root;
}

// Remembers the folder just made at `fd` as the first `length` bytes of `relative`; 0 when memory
// runs out.
int32_t Record(UnzipOsFolders* made, int32_t fd, const char* relative, uint32_t length) {
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    if (made->Count == made->Capacity) {
        const uint32_t grown = made->Capacity ? made->Capacity * 2 : 16;
        auto* items = static_cast<UnzipOsFolder*>(Memory_Alloc(grown * sizeof(UnzipOsFolder)));
        if (!items) return 0;
        if (made->Items) {
            memcpy(items, made->Items, made->Count * sizeof(UnzipOsFolder));
            Memory_Free(made->Items, made->Capacity * sizeof(UnzipOsFolder));
        }
        made->Items = items;
        made->Capacity = grown;
    }
    char* path = static_cast<char*>(Memory_Alloc(length + 1));
    if (!path) return 0;
    memcpy(path, relative, length);
    path[length] = 0;
    made->Items[made->Count++] = {(uint64_t)info.st_dev, (uint64_t)info.st_ino, path, length};
    return 1;
}

// Opens the directory `name` below `at` as EnterChild does. With `made`, one that is missing is
// made, given the mode a folder the user makes gets and recorded as the first `length` bytes of
// `relative`.
int32_t OpenChild(int32_t at, const char* name, UnzipOsFolders* made, const char* relative, uint32_t length) {
    int32_t fd = EnterChild(at, name);
    if (fd >= 0 || errno != ENOENT || !made) return fd;
    // Made meanwhile by another: entered as any folder found there, not ours to give a mode or remove.
    // Made with the umask's mode, as `mkdir -p` makes it: a run killed before the group's share
    // is added leaves what the user's own tools would.
    if (mkdirat(at, name, 0777) != 0) return errno == EEXIST ? EnterChild(at, name) : -1;
    fd = openat(at, name, kDirFlags);
    // Where others may write, the name may hold another's folder by now: it is judged as found.
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || info.st_uid != geteuid())) {
        close(fd);
        return EnterChild(at, name);
    }
    // A folder that cannot be recorded would outlive a failed run: it goes at once.
    if (fd < 0 || !Record(made, fd, relative, length)) {
        if (fd >= 0) close(fd);
        unlinkat(at, name, AT_REMOVEDIR);
        return -1;
    }
    if (!GiveFolderMode(fd, at)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A name every drive the user extracts to can store (FAT refuses a backslash, a colon and the like).
void PrivateName(char* out, size_t size, uint32_t tag) {
    snprintf(out, size, ".unzip-%08x", tag);
}

uint32_t RandomTag(int attempt) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) random ^= (uint32_t)attempt * 2654435761u;
    return random;
}

// 1 when `name` in the folder is the item the identity names (never following a link).
bool Is(int32_t parent, const char* name, uint64_t device, uint64_t inode) {
    struct stat info;
    return fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && (uint64_t)info.st_dev == device &&
           (uint64_t)info.st_ino == inode;
}

// A failure of our own judgement (an item no longer the one made, a kind of file not replaced): 0
// with errno the given reason, or cleared where the system gave none, so no earlier one is told.
int32_t Refused(int error = 0) {
    errno = error;
    return 0;
}

int Rename2(int32_t parent, const char* from, const char* to, unsigned flags) {
    return (int)syscall(SYS_renameat2, parent, from, parent, to, flags);
}

// ---- The record of private names ------------------------------------------------------------
//
// One entry per event, appended in one write: the folder's identity, what stands under the name
// (zeros until it is known), the kind of event, then the name and the folder's path. A kill in the
// middle of a write leaves a cut last entry, which a reader drops.

enum : uint16_t { kMadeFile = 1, kMadeLink = 2, kIdentity = 3 };

struct RecordHead {
    uint64_t FolderDevice, FolderInode, Device, Inode;
    uint16_t Kind, NameLength, PathLength, Unused;
};
static_assert(sizeof(RecordHead) == 40, "the record's entries are read back as written");

constexpr char kRecordSuffix[] = ".record";
constexpr char kStartSuffix[] = ".new";

// The folder's status changed since it was judged other than by names made or removed in it: those
// move its change time and its modification time together, while a change of its access list (or
// any other status of its own) moves the change time alone. Asking for the access list at each
// entry would cost a call a file; this costs none.
bool StatusMoved(const UnzipOsRecord* record, const struct stat& folder) {
    const bool alone = folder.st_ctim.tv_sec != folder.st_mtim.tv_sec || folder.st_ctim.tv_nsec != folder.st_mtim.tv_nsec;
    return alone && (record->AtChange != (int64_t)folder.st_ctim.tv_sec ||
                     record->AtChangeNanoseconds != (int64_t)folder.st_ctim.tv_nsec);
}

// Has the record know the open folder `parent`, whose status is `folder`: judged for the group's
// share of what is made in it, and named by its path. Asked again only when the folder differs
// from the last one in identity, owner, group or mode, or its status moved (StatusMoved).
void Know(UnzipOsRecord* record, int32_t parent, const struct stat& folder) {
    if (record->AtKnown && record->AtDevice == (uint64_t)folder.st_dev && record->AtInode == (uint64_t)folder.st_ino &&
        record->AtMode == (uint32_t)folder.st_mode && record->AtOwner == (uint32_t)folder.st_uid &&
        record->AtGroup == (uint32_t)folder.st_gid && !StatusMoved(record, folder))
        return;
    PlatformFolderVerdict verdict;
    record->AtHandsGroupDown = Platform_JudgeFolder(parent, &verdict) && verdict.HandsGroupDown ? 1 : 0;
    char link[32];
    String_Print(link, sizeof(link), "/proc/self/fd/%d", parent);
    const ssize_t length = readlink(link, record->AtPath, sizeof(record->AtPath));
    record->AtPathLength = length > 0 && length < (ssize_t)sizeof(record->AtPath) ? (int32_t)length : 0;
    record->AtDevice = (uint64_t)folder.st_dev;
    record->AtInode = (uint64_t)folder.st_ino;
    record->AtMode = (uint32_t)folder.st_mode;
    record->AtOwner = (uint32_t)folder.st_uid;
    record->AtGroup = (uint32_t)folder.st_gid;
    record->AtChange = (int64_t)folder.st_ctim.tv_sec;
    record->AtChangeNanoseconds = (int64_t)folder.st_ctim.tv_nsec;
    record->AtKnown = 1;
}

// Notes a private name of the folder the record knows last (Know) in the run's record: about to
// be made (`kind` kMadeFile or kMadeLink, `info` null), or holding the item `info` describes
// (kIdentity).
void Note(UnzipOsRecord* record, const char* name, uint16_t kind, const struct stat* info) {
    if (!record || record->Fd < 0 || !record->AtKnown || record->AtPathLength == 0) return;
    RecordHead head = {record->AtDevice, record->AtInode, info ? (uint64_t)info->st_dev : 0,
                       info ? (uint64_t)info->st_ino : 0, kind, (uint16_t)strlen(name),
                       (uint16_t)record->AtPathLength, 0};
    char entry[sizeof(RecordHead) + NAME_MAX + PATH_MAX];
    memcpy(entry, &head, sizeof(head));
    memcpy(entry + sizeof(head), name, head.NameLength);
    memcpy(entry + sizeof(head) + head.NameLength, record->AtPath, head.PathLength);
    const size_t size = sizeof(head) + head.NameLength + head.PathLength;
    ssize_t written;
    do written = write(record->Fd, entry, size);
    while (written < 0 && errno == EINTR);
}

// Has the record know `parent` (Know); false when the folder cannot be examined, and then the
// record knows no folder: a name noted next must not be placed in the folder before.
bool KnowFolder(UnzipOsRecord* record, int32_t parent) {
    struct stat folder;
    if (!record) return false;
    if (fstat(parent, &folder) != 0) {
        record->AtKnown = 0;
        return false;
    }
    Know(record, parent, folder);
    return true;
}

// Removes what one recorded name holds when it is what the entry says: the very item noted, or,
// for a name noted only as about to be made, a file of ours still empty or a link of ours (made,
// then killed before its identity could be noted).
void Sweep(const RecordHead& head, const char* name, const char* path) {
    int32_t folder = -1, error = 0;
    const char* reason = nullptr;
    if (!Platform_OpenWriterFolder(-1, path, 0, &folder, &error, &reason)) return;
    struct stat at, there;
    if (fstat(folder, &at) == 0 && (uint64_t)at.st_dev == head.FolderDevice &&
        (uint64_t)at.st_ino == head.FolderInode && fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        const bool same = (uint64_t)there.st_dev == head.Device && (uint64_t)there.st_ino == head.Inode;
        const bool ours = there.st_uid == geteuid();
        const bool unfinished =
            (head.Kind == kMadeFile && ours && S_ISREG(there.st_mode) && there.st_size == 0 && there.st_nlink == 1) ||
            (head.Kind == kMadeLink && ours && S_ISLNK(there.st_mode));
        if ((head.Kind == kIdentity && same) || unfinished) unlinkat(folder, name, 0);
    }
    close(folder);
}

// Reads a record entry by entry and sweeps each; a cut or malformed entry ends it.
void SweepRecord(int32_t fd) {
    RecordHead head;
    char name[NAME_MAX + 1], path[PATH_MAX];
    for (;;) {
        if (read(fd, &head, sizeof(head)) != (ssize_t)sizeof(head)) return;
        if (head.NameLength == 0 || head.NameLength > NAME_MAX || head.PathLength == 0 ||
            head.PathLength >= PATH_MAX || read(fd, name, head.NameLength) != head.NameLength ||
            read(fd, path, head.PathLength) != head.PathLength)
            return;
        name[head.NameLength] = 0;
        path[head.PathLength] = 0;
        if (memchr(name, '/', head.NameLength) || memchr(name, 0, head.NameLength) || path[0] != '/') return;
        Sweep(head, name, path);
    }
}

bool EndsWith(const char* text, const char* suffix) {
    const size_t length = strlen(text), tail = strlen(suffix);
    return length > tail && strcmp(text + length - tail, suffix) == 0;
}

// Every record in the folder that no live run holds: swept, then removed. A record being started
// (".new") that nobody holds and that holds nothing is a kill's leftover too.
void SweepFolder(int32_t folder) {
    const int32_t listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* directory = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!directory) {
        if (listed >= 0) close(listed);
        return;
    }
    while (const dirent* entry = readdir(directory)) {
        const bool whole = EndsWith(entry->d_name, kRecordSuffix), started = EndsWith(entry->d_name, kStartSuffix);
        if (!whole && !started) continue;
        const int fd = openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && (whole || info.st_size == 0)) {
            if (whole) SweepRecord(fd);
            unlinkat(folder, entry->d_name, 0);
        }
        close(fd);
    }
    closedir(directory);
}

} // namespace

int32_t UnzipOs_RecordFolder(char* path, int32_t size) {
    char state[PATH_MAX];
    return Platform_GetModuleLogDirectory(nullptr, state, (int32_t)sizeof(state)) && state[0] == '/' &&
           String_Print(path, size, "%sunzip", state) > 0 && (int32_t)strlen(path) < size - 1;
}

void UnzipOs_OpenRecord(UnzipOsRecord* record) {
    record->Folder = record->Fd = -1;
    record->Name[0] = 0;
    char path[PATH_MAX];
    int32_t error = 0;
    const char* reason = nullptr;
    if (!UnzipOs_RecordFolder(path, (int32_t)sizeof(path)) ||
        !Platform_OpenPrivateDirectory(path, 1, &record->Folder, &error, &reason)) {
        record->Folder = -1;
        return;
    }
    SweepFolder(record->Folder);
    // Held before it takes the name a sweep looks for, so that no sweep takes a live run's record.
    char started[48];
    for (int attempt = 0; attempt < 16 && record->Fd < 0; attempt++) {
        String_Print(record->Name, sizeof(record->Name), "%08x%08x%s", RandomTag(attempt), RandomTag(attempt + 1),
                     kRecordSuffix);
        String_Print(started, sizeof(started), "%.16s%s", record->Name, kStartSuffix);
        record->Fd = openat(record->Folder, started, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        if (record->Fd < 0 && errno != EEXIST) break;
    }
    if (record->Fd < 0) return;
    if (flock(record->Fd, LOCK_EX) != 0 || renameat(record->Folder, started, record->Folder, record->Name) != 0) {
        unlinkat(record->Folder, started, 0);
        close(record->Fd);
        record->Fd = -1;
    }
}

void UnzipOs_CloseRecord(UnzipOsRecord* record) {
    if (record->Fd >= 0) {
        unlinkat(record->Folder, record->Name, 0);
        close(record->Fd);
    }
    if (record->Folder >= 0) close(record->Folder);
    record->Folder = record->Fd = -1;
}

const char* UnzipOs_LastRefusal() {
    return t_refusal;
}

int32_t UnzipOs_OpenRoot(const char* path, int32_t* base, UnzipOsFolders* made) {
    *base = -1;
    char expanded[PATH_SIZE];
    if (!Path_Resolve(path, expanded, PATH_SIZE)) return -1;
    // The output directory is reached as every writer reaches its folder: through the user's or
    // root's links only, never into another account's folder where others may write.
    int32_t fd = -1, error = 0;
    const char* reason = nullptr;
    if (Platform_OpenWriterFolder(-1, expanded, 0, &fd, &error, &reason)) return Passed(fd);
    if (error != ENOENT) return Refused(error, reason, expanded);
    // Missing: the longest part of the path there is, then each folder below it made here, so that
    // a failed run knows which to remove (never one another process made meanwhile).
    char existing[PATH_SIZE];
    memcpy(existing, expanded, strlen(expanded) + 1);
    size_t end = strlen(existing);
    int32_t at = -1;
    for (;;) {
        while (end > 1 && existing[end - 1] == '/') end--;
        while (end > 0 && existing[end - 1] != '/') end--;
        if (end == 0) {
            memcpy(existing, ".", 2);
        } else {
            existing[end > 1 ? end - 1 : end] = 0;
        }
        if (Platform_OpenWriterFolder(-1, existing, 0, &at, &error, &reason)) break;
        if (error != ENOENT || end <= 1) return Refused(error, reason, existing);
        end = strlen(existing);
    }
    // What is below it, from the folder that will hold the first made.
    const char* below = expanded + end;
    while (*below == '/') below++;
    *base = at;
    at = fcntl(*base, F_DUPFD_CLOEXEC, 0);
    const char* cursor = below;
    char name[PATH_SIZE];
    while (at >= 0 && *cursor) {
        while (*cursor == '/') cursor++;
        if (!*cursor) break;
        const char* start = cursor;
        if (NextComponent(&cursor, name, sizeof(name)) != 1 || strcmp(name, "..") == 0) {
            close(at);
            errno = EINVAL;
            return -1;
        }
        if (strcmp(name, ".") == 0) continue;
        const uint32_t length = (uint32_t)(start - below + strlen(name));
        const int32_t next = OpenChild(at, name, made, below, length);
        close(at);
        at = next;
    }
    return Passed(at);
}

int32_t UnzipOs_NameMax(int32_t root) {
    const long most = root >= 0 ? fpathconf(root, _PC_NAME_MAX) : -1;
    return most > 0 && most < 255 ? (int32_t)most : 255;
}

int32_t UnzipOs_PathHasLink(int32_t root, const char* relative, int32_t file) {
    int32_t at = dup(root);
    if (at < 0) return 1;
    const char* cursor = relative;
    char name[PATH_SIZE];
    int32_t result = 0;
    for (;;) {
        const int32_t got = NextComponent(&cursor, name, sizeof(name));
        if (got == 0) break;
        if (got < 0) {
            result = 1;
            break;
        }
        struct stat info;
        if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) break; // missing: nothing to follow
        if (S_ISLNK(info.st_mode)) {
            result = *cursor || file != 2 ? 1 : 0;
            break;
        }
        if (!*cursor) {
            result = file && S_ISDIR(info.st_mode) ? 1 : 0;
            break;
        }
        if (!S_ISDIR(info.st_mode)) {
            result = 1;
            break;
        }
        const int32_t next = openat(at, name, kDirFlags);
        if (next < 0) {
            result = 1;
            break;
        }
        close(at);
        at = next;
    }
    close(at);
    return result;
}

int32_t UnzipOs_OpenParent(int32_t root, const char* relative, const char** leaf, UnzipOsFolders* made) {
    *leaf = relative;
    int32_t at = dup(root);
    const char* cursor = relative;
    char name[PATH_SIZE];
    while (at >= 0) {
        const char* slash = strchr(cursor, '/');
        if (!slash) break;
        *leaf = slash + 1;
        if (NextComponent(&cursor, name, sizeof(name)) != 1) {
            close(at);
            return -1;
        }
        const int32_t next = OpenChild(at, name, made, relative, (uint32_t)(slash - relative));
        close(at);
        at = next;
    }
    return at;
}

int32_t UnzipOs_MakeDirectory(int32_t root, const char* relative, UnzipOsFolders* made) {
    const char* leaf = nullptr;
    const int32_t parent = UnzipOs_OpenParent(root, relative, &leaf, made);
    if (parent < 0) return 0;
    const int32_t fd = OpenChild(parent, leaf, made, relative, (uint32_t)strlen(relative));
    close(parent);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

void UnzipOs_RemoveFolders(int32_t root, UnzipOsFolders* made) {
    // Made in order from the top down: the last made holds none made before it.
    for (uint32_t i = made->Count; i-- > 0;) {
        const UnzipOsFolder& folder = made->Items[i];
        const char* leaf = nullptr;
        const int32_t parent = UnzipOs_OpenParent(root, folder.Path, &leaf, nullptr);
        if (parent < 0) continue;
        if (Is(parent, leaf, folder.Device, folder.Inode)) unlinkat(parent, leaf, AT_REMOVEDIR);
        close(parent);
    }
    UnzipOs_FreeFolders(made);
}

void UnzipOs_FreeFolders(UnzipOsFolders* made) {
    for (uint32_t i = 0; i < made->Count; i++) Memory_Free(made->Items[i].Path, made->Items[i].Length + 1);
    if (made->Items) Memory_Free(made->Items, made->Capacity * sizeof(UnzipOsFolder));
    *made = {};
}

int32_t UnzipOs_Begin(UnzipOsFile* file, int32_t parent, UnzipOsRecord* record) {
    file->Parent = parent;
    file->Fd = -1;
    file->Item = {};
    file->HandsGroupDown = 0;
    // Without a record the folder is judged for this file alone.
    UnzipOsRecord alone = {};
    alone.Folder = alone.Fd = -1;
    UnzipOsRecord* knows = record ? record : &alone;
    if (KnowFolder(knows, parent)) file->HandsGroupDown = knows->AtHandsGroupDown;
    char name[32];
    for (int attempt = 0; attempt < 16 && file->Fd < 0; attempt++) {
        file->Item.Tag = RandomTag(attempt);
        PrivateName(name, sizeof(name), file->Item.Tag);
        Note(record, name, kMadeFile, nullptr);
        file->Fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file->Fd < 0 && errno != EEXIST) break;
    }
    if (file->Fd < 0) return 0;
    // Its identity, known before a byte is written, is what the record and the placing go by.
    struct stat info;
    if (fstat(file->Fd, &info) != 0) {
        const int error = errno;
        UnzipOs_Abort(file);
        errno = error;
        return 0;
    }
    file->Item.Device = (uint64_t)info.st_dev;
    file->Item.Inode = (uint64_t)info.st_ino;
    Note(record, name, kIdentity, &info);
    return 1;
}

int32_t UnzipOs_Write(UnzipOsFile* file, const void* data, int32_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(file->Fd, bytes, (size_t)size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 0;
        bytes += written;
        size -= (int32_t)written;
    }
    return 1;
}

int32_t UnzipOs_Keep(UnzipOsFile* file, uint32_t mode) {
    PlatformFolderVerdict folder = {};
    folder.HandsGroupDown = file->HandsGroupDown != 0;
    const bool given = Platform_ChangeModeAsKept(file->Fd, Platform_GetSharedModeIn(folder, mode) & 0777);
    const int closed = close(file->Fd);
    file->Fd = -1;
    if (given && closed == 0) return 1;
    UnzipOs_Abort(file);
    return 0;
}

void UnzipOs_Abort(UnzipOsFile* file) {
    if (file->Fd >= 0) close(file->Fd);
    file->Fd = -1;
    char name[32];
    PrivateName(name, sizeof(name), file->Item.Tag);
    unlinkat(file->Parent, name, 0);
}

int32_t UnzipOs_MakeLink(int32_t parent, const char* target, UnzipOsItem* item, UnzipOsRecord* record) {
    *item = {};
    KnowFolder(record, parent);
    char name[32];
    for (int attempt = 0; attempt < 16; attempt++) {
        item->Tag = RandomTag(attempt);
        PrivateName(name, sizeof(name), item->Tag);
        Note(record, name, kMadeLink, nullptr);
        if (symlinkat(target, parent, name) == 0) {
            struct stat info;
            if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) return 0;
            Note(record, name, kIdentity, &info);
            item->Device = (uint64_t)info.st_dev;
            item->Inode = (uint64_t)info.st_ino;
            return 1;
        }
        if (errno != EEXIST) break;
    }
    return 0;
}

int32_t UnzipOs_Place(int32_t parent, UnzipOsItem* item, const char* leaf, UnzipOsRecord* record) {
    char ours[32];
    PrivateName(ours, sizeof(ours), item->Tag);
    if (!Is(parent, ours, item->Device, item->Inode)) return Refused();
    struct stat there;
    if (fstatat(parent, leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return 0;
        if (Rename2(parent, ours, leaf, RENAME_NOREPLACE) == 0) return 1;
        // A file system without the flag: the name was free a moment ago in a folder only we write.
        return errno == EINVAL && renameat(parent, ours, parent, leaf) == 0 ? 1 : 0;
    }
    // An entry replaces a file or a link's name, never a directory, device, FIFO or socket.
    if (!S_ISLNK(there.st_mode) && Platform_DocumentRefusal(there.st_mode) != 0)
        return Refused(Platform_DocumentRefusal(there.st_mode));
    // In a sticky folder only a file's owner may replace it: root is held to that too.
    if (!Platform_JudgeWriterFolder(parent, leaf)) return 0;
    item->OldDevice = (uint64_t)there.st_dev;
    item->OldInode = (uint64_t)there.st_ino;
    // Swapped, the file it replaces stays whole under our private name until the run ends.
    KnowFolder(record, parent);
    Note(record, ours, kIdentity, &there);
    if (Rename2(parent, ours, leaf, RENAME_EXCHANGE) == 0) {
        item->OldTag = item->Tag;
        item->Replaced = 1;
        return 1;
    }
    if (errno != EINVAL) return 0;
    // A file system that cannot swap two names: the old file is moved aside to a free private name
    // first, and comes back when ours cannot take its place.
    char aside[32];
    for (int attempt = 0; attempt < 16; attempt++) {
        item->OldTag = RandomTag(attempt);
        PrivateName(aside, sizeof(aside), item->OldTag);
        struct stat taken;
        if (item->OldTag != item->Tag && fstatat(parent, aside, &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            break;
        aside[0] = 0;
    }
    if (!aside[0]) return 0;
    Note(record, aside, kIdentity, &there);
    if (renameat(parent, leaf, parent, aside) != 0) return 0;
    if (renameat(parent, ours, parent, leaf) != 0) {
        renameat(parent, aside, parent, leaf);
        return 0;
    }
    item->Replaced = 1;
    return 1;
}

int32_t UnzipOs_Undo(int32_t parent, UnzipOsItem* item, const char* leaf) {
    if (!Is(parent, leaf, item->Device, item->Inode)) return Refused();
    char ours[32], aside[32];
    PrivateName(ours, sizeof(ours), item->Tag);
    PrivateName(aside, sizeof(aside), item->OldTag);
    if (!item->Replaced) return unlinkat(parent, leaf, 0) == 0 ? 1 : 0;
    if (!Is(parent, aside, item->OldDevice, item->OldInode)) return Refused();
    if (item->OldTag == item->Tag) {
        if (Rename2(parent, aside, leaf, RENAME_EXCHANGE) != 0) return 0;
    } else if (renameat(parent, leaf, parent, ours) != 0 || renameat(parent, aside, parent, leaf) != 0) {
        return 0;
    }
    item->Replaced = 0;
    return Is(parent, ours, item->Device, item->Inode) && unlinkat(parent, ours, 0) == 0 ? 1 : 0;
}

void UnzipOs_Drop(int32_t parent, const UnzipOsItem* item) {
    char name[32];
    PrivateName(name, sizeof(name), item->Replaced ? item->OldTag : item->Tag);
    if (Is(parent, name, item->Replaced ? item->OldDevice : item->Device, item->Replaced ? item->OldInode : item->Inode))
        unlinkat(parent, name, 0);
}

void UnzipOs_Close(int32_t fd) {
    if (fd >= 0) close(fd);
}
