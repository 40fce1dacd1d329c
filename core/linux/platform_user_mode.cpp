// The modes of what the program makes for its user: umask, execute bits and the group fix-up.
#include "core/linux/platform_user_mode.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/linux/platform_private_directory.h"
#include "core/runtime/log.h"

namespace {

// The mask as last read or set, or -1 before the first read. The mask is the process's and only
// changes when the process changes it, which it does through Platform_SetCreationMask alone: so it
// is read once per run, not once per file made.
std::atomic<int32_t> g_mask{-1};

uint32_t ReadCreationMask() {
    // The kernel shows the mask in /proc/self/status ("Umask:\t0022"). Setting it to read it back
    // would briefly change it for every thread, so that is only the fallback where /proc is absent.
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        ssize_t got;
        do got = read(fd, text, sizeof(text) - 1);
        while (got < 0 && errno == EINTR);
        close(fd);
        if (got > 0) {
            text[got] = 0;
            const char* line = strstr(text, "\nUmask:");
            unsigned value = 0;
            if (line && sscanf(line + 7, "%o", &value) == 1) return value & 0777;
        }
    }
    const mode_t old = umask(022);
    umask(old);
    return old & 0777;
}

} // namespace

uint32_t Platform_GetCreationMask() {
    const int32_t known = g_mask.load(std::memory_order_acquire);
    if (known >= 0) return (uint32_t)known;
    // A set that raced this read wins: its value is the newer one.
    int32_t expected = -1;
    const int32_t read = (int32_t)ReadCreationMask();
    return g_mask.compare_exchange_strong(expected, read, std::memory_order_acq_rel) ? (uint32_t)read
                                                                                      : (uint32_t)expected;
}

uint32_t Platform_SetCreationMask(uint32_t mask) {
    // Two sets at once leave the mask and its copy the same.
    static std::mutex setting;
    std::lock_guard<std::mutex> guard(setting);
    const mode_t old = umask((mode_t)(mask & 0777));
    g_mask.store((int32_t)(mask & 0777), std::memory_order_release);
    return old & 0777;
}

uint32_t Platform_GetUserMode(uint32_t executable) {
    return (executable ? 0777u : 0666u) & ~Platform_GetCreationMask();
}

uint32_t Platform_GetGivenMode(uint32_t given) {
    return given & 0777u & ~Platform_GetCreationMask();
}

uint32_t Platform_GetSharedModeIn(const PlatformFolderVerdict& folder, uint32_t mode) {
    return folder.HandsGroupDown && (mode & S_IRGRP) ? mode | S_IWGRP : mode;
}

uint32_t Platform_GetSharedMode(int32_t parent, uint32_t mode) {
    PlatformFolderVerdict folder;
    return parent >= 0 && Platform_JudgeFolder(parent, &folder) ? Platform_GetSharedModeIn(folder, mode) : mode;
}

int64_t Platform_GiveUserMode(int32_t fd, int32_t parent, uint32_t mode) {
    return Platform_ChangeModeAsKept(fd, Platform_GetSharedMode(parent, mode) & 0777);
}

int64_t Platform_KeepsNoModes(int32_t fd, int32_t error) {
    // Elsewhere these are refusals (another's file, an immutable one, a path-only descriptor the
    // system cannot change), never to be taken as kept.
    if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) return 0;
    return Platform_KeepsNoOwners(fd);
}

int64_t Platform_KeepsNoOwners(int32_t fd) {
    struct statfs about;
    return fstatfs(fd, &about) == 0 && Platform_KindKeepsNoOwners((uint64_t)about.f_type) ? 1 : 0;
}

int64_t Platform_KindKeepsNoOwners(uint64_t kind) {
    constexpr unsigned long kWithoutOwners[] = {
        0x4d44,     // FAT (msdos, vfat)
        0x2011BAB0, // exFAT
        0x5346544e, // NTFS
        0xFF534D42, // CIFS
        0xFE534D42, // SMB2
        0x517B,     // SMB
        0x65735546, // FUSE: a file system in user space says itself what it keeps
    };
    for (const unsigned long without : kWithoutOwners)
        if ((unsigned long)kind == without) return 1;
    return 0;
}

namespace {

std::atomic<bool> g_unrunnableSaid{false};

// A program written where its file system cannot make it executable is said once per run, where
// the user sees what failed (the write itself succeeds): the user learns why it will not start
// from there, and a copy of many files says it once.
void SayIfUnrunnable(int32_t fd, uint32_t mode) {
    struct stat info;
    if (!(mode & 0111) || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111)) return;
    if (g_unrunnableSaid.exchange(true)) return;
    char link[32], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = 0;
    Log_Error(
        "%s is written without its execute bits (mode %04o, not %04o): its drive keeps no Unix modes, so "
        "it cannot be run from there (said once)\n",
        path, (unsigned)(info.st_mode & 07777), (unsigned)mode);
}

} // namespace

int64_t Platform_ChangeModeAsKept(int32_t fd, uint32_t mode) {
    int result;
    do result = fchmod(fd, mode);
    while (result != 0 && errno == EINTR);
    if (result != 0 && !Platform_KeepsNoModes(fd, errno)) return 0;
    SayIfUnrunnable(fd, mode);
    errno = 0;
    return 1;
}
