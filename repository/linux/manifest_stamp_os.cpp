// The installed manifest's state as its file's status tells it (identity, size, times).
#include "repository/linux/manifest_stamp_os.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

namespace {

// File times come from a clock that moves in ticks of a few milliseconds: a change younger than
// this may be followed by another that leaves the same times.
constexpr int64_t kSettled = 100 * 1000000LL;

int64_t Nanoseconds(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec; }

} // namespace

int32_t ManifestStampOS_Read(const char* path, ManifestStamp* stamp) {
    memset(stamp, 0, sizeof(*stamp));
    struct stat info {};
    if (stat(path, &info) != 0) return errno;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    stamp->Device = (uint64_t)info.st_dev;
    stamp->Inode = (uint64_t)info.st_ino;
    stamp->Size = (uint64_t)info.st_size;
    stamp->Modified = Nanoseconds(info.st_mtim);
    stamp->Changed = Nanoseconds(info.st_ctim);
    const int64_t latest = stamp->Changed > stamp->Modified ? stamp->Changed : stamp->Modified;
    stamp->Sure = S_ISREG(info.st_mode) && Nanoseconds(now) - latest >= kSettled ? 1 : 0;
    return 0;
}

bool ManifestStampOS_Same(const ManifestStamp& one, const ManifestStamp& two) {
    return one.Sure && two.Sure && one.Device == two.Device && one.Inode == two.Inode && one.Size == two.Size &&
           one.Modified == two.Modified && one.Changed == two.Changed;
}
