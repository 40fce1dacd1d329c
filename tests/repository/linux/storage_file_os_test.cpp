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

#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kKey = STORAGE_FILE_OS_KEY_SIZE;

// The making's calls through the table, counted from 1; from call `failFrom` on, each fails with
// `error` without acting (`once`: only that call fails), as a failure or a kill at that call leaves
// the disk. `noUnnamed` has the file system make no unnamed file.
std::atomic<long> g_calls{0}, g_failFrom{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_once{false}, g_noUnnamed{false};
// What has not lasted yet: bytes written since the last flush, a name linked since the folder's.
std::atomic<bool> g_unflushed{false}, g_linkUnflushed{false}, g_linkedUnflushedBytes{false};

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
    if (answer == 0) g_unflushed = g_linkUnflushed = false;
    return answer;
}
int LinkAt(int from, const char* a, int to, const char* b, int flags) {
    if (Fails()) return -1;
    const int answer = StorageFileOS_SystemCalls()->LinkAt(from, a, to, b, flags);
    if (answer == 0) {
        g_linkedUnflushedBytes = g_linkedUnflushedBytes || g_unflushed;
        g_linkUnflushed = true;
    }
    return answer;
}
int UnlinkAt(int directory, const char* name, int flags) {
    return Fails() ? -1 : StorageFileOS_SystemCalls()->UnlinkAt(directory, name, flags);
}

std::string Key(const uint8_t* key) { return std::string(reinterpret_cast<const char*>(key), kKey); }

class RecordNameKeyTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string folder = dir.path() + "/state/";
    std::string file = folder + "record-names.key";

    void SetUp() override {
        StorageFileOS_SetRecordNameKeyFolder(folder.c_str());
        static StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.OpenAt = OpenAt;
        calls.Write = Write;
        calls.Fsync = Fsync;
        calls.LinkAt = LinkAt;
        calls.UnlinkAt = UnlinkAt;
        StorageFileOS_SetCalls(&calls);
    }
    void TearDown() override {
        StorageFileOS_SetCalls(nullptr);
        StorageFileOS_SetRecordNameKeyFolder(nullptr);
    }
    // The key as a fresh process reads or makes it: 0 with it, or the answer (why in *why).
    int32_t Fresh(std::string* key, int32_t* why = nullptr) {
        StorageFileOS_SetRecordNameKeyFolder(folder.c_str());
        uint8_t bytes[kKey] = {};
        int32_t reason = 0;
        const int32_t answer = StorageFileOS_RecordNameKey(bytes, &reason);
        if (why) *why = reason;
        *key = answer == 0 ? Key(bytes) : "";
        return answer;
    }
    // What the folder holds but the key: nothing, or the making's own scratch name.
    std::string Others() {
        std::string names;
        if (DIR* listing = opendir(folder.c_str())) {
            while (const dirent* entry = readdir(listing))
                if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..") &&
                    strcmp(entry->d_name, "record-names.key") && strcmp(entry->d_name, ".record-names.key.new"))
                    names += std::string(entry->d_name) + " ";
            closedir(listing);
        }
        return names;
    }
};

// Made once, private and whole, its bytes and then its name lasting before it is used, then read: by
// the same process and a fresh one alike.
TEST_F(RecordNameKeyTest, IsMadeOncePrivateAndKept) {
    std::string first, again;
    for (const bool unnamed : {false, true}) {
        g_noUnnamed = !unnamed;
        g_linkedUnflushedBytes = false;
        unlink(file.c_str());
        ASSERT_EQ(Fresh(&first), 0);
        EXPECT_FALSE(g_linkedUnflushedBytes.load());
        EXPECT_FALSE(g_linkUnflushed.load());
    }
    g_noUnnamed = false;
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, (off_t)kKey);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(file), first);
    uint8_t held[kKey];
    int32_t why = 0;
    EXPECT_EQ(StorageFileOS_RecordNameKey(held, &why), 0);
    EXPECT_EQ(Key(held), first);
    ASSERT_EQ(Fresh(&again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(Others(), "");
}

// Processes making it at once all end with the one key the folder holds.
TEST_F(RecordNameKeyTest, ProcessesMakingItAtOnceShareOne) {
    constexpr int kProcesses = 6;
    int pipes[kProcesses][2];
    for (int i = 0; i < kProcesses; i++) {
        ASSERT_EQ(pipe(pipes[i]), 0);
        if (fork() == 0) {
            std::string key;
            const int32_t answer = Fresh(&key);
            if (answer == 0 && write(pipes[i][1], key.data(), key.size()) != (ssize_t)key.size()) _exit(2);
            _exit(answer == 0 ? 0 : 1);
        }
        close(pipes[i][1]);
    }
    for (int i = 0; i < kProcesses; i++) {
        int status = 0;
        ASSERT_GT(wait(&status), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string made = ReadFile(file);
    ASSERT_EQ(made.size(), kKey);
    for (int i = 0; i < kProcesses; i++) {
        char got[kKey];
        EXPECT_EQ(read(pipes[i][0], got, sizeof(got)), (ssize_t)kKey);
        EXPECT_EQ(std::string(got, kKey), made);
        close(pipes[i][0]);
    }
}

// Each call of the making failed (EIO, ENOSPC) or cut, with unnamed files and without: no key is
// had then, nothing but a whole key ever stands under the name, and the next run has the one key
// the folder then holds.
TEST_F(RecordNameKeyTest, AFailedOrCutMakingLeavesNoPartOfAKey) {
    for (const bool unnamed : {true, false}) {
        g_noUnnamed = !unnamed;
        g_failFrom = 0;
        g_calls = 0;
        std::string key;
        unlink(file.c_str());
        ASSERT_EQ(Fresh(&key), 0);
        const long total = g_calls.load();
        ASSERT_GE(total, 5);
        for (long at = 1; at <= total; at++) {
            for (const auto& [error, once] : {std::pair{EIO, true}, std::pair{ENOSPC, true}, std::pair{EIO, false}}) {
                SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + " call " + std::to_string(at) + " " +
                             strerror(error) + (once ? "" : " cut"));
                unlink(file.c_str());
                g_calls = 0;
                g_error = error;
                g_once = once;
                g_failFrom = at;
                int32_t why = 0;
                const int32_t answer = Fresh(&key, &why);
                g_failFrom = 0;
                const std::string stands = ReadFile(file);
                if (answer == 0) {
                    EXPECT_EQ(stands, key);
                } else {
                    EXPECT_TRUE(answer == ENOKEY ? why == error : answer == error) << answer << " " << why;
                    EXPECT_TRUE(stands.empty() || stands.size() == kKey) << stands.size();
                }
                std::string next;
                ASSERT_EQ(Fresh(&next), 0);
                EXPECT_EQ(ReadFile(file), next);
                if (answer == 0) {
                    EXPECT_EQ(next, key);
                }
                EXPECT_EQ(Others(), "");
            }
        }
    }
    g_noUnnamed = false;
}

// What stands at the name and is no key of ours is never taken for one nor replaced; a folder
// another account could write into holds none.
TEST_F(RecordNameKeyTest, WhatIsNoKeyIsRefusedAndLeft) {
    std::string key;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string& text : {std::string("short"), std::string(kKey + 1, 'k')}) {
        std::ofstream(file, std::ios::binary) << text;
        EXPECT_EQ(Fresh(&key), EILSEQ);
        EXPECT_EQ(ReadFile(file), text);
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), file.c_str()), 0);
    EXPECT_EQ(Fresh(&key), EILSEQ);
    struct stat info;
    EXPECT_NE(stat((dir.path() + "/elsewhere").c_str(), &info), 0);
    ASSERT_EQ(unlink(file.c_str()), 0);
    if (geteuid() == 0) {
        std::ofstream(file, std::ios::binary) << std::string(kKey, 'k');
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Fresh(&key), EILSEQ);
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        int32_t why = 0;
        EXPECT_EQ(Fresh(&key, &why), ENOKEY);
        EXPECT_NE(why, 0);
        EXPECT_NE(stat(file.c_str(), &info), 0);
    }
}

} // namespace
