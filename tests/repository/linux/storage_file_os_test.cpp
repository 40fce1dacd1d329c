#include "repository/linux/storage_file_os.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/linux/platform_private_directory.h"
#include "core/runtime/memory.h"
#include "repository/storage_state.h"
#include "tests/support/platform_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

// The making's calls through the table, counted from 1; from call `failFrom` on, each fails with
// `error` without acting (`once`: only that call fails), as a failure or a kill at that call leaves
// the disk. `noUnnamed` has the file system make no unnamed file.
std::atomic<long> g_calls{0}, g_failFrom{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_once{false}, g_noUnnamed{false};
// What has not lasted yet: bytes written since the last flush, a name given since the folder's.
std::atomic<bool> g_unflushed{false}, g_nameUnflushed{false}, g_namedUnflushedBytes{false};

bool Fails() {
    const long call = ++g_calls;
    const long from = g_failFrom.load();
    if (from > 0 && (g_once ? call == from : call >= from)) {
        errno = g_error.load();
        return true;
    }
    return false;
}
int OpenAt(int directory, const char* name, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && g_noUnnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return Fails() ? -1 : StorageFileOS_SystemCalls()->OpenAt(directory, name, flags, mode);
}
ssize_t Write(int fd, const void* bytes, size_t length) {
    if (Fails()) return -1;
    g_unflushed = true;
    return StorageFileOS_SystemCalls()->Write(fd, bytes, length);
}
int Fsync(int fd) {
    if (Fails()) return -1;
    const int answer = StorageFileOS_SystemCalls()->Fsync(fd);
    if (answer == 0) g_unflushed = g_nameUnflushed = false;
    return answer;
}
int RenameAt(int directory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    if (Fails()) return -1;
    const int answer = StorageFileOS_SystemCalls()->RenameAt(directory, from, toDirectory, to, flags);
    if (answer == 0) {
        g_namedUnflushedBytes = g_namedUnflushedBytes || g_unflushed;
        g_nameUnflushed = true;
    }
    return answer;
}
int Truncate(int fd, off_t length) {
    return Fails() ? -1 : StorageFileOS_SystemCalls()->Ftruncate(fd, length);
}
int UnlinkAt(int directory, const char* name, int flags) {
    return Fails() ? -1 : StorageFileOS_SystemCalls()->UnlinkAt(directory, name, flags);
}

class StateRecordTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string base = dir.path() + "/state/";
    std::string folder = base + "repositories/";
    std::string file = folder + "abc.state";

    void SetUp() override {
        StorageFileOS_SetStateFolder(base.c_str());
        static StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.OpenAt = OpenAt;
        calls.Write = Write;
        calls.Fsync = Fsync;
        calls.RenameAt = RenameAt;
        calls.UnlinkAt = UnlinkAt;
        calls.Ftruncate = Truncate;
        StorageFileOS_SetCalls(&calls);
    }
    void TearDown() override {
        StorageFileOS_SetCalls(nullptr);
        StorageFileOS_SetStateFolder(nullptr);
    }
    // The record as a run reads it: its bytes, or "" with the answer in *answer.
    std::string Read(int32_t* answer = nullptr) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        const int32_t got = StorageState_Read("abc.state", 1 << 20, &bytes, &length);
        if (answer) *answer = got;
        std::string text = got == 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
        if (bytes) Memory_Free(bytes, (size_t)length + 1);
        return text;
    }
    // What the folder holds but the record: nothing, or its scratch.
    std::string Others() {
        std::string names;
        if (DIR* listing = opendir(folder.c_str())) {
            while (const dirent* entry = readdir(listing))
                if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..") && strcmp(entry->d_name, "abc.state") &&
                    strcmp(entry->d_name, "abc.state~"))
                    names += std::string(entry->d_name) + " ";
            closedir(listing);
        }
        return names;
    }
};

// The state folder is made 0700 in a private walk, the record 0600; its bytes, then its name, last
// before the write answers; written again, it is replaced whole; with nothing, it goes.
TEST_F(StateRecordTest, IsWrittenWholePrivateAndLasting) {
    ASSERT_EQ(StorageState_Write("abc.state", "first", 5), 0);
    EXPECT_FALSE(g_namedUnflushedBytes.load());
    EXPECT_FALSE(g_nameUnflushed.load());
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Read(), "first");
    ASSERT_EQ(StorageState_Write("abc.state", "second, longer", 14), 0);
    EXPECT_EQ(Read(), "second, longer");
    EXPECT_EQ(Others(), "");
    EXPECT_NE(stat((file + "~").c_str(), &info), 0);
    ASSERT_EQ(StorageState_Write("abc.state", nullptr, 0), 0);
    int32_t answer = 0;
    EXPECT_EQ(Read(&answer), "");
    EXPECT_EQ(answer, ENOENT);
    EXPECT_EQ(StorageState_Write("abc.state", nullptr, 0), 0);
}

// Each call of a write failed (EIO, ENOSPC) or cut: the record is the one before or the one written,
// whole, never part of either; a failure is answered; the next write succeeds over any scratch left.
TEST_F(StateRecordTest, AFailedOrCutWriteLeavesTheRecordBeforeOrAfterWhole) {
    const std::string before = "before", after = "after, which is longer";
    g_calls = 0;
    ASSERT_EQ(StorageState_Write("abc.state", before.data(), (uint32_t)before.size()), 0);
    g_calls = 0;
    ASSERT_EQ(StorageState_Write("abc.state", after.data(), (uint32_t)after.size()), 0);
    const long total = g_calls.load();
    ASSERT_GE(total, 5);
    for (long at = 1; at <= total; at++) {
        for (const auto& [error, once] : {std::pair{EIO, true}, std::pair{ENOSPC, true}, std::pair{EIO, false}}) {
            SCOPED_TRACE("call " + std::to_string(at) + " " + strerror(error) + (once ? "" : " cut"));
            g_failFrom = 0;
            ASSERT_EQ(StorageState_Write("abc.state", before.data(), (uint32_t)before.size()), 0);
            g_calls = 0;
            g_error = error;
            g_once = once;
            g_failFrom = at;
            const int32_t answer = StorageState_Write("abc.state", after.data(), (uint32_t)after.size());
            g_failFrom = 0;
            const std::string stands = Read();
            // Every call of the write is part of it: a failed one, the folder's flush too, fails it.
            EXPECT_EQ(answer, error);
            EXPECT_TRUE(stands == before || stands == after) << stands;
            // The record's name never led to bytes that had not lasted.
            EXPECT_FALSE(g_namedUnflushedBytes.load());
            ASSERT_EQ(StorageState_Write("abc.state", after.data(), (uint32_t)after.size()), 0);
            EXPECT_EQ(Read(), after);
            EXPECT_EQ(Others(), "");
        }
    }
}

// A write that fails at any one call leaves no scratch behind in the state folder: what it made
// under the scratch name goes with the failure, not with the next write.
TEST_F(StateRecordTest, AFailedWriteLeavesNoScratch) {
    const std::string before = "before", after = "after";
    g_failFrom = 0;
    ASSERT_EQ(StorageState_Write("abc.state", before.data(), (uint32_t)before.size()), 0);
    g_calls = 0;
    ASSERT_EQ(StorageState_Write("abc.state", after.data(), (uint32_t)after.size()), 0);
    const long total = g_calls.load();
    for (long at = 1; at <= total; at++) {
        SCOPED_TRACE("call " + std::to_string(at));
        g_calls = 0;
        g_error = EIO;
        g_once = true;
        g_failFrom = at;
        EXPECT_EQ(StorageState_Write("abc.state", before.data(), (uint32_t)before.size()), EIO);
        g_failFrom = 0;
        EXPECT_NE(access((file + "~").c_str(), F_OK), 0);
        const std::string stands = Read();
        EXPECT_TRUE(stands == before || stands == after) << stands;
    }
}

// A record is read whole up to the bound asked and no further: one longer is refused (EFBIG),
// nothing of it handed back.
TEST_F(StateRecordTest, IsReadWholeToTheBoundAndRefusedPastIt) {
    ASSERT_EQ(StorageState_Write("abc.state", "0123456789", 10), 0);
    for (const auto& [bound, expected] : {std::pair{10ull, 0}, std::pair{9ull, EFBIG}, std::pair{0ull, EFBIG}}) {
        SCOPED_TRACE(bound);
        uint8_t* bytes = nullptr;
        uint32_t length = 7;
        EXPECT_EQ(StorageState_Read("abc.state", bound, &bytes, &length), expected);
        EXPECT_EQ(bytes != nullptr, expected == 0);
        EXPECT_EQ(length, expected == 0 ? 10u : 0u);
        if (bytes) Memory_Free(bytes, (size_t)length + 1);
    }
}

// An installation's identity is its folder's, not its path's or its drive's: the same folder reached
// again has the same one, another folder on the same drive (one moved to the path) another.
TEST_F(StateRecordTest, AnInstallationsIdentityIsItsFolders) {
    ASSERT_EQ(mkdir((dir.path() + "/one").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.path() + "/two").c_str(), 0700), 0);
    auto identity = [&](const std::string& path) {
        char text[STORAGE_STATE_IDENTITY_SIZE] = "";
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(StorageState_Identity(fd, text, (int32_t)sizeof(text)), 0);
        if (fd >= 0) close(fd);
        return std::string(text);
    };
    const std::string one = identity(dir.path() + "/one");
    EXPECT_NE(one, "");
    EXPECT_EQ(identity(dir.path() + "/one/"), one);
    EXPECT_NE(identity(dir.path() + "/two"), one);
    ASSERT_EQ(rename((dir.path() + "/one").c_str(), (dir.path() + "/old").c_str()), 0);
    ASSERT_EQ(rename((dir.path() + "/two").c_str(), (dir.path() + "/one").c_str()), 0);
    EXPECT_NE(identity(dir.path() + "/one"), one);
    EXPECT_EQ(identity(dir.path() + "/old"), one);
}

// A state folder another account could write into, or one of another's, holds no record: it is
// refused, and nothing is written or read there.
TEST_F(StateRecordTest, AFolderOthersMayWriteHoldsNoRecord) {
    ASSERT_EQ(StorageState_Write("abc.state", "ours", 4), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    int32_t answer = 0;
    EXPECT_EQ(Read(&answer), "");
    EXPECT_NE(answer, 0);
    EXPECT_NE(StorageState_Write("abc.state", "theirs", 6), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(Read(), "ours");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_NE(StorageState_Write("abc.state", "theirs", 6), 0);
        EXPECT_EQ(Read(&answer), "");
        EXPECT_NE(answer, 0);
    }
}

// The identity of what an open descriptor or a name reaches: device and inode, or 0 when nothing.
ino_t InodeOf(int fd) {
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 ? info.st_ino : 0;
}
ino_t InodeAt(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}
int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) count++;
        closedir(d);
    }
    return count;
}

// A folder kept for a run is the one a walk from the root finds: a second use reaches the same
// folder, one removed and made anew is walked again, and a run that starts after the folder was
// replaced by a link or a file finds the link (ELOOP) or the file (ENOTDIR) as a walk does; one
// moved away within a run keeps receiving its files, as an open file's folder does.
TEST(StorageFileOSFolders, AKeptFolderIsTheOneAWalkFinds) {
    struct Row {
        const char* name;
        const char* change; // shell commands run in the root between the two uses
        bool newRun;         // the run starts again (the kept folders are forgotten) before the second
        int32_t error;       // of the second use
        const char* reached; // the folder the second use reaches, by its name now
    };
    const Row rows[] = {
        {"nothing changed", "true", false, 0, "a/b"},
        {"nothing changed, a new run", "true", true, 0, "a/b"},
        {"removed and made anew", "rm -r a/b && mkdir a/b", false, 0, "a/b"},
        {"its parent removed and made anew", "rm -r a && mkdir -p a/b", false, 0, "a/b"},
        {"replaced by a link, a new run", "mv a/b moved && ln -s ../elsewhere a/b", true, ELOOP, nullptr},
        {"its parent replaced by a link, a new run", "mv a moved && ln -s elsewhere a", true, ELOOP, nullptr},
        {"replaced by a file, a new run", "mv a/b moved && touch a/b", true, ENOTDIR, nullptr},
        {"removed, a link in its place", "rm -r a/b && ln -s ../elsewhere a/b", false, ELOOP, nullptr},
        {"moved away within the run", "mv a/b moved && mkdir a/b", false, 0, "moved"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string root = dir.path() + "/";
        ASSERT_EQ(system(("cd '" + root + "' && mkdir -p a/b elsewhere").c_str()), 0);
        StorageFileOSFolders* folders = nullptr;
        StorageFileOS_FoldersCreate(&folders);
        int32_t first = -1, second = -1;
        const char* leaf = nullptr;
        ASSERT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), "a/b/f1", &first, &leaf), 0);
        EXPECT_STREQ(leaf, "f1");
        EXPECT_EQ(InodeOf(first), InodeAt(root + "a/b"));
        ASSERT_EQ(system(("cd '" + root + "' && " + row.change).c_str()), 0);
        if (row.newRun) StorageFileOS_FoldersForget(&folders, 0);
        EXPECT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), "a/b/f2", &second, &leaf), row.error);
        if (row.reached) {
            EXPECT_STREQ(leaf, "f2");
            EXPECT_EQ(InodeOf(second), InodeAt(root + row.reached));
        } else {
            EXPECT_EQ(second, -1);
        }
        // Nothing was made in the folder the link leads to.
        EXPECT_EQ(system(("test -z \"$(ls -A '" + root + "elsewhere')\"").c_str()), 0);
        StorageFileOS_Close(&first);
        StorageFileOS_Close(&second);
        StorageFileOS_FoldersForget(&folders, 1);
        EXPECT_EQ(folders, nullptr);
    }
}

// A kept folder is judged once for its run (Platform_JudgeFolder): a change of its mode shows once
// the folder is walked anew, as one removed and made again is, or in the next run.
TEST(StorageFileOSFolders, AKeptFolderIsJudgedOncePerRun) {
    TempDir dir;
    const std::string root = dir.path() + "/";
    ASSERT_EQ(system(("cd '" + root + "' && mkdir -p a/b && chmod 0755 a/b").c_str()), 0);
    StorageFileOSFolders* folders = nullptr;
    StorageFileOS_FoldersCreate(&folders);
    // Whether every user may write into a/b, as the kept folder's verdict says: -1 where none came.
    const auto everyone = [&](const char* name) {
        int32_t fd = -1;
        const char* leaf = nullptr;
        PlatformFolderVerdict verdict{};
        uint32_t judged = 7;
        EXPECT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), name, &fd, &leaf, nullptr, &verdict, &judged), 0);
        StorageFileOS_Close(&fd);
        return judged ? (int)verdict.Everyone : -1;
    };
    const struct {
        const char* change;
        bool newRun;
        int everyone;
    } rows[] = {
        {"true", false, 0},
        {"chmod 0777 a/b", false, 0},
        {"true", true, 1},
        {"chmod 0755 a/b", false, 1},
        {"rm -r a/b && mkdir a/b && chmod 0755 a/b", false, 0},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(system(("cd '" + root + "' && " + row.change).c_str()), 0);
        if (row.newRun) StorageFileOS_FoldersForget(&folders, 0);
        EXPECT_EQ(everyone("a/b/f"), row.everyone) << row.change;
    }
    // A name the set does not keep (too long for it) is walked and judged by the caller.
    int32_t fd = -1;
    const char* leaf = nullptr;
    PlatformFolderVerdict verdict{};
    uint32_t judged = 7;
    EXPECT_NE(StorageFileOS_OpenParentKept(folders, root.c_str(), (std::string(5000, 'x')).c_str(), &fd, &leaf,
                                           nullptr, &verdict, &judged),
              0);
    EXPECT_EQ(judged, 0u);
    StorageFileOS_Close(&fd);
    StorageFileOS_FoldersForget(&folders, 1);
}

// A run through many folders keeps a bounded number of descriptors, and none once it is forgotten;
// each answer is the caller's own to close, and a file at the root needs no folder below it.
TEST(StorageFileOSFolders, KeepsABoundedNumberOfDescriptors) {
    TempDir dir;
    const std::string root = dir.path() + "/";
    ASSERT_EQ(system(("cd '" + root + "' && mkdir -p $(seq -f d%g/e 1 40)").c_str()), 0);
    const int before = OpenDescriptors();
    StorageFileOSFolders* folders = nullptr;
    StorageFileOS_FoldersCreate(&folders);
    for (int pass = 0; pass < 3; pass++)
        for (int i = 1; i <= 40; i++) {
            const std::string name = "d" + std::to_string(i) + "/e/f";
            int32_t fd = -1;
            const char* leaf = nullptr;
            ASSERT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), name.c_str(), &fd, &leaf), 0) << name;
            EXPECT_EQ(InodeOf(fd), InodeAt(root + "d" + std::to_string(i) + "/e")) << name;
            StorageFileOS_Close(&fd);
            EXPECT_LE(OpenDescriptors() - before, 8) << name;
        }
    int32_t top = -1;
    const char* leaf = nullptr;
    // A kept folder is not taken for its parent, whose name begins its own.
    ASSERT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), "d40/f", &top, &leaf), 0);
    EXPECT_EQ(InodeOf(top), InodeAt(root + "d40"));
    StorageFileOS_Close(&top);
    ASSERT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), "f", &top, &leaf), 0);
    EXPECT_EQ(InodeOf(top), InodeAt(dir.path()));
    EXPECT_STREQ(leaf, "f");
    StorageFileOS_Close(&top);
    EXPECT_EQ(StorageFileOS_OpenParentKept(folders, root.c_str(), "", &top, &leaf), ENAMETOOLONG);
    // The same folder names below another root are that root's folders.
    TempDir other;
    ASSERT_EQ(system(("mkdir -p '" + other.path() + "/d39/e'").c_str()), 0);
    ASSERT_EQ(StorageFileOS_OpenParentKept(folders, (other.path() + "/").c_str(), "d39/e/f", &top, &leaf), 0);
    EXPECT_EQ(InodeOf(top), InodeAt(other.path() + "/d39/e"));
    StorageFileOS_Close(&top);
    StorageFileOS_FoldersForget(&folders, 0);
    EXPECT_EQ(OpenDescriptors(), before);
    StorageFileOS_FoldersForget(&folders, 1);
}

// A copies folder's removal takes what is not kept in it first (everything there is the run's). On
// a drive that keeps no owners it answers what the folder is, not what the drive calls its refusal:
// one that holds something is ENOTEMPTY where the folder's removal answers EPERM (as fusefat does),
// and an empty one refused so is EACCES; neither goes. Elsewhere EPERM is a refusal (an immutable
// folder) and stays one, whatever the folder holds.
int RefusedRemoval(int directory, const char* name, int flags) {
    if (flags & AT_REMOVEDIR) {
        errno = EPERM;
        return -1;
    }
    return StorageFileOS_SystemCalls()->UnlinkAt(directory, name, flags);
}
int FuseKind(int fd, struct statfs* about) {
    const int answer = StorageFileOS_SystemCalls()->Fstatfs(fd, about);
    if (answer == 0) about->f_type = 0x65735546;
    return answer;
}

TEST(StorageFileOSCopiesFolder, ARefusedRemovalIsToldByWhatTheFolderHoldsOnlyOnADriveWithoutOwners) {
    TempDir dir;
    ASSERT_EQ(system(("cd '" + dir.path() + "' && mkdir -p full/d empty && touch full/copy full/stray").c_str()), 0);
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    const auto keepCopy = +[](void*, const char* name) { return strcmp(name, "copy") == 0; };
    struct stat full;
    ASSERT_EQ(stat((dir.path() + "/full").c_str(), &full), 0);
    // Another folder than the one made is not emptied.
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "full", full.st_dev, full.st_ino + 1, nullptr, keepCopy), ENOTEMPTY);
    EXPECT_EQ(access((dir.path() + "/full/stray").c_str(), F_OK), 0);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "full", full.st_dev, full.st_ino, nullptr, keepCopy), ENOTEMPTY);
    EXPECT_NE(access((dir.path() + "/full/stray").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir.path() + "/full/d").c_str(), F_OK), 0);
    static StorageFileOSCalls refused = *StorageFileOS_SystemCalls();
    refused.UnlinkAt = RefusedRemoval;
    StorageFileOS_SetCalls(&refused);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "full", full.st_dev, full.st_ino, nullptr, keepCopy), EPERM);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "empty"), EPERM);
    static StorageFileOSCalls withoutOwners = refused;
    withoutOwners.Fstatfs = FuseKind;
    StorageFileOS_SetCalls(&withoutOwners);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "full", full.st_dev, full.st_ino, nullptr, keepCopy), ENOTEMPTY);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "empty"), EACCES);
    StorageFileOS_SetCalls(nullptr);
    EXPECT_EQ(access((dir.path() + "/full/copy").c_str(), F_OK), 0);
    // A folder the system itself keeps from removal, where the drive can make one.
    if (system(("chattr +i '" + dir.path() + "/empty' 2>/dev/null").c_str()) == 0) {
        EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "empty"), EPERM);
        EXPECT_EQ(system(("chattr -i '" + dir.path() + "/empty'").c_str()), 0);
    }
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "empty"), 0);
    EXPECT_NE(access((dir.path() + "/empty").c_str(), F_OK), 0);
    close(top);
}

namespace {

// MkdirAt that, once `g_swapTo` is set, moves the folder it made there and leaves another
// account's folder at its name: what a folder where others make names allows between two calls.
std::string g_swapTo;
int MkdirSwapped(int directory, const char* name, mode_t mode) {
    const int made = StorageFileOS_SystemCalls()->MkdirAt(directory, name, mode);
    if (made != 0 || g_swapTo.empty()) return made;
    if (renameat(directory, name, AT_FDCWD, g_swapTo.c_str()) != 0 || mkdirat(directory, name, 0700) != 0 ||
        fchownat(directory, name, 65534, 65534, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return 0;
}

} // namespace

// The copies folder is private whatever the umask, held by its descriptor; a name taken is refused,
// and so is another account's folder standing at the name once it was made.
TEST(StorageFileOSCopiesFolder, IsMadePrivateAndNeverTakesAnothersFolderForIt) {
    TempDir dir;
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    const mode_t was = umask(0);
    int32_t fd = -1;
    const int32_t made = StorageFileOS_MakeCopiesFolder(top, "copies1", &fd);
    umask(was);
    ASSERT_EQ(made, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(InodeAt(dir.path() + "/copies1"), info.st_ino);
    close(fd);
    EXPECT_EQ(StorageFileOS_MakeCopiesFolder(top, "copies1", &fd), EEXIST);
    EXPECT_EQ(fd, -1);
    if (geteuid() == 0) {
        static StorageFileOSCalls swapped = *StorageFileOS_SystemCalls();
        swapped.MkdirAt = MkdirSwapped;
        g_swapTo = dir.path() + "/moved";
        StorageFileOS_SetCalls(&swapped);
        EXPECT_EQ(StorageFileOS_MakeCopiesFolder(top, "copies2", &fd), EEXIST);
        StorageFileOS_SetCalls(nullptr);
        g_swapTo.clear();
        EXPECT_EQ(fd, -1);
        ASSERT_EQ(lstat((dir.path() + "/copies2").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
    }
    close(top);
}

// A copy on record is the regular file of this account that the record names, reached by that name
// alone: another file at its name, the recorded file with a second name elsewhere, or with another
// owner, is not it: neither opened nor removed as it, and left where it stands.
TEST(StorageFileOSCopy, IsTheRecordedFileOfThisAccountByThatNameAlone) {
    TempDir dir;
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    ASSERT_EQ(system(("cd '" + dir.path() + "' && echo copy > copy && echo other > other").c_str()), 0);
    struct stat copy;
    ASSERT_EQ(lstat((dir.path() + "/copy").c_str(), &copy), 0);
    const uint64_t device = copy.st_dev, inode = copy.st_ino;
    EXPECT_EQ(StorageFileOS_IsCopy(top, "copy", device, inode), 0);
    int32_t fd = -1;
    EXPECT_EQ(StorageFileOS_IsCopy(top, "other", device, inode), EEXIST);
    EXPECT_EQ(StorageFileOS_OpenCopy(top, "other", device, inode, 1, &fd), EEXIST);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(StorageFileOS_RemoveCopy(top, "other", device, inode), EEXIST);
    EXPECT_EQ(access((dir.path() + "/other").c_str(), F_OK), 0);
    ASSERT_EQ(linkat(top, "copy", top, "snapshot", 0), 0);
    EXPECT_EQ(StorageFileOS_IsCopy(top, "copy", device, inode), EEXIST);
    EXPECT_EQ(StorageFileOS_OpenCopy(top, "copy", device, inode, 1, &fd), EEXIST);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(StorageFileOS_RemoveCopy(top, "copy", device, inode), EEXIST);
    EXPECT_EQ(ReadFile(dir.path() + "/copy"), "copy\n");
    ASSERT_EQ(unlinkat(top, "snapshot", 0), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(fchownat(top, "copy", 65534, 65534, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(StorageFileOS_IsCopy(top, "copy", device, inode), EPERM);
        EXPECT_EQ(StorageFileOS_RemoveCopy(top, "copy", device, inode), EPERM);
        EXPECT_EQ(ReadFile(dir.path() + "/copy"), "copy\n");
        ASSERT_EQ(fchownat(top, "copy", geteuid(), getegid(), AT_SYMLINK_NOFOLLOW), 0);
    }
    EXPECT_EQ(StorageFileOS_OpenCopy(top, "copy", device, inode, 0, &fd), 0);
    EXPECT_EQ(InodeOf(fd), copy.st_ino);
    if (fd >= 0) close(fd);
    EXPECT_EQ(StorageFileOS_RemoveCopy(top, "copy", device, inode), 0);
    EXPECT_NE(access((dir.path() + "/copy").c_str(), F_OK), 0);
    close(top);
}

// Emptying the copies folder made leaves a file with a second name elsewhere (a snapshot of the
// installation by hard links): it is no longer the run's alone, and the folder stays with it.
TEST(StorageFileOSCopiesFolder, LeavesAFileWithASecondNameElsewhere) {
    TempDir dir;
    ASSERT_EQ(system(("cd '" + dir.path() + "' && mkdir copies && echo a > copies/a && echo b > copies/b && " +
                      "ln copies/b snapshot-b").c_str()), 0);
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    struct stat made;
    ASSERT_EQ(stat((dir.path() + "/copies").c_str(), &made), 0);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "copies", made.st_dev, made.st_ino), ENOTEMPTY);
    EXPECT_NE(access((dir.path() + "/copies/a").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(dir.path() + "/copies/b"), "b\n");
    ASSERT_EQ(unlink((dir.path() + "/snapshot-b").c_str()), 0);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "copies", made.st_dev, made.st_ino), 0);
    EXPECT_NE(access((dir.path() + "/copies").c_str(), F_OK), 0);
    close(top);
}

// Nothing is emptied or removed across a mount on the copies folder, not even one of the very
// folder onto itself, which keeps its identity: EXDEV, and what the mount shows stays. Needs root.
TEST(StorageFileOSCopiesFolder, NothingIsRemovedAcrossAMountOnIt) {
    TempDir dir;
    const std::string copies = dir.path() + "/copies";
    ASSERT_EQ(system(("mkdir '" + copies + "' && echo a > '" + copies + "/a'").c_str()), 0);
    if (system(("mount --bind '" + copies + "' '" + copies + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount here";
    struct Unmount {
        std::string point;
        ~Unmount() { EXPECT_EQ(system(("umount '" + point + "'").c_str()), 0); }
    } unmount{copies};
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    struct stat made;
    ASSERT_EQ(lstat(copies.c_str(), &made), 0);
    EXPECT_EQ(StorageFileOS_RemoveCopiesFolder(top, "copies", made.st_dev, made.st_ino), EXDEV);
    EXPECT_EQ(ReadFile(copies + "/a"), "a\n");
    close(top);
}

// The folders a walk makes on the way to a file of the user's take the mode the user's mkdir gives
// there; the program's own (made private) stay 0700.
TEST(StorageFileOSFolders, AFolderMadeForTheUserTakesTheUsersModeAndOneOfOursStaysPrivate) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path() + "/by-mkdir").c_str(), 0777), 0);
    struct stat users, made;
    ASSERT_EQ(stat((dir.path() + "/by-mkdir").c_str(), &users), 0);
    for (const uint32_t create : {1u, STORAGE_FILE_OS_CREATE_PRIVATE}) {
        SCOPED_TRACE(create);
        const std::string top = create == 1 ? "user" : "ours";
        int32_t directory = -1;
        const char* leaf = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(StorageFileOS_OpenParent(dir.path().c_str(), (top + "/inner/file").c_str(), create, &directory, &leaf,
                                           &count),
                  0);
        close(directory);
        EXPECT_EQ(count, 2u);
        for (const std::string& folder : {top, top + "/inner"}) {
            ASSERT_EQ(stat((dir.path() + "/" + folder).c_str(), &made), 0);
            EXPECT_EQ(made.st_mode & 07777, create == 1 ? users.st_mode & 07777 : 0700u) << folder;
        }
    }
}

// On a drive that keeps no owners a copy takes its whole length in file order, its bytes kept and
// zeros after them, and is then open anew (a fresh open starts at byte 0; the one that wrote stood
// at the end); one already that long only opened anew. Each call through the table: a failed
// write or open fails it.
TEST(StorageFileOSSpreadCopy, GrowsTheCopyInFileOrderThenOpensItAnew) {
    TempDir dir;
    const std::string path = dir.path() + "/copy";
    for (const uint64_t size : {0ull, 3ull, 5ull, 65536ull, 65541ull, 200000ull}) {
        SCOPED_TRACE(size);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "bytes", 5), 5);
        struct stat before {};
        ASSERT_EQ(fstat(fd, &before), 0);
        EXPECT_EQ(StorageFileOS_SpreadCopy(fd, size), 0);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat after {};
        ASSERT_EQ(fstat(fd, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        std::string want = "bytes";
        if (size > 5) want += std::string(size - 5, '\0');
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == want);
        EXPECT_EQ(write(fd, "B", 1), 1) << "open for writing";
        close(fd);
    }
    static StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.OpenAt = OpenAt;
    calls.Write = Write;
    StorageFileOS_SetCalls(&calls);
    for (const long from : {1L, 2L, 3L}) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        g_calls = 0;
        g_failFrom = from;
        g_once = true;
        g_error = ENOSPC;
        EXPECT_EQ(StorageFileOS_SpreadCopy(fd, 100000), ENOSPC) << from;
        close(fd);
    }
    g_failFrom = 0;
    StorageFileOS_SetCalls(nullptr);
}

TEST(StorageFileOSSpreadCopy, TheDrivesKindIsAskedThroughTheTable) {
    TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(StorageFileOS_KeepsNoOwners(fd), 0);
    static StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.Fstatfs = FuseKind;
    StorageFileOS_SetCalls(&calls);
    EXPECT_EQ(StorageFileOS_KeepsNoOwners(fd), 1);
    StorageFileOS_SetCalls(nullptr);
    close(fd);
}

} // namespace
