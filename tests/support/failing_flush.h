// Makes fsync of a directory fail, so that a test can see what a writer does when the flush of a
// folder fails after its rename, and counts the flushes of whole file systems (syncfs) that stand in
// for it. It stands in for the C library's fsync and syncfs in the test program that includes it
// (include it in one file of a program only); files are flushed as ever.
#pragma once

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The error fsync of a directory answers while not 0.
inline int g_directoryFlushError = 0;

extern "C" int fsync(int fd) {
    struct stat info;
    if (g_directoryFlushError && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = g_directoryFlushError;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

// Flushes of a whole file system made so far.
inline std::atomic<int> g_fileSystemFlushes{0};

extern "C" int syncfs(int fd) {
    ++g_fileSystemFlushes;
    return (int)syscall(SYS_syncfs, fd);
}

// Fails every flush of a directory with `error` while it lives.
struct FailingDirectoryFlush {
    explicit FailingDirectoryFlush(int error) { g_directoryFlushError = error; }
    ~FailingDirectoryFlush() { g_directoryFlushError = 0; }
};
