#include "repository/linux/storage_file_os.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "core/runtime/memory.h"
#include "repository/storage_state.h"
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
int RenameAt(int directory, const char* from, const char* to, unsigned int flags) {
    if (Fails()) return -1;
    const int answer = StorageFileOS_SystemCalls()->RenameAt(directory, from, to, flags);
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

} // namespace
