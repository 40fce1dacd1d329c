// The repository's status record, as a torn disk or a bug of an earlier run may have left it in the
// storage's state folder: the input (after two bytes of choices) is written as the record of the
// manifest. Beside the manifest stand a file of the user's and, at names the record's "scratch:"
// entries give (as the second byte chooses), a file, a link out of the folder, a folder or a file
// with a second name. The repository then reads back the replaced manifest the record may hold, may
// reserve a save's scratch name in it, and sweeps and removes it as a run's end does. Whatever the
// record says: the manifest and what stands outside stay; a link, a folder or a file with a second
// name never goes; only a private file at a name the record reserves may; and the record read back
// is only ever what it holds whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/meter.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/thread.h"
#include "repository/linux/storage_file_os.h"
#include "repository/repository.h"
#include "repository/repository_internal.h"
#include "repository/storage_state.h"

#include "fuzz/fuzz_folder.h"

namespace {

using namespace fuzz_folder;

const char kManifest[] = "manifest.json";
const char kManifestText[] = "{\"id\":\"v1\"}";

std::string g_base, g_root, g_outside;
Repository* g_repository = nullptr;

int64_t Quiet(void*, const char*, ...) {
    return 1;
}

void RemoveBase() {
    RemoveFolder(g_base);
}

// Whether the disk took a write: a full one (the machine's, not the input's doing) leaves nothing
// to check, and the input is passed over.
bool Took(ssize_t wrote, size_t length) {
    Require(wrote >= 0 || errno == ENOSPC || errno == EDQUOT);
    return wrote == (ssize_t)length;
}

bool Spit(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) return false;
    Require(fd >= 0);
    Require(fchmod(fd, mode) == 0);
    const bool took = bytes.empty() || Took(write(fd, bytes.data(), bytes.size()), bytes.size());
    close(fd);
    return took;
}

enum class Kind { File, Link, Folder, Twin };

struct Placed {
    std::string Name;
    Kind What;
    uint64_t Inode;
};

// Places what the choice gives at a name an entry gives, where nothing stands yet: 1, 0 where
// the name is taken or none of ours, -1 where the disk is full.
int Place(const std::string& name, Kind what, int index) {
    const std::string path = g_root + name;
    if (name.empty() || name.size() > 200 || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || OnDisk(path))
        return 0;
    switch (what) {
        case Kind::File:
            if (!Spit(path, "other:" + name, 0600)) return -1;
            break;
        case Kind::Link:
            Require(symlink((g_outside + "secret").c_str(), path.c_str()) == 0);
            break;
        case Kind::Folder:
            if (mkdir(path.c_str(), 0700) != 0 && errno == ENOSPC) return -1;
            Require(OnDisk(path));
            if (!Spit(path + "/inner", "inner", 0600)) return -1;
            break;
        case Kind::Twin: {
            const std::string twin = g_outside + "twin" + std::to_string(index);
            if (!Spit(twin, "twin:" + name, 0600)) return -1;
            if (link(twin.c_str(), path.c_str()) != 0 && errno == ENOSPC) return -1;
            Require(OnDisk(path));
            break;
        }
    }
    return 1;
}

uint64_t InodeOf(const std::string& path) {
    struct stat info;
    Require(lstat(path.c_str(), &info) == 0);
    return (uint64_t)info.st_ino;
}


// The record's path in the state folder.
std::string RecordPath() {
    char name[96], path[4096];
    StorageState_Name((g_root + kManifest).c_str(), ".state", name, (int32_t)sizeof(name));
    StorageState_Path(name, path, (int32_t)sizeof(path));
    return path;
}

// The names the record reserves, read loosely: every "scratch:" entry.
std::vector<std::string> Reserved(const std::string& record) {
    std::vector<std::string> out;
    for (size_t at = 0; at < record.size();) {
        size_t end = record.find('\0', at);
        if (end == std::string::npos) end = record.size();
        if (record.compare(at, 8, "scratch:") == 0) out.push_back(record.substr(at + 8, end - at - 8));
        at = end + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Debug_Init(nullptr, nullptr, 0);
    Require(Thread_Init() == 1 && EventQueue_Init() == 1 && Meter_Init() == 1 && NotificationCenter_Init() == 1);
    char pattern[] = "/tmp/status-record-fuzz-XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    g_base = pattern;
    g_root = g_base + "/root/";
    g_outside = g_base + "/outside/";
    Require(mkdir(g_root.c_str(), 0700) == 0 && mkdir(g_outside.c_str(), 0700) == 0);
    StorageFileOS_SetStateFolder((g_base + "/state/").c_str());
    atexit(RemoveBase);
    Require(Repository_Create(&g_repository) == 1);
    Repository_SetPrintCallback(g_repository, nullptr, Quiet);
    Dictionary* config = nullptr;
    Dictionary_Create(&config);
    Dictionary_SetStringByKey(config, "repository", "fuzz");
    Dictionary_SetStringByKey(config, "metafile", (g_root + kManifest).c_str());
    Require(Repository_SetConfigDictionaryHandle(g_repository, config) == 1);
    Dictionary_Release(&config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 14)) return 0;
    const uint8_t how = size > 0 ? data[0] : 0;
    const uint8_t where = size > 1 ? data[1] : 0;
    const std::string input(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 2),
                            size - std::min<size_t>(size, 2));
    EmptyPath(g_root);
    EmptyPath(g_outside);
    if (!Spit(g_outside + "secret", "secret", 0600) || !Spit(g_root + kManifest, kManifestText, 0644) ||
        !Spit(g_root + "keep.bin", "keep", 0600))
        return 0;
    // The record: the input as it is, or (bit 0) after the mark every record of ours begins with.
    const std::string record = (how & 1) ? std::string("state:1", 8) + input : input;
    const std::string path = RecordPath();
    mkdir((g_base + "/state/").c_str(), 0700);
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    unlink(path.c_str());
    if (!Spit(path, record, 0600)) return 0;
    const std::vector<std::string> reserved = Reserved(record);
    auto isReserved = [&](const std::string& name) {
        return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
    };

    // At the names the record reserves, as the second byte chooses, something of another's kind.
    std::vector<Placed> placed;
    for (size_t i = 0; i < reserved.size() && placed.size() < 8; i++) {
        if (!(where & (1u << (i % 8)))) continue;
        const Kind what = (Kind)(((how >> 2) + i) % 4);
        const int put = Place(reserved[i], what, (int)i);
        if (put < 0) return 0;
        if (put > 0) placed.push_back(Placed{reserved[i], what, InodeOf(g_root + reserved[i])});
    }

    // The replaced manifest read back: only what the record holds whole after its header.
    uint32_t length = 0;
    if (Repository_KeptReplaced(g_repository, &length) == 0) {
        const size_t mark = record.find(std::string("\0replaced:", 10));
        Require(mark != std::string::npos && record.compare(0, 8, std::string("state:1", 8)) == 0);
        const size_t header = record.find('\0', mark + 1);
        Require(header != std::string::npos && record.size() - header - 1 == length);
    }

    // A save's scratch reserved (bit 1): a name of the manifest's own form, the record then reserving it.
    if (how & 2) {
        char scratch[300];
        if (Repository_KeptScratch(g_repository, scratch, (int32_t)sizeof(scratch)) == 0) {
            Require(scratch[0] == '.');
            Require(isReserved(scratch) || Reserved(Slurp(path)).size() > 0);
        }
    }

    // The record's end, as a run's end makes it.
    if (Repository_KeptClear(g_repository) == 0) Require(!OnDisk(path));

    // What the record could not give the repository stays, and nothing is written through a name.
    Require(Slurp(g_root + kManifest) == kManifestText || isReserved(kManifest));
    Require(Slurp(g_root + "keep.bin") == "keep" || isReserved("keep.bin"));
    for (const Placed& p : placed) {
        const std::string at = g_root + p.Name;
        switch (p.What) {
            case Kind::File:
                Require(Slurp(at) == "other:" + p.Name || Slurp(at) == "<none>");
                break;
            case Kind::Link:
                Require(OnDisk(at) && Slurp(at) == "<none>");
                break;
            case Kind::Folder:
                Require(Slurp(at + "/inner") == "inner");
                break;
            case Kind::Twin:
                Require(Slurp(at) == "twin:" + p.Name);
                break;
        }
    }
    Require(Slurp(g_outside + "secret") == "secret");
    int twins = 0;
    for (const auto& p : placed) twins += p.What == Kind::Twin ? 1 : 0;
    Require(Count(g_outside) == 1 + twins);
    return 0;
}
