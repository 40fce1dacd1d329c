// The host executable's writers (Download, Unzip, FileCopy, DirectoryCopy, JSONWrite) on the drives
// and folders users have: a FAT drive (fusefat) that keeps no Unix modes, owners or groups, where
// they write as cp writes; and the folders of a user whose primary group is shared, where group
// write is given only where the folder hands its group down.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/certs/build_info.h"
#include "tests/host/host_child.h"
#include "tests/support/fat_drive.h"
#include "tests/support/source_path.h"

namespace {

constexpr uid_t kUser = 65534;   // the unprivileged user: nobody
constexpr gid_t kShared = 100;   // its primary group, shared with others: users
constexpr gid_t kSecond = 65534; // a second group it is a member of: nogroup

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a writer makes: its item (a file, or a folder holding run.sh and data.txt) in `made`, a
// folder it makes on the way.
struct Writer {
    const char* Name;
    std::string (*Document)(const std::string& dir, int port, const std::string& item);
    enum { File, Program, Folder } Kind;
};

const Writer kWriters[] = {
    {"JSONWrite",
     [](const std::string&, int, const std::string& item) {
         return "apply: {type: JSONWrite, path: " + Quoted(item) + ", keyValuePairs: {a: b}}\n";
     },
     Writer::File},
    {"Download",
     [](const std::string&, int port, const std::string& item) {
         return "apply: {type: Download, url: 'http://127.0.0.1:" + std::to_string(port) +
                "/data.txt', outputPath: " + Quoted(item) + ", maxRetries: 0}\n";
     },
     Writer::File},
    {"FileCopy",
     [](const std::string& dir, int, const std::string& item) {
         return "apply: {type: FileCopy, sourcePath: " + Quoted(dir + "/src/run.sh") +
                ", targetPath: " + Quoted(item) + "}\n";
     },
     Writer::Program},
    {"DirectoryCopy",
     [](const std::string& dir, int, const std::string& item) {
         return "apply: {type: DirectoryCopy, sourcePath: " + Quoted(dir + "/src") +
                ", targetPath: " + Quoted(item) + "}\n";
     },
     Writer::Folder},
    {"Unzip",
     [](const std::string& dir, int, const std::string& item) {
         return "apply: {type: Unzip, path: " + Quoted(dir + "/tool.zip") +
                ", outputDirectory: " + Quoted(item + "/") + "}\n";
     },
     Writer::Folder},
};

// A place to write and what every writer's items get there: the modes of a file, a program and a
// folder, and the owner and group of each.
struct Place {
    const char* Name;
    std::string Path;
    const char* Mask;
    bool AsUser; // written by the unprivileged user, else by root
    mode_t File, Program, Folder;
    uid_t Owner;
    gid_t Group;
};

class HostWriterDrives : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.Write("app.yaml", "name: \"writer-drives-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        ASSERT_EQ(mkdir((Dir() + "/src").c_str(), 0755), 0);
        std::ofstream(Dir() + "/src/run.sh") << "#!/bin/sh\n";
        std::ofstream(Dir() + "/src/data.txt") << "data";
        std::ofstream(Dir() + "/src/more.sh") << "#!/bin/sh\n";
        ASSERT_EQ(chmod((Dir() + "/src/run.sh").c_str(), 0755) |
                      chmod((Dir() + "/src/data.txt").c_str(), 0644) |
                      chmod((Dir() + "/src/more.sh").c_str(), 0755),
                  0);
        ASSERT_EQ(
            std::system(("cd '" + Dir() + "/src' && zip -q -X ../tool.zip run.sh data.txt more.sh").c_str()),
            0);
        // The unprivileged user runs a copy in the test's folder: the build's own may lie in a
        // folder only its owner can enter (a private clone).
        program_ = Dir() + "/quarvelon-host";
        if (link(HOST_PROGRAM, program_.c_str()) != 0) {
            ASSERT_EQ(std::system((std::string("cp '") + HOST_PROGRAM + "' '" + program_ + "'").c_str()), 0);
        }
        ASSERT_TRUE(server_.Start({"/bin/sh", "-c", "exec \"$@\" >/dev/null 2>&1", "python3",
                                   "/usr/bin/python3", "-m", "http.server", std::to_string(server_.Port),
                                   "--bind", "127.0.0.1", "--directory", Dir() + "/src"}))
            << "the loopback server does not answer";
    }
    const std::string& Dir() const { return folder_.Dir(); }

    // A fresh FAT image mounted at Dir()/<name> for root with the given umask, as a user mounts a
    // stick; "" with *why when FUSE cannot be had here.
    std::string MountFat(const std::string& name, const char* mask, std::string* why) {
        return fat_.Mount(Dir(), name, mask, why);
    }

    HostRun Run(const std::string& document, const char* mask, bool asUser, std::vector<std::string> env = {}) {
        folder_.Write("wf.yaml", document);
        std::vector<std::string> line = {"/bin/sh",
                                         "-c",
                                         "umask \"$0\" && exec \"$@\"",
                                         mask,
                                         asUser ? program_ : std::string(HOST_PROGRAM),
                                         "--skin=" + folder_.Skin(),
                                         "--wfselfupdate",
                                         "--disablesecurity"};
        if (asUser)
            line.insert(line.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                         "--regid=" + std::to_string(kShared), "--groups=" + std::to_string(kSecond), "--"});
        return RunHost(line, env.empty() ? folder_.Env() : env);
    }

    // Checks the item a writer made in `made` as the place says; the names in `made` besides it
    // are none (no private name of the writer's stays).
    void Check(const Place& place, const Writer& writer, const std::string& made, const HostRun& run) {
        EXPECT_EQ(run.Code, 0) << run.Text;
        EXPECT_EQ(run.Text.find("ERROR - "), std::string::npos) << run.Text;
        const std::string item = made + "/item";
        const auto expect = [&](const std::string& path, mode_t mode, const char* text) {
            struct stat info = {};
            ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 07777, mode) << path;
            EXPECT_EQ(info.st_uid, place.Owner) << path;
            EXPECT_EQ(info.st_gid, place.Group) << path;
            if (text) {
                EXPECT_EQ(Read(path), text) << path;
            }
        };
        expect(made, place.Folder, nullptr);
        if (writer.Kind == Writer::Folder) {
            expect(item, place.Folder, nullptr);
            expect(item + "/run.sh", place.Program, "#!/bin/sh\n");
            expect(item + "/more.sh", place.Program, "#!/bin/sh\n");
            expect(item + "/data.txt", place.File, "data");
        } else {
            expect(item, writer.Kind == Writer::Program ? place.Program : place.File,
                   strcmp(writer.Name, "Download") == 0 ? "data" : nullptr);
        }
        for (const std::string& folder : {made, item}) {
            DIR* listed = opendir(folder.c_str());
            if (!listed) continue;
            while (const dirent* entry = readdir(listed))
                EXPECT_FALSE(entry->d_name[0] == '.' && strcmp(entry->d_name, ".") &&
                             strcmp(entry->d_name, ".."))
                    << folder << "/" << entry->d_name;
            closedir(listed);
        }
    }

    void RunEveryWriter(const Place& place) {
        for (const Writer& writer : kWriters) {
            // Copies of folders under a private umask are rows of DirectoryCopy's own tests.
            if (strcmp(writer.Name, "DirectoryCopy") == 0 && strcmp(place.Mask, "077") == 0) continue;
            // A copy's owner and group are rows of the copy's own tests.
            if (strstr(writer.Name, "Copy") && place.AsUser && place.Group != kShared) continue;
            SCOPED_TRACE(std::string(place.Name) + ", " + writer.Name);
            const std::string made = place.Path + "/new-" + writer.Name;
            Check(place, writer, made,
                  Run(writer.Document(Dir(), server_.Port, made + "/item"), place.Mask, place.AsUser));
        }
    }

    HostFolder folder_;
    std::string program_;
    LoopbackServer server_;
    FatDrives fat_;
};

// A FAT drive keeps no Unix modes, owners or groups: fusefat answers every mode and owner change
// with ENOSYS and shows each item with the mount's mode. Every writer succeeds there as cp, unzip
// and curl do, and what it makes has the modes the drive gives (the mount's umask), the drive's
// owner and group, and names the drive can store.
TEST_F(HostWriterDrives, EveryWriterWritesOnAFatDriveAsTheUsersToolsDo) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* mask : {"022", "000"}) {
        std::string why;
        const std::string fat = MountFat(std::string("fat") + mask, mask, &why);
        if (fat.empty()) GTEST_SKIP() << why;
        const mode_t mode = 0777 & ~(mode_t)strtol(mask, nullptr, 8);
        RunEveryWriter({"FAT", fat, "022", false, mode, mode, mode, 0, 0});
        // What replaces a file there keeps working too.
        RunEveryWriter({"FAT, again over the first", fat, "022", false, mode, mode, mode, 0, 0});
    }
}

// A drive that cannot make a program executable (a FAT drive mounted so) takes the copies and
// extractions all the same, and says once per run (however many programs) that a program cannot be
// run from there.
TEST_F(HostWriterDrives, AProgramADriveCannotMakeExecutableIsSaidOncePerRun) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string why;
    const std::string fat = MountFat("fat133", "133", &why);
    if (fat.empty()) GTEST_SKIP() << why;
    const std::string said =
        "without its execute bits (mode 0644, not 0755): its drive keeps no Unix modes, so it "
        "cannot be run from there (said once)\n";
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.Name);
        const std::string made = fat + "/new-" + writer.Name;
        HostRun run = Run(writer.Document(Dir(), server_.Port, made + "/item"), "022", false);
        // The one line said, taken out: nothing else is.
        size_t count = 0, line = std::string::npos;
        for (size_t at = run.Text.find(said); at != std::string::npos; at = run.Text.find(said, at + 1)) {
            count++;
            line = run.Text.rfind("ERROR - ", at);
        }
        EXPECT_EQ(count, writer.Kind == Writer::File ? 0u : 1u) << run.Text;
        if (count == 1 && line != std::string::npos)
            run.Text.erase(line, run.Text.find(said, line) + said.size() - line);
        Check({"FAT, umask 133", fat, "022", false, 0644, 0644, 0644, 0, 0}, writer, made, run);
    }
}

// The ordinary folders: a folder of the user's own, umask 077 and 022 (root); and for a user whose
// primary group (users) is shared and who is a member of a second group (nogroup), the folders where
// group write would let the group change what it makes: only the one that hands its group down (a
// set-group-ID folder) gives it; a sticky folder, an access list that lets the user in, or another
// group's folder gives nothing.
TEST_F(HostWriterDrives, GroupWriteOnlyWhereTheFolderHandsItsGroupDown) {
    if (geteuid() != 0) GTEST_SKIP() << "the user and groups of the rows can only be taken on by root";
    const std::string own = Dir() + "/own", group = Dir() + "/group", sticky = Dir() + "/sticky",
                      acl = Dir() + "/acl", other = Dir() + "/other", second = Dir() + "/second";
    const struct {
        const std::string& Path;
        uid_t Owner;
        gid_t Group;
        mode_t Mode;
    } folders[] = {{own, kUser, kShared, 0755}, {group, 0, kShared, 02775}, {sticky, 0, kShared, 01777},
                   {acl, 0, kShared, 0755},     {other, 0, kSecond, 0775},  {second, 0, kSecond, 02775}};
    for (const auto& f : folders)
        ASSERT_EQ(mkdir(f.Path.c_str(), 0700) | chown(f.Path.c_str(), f.Owner, f.Group) |
                      chmod(f.Path.c_str(), f.Mode),
                  0);
    // The access list: owner rwx, the user rwx, the owning group r-x, mask rwx, others r-x.
    uint32_t list[1 + 2 * 5] = {2};
    const uint16_t entries[5][2] = {{0x01, 7}, {0x02, 7}, {0x04, 5}, {0x10, 7}, {0x20, 5}};
    for (int i = 0; i < 5; i++) {
        memcpy(&list[1 + 2 * i], entries[i], 4);
        list[2 + 2 * i] = i == 1 ? kUser : (uint32_t)-1;
    }
    ASSERT_EQ(setxattr(acl.c_str(), "system.posix_acl_access", list, sizeof(list), 0), 0);
    // The user's home, sources and archive become the user's.
    ASSERT_EQ(
        std::system(("chown -R " + std::to_string(kUser) + ":" + std::to_string(kShared) + " '" + Dir() +
                     "/skin' '" + Dir() + "/src' '" + Dir() + "/tool.zip' '" + Dir() + "/run' && chown " +
                     std::to_string(kUser) + ":" + std::to_string(kShared) + " '" + Dir() + "'")
                        .c_str()),
        0);
    const Place places[] = {
        {"own folder, umask 077", own, "077", true, 0600, 0700, 0700, kUser, kShared},
        {"own folder, umask 022", own, "022", true, 0644, 0755, 0755, kUser, kShared},
        {"set-group-ID folder of the user's group", group, "022", true, 0664, 0775, 02775, kUser, kShared},
        {"set-group-ID folder of the second group", second, "022", true, 0664, 0775, 02775, kUser, kSecond},
        {"sticky folder of the shared group", sticky, "022", true, 0644, 0755, 0755, kUser, kShared},
        {"a folder the user may write through an access list", acl, "022", true, 0644, 0755, 0755, kUser,
         kShared},
        {"another group's folder", other, "022", true, 0644, 0755, 0755, kUser, kShared},
    };
    for (const Place& place : places) {
        RunEveryWriter(place);
        // The next row makes its items afresh.
        std::system(("rm -rf '" + place.Path + "'/new-*").c_str());
    }
}

// A task that fails says, beside its error's key, the system's own reason, what it acted on and,
// where there is one, what to do instead: a drive out of room, a read-only mount, a folder the user
// may not write, a directory moved onto another file system (a FAT drive or a tmpfs), where `mv`
// would copy and a half-copied tree would be worse than none; the settings' folder read-only, a
// library or a document that cannot serve, a service this system does not have.
TEST_F(HostWriterDrives, AFailedTaskSaysTheSystemsReasonAndWhere) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string full = Dir() + "/full", ro = Dir() + "/ro", kept = Dir() + "/kept", root = Dir() + "/root";
    std::string why;
    const std::string fat = MountFat("fat", "022", &why);
    if (fat.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(mkdir(full.c_str(), 0755) | mkdir(ro.c_str(), 0755) | mkdir(kept.c_str(), 0755), 0);
    std::ofstream(kept + "/f.txt") << "kept";
    ASSERT_EQ(mkdir((kept + "/d").c_str(), 0755) | mkdir(root.c_str(), 0755), 0);
    // A settings folder that is there, read-only, and one that is not there yet.
    const std::string made = ro + "/conf", unmade = ro + "/settings";
    ASSERT_EQ(mkdir((kept + "/conf").c_str(), 0700) |
                  mkdir((kept + "/conf/" + QVR_BUILD_COMPANY_NAME).c_str(), 0700),
              0);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ASSERT_EQ(mount(kept.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    struct Unmount {
        std::vector<std::string> points;
        ~Unmount() {
            for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
        }
    } unmount{{full, ro}};
    {
        std::ofstream big(Dir() + "/src/big.bin");
        big << std::string(200000, 'b');
    }
    const std::string src = Dir() + "/src", wf = folder_.Skin() + "/wf.yaml";
    ASSERT_EQ(mkdir((Dir() + "/tree").c_str(), 0755), 0);
    std::ofstream(Dir() + "/tree/t.txt") << "t";
    const auto line = [&](const char* type, const std::string& said) {
        return "ERROR - Workflow " + wf + " failed in \"apply\": task \"apply\" (" + type + "): " + said + "\n";
    };
    const std::string cross = ": the target is on another file system, where a directory is not moved; copy it "
                              "there with DirectoryCopy, then erase the source with DirectoryDelete";
    // The settings live on the read-only mount; a document names no thumbprint.
    const std::string settingsFolder = " (" + unmade + "/" + QVR_BUILD_COMPANY_NAME + "/)",
                      lockFile = " (" + made + "/" + QVR_BUILD_COMPANY_NAME + "/quarvelon-host.json.lock)",
                      noThumbprint = Dir() + "/none.json";
    std::ofstream(noThumbprint) << R"({"a": "@@@"})";
    struct Row {
        std::string Document, Line;
        bool AsUser = false;
        std::string Settings = "";
    } const rows[] = {
        {"apply: {type: FileCopy, sourcePath: " + Quoted(src + "/big.bin") + ", targetPath: " + Quoted(full + "/b") +
             "}\n",
         line("FileCopy", "Platform_Error_NotEnoughSpace - Failed: No space left on device (" + src + "/big.bin -> " +
                              full + "/b)")},
        {"apply: {type: FileMove, sourcePath: " + Quoted(src + "/big.bin") + ", targetPath: " + Quoted(full + "/b") +
             "}\n",
         line("FileMove", "Platform_Error_NotEnoughSpace - Failed: No space left on device (" + src + "/big.bin -> " +
                              full + "/b)")},
        {"apply: {type: DirectoryCopy, sourcePath: " + Quoted(src) + ", targetPath: " + Quoted(full + "/src") + "}\n",
         line("DirectoryCopy",
              "Platform_Error_NotEnoughSpace - Failed: No space left on device (" + src + " -> " + full + "/src)")},
        {"apply: {type: DirectoryMove, sourcePath: " + Quoted(Dir() + "/tree") + ", targetPath: " +
             Quoted(full + "/tree") + "}\n",
         line("DirectoryMove", "Platform_Error_100018 - Failed: Invalid cross-device link (" + Dir() + "/tree -> " +
                                   full + "/tree)" + cross)},
        {"apply: {type: DirectoryMove, sourcePath: " + Quoted(Dir() + "/tree") + ", targetPath: " +
             Quoted(fat + "/tree") + "}\n",
         line("DirectoryMove", "Platform_Error_100018 - Failed: Invalid cross-device link (" + Dir() + "/tree -> " +
                                   fat + "/tree)" + cross)},
        {"apply: {type: FileCopy, sourcePath: " + Quoted(src + "/data.txt") + ", targetPath: " + Quoted(ro + "/a") +
             "}\n",
         line("FileCopy", "Platform_Error_AccessDenied - Failed: Read-only file system (" + src + "/data.txt -> " + ro +
                              "/a)")},
        {"apply: {type: FileDelete, path: " + Quoted(ro + "/f.txt") + "}\n",
         line("FileDelete", "Platform_Error_AccessDenied - Failed: Read-only file system (" + ro + "/f.txt)")},
        {"apply: {type: DirectoryDelete, path: " + Quoted(ro + "/d") + "}\n",
         line("DirectoryDelete", "Platform_Error_AccessDenied - Failed: Read-only file system (" + ro + "/d)")},
        {"apply: {type: DirectoryCreate, path: " + Quoted(ro + "/made") + "}\n",
         line("DirectoryCreate", "Platform_Error_AccessDenied - Failed: Read-only file system (" + ro + "/made)")},
        {"apply: {type: FileTruncate, path: " + Quoted(ro + "/f.txt") + ", offset: 1}\n",
         line("FileTruncate", "Platform_Error_AccessDenied - Unable to open a regular file for writing (" + ro +
                                  "/f.txt): Read-only file system")},
        {"apply: {type: JSONWrite, path: " + Quoted(ro + "/x.json") + ", keyValuePairs: {a: 1}}\n",
         line("JSONWrite", "Json_Error_Save - Unable to write " + ro + "/x.json: Read-only file system")},
        {"apply: {type: FileMove, sourcePath: " + Quoted(ro + "/f.txt") + ", targetPath: " +
             Quoted(Dir() + "/moved.txt") + ", failIfNotDeleted: true}\n",
         line("FileMove", "Platform_Error_AccessDenied - Failed to delete source " + ro + "/f.txt: Read-only file system")},
        {"apply: {type: FileDelete, path: " + Quoted(ro + "/f.txt") + ", waitForReboot: true}\n",
         line("FileDelete", "Platform_Error_AccessDenied - Unable to erase on reboot (" + ro +
                                "/f.txt): Read-only file system")},
        {"apply: {type: RegistryKeyWrite, hive: user, location: Soft/App, key: v, value: x}\n",
         line("RegistryKeyWrite", "RegistryKey_Error_Write - Unable to write registry value user/Soft/App/v (default): "
                                  "Read-only file system" + settingsFolder),
         false, unmade},
        {"apply: {type: RegistryKeyWrite, hive: user, location: Soft/App, key: v, value: x}\n",
         line("RegistryKeyWrite", "RegistryKey_Error_Write - Unable to write registry value user/Soft/App/v (default): "
                                  "Read-only file system" + lockFile),
         false, made},
        {"apply: {type: RegistryKeyCreate, hive: user, location: Soft/App}\n",
         line("RegistryKeyCreate", "RegistryKey_Error_Create - Unable to create registry key user/Soft/App (default): "
                                   "Read-only file system" + settingsFolder),
         false, unmade},
        {"apply: {type: ShortcutCreate, path: /bin/true, name: n, location: " + Quoted(Dir()) + "}\n",
         line("ShortcutCreate", "Shortcut_Error_Create - Unable to create shortcut n in " + Dir() +
                                    ": Operation not supported")},
        {"apply: {type: InteropLoad, name: x, path: " + Quoted(Dir() + "/absent.so") + "}\n",
         line("InteropLoad", "Interop_Error_Load - Unable to load interop library " + Dir() + "/absent.so: " + Dir() +
                                 "/absent.so: cannot open shared object file: No such file or directory")},
        {"apply: {type: CertStoreLoad, name: s, url: " + Quoted("file://" + noThumbprint) + "}\n",
         line("CertStoreLoad",
              "CertStore_Error_Load - Unable to load certificate store s: no value of the document is a thumbprint")},
        {"apply: {type: FileCopy, sourcePath: " + Quoted(src + "/data.txt") + ", targetPath: " +
             Quoted(root + "/a") + "}\n",
         line("FileCopy", "Platform_Error_AccessDenied - Failed: Permission denied (" + src + "/data.txt -> " + root +
                              "/a)"),
         true},
    };
    for (const Row& row : rows) {
        // The user's home and sources become the user's for the rows the user runs (the last).
        if (row.AsUser) {
            ASSERT_EQ(std::system(("chown -R " + std::to_string(kUser) + ":" + std::to_string(kShared) + " '" +
                                   Dir() + "/skin' '" + src + "' '" + Dir() + "/run' && chown " +
                                   std::to_string(kUser) + ":" + std::to_string(kShared) + " '" + Dir() + "'")
                                      .c_str()),
                      0);
        }
        std::vector<std::string> env = folder_.Env();
        if (!row.Settings.empty()) env.push_back("XDG_CONFIG_HOME=" + row.Settings);
        const HostRun run = Run(row.Document, "022", row.AsUser, env);
        EXPECT_NE(run.Code, 0) << row.Document;
        EXPECT_NE(run.Text.find(row.Line), std::string::npos) << row.Document << "\n" << run.Text;
    }
    // Nothing moved: the tree stands whole where it was, and a file whose source could not go
    // left no copy behind.
    EXPECT_EQ(Read(Dir() + "/tree/t.txt"), "t");
    EXPECT_EQ(Read(kept + "/f.txt"), "kept");
    EXPECT_NE(access((Dir() + "/moved.txt").c_str(), F_OK), 0);
}

} // namespace
