// The HTTP storage's scratch file for a whole answer, made without a name in the folder given.
#include "repository/linux/storage_spool_os.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> unnamed{1};

// Where the file system cannot make a file without a name (FAT through FUSE, some shares): one
// made under a fresh random name, never an entry that was there, and unnamed again at once.
int32_t OpenNamedThenUnlink(int directory, int32_t* fd) {
    for (int attempt = 0; attempt < 8; attempt++) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) return EIO;
        char name[40];
        snprintf(name, sizeof(name), ".quarvspool-%016llx", (unsigned long long)random);
        const int file = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0 && errno == EEXIST) continue;
        if (file < 0) return errno;
        if (unlinkat(directory, name, 0) != 0) {
            const int32_t error = errno;
            close(file);
            return error;
        }
        *fd = file;
        return 0;
    }
    return EEXIST;
}

} // namespace

void StorageSpoolOS_SetUnnamed(uint32_t allowed) { unnamed.store(allowed ? 1u : 0u); }

int32_t StorageSpoolOS_Open(const char* folder, int32_t* fd) {
    *fd = -1;
    const int directory = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return errno;
    int32_t error = 0;
    int file = -1;
    if (unnamed.load())
        file = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
    if (file >= 0)
        *fd = file;
    else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        error = OpenNamedThenUnlink(directory, fd);
    else
        error = errno;
    close(directory);
    return error;
}
