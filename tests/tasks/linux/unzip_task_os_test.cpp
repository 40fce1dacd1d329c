// The private names of an extraction: an item takes its name only while it is the one made, what
// it replaced stays whole beside it and comes back when the run is undone.
#include "tasks/linux/unzip_task_os.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/linux/platform_user_mode.h"
#include "tests/support/file_trees.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.')) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

uint32_t ModeOf(const std::string& path) {
    struct stat info = {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

UnzipOsItem Kept(int root, const std::string& bytes) {
    UnzipOsFile file;
    EXPECT_EQ(UnzipOs_Begin(&file, root, nullptr), 1);
    EXPECT_EQ(UnzipOs_Write(&file, bytes.data(), (int32_t)bytes.size()), 1);
    EXPECT_EQ(UnzipOs_Keep(&file, 0755), 1);
    return file.Item;
}

TEST(UnzipOs, APlacedFileSwapsWithWhatWasThereUntilTheRunEnds) {
    TempDir dir;
    ASSERT_TRUE(WriteText(dir.file("app"), "old", 0640));
    ASSERT_EQ(chmod(dir.file("app").c_str(), 0640), 0);
    const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    UnzipOsItem item = Kept(root, "new");
    char name[32];
    snprintf(name, sizeof(name), ".unzip-%08x", item.Tag);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"app", name}));
    ASSERT_EQ(UnzipOs_Place(root, &item, "app", nullptr), 1);
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    EXPECT_EQ(ModeOf(dir.file("app")), 0755u);
    // Undone: the old file back, byte for byte and mode for mode, and nothing else.
    ASSERT_EQ(UnzipOs_Undo(root, &item, "app"), 1);
    EXPECT_EQ(ReadFile(dir.file("app")), "old");
    EXPECT_EQ(ModeOf(dir.file("app")), 0640u);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"app"});
    // Kept: what it replaced goes at the end.
    item = Kept(root, "new");
    ASSERT_EQ(UnzipOs_Place(root, &item, "app", nullptr), 1);
    UnzipOs_Drop(root, &item);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"app"});
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    // A private file that is no longer the one made takes no name, and is not removed as ours.
    item = Kept(root, "newer");
    snprintf(name, sizeof(name), ".unzip-%08x", item.Tag);
    ASSERT_TRUE(WriteText(dir.file("other"), "planted"));
    ASSERT_EQ(rename(dir.file("other").c_str(), dir.file(name).c_str()), 0);
    EXPECT_EQ(UnzipOs_Place(root, &item, "app", nullptr), 0);
    UnzipOs_Drop(root, &item);
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    EXPECT_EQ(ReadFile(dir.file(name)), "planted");
    close(root);
}

// The output folder made below a group's folder: each folder made is recorded (and only those),
// keeps the group's set-group-ID bit, and goes when the run fails; entries' folders below it are
// made the same way. Another account's folder planted in a folder every user writes into is not
// entered, and its refusal is said.
TEST(UnzipOs, FoldersAreMadeBelowSharedFoldersAndRecorded) {
    ASSERT_TRUE(path_test::IsRoot()) << "another account's folder is made by a child that becomes it";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("group").c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.file("group").c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(dir.file("group").c_str(), 02775), 0);
    UnzipOsFolders made = {}, entries = {};
    int32_t base = -1;
    const int32_t root = UnzipOs_OpenRoot(dir.file("group/a/b").c_str(), &base, &made);
    ASSERT_GE(root, 0) << UnzipOs_LastRefusal();
    EXPECT_STREQ(UnzipOs_LastRefusal(), "");
    ASSERT_EQ(made.Count, 2u);
    EXPECT_STREQ(made.Items[0].Path, "a");
    EXPECT_STREQ(made.Items[1].Path, "a/b");
    ASSERT_EQ(UnzipOs_MakeDirectory(root, "c/d", &entries), 1);
    ASSERT_EQ(entries.Count, 2u);
    EXPECT_STREQ(entries.Items[1].Path, "c/d");
    for (const char* folder : {"group/a", "group/a/b", "group/a/b/c/d"}) {
        struct stat info = {};
        ASSERT_EQ(stat(dir.file(folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_gid, 65534u) << folder;
        EXPECT_EQ(info.st_mode & 02000, 02000u) << folder;
    }
    // Another account's folder in a folder every user may write into.
    ASSERT_EQ(chmod(dir.file("group/a/b/c").c_str(), 0777), 0);
    const int at = open(dir.file("group/a/b/c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(path_test::RunAsNobody([at] { return mkdirat(at, "theirs", 0777) == 0 ? 0 : 1; }), 0);
    close(at);
    EXPECT_EQ(UnzipOs_MakeDirectory(root, "c/theirs/x", &entries), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(std::string(UnzipOs_LastRefusal()).rfind("The folder " + dir.file("group/a/b/c/theirs") + " is not written into", 0), 0u)
        << UnzipOs_LastRefusal();
    EXPECT_EQ(entries.Count, 2u);
    ASSERT_EQ(rmdir(dir.file("group/a/b/c/theirs").c_str()), 0);
    // A failed run: what it made goes, the group's folder stays.
    UnzipOs_RemoveFolders(root, &entries);
    close(root);
    UnzipOs_RemoveFolders(base, &made);
    close(base);
    EXPECT_EQ(Names(dir.file("group")), std::set<std::string>{});
}

// A folder is judged once for the files a run makes in it in a row, and again as soon as its mode,
// group or identity differ: a file made after the folder changed takes the group's share the
// folder gives it then.
TEST(UnzipOs, AFolderIsJudgedAgainOnceItChanges) {
    ASSERT_TRUE(path_test::IsRoot()) << "the folder is given a group the user is not in";
    const mode_t mask = Platform_SetCreationMask(022);
    struct Case {
        const char* label;
        mode_t before;
        gid_t groupBefore;
        mode_t after;
        gid_t groupAfter;
        bool other; // the second file goes in another folder of the same mode
        uint32_t first, second;
    };
    const Case cases[] = {
        {"made group-writable and set-group-ID", 0755, 0, 02775, 0, false, 0644, 0664},
        {"closed to its group", 02775, 0, 0755, 0, false, 0664, 0644},
        {"given a group not the user's", 0775, 0, 0775, 65534, false, 0664, 0644},
        {"another folder", 0755, 0, 02775, 0, true, 0644, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.file("a").c_str(), 0, c.groupBefore), 0);
        ASSERT_EQ(chmod(dir.file("a").c_str(), c.before), 0);
        ASSERT_EQ(chmod(dir.file("b").c_str(), c.after), 0);
        UnzipOsRecord record = {};
        record.Folder = record.Fd = -1;
        const int a = open(dir.file("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int b = open(dir.file("b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        UnzipOsFile file;
        ASSERT_EQ(UnzipOs_Begin(&file, a, &record), 1);
        ASSERT_EQ(UnzipOs_Keep(&file, 0644), 1);
        ASSERT_EQ(UnzipOs_Place(a, &file.Item, "first", &record), 1);
        if (!c.other) {
            ASSERT_EQ(chown(dir.file("a").c_str(), 0, c.groupAfter), 0);
            ASSERT_EQ(chmod(dir.file("a").c_str(), c.after), 0);
        }
        const int second = c.other ? b : a;
        ASSERT_EQ(UnzipOs_Begin(&file, second, &record), 1);
        ASSERT_EQ(UnzipOs_Keep(&file, 0644), 1);
        ASSERT_EQ(UnzipOs_Place(second, &file.Item, "second", &record), 1);
        EXPECT_EQ(ModeOf(dir.file("a/first")), c.first);
        EXPECT_EQ(ModeOf(dir.file(c.other ? "b/second" : "a/second")), c.second);
        close(a);
        close(b);
    }
    Platform_SetCreationMask(mask);
}

// A folder whose access list alone changed mid-run (its group entry losing write, the mask and so
// the mode unchanged) is judged again: a file made after it takes no group write.
TEST(UnzipOs, AFolderIsJudgedAgainOnceItsAccessListChanges) {
    ASSERT_TRUE(path_test::IsRoot()) << "the folder's group entry is judged for root's group";
    const mode_t mask = Platform_SetCreationMask(022);
    TempDir dir;
    const std::string folder = dir.file("a");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
    // Owner rwx, owning group `group`, mask rwx, others r-x, as the kernel keeps a list.
    const auto list = [&folder](uint16_t group) {
        std::vector<uint32_t> entries = {2};
        for (const auto& [tag, rights] : {std::pair<uint16_t, uint16_t>{0x01, 7}, {0x04, group}, {0x10, 7}, {0x20, 5}}) {
            entries.push_back(tag | (uint32_t)rights << 16);
            entries.push_back((uint32_t)-1);
        }
        return setxattr(folder.c_str(), "system.posix_acl_access", entries.data(), entries.size() * 4, 0) == 0;
    };
    if (!list(7)) GTEST_SKIP() << "no access lists on this file system";
    UnzipOsRecord record = {};
    record.Folder = record.Fd = -1;
    const int a = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    UnzipOsFile file;
    ASSERT_EQ(UnzipOs_Begin(&file, a, &record), 1);
    ASSERT_EQ(UnzipOs_Keep(&file, 0644), 1);
    ASSERT_EQ(UnzipOs_Place(a, &file.Item, "first", &record), 1);
    struct stat before, after;
    ASSERT_EQ(stat(folder.c_str(), &before), 0);
    ASSERT_TRUE(list(5));
    ASSERT_EQ(stat(folder.c_str(), &after), 0);
    ASSERT_EQ(after.st_mode, before.st_mode);
    ASSERT_EQ(UnzipOs_Begin(&file, a, &record), 1);
    ASSERT_EQ(UnzipOs_Keep(&file, 0644), 1);
    ASSERT_EQ(UnzipOs_Place(a, &file.Item, "second", &record), 1);
    EXPECT_EQ(ModeOf(dir.file("a/first")), 0664u);
    EXPECT_EQ(ModeOf(dir.file("a/second")), 0644u);
    close(a);
    Platform_SetCreationMask(mask);
}

// The record names each private item by the folder it is in, whichever folder the run made its
// last file in: a run that ends without removing them (a child that exits without closing its
// record, as a killed run would) leaves nothing the next run does not remove, in either folder.
TEST(UnzipOs, TheRecordNamesTheFolderOfEachItem) {
    TempDir dir;
    const ScopedEnv state({{"XDG_STATE_HOME", dir.file("state").c_str()}});
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
    ASSERT_TRUE(WriteText(dir.file("b/app"), "old"));
    const pid_t child = fork();
    if (child == 0) {
        UnzipOsRecord record = {};
        UnzipOs_OpenRecord(&record);
        const int a = open(dir.file("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int b = open(dir.file("b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        UnzipOsFile file;
        UnzipOsItem link;
        // A file kept in a, then a link made in b and a file of b replaced, each after the run
        // last made something in the other folder.
        const bool made = record.Fd >= 0 && UnzipOs_Begin(&file, a, &record) &&
                          UnzipOs_Write(&file, "new", 3) && UnzipOs_Keep(&file, 0644) &&
                          UnzipOs_MakeLink(b, "target", &link, &record);
        UnzipOsItem replacing = {};
        const bool placed = made && UnzipOs_Begin(&file, a, &record) && UnzipOs_Keep(&file, 0644);
        if (placed) {
            // Moved into b by hand, so that the folder the run knew last is a when it replaces.
            char name[32];
            snprintf(name, sizeof(name), ".unzip-%08x", file.Item.Tag);
            replacing = file.Item;
            if (renameat(a, name, b, name) != 0) _exit(3);
        }
        _exit(placed && UnzipOs_Place(b, &replacing, "app", &record) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(ReadFile(dir.file("b/app")), "");
    // Left by the child: its kept file in a, its link in b and the old app in b.
    EXPECT_EQ(Names(dir.file("a")).size() + Names(dir.file("b")).size(), 4u);
    UnzipOsRecord next = {};
    UnzipOs_OpenRecord(&next);
    EXPECT_GE(next.Fd, 0);
    UnzipOs_CloseRecord(&next);
    EXPECT_EQ(Names(dir.file("a")), std::set<std::string>{});
    EXPECT_EQ(Names(dir.file("b")), std::set<std::string>{"app"});
}

// A file whose mode the system refuses to change (here: made immutable meanwhile) is not kept:
// the keep fails rather than leave a file with a mode other than the one asked for.
TEST(UnzipOs, AModeTheSystemRefusesFailsTheKeep) {
    ASSERT_TRUE(path_test::IsRoot()) << "only root makes a file immutable";
    TempDir dir;
    const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    UnzipOsFile file;
    ASSERT_EQ(UnzipOs_Begin(&file, root, nullptr), 1);
    int flags = 0;
    if (ioctl(file.Fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags on this file system";
    flags |= FS_IMMUTABLE_FL;
    if (ioctl(file.Fd, FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable files on this file system";
    char name[32];
    snprintf(name, sizeof(name), ".unzip-%08x", file.Item.Tag);
    const int reopened = openat(root, name, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(UnzipOs_Keep(&file, 0644), 0);
    // Made changeable again, so that the folder can go.
    flags &= ~FS_IMMUTABLE_FL;
    ASSERT_GE(reopened, 0);
    ASSERT_EQ(ioctl(reopened, FS_IOC_SETFLAGS, &flags), 0);
    close(reopened);
    unlinkat(root, name, 0);
    close(root);
}

} // namespace
