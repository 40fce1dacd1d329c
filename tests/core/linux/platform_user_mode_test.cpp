// What the program makes for its user takes the user's umask, the given execute bits and the group
// fix-up of a shared folder; nothing from outside sets setuid, setgid or sticky.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/linux/platform_user_mode.h"
#include "tests/support/temp_dir.h"

namespace {

// Sets the umask for one test and puts the old one back.
class ScopedMask {
public:
    explicit ScopedMask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedMask() { umask(old_); }

private:
    mode_t old_;
};

TEST(PlatformUserMode, ModesFollowTheMaskAndTheGivenBits) {
    struct Row {
        mode_t mask;
        uint32_t given;
        uint32_t file, executable, kept;
    };
    const Row rows[] = {
        {022, 04755, 0644, 0755, 0755}, {002, 02775, 0664, 0775, 0775}, {077, 01777, 0600, 0700, 0700},
        {027, 0640, 0640, 0750, 0640},  {0, 07777, 0666, 0777, 0777},
    };
    for (const Row& row : rows) {
        ScopedMask mask(row.mask);
        SCOPED_TRACE(row.mask);
        EXPECT_EQ(Platform_GetCreationMask(), (uint32_t)row.mask);
        EXPECT_EQ(Platform_GetUserMode(0), row.file);
        EXPECT_EQ(Platform_GetUserMode(1), row.executable);
        EXPECT_EQ(Platform_GetGivenMode(row.given), row.kept);
    }
}

TEST(PlatformUserMode, AFolderSharedWithItsGroupKeepsWhatIsMadeInItGroupWritable) {
    TempDir dir;
    ScopedMask mask(022);
    struct Row {
        const char* name;
        mode_t folderMode;
        uid_t owner; // (uid_t)-1: ours
        uint32_t made, given;
    };
    const Row rows[] = {
        {"own", 0755, (uid_t)-1, 0644, 0644},
        {"group", 02775, (uid_t)-1, 0644, 0664},
        {"groupExec", 0770, (uid_t)-1, 0755, 0775},
        {"others", 0755, 65534, 0644, 0664},
        {"groupPrivate", 02775, (uid_t)-1, 0600, 0600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir.file(row.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), row.folderMode), 0);
        if (row.owner != (uid_t)-1 && (geteuid() != 0 || chown(folder.c_str(), row.owner, (gid_t)-1) != 0)) continue;
        const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parent, 0);
        EXPECT_EQ(Platform_GetSharedMode(parent, row.made), row.given);
        const int fd = openat(parent, "f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Platform_GiveUserMode(fd, parent, row.made), 1);
        struct stat info;
        ASSERT_EQ(fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, row.given);
        close(fd);
        close(parent);
    }
    EXPECT_EQ(Platform_GetSharedMode(-1, 0640), 0640u);
}

} // namespace
