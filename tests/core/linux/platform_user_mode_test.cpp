// What the program makes for its user takes the user's umask, the given execute bits and group
// write where its folder hands its group down; nothing from outside sets setuid, setgid or sticky;
// a mode a drive without Unix modes cannot keep is no failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/linux/platform_user_mode.h"
#include "tests/support/temp_dir.h"

namespace {

// Sets the umask for one test and puts the old one back.
class ScopedMask {
  public:
    explicit ScopedMask(mode_t mask) : old_(Platform_SetCreationMask(mask)) {}
    ~ScopedMask() { Platform_SetCreationMask(old_); }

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

// Group write is added only where the folder hands its group down: the new item takes the
// folder's group (set-group-ID, or the user's own group) and that group may write into it (by
// the mode, or the access list's group entry), and the folder is not sticky. Judged by a user
// whose primary group is shared (users), a member of a second group (nogroup): root would make
// every folder its own and mask the cases.
TEST(PlatformUserMode, GroupWriteOnlyWhereTheFolderHandsItsGroupDown) {
    if (geteuid() != 0) GTEST_SKIP() << "the user and groups of the rows can only be taken on by root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    constexpr uid_t kUser = 65534;
    constexpr gid_t kShared = 100, kSecond = 65534;
    // An access list letting the user in (owner rwx, the user and `more` users after it rwx, the
    // owning group `group`, mask rwx, others r-x), as the kernel keeps it.
    const auto letIn = [](const std::string& folder, int more, uint16_t group) {
        std::vector<uint32_t> list = {2};
        const auto add = [&list](uint16_t tag, uint16_t rights, uint32_t id) {
            list.push_back(tag | (uint32_t)rights << 16);
            list.push_back(id);
        };
        add(0x01, 7, (uint32_t)-1);
        for (int i = 0; i <= more; i++) add(0x02, 7, kUser + (uint32_t)i);
        add(0x04, group, (uint32_t)-1);
        add(0x10, 7, (uint32_t)-1);
        add(0x20, 5, (uint32_t)-1);
        return setxattr(folder.c_str(), "system.posix_acl_access", list.data(), list.size() * 4, 0) == 0;
    };
    struct Row {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t folderMode;
        uint32_t made, given;
        int more = -1; // no access list; else one for the user and this many more users
        uint16_t groupRights = 5;
    };
    const Row rows[] = {
        {"own", kUser, kShared, 0755, 0644, 0644},
        {"own shared with its group", kUser, kShared, 0775, 0644, 0664},
        {"set-group-ID of the user's group", 0, kShared, 02775, 0644, 0664},
        {"set-group-ID of a second group", 0, kSecond, 02775, 0755, 0775},
        {"set-group-ID, private item", 0, kShared, 02775, 0600, 0600},
        {"sticky of the user's group", 0, kShared, 01777, 0644, 0644},
        {"sticky of root's group", 0, 0, 01777, 0644, 0644},
        {"another group's, not set-group-ID", 0, kSecond, 0775, 0644, 0644},
        {"only every user may write", 0, 0, 02757, 0644, 0644},
        {"the user through an access list", 0, kShared, 0755, 0644, 0644, 0},
        {"an access list letting the group write", 0, kShared, 02755, 0644, 0664, 0, 7},
        {"an access list too long to read whole", 0, kShared, 02755, 0644, 0644, 40, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir.file(row.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(folder.c_str(), row.folderMode), 0);
        if (row.more >= 0) {
            ASSERT_TRUE(letIn(folder, row.more, row.groupRights));
        }
        const gid_t second[] = {kSecond};
        const pid_t pid = fork();
        if (pid == 0) {
            umask(022);
            if (setgroups(1, second) != 0 || setgid(kShared) != 0 || setuid(kUser) != 0) _exit(10);
            const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) _exit(11);
            if (Platform_GetSharedMode(parent, row.made) != row.given) _exit(12);
            const int fd = openat(parent, "f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            struct stat info;
            if (fd < 0 || Platform_GiveUserMode(fd, parent, row.made) != 1 || fstat(fd, &info) != 0)
                _exit(13);
            _exit((info.st_mode & 07777) == row.given ? 0 : 14);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << WEXITSTATUS(status);
    }
    EXPECT_EQ(Platform_GetSharedMode(-1, 0640), 0640u);
}

// A drive that keeps no Unix modes answers a mode change with EPERM, ENOSYS or EOPNOTSUPP: that
// is no failure there, and the same answers elsewhere are.
TEST(PlatformUserMode, AModeOnlyADriveWithoutModesRefusesIsTakenAsKept) {
    TempDir dir;
    const int fd = open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const int error : {EPERM, ENOSYS, EOPNOTSUPP, EACCES, EROFS})
        EXPECT_EQ(Platform_KeepsNoModes(fd, error), 0);
    EXPECT_EQ(Platform_ChangeModeAsKept(fd, 0640), 1);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    close(fd);
    errno = 0;
    EXPECT_EQ(Platform_ChangeModeAsKept(-1, 0640), 0);
    EXPECT_EQ(errno, EBADF);
}

// On a FAT drive (fusefat) those three answers are what it says of a mode it cannot keep; any other
// answer there is still a failure.
TEST(PlatformUserMode, OnADriveWithoutModesOnlyItsOwnAnswersAreTakenAsKept) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts need root";
    TempDir dir;
    const std::string image = dir.file("fat.img"), mount = dir.file("fat");
    ASSERT_EQ(std::system(("truncate -s 8M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null").c_str()), 0);
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    if (std::system(("fusefat -o rw+ '" + image + "' '" + mount + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "fusefat cannot mount";
    const int fd = open((mount + "/f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    for (const int error : {EPERM, ENOSYS, EOPNOTSUPP})
        EXPECT_EQ(Platform_KeepsNoModes(fd, error), 1) << error;
    for (const int error : {EACCES, EROFS, EIO, EINVAL})
        EXPECT_EQ(Platform_KeepsNoModes(fd, error), 0) << error;
    EXPECT_EQ(Platform_ChangeModeAsKept(fd, 0640), 1);
    if (fd >= 0) close(fd);
    umount2(mount.c_str(), MNT_DETACH);
}

} // namespace
