// The HTTP storage's scratch file for a whole answer, made without a name in the temporary folder.
#include "repository/linux/storage_spool_os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int32_t StorageSpoolOS_Open(int32_t* fd, char* folder, int32_t size) {
    *fd = -1;
    const char* tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') tmp = "/tmp";
    if (size > 0) {
        strncpy(folder, tmp, (size_t)size - 1);
        folder[size - 1] = 0;
    }
    // The file is made without a name, so no entry of another account can stand in for it.
    const int file = open(tmp, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0) return errno;
    *fd = file;
    return 0;
}
