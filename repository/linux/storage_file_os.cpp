// Descriptor-relative file operations of the file storage backends on Linux: openat with
// O_NOFOLLOW on every component, then renameat, unlinkat, fchmod and futimens on what was found.
#include "repository/linux/storage_file_os.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/linux/platform.h"
#include "core/linux/platform_private_directory.h"
#include "core/linux/platform_tree.h"
#include "core/linux/platform_user_mode.h"

constexpr size_t kNameCapacity = 1024;

struct StorageFileOSFolders {
    // Few enough that a scan is cheaper than a table; a run that moves between more folders than
    // this walks again, as it did before.
    static constexpr int kKept = 8;
    std::mutex Lock;
    struct Entry {
        int Fd = -1;
        uint64_t Used = 0;
        bool Judged = false;    // Verdict holds the folder's judgement
        PlatformFolderVerdict Verdict{};
        char Root[kNameCapacity];
        char Folder[kNameCapacity];
    } Entries[kKept];
    uint64_t Clock = 0;
};

namespace {

int SystemOpenAt(int directory, const char* name, int flags, mode_t mode) {
    return openat(directory, name, flags, mode);
}
int SystemRenameAt(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    return flags ? renameat2(fromDirectory, from, toDirectory, to, flags) : renameat(fromDirectory, from, toDirectory, to);
}
ssize_t SystemCopyRange(int from, int to, size_t length) {
    return copy_file_range(from, nullptr, to, nullptr, length, 0);
}

const StorageFileOSCalls kSystem = {SystemOpenAt, mkdirat,         SystemRenameAt, linkat,    unlinkat,
                                    symlinkat,    fchmod,          fchmodat,       ftruncate, futimens,
                                    write,        SystemCopyRange, fsync,          syncfs,    dup3,
                                    fstatfs};
std::atomic<const StorageFileOSCalls*> calls{&kSystem};

const StorageFileOSCalls& Sys() { return *calls.load(std::memory_order_acquire); }

// A mode the drive cannot keep (FAT, exFAT, a share) is no failure: it is written as cp writes it.
int32_t ChangeMode(int fd, mode_t mode) {
    return Sys().Fchmod(fd, mode) == 0 || Platform_KeepsNoModes(fd, errno) ? 0 : errno;
}

int OpenAt(int at, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = Sys().OpenAt(at, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// ENOTDIR for a link with O_DIRECTORY would hide that a link stood there.
int LinkOr(int at, const char* name, int error) {
    struct stat info;
    if (error == ENOTDIR && fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return ELOOP;
    return error;
}

// The mount of an open folder (the kernel's mount id, which tells a bind mount apart); 0 or the
// reason it could not be asked.
int32_t MountOf(int fd, PlatformTreeMount* mount) {
    return Platform_TreeMountOf(fd, "", mount) ? 0 : errno;
}

// Gives a folder this process just made inside `parent` (private, still empty) the mode the user's
// own mkdir would: 0777 & ~umask, group write where the parent is shared, and the set-group-ID bit
// it inherited from a set-group-ID parent kept. Only a folder of the effective user is changed: one
// swapped in under the name by another account is left as it is and refused (EPERM).
int32_t GiveFolderMode(int folder, int parent) {
    struct stat info;
    if (fstat(folder, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return EPERM;
    const mode_t mode = (Platform_GetSharedMode(parent, Platform_GetUserMode(1)) & 0777) | (info.st_mode & S_ISGID);
    return (info.st_mode & 07777) == mode ? 0 : ChangeMode(folder, mode);
}

// Whether the folder leaf holds anything but "." and "..", as far as it can be read.
bool HoldsEntries(int directory, const char* leaf) {
    const int fd = OpenAt(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    DIR* list = fd < 0 ? nullptr : fdopendir(fd);
    if (!list) {
        if (fd >= 0) close(fd);
        return false;
    }
    bool holds = false;
    for (struct dirent* entry; !holds && (entry = readdir(list)) != nullptr;)
        holds = strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(list);
    return holds;
}

// Removes from the copies folder (as judged by `info`) every entry but the folders in it and what
// kept(user, name) keeps. 0, or the errno value of a removal that failed.
int32_t EmptyCopiesFolder(int directory, const char* leaf, const struct stat& info, void* user,
                          bool (*kept)(void* user, const char* name)) {
    const int fd = OpenAt(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    struct stat opened;
    int32_t error = fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ? EEXIST : 0;
    DIR* list = error ? nullptr : fdopendir(fd);
    if (!list) {
        close(fd);
        return error ? error : errno;
    }
    for (struct dirent* entry; !error && (entry = readdir(list)) != nullptr;) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..") || (kept && kept(user, entry->d_name)))
            continue;
        // A file with a second name elsewhere (a snapshot of the installation by hard links) is no
        // longer ours alone, as no copy is (StorageFileOS_IsCopy): it stays, and the folder with it.
        struct stat file;
        if (fstatat(dirfd(list), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
            file.st_nlink > 1)
            continue;
        if (Sys().UnlinkAt(dirfd(list), entry->d_name, 0) != 0 && errno != ENOENT && errno != EISDIR) error = errno;
    }
    closedir(list);
    return error;
}

// Copies everything from one descriptor to the other: in the kernel where it can (a reflink or
// an in-kernel copy), else through a buffer.
int32_t CopyData(int from, int to) {
    ssize_t done;
    do done = Sys().CopyRange(from, to, (size_t)1 << 30);
    while (done > 0 || (done < 0 && errno == EINTR));
    if (done == 0) return 0;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    // Where the kernel cannot copy, nothing was written yet (it fails on the first call).
    // (fusefat refuses a truncation to the length a file has: an empty copy is left as it is.)
    struct stat info;
    if (lseek(from, 0, SEEK_SET) < 0 || fstat(to, &info) != 0 || (info.st_size && Sys().Ftruncate(to, 0) != 0) ||
        lseek(to, 0, SEEK_SET) < 0)
        return errno;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : 0;
        if (const int32_t error = StorageFileOS_AppendOpen(to, buffer, (uint32_t)got)) return error;
    }
}

std::atomic<uint32_t> unnamedCopies{1};

std::mutex stateLock;
char stateFolder[PATH_MAX] = ""; // the tests' folder in place of the program's own

// A new open of the file open at fd: 0 with *fresh, or the errno value.
int32_t OpenAgain(int32_t fd, int flags, int32_t* fresh) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    *fresh = OpenAt(AT_FDCWD, path, flags | O_NOCTTY);
    return *fresh < 0 ? errno : 0;
}

// See StorageFileOS_OpenCopy: 0 when the entry is the copy the record names.
int32_t JudgeCopy(int32_t directory, const struct stat& info, uint64_t device, uint64_t inode) {
    const bool link = S_ISLNK(info.st_mode);
    const bool same = inode == 0 || ((uint64_t)info.st_dev == device && (uint64_t)info.st_ino == inode);
    if ((S_ISREG(info.st_mode) || link) && same && info.st_uid == geteuid() && (link || info.st_nlink == 1))
        return 0;
    // Every file there shows the mount's owner, and an inode number given while the file was held
    // may be another once it was let go: neither tells a copy from another file.
    if (S_ISREG(info.st_mode) && Platform_KeepsNoOwners(directory)) return 0;
    return same && (S_ISREG(info.st_mode) || link) && info.st_uid != geteuid() ? EPERM : EEXIST;
}

// Deeper folders than this are left: each level holds a descriptor.
constexpr int kClearDepth = 64;

struct ClearState {
    void* User;
    StorageFileOSListedFunc Listed;
    PlatformTreeMount Mount;
    uid_t Me;
    bool Dry; // only judged: nothing is removed
    char Name[kNameCapacity];
};

// The folder's listed entries, then the folder when nothing else is left in it. A folder goes only
// where something is listed below it (the name with a '/' at its end asked): one nothing lists, be
// it empty, is another's. Dry, the same judgement removes nothing: 0 when all of it would go.
int32_t ClearAt(ClearState& s, int directory, const char* leaf, size_t used, int depth) {
    const int fd = OpenAt(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return LinkOr(directory, leaf, errno);
    struct stat info;
    PlatformTreeMount mount{};
    int32_t error = fstat(fd, &info) != 0 ? errno : MountOf(fd, &mount);
    if (!error && info.st_uid != s.Me) error = EPERM;
    if (!error && !Platform_TreeSameMount(&mount, &s.Mount)) error = EXDEV;
    DIR* list = error ? nullptr : fdopendir(fd);
    if (!list) {
        if (!error) error = errno;
        close(fd);
        return error;
    }
    bool left = false;
    if (used + 1 < kNameCapacity) {
        s.Name[used] = '/';
        s.Name[used + 1] = 0;
        left = !s.Listed(s.User, s.Name);
        s.Name[used] = 0;
    }
    for (struct dirent* entry; !left && (entry = readdir(list)) != nullptr;) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        const size_t length = strlen(entry->d_name);
        struct stat item;
        if (used + 1 + length >= kNameCapacity || fstatat(dirfd(list), entry->d_name, &item, AT_SYMLINK_NOFOLLOW) != 0) {
            left = true;
            continue;
        }
        s.Name[used] = '/';
        memcpy(s.Name + used + 1, entry->d_name, length + 1);
        if (S_ISDIR(item.st_mode))
            left = (depth + 1 >= kClearDepth || ClearAt(s, dirfd(list), entry->d_name, used + 1 + length, depth + 1) != 0) || left;
        else if ((S_ISREG(item.st_mode) || S_ISLNK(item.st_mode)) && item.st_uid == s.Me && s.Listed(s.User, s.Name))
            left = (!s.Dry && Sys().UnlinkAt(dirfd(list), entry->d_name, 0) != 0 && errno != ENOENT) || left;
        else
            left = true;
        s.Name[used] = 0;
    }
    closedir(list);
    if (left) return EISDIR;
    if (s.Dry) return 0;
    return Sys().UnlinkAt(directory, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// A kept descriptor of a folder still in its file system: a removed folder has no links left.
bool StillThere(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink > 0;
}

// The kept entry of name's folder, walked anew when not kept or removed since; nullptr with the
// walk's error (and *made as StorageFileOS_OpenParent counts it) when that failed.
StorageFileOSFolders::Entry* KeptFolder(StorageFileOSFolders* folders, const char* root, const char* name,
                                        const char** leaf, uint32_t* made, int32_t* error) {
    const char* slash = strrchr(name, '/');
    const size_t length = slash ? (size_t)(slash - name) : 0;
    *error = 0;
    // The slot a new walk takes: a free one, else the one used longest ago.
    StorageFileOSFolders::Entry* slot = nullptr;
    for (StorageFileOSFolders::Entry& e : folders->Entries) {
        if (e.Fd >= 0 && strcmp(e.Root, root) == 0 && strlen(e.Folder) == length &&
            memcmp(e.Folder, name, length) == 0) {
            if (StillThere(e.Fd)) {
                e.Used = ++folders->Clock;
                *leaf = slash ? slash + 1 : name;
                return &e;
            }
            close(std::exchange(e.Fd, -1));
        }
        if (!slot || (slot->Fd >= 0 && (e.Fd < 0 || e.Used < slot->Used))) slot = &e;
    }
    int32_t walked = -1;
    if ((*error = StorageFileOS_OpenParent(root, name, 0, &walked, leaf, made)) != 0) return nullptr;
    if (slot->Fd >= 0) close(slot->Fd);
    slot->Fd = walked;
    slot->Used = ++folders->Clock;
    slot->Judged = false;
    memcpy(slot->Root, root, strlen(root) + 1);
    memcpy(slot->Folder, name, length);
    slot->Folder[length] = 0;
    return slot;
}

} // namespace

const StorageFileOSCalls* StorageFileOS_SystemCalls() {
    return &kSystem;
}

void StorageFileOS_SetCalls(const StorageFileOSCalls* table) {
    calls.store(table ? table : &kSystem, std::memory_order_release);
}

int32_t StorageFileOS_OpenParent(const char* root, const char* name, uint32_t create, int32_t* directory,
                                 const char** leaf, uint32_t* made, uint32_t sameMount) {
    *directory = -1;
    *leaf = name;
    if (made) *made = 0;
    const size_t length = strlen(name);
    if (length == 0 || length >= kNameCapacity) return ENAMETOOLONG;
    StorageFileOSFolder fd;
    if ((fd.Fd = OpenAt(AT_FDCWD, root, O_RDONLY | O_DIRECTORY)) < 0) return errno;
    PlatformTreeMount rootMount{};
    if (const int32_t error = sameMount ? MountOf(fd, &rootMount) : 0) return error;
    char component[kNameCapacity];
    const char* start = name;
    for (const char* slash; (slash = strchr(start, '/')) != nullptr; start = slash + 1) {
        const size_t size = (size_t)(slash - start);
        if (size == 0) continue;
        memcpy(component, start, size);
        component[size] = 0;
        int32_t error = 0;
        int next = OpenAt(fd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            const bool ours = Sys().MkdirAt(fd, component, 0700) == 0;
            if (ours && made) ++*made;
            if (!ours && errno != EEXIST) error = errno;
            else next = OpenAt(fd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            // The folder is the user's: made private, then given the mode the user's mkdir gives
            // before anything is made in it.
            if (next >= 0 && ours && create != STORAGE_FILE_OS_CREATE_PRIVATE) error = GiveFolderMode(next, fd);
        }
        if (!error && next < 0) {
            error = LinkOr(fd, component, errno);
            if (error == ENOENT && !create && made)
                for (const char* rest = slash; rest; rest = strchr(rest + 1, '/')) ++*made;
        }
        PlatformTreeMount mount{};
        if (!error && sameMount && (MountOf(next, &mount) != 0 || !Platform_TreeSameMount(&mount, &rootMount)))
            error = EXDEV;
        close(fd);
        fd.Fd = next;
        if (error) return error;
    }
    *directory = std::exchange(fd.Fd, -1);
    *leaf = start;
    return 0;
}

void StorageFileOS_FoldersCreate(StorageFileOSFolders** folders) {
    *folders = new StorageFileOSFolders();
}

void StorageFileOS_FoldersForget(StorageFileOSFolders** folders, uint32_t release) {
    if (!*folders) return;
    {
        std::lock_guard<std::mutex> guard((*folders)->Lock);
        for (StorageFileOSFolders::Entry& e : (*folders)->Entries)
            if (e.Fd >= 0) close(std::exchange(e.Fd, -1));
    }
    if (release) delete std::exchange(*folders, nullptr);
}

int32_t StorageFileOS_OpenParentKept(StorageFileOSFolders* folders, const char* root, const char* name,
                                     int32_t* directory, const char** leaf, uint32_t* made,
                                     PlatformFolderVerdict* verdict, uint32_t* judged) {
    if (judged) *judged = 0;
    const size_t whole = strlen(name);
    if (!folders || strlen(root) >= kNameCapacity || whole == 0 || whole >= kNameCapacity)
        return StorageFileOS_OpenParent(root, name, 0, directory, leaf, made);
    *directory = -1;
    if (made) *made = 0;
    std::lock_guard<std::mutex> guard(folders->Lock);
    int32_t error = 0;
    StorageFileOSFolders::Entry* e = KeptFolder(folders, root, name, leaf, made, &error);
    if (!e) return error;
    if (verdict && judged && !e->Judged) e->Judged = Platform_JudgeFolder(e->Fd, &e->Verdict) != 0;
    if (verdict && judged && (*judged = e->Judged ? 1 : 0) != 0) *verdict = e->Verdict;
    const int fd = fcntl(e->Fd, F_DUPFD_CLOEXEC, 0);
    // Without a spare descriptor the kept one serves; the next use walks again.
    *directory = fd >= 0 ? fd : std::exchange(e->Fd, -1);
    return 0;
}

int32_t StorageFileOS_OpenFile(int32_t directory, const char* leaf, uint32_t write, int32_t* fd) {
    *fd = -1;
    // Non-blocking so that a fifo planted under the name cannot hold the open; refused below.
    const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | (write == STORAGE_FILE_OS_OPEN_APPEND ? O_APPEND : 0) |
                      O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    StorageFileOSFolder file;
    if ((file.Fd = OpenAt(directory, leaf, flags, 0600)) < 0) return errno;
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    *fd = std::exchange(file.Fd, -1);
    return 0;
}

int32_t StorageFileOS_Status(int32_t directory, const char* leaf, StorageFileOSStatus* status) {
    memset(status, 0, sizeof(*status));
    struct stat info;
    // An empty leaf asks the open file itself.
    const int flags = AT_SYMLINK_NOFOLLOW | (leaf[0] ? 0 : AT_EMPTY_PATH);
    if (fstatat(directory, leaf, &info, flags) != 0) return errno == ENOENT ? 0 : errno;
    status->Owner = (uint32_t)info.st_uid;
    status->Device = (uint64_t)info.st_dev;
    status->Inode = (uint64_t)info.st_ino;
    status->Changed = (uint64_t)info.st_ctim.tv_sec * 1000000000ull + (uint64_t)info.st_ctim.tv_nsec;
    if (S_ISREG(info.st_mode)) status->Kind = STORAGE_FILE_OS_FILE;
    else if (S_ISDIR(info.st_mode)) status->Kind = STORAGE_FILE_OS_DIRECTORY;
    else if (S_ISLNK(info.st_mode)) status->Kind = STORAGE_FILE_OS_LINK;
    else status->Kind = STORAGE_FILE_OS_OTHER;
    status->Mode = (uint32_t)(info.st_mode & 07777);
    status->Size = (uint64_t)info.st_size;
    status->ModifiedSeconds = (int64_t)info.st_mtim.tv_sec;
    return 0;
}

bool StorageFileOS_OfOtherUser(const StorageFileOSStatus& status) {
    return status.Kind != STORAGE_FILE_OS_MISSING && status.Owner != (uint32_t)geteuid();
}

int32_t StorageFileOS_Duplicate(int32_t fd, int32_t* copy) {
    *copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return *copy < 0 ? errno : 0;
}

int32_t StorageFileOS_RenameBetween(int32_t fromDirectory, const char* from, int32_t toDirectory, const char* to) {
    return Sys().RenameAt(fromDirectory, from, toDirectory, to, 0) == 0 ? 0 : errno;
}

int32_t StorageFileOS_MakeCopiesFolder(int32_t directory, const char* leaf, int32_t* fd) {
    *fd = -1;
    if (Sys().MkdirAt(directory, leaf, 0700) != 0) return errno;
    StorageFileOSFolder folder;
    // A link or anything else put at the name first is passed over.
    if ((folder.Fd = OpenAt(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) < 0)
        return errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
    // Renamed away and replaced between the two calls (a folder where others make names): what
    // stands there now is not the folder made, unless the drive keeps no owners to tell them by.
    struct stat info, parent;
    if (fstat(folder, &info) != 0 || fstat(directory, &parent) != 0) return errno;
    if (info.st_dev != parent.st_dev || (info.st_uid != geteuid() && !Platform_KeepsNoOwners(folder))) return EEXIST;
    *fd = std::exchange(folder.Fd, -1);
    return 0;
}

int32_t StorageFileOS_RemoveCopiesFolder(int32_t directory, const char* leaf, uint64_t device, uint64_t inode,
                                         void* user, bool (*kept)(void* user, const char* name)) {
    struct stat info;
    if (fstatat(directory, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    struct stat parent;
    if (!S_ISDIR(info.st_mode)) return EEXIST;
    const bool noOwners = StorageFileOS_KeepsNoOwners(directory) != 0;
    if (info.st_uid != geteuid() && !noOwners) return EPERM;
    // Something mounted on it (a bind mount of the same file system too): nothing across a mount is
    // removed, and the folder stays on record until the mount is gone.
    PlatformTreeMount here{}, there{};
    if (fstat(directory, &parent) != 0 || parent.st_dev != info.st_dev || MountOf(directory, &there) != 0 ||
        !Platform_TreeMountOf(directory, leaf, &here) || !Platform_TreeSameMount(&here, &there))
        return EXDEV;
    // Another folder of ours at its name (a copy of the installation's, made by the user's tools) is
    // not emptied, only removed when empty; a drive that keeps no lasting inode numbers tells the
    // folder made by its name alone.
    if (inode && (noOwners || ((uint64_t)info.st_dev == device && (uint64_t)info.st_ino == inode)))
        if (const int32_t error = EmptyCopiesFolder(directory, leaf, info, user, kept)) return error;
    if (Sys().UnlinkAt(directory, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    const int32_t error = errno;
    if (error == EBUSY) return EXDEV;
    // On a drive that keeps no owners the folder is ours by now, so a refusal is the drive's and no
    // sign of another's folder: fusefat answers EPERM for a folder that holds something. Elsewhere
    // EPERM is a refusal (an immutable folder) and stays one.
    if (error == EPERM && noOwners) return HoldsEntries(directory, leaf) ? ENOTEMPTY : EACCES;
    return error;
}

void StorageFileOS_SetUnnamedCopies(uint32_t allowed) {
    unnamedCopies.store(allowed ? 1u : 0u);
}

int32_t StorageFileOS_CreateFile(int32_t directory, const char* leaf, int32_t* fd) {
    *fd = OpenAt(directory, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    return *fd < 0 ? errno : 0;
}

int32_t StorageFileOS_StateFolderPath(char* path, size_t size) {
    char base[PATH_MAX];
    {
        std::lock_guard<std::mutex> hold(stateLock);
        if (stateFolder[0]) snprintf(base, sizeof(base), "%s", stateFolder);
        else if (!Platform_GetModuleLogDirectory(nullptr, base, (int32_t)sizeof(base)) || base[0] != '/') return 0;
    }
    const size_t length = strlen(base);
    return snprintf(path, size, "%s%srepositories/", base, length && base[length - 1] == '/' ? "" : "/") < (int)size;
}

int32_t StorageFileOS_OpenStateFolder(uint32_t make, int32_t* fd) {
    *fd = -1;
    char path[PATH_MAX];
    int32_t error = 0;
    const char* reason = nullptr;
    if (!StorageFileOS_StateFolderPath(path, sizeof(path))) return ENOENT;
    if (Platform_OpenPrivateDirectory(path, 0, fd, &error, &reason)) return 0;
    if (error == ENOENT && make && Platform_OpenPrivateDirectory(path, 1, fd, &error, &reason)) return 0;
    return error ? error : EPERM;
}

void StorageFileOS_SetStateFolder(const char* folder) {
    std::lock_guard<std::mutex> hold(stateLock);
    snprintf(stateFolder, sizeof(stateFolder), "%s", folder ? folder : "");
}

int32_t StorageFileOS_OpenUnnamed(int32_t directory, int32_t* fd) {
    *fd = -1;
    if (!unnamedCopies.load()) return EOPNOTSUPP;
    const int file = OpenAt(directory, ".", O_TMPFILE | O_RDWR, 0600);
    if (file < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT ? EOPNOTSUPP : errno;
    *fd = file;
    return 0;
}

int32_t StorageFileOS_CopyInto(int32_t directory, const char* from, int32_t fd) {
    // The installed file, a regular file only: a link is not followed, and a FIFO's open does not
    // wait for a writer.
    StorageFileOSFolder source;
    if (const int32_t error = StorageFileOS_OpenFile(directory, from, 0, &source.Fd)) return error;
    return CopyData(source, fd);
}

int32_t StorageFileOS_KeepsNoOwners(int32_t fd) {
    struct statfs about;
    return Sys().Fstatfs(fd, &about) == 0 && Platform_KindKeepsNoOwners((uint64_t)about.f_type) ? 1 : 0;
}

int32_t StorageFileOS_SpreadCopy(int32_t fd, uint64_t size) {
    struct stat info;
    if (fstat(fd, &info) != 0) return errno;
    static const char zeros[65536] = {};
    for (uint64_t at = (uint64_t)info.st_size; at < size;) {
        const uint32_t part = size - at < sizeof(zeros) ? (uint32_t)(size - at) : (uint32_t)sizeof(zeros);
        if (const int32_t error = StorageFileOS_Append(fd, zeros, part)) return error;
        at += part;
    }
    StorageFileOSFolder fresh;
    if (const int32_t error = OpenAgain(fd, O_RDWR, &fresh.Fd)) return error == ENOENT ? 0 : error;
    int result;
    do result = Sys().Dup3(fresh, fd, O_CLOEXEC);
    while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

int32_t StorageFileOS_ReadAgain(int32_t fd, int32_t* fresh) {
    return OpenAgain(fd, O_RDONLY, fresh);
}

int32_t StorageFileOS_NameCopy(int32_t directory, int32_t fd, const char* to) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    if (Sys().LinkAt(AT_FDCWD, path, directory, to, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    // Without /proc: the descriptor itself, which needs the privilege to do so.
    return Sys().LinkAt(fd, "", directory, to, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int32_t StorageFileOS_OpenCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode, uint32_t write,
                               int32_t* fd) {
    *fd = -1;
    StorageFileOSFolder file;
    file.Fd = OpenAt(directory, leaf, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return errno == ELOOP ? EEXIST : errno;
    struct stat info;
    int32_t error = fstat(file, &info) != 0 ? errno : JudgeCopy(directory, info, device, inode);
    if (!error && !S_ISREG(info.st_mode)) error = EEXIST;
    if (error) return error;
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    *fd = std::exchange(file.Fd, -1);
    return 0;
}

int32_t StorageFileOS_IsCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode) {
    struct stat info;
    if (fstatat(directory, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return JudgeCopy(directory, info, device, inode);
}

int32_t StorageFileOS_RemoveCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode) {
    if (const int32_t error = StorageFileOS_IsCopy(directory, leaf, device, inode)) return error == ENOENT ? 0 : error;
    return Sys().UnlinkAt(directory, leaf, 0) == 0 || errno == ENOENT ? 0 : errno;
}

int32_t StorageFileOS_HoldFolder(const char* root, int32_t* fd) {
    *fd = -1;
    StorageFileOSFolder folder;
    if ((folder.Fd = OpenAt(AT_FDCWD, root, O_RDONLY | O_DIRECTORY)) < 0) return errno;
    // A lock of the folder itself: the same folder reached by another path or a bind mount is held too.
    if (flock(folder, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
    *fd = std::exchange(folder.Fd, -1);
    return 0;
}

int32_t StorageFileOS_SyncFileSystem(const char* root) {
    StorageFileOSFolder fd;
    if ((fd.Fd = OpenAt(AT_FDCWD, root, O_RDONLY | O_DIRECTORY)) < 0) return errno;
    return Sys().Syncfs(fd) == 0 ? 0 : errno;
}

int32_t StorageFileOS_SyncFileSystemOf(int32_t fd) {
    return Sys().Syncfs(fd) == 0 ? 0 : errno;
}

int32_t StorageFileOS_SyncFile(int32_t fd) {
    return Sys().Fsync(fd) == 0 ? 0 : errno;
}

int32_t StorageFileOS_SyncFolder(int32_t fd) {
    return Platform_SyncFolder(fd, Sys().Fsync, Sys().Syncfs) ? 0 : errno;
}

int32_t StorageFileOS_FreeSpace(int32_t directory, uint64_t* bytes) {
    *bytes = 0;
    struct statvfs info;
    if (fstatvfs(directory, &info) != 0) return errno;
    *bytes = (uint64_t)info.f_bavail * (uint64_t)(info.f_frsize ? info.f_frsize : info.f_bsize);
    return 0;
}

int32_t StorageFileOS_GiveUserMode(int32_t fd, const PlatformFolderVerdict& folder, uint32_t executable) {
    // Set without looking first: a copy is made private, so its mode differs but under umask 077,
    // where the change costs what the look would.
    return ChangeMode(fd, Platform_GetSharedModeIn(folder, Platform_GetUserMode(executable ? 1 : 0)) & 0777);
}

int32_t StorageFileOS_KeepPrivate(int32_t fd) {
    return ChangeMode(fd, 0600);
}

int32_t StorageFileOS_ReadAt(int32_t fd, uint64_t offset, void* buffer, uint32_t length) {
    uint8_t* at = static_cast<uint8_t*>(buffer);
    for (uint32_t done = 0; done < length;) {
        const ssize_t got = pread(fd, at + done, length - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : ERANGE;
        done += (uint32_t)got;
    }
    return 0;
}

int32_t StorageFileOS_ReadSome(int32_t fd, uint64_t offset, void* buffer, uint32_t length, uint32_t* got) {
    ssize_t read;
    do read = pread(fd, buffer, length, (off_t)offset);
    while (read < 0 && errno == EINTR);
    *got = read < 0 ? 0 : (uint32_t)read;
    return read < 0 ? errno : 0;
}

int32_t StorageFileOS_Remove(int32_t directory, const char* leaf, uint32_t isDirectory) {
    return Sys().UnlinkAt(directory, leaf, isDirectory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int32_t StorageFileOS_ClearListed(int32_t directory, const char* leaf, const char* prefix, void* user,
                                  StorageFileOSListedFunc listed) {
    ClearState s{user, listed, {}, geteuid(), true, {}};
    const size_t used = strlen(prefix);
    if (used >= kNameCapacity) return ENAMETOOLONG;
    memcpy(s.Name, prefix, used + 1);
    int32_t error = MountOf(directory, &s.Mount);
    // Judged whole first: nothing listed goes from a folder that cannot go whole, so the installed
    // manifest never lists a file removed for a change of shape that could not finish.
    if (!error) error = ClearAt(s, directory, leaf, used, 0);
    s.Dry = false;
    return error ? error : ClearAt(s, directory, leaf, used, 0);
}

int32_t StorageFileOS_SizeOf(int32_t fd, uint64_t* size) {
    struct stat info;
    if (fstat(fd, &info) != 0) return errno;
    *size = (uint64_t)info.st_size;
    return 0;
}

int32_t StorageFileOS_Append(int32_t fd, const void* bytes, uint32_t length) {
    if (lseek(fd, 0, SEEK_END) < 0) return errno;
    return StorageFileOS_AppendOpen(fd, bytes, length);
}

int32_t StorageFileOS_AppendOpen(int32_t fd, const void* bytes, uint32_t length) {
    const char* at = static_cast<const char*>(bytes);
    for (uint32_t done = 0; done < length;) {
        const ssize_t put = Sys().Write(fd, at + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        done += (uint32_t)put;
    }
    return 0;
}

int32_t StorageFileOS_ReadLink(int32_t directory, const char* leaf, char* buffer, int32_t size) {
    const ssize_t length = readlinkat(directory, leaf, buffer, (size_t)size);
    const int32_t error = length < 0 ? errno : length >= size ? ENAMETOOLONG : 0;
    buffer[error ? 0 : length] = 0;
    return error;
}

int32_t StorageFileOS_CreateLink(int32_t directory, const char* leaf, const char* target) {
    return Sys().SymlinkAt(target, directory, leaf) == 0 ? 0 : errno;
}

int32_t StorageFileOS_EnsureWritable(int32_t directory, const char* leaf) {
    struct stat info;
    if (fstatat(directory, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR)) return 0;
    return Sys().FchmodAt(directory, leaf, (info.st_mode & 07777) | S_IWUSR, 0) == 0 ? 0 : errno;
}

int32_t StorageFileOS_SetModifiedTime(int32_t fd, double seconds) {
    const double whole = std::floor(seconds);
    struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)whole, (long)((seconds - whole) * 1e9)}};
    if (times[1].tv_nsec < 0 || times[1].tv_nsec > 999999999) times[1].tv_nsec = 0;
    return Sys().Futimens(fd, times) == 0 ? 0 : errno;
}

int32_t StorageFileOS_SetExecutable(int32_t fd, uint32_t executable) {
    struct stat info;
    if (fstat(fd, &info) != 0) return errno;
    // Execute bits as the user's tools give them: the umask's say, for whoever may read.
    const mode_t run = 0111 & ~(mode_t)Platform_GetCreationMask() & ((info.st_mode & 0444) >> 2);
    const mode_t mode = executable ? ((info.st_mode & 07777) | run | S_IXUSR) : (info.st_mode & 07777) & ~(mode_t)0111;
    return mode == (info.st_mode & 07777) ? 0 : ChangeMode(fd, mode);
}

int32_t StorageFileOS_Truncate(int32_t fd, uint64_t length) {
    int result;
    do result = Sys().Ftruncate(fd, (off_t)length);
    while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    // fusefat only ever shortens a file: on a drive that keeps no owners a file of that length
    // already is left as it is, and a shorter one is grown by its last byte.
    const int error = errno;
    struct stat info;
    if (error != EPERM || fstat(fd, &info) != 0 || (uint64_t)info.st_size > length || !Platform_KeepsNoOwners(fd))
        return error;
    if ((uint64_t)info.st_size == length) return 0;
    const char zero = 0;
    return pwrite(fd, &zero, 1, (off_t)length - 1) == 1 ? 0 : errno;
}

void StorageFileOS_Close(int32_t* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

int32_t StorageFileOS_NameBelow(const char* root, const char* path, char* out, size_t size) {
    out[0] = 0;
    const char* slash = strrchr(path, '/');
    if (!slash || !slash[1] || strlen(path) >= PATH_MAX) return 0;
    char folder[PATH_MAX], real[PATH_MAX], realRoot[PATH_MAX];
    memcpy(folder, path, (size_t)(slash - path));
    folder[slash - path] = 0;
    if (!realpath(root, realRoot) || !realpath(folder[0] ? folder : "/", real)) return 0;
    size_t length = strlen(realRoot);
    while (length > 0 && realRoot[length - 1] == '/') realRoot[--length] = 0;
    if (strncmp(real, realRoot, length) != 0 || (real[length] != '/' && real[length] != 0)) return 0;
    const char* below = real[length] ? real + length + 1 : "";
    const int n = snprintf(out, size, "%s%s%s", below, below[0] ? "/" : "", slash + 1);
    if (n >= 0 && (size_t)n < size) return 1;
    out[0] = 0;
    return 0;
}
