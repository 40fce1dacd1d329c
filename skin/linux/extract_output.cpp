// The extraction output on this platform: a descriptor on the target's directory, a new file
// made under it with O_EXCL and O_NOFOLLOW, renameat into place.
#include "skin/linux/extract_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/linux/platform_private_directory.h"
#include "core/platform/path.h"
#include "core/runtime/string.h"

namespace {

void CloseFd(int32_t* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

} // namespace

// This only resets the fields and closes nothing, so it is meant for a new output that holds no
// descriptors yet.
void ExtractOutput_Clear(ExtractOutput* output) {
    output->DirectoryFd = -1;
    output->Fd = -1;
    output->Name[0] = 0;
    output->TemporaryName[0] = 0;
}

int64_t ExtractOutput_IsOpen(const ExtractOutput* output) {
    return output->Fd >= 0 ? 1 : 0;
}

int64_t ExtractOutput_Open(ExtractOutput* output, const char* path) {
    // Opening again first drops any earlier unfinished temporary file and its directory
    // descriptor.
    ExtractOutput_Abort(output);
    char resolved[320];
    if (!path || !path[0] || !Path_Resolve(path, resolved, (int32_t)sizeof(resolved)) || !resolved[0]) return 0;
    const size_t length = strlen(resolved);
    // A path ending in a slash has no file name to create, so it is refused.
    if (resolved[length - 1] == '/') return 0;
    const char* slash = strrchr(resolved, '/');
    const char* name = slash ? slash + 1 : resolved;
    if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    char directory[320];
    // The directory is everything before the last slash: "/" when that slash comes first, and "."
    // when there is no slash at all.
    if (!slash) {
        String_CopyLength(directory, ".", (int32_t)sizeof(directory));
    } else if (slash == resolved) {
        String_CopyLength(directory, "/", (int32_t)sizeof(directory));
    } else {
        String_CopyLength(directory, resolved, (int32_t)(slash - resolved) + 1);
    }
    String_CopyLength(output->Name, name, (int32_t)sizeof(output->Name));
    // Reached as every writer reaches its folder: no link or planted folder of another account on
    // the way (the folder's mode alone is not judged).
    int32_t fd = -1, error = 0;
    const char* reason = nullptr;
    if (!Platform_OpenWriterFolder(-1, directory, 0, &fd, &error, &reason)) {
        Platform_SayFolderRefusal();
        errno = error;
        return 0;
    }
    if (!Platform_JudgeWriterFolder(fd, name)) {
        close(fd);
        return 0;
    }
    output->DirectoryFd = fd;
    // Up to 16 names are tried; only EEXIST moves on to the next one, and any other error stops at
    // once.
    for (int attempt = 0; attempt < 16; attempt++) {
        uint32_t tag = 0;
        int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (random >= 0) {
            if (read(random, &tag, sizeof(tag)) != (ssize_t)sizeof(tag)) tag = 0;
            close(random);
        }
        // Mixing in the process id and the attempt number keeps the tags different even when
        // /dev/urandom gives nothing.
        tag ^= (uint32_t)getpid() * 2654435761u + (uint32_t)attempt;
        // The name is capped at 300 characters, giving ".<name>.<8 hex digits>.part".
        snprintf(output->TemporaryName, sizeof(output->TemporaryName), ".%.300s.%08x.part", name, tag);
        do fd = openat(output->DirectoryFd, output->TemporaryName,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) break;
        if (errno != EEXIST) break;
    }
    if (fd < 0) {
        output->TemporaryName[0] = 0;
        CloseFd(&output->DirectoryFd);
        return 0;
    }
    // The mode given to openat is reduced by the umask, while fchmod sets exactly 0600.
    fchmod(fd, 0600);
    output->Fd = fd;
    return 1;
}

int64_t ExtractOutput_Write(ExtractOutput* output, const void* data, uint32_t length) {
    if (output->Fd < 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(output->Fd, bytes + done, length - done);
        // Writes interrupted by a signal are retried; short writes continue from where they
        // stopped, and a write of 0 fails.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += (uint32_t)n;
    }
    return 1;
}

int64_t ExtractOutput_Commit(ExtractOutput* output) {
    if (output->Fd < 0) return 0;
    // The data is flushed before the rename, so the final name never points at content that has
    // not reached the disk; a failed close also counts as a failure.
    bool ok = fsync(output->Fd) == 0;
    ok = close(output->Fd) == 0 && ok;
    output->Fd = -1;
    if (ok) ok = renameat(output->DirectoryFd, output->TemporaryName, output->DirectoryFd, output->Name) == 0;
    // On any failure the temporary file is removed and the existing target stays as it was.
    if (!ok) unlinkat(output->DirectoryFd, output->TemporaryName, 0);
    CloseFd(&output->DirectoryFd);
    output->TemporaryName[0] = 0;
    return ok ? 1 : 0;
}

int64_t ExtractOutput_Abort(ExtractOutput* output) {
    // The temporary file is unlinked only while a file is open, and CloseFd sets the descriptors
    // to -1, so a second Abort does nothing.
    if (output->Fd >= 0) {
        CloseFd(&output->Fd);
        unlinkat(output->DirectoryFd, output->TemporaryName, 0);
    }
    CloseFd(&output->DirectoryFd);
    output->TemporaryName[0] = 0;
    return 1;
}
