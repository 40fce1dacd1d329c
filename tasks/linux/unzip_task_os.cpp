// Descriptor-relative file making for the Unzip task (see unzip_task_os.h).
#include "tasks/linux/unzip_task_os.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

// The folder an extraction makes files or folders in, judged as the program's own folders are
// (ours, no other writer): another account's folder made first in a shared output folder, or one
// it may change, would let it replace what is extracted. Closes and answers -1 (EACCES) when refused.
int32_t Judged(int32_t fd) {
    if (fd < 0) return fd;
    int32_t error = 0;
    const char* reason = nullptr;
    if (Platform_JudgeOwnFolder(fd, &error, &reason)) return fd;
    struct stat info = {};
    fstat(fd, &info);
    const bool again = t_refusal[0] && info.st_dev == t_refusedDevice && info.st_ino == t_refusedInode;
    t_refusedDevice = info.st_dev;
    t_refusedInode = info.st_ino;
    if (!again && !Platform_GetFolderRefusal(t_refusal, (int32_t)sizeof(t_refusal))) {
        // Said before in this process: named again, shortly.
        char link[32], folder[PATH_MAX];
        String_Print(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, folder, sizeof(folder) - 1);
        folder[n > 0 ? n : 0] = 0;
        String_Print(t_refusal, sizeof(t_refusal), "The folder %s is refused: %s", folder, reason ? reason : "");
    }
    close(fd);
    errno = error;
    return -1;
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

// Opens the directory `name` below `at`, refusing links. With `made`, one that is missing is made
// and given the mode a folder the user makes gets, and recorded as the first `length` bytes of
// `relative`.
int32_t OpenChild(int32_t at, const char* name, UnzipOsFolders* made, const char* relative, uint32_t length) {
    int32_t fd = openat(at, name, kDirFlags);
    if (fd < 0 && errno == ENOENT && made) {
        // Made meanwhile by another: not ours to give a mode or remove.
        if (mkdirat(at, name, 0700) != 0) return errno == EEXIST ? Judged(openat(at, name, kDirFlags)) : -1;
        fd = openat(at, name, kDirFlags);
        // A folder that cannot be recorded would outlive a failed run: it goes at once.
        if (fd < 0 || !Record(made, fd, relative, length)) {
            if (fd >= 0) close(fd);
            unlinkat(at, name, AT_REMOVEDIR);
            return -1;
        }
        if (!Platform_GiveUserMode(fd, at, Platform_GetUserMode(1))) {
            close(fd);
            return -1;
        }
    }
    return Judged(fd);
}

void PrivateName(char* out, size_t size, uint32_t tag) {
    snprintf(out, size, ".\\unzip-%08x", tag);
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

int Rename2(int32_t parent, const char* from, const char* to, unsigned flags) {
    return (int)syscall(SYS_renameat2, parent, from, parent, to, flags);
}

} // namespace

const char* UnzipOs_LastRefusal() {
    return t_refusal;
}

int32_t UnzipOs_OpenRoot(const char* path, int32_t* base, UnzipOsFolders* made) {
    *base = -1;
    char expanded[PATH_SIZE];
    if (!Path_Resolve(path, expanded, PATH_SIZE)) return -1;
    // The output directory itself is the caller's choice and may be reached through a link; what
    // is extracted is made in it, so it is judged as every folder an entry is made in.
    int32_t fd = open(expanded, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Passed(Judged(fd));
    if (errno != ENOENT) return -1;
    int32_t at = open(expanded[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* cursor = expanded[0] == '/' ? expanded + 1 : expanded;
    char name[PATH_SIZE], below[PATH_SIZE] = "";
    size_t length = 0;
    while (at >= 0 && *cursor) {
        while (*cursor == '/') cursor++;
        if (!*cursor) break;
        if (NextComponent(&cursor, name, sizeof(name)) != 1) {
            close(at);
            return -1;
        }
        // The path below the first folder made, from the folder that holds it.
        if (*base >= 0) {
            const size_t add = strlen(name) + 1;
            memcpy(below + length, "/", 1);
            memcpy(below + length + 1, name, add);
            length += add;
        }
        int32_t next = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (*base < 0) {
                *base = dup(at);
                length = strlen(name);
                memcpy(below, name, length + 1);
            }
            // Made for the user: the mode a folder the user makes gets.
            if (*base >= 0 && mkdirat(at, name, 0700) == 0) {
                next = openat(at, name, kDirFlags);
                if (next >= 0 && (!Record(made, next, below, (uint32_t)length) ||
                                  !Platform_GiveUserMode(next, at, Platform_GetUserMode(1)))) {
                    close(next);
                    next = -1;
                }
            } else {
                next = errno == EEXIST ? openat(at, name, kDirFlags) : -1;
            }
        }
        close(at);
        at = next;
    }
    return Passed(Judged(at));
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

int32_t UnzipOs_Begin(UnzipOsFile* file, int32_t parent) {
    file->Parent = parent;
    file->Fd = -1;
    file->Item = {};
    char name[32];
    for (int attempt = 0; attempt < 16 && file->Fd < 0; attempt++) {
        file->Item.Tag = RandomTag(attempt);
        PrivateName(name, sizeof(name), file->Item.Tag);
        file->Fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file->Fd < 0 && errno != EEXIST) break;
    }
    return file->Fd >= 0 ? 1 : 0;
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
    struct stat info;
    const bool given = Platform_GiveUserMode(file->Fd, file->Parent, mode) && fstat(file->Fd, &info) == 0;
    const int closed = close(file->Fd);
    file->Fd = -1;
    if (given && closed == 0) {
        file->Item.Device = (uint64_t)info.st_dev;
        file->Item.Inode = (uint64_t)info.st_ino;
        return 1;
    }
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

int32_t UnzipOs_MakeLink(int32_t parent, const char* target, UnzipOsItem* item) {
    *item = {};
    char name[32];
    for (int attempt = 0; attempt < 16; attempt++) {
        item->Tag = RandomTag(attempt);
        PrivateName(name, sizeof(name), item->Tag);
        if (symlinkat(target, parent, name) == 0) {
            struct stat info;
            if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) return 0;
            item->Device = (uint64_t)info.st_dev;
            item->Inode = (uint64_t)info.st_ino;
            return 1;
        }
        if (errno != EEXIST) break;
    }
    return 0;
}

int32_t UnzipOs_Place(int32_t parent, UnzipOsItem* item, const char* leaf) {
    char ours[32];
    PrivateName(ours, sizeof(ours), item->Tag);
    if (!Is(parent, ours, item->Device, item->Inode)) return 0;
    struct stat there;
    if (fstatat(parent, leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return 0;
        if (Rename2(parent, ours, leaf, RENAME_NOREPLACE) == 0) return 1;
        // A file system without the flag: the name was free a moment ago in a folder only we write.
        return errno == EINVAL && renameat(parent, ours, parent, leaf) == 0 ? 1 : 0;
    }
    // An entry replaces a file or a link's name, never a directory, device, FIFO or socket.
    if (!S_ISLNK(there.st_mode) && Platform_DocumentRefusal(there.st_mode) != 0) return 0;
    item->OldDevice = (uint64_t)there.st_dev;
    item->OldInode = (uint64_t)there.st_ino;
    // Swapped, the file it replaces stays whole under our private name until the run ends.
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
    if (!aside[0] || renameat(parent, leaf, parent, aside) != 0) return 0;
    if (renameat(parent, ours, parent, leaf) != 0) {
        renameat(parent, aside, parent, leaf);
        return 0;
    }
    item->Replaced = 1;
    return 1;
}

int32_t UnzipOs_Undo(int32_t parent, UnzipOsItem* item, const char* leaf) {
    if (!Is(parent, leaf, item->Device, item->Inode)) return 0;
    char ours[32], aside[32];
    PrivateName(ours, sizeof(ours), item->Tag);
    PrivateName(aside, sizeof(aside), item->OldTag);
    if (!item->Replaced) return unlinkat(parent, leaf, 0) == 0 ? 1 : 0;
    if (!Is(parent, aside, item->OldDevice, item->OldInode)) return 0;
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
