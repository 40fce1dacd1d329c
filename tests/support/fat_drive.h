// A real FAT file system for the tests of what the program writes on the drives users have: an
// image made by mkfs.vfat and mounted by fusefat (both installed by scripts/test.sh; the kernel here
// has no vfat module), which keeps no Unix modes, owners or groups and answers a mode change with
// ENOSYS, as a desktop mounts a stick for its user.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Mounts a fresh FAT image at <dir>/<name> for root (uid and gid 0) with the given umask, and keeps
// it until destroyed; Mount answers the mount's path, or "" with *why where FUSE cannot be had here.
class FatDrives {
  public:
    ~FatDrives() {
        for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    }
    std::string Mount(const std::string& dir, const std::string& name, const char* mask, std::string* why,
                      const char* size = "32M") {
        if (access("/dev/fuse", R_OK | W_OK) != 0) return *why = "no /dev/fuse", "";
        const std::string image = dir + "/" + name + ".img", mount = dir + "/" + name;
        if (std::system(("truncate -s " + std::string(size) + " '" + image + "' && mkfs.vfat '" + image +
                         "' >/dev/null")
                            .c_str()) != 0)
            return *why = "mkfs.vfat (dosfstools) cannot make an image", "";
        mkdir(mount.c_str(), 0755);
        const std::string options = "rw+,allow_other,uid=0,gid=0,umask=" + std::string(mask);
        if (std::system(("fusefat -o " + options + " '" + image + "' '" + mount + "' >/dev/null 2>&1").c_str()) != 0)
            return *why = "fusefat cannot mount (FUSE unavailable)", "";
        mounts_.push_back(mount);
        struct statfs about;
        if (statfs(mount.c_str(), &about) != 0 || about.f_type != 0x65735546) return *why = "not mounted", "";
        return mount;
    }

  private:
    std::vector<std::string> mounts_;
};
