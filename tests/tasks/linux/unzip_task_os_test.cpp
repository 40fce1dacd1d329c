// The private names of an extraction: an item takes its name only while it is the one made, what
// it replaced stays whole beside it and comes back when the run is undone.
#include "tasks/linux/unzip_task_os.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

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
    EXPECT_EQ(UnzipOs_Begin(&file, root), 1);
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
    snprintf(name, sizeof(name), ".\\unzip-%08x", item.Tag);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"app", name}));
    ASSERT_EQ(UnzipOs_Place(root, &item, "app"), 1);
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    EXPECT_EQ(ModeOf(dir.file("app")), 0755u);
    // Undone: the old file back, byte for byte and mode for mode, and nothing else.
    ASSERT_EQ(UnzipOs_Undo(root, &item, "app"), 1);
    EXPECT_EQ(ReadFile(dir.file("app")), "old");
    EXPECT_EQ(ModeOf(dir.file("app")), 0640u);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"app"});
    // Kept: what it replaced goes at the end.
    item = Kept(root, "new");
    ASSERT_EQ(UnzipOs_Place(root, &item, "app"), 1);
    UnzipOs_Drop(root, &item);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"app"});
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    // A private file that is no longer the one made takes no name, and is not removed as ours.
    item = Kept(root, "newer");
    snprintf(name, sizeof(name), ".\\unzip-%08x", item.Tag);
    ASSERT_TRUE(WriteText(dir.file("other"), "planted"));
    ASSERT_EQ(rename(dir.file("other").c_str(), dir.file(name).c_str()), 0);
    EXPECT_EQ(UnzipOs_Place(root, &item, "app"), 0);
    UnzipOs_Drop(root, &item);
    EXPECT_EQ(ReadFile(dir.file("app")), "new");
    EXPECT_EQ(ReadFile(dir.file(name)), "planted");
    close(root);
}

} // namespace
