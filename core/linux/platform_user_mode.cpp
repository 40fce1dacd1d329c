// The modes of what the program makes for its user: umask, execute bits and the group fix-up.
#include "core/linux/platform_user_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

uint32_t Platform_GetCreationMask() {
    // The kernel shows the mask in /proc/self/status ("Umask:\t0022"). Setting it to read it back
    // would briefly change it for every thread, so that is only the fallback where /proc is absent.
    uint32_t mask = 0;
    bool found = false;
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
            if (line && sscanf(line + 7, "%o", &value) == 1) {
                mask = value & 0777;
                found = true;
            }
        }
    }
    if (!found) {
        const mode_t old = umask(022);
        umask(old);
        mask = old & 0777;
    }
    return mask;
}

uint32_t Platform_GetUserMode(uint32_t executable) {
    return (executable ? 0777u : 0666u) & ~Platform_GetCreationMask();
}

uint32_t Platform_GetGivenMode(uint32_t given) {
    return given & 0777u & ~Platform_GetCreationMask();
}

uint32_t Platform_GetSharedMode(int32_t parent, uint32_t mode) {
    struct stat folder;
    if (parent < 0 || fstat(parent, &folder) != 0) return mode;
    // As the tree's fix-up: only what its group may already read is opened to its writes, so a
    // private mode (umask 077) stays private in a shared folder.
    const bool shared = folder.st_uid != geteuid() || (folder.st_mode & S_IWGRP);
    if (shared && (mode & S_IRGRP)) mode |= S_IWGRP;
    return mode;
}

int64_t Platform_GiveUserMode(int32_t fd, int32_t parent, uint32_t mode) {
    const mode_t wanted = Platform_GetSharedMode(parent, mode) & 0777;
    int result;
    do result = fchmod(fd, wanted);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 1 : 0;
}
