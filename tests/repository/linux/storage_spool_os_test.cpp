/*
 * Checks that the OS spool opener gives back a descriptor for an unlinked regular file with mode
 * 0600, owned by the effective user, on the same device as the folder, and set close-on-exec. It
 * runs once under each setting of the unnamed-copies switch and checks that bytes written can be
 * read back. A path that is missing or that names a plain file is refused with ENOENT or ENOTDIR,
 * and the descriptor is left at -1.
 */
#include "repository/linux/storage_spool_os.h"
#include "repository/linux/storage_file_os.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Counts the folder's entries, leaving out "." and "..". A folder that cannot be opened counts as
// 0, so this alone cannot tell an empty folder from a missing one.
size_t Entries(const std::string& folder) {
    size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    while (dirent* e = dir ? readdir(dir) : nullptr) count += strcmp(e->d_name, ".") && strcmp(e->d_name, "..") ? 1 : 0;
    if (dir) closedir(dir);
    return count;
}

// Either way it is made (unnamed where the file system can, else named and unnamed at once), the
// spool is a private regular file of ours on the folder's own file system that no name reaches.
TEST(StorageSpoolOS, ASpoolIsAPrivateFileOfTheFoldersFileSystemThatNoNameReaches) {
    TempDir dir;
    struct stat folder = {};
    ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
    // Runs with the switch at 1 and then at 0, so both ways of making the spool are checked. The
    // switch is process-wide, which is why it is set back to 1 after the loop.
    for (const uint32_t unnamed : {1u, 0u}) {
        SCOPED_TRACE(unnamed);
        StorageFileOS_SetUnnamedCopies(unnamed);
        int32_t fd = -1;
        ASSERT_EQ(StorageSpoolOS_Open(dir.path().c_str(), &fd), 0);
        struct stat spool = {};
        ASSERT_EQ(fstat(fd, &spool), 0);
        EXPECT_TRUE(S_ISREG(spool.st_mode));
        EXPECT_EQ(spool.st_mode & 07777, 0600u);
        // A link count of 0, together with an empty folder below, shows that no directory entry
        // leads to the spool.
        EXPECT_EQ(spool.st_nlink, 0u);
        EXPECT_EQ(spool.st_dev, folder.st_dev);
        EXPECT_EQ(spool.st_uid, geteuid());
        EXPECT_EQ(Entries(dir.path()), 0u);
        EXPECT_EQ(write(fd, "spooled", 7), 7);
        char back[8] = {};
        EXPECT_EQ(pread(fd, back, 7, 0), 7);
        EXPECT_STREQ(back, "spooled");
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    StorageFileOS_SetUnnamedCopies(1);
}

TEST(StorageSpoolOS, AFolderThatIsNoneIsRefusedWithItsReason) {
    TempDir dir;
    const std::string file = dir.file("file");
    // Makes a plain file, so the open is tried on a path that exists but is not a folder.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    const struct {
        std::string folder;
        int32_t error;
    } rows[] = {{dir.file("missing"), ENOENT}, {file, ENOTDIR}};
    for (const auto& row : rows) {
        // Starts at 7, so the check below proves that a failed open writes -1 rather than leaving
        // the value as it was.
        int32_t fd = 7;
        EXPECT_EQ(StorageSpoolOS_Open(row.folder.c_str(), &fd), row.error) << row.folder;
        EXPECT_EQ(fd, -1);
    }
}

} // namespace
