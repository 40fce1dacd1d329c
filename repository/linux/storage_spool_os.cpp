// The HTTP storage's scratch file for a whole answer, made without a name in the folder given.
#include "repository/linux/storage_spool_os.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

#include "repository/linux/storage_file_os.h"

namespace {

// Where the file system cannot make a file without a name (FAT through FUSE, some shares): one
// made under a fresh random name, never an entry that was there, and unnamed again at once.
int32_t OpenNamedThenUnlink(int32_t directory, int32_t* fd) {
    for (int attempt = 0; attempt < 8; attempt++) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof(random), 0) != (ssize_t)sizeof(random)) return EIO;
        char name[40];
        snprintf(name, sizeof(name), ".quarvspool-%016llx", (unsigned long long)random);
        int32_t error = StorageFileOS_CreateFile(directory, name, fd);
        if (error == EEXIST) continue;
        if (!error && (error = StorageFileOS_Remove(directory, name, 0)) != 0) StorageFileOS_Close(fd);
        return error;
    }
    return EEXIST;
}

} // namespace

int32_t StorageSpoolOS_Open(const char* folder, int32_t* fd) {
    *fd = -1;
    StorageFileOSFolder directory;
    // The folder itself is opened (the name below it is never used).
    int32_t error = StorageFileOS_OpenParent(folder, "spool", 0, &directory.Fd, &directory.Leaf);
    if (!error) error = StorageFileOS_OpenUnnamed(directory, fd);
    return error == EOPNOTSUPP ? OpenNamedThenUnlink(directory, fd) : error;
}
