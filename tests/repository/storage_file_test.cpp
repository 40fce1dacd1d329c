#include "repository/storage_file.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/crypto/sha1.h"
#include "core/formats/base64.h"
#include "core/formats/json.h"
#include "core/linux/platform_error.h"
#include "core/linux/platform_file.h"
#include "core/linux/platform_user_mode.h"
#include "core/platform/async_file.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/io_worker.h"
#include "core/runtime/meter.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "repository/file_list.h"
#include "repository/linux/storage_file_os.h"
#include "repository/storage_record.h"
#include "repository/meta_file.h"
#include "repository/digest_table.h"
#include "repository/storage.h"
#include "repository/storage_cleanup.h"
#include "repository/storage_file_path.h"
#include "repository/storage_request.h"
#include "repository/storage_state.h"
#include "tests/repository/state_folder.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_capture.h"

// The next `g_looksFailing` looks (fstatat) at the leaf `g_lookLeaf` fail with EIO.
std::atomic<int> g_looksFailing{0};
std::string g_lookLeaf;
// Looks at names that read as a record's drawn at random, but `g_ownDrawn`'s.
std::atomic<int> g_lookAlikeLooks{0};
std::string g_ownDrawn;
bool LookAlike(const char* name) {
    return !strncmp(name, ".quarvpartial", 13) && (strlen(name) == 23 || strlen(name) == 43) && g_ownDrawn != name;
}

namespace {

void Runtime() {
    static const bool up = Thread_Init() == 1 && Meter_Init() == 1 && EventQueue_Init() == 1 &&
                           IOWorker_Init() == 1 && AsyncFile_Init() == 1;
    ASSERT_TRUE(up);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The run's copies folder at the top of the installation root (".quarvpartial<n>"), "" while none stands.
std::string CopiesFolder(const std::string& root) {
    std::string found;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 13 && name.compare(0, 13, ".quarvpartial") == 0 && isdigit((unsigned char)name[13]))
                found = root + name + "/";
        }
        closedir(d);
    }
    return found;
}

// Where the copy of name stands in that folder ("" while none stands).
std::string FolderCopy(const std::string& root, const char* name) {
    char leaf[40];
    StorageState_Name(name, "", leaf, (int32_t)sizeof(leaf));
    const std::string folder = CopiesFolder(root);
    return folder.empty() ? "" : folder + leaf;
}

// The mode the user's tools give a new file under the process's umask: what an installed file gets.
unsigned UserMask() {
    const mode_t mask = Platform_GetCreationMask();
    return (unsigned)mask;
}
unsigned UserFileMode() { return 0666u & ~UserMask(); }

bool OnDisk(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

int Shell(const std::string& command) {
    return system(command.c_str());
}

// "<device>:<inode>" of the file at path, as the record of copies names a file.
std::string Identity(const std::string& path) {
    const size_t slash = path.rfind('/');
    const int folder = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    StorageFileOSStatus status{};
    StorageFileOS_Status(folder, path.c_str() + slash + 1, &status);
    close(folder);
    return std::to_string(status.Device) + ":" + std::to_string(status.Inode);
}

// The first entry of the installation's record of copies, which the fixture sets for its folder.
std::string g_recordHead;

// Writes bytes as the record of copies at path (in the state folder, made where missing), mode 0600.
void SpitRecord(const std::string& path, const std::string& bytes) {
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    Spit(path, g_recordHead + bytes);
    chmod(path.c_str(), 0600);
}

// Writes a record of copies at path (in the state folder, made where missing) holding `entries`; mode 0600.
void PlantRecord(const std::string& path, const std::string& entries) {
    ASSERT_FALSE(path.empty());
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string bytes = g_recordHead + entries;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
}

std::string Digest64(const std::string& bytes) {
    SHA1* sha = nullptr;
    SHA1_Create(&sha);
    SHA1_Process(sha, bytes.data(), (uint32_t)bytes.size());
    SHA1_Generate(sha);
    uint8_t digest[20];
    SHA1_GetDigest(sha, digest, 20);
    SHA1_Release(&sha);
    char text[64];
    uint32_t written = 0;
    Base64_Encode(digest, 20, text, (int32_t)sizeof(text), &written);
    return std::string(text, written);
}

// A manifest of sixteen-byte pieces over files each padded to a piece boundary; `extra` adds
// fields to a file's record, link entries have no data.
struct File {
    std::string name, data, extra;
    File(const char* n, const char* d, const char* e = "") : name(n), data(d), extra(e) {}
};

struct Manifest {
    MetaFile* meta = nullptr;
    std::string stream; // the padded byte stream
    uint32_t size;
    explicit Manifest(const std::vector<File>& files, const char* id = "abc", uint32_t pieceSize = 16,
                      bool padded = true)
        : size(pieceSize) {
        std::string list, digests;
        for (const File& f : files) {
            const size_t pad = padded ? (size - f.data.size() % size) % size : 0;
            list += std::string(list.empty() ? "" : ",") + R"({"name":")" + f.name + R"(","size":)" +
                    std::to_string(f.data.size()) + R"(,"pad":)" + std::to_string(pad) + f.extra + "}";
            stream += f.data + std::string(pad, '\0');
        }
        for (size_t at = 0; at < stream.size(); at += size)
            digests += std::string(digests.empty() ? "" : ",") + "\"" + Digest64(stream.substr(at, size)) + "\"";
        const std::string text = R"({"id":")" + std::string(id) + R"(","files":[)" + list +
                                 R"(],"pieces":{"size":)" + std::to_string(size) + R"(,"digests":[)" + digests + "]}}";
        MetaFile_Create(&meta);
        JSON* json = nullptr;
        JSON_Create(&json);
        JSON_SetValueCallback(json, meta, MetaFile_ValueCallback);
        EXPECT_EQ(JSON_LoadBuffer(json, text.data(), (uint32_t)text.size()), 1) << text;
        JSON_Release(&json);
        uint32_t code = 0, codeEx = 0;
        EXPECT_EQ(MetaFile_WorkerBuild(nullptr, meta, &code, &codeEx), 1) << text;
    }
    ~Manifest() { MetaFile_Release(&meta); }
    FileListMember* Record(const std::string& name) {
        FileList* list = nullptr;
        MetaFile_GetFileListHandle(meta, &list);
        FileListMember* m = nullptr;
        for (FileList_MemberGetFirst(list, &m); m;) {
            if (FileList_MemberGetNamePtr(list, m) == name) return m;
            FileListMember* next = nullptr;
            FileList_MemberGetNext(list, m, &next);
            m = next;
        }
        return nullptr;
    }
};

// Two versions of "a.txt" of two pieces each, the first with "gone" beside it.
struct TwoVersions {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789abcdef";
    Manifest v1{std::vector<File>{{"a.txt", old.c_str()}, {"gone", "x"}}};
    Manifest v2{std::vector<File>{{"a.txt", now.c_str()}}};
};

struct Request {
    StorageRequest* request = nullptr;
    Request(Manifest& manifest, int32_t first, int32_t last, bool fill) {
        StorageRequest_Create(&request);
        StorageRequest_SetMetaFileHandle(request, manifest.meta);
        for (int32_t i = first; i <= last; i++) EXPECT_EQ(StorageRequest_IndexAdd(request, i), 1);
        StorageRequest_Alloc(request);
        if (fill) {
            uint8_t* p = nullptr;
            StorageRequest_GetPointerAt(request, 0, &p);
            const size_t length = (size_t)(last - first + 1) * manifest.size;
            memcpy(p, manifest.stream.data() + (size_t)first * manifest.size, length);
            StorageRequest_ReleasePointer(request, &p);
            StorageRequest_SetContentLength(request, (uint32_t)length);
        }
    }
    ~Request() { StorageRequest_Release(&request); }
    std::string Bytes(size_t length) {
        uint8_t* p = nullptr;
        StorageRequest_GetPointerAt(request, 0, &p);
        std::string out(reinterpret_cast<char*>(p), length);
        StorageRequest_ReleasePointer(request, &p);
        return out;
    }
};

// A data write into a file whose path begins with g_holdPrefix waits, while g_hold is set, until
// g_hold is cleared (g_holding tells it waits): a transfer held under way.
std::atomic<bool> g_hold{false}, g_holding{false};
std::string g_holdPrefix;
bool HoldsWrite(int fd) {
    if (!g_hold) return false;
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, target, sizeof(target) - 1);
    if (got <= 0 || std::string(target, (size_t)got).rfind(g_holdPrefix, 0) != 0) return false;
    g_holding = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_hold && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

struct Result {
    std::atomic<bool> done{false};
    uint32_t code = 0xffffffff, extended = 0;
};

void OnDone(Storage*, void* user, void*, uint32_t code, uint32_t extended) {
    Result* r = static_cast<Result*>(user);
    r->code = code;
    r->extended = extended;
    r->done = true;
}

// Runs the queued completions until the operation has ended; a bounded wait, never a hang.
uint32_t Wait(Result& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r.done && std::chrono::steady_clock::now() < deadline) {
        EventQueue_Flush(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(r.done) << "operation never completed";
    return r.code;
}

class StorageFileTest : public ::testing::Test {
  protected:
    std::string root, outside;
    Storage* storage = nullptr;

    void SetUp() override {
        Runtime();
        char pattern[] = "/tmp/storage_file_XXXXXX";
        const std::string base = mkdtemp(pattern);
        root = base + "/root/";
        outside = base + "/outside/";
        ASSERT_EQ(Shell("mkdir -p " + root + " " + outside), 0);
        Spit(outside + "secret", "keep");
    }
    void TearDown() override {
        StorageFileOS_SetCalls(nullptr);
        Release();
        Shell("umount " + root + "small 2>/dev/null");
        Shell("chattr -R -i " + root + " 2>/dev/null");
        Shell("rm -rf " + root.substr(0, root.size() - 6));
    }
    // The record of copies of the installation at root.
    std::string RecordOf() const {
        g_recordHead = CopiesRecordHead(root.substr(0, root.size() - 1));
        return CopiesRecordOf(root.substr(0, root.size() - 1));
    }
    // The end of a completed sync: the recorded copies the manifest does not explain go.
    int64_t Sweep(MetaFile* installed, uint32_t continued = 1) {
        // Each call works a bounded time, so a busy machine needs more of them.
        int64_t swept = -1;
        StepUntil([&] { return swept >= 0; },
                  [&] { swept = StorageFile_RemoveStrayCopies(storage, installed, continued); });
        return swept;
    }
    void Release() {
        if (storage) {
            Storage_Shutdown(storage);
            Storage_Release(&storage);
        }
    }
    // Answers Configure's result; the storage is kept for the operations. Settings are string
    // keys, and "false" makes a boolean.
    int64_t Configure(const std::string& type, const std::vector<std::pair<std::string, std::string>>& keys = {},
                      uint32_t* outFlags = nullptr, Dictionary* engine = nullptr) {
        Release();
        Storage_Create(&storage);
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        Dictionary_SetStringByKey(d, "type", type.c_str());
        Dictionary_SetStringByKey(d, "path", root.c_str());
        for (const auto& [key, value] : keys) {
            if (value == "false") Dictionary_SetBooleanByKey(d, key.c_str(), 0);
            else Dictionary_SetStringByKey(d, key.c_str(), value.c_str());
        }
        const int64_t ok = Storage_Configure(storage, engine, d, outFlags);
        Dictionary_Release(&d);
        return ok;
    }
    uint32_t Put(Manifest& m, int32_t first, int32_t last) {
        Request r(m, first, last, true);
        Result result;
        Storage_Put(storage, r.request, &result, OnDone);
        return Wait(result);
    }
    uint32_t Get(Manifest& m, int32_t first, int32_t last, std::string* bytes = nullptr) {
        Request r(m, first, last, false);
        Result result;
        Storage_Get(storage, r.request, nullptr, &result, OnDone);
        Wait(result);
        if (bytes) *bytes = r.Bytes((size_t)(last - first + 1) * m.size);
        return result.code;
    }
    uint32_t Exists(Manifest& m, int32_t index) {
        Request r(m, index, index, false);
        Result result;
        Storage_Exists(storage, r.request, &result, OnDone);
        return Wait(result);
    }
    uint32_t Complete(Manifest& m, const std::string& name) {
        Request r(m, 0, 0, false);
        Result result;
        Storage_FileComplete(storage, r.request, m.Record(name), &result, OnDone);
        return Wait(result);
    }
    uint32_t Erase(Manifest& m, const std::string& name) {
        Result result;
        Storage_FileErase(storage, m.meta, m.Record(name), &result, OnDone);
        return Wait(result);
    }
    // A fresh folder with the first version installed: all its pieces put, "a.txt" completed.
    void InstallFirst(TwoVersions& versions) {
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(versions.v1, 0, 2), 0u);
        ASSERT_EQ(Complete(versions.v1, "a.txt"), 0u);
    }
};

TEST_F(StorageFileTest, ConfigurationAndDump) {
    uint32_t flags = 7;
    EXPECT_EQ(Configure("file", {{"systemBuffer", "false"}}, &flags), 1);
    EXPECT_EQ(flags, 1u); // an empty directory
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    Storage_Dump(storage, d);
    int32_t extra = 0, open = -1;
    char text[400];
    Dictionary_GetInt32ByKey(d, "extraFileFlags", &extra);
    Dictionary_GetInt32ByKey(d, "openFiles", &open);
    EXPECT_EQ(extra, 0x100);
    EXPECT_EQ(open, 0);
    Dictionary_GetStringByKey(d, "partialExtension", text, (int32_t)sizeof(text));
    EXPECT_STREQ(text, ".quarvpartial");
    Dictionary_GetStringByKey(d, "outputPath", text, (int32_t)sizeof(text));
    EXPECT_EQ(std::string(text), root);
    // By default beside the program: its directory with "_lock" added.
    Dictionary_GetStringByKey(d, "lockDirectory", text, (int32_t)sizeof(text));
    char program[400] = {0};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof(program) - 1), 0);
    *strrchr(program, '/') = 0;
    EXPECT_EQ(std::string(text), std::string(program) + "/_lock/");
    Dictionary_Release(&d);
    Storage_GetIdentifier(storage, text, (int32_t)sizeof(text));
    EXPECT_EQ(std::string(text), root);

    // The engine's configuration supplies what the storage's own leaves out.
    Spit(root + "x", "1");
    Dictionary* engine = nullptr;
    Dictionary_Create(&engine);
    Dictionary_SetStringByPath(engine, "storage.partialExtension", ".part");
    Dictionary_SetBooleanByPath(engine, "storage.systemBuffer", 0);
    EXPECT_EQ(Configure("file", {}, &flags, engine), 1);
    Dictionary_Release(&engine);
    EXPECT_EQ(flags, 0u);
    Dictionary_Create(&d);
    Storage_Dump(storage, d);
    Dictionary_GetStringByKey(d, "partialExtension", text, (int32_t)sizeof(text));
    EXPECT_STREQ(text, ".part");
    Dictionary_GetInt32ByKey(d, "extraFileFlags", &extra);
    EXPECT_EQ(extra, 0x100);
    Dictionary_Release(&d);
    // Without "path" the storage cannot work.
    Release();
    Storage_Create(&storage);
    Dictionary_Create(&d);
    Dictionary_SetStringByKey(d, "type", "file");
    EXPECT_EQ(Storage_Configure(storage, nullptr, d, nullptr), 0);
    Dictionary_Release(&d);
}

TEST_F(StorageFileTest, PiecesWrittenInPlaceCarryThePartialSuffixUntilComplete) {
    Manifest m({{"a", "0123456789"}, {"sub/b", "abcdefghijklmnopqrst", R"(,"mtime":1000000000,"attr":4)"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(m, 0, 1), 0u);
    // a lies within piece 0 and is complete; b waits for its last piece.
    EXPECT_EQ(Slurp(root + "a"), "0123456789");
    EXPECT_FALSE(OnDisk(root + "sub/b"));
    EXPECT_EQ(Slurp(root + "sub/b.quarvpartial"), "abcdefghijklmnop");
    ASSERT_EQ(Put(m, 2, 2), 0u);
    EXPECT_EQ(Complete(m, "sub/b"), 0u);
    const std::string expect = root + "../expect/";
    ASSERT_EQ(Shell("mkdir -p " + expect + "sub"), 0);
    Spit(expect + "a", "0123456789");
    Spit(expect + "sub/b", "abcdefghijklmnopqrst");
    EXPECT_EQ(Shell("cmp -s " + root + "sub/b " + expect + "sub/b"), 0);
    // Once the sync has ended, no copy and no record of one is left either.
    EXPECT_EQ(Sweep(m.meta), 1);
    EXPECT_EQ(Shell("diff -r " + expect + " " + root), 0);
    struct stat info;
    ASSERT_EQ(stat((root + "sub/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1000000000);
    EXPECT_EQ(info.st_mode & 0777, 0777u & ~UserMask());
    // Read back, padded and verified.
    std::string bytes;
    EXPECT_EQ(Get(m, 0, 2, &bytes), 0u);
    EXPECT_EQ(bytes, m.stream);
    EXPECT_EQ(Exists(m, 2), 0u);
    // Completing again, now in a new storage, leaves the matching file untouched.
    ASSERT_EQ(Configure("file"), 1);
    const ino_t inode = info.st_ino;
    EXPECT_EQ(Complete(m, "sub/b"), 0u);
    ASSERT_EQ(stat((root + "sub/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);
    EXPECT_EQ(info.st_mtime, 1000000000);
}

TEST_F(StorageFileTest, AnUpdateKeepsTheInstalledFileWholeUntilItsCompletion) {
    const std::string shared = "0123456789abcdef";
    const std::string old = "ABCDEFGHIJKLMNOP" + shared + "xyz", now = "abcdefghijklmnop" + shared + "XY";
    Manifest v1(std::vector<File>{{"b", old.c_str(), R"(,"attr":4)"}});
    Manifest v2(std::vector<File>{{"b", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 2), 0u);
    ASSERT_EQ(Complete(v1, "b"), 0u);
    ASSERT_EQ(Slurp(root + "b"), old);
    // The first changed piece goes into a copy beside the installed file, which stays as it was.
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "b"), old);
    EXPECT_EQ(Slurp(root + "b.quarvpartial"), "abcdefghijklmnop" + shared + "xyz");
    struct stat info, copied;
    ASSERT_EQ(stat((root + "b").c_str(), &info), 0);
    ASSERT_EQ(stat((root + "b.quarvpartial").c_str(), &copied), 0);
    // The copy is private while it is written; the replaced file's permissions come at the end.
    EXPECT_EQ(copied.st_mode & 0777, 0600u);
    const mode_t installedMode = info.st_mode & 0777;
    // As after a kill: a new storage reads what was written (and the shared piece copied), and
    // counts nothing as present by the installed file's name alone. A read for the old version
    // finds a replaced piece changed.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Get(v2, 0, 1), 0u);
    EXPECT_EQ(Exists(v2, 1), (uint32_t)STORAGE_NOT_FOUND);
    EXPECT_EQ(Get(v1, 0, 0), (uint32_t)STORAGE_ERROR_HASH_FAILURE);
    ASSERT_EQ(Put(v2, 2, 2), 0u);
    EXPECT_EQ(Complete(v2, "b"), 0u);
    EXPECT_EQ(Slurp(root + "b"), now);
    EXPECT_FALSE(OnDisk(root + "b.quarvpartial"));
    EXPECT_FALSE(OnDisk(root + "b.quarvpartial~"));
    ASSERT_EQ(stat((root + "b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, installedMode);
    // Only a newer time is set on the installed file itself: no copy, the same file.
    Manifest v3(std::vector<File>{{"b", now.c_str(), R"(,"mtime":1000000000)"}});
    ASSERT_EQ(stat((root + "b").c_str(), &info), 0);
    const ino_t inode = info.st_ino;
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Complete(v3, "b"), 0u);
    ASSERT_EQ(stat((root + "b").c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);
    EXPECT_EQ(info.st_mtime, 1000000000);
}

// Where the manifest gives no attributes, a new version is executable as the file it replaces is
// for its owner: a file only its owner may run (0744) stays runnable, one only others may run
// (0641) is not made so.
TEST_F(StorageFileTest, ANewVersionIsExecutableAsTheReplacedFileIsForItsOwner) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789abcdef";
    Manifest v1(std::vector<File>{{"owner", old.c_str()}, {"others", old.c_str()}});
    Manifest v2(std::vector<File>{{"owner", now.c_str()}, {"others", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 3), 0u);
    ASSERT_EQ(Complete(v1, "owner"), 0u);
    ASSERT_EQ(Complete(v1, "others"), 0u);
    ASSERT_EQ(chmod((root + "owner").c_str(), 0744), 0);
    ASSERT_EQ(chmod((root + "others").c_str(), 0641), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 3), 0u);
    EXPECT_EQ(Complete(v2, "owner"), 0u);
    EXPECT_EQ(Complete(v2, "others"), 0u);
    struct stat info;
    ASSERT_EQ(stat((root + "owner").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u & ~UserMask());
    ASSERT_EQ(stat((root + "others").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, UserFileMode());
    EXPECT_EQ(Slurp(root + "owner"), now);
    EXPECT_EQ(Slurp(root + "others"), now);
}

// Where others make names below the top: a sub-folder every user writes into (sticky) has no copy beside its
// file, whichever folder the storage judged before it.
TEST_F(StorageFileTest, ASubFolderWhereOthersMakeNamesHasNoCopyBesideItsFile) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789abcdef";
    Manifest v1(std::vector<File>{{"top", old.c_str()}, {"sub/a.txt", old.c_str()}});
    Manifest v2(std::vector<File>{{"top", now.c_str()}, {"sub/a.txt", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 3), 0u);
    ASSERT_EQ(Complete(v1, "top"), 0u);
    ASSERT_EQ(Complete(v1, "sub/a.txt"), 0u);
    ASSERT_EQ(chmod((root + "sub").c_str(), 01777), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    ASSERT_EQ(Put(v2, 2, 2), 0u);
    EXPECT_TRUE(OnDisk(root + "top.quarvpartial"));
    EXPECT_FALSE(OnDisk(root + "sub/a.txt.quarvpartial"));
    ASSERT_NE(CopiesFolder(root), "");
    EXPECT_EQ(Slurp(FolderCopy(root, "sub/a.txt")).substr(0, 16), now.substr(0, 16));
    EXPECT_EQ(Slurp(root + "sub/a.txt"), old);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    EXPECT_EQ(Complete(v2, "top"), 0u);
    EXPECT_EQ(Complete(v2, "sub/a.txt"), 0u);
    EXPECT_EQ(Slurp(root + "top"), now);
    EXPECT_EQ(Slurp(root + "sub/a.txt"), now);
    EXPECT_EQ(Sweep(v2.meta), 1);
    EXPECT_EQ(CopiesFolder(root), "");
    EXPECT_EQ(Shell("test \"$(ls -A " + root + "sub)\" = a.txt"), 0);
}

// Every drive answers as one that keeps no owners (FUSE), where a copy is read back before it
// takes its name.
int AnswersAsFuse(int fd, struct statfs* about) {
    const int answer = StorageFileOS_SystemCalls()->Fstatfs(fd, about);
    if (answer == 0) about->f_type = 0x65735546;
    return answer;
}

// On a drive that keeps no owners a new file's copy holds the version's length from its first
// piece on, and its read-back holds each piece to its digest with the padding the version hashes
// and the neighbours' slices as they stand now (a neighbour's copy not yet named): versions whose
// files share pieces complete, whatever order their pieces and completions come in.
TEST_F(StorageFileTest, OnADriveWithoutOwnersCopiesAreWholeLengthAndReadBackAsTheVersionHashesThem) {
    StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.Fstatfs = AnswersAsFuse;
    StorageFileOS_SetCalls(&calls);
    const std::string big = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // two pieces and a half, padded
    Manifest padded(std::vector<File>{{"big", big.c_str()}, {"next", "xyz"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(padded, 0, 0), 0u);
    const std::string copy = OnDisk(root + "big.quarvpartial") ? root + "big.quarvpartial" : FolderCopy(root, "big");
    struct stat info;
    ASSERT_EQ(stat(copy.c_str(), &info), 0) << copy;
    EXPECT_EQ(info.st_size, (off_t)big.size());
    ASSERT_EQ(Put(padded, 2, 3), 0u);
    ASSERT_EQ(Put(padded, 1, 1), 0u);
    EXPECT_EQ(Complete(padded, "big"), 0u);
    EXPECT_EQ(Complete(padded, "next"), 0u);
    EXPECT_EQ(Slurp(root + "big"), big);
    EXPECT_EQ(Slurp(root + "next"), "xyz");
    // Unpadded: "a" and the head of "b" share piece 0; both change.
    const std::string b1(22, 'B'), b2(22, 'b');
    Manifest v1(std::vector<File>{{"a", "AAAAAAAAAA"}, {"b", b1.c_str()}}, "v1", 16, false);
    Manifest v2(std::vector<File>{{"a", "aaaaaaaaaa"}, {"b", b2.c_str()}}, "v2", 16, false);
    ASSERT_EQ(Put(v1, 0, 1), 0u);
    EXPECT_EQ(Complete(v1, "a"), 0u);
    EXPECT_EQ(Complete(v1, "b"), 0u);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 1), 0u);
    EXPECT_EQ(Complete(v2, "a"), 0u);
    EXPECT_EQ(Complete(v2, "b"), 0u);
    StorageFileOS_SetCalls(nullptr);
    EXPECT_EQ(Slurp(root + "a"), "aaaaaaaaaa");
    EXPECT_EQ(Slurp(root + "b"), b2);
}

// The copy of a file a stopped run began is kept for the run that continues it while the version
// lists that name as a file; one that lists it as a link has no use for it: it goes.
TEST_F(StorageFileTest, ACopyBegunForANameNowListedAsALinkGoes) {
    const std::string bytes = "abcdefghijklmnop0123456789abcdef";
    Manifest file(std::vector<File>{{"x", bytes.c_str()}});
    Manifest link(std::vector<File>{{"x", "", R"(,"attr":8,"link":"elsewhere")"}});
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "listed as a link" : "listed as a file");
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(file, 0, 0), 0u);
        ASSERT_TRUE(OnDisk(root + "x.quarvpartial"));
        ASSERT_EQ(Configure("file"), 1);
        Sweep(asLink ? link.meta : file.meta);
        EXPECT_EQ(OnDisk(root + "x.quarvpartial"), !asLink);
        EXPECT_EQ(RecordNamesNothing(RecordOf()), asLink);
    }
}

// A sweep before the version being installed is saved keeps on record what was made for the names
// it lists: when the save then fails, the next run's sweep by the installed manifest, which lists
// none of them, removes the new file and the folder made for it.
TEST_F(StorageFileTest, WhatASweepBeforeTheSaveKeptGoesWhenTheSaveFailed) {
    const std::string bytes = "abcdefghijklmnop0123456789abcdef";
    Manifest v1(std::vector<File>{{"a", "0123456789"}});
    Manifest v2(std::vector<File>{{"a", "0123456789"}, {"made/n", bytes.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Sweep(v1.meta), 1);
    ASSERT_EQ(Put(v2, 1, 2), 0u);
    ASSERT_EQ(Complete(v2, "made/n"), 0u);
    ASSERT_EQ(Slurp(root + "made/n"), bytes);
    Sweep(v2.meta, 1 | STORAGE_FILE_STRAY_PENDING);
    EXPECT_EQ(Slurp(root + "made/n"), bytes);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_FALSE(OnDisk(root + "made"));
    EXPECT_EQ(Slurp(root + "a"), "0123456789");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

TEST_F(StorageFileTest, PiecesOfOneFileWrittenSideBySide) {
    std::string data;
    for (int i = 0; i < 200; i++) data += (char)('a' + i % 26);
    Manifest m({{"big", data.c_str()}, {"small", "s"}});
    ASSERT_EQ(Configure("file"), 1);
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<std::unique_ptr<Result>> results;
    for (int32_t i = (int32_t)(m.stream.size() / 16) - 1; i >= 0; i--) {
        requests.push_back(std::make_unique<Request>(m, i, i, true));
        results.push_back(std::make_unique<Result>());
        Storage_Put(storage, requests.back()->request, results.back().get(), OnDone);
    }
    for (auto& result : results) EXPECT_EQ(Wait(*result), 0u);
    EXPECT_EQ(Complete(m, "big"), 0u);
    EXPECT_EQ(Slurp(root + "big"), data);
    EXPECT_EQ(Slurp(root + "small"), "s");
    std::string bytes;
    EXPECT_EQ(Get(m, 0, (int32_t)(m.stream.size() / 16) - 1, &bytes), 0u);
    EXPECT_EQ(bytes, m.stream);
}

TEST_F(StorageFileTest, NamesDifferingInCaseAreDifferentFiles) {
    Manifest m({{"Big", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, {"big", "abcdefghijklmnopqrstuvwxyz"}});
    ASSERT_EQ(Configure("file"), 1);
    // Each file's first piece leaves it open for its second.
    for (int32_t piece : {0, 2, 1, 3}) ASSERT_EQ(Put(m, piece, piece), 0u) << piece;
    EXPECT_EQ(Complete(m, "Big"), 0u);
    EXPECT_EQ(Complete(m, "big"), 0u);
    EXPECT_EQ(Slurp(root + "Big"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(Slurp(root + "big"), "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(StorageFileTest, PaddingOfAPageOrMoreIsCountedWhole) {
    Manifest m({{"a", "0123456789"}, {"b", "x"}}, "abc", 8192);
    ASSERT_EQ(Configure("file", {{"systemBuffer", "false"}}), 1);
    ASSERT_EQ(Put(m, 0, 1), 0u);
    std::string bytes;
    EXPECT_EQ(Get(m, 0, 1, &bytes), 0u);
    EXPECT_EQ(bytes, m.stream);
}

TEST_F(StorageFileTest, FilesChangedUnderTheStorageGiveTheirCode) {
    Manifest m({{"a", "0123456789"}, {"b", "abcdefghijklmnop"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(m, 0, 1), 0u);
    ASSERT_EQ(truncate((root + "a").c_str(), 3), 0);
    EXPECT_EQ(Get(m, 0, 0), (uint32_t)STORAGE_ERROR_UNDERFLOW);
    Spit(root + "b", "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(Get(m, 1, 1), (uint32_t)STORAGE_ERROR_HASH_FAILURE);
    ASSERT_EQ(unlink((root + "b").c_str()), 0);
    EXPECT_EQ(Exists(m, 1), (uint32_t)STORAGE_NOT_FOUND);
    EXPECT_EQ(Get(m, 1, 1), (uint32_t)STORAGE_ERROR_OS);
    ASSERT_EQ(mkdir((root + "b").c_str(), 0700), 0);
    EXPECT_EQ(Get(m, 1, 1), (uint32_t)STORAGE_ERROR_OS);
}

TEST_F(StorageFileTest, CompletingMissingFiles) {
    Manifest m({{"empty/e", ""}, {"gone", "12345"}, {"a", "x"}});
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Complete(m, "empty/e"), 0u);
    EXPECT_TRUE(OnDisk(root + "empty/e"));
    EXPECT_EQ(Slurp(root + "empty/e"), "");
    // A file that never arrived is not reported as installed.
    EXPECT_EQ(Complete(m, "gone"), (uint32_t)STORAGE_NOT_FOUND);
    EXPECT_FALSE(OnDisk(root + "gone"));
}

TEST_F(StorageFileTest, ReadOnlyFilesAreImmutableYetReplacedAndErased) {
    Spit(root + "probe", "");
    if (Shell("chattr +i " + root + "probe 2>/dev/null && chattr -i " + root + "probe") != 0)
        GTEST_SKIP() << "no immutable flag on this file system";
    unlink((root + "probe").c_str());
    Manifest m({{"ro", "0123456789", R"(,"attr":1)"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(m, 0, 0), 0u);
    PlatformFileAttributes attributes = 0;
    ASSERT_EQ(Platform_GetFileAttributes(nullptr, (root + "ro").c_str(), &attributes), 1);
    EXPECT_TRUE(attributes & PLATFORM_FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(Put(m, 0, 0), 0u); // written again in place
    EXPECT_EQ(Slurp(root + "ro"), "0123456789");
    // Only its time differs in the next: it is changed where it stands, the same file.
    struct stat before, info;
    ASSERT_EQ(stat((root + "ro").c_str(), &before), 0);
    Manifest timed({{"ro", "0123456789", R"(,"attr":1,"mtime":1000000000)"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(timed, 0, 0), 0u);
    ASSERT_EQ(stat((root + "ro").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1000000000);
    EXPECT_EQ(info.st_ino, before.st_ino);
    // A new version replaces it, one the manifest no longer calls read-only; then one it does.
    Manifest v2(std::vector<File>{{"ro", "abcdefghij"}}),
        v3(std::vector<File>{{"ro", "ABCDEFGHIJ", R"(,"attr":1)"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "ro"), "abcdefghij");
    ASSERT_EQ(Put(v3, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "ro"), "ABCDEFGHIJ");
    ASSERT_EQ(Platform_GetFileAttributes(nullptr, (root + "ro").c_str(), &attributes), 1);
    EXPECT_TRUE(attributes & PLATFORM_FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Erase(v3, "ro"), 0u);
    EXPECT_FALSE(OnDisk(root + "ro"));
}

TEST_F(StorageFileTest, LinksAreMadeAsStated) {
    Manifest m({{"a", "x"}, {"links/l", "", R"(,"attr":8,"link":"../a")"}, {"links/d", "", R"(,"attr":40,"link":"/tmp/")"}});
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Complete(m, "links/l"), 0u);
    char target[64] = {0};
    ASSERT_GT(readlink((root + "links/l").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../a");
    // A directory with content in the link's place is kept and the completion fails; an empty
    // one is replaced by the link.
    ASSERT_EQ(Shell("mkdir -p " + root + "links/d/inner && touch " + root + "links/d/inner/f"), 0);
    EXPECT_EQ(Complete(m, "links/d"), (uint32_t)STORAGE_ERROR_OS);
    EXPECT_EQ(Slurp(root + "links/d/inner/f"), "");
    EXPECT_TRUE(OnDisk(root + "links/d/inner/f"));
    ASSERT_EQ(Shell("rm -r " + root + "links/d/inner"), 0);
    EXPECT_EQ(Complete(m, "links/d"), 0u);
    memset(target, 0, sizeof(target));
    ASSERT_GT(readlink((root + "links/d").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/tmp/");
    // A link already pointing at the target is left alone (same inode) in a fresh storage.
    struct stat before, after;
    ASSERT_EQ(lstat((root + "links/l").c_str(), &before), 0);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Complete(m, "links/l"), 0u);
    ASSERT_EQ(lstat((root + "links/l").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// A storage configured for its next run finds its folders anew, as a repository's is for each
// sync: one replaced by a link since is refused, and nothing reaches where the link leads.
TEST_F(StorageFileTest, ANewRunFindsAFolderReplacedByALinkSinceTheLastOne) {
    Manifest v1({{"d/a", "0123456789"}}, "v1"), v2({{"d/a", "abcdefghij"}}, "v2");
    ASSERT_EQ(mkdir((root + "d").c_str(), 0755), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Slurp(root + "d/a"), "0123456789");
    ASSERT_EQ(rename((root + "d").c_str(), (root + "moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "d").c_str()), 0);
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    Dictionary_SetStringByKey(d, "type", "file");
    Dictionary_SetStringByKey(d, "path", root.c_str());
    ASSERT_EQ(Storage_Configure(storage, nullptr, d, nullptr), 1);
    Dictionary_Release(&d);
    EXPECT_NE(Put(v2, 0, 0), 0u);
    EXPECT_EQ(Shell("test \"$(ls -A " + outside + ")\" = secret"), 0);
    EXPECT_EQ(Slurp(root + "moved/a"), "0123456789");
}

TEST_F(StorageFileTest, NamesThatLeaveTheDirectoryAreRefused) {
    ASSERT_EQ(symlink(outside.c_str(), (root + "sub").c_str()), 0);
    ASSERT_EQ(symlink((outside + "secret").c_str(), (root + "direct").c_str()), 0);
    // The storage's own names too, in any component: a folder there would hold a copy's place.
    const char* names[] = {"sub/secret",        "../outside/secret", "/tmp/x/../secret",
                           "direct",            "x.quarvpartial",    "x.quarvpartial~",
                           "d.quarvpartial/x",  "d.quarvpartial~/x", "d/e.quarvpartial~/x",
                           "d/./e.quarvpartial/x"};
    for (const char* name : names) {
        Manifest m(std::vector<File>{File(name, "evil")});
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Put(m, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT) << name;
        EXPECT_EQ(Get(m, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT) << name;
        EXPECT_EQ(Exists(m, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT) << name;
        EXPECT_EQ(Complete(m, name), (uint32_t)STORAGE_ERROR_INVALID_CONTENT) << name;
        EXPECT_EQ(Erase(m, name), (uint32_t)STORAGE_ERROR_INVALID_CONTENT) << name;
        EXPECT_EQ(Slurp(outside + "secret"), "keep") << name;
    }
    EXPECT_EQ(Shell("test -z \"$(find " + root + " -name '*quarvpartial*')\""), 0);
    // A link entry is not made through a link either.
    Manifest m({{"a", "x"}, {"sub/l", "", R"(,"attr":8,"link":"/etc/passwd")"}});
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Complete(m, "sub/l"), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_FALSE(OnDisk(outside + "l"));
    EXPECT_EQ(Shell("ls -A " + outside + " | grep -qvx secret"), 256); // nothing but the secret
}

TEST_F(StorageFileTest, EraseCollapsesEmptiedDirectoriesAndSparesIgnoredNames) {
    Manifest m({{"keep.txt", "1"}, {"d1/d2/x", "2"}, {"d1/y", "3"}, {"l", "", R"(,"attr":8,"link":"keep.txt")"}});
    Spit(root + "../ignore.json", R"(["keep.txt"])");
    ASSERT_EQ(Configure("file", {{"ignore", root + "../ignore.json"}}), 1);
    ASSERT_EQ(Shell("mkdir -p " + root + "d1/d2 && echo > " + root + "keep.txt && echo > " + root +
                    "d1/d2/x && echo > " + root + "d1/y && ln -s keep.txt " + root + "l"),
              0);
    EXPECT_EQ(Erase(m, "keep.txt"), 0u);
    EXPECT_TRUE(OnDisk(root + "keep.txt"));
    EXPECT_EQ(Erase(m, "d1/d2/x"), 0u);
    EXPECT_FALSE(OnDisk(root + "d1/d2"));
    EXPECT_TRUE(OnDisk(root + "d1/y"));
    EXPECT_EQ(Erase(m, "d1/y"), 0u);
    EXPECT_FALSE(OnDisk(root + "d1"));
    EXPECT_EQ(Erase(m, "l"), 0u);
    EXPECT_FALSE(OnDisk(root + "l"));
    EXPECT_TRUE(OnDisk(root + "keep.txt"));
    EXPECT_EQ(Erase(m, "d1/y"), 0u); // already gone
    EXPECT_TRUE(OnDisk(root));
}

// A partial copy beside the installed file says that the file is being replaced, also when both
// versions have the same length: no piece counts as present by the installed file's size, until
// the update completes.
TEST_F(StorageFileTest, APartialCopyHidesAnInstalledFileOfTheSameLength) {
    const std::string shared = "0123456789abcdef";
    const std::string old = "ABCDEFGHIJKLMNOP" + shared + "xyz", now = "abcdefghijklmnop" + shared + "XYZ";
    ASSERT_EQ(old.size(), now.size());
    Manifest v1(std::vector<File>{{"b", old.c_str()}});
    Manifest v2(std::vector<File>{{"b", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 2), 0u);
    ASSERT_EQ(Complete(v1, "b"), 0u);
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    ASSERT_TRUE(OnDisk(root + "b.quarvpartial"));
    ASSERT_EQ(Configure("file"), 1);
    for (int32_t piece : {0, 1, 2}) EXPECT_EQ(Exists(v2, piece), (uint32_t)STORAGE_NOT_FOUND) << piece;
    ASSERT_EQ(Put(v2, 1, 2), 0u);
    ASSERT_EQ(Complete(v2, "b"), 0u);
    EXPECT_EQ(Slurp(root + "b"), now);
    for (int32_t piece : {0, 1, 2}) EXPECT_EQ(Exists(v2, piece), 0u) << piece;
}

TEST_F(StorageFileTest, PieceFilesUnderTheTemplate) {
    Manifest m({{"a", "0123456789"}, {"b", "abcdefghijklmnopqrst"}});
    ASSERT_EQ(Configure("filePiece", {{"pieceFormat", "{targetInfoHash}/{targetIndex}.p"}}), 1);
    EXPECT_EQ(Exists(m, 1), (uint32_t)STORAGE_NOT_FOUND);
    ASSERT_EQ(Put(m, 0, 2), 0u);
    // Stored without padding (the storage's flags are 0).
    EXPECT_EQ(Slurp(root + "abc/1.p"), "abcdefghijklmnop");
    EXPECT_EQ(Slurp(root + "abc/2.p"), "qrst");
    EXPECT_EQ(Exists(m, 1), 0u);
    std::string bytes;
    EXPECT_EQ(Get(m, 0, 2, &bytes), 0u);
    EXPECT_EQ(bytes, m.stream);
    // A longer piece left from before is cut to the new one.
    Spit(root + "abc/0.p", std::string(40, 'z'));
    ASSERT_EQ(Put(m, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "abc/0.p"), "0123456789");
    for (int32_t i = 0; i < 3; i++) {
        Result result;
        Storage_Erase(storage, m.meta, i, &result, OnDone);
        EXPECT_EQ(Wait(result), 0u);
    }
    EXPECT_FALSE(OnDisk(root + "abc"));
    EXPECT_TRUE(OnDisk(root));
}

TEST_F(StorageFileTest, PiecePathsFromTheManifestIdAreHeldToTheRule) {
    Manifest m({{"a", "0123456789"}}, "../outside");
    ASSERT_EQ(Configure("filePiece"), 1);
    EXPECT_EQ(Put(m, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_EQ(Get(m, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_EQ(Exists(m, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    Result result;
    Storage_Erase(storage, m.meta, 0, &result, OnDone);
    EXPECT_EQ(Wait(result), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_EQ(Shell("ls -A " + outside + " | grep -qvx secret"), 256);
    // A link planted as the id's directory is not followed.
    Manifest linked({{"a", "0123456789"}}, "abc");
    ASSERT_EQ(symlink(outside.c_str(), (root + "abc").c_str()), 0);
    EXPECT_EQ(Put(linked, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_EQ(Shell("ls -A " + outside + " | grep -qvx secret"), 256);
}

// A manifest's file name is escaped in the storage's log lines: a line break in it cannot start a
// line of its own.
TEST_F(StorageFileTest, ManifestNamesInLogLinesAreEscaped) {
    Manifest m(std::vector<File>{{"gone\\nINFO - forged", "0123456789"}});
    ASSERT_EQ(Configure("file"), 1);
    LogCapture log;
    EXPECT_NE(Complete(m, "gone\nINFO - forged"), 0u);
    EXPECT_NE(log.Text().find("Skipping File Complete (gone\\nINFO - forged)"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("\nINFO - forged"), std::string::npos) << log.Text();
}


// ---- The storage's own names beside a file ----------------------------------------------------

// Another user, for entries planted beside the installation; tests run as root in CI.
constexpr uid_t kOtherUser = 65534;

bool CanActAsOtherUser() { return geteuid() == 0; }

enum class Plant { File, Link, Fifo, Folder };

// A folder the write makes in a group folder takes its group and its group's write from it:
// the new file's copy stands in the copies folder, not beside it where the group's members make
// names.
TEST_F(StorageFileTest, AFolderMadeInAGroupFolderHasNoCopyBesideItsFile) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to give the folder another group";
    const std::string bytes = "abcdefghijklmnop0123456789abcdef";
    Manifest m(std::vector<File>{{"made/a.txt", bytes.c_str()}});
    ASSERT_EQ(chown(root.c_str(), 0, kOtherUser), 0);
    ASSERT_EQ(chmod(root.c_str(), 02775), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(m, 0, 0), 0u);
    struct stat info;
    ASSERT_EQ(stat((root + "made").c_str(), &info), 0);
    ASSERT_EQ(info.st_gid, kOtherUser);
    EXPECT_FALSE(OnDisk(root + "made/a.txt.quarvpartial"));
    ASSERT_NE(CopiesFolder(root), "");
    EXPECT_EQ(Slurp(FolderCopy(root, "made/a.txt")).substr(0, 16), bytes.substr(0, 16));
    ASSERT_EQ(Put(m, 1, 1), 0u);
    EXPECT_EQ(Complete(m, "made/a.txt"), 0u);
    EXPECT_EQ(Slurp(root + "made/a.txt"), bytes);
    EXPECT_EQ(Sweep(m.meta), 1);
    EXPECT_EQ(Shell("test \"$(ls -A " + root + "made)\" = a.txt"), 0);
}

// Makes an entry at path; owned by `owner` when that is not us.
void PlantAt(const std::string& path, Plant kind, uid_t owner, const std::string& target) {
    if (kind == Plant::File) {
        Spit(path, "planted");
        chmod(path.c_str(), 0666);
    } else if (kind == Plant::Link) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (kind == Plant::Folder) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((path + "/x").c_str(), 0700), 0);
        Spit(path + "/x/f", "planted");
        ASSERT_EQ(symlink(target.c_str(), (path + "/x/l").c_str()), 0);
    } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    }
    if (owner != geteuid()) {
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }
}

TEST_F(StorageFileTest, AnotherUsersEntryAtACopysNameIsNamedAndLeftWhileTheCopyTakesANameOfItsOwn) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to plant a file of another user";
    struct Case {
        const char* suffix;
        Plant kind;
    } cases[] = {{".quarvpartial", Plant::File}, {".quarvpartial", Plant::Link}, {".quarvpartial", Plant::Fifo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " kind " + std::to_string((int)c.kind));
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        const std::string planted = root + "a.txt" + c.suffix;
        PlantAt(planted, c.kind, kOtherUser, outside + "secret");
        PlantAt(root + "gone" + c.suffix, c.kind, kOtherUser, outside + "secret");
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        // The write, the completion and the erase go on; the entry is named.
        EXPECT_EQ(Put(v2, 0, 0), 0u);
        EXPECT_EQ(Slurp(root + "a.txt"), old);
        EXPECT_EQ(Slurp(FolderCopy(root, "a.txt")).substr(0, 16), now.substr(0, 16));
        EXPECT_EQ(Put(v2, 1, 1), 0u);
        EXPECT_EQ(Complete(v2, "a.txt"), 0u);
        EXPECT_EQ(Erase(v1, "gone"), 0u);
        EXPECT_NE(log.Text().find("Name of a copy held by another user (" + planted + ")"), std::string::npos)
            << log.Text();
        // The installed file is the user's, with the user's mode, and whole; the planted entry is left.
        struct stat info;
        ASSERT_EQ(stat((root + "a.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 0777, UserFileMode());
        EXPECT_EQ(Slurp(root + "a.txt"), now);
        EXPECT_FALSE(OnDisk(FolderCopy(root, "a.txt")));
        EXPECT_FALSE(OnDisk(root + "gone"));
        ASSERT_EQ(lstat((root + "gone" + c.suffix).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kOtherUser);
        ASSERT_EQ(lstat(planted.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kOtherUser);
        if (c.kind == Plant::File) {
            EXPECT_EQ(Slurp(planted), "planted");
        }
        EXPECT_EQ(Slurp(outside + "secret"), "keep");
    }
}

TEST_F(StorageFileTest, OurOwnEntriesThatAreNoCopyAtACopysNameAreLeft) {
    struct Case {
        const char* suffix;
        Plant kind;
    } cases[] = {{".quarvpartial", Plant::File}, {".quarvpartial", Plant::Link}, {".quarvpartial", Plant::Fifo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " kind " + std::to_string((int)c.kind));
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        // A shared file of ours (0666), a link or a FIFO is no copy the storage made: neither
        // continued nor removed, and the copy takes a name of its own.
        PlantAt(root + "a.txt" + c.suffix, c.kind, geteuid(), outside + "secret");
        PlantAt(root + "gone" + c.suffix, c.kind, geteuid(), outside + "secret");
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v2, 0, 1), 0u);
        ASSERT_EQ(Complete(v2, "a.txt"), 0u);
        ASSERT_EQ(Erase(v1, "gone"), 0u);
        EXPECT_EQ(Slurp(root + "a.txt"), now);
        EXPECT_EQ(Slurp(outside + "secret"), "keep");
        EXPECT_NE(log.Text().find("Name of a copy held by an entry not the storage's own (" + root + "a.txt" +
                                  c.suffix + ")"),
                  std::string::npos)
            << log.Text();
        for (const char* left : {"a.txt.quarvpartial1", "a.txt.quarvpartial1~", "gone"})
            EXPECT_FALSE(OnDisk(root + left)) << left;
        for (const char* name : {"a.txt", "gone"}) {
            struct stat info;
            EXPECT_EQ(lstat((root + name + c.suffix).c_str(), &info), 0) << name;
            if (c.kind == Plant::File) {
                EXPECT_EQ(Slurp(root + name + c.suffix), "planted");
            }
        }
    }
}

TEST_F(StorageFileTest, AFolderAtACopysNameIsNamedAndLeftWithWhatItHolds) {
    for (const char* suffix : {".quarvpartial"}) {
        SCOPED_TRACE(suffix);
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        // As another account of a group-shared folder can leave a folder of ours: renamed there.
        const std::string folder = root + "a.txt" + suffix;
        PlantAt(folder, Plant::Folder, geteuid(), outside + "secret");
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Put(v2, 0, 1), 0u);
        EXPECT_NE(log.Text().find("Name of a copy held by a folder (" + folder + ")"), std::string::npos) << log.Text();
        EXPECT_EQ(Slurp(root + "a.txt"), old);
        EXPECT_EQ(Complete(v2, "a.txt"), 0u);
        EXPECT_EQ(Slurp(folder + "/x/f"), "planted");
        EXPECT_EQ(Slurp(root + "a.txt"), now);
    }
}

// An earlier version could install files in a folder at a copy's name: that folder goes once what
// the installed manifest lists in it is erased, and stays, named, when anything else is in it, when
// a folder in it is another user's, or when one is a mount (needs root to plant or mount).
TEST_F(StorageFileTest, AFolderAnEarlierVersionInstalledAtACopysNameGoesWithWhatItListed) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789abcdef";
    enum class Held { Nothing, UsersFile, OtherUsersFolder, Mount, OtherUsersListedFile, MountOnTheName };
    for (const Held held : {Held::Nothing, Held::UsersFile, Held::OtherUsersFolder, Held::Mount,
                            Held::OtherUsersListedFile, Held::MountOnTheName}) {
        SCOPED_TRACE((int)held);
        const std::string folder = root + "sub/a.txt.quarvpartial";
        Shell("umount " + folder + "/d 2>/dev/null; umount " + folder + " 2>/dev/null; rm -rf " + root + " " +
              outside + "d && mkdir -p " + folder + "/d " + outside + "d");
        Manifest v1(std::vector<File>{{"sub/a.txt", old.c_str()}, {"sub/a.txt.quarvpartial/x", "x"},
                                      {"sub/a.txt.quarvpartial/d/y", "y"}});
        Manifest v2(std::vector<File>{{"sub/a.txt", now.c_str()}});
        Spit(root + "sub/a.txt", old);
        Spit(folder + "/x", "x");
        Spit(folder + "/d/y", "y");
        if (held == Held::UsersFile) Spit(folder + "/d/mine", "user's");
        if (held == Held::OtherUsersFolder) {
            if (!CanActAsOtherUser()) continue;
            ASSERT_EQ(lchown((folder + "/d").c_str(), kOtherUser, kOtherUser), 0);
        }
        if (held == Held::Mount) {
            Spit(outside + "d/y", "y outside");
            if (Shell("mount --bind " + outside + "d " + folder + "/d 2>/dev/null") != 0) continue;
        }
        if (held == Held::OtherUsersListedFile) {
            // Listed, but another user's now: not the installation's to erase.
            if (!CanActAsOtherUser()) continue;
            ASSERT_EQ(lchown((folder + "/d/y").c_str(), kOtherUser, kOtherUser), 0);
        }
        if (held == Held::MountOnTheName) {
            // Mounted on the copy's name itself: nothing across it is the installation's.
            ASSERT_EQ(Shell("mkdir -p " + outside + "d/d && cp " + folder + "/x " + outside + "d/x && echo -n y > " +
                            outside + "d/d/y"),
                      0);
            if (Shell("mount --bind " + outside + "d " + folder + " 2>/dev/null") != 0) continue;
        }
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        StorageRecord_SetInstalled(StorageFile_Record(storage), v1.meta);
        if (held != Held::Nothing) {
            EXPECT_EQ(Put(v2, 0, 1), 0u);
            EXPECT_NE(log.Text().find("Name of a copy held by a folder (" + folder + ")"), std::string::npos)
                << log.Text();
            EXPECT_EQ(Slurp(root + "sub/a.txt"), old);
            EXPECT_EQ(Complete(v2, "sub/a.txt"), 0u);
            EXPECT_EQ(Slurp(root + "sub/a.txt"), now);
            EXPECT_TRUE(OnDisk(folder + "/d"));
        } else {
            EXPECT_EQ(Put(v2, 0, 1), 0u);
            EXPECT_EQ(Complete(v2, "sub/a.txt"), 0u);
            EXPECT_EQ(Slurp(root + "sub/a.txt"), now);
            EXPECT_FALSE(OnDisk(folder));
        }
        if (held == Held::UsersFile) {
            EXPECT_EQ(Slurp(folder + "/d/mine"), "user's");
        }
        if (held == Held::OtherUsersFolder) {
            EXPECT_EQ(Slurp(folder + "/d/y"), "y");
        }
        if (held == Held::Mount) {
            EXPECT_EQ(Slurp(outside + "d/y"), "y outside");
            Shell("umount " + folder + "/d");
        }
        if (held == Held::OtherUsersListedFile) {
            EXPECT_EQ(Slurp(folder + "/d/y"), "y");
        }
        if (held == Held::MountOnTheName) {
            EXPECT_EQ(Slurp(outside + "d/x"), "x");
            EXPECT_EQ(Slurp(outside + "d/d/y"), "y");
            Shell("umount " + folder);
        }
        StorageRecord_SetInstalled(StorageFile_Record(storage), nullptr);
    }
}

// A kill leaves the copies of the files it was adding; once a later sync has ended, those its
// manifest does not list are gone with the folders made for them, and nothing the storage did not
// record is judged: a folder or file of the user's under a copy's name, the user's empty folders.
TEST_F(StorageFileTest, OnlyTheRecordedCopiesAKillLeftGoOnceTheSyncEnds) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"},
                                  {"new.bin", body.c_str()},
                                  {"d/n/c", body.c_str()},
                                  {"saves/slot/game.sav", body.c_str()}});
    ASSERT_EQ(Shell("mkdir -p " + root + "saves/slot " + root + "x.quarvpartial " + root + "box.quarvpartial"), 0);
    Spit(root + "x.quarvpartial/f", "user's");
    Spit(root + "box.quarvpartial/slot1.sav", "user's");
    Spit(root + "mine.quarvpartial", "user's");
    ASSERT_EQ(chmod((root + "mine.quarvpartial").c_str(), 0600), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    // The killed update wrote the first piece of each file it added.
    for (int32_t piece : {1, 3, 5}) ASSERT_EQ(Put(v2, piece, piece), 0u);
    const char* copies[] = {"new.bin.quarvpartial", "d/n/c.quarvpartial", "saves/slot/game.sav.quarvpartial"};
    for (const char* copy : copies) ASSERT_TRUE(OnDisk(root + copy)) << copy;
    // The next run: a sync of a version that lists them keeps them, to be continued. The record is
    // judged in turns, each of which a stop can end.
    ASSERT_EQ(Configure("file"), 1);
    StorageRecord_SetReplayBudget(0);
    EXPECT_EQ(StorageFile_RemoveStrayCopies(storage, v2.meta), -1);
    EXPECT_EQ(StorageFile_RemoveStrayCopies(storage, v2.meta), -1);
    StorageRecord_SetReplayBudget(0.1);
    EXPECT_EQ(Sweep(v2.meta), 1);
    for (const char* copy : copies) EXPECT_TRUE(OnDisk(root + copy)) << copy;
    // One of a version that drops them removes them.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    for (const char* copy : copies) EXPECT_FALSE(OnDisk(root + copy)) << copy;
    EXPECT_FALSE(OnDisk(root + "d"));
    EXPECT_EQ(Shell("test -d " + root + "saves/slot"), 0);
    EXPECT_EQ(Slurp(root + "x.quarvpartial/f"), "user's");
    EXPECT_EQ(Slurp(root + "box.quarvpartial/slot1.sav"), "user's");
    EXPECT_EQ(Slurp(root + "mine.quarvpartial"), "user's");
    EXPECT_EQ(Slurp(root + "a.txt"), "0123456789");
    // Nothing is left on record.
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    EXPECT_FALSE(OnDisk(RecordOf() + "~"));
}

// What stands at a recorded copy's name when the sync ends and is not that copy alone (put there by
// another account, or reached by a second name) is named and left; the copy itself goes whatever
// mode it has by then.
// A copy known by its identity (device, inode) that another account was given, a file or a
// link alike, is neither opened nor removed by that identity: refused as another's (EPERM).
TEST_F(StorageFileTest, ACopyGivenToAnotherAccountIsNeitherOpenedNorRemovedByItsIdentity) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to give a file away";
    Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
    for (const Plant kind : {Plant::File, Plant::Link}) {
        SCOPED_TRACE((int)kind);
        const std::string name = kind == Plant::File ? "f.quarvpartial" : "l.quarvpartial";
        PlantAt(root + name, kind, geteuid(), outside + "secret");
        int32_t directory = -1;
        const char* leaf = nullptr;
        ASSERT_EQ(StorageFileOS_OpenParent(root.c_str(), name.c_str(), 0, &directory, &leaf), 0);
        StorageFileOSStatus status{};
        ASSERT_EQ(StorageFileOS_Status(directory, name.c_str(), &status), 0);
        ASSERT_EQ(lchown((root + name).c_str(), kOtherUser, kOtherUser), 0);
        int32_t fd = -1;
        if (kind == Plant::File) {
            EXPECT_EQ(StorageFileOS_OpenCopy(directory, name.c_str(), status.Device, status.Inode, 1, &fd), EPERM);
            EXPECT_EQ(fd, -1);
        }
        EXPECT_EQ(StorageFileOS_RemoveCopy(directory, name.c_str(), status.Device, status.Inode), EPERM);
        StorageFileOS_Close(&directory);
        struct stat info;
        EXPECT_EQ(lstat((root + name).c_str(), &info), 0);
    }
}

// The entries of the record naming name by the identity of a file (a reserved name has inode 0).
int CopyEntries(const std::string& record, const std::string& name) {
    const std::string text = Slurp(record);
    int count = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        const size_t space = entry.find(' ');
        if (space == std::string::npos || entry.substr(space + 1) != name) continue;
        // "<folders>:<n>:<device>:<inode>"
        size_t colon = 0;
        for (int i = 0; i < 3 && colon != std::string::npos; i++) colon = entry.find(':', colon + 1);
        if (colon != std::string::npos && entry.substr(colon + 1, space - colon - 1) != "0") count++;
    }
    return count;
}

TEST_F(StorageFileTest, AFailedSyncRemovesTheCopiesItMadeAndStillKnowsAndNothingElse) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"},
                                  {"new.bin", body.c_str()},
                                  {"d/n/c", body.c_str()},
                                  {"saves/slot/game.sav", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    // An earlier run left a copy; this one continues nothing of it and makes two of its own, one of
    // which the user gives a second name.
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    ASSERT_EQ(Put(v2, 5, 5), 0u);
    ASSERT_EQ(link((root + "saves/slot/game.sav.quarvpartial").c_str(), (root + "saves/kept").c_str()), 0);
    const std::string record = RecordOf();
    ASSERT_EQ(CopyEntries(record, "d/n/c"), 1);
    EXPECT_EQ(StorageFile_RemoveMadeCopies(storage), 0);
    // Its own plain copy goes, and off the record; the earlier run's and the one reached by a
    // second name stay, on record, for the next run to judge.
    EXPECT_FALSE(OnDisk(root + "d/n/c.quarvpartial"));
    EXPECT_EQ(CopyEntries(record, "d/n/c"), 0);
    EXPECT_TRUE(OnDisk(root + "new.bin.quarvpartial"));
    EXPECT_EQ(CopyEntries(record, "new.bin"), 1);
    EXPECT_EQ(Slurp(root + "saves/kept").size(), Slurp(root + "saves/slot/game.sav.quarvpartial").size());
    EXPECT_EQ(CopyEntries(record, "saves/slot/game.sav"), 1);
    // The next run makes a copy of that file under a name of its own and fails too: its entry goes,
    // the one of the copy reached by two names stays.
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 5, 5), 0u);
    const std::string inFolder = FolderCopy(root, "saves/slot/game.sav");
    ASSERT_TRUE(OnDisk(inFolder));
    ASSERT_EQ(CopyEntries(record, "saves/slot/game.sav"), 2);
    EXPECT_EQ(StorageFile_RemoveMadeCopies(storage), 0);
    EXPECT_FALSE(OnDisk(inFolder));
    EXPECT_TRUE(OnDisk(root + "saves/slot/game.sav.quarvpartial"));
    EXPECT_EQ(CopyEntries(record, "saves/slot/game.sav"), 1);
    // A copy a completed replay kept to be continued is the record's from then on: no failure
    // after it removes it.
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    EXPECT_EQ(Sweep(v2.meta), 1);
    EXPECT_EQ(StorageFile_RemoveMadeCopies(storage), 0);
    EXPECT_TRUE(OnDisk(root + "d/n/c.quarvpartial"));
}

TEST_F(StorageFileTest, ARecordedCopysNameHeldByAnythingElseIsNamedAndLeft) {
    const std::string body(32, 'n');
    enum class Held { OtherUsersFile, SharedFile, SecondLink, Link };
    for (const Held held : {Held::OtherUsersFile, Held::SharedFile, Held::SecondLink, Held::Link}) {
        SCOPED_TRACE((int)held);
        if (held == Held::OtherUsersFile && !CanActAsOtherUser()) continue;
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
        Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}});
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v1, 0, 0), 0u);
        ASSERT_EQ(Put(v2, 1, 1), 0u);
        const std::string copy = root + "new.bin.quarvpartial";
        if (held == Held::OtherUsersFile) {
            ASSERT_EQ(lchown(copy.c_str(), kOtherUser, kOtherUser), 0);
        }
        if (held == Held::SharedFile) {
            ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
        }
        if (held == Held::SecondLink) {
            ASSERT_EQ(link(copy.c_str(), (root + "kept").c_str()), 0);
        }
        if (held == Held::Link) {
            ASSERT_EQ(unlink(copy.c_str()), 0);
            ASSERT_EQ(symlink((outside + "secret").c_str(), copy.c_str()), 0);
        }
        PlantAt(root + "x.quarvpartial", Plant::Folder, CanActAsOtherUser() ? kOtherUser : geteuid(), outside + "secret");
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        // A copy given to another account is its now, and one reached by a second name the user's:
        // each is left where it stands and dropped from the record with a line naming it (kept, it
        // would hold the record alive with every run); a name that no longer leads to it names
        // nothing of ours.
        EXPECT_EQ(Sweep(v1.meta), 1);
        const std::string named = held == Held::OtherUsersFile ? "Copy now another user's, left and taken off the record ("
                                                               : "Not the storage's own file (";
        if (held != Held::SharedFile) {
            EXPECT_NE(log.Text().find(named + copy + ")"), std::string::npos) << log.Text();
        }
        struct stat info;
        EXPECT_EQ(lstat(copy.c_str(), &info), held == Held::SharedFile ? -1 : 0);
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
        EXPECT_EQ(Slurp(root + "x.quarvpartial/x/f"), "planted");
        EXPECT_EQ(Slurp(outside + "secret"), "keep");
    }
}

// A file of a version a stopped run was installing stays on record while the installation is
// unfinished, though that version lists it: a later version that does not list it removes it, with
// the folder made for it, where that version may put a file.
TEST_F(StorageFileTest, AFileOfAnUnfinishedVersionStaysOnRecordUntilASyncCompletes) {
    Manifest v1(std::vector<File>{{"d/c/c", "0123456789"}});
    Manifest v2(std::vector<File>{{"a", "abcdefghij"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), 0);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Complete(v1, "d/c/c"), 0u);
    ASSERT_EQ(Slurp(root + "d/c/c"), "0123456789");
    // As after a kill: the next run sweeps for the version it installs again.
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(StorageRecord_IsUnfinished(StorageFile_Record(storage)), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_EQ(Slurp(root + "d/c/c"), "0123456789");
    // Killed again; the next run installs a version without it.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v2.meta), 1);
    EXPECT_FALSE(OnDisk(root + "d/c/c"));
    EXPECT_FALSE(OnDisk(root + "d"));
    // Once a sync completes the record lets its files go: they are the installed version's.
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Complete(v1, "d/c/c"), 0u);
    StorageRecord_SetFinished(StorageFile_Record(storage));
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    EXPECT_EQ(Slurp(root + "d/c/c"), "0123456789");
}

// The cleanup of a version a cut run replaced, run by a sync that has not installed its own version
// yet, leaves on record what a failed run made for a name that version lists (here a folder whose
// copy was never made): a later version that lists nothing there removes the folder with the rest.
TEST_F(StorageFileTest, ACleanupBeforeTheVersionIsInstalledLeavesWhatAFailedRunMadeForItOnRecord) {
    Manifest replaced(std::vector<File>{{"x", "0123456789"}});
    Manifest pending(std::vector<File>{{"d/a", std::string(32, 'n').c_str()}, {"d/b", "klmnopqrst"}});
    // Marked unfinished as a repository's run is, and not (a storage no repository runs).
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked);
        unlink(RecordOf().c_str());
        ASSERT_EQ(Configure("file"), 1);
        if (marked) {
            ASSERT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), 0);
        }
        ASSERT_EQ(Put(pending, 0, 0), 0u);
        ASSERT_EQ(Put(pending, 2, 2), 0u);
        ASSERT_EQ(Complete(pending, "d/b"), 0u);
        // As after a kill between the copy's entry and the copy.
        ASSERT_EQ(unlink((root + "d/a.quarvpartial").c_str()), 0);
        ASSERT_EQ(Configure("file"), 1);
        StorageCleanup* cleanup = nullptr;
        StorageCleanup_Create(&cleanup);
        StorageCleanup_SetStorageHandle(cleanup, storage);
        StorageCleanup_SetSourceMetaFileHandle(cleanup, replaced.meta);
        StorageCleanup_SetDestMetaFileHandle(cleanup, pending.meta);
        StorageCleanup_SetKeepMetaFileHandle(cleanup, replaced.meta);
        ASSERT_EQ(StorageCleanup_Start(cleanup), 1);
        StepUntil([&] { return StorageCleanup_IsComplete(cleanup) == 1; }, [&] { StorageCleanup_Process(cleanup); });
        EXPECT_EQ(StorageCleanup_IsComplete(cleanup), 1);
        StorageCleanup_Shutdown(cleanup);
        StorageCleanup_Release(&cleanup);
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(replaced.meta), 1);
        EXPECT_FALSE(OnDisk(root + "d/b"));
        EXPECT_FALSE(OnDisk(root + "d"));
    }
}

// Another repository installing into a folder inside this one keeps its copy in progress.
TEST_F(StorageFileTest, AnotherStoragesCopyInProgressInsideTheFolderIsLeft) {
    const std::string big(48, 'b');
    Manifest inner(std::vector<File>{{"big.bin", big.c_str()}});
    Manifest outer(std::vector<File>{{"a.txt", "0123456789"}});
    const std::string outerRoot = root;
    root = outerRoot + "dlc/";
    ASSERT_EQ(Shell("mkdir -p " + root), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(inner, 0, 0), 0u);
    Storage* innerStorage = storage;
    storage = nullptr;
    root = outerRoot;
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(outer, 0, 0), 0u);
    EXPECT_EQ(Sweep(outer.meta), 1);
    EXPECT_EQ(Slurp(root + "dlc/big.bin.quarvpartial"), big.substr(0, 16));
    Release();
    storage = innerStorage;
    ASSERT_EQ(Put(inner, 1, 2), 0u);
    EXPECT_EQ(Complete(inner, "big.bin"), 0u);
    EXPECT_EQ(Slurp(root + "dlc/big.bin"), big);
    EXPECT_EQ(Slurp(root + "a.txt"), "0123456789");
}

// Needs root to mount: a bind mount of a folder outside, a tmpfs and a bind mount of a folder of
// the same file system, each inside the installation under or beside copies' names.
TEST_F(StorageFileTest, NoMountInsideTheFolderIsEnteredOrErasedAcross) {
    const std::string user = outside + "user/", precious = outside + "precious/";
    ASSERT_EQ(Shell("mkdir -p " + user + " " + precious + " " + root + "stray.quarvpartial/inner " + root +
                    "t.quarvpartial/m " + root + "bindsame"),
              0);
    Spit(precious + "precious.txt", "precious");
    Spit(user + "p.quarvpartial", "user's");
    ASSERT_EQ(chmod((user + "p.quarvpartial").c_str(), 0600), 0);
    struct Mounts {
        std::vector<std::string> points;
        ~Mounts() {
            for (auto at = points.rbegin(); at != points.rend(); ++at) Shell("umount " + *at);
        }
    } mounts;
    for (const auto& [how, point] : {std::pair{"--bind " + precious, root + "stray.quarvpartial/inner"},
                                     {"-t tmpfs -o size=64k tmpfs", root + "t.quarvpartial/m"},
                                     {"--bind " + user, root + "bindsame"}}) {
        if (Shell("mount " + how + " " + point + " 2>/dev/null") != 0) GTEST_SKIP() << "cannot mount here";
        mounts.points.push_back(point);
    }
    Spit(root + "t.quarvpartial/m/tmp.txt", "on tmpfs");
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}, {"bindsame/q", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 0);
    EXPECT_FALSE(OnDisk(root + "new.bin.quarvpartial"));
    // The copy made through the mount is named and left, on record for a later sync.
    EXPECT_NE(log.Text().find("Copy on another mount left (" + root + "bindsame/q.quarvpartial)"), std::string::npos)
        << log.Text();
    EXPECT_TRUE(OnDisk(user + "q.quarvpartial"));
    EXPECT_TRUE(OnDisk(RecordOf()));
    EXPECT_EQ(Slurp(precious + "precious.txt"), "precious");
    EXPECT_EQ(Slurp(root + "t.quarvpartial/m/tmp.txt"), "on tmpfs");
    EXPECT_EQ(Slurp(user + "p.quarvpartial"), "user's");
}

// Devices of the file systems flushed (syncfs) while the table is wrapped.
std::vector<dev_t> g_flushed;
int FlushNoted(int fd) {
    struct stat info;
    if (fstat(fd, &info) == 0) g_flushed.push_back(info.st_dev);
    return StorageFileOS_SystemCalls()->Syncfs(fd);
}

// A folder of the installation on another file system: the flush before the manifest's save
// reaches it too, and the copies made there, once they became their files, leave the record (no
// entry left behind, named again with every sync).
TEST_F(StorageFileTest, AFolderOnAnotherFileSystemIsFlushedAndItsCopiesLeaveTheRecord) {
    ASSERT_EQ(Shell("mkdir -p " + root + "other"), 0);
    if (Shell("mount -t tmpfs -o size=64k tmpfs " + root + "other 2>/dev/null") != 0) GTEST_SKIP() << "cannot mount here";
    struct Unmount {
        std::string point;
        ~Unmount() { Shell("umount " + point); }
    } unmount{root + "other"};
    struct stat top, other;
    ASSERT_EQ(stat(root.c_str(), &top), 0);
    ASSERT_EQ(stat((root + "other").c_str(), &other), 0);
    ASSERT_NE(top.st_dev, other.st_dev);
    const std::string body(16, 'z');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}, {"other/z", body.c_str()}}, "v1");
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"other/z", "changed in v2..."}}, "v2");
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 1), 0u);
    for (Manifest* v : {&v1, &v2}) {
        if (v == &v2) {
            ASSERT_EQ(Put(v2, 1, 1), 0u);
        }
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.Syncfs = FlushNoted;
        g_flushed.clear();
        StorageFileOS_SetCalls(&calls);
        EXPECT_EQ(StorageFile_Flush(storage), 0);
        StorageFileOS_SetCalls(nullptr);
        EXPECT_NE(std::find(g_flushed.begin(), g_flushed.end(), top.st_dev), g_flushed.end());
        EXPECT_NE(std::find(g_flushed.begin(), g_flushed.end(), other.st_dev), g_flushed.end());
        LogCapture log;
        EXPECT_EQ(Sweep(v->meta), 1);
        EXPECT_EQ(log.Text().find("another mount"), std::string::npos) << log.Text();
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    }
    EXPECT_EQ(Slurp(root + "other/z"), "changed in v2...");
}

// A mark whose flush ran on the I/O worker is the record's once settled: the storage knows the
// installation unfinished, and a second mark repairs rather than marking again.
TEST_F(StorageFileTest, AMarkFlushedBesideTheWorkIsTheRecordsOnceSettled) {
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(StorageFile_MarkStart(storage, 0), 0);
    int32_t error = -1;
    const double end = Time_GetCurrent() + 10;
    while (!StorageFile_MarkSettled(storage, &error) && Time_GetCurrent() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(error, 0);
    EXPECT_EQ(StorageRecord_IsUnfinished(StorageFile_Record(storage)), 1);
    const std::string before = Slurp(RecordOf());
    ASSERT_EQ(StorageFile_MarkStart(storage, 0), 0);
    EXPECT_EQ(StorageFile_MarkSettled(storage, &error), 1);
    EXPECT_EQ(Slurp(RecordOf()), before);
}

// The next opens for writing (the record is opened for reading and writing) fail with EIO, as
// many as this counts.
std::atomic<int> g_openFails{0};
int OpenFailing(int directory, const char* name, int flags, mode_t mode) {
    if ((flags & O_RDWR) && g_openFails > 0) {
        g_openFails--;
        errno = EIO;
        return -1;
    }
    return StorageFileOS_SystemCalls()->OpenAt(directory, name, flags, mode);
}

// A record of copies that a fault of the disk keeps from being read tells nothing: it is no empty
// record (the installation's state is unknown, not finished), it is read again once it can be,
// and no mark is made over it.
TEST_F(StorageFileTest, ARecordThatCannotBeReadIsNoEmptyRecord) {
    Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), 0);
    ASSERT_TRUE(OnDisk(RecordOf()));
    StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.OpenAt = OpenFailing;
    StorageFileOS_SetCalls(&calls);
    // Read at the mark's making: a failed read is the mark's failure, even where the open after
    // it would succeed.
    ASSERT_EQ(Configure("file"), 1);
    g_openFails = 1;
    EXPECT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), EIO);
    ASSERT_EQ(Configure("file"), 1);
    g_openFails = 1000;
    EXPECT_EQ(StorageRecord_IsUnfinished(StorageFile_Record(storage)), -1);
    g_openFails = 0;
    EXPECT_EQ(StorageRecord_IsUnfinished(StorageFile_Record(storage)), 1);
    StorageFileOS_SetCalls(nullptr);
}

// Copies made under their name in the copies folder, as where no unnamed file can be made, for one test.
struct NamedCopies {
    NamedCopies() { StorageFileOS_SetUnnamedCopies(0); }
    ~NamedCopies() { StorageFileOS_SetUnnamedCopies(1); }
};

// Where no unnamed file can be made, the copy is made under its name in the run's copies folder:
// only as a new entry of its own, never by opening what stands there; an entry at a name beside the
// file is not the storage's and is left as it is.
TEST_F(StorageFileTest, ACopyMadeUnderItsNameNeverOpensAnEntryThere) {
    const NamedCopies named;
    Spit(root + "a", "installed");
    for (Plant kind : {Plant::File, Plant::Link, Plant::Folder}) {
        SCOPED_TRACE((int)kind);
        Shell("rm -rf " + root + "a.quarvpartial " + root + "a.quarvpartial~");
        PlantAt(root + "a.quarvpartial~", kind, geteuid(), outside + "secret");
        if (kind == Plant::File) {
            ASSERT_EQ(chmod((root + "a.quarvpartial~").c_str(), 0600), 0);
        }
        int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        int32_t fd = -1;
        EXPECT_EQ(StorageFileOS_CreateFile(directory, "a.quarvpartial~", &fd), EEXIST);
        EXPECT_EQ(fd, -1);
        close(directory);
        EXPECT_FALSE(OnDisk(root + "a.quarvpartial"));
        EXPECT_EQ(Slurp(outside + "secret"), "keep");
        if (kind == Plant::File) {
            EXPECT_EQ(Slurp(root + "a.quarvpartial~"), "planted");
        }
    }
    // Through the storage the update is made the named way, in the copies folder.
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789abcdef";
    Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
    Manifest v1(std::vector<File>{{"a.txt", old.c_str()}});
    Manifest v2(std::vector<File>{{"a.txt", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 1), 0u);
    ASSERT_EQ(Complete(v1, "a.txt"), 0u);
    PlantAt(root + "a.txt.quarvpartial~", Plant::Link, geteuid(), outside + "secret");
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "a.txt"), old);
    const std::string inFolder = FolderCopy(root, "a.txt");
    EXPECT_TRUE(OnDisk(inFolder));
    EXPECT_FALSE(OnDisk(inFolder + "~"));
    // On record with it: a run stopped here is continued from it.
    ASSERT_EQ(Configure("file"), 1);
    std::string bytes;
    EXPECT_EQ(Get(v2, 0, 0, &bytes), 0u);
    EXPECT_EQ(bytes, now.substr(0, 16));
    ASSERT_EQ(Complete(v2, "a.txt"), 0u);
    EXPECT_EQ(Slurp(root + "a.txt"), now);
    EXPECT_EQ(Slurp(outside + "secret"), "keep");
    EXPECT_FALSE(OnDisk(root + "a.txt.quarvpartial"));
    EXPECT_FALSE(OnDisk(inFolder));
    struct stat info;
    EXPECT_EQ(lstat((root + "a.txt.quarvpartial~").c_str(), &info), 0);
}

// Copies that took names of their own, the usual ones held by another account's folders: after a kill the next run finds them through the record, continues them
// or, once a version drops the file, removes them; the folders stay with what they hold.
TEST_F(StorageFileTest, ACopyUnderANameOfItsOwnOutlivesAKill) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789ABCDEF";
    const std::string body(32, 'n');
    const uid_t owner = CanActAsOtherUser() ? kOtherUser : geteuid();
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "continued");
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest v1(std::vector<File>{{"a.txt", old.c_str()}});
        Manifest v2(std::vector<File>{{"a.txt", now.c_str()}, {"new.bin", body.c_str()}});
        Spit(root + "a.txt", old);
        PlantAt(root + "a.txt.quarvpartial", Plant::Folder, owner, outside + "secret");
        PlantAt(root + "new.bin.quarvpartial", Plant::Folder, owner, outside + "secret");
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v2, 0, 0), 0u);
        ASSERT_EQ(Put(v2, 2, 2), 0u);
        const std::string newCopy = FolderCopy(root, "new.bin"), oldCopy = FolderCopy(root, "a.txt");
        EXPECT_EQ(Slurp(newCopy), body.substr(0, 16));
        // The kill: the next run knows the copies only from the record.
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        if (dropped) {
            EXPECT_EQ(Sweep(v1.meta), 1);
            EXPECT_FALSE(OnDisk(newCopy));
            EXPECT_EQ(Slurp(root + "a.txt"), old);
            ASSERT_EQ(Configure("file"), 1);
            EXPECT_EQ(Erase(v2, "a.txt"), 0u);
            EXPECT_FALSE(OnDisk(oldCopy));
            EXPECT_EQ(Sweep(nullptr), 1);
        } else {
            // The next sync's start judges the record: the copies it continues stay in their folder.
            EXPECT_EQ(Sweep(v2.meta), 1);
            EXPECT_EQ(Slurp(newCopy), body.substr(0, 16));
            EXPECT_EQ(Exists(v2, 0), (uint32_t)STORAGE_NOT_FOUND);
            std::string bytes;
            EXPECT_EQ(Get(v2, 0, 0, &bytes), 0u);
            EXPECT_EQ(bytes, now.substr(0, 16));
            EXPECT_EQ(Put(v2, 1, 1), 0u);
            EXPECT_EQ(Put(v2, 3, 3), 0u);
            EXPECT_EQ(Complete(v2, "a.txt"), 0u);
            EXPECT_EQ(Complete(v2, "new.bin"), 0u);
            EXPECT_EQ(Slurp(root + "a.txt"), now);
            EXPECT_EQ(Slurp(root + "new.bin"), body);
            EXPECT_EQ(Sweep(v2.meta), 1);
            EXPECT_EQ(CopiesFolder(root), "");
        }
        EXPECT_EQ(CopiesFolder(root), "");
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
        EXPECT_EQ(Slurp(root + "a.txt.quarvpartial/x/f"), "planted");
        EXPECT_EQ(Slurp(root + "new.bin.quarvpartial/x/f"), "planted");
        EXPECT_EQ(Slurp(outside + "secret"), "keep");
    }
}

// The last record of a file tells where its copy is: a copy made beside it once the holder of its
// name is gone is continued there; a private file of the user's at a scratch name is never taken
// for ours; and a copies folder the record names, turned into a link, is never followed.
TEST_F(StorageFileTest, TheLastRecordOfAFileNamesItsCopy) {
    const std::string v1Text(32, '1'), v2Text(32, '2'), v3Text(32, '3');
    Manifest v1(std::vector<File>{{"a.txt", v1Text.c_str()}});
    Manifest v2(std::vector<File>{{"a.txt", v2Text.c_str()}});
    Manifest v3(std::vector<File>{{"a.txt", v3Text.c_str()}});
    Spit(root + "a.txt", v1Text);
    PlantAt(root + "a.txt.quarvpartial", Plant::Folder, geteuid(), outside + "secret");
    Spit(root + "a.txt.quarvpartial1~", "user's");
    ASSERT_EQ(chmod((root + "a.txt.quarvpartial1~").c_str(), 0600), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    EXPECT_TRUE(OnDisk(FolderCopy(root, "a.txt")));
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_EQ(Complete(v2, "a.txt"), 0u);
    Shell("rm -rf " + root + "a.txt.quarvpartial");
    ASSERT_EQ(Put(v3, 0, 0), 0u);
    EXPECT_TRUE(OnDisk(root + "a.txt.quarvpartial"));
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Exists(v3, 0), (uint32_t)STORAGE_NOT_FOUND);
    std::string bytes;
    EXPECT_EQ(Get(v3, 0, 0, &bytes), 0u);
    EXPECT_EQ(bytes, v3Text.substr(0, 16));
    ASSERT_EQ(Put(v3, 1, 1), 0u);
    ASSERT_EQ(Complete(v3, "a.txt"), 0u);
    EXPECT_EQ(Slurp(root + "a.txt"), v3Text);
    EXPECT_EQ(Sweep(v3.meta), 1);
    EXPECT_EQ(Slurp(root + "a.txt.quarvpartial1~"), "user's");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    // A copies folder and a scratch name in it are recorded before they are made: a link another
    // entry put at the folder's name was never ours, is never followed, and fails no sync.
    SpitRecord(RecordOf(), std::string("copies:1\0" "0:1:0:0 a.txt\0", 22));
    ASSERT_EQ(chmod((RecordOf()).c_str(), 0600), 0);
    ASSERT_EQ(Shell("mkdir -p " + outside + "f && echo -n keep > " + outside + "f/x"), 0);
    ASSERT_EQ(symlink((outside + "f").c_str(), (root + ".quarvpartial1").c_str()), 0);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Erase(v3, "a.txt"), 0u);
    EXPECT_FALSE(OnDisk(root + "a.txt"));
    EXPECT_EQ(Sweep(nullptr), 1);
    struct stat info;
    EXPECT_EQ(lstat((root + ".quarvpartial1").c_str(), &info), 0);
    EXPECT_EQ(Slurp(outside + "f/x"), "keep");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// Another account holding the usual name and all 64 after it stops no update: the copy takes a
// name drawn at random (recorded before it is made, so no one can hold it first), completes the
// file, and the held names stay as they were; with unnamed copies and without.
TEST_F(StorageFileTest, ACopyWhoseUsualNamesAreAllHeldTakesANameDrawnOfItsOwn) {
    const std::string v1Text(32, '1'), v2Text(32, '2');
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed copies" : "named copies");
        StorageFileOS_SetUnnamedCopies(unnamed ? 1 : 0);
        Manifest v2(std::vector<File>{{"a.txt", v2Text.c_str()}});
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Spit(root + "a.txt", v1Text);
        for (int n = 0; n <= 64; n++) {
            const std::string held = root + "a.txt.quarvpartial" + (n ? std::to_string(n) : "");
            ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
            ASSERT_EQ(lchown(held.c_str(), kOtherUser, kOtherUser), 0);
        }
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v2, 0, 1), 0u) << log.Text();
        ASSERT_EQ(Complete(v2, "a.txt"), 0u) << log.Text();
        EXPECT_EQ(Slurp(root + "a.txt"), v2Text);
        EXPECT_EQ(log.Text().find("No free name"), std::string::npos) << log.Text();
        EXPECT_EQ(Sweep(v2.meta), 1);
        // Nothing but the file and the 65 held names is left.
        EXPECT_EQ(Shell("test $(ls -A " + root + " | wc -l) -eq 66"), 0) << log.Text();
        struct stat info;
        EXPECT_TRUE(lstat((root + "a.txt.quarvpartial64").c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                    info.st_uid == kOtherUser);
    }
    StorageFileOS_SetUnnamedCopies(1);
}

// A folder holding the copy a stopped run left, replaced by a link (to where the folder went): no
// replay follows it; the copy behind it is named once and the record lets it go, so syncs complete.
TEST_F(StorageFileTest, ACopyBehindAFolderTurnedLinkIsNamedOnceAndLetGo) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"d/n.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_TRUE(OnDisk(root + "d/n.bin.quarvpartial"));
    Release();
    ASSERT_EQ(rename((root + "d").c_str(), (outside + "d").c_str()), 0);
    ASSERT_EQ(symlink((outside + "d").c_str(), (root + "d").c_str()), 0);
    const std::string line = "Copy behind a link left (" + root + "d/n.bin.quarvpartial)";
    for (int run = 0; run < 2; run++) {
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(nullptr), 1) << log.Text();
        EXPECT_EQ(log.Text().find(line) != std::string::npos, run == 0) << log.Text();
        Release();
    }
    EXPECT_TRUE(OnDisk(outside + "d/n.bin.quarvpartial"));
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// A failed or stopped sync's removal of the copies it made leaves the one a transfer still writes:
// the write goes on into the copy, and the file completes from it.
TEST_F(StorageFileTest, TheCopiesOfAStoppedSyncStayWhileATransferWritesThem) {
    const std::string v1Text(32, '1'), v2Text(32, '2');
    Manifest v2(std::vector<File>{{"a.txt", v2Text.c_str()}});
    Spit(root + "a.txt", v1Text);
    ASSERT_EQ(Configure("file"), 1);
    // An unnamed copy's descriptor reads as a name of its own in the folder, whatever it is named later.
    g_holdPrefix = root;
    g_hold = true;
    Request request(v2, 0, 1, true);
    Result result;
    Storage_Put(storage, request.request, &result, OnDone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_holding && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_holding);
    EXPECT_EQ(StorageFile_RemoveMadeCopies(storage), 0);
    EXPECT_TRUE(OnDisk(root + "a.txt.quarvpartial"));
    g_hold = false;
    g_holding = false;
    EXPECT_EQ(Wait(result), 0u);
    ASSERT_EQ(Complete(v2, "a.txt"), 0u);
    EXPECT_EQ(Slurp(root + "a.txt"), v2Text);
}

// An entry of the record at a name the storage keeps for its copies (never one it writes) names
// nothing of its own: the user's file there stays, whatever identity the entry gives.
TEST_F(StorageFileTest, ARecordEntryAtACopysNameNamesNothingOfTheStorages) {
    for (const std::string name : {"x.quarvpartial", "x.quarvpartial7", "d.quarvpartial/x"}) {
        SCOPED_TRACE(name);
        Release();
        Shell("rm -rf " + root + " && mkdir -p " + root + "d.quarvpartial");
        Spit(root + name, "the user's");
        const std::string entry = "0:0:" + Identity(root + name) + " " + name;
        PlantRecord(RecordOf(), entry + std::string(1, '\0'));
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(nullptr), 1);
        EXPECT_EQ(Slurp(root + name), "the user's");
    }
}

// A copy missing from its name beside its file either took the file's name (the record's last entry
// of the name says it was taking it) or never got a name at all: cut as it was named, its unnamed
// file let go, whose inode number the file system may give the user's file made at the name next.
// Only the first makes the file there the copy, which a sweep for a version without it removes.
TEST_F(StorageFileTest, AFileAtTheNameOfACopyNeverNamedIsLeftAtTheCopysInodeNumber) {
    for (const bool taking : {false, true}) {
        SCOPED_TRACE(taking ? "taking its name" : "never named");
        Release();
        Shell("rm -rf " + root + " && mkdir -p " + root);
        Spit(root + "x", "the user's");
        const std::string entry = "0:0:" + Identity(root + "x") + (taking ? ":0" : "") + " x";
        PlantRecord(RecordOf(), "owner:" + std::string(1, '\0') + "0:0:1:2 x" + '\0' + entry + '\0');
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(nullptr), 1);
        EXPECT_EQ(OnDisk(root + "x"), !taking);
    }
}

// A copy's entries need no look where the record's later entry says that very copy became its
// file and the installed version lists it; any other copy at the copy's name is still judged (and,
// being ours, removed): one of another identity, one recorded after the file it became, one whose
// file the installed version does not list.
TEST_F(StorageFileTest, OnlyTheFileACopyBecameSettlesTheCopysEntries) {
    const struct {
        const char* Row;
        bool Other;  // the file recorded as become is another than the copy
        bool Before; // the file's entry stands before the copy's
        const char* Listed;
    } rows[] = {{"another identity", true, false, "x"},
                {"recorded before", false, true, "x"},
                {"not listed", false, false, "y"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Row);
        Release();
        Shell("rm -rf " + root + " && mkdir -p " + root);
        Spit(root + "x", "the file");
        Spit(root + "x.quarvpartial", "a copy");
        const std::string copy = "0:0:" + Identity(root + "x.quarvpartial") + " x";
        const std::string became = "0:0:" + Identity(root + (row.Other ? "x" : "x.quarvpartial")) + ":5 x";
        const std::string first = row.Before ? became : copy, second = row.Before ? copy : became;
        unlink(RecordOf().c_str());
        PlantRecord(RecordOf(), "owner:" + std::string(1, '\0') + first + '\0' + second + '\0');
        Manifest m(std::vector<File>{{row.Listed, "the file"}});
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        // No copy is kept to be continued.
        EXPECT_EQ(Sweep(m.meta, 0), 1) << log.Text();
        EXPECT_FALSE(OnDisk(root + "x.quarvpartial")) << log.Text();
    }
}

// An entry whose name the file system refuses (a component longer than it holds, in a folder or in
// the copy's name) leads to nothing: the replay lets it go, and the folders made for it that can
// be named go too, instead of failing every sync and keeping the record for good.
TEST_F(StorageFileTest, AnEntryWhoseNameTheFileSystemRefusesLeavesTheRecord) {
    const std::string longest(256, 'l'), leaf(250, 'f');
    const struct {
        std::string Entry;
        bool MadeGoes; // the folder "made" was made for the entry
    } rows[] = {
        {"1:0:1:2 kept/" + longest + "/x", false},
        {"2:0:1:2 made/" + longest + "/x", true},
        {"0:0:1:2 " + longest, false},
        {"1:0:1:2 made/" + leaf, true},
        {"1:0:0:0 made/" + longest + "/x", false},
        {"0:0:0:0 " + leaf, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Entry.substr(0, 20));
        Release();
        Shell("rm -rf " + root + " && mkdir -p " + root + "made " + root + "kept");
        PlantRecord(RecordOf(), "owner:" + std::string(1, '\0') + row.Entry + '\0');
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(nullptr), 1);
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
        EXPECT_FALSE(OnDisk(root + ".quarvpartial1"));
        EXPECT_EQ(OnDisk(root + "made"), !row.MadeGoes);
        EXPECT_TRUE(OnDisk(root + "kept"));
    }
}

// A copy's name beside its file that is held, or does not fit the folder, is never cut to another
// name: the copy stands in the run's copies folder, and nothing but the files is left.
TEST_F(StorageFileTest, ACopyWhoseNameBesideItsFileDoesNotFitStandsInTheCopiesFolder) {
    const std::string held(241, 'x'), longer(250, 'y');
    Manifest v1(std::vector<File>{{held.c_str(), "0123456789"}, {longer.c_str(), "abcdefghij"}});
    ASSERT_EQ(mkdir((root + held + ".quarvpartial").c_str(), 0700), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 1), 0u);
    EXPECT_NE(CopiesFolder(root), "");
    ASSERT_EQ(Complete(v1, held.c_str()), 0u);
    ASSERT_EQ(Complete(v1, longer.c_str()), 0u);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_EQ(Slurp(root + held), "0123456789");
    EXPECT_EQ(Slurp(root + longer), "abcdefghij");
    EXPECT_EQ(Shell("test $(ls -A " + root + " | wc -l) -eq 3"), 0);
}

TEST_F(StorageFileTest, AFileWhoseBytesStayIsNeitherCopiedNorRewritten) {
    // "y" shares its first piece with "x", which is all in that piece; only x changes.
    // A folder that is no copy of ours at y's copy name changes nothing.
    const std::string y(38, 'y');
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "free");
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest v1(std::vector<File>{{"x", "0123456789"}, {"y", y.c_str()}}, "v1", 16, false);
        Manifest v2(std::vector<File>{{"x", "9876543210"}, {"y", y.c_str()}}, "v2", 16, false);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v1, 0, 2), 0u);
        ASSERT_EQ(Complete(v1, "x"), 0u);
        ASSERT_EQ(Complete(v1, "y"), 0u);
        if (held) PlantAt(root + "y.quarvpartial", Plant::Folder, geteuid(), outside + "secret");
        struct stat before, after;
        ASSERT_EQ(stat((root + "y").c_str(), &before), 0);
        EXPECT_EQ(Exists(v2, 2), 0u);
        ASSERT_EQ(Put(v2, 0, 0), 0u);
        EXPECT_EQ(OnDisk(root + "y.quarvpartial"), held);
        EXPECT_FALSE(OnDisk(root + "y.quarvpartial1"));
        ASSERT_EQ(Complete(v2, "x"), 0u);
        ASSERT_EQ(Complete(v2, "y"), 0u);
        ASSERT_EQ(stat((root + "y").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(Slurp(root + "x"), "9876543210");
        EXPECT_EQ(Slurp(root + "y"), y);
    }
}

TEST_F(StorageFileTest, AWriteWithoutACopyNameIsRefused) {
    EXPECT_EQ(Configure("file", {{"partialExtension", ""}}), 0);
    EXPECT_EQ(Configure("file", {{"partialExtension", "/x"}}), 0);
}


// What a kill leaves at each step of replacing a file, and what the next run makes of it: the
// new version when it is synchronised again, nothing at all when the next version drops it, and
// never a copy left behind.
TEST_F(StorageFileTest, EveryStepAKillCanInterruptIsResumedOrErasedWithoutLeftovers) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdef", now = "abcdefghijklmnop0123456789ABCDEF";
    struct Step {
        const char* what;
        // Left at a.quarvpartial, and in the run's copies folder before its entry was written (where
        // no unnamed file can be made) ("-": none).
        std::string partial, inFolder;
        std::string installed;        // a as the kill left it
        mode_t mode = 0600;           // of the copy
        mode_t installedMode = 0600;  // of a
    } steps[] = {
        {"before the copy", "-", "-", old},
        {"during a copy under its name in the copies folder", "-", old.substr(0, 9), old},
        {"with the copy made", old, "-", old},
        {"with one piece written", now.substr(0, 16) + old.substr(16), "-", old},
        {"before the final mode", now, "-", old},
        {"after the final mode, before the rename", now, "-", old, (mode_t)UserFileMode()},
        // The copy was given the user's mode before it took the name.
        {"after the rename", "-", "-", now, 0600, (mode_t)UserFileMode()},
    };
    for (const bool dropped : {false, true}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.what) + (dropped ? ", then dropped" : ", then resumed"));
            Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
            Manifest v1(std::vector<File>{{"a", old.c_str()}, {"b", "b"}});
            Manifest v2(std::vector<File>{{"a", now.c_str()}, {"b", "b"}});
            Spit(root + "a", step.installed);
            Spit(root + "b", "b");
            chmod((root + "a").c_str(), step.installedMode);
            // Each as the storage recorded it: the copy with its identity, the copies folder before it
            // was made.
            std::string record;
            if (step.partial != "-") {
                Spit(root + "a.quarvpartial", step.partial);
                chmod((root + "a.quarvpartial").c_str(), step.mode);
                record += "0:0:" + Identity(root + "a.quarvpartial") + " a" + '\0';
            }
            if (step.inFolder != "-") {
                ASSERT_EQ(mkdir((root + ".quarvpartial7").c_str(), 0700), 0);
                Spit(FolderCopy(root, "a"), step.inFolder);
                record += "copies:7:" + Identity(root + ".quarvpartial7") + '\0';
            }
            if (!record.empty()) {
                SpitRecord(RecordOf(), record);
                chmod((RecordOf()).c_str(), 0600);
            }
            ASSERT_EQ(Configure("file"), 1);
            if (dropped) {
                EXPECT_EQ(Erase(v1, "a"), 0u);
                EXPECT_FALSE(OnDisk(root + "a"));
            } else {
                // As the copy job does: what reads back verified is kept, the rest written.
                for (int32_t piece = 0; piece < 2; piece++) {
                    if (Get(v2, piece, piece) != 0) {
                        EXPECT_EQ(Put(v2, piece, piece), 0u);
                    }
                }
                EXPECT_EQ(Complete(v2, "a"), 0u);
                EXPECT_EQ(Slurp(root + "a"), now);
            }
            // The end of the sync judges the record.
            EXPECT_EQ(Sweep(dropped ? nullptr : v2.meta), 1);
            EXPECT_FALSE(OnDisk(root + "a.quarvpartial"));
            EXPECT_EQ(CopiesFolder(root), "");
            EXPECT_TRUE(RecordNamesNothing(RecordOf()));
            if (!dropped) {
                struct stat info;
                ASSERT_EQ(stat((root + "a").c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, UserFileMode());
            }
        }
    }
}


TEST_F(StorageFileTest, ACopyThatCannotFitFailsBeforeItsFirstByteNamingFolderAndBytes) {
    const std::string folder = root + "small";
    ASSERT_EQ(Shell("mkdir -p " + folder), 0);
    if (Shell("mount -t tmpfs -o size=64k tmpfs " + folder + " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    std::string old(40960, 'o'), now = old;
    now[100] = 'n';
    Manifest v1(std::vector<File>{{"small/big", old.c_str()}}, "v1", 8192);
    Manifest v2(std::vector<File>{{"small/big", now.c_str()}}, "v2", 8192);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Put(v1, 0, 4), 0u);
    EXPECT_EQ(Complete(v1, "small/big"), 0u);
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    Request r(v2, 0, 0, true);
    Result result;
    Storage_Put(storage, r.request, &result, OnDone);
    EXPECT_EQ(Wait(result), (uint32_t)STORAGE_ERROR_OS);
    EXPECT_EQ(result.extended, (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + ENOSPC));
    EXPECT_NE(log.Text().find("Not enough space in folder (" + folder + "/) for a copy of (small/big): 40960 bytes "
                              "needed, "),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(Slurp(folder + "/big"), old);
    EXPECT_EQ(Shell("test -z \"$(ls -A " + folder + " | grep -v '^big$')\""), 0);
    Release();
    Shell("umount " + folder);
}


TEST_F(StorageFileTest, APieceBesideACopyCountsAsPresentOnlyToTheStorageThatMadeIt) {
    const std::string old = "ABCDEFGHIJKLMNOP0123456789abcdefqrstuvwxyz012345", now = "abcdefghijklmnop" + old.substr(16);
    Manifest v1(std::vector<File>{{"a", old.c_str()}});
    Manifest v2(std::vector<File>{{"a", now.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 2), 0u);
    ASSERT_EQ(Complete(v1, "a"), 0u);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 0, 0), 0u);
    ASSERT_TRUE(OnDisk(root + "a.quarvpartial"));
    // It copied the installed bytes and wrote only piece 0 since.
    EXPECT_EQ(Exists(v2, 2), 0u);
    // A copy from before (a kill) may hold pieces of another version: nothing counts unread.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Exists(v2, 2), (uint32_t)STORAGE_NOT_FOUND);
    EXPECT_EQ(Get(v2, 1, 2), 0u);
}


// ---- One rule for a copy's identity, and a record that never lies ------------------------------------

// "a"'s copy where its usual name is held could once take "a.1"'s usual copy name.
TEST_F(StorageFileTest, NoCopysNameIsEverAnotherListedFilesCopy) {
    const std::string a1 = "AAAAAAAAAAAAAAAA", b1 = "BBBBBBBBBBBBBBBB", a2 = "aaaaaaaaaaaaaaaa", b2 = "bbbbbbbbbbbbbbbb";
    Manifest v1(std::vector<File>{{"a", a1.c_str()}, {"a.1", b1.c_str()}});
    Manifest v2(std::vector<File>{{"a", a2.c_str()}, {"a.1", b2.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 1), 0u);
    ASSERT_EQ(Complete(v1, "a"), 0u);
    ASSERT_EQ(Complete(v1, "a.1"), 0u);
    // The user's file at a's usual copy name, readable by others.
    Spit(root + "a.quarvpartial", "user's");
    chmod((root + "a.quarvpartial").c_str(), 0644);
    ASSERT_EQ(Configure("file"), 1);
    for (int32_t piece : {0, 1}) EXPECT_EQ(Put(v2, piece, piece), 0u);
    EXPECT_EQ(Complete(v2, "a"), 0u);
    EXPECT_EQ(Complete(v2, "a.1"), 0u);
    EXPECT_EQ(Slurp(root + "a"), a2);
    EXPECT_EQ(Slurp(root + "a.1"), b2);
    EXPECT_EQ(Slurp(root + "a.quarvpartial"), "user's");
    EXPECT_EQ(Sweep(v2.meta), 1);
    EXPECT_EQ(Shell("test $(ls -A " + root + " | wc -l) -eq 3"), 0);
    // Nor can a manifest list a name a copy takes.
    Manifest bad(std::vector<File>{{"a.quarvpartial1", "x"}});
    EXPECT_EQ(Put(bad, 0, 0), (uint32_t)STORAGE_ERROR_INVALID_CONTENT);
    EXPECT_EQ(Configure("file", {{"partialExtension", ".part1"}}), 0);
    EXPECT_EQ(Configure("file", {{"partialExtension", ".part~"}}), 0);
}

// A full disk that cut the last record short: the next record is read on its own, and its copy goes.
TEST_F(StorageFileTest, ARecordsCutLastEntryIsNeverJoinedToTheNext) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}});
    PlantRecord(RecordOf(), "0:0:1:2 cut/na");
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_TRUE(OnDisk(root + "new.bin.quarvpartial"));
    // The cut entry is gone, not given an end that would make it an entry of its own.
    std::ifstream record(RecordOf(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("cut/na"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 9), " new.bin" + std::string(1, '\0'));
    // A run killed as it appended after its own last entry: the next run's entry is not joined to
    // that either. (Within a run only the storage appends, through its own descriptor.)
    Manifest v3(
        std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}, {"next.bin", body.c_str()}});
    std::ofstream(RecordOf(), std::ios::binary | std::ios::app) << "0:0:1:2 cut/nb";
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v3, 3, 3), 0u);
    std::ifstream again(RecordOf(), std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after.find("cut/nb"), std::string::npos);
    EXPECT_EQ(after.substr(after.size() - 10), " next.bin" + std::string(1, '\0'));
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_FALSE(OnDisk(root + "new.bin.quarvpartial"));
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// The record's descriptor while a test cuts its appends; how many more it cuts.
std::string g_recordPath;
int g_recordCuts = 0;

bool IsRecord(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 && std::string(target, (size_t)n) == g_recordPath;
}

// An append to the record cut by a full disk: half of it written.
ssize_t WriteCut(int fd, const void* bytes, size_t length) {
    if (g_recordCuts <= 0 || !IsRecord(fd)) return StorageFileOS_SystemCalls()->Write(fd, bytes, length);
    g_recordCuts--;
    if (StorageFileOS_SystemCalls()->Write(fd, bytes, length / 2) < 0) return -1;
    errno = ENOSPC;
    return -1;
}

// ...and what it wrote not taken back.
int TruncateRefused(int fd, off_t length) {
    if (IsRecord(fd)) {
        errno = EIO;
        return -1;
    }
    return StorageFileOS_SystemCalls()->Ftruncate(fd, length);
}

// An append of this storage's own cut and left so: its next entry is not joined to what was cut.
TEST_F(StorageFileTest, AnAppendCutWithinARunIsNeverJoinedToTheNext) {
    const std::string body(32, 'n');
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}});
    Manifest v3(
        std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}, {"next.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    g_recordPath = RecordOf();
    StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.Write = WriteCut;
    calls.Ftruncate = TruncateRefused;
    StorageFileOS_SetCalls(&calls);
    g_recordCuts = 1;
    EXPECT_NE(Put(v3, 3, 3), 0u);
    StorageFileOS_SetCalls(nullptr);
    ASSERT_EQ(Put(v3, 3, 3), 0u);
    std::ifstream record(RecordOf(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    // Every entry whole: no mark of a repository within one.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        const std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(entry.find("owner:", 1), std::string::npos) << entry;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    EXPECT_EQ(text.substr(text.size() - 10), " next.bin" + std::string(1, '\0'));
}

std::atomic<int> g_opens{0};
int OpenCounted(int directory, const char* name, int flags, mode_t mode) {
    g_opens++;
    return StorageFileOS_SystemCalls()->OpenAt(directory, name, flags, mode);
}

// The sweep after an installation completed looks at no copy that became its file (its entry
// settled by the file's own): what it opens does not grow with the files installed, whether the
// storage that installed them sweeps or the next run's (which reads the record).
TEST_F(StorageFileTest, ASweepAfterAnInstallLooksAtNoCopyThatBecameItsFile) {
    const auto opensFor = [&](int count, bool nextRun) {
        Release();
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        std::vector<File> files;
        for (int i = 0; i < count; i++)
            files.emplace_back(("d/f" + std::to_string(i)).c_str(), std::string(16, (char)('a' + i)).c_str());
        Manifest m(files);
        EXPECT_EQ(Configure("file"), 1);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(Put(m, i, i), 0u);
            EXPECT_EQ(Complete(m, files[(size_t)i].name), 0u);
        }
        if (nextRun) {
            EXPECT_EQ(Configure("file"), 1);
        }
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.OpenAt = OpenCounted;
        StorageFileOS_SetCalls(&calls);
        g_opens = 0;
        EXPECT_EQ(Sweep(m.meta, 0), 1);
        StorageFileOS_SetCalls(nullptr);
        return g_opens.load();
    };
    for (const bool nextRun : {false, true}) EXPECT_EQ(opensFor(1, nextRun), opensFor(6, nextRun)) << nextRun;
}

// An entry longer than the reader's buffer is no record of ours, whatever its tail reads like.
TEST_F(StorageFileTest, AnEntryLongerThanTheReadBufferIsPassedOverWhole) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"victim", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    struct stat info;
    ASSERT_EQ(stat((root + "victim.quarvpartial").c_str(), &info), 0);
    const std::string tail = "0:0:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + " victim";
    // The reader's buffer holds a path and the record's fields: the tail starts where a read ends.
    for (size_t filler = STORAGE_FILE_PATH_SIZE + 80; filler < STORAGE_FILE_PATH_SIZE + 112; filler++) {
        SCOPED_TRACE(filler);
        SpitRecord(RecordOf(), "0 " + std::string(filler - 2, 'x') + tail + '\0');
        chmod((RecordOf()).c_str(), 0600);
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(v1.meta), 1);
        EXPECT_TRUE(OnDisk(root + "victim.quarvpartial"));
    }
}

// A copy made while the record is replayed turn by turn is on the record that replaces it, and so is
// one made after the replay by the storage that made copies before it.
TEST_F(StorageFileTest, ACopyRecordedWhileTheRecordIsReplayedStaysOnRecord) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"},
                                  {"old.bin", body.c_str()},
                                  {"new.bin", body.c_str()},
                                  {"late.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    StorageRecord_SetReplayBudget(0);
    EXPECT_EQ(StorageFile_RemoveStrayCopies(storage, v2.meta), -1);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    StorageRecord_SetReplayBudget(0.1);
    EXPECT_EQ(Sweep(v2.meta), 1);
    EXPECT_TRUE(OnDisk(root + "new.bin.quarvpartial"));
    ASSERT_EQ(Put(v2, 5, 5), 0u);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    for (const char* copy : {"old.bin.quarvpartial", "new.bin.quarvpartial", "late.bin.quarvpartial", ".quarvpartial"})
        EXPECT_FALSE(OnDisk(root + copy)) << copy;
}

// A cut entry at the record's end is where the replay's first pass ends, not past it: the next
// append takes the cut entry's place, and the second pass judges what was appended there.
TEST_F(StorageFileTest, ACopyRecordedOverACutEntryDuringAReplayStaysOnRecord) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"d/old.bin", body.c_str()}, {"new.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    std::ofstream(RecordOf(), std::ios::binary | std::ios::app) << "0:0:1:2 cut/na";
    // One entry judged a call: the head, the copy, then (in the second pass) the folder made for it.
    StorageRecord_SetReplayBudget(0);
    for (int call = 0; call < 3; call++) EXPECT_EQ(StorageFile_RemoveStrayCopies(storage, v2.meta), -1);
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    StorageRecord_SetReplayBudget(0.1);
    EXPECT_EQ(Sweep(v2.meta), 1);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    for (const char* left : {"d", "new.bin.quarvpartial"}) EXPECT_FALSE(OnDisk(root + left)) << left;
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// A file a sync completed from its copy and then failed: once the installed manifest does not list
// it, it goes while it is still the file made; one the manifest lists, or that is no longer that
// file, stays.
TEST_F(StorageFileTest, AFileAFailedSyncCompletedGoesWhenTheInstalledVersionDoesNotListIt) {
    const std::string body(16, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{
        {"a.txt", "0123456789"}, {"new.bin", body.c_str()}, {"mine.bin", body.c_str()}, {"done.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Complete(v1, "a.txt"), 0u);
    ASSERT_EQ(Put(v2, 1, 2), 0u);
    ASSERT_EQ(Complete(v2, "new.bin"), 0u);
    ASSERT_EQ(Complete(v2, "mine.bin"), 0u);
    // The user put a file of his own in mine.bin's place since, and copied the folder away and back
    // (done.bin a new inode): no run can prove either its own, and each is named once.
    ASSERT_EQ(Put(v2, 3, 3), 0u);
    ASSERT_EQ(Complete(v2, "done.bin"), 0u);
    ASSERT_EQ(unlink((root + "mine.bin").c_str()), 0);
    Spit(root + "mine.bin", "user's");
    ASSERT_EQ(Shell("cd " + root + " && cp -p done.bin t && mv t done.bin"), 0);
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    const std::string text = log.Text();
    for (const char* name : {"mine.bin", "done.bin"}) {
        const std::string line = "Not the storage's own file (" + root + name + ") (" +
                                 std::to_string(PLATFORM_ERROR_ERRNO_BASE + EEXIST) + "): File exists\n";
        const size_t said = text.find(line);
        EXPECT_TRUE(said != std::string::npos && text.find(line, said + 1) == std::string::npos) << text;
    }
    EXPECT_EQ(text.find("(" + root + "new.bin)"), std::string::npos) << text;
    EXPECT_EQ(Slurp(root + "done.bin"), body);
    EXPECT_FALSE(OnDisk(root + "new.bin"));
    EXPECT_EQ(Slurp(root + "mine.bin"), "user's");
    EXPECT_EQ(Slurp(root + "a.txt"), "0123456789");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// The mode change the storage makes, followed at once by a change of the file's change time (a second
// name given and taken back) that cannot land in the same clock tick as the file's making.
std::string g_secondName;
int MoveChangeTime(int fd, const struct stat& was) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    struct stat now = was;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec &&
         std::chrono::steady_clock::now() < until;) {
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, g_secondName.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
            unlink(g_secondName.c_str()) != 0 || fstat(fd, &now) != 0)
            return -1;
    }
    return 0;
}
int ChmodInALaterTick(int fd, mode_t mode) {
    struct stat was {};
    if (fstat(fd, &was) != 0 || StorageFileOS_SystemCalls()->Fchmod(fd, mode) != 0) return -1;
    return MoveChangeTime(fd, was);
}

// Such a file whose mode the next version changes where it stands, in a later clock tick than its
// making, is still the storage's own: once no version lists it, it goes.
class InPlaceTest : public StorageFileTest {
  protected:
    const std::string body = std::string(16, 'n');
    Manifest v1{std::vector<File>{{"a.txt", "0123456789"}}};
    Manifest v2{std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}}};
    Manifest v3{std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str(), R"(,"attr":4)"}}};

    // v1 installed, and new.bin of v2 completed by a run that failed before its manifest's save.
    void MadeByAFailedSync() {
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v1, 0, 0), 0u);
        ASSERT_EQ(Complete(v1, "a.txt"), 0u);
        ASSERT_EQ(Put(v2, 1, 1), 0u);
        ASSERT_EQ(Complete(v2, "new.bin"), 0u);
    }

    // rewritten: a replay writes the record anew between the file's making and its change in place
    // (what the record said of the file stays known though where it said it is not).
    void ChangedInPlaceGoes(bool rewritten) {
        ASSERT_NO_FATAL_FAILURE(MadeByAFailedSync());
        struct stat made {};
        ASSERT_EQ(stat((root + "new.bin").c_str(), &made), 0);
        ASSERT_EQ(Configure("file"), 1);
        if (rewritten) {
            ASSERT_EQ(Sweep(v2.meta), 1);
        }
        g_secondName = root + "second";
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.Fchmod = ChmodInALaterTick;
        StorageFileOS_SetCalls(&calls);
        const uint32_t completed = Complete(v3, "new.bin");
        StorageFileOS_SetCalls(nullptr);
        ASSERT_EQ(completed, 0u);
        struct stat changed {};
        ASSERT_EQ(stat((root + "new.bin").c_str(), &changed), 0);
        ASSERT_EQ(changed.st_ino, made.st_ino);
        ASSERT_NE(changed.st_ctim.tv_nsec + changed.st_ctim.tv_sec * 1000000000LL,
                  made.st_ctim.tv_nsec + made.st_ctim.tv_sec * 1000000000LL);
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Sweep(v1.meta), 1);
        EXPECT_EQ(log.Text().find("Not the storage's own file"), std::string::npos) << log.Text();
        EXPECT_FALSE(OnDisk(root + "new.bin"));
        EXPECT_FALSE(OnDisk(root + "second"));
        EXPECT_EQ(Slurp(root + "a.txt"), "0123456789");
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    }
};

TEST_F(InPlaceTest, AFileAFailedSyncCompletedAndTheNextChangedInPlaceGoesWhenNoVersionListsIt) {
    ChangedInPlaceGoes(false);
}
TEST_F(InPlaceTest, AFileChangedInPlaceAfterTheRecordWasWrittenAnewGoesWhenNoVersionListsIt) {
    ChangedInPlaceGoes(true);
}

// One the user changed before that version's change (given a second name and took it back) is the
// user's: the storage's change puts nothing of it on record, and it stays.
TEST_F(InPlaceTest, AFileAFailedSyncCompletedThatTheUserChangedStaysAfterTheNextChangesItInPlace) {
    ASSERT_NO_FATAL_FAILURE(MadeByAFailedSync());
    g_secondName = root + "second";
    const int fd = open((root + "new.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat made {};
    EXPECT_EQ(fstat(fd, &made), 0);
    EXPECT_EQ(MoveChangeTime(fd, made), 0);
    close(fd);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Complete(v3, "new.bin"), 0u);
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_NE(log.Text().find("Not the storage's own file (" + root + "new.bin)"), std::string::npos) << log.Text();
    EXPECT_EQ(Slurp(root + "new.bin"), body);
}

// A look at such a file that the disk fails tells nothing: the failure is named, the file stays on
// record, and the next replay removes it.
TEST_F(InPlaceTest, AFailedLookAtAFileAFailedSyncCompletedKeepsItOnRecord) {
    ASSERT_NO_FATAL_FAILURE(MadeByAFailedSync());
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    g_lookLeaf = "new.bin";
    g_looksFailing = 1;
    EXPECT_EQ(Sweep(v1.meta), 0);
    EXPECT_EQ(g_looksFailing.exchange(0), 0);
    EXPECT_NE(log.Text().find("Failed to remove stray copy (" + root + "new.bin) (" +
                              std::to_string(PLATFORM_ERROR_ERRNO_BASE + EIO) + "): Input/output error\n"),
              std::string::npos)
        << log.Text();
    EXPECT_TRUE(OnDisk(root + "new.bin"));
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_FALSE(OnDisk(root + "new.bin"));
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// What holds the copy's name of a file that is missing is no copy of it: the file is missing.
TEST_F(StorageFileTest, AReadOfAMissingFileWhoseCopyNameIsHeldFindsItMissing) {
    Manifest v1(std::vector<File>{{"gone", "0123456789"}});
    for (const mode_t mode : {0600, 0644}) {
        Spit(root + "gone.quarvpartial", "user's");
        chmod((root + "gone.quarvpartial").c_str(), mode);
        // The record names a copy of it there once made, on this file system, and since replaced.
        struct stat info;
        ASSERT_EQ(stat((root + "gone.quarvpartial").c_str(), &info), 0);
        SpitRecord(RecordOf(), "0:0:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1) +
                                         " gone" + '\0');
        chmod((RecordOf()).c_str(), 0600);
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        Request r(v1, 0, 0, false);
        Result result;
        Storage_Get(storage, r.request, nullptr, &result, OnDone);
        EXPECT_EQ(Wait(result), (uint32_t)STORAGE_ERROR_OS);
        EXPECT_EQ(result.extended, (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + ENOENT));
        EXPECT_EQ(log.Text().find("Not the storage's own file"), std::string::npos) << log.Text();
        EXPECT_EQ(Exists(v1, 0), (uint32_t)STORAGE_NOT_FOUND);
        EXPECT_EQ(Slurp(root + "gone.quarvpartial"), "user's");
    }
}

// Writes that fail partway, as on a full disk: the record's append is taken back and no copy is made.
std::atomic<int> writesLeft{0};
ssize_t ShortWrite(int fd, const void* bytes, size_t length) {
    if (writesLeft-- > 0) return StorageFileOS_SystemCalls()->Write(fd, bytes, length < 3 ? length : 3);
    errno = ENOSPC;
    return -1;
}

TEST_F(StorageFileTest, AFailedAppendFailsTheCopyBeforeItIsMade) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"new.bin", body.c_str()}});
    const std::string before = std::string("0:0:1:2 x") + '\0';
    for (const int writes : {0, 1, 2}) {
        SCOPED_TRACE(writes);
        SpitRecord(RecordOf(), before);
        chmod((RecordOf()).c_str(), 0600);
        ASSERT_EQ(Configure("file"), 1);
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.Write = ShortWrite;
        writesLeft = writes;
        StorageFileOS_SetCalls(&calls);
        const uint32_t code = Put(v1, 0, 0);
        StorageFileOS_SetCalls(nullptr);
        EXPECT_EQ(code, (uint32_t)STORAGE_ERROR_OS);
        EXPECT_EQ(Shell("test -z \"$(ls -A " + root + ")\""), 0);
        EXPECT_EQ(Slurp(RecordOf()), g_recordHead + before);
    }
}

// A file the new version turns into a folder, and a folder it turns into a file: what the installed
// version holds there reads as missing, and gives way to the new shape only where the installed
// manifest lists it; anything else in the way is left and the write fails naming it.
TEST_F(StorageFileTest, AShapeTheNewVersionChangesGivesWayOnlyToWhatTheInstalledManifestListed) {
    struct Row {
        const char* name;
        std::vector<File> installed; // listed by the installed manifest, and on disk
        std::vector<std::pair<std::string, std::string>> users; // on disk, listed by nobody
        File next;                                              // the new version's one file
        uint32_t written; // the new version's write: 0 or the errno value it fails with
    };
    const Row rows[] = {
        {"file to folder", {{"bd", "old file"}}, {}, {"bd/inner.bin", "new inner"}, 0},
        {"file to folder, deeper", {{"s/t", "old file"}}, {}, {"s/t/u/v.bin", "new deep"}, 0},
        {"folder to file", {{"fd/x.bin", "old x"}, {"fd/d/y", "old y"}}, {}, {"fd", "new file"}, 0},
        {"a user's file in the way", {}, {{"bd", "the user's"}}, {"bd/inner.bin", "new inner"}, ENOTDIR},
        {"a user's file in the folder",
         {{"fd/x.bin", "old x"}},
         {{"fd/mine", "the user's"}},
         {"fd", "new file"},
         EISDIR},
        // An empty folder ("<name>/") of the user's, where the installed manifest lists only a folder
        // whose name begins as its does.
        {"a user's empty folder", {{"fdx/x.bin", "old x"}}, {{"fd/", ""}}, {"fd", "new file"}, EISDIR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest installed(row.installed);
        Manifest next(std::vector<File>{row.next});
        auto place = [&](const std::string& name, const std::string& data) {
            Shell("mkdir -p $(dirname " + root + name + ")");
            if (name.back() == '/') Shell("mkdir -p " + root + name);
            else Spit(root + name, data);
        };
        for (const File& f : row.installed) place(f.name, f.data);
        for (const auto& [name, data] : row.users) place(name, data);
        ASSERT_EQ(Configure("file"), 1);
        StorageRecord_SetInstalled(StorageFile_Record(storage), installed.meta);
        EXPECT_EQ(Exists(next, 0), (uint32_t)STORAGE_NOT_FOUND);
        {
            Request r(next, 0, 0, false);
            Result result;
            Storage_Get(storage, r.request, nullptr, &result, OnDone);
            Wait(result);
            EXPECT_EQ(result.code, (uint32_t)STORAGE_ERROR_OS);
            EXPECT_EQ(result.extended, (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + ENOENT));
        }
        Result put;
        LogCapture log;
        {
            Request r(next, 0, 0, true);
            Storage_Put(storage, r.request, &put, OnDone);
            Wait(put);
        }
        StorageRecord_SetInstalled(StorageFile_Record(storage), nullptr);
        if (row.written == ENOTDIR) {
            EXPECT_NE(log.Text().find("File in the way of a folder, left (" + root + row.users[0].first + ")"),
                      std::string::npos)
                << log.Text();
        }
        if (row.written) {
            EXPECT_EQ(put.code, (uint32_t)STORAGE_ERROR_OS);
            EXPECT_EQ(put.extended, (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + row.written));
            struct stat info;
            EXPECT_TRUE(lstat((root + row.next.name).c_str(), &info) != 0 || !S_ISREG(info.st_mode));
        } else {
            EXPECT_EQ(put.code, 0u);
            EXPECT_EQ(Slurp(root + row.next.name), row.next.data);
            for (const File& f : row.installed)
                EXPECT_TRUE(row.next.name.rfind(f.name + "/", 0) == 0 || !OnDisk(root + f.name)) << f.name;
        }
        for (const auto& [name, data] : row.users)
            if (name.back() == '/') EXPECT_TRUE(OnDisk(root + name)) << name;
            else EXPECT_EQ(Slurp(root + name), data) << name;
    }
}

int FailFutimens(int, const struct timespec*) {
    errno = EIO;
    return -1;
}
int FailFchmod(int, mode_t) {
    errno = EIO;
    return -1;
}
int FailFtruncate(int, off_t) {
    errno = EIO;
    return -1;
}
int FailRename(int, const char*, int, const char*, unsigned int) {
    errno = EIO;
    return -1;
}

// Each call that gives a completed file what its manifest states, failed: the completion fails
// naming the file, never calls it complete; the next completes it as stated.
TEST_F(StorageFileTest, ACompletionThatCannotGiveTheFileWhatItsManifestStatesFails) {
    Manifest m({{"a", "0123456789", R"(,"mtime":1000000000,"attr":4)"}});
    const std::pair<const char*, void (*)(StorageFileOSCalls&)> rows[] = {
        {"time", [](StorageFileOSCalls& c) { c.Futimens = FailFutimens; }},
        {"attributes", [](StorageFileOSCalls& c) { c.Fchmod = FailFchmod; }},
        {"truncate", [](StorageFileOSCalls& c) { c.Ftruncate = FailFtruncate; }},
        {"rename", [](StorageFileOSCalls& c) { c.RenameAt = FailRename; }},
    };
    for (const auto& [what, fail] : rows) {
        SCOPED_TRACE(what);
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        fail(calls);
        StorageFileOS_SetCalls(&calls);
        const uint32_t code = Put(m, 0, 0);
        StorageFileOS_SetCalls(nullptr);
        EXPECT_EQ(code, (uint32_t)STORAGE_ERROR_OS);
        EXPECT_NE(log.Text().find("(a) (" + std::to_string(PLATFORM_ERROR_ERRNO_BASE + EIO) +
                                  "): Input/output error\n"),
                  std::string::npos)
            << log.Text();
        // A copy stopped before it took its name stays private (the mode it was given taken back).
        struct stat copy;
        const bool left = stat((root + "a.quarvpartial").c_str(), &copy) == 0;
        EXPECT_EQ(left, strcmp(what, "time") != 0);
        if (left) {
            EXPECT_EQ(copy.st_mode & 077, 0u);
        }
        EXPECT_EQ(Complete(m, "a"), 0u);
        struct stat info;
        ASSERT_EQ(stat((root + "a").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, 1000000000);
        EXPECT_EQ(info.st_mode & 0111, 0111u);
        EXPECT_EQ(Slurp(root + "a"), "0123456789");
    }
}

// Two storages of one folder: the second is refused naming the folder while the first records
// copies there, and neither judges the other's copies.
TEST_F(StorageFileTest, ASecondStorageOfTheFolderIsRefusedWhileTheFirstHoldsIt) {
    const std::string body(32, 'n');
    Manifest first(std::vector<File>{{"big.bin", body.c_str()}});
    Manifest second(std::vector<File>{{"a.txt", "0123456789"}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(first, 0, 0), 0u);
    Storage* holder = storage;
    storage = nullptr;
    LogCapture log;
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Put(second, 0, 0), (uint32_t)STORAGE_ERROR_OS);
    EXPECT_EQ(Sweep(second.meta), 0);
    // Another's folder is left by design: nothing to try again.
    EXPECT_EQ(StorageRecord_ReplayError(StorageFile_Record(storage)), 0);
    EXPECT_NE(log.Text().find("Installation folder (" + root + ") held by another repository"), std::string::npos)
        << log.Text();
    EXPECT_EQ(Slurp(root + "big.bin.quarvpartial"), body.substr(0, 16));
    Release();
    storage = holder;
    ASSERT_EQ(Put(first, 1, 1), 0u);
    EXPECT_EQ(Complete(first, "big.bin"), 0u);
    EXPECT_EQ(Slurp(root + "big.bin"), body);
    Release();
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Put(second, 0, 0), 0u);
}

// A storage shut down lets go of the folder even while a step still holds it (a transfer's
// completion drops its reference after the caller has seen the step end): the next storage of the
// folder makes its copies at once. One whose replay is under way keeps it: that replay would put its
// record in place of the one the next storage appends to.
TEST_F(StorageFileTest, AStorageShutDownLetsGoOfTheFolderWhileAStepStillHoldsIt) {
    Manifest first(std::vector<File>{{"big.bin", std::string(32, 'n').c_str()}});
    Manifest second(std::vector<File>{{"a.txt", "0123456789"}});
    for (const bool replaying : {false, true}) {
        SCOPED_TRACE(replaying ? "replay under way" : "no replay");
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(first, 0, 0), 0u);
        if (replaying) {
            StorageRecord_SetReplayBudget(0);
            EXPECT_EQ(StorageFile_RemoveStrayCopies(storage, second.meta), -1);
            StorageRecord_SetReplayBudget(0.1);
        }
        Storage* step = storage;
        Storage_AddRef(step);
        Release();
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Put(second, 0, 0), replaying ? (uint32_t)STORAGE_ERROR_OS : 0u) << log.Text();
        EXPECT_EQ(log.Text().find("held by another repository") != std::string::npos, replaying) << log.Text();
        Storage_Release(&step);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(second, 0, 0), 0u);
        EXPECT_EQ(Complete(second, "a.txt"), 0u);
        EXPECT_EQ(Slurp(root + "a.txt"), "0123456789");
    }
}

// A copy is judged by what the record knows of it, never by its mode: at a name reserved (no
// identity) a file or link of the user's reached by that name alone; with an identity, that very
// file; another user's entry is refused as theirs, a second name or a folder as not the copy.
TEST(StorageFileOSTest, ACopyIsJudgedByTheRecordNeverByItsMode) {
    TempDir dir;
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string path = dir.path() + "/x";
    enum Kind { Private, Open, Link, SecondName, Folder, Theirs };
    for (const Kind kind : {Private, Open, Link, SecondName, Folder, Theirs})
        for (const int identity : {0, 1, 2}) { // none, the file's own, another's
            SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(identity));
            Shell("rm -rf " + path + " " + dir.path() + "/y");
            if (kind == Link) ASSERT_EQ(symlink("target", path.c_str()), 0);
            else if (kind == Folder) ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            else Spit(path, "x");
            if (kind == Private || kind == Open || kind == SecondName) chmod(path.c_str(), kind == Private ? 0600 : 0777);
            if (kind == SecondName) {
                ASSERT_EQ(link(path.c_str(), (dir.path() + "/y").c_str()), 0);
            }
            if (kind == Theirs && (!CanActAsOtherUser() || lchown(path.c_str(), kOtherUser, kOtherUser) != 0)) continue;
            struct stat info {};
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            const uint64_t inode = identity == 0 ? 0 : identity == 1 ? info.st_ino : info.st_ino + 1;
            const bool ours = (kind == Private || kind == Open || kind == Link) && identity != 2;
            const int32_t why = ours ? 0 : kind == Theirs && identity != 2 ? EPERM : EEXIST;
            EXPECT_EQ(StorageFileOS_IsCopy(folder, "x", info.st_dev, inode), why);
            int32_t fd = -1;
            if (kind != Link) {
                EXPECT_EQ(StorageFileOS_OpenCopy(folder, "x", info.st_dev, inode, 1, &fd), kind == Folder ? EISDIR : why);
                EXPECT_EQ(fd >= 0, ours);
                StorageFileOS_Close(&fd);
            }
            EXPECT_EQ(StorageFileOS_RemoveCopy(folder, "x", info.st_dev, inode), why);
            EXPECT_EQ(OnDisk(path), !ours);
        }
    close(folder);
}

// A run killed between the record of a copy made without a name and its naming leaves the name
// reserved, never an identity: the file system gives the number that copy freed to the next file
// made (the application's own config.ini at the name), which stays whatever number it has.
TEST_F(StorageFileTest, AFreedCopysInodeGivenToALaterFileIsNeverTakenForTheCopy) {
    Manifest installed(std::vector<File>{{"a.txt", "0123456789"}});
    Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
    Spit(root + "config.ini", "application's");
    SpitRecord(RecordOf(), std::string("0:0:0:0 config.ini") + '\0');
    chmod((RecordOf()).c_str(), 0600);
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(installed.meta), 1);
    EXPECT_EQ(Slurp(root + "config.ini"), "application's");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// A copy made without a name is recorded by its identity once named: a kill leaves it recorded so,
// and the next sync that does not need it removes it.
TEST_F(StorageFileTest, ACopyAKilledRunLeftIsRemovedByTheNextSyncThatDoesNotNeedIt) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest v2(std::vector<File>{{"a.txt", "0123456789"}, {"new.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v2, 1, 1), 0u);
    ASSERT_TRUE(OnDisk(root + "new.bin.quarvpartial"));
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(v1.meta), 1);
    EXPECT_FALSE(OnDisk(root + "new.bin.quarvpartial"));
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// Repositories that use one folder in turn: each replay judges its own entries only and keeps every
// other's as it stands, so nothing one installed is removed by another, and each cleans its own up.
// Entries an earlier version wrote, for a repository not known, lose their copies but never a file.
TEST_F(StorageFileTest, ARepositorysRecordedFilesAreJudgedByItsOwnReplayOnly) {
    const std::string body(32, 'n');
    Manifest a(std::vector<File>{{"a.txt", "0123456789"}});
    Manifest b(std::vector<File>{{"a.txt", "0123456789"}, {"new_b.bin", body.c_str()}, {"part.bin", body.c_str()}});
    auto as = [&](const char* owner) {
        EXPECT_EQ(Configure("file"), 1);
        StorageFile_SetOwner(storage, owner, "");
    };
    // B installs new_b.bin and is cut while part.bin is written; its record stays.
    as("b");
    ASSERT_EQ(Put(b, 1, 2), 0u);
    ASSERT_EQ(Complete(b, "new_b.bin"), 0u);
    ASSERT_EQ(Put(b, 3, 3), 0u);
    ASSERT_TRUE(OnDisk(root + "part.bin.quarvpartial"));
    // An earlier version's entry: a file its copy became, and a copy.
    Spit(root + "old.bin", "old");
    Spit(root + "old.bin.quarvpartial", "old");
    chmod((root + "old.bin.quarvpartial").c_str(), 0600);
    const std::string legacy = "0:0:" + Identity(root + "old.bin") + " old.bin" + '\0' + "0:0:" +
                               Identity(root + "old.bin.quarvpartial") + " old.bin" + '\0';
    const std::string record = legacy + Slurp(RecordOf());
    SpitRecord(RecordOf(), record);
    Release();
    // A writes a part.bin of its own beside B's copy, never into it; then replays its manifest,
    // which lists none of them.
    as("a");
    const std::string other(32, 'm');
    Manifest a2(std::vector<File>{{"part.bin", other.c_str()}});
    ASSERT_EQ(Put(a2, 0, 0), 0u);
    EXPECT_EQ(Slurp(root + "part.bin.quarvpartial"), body.substr(0, 16));
    const std::string ownCopy = FolderCopy(root, "part.bin");
    EXPECT_EQ(Slurp(ownCopy), other.substr(0, 16));
    EXPECT_EQ(Sweep(a.meta), 1);
    EXPECT_FALSE(OnDisk(ownCopy));
    EXPECT_EQ(CopiesFolder(root), "");
    EXPECT_EQ(Slurp(root + "new_b.bin"), body);
    EXPECT_EQ(Slurp(root + "part.bin.quarvpartial"), body.substr(0, 16));
    EXPECT_EQ(Slurp(root + "old.bin"), "old");
    EXPECT_FALSE(OnDisk(root + "old.bin.quarvpartial"));
    // B's own entries are still on record, under its mark, and B's replay judges them.
    const std::string left = Slurp(RecordOf());
    EXPECT_NE(left.find(std::string("owner:b") + '\0'), std::string::npos);
    EXPECT_NE(left.find(" part.bin"), std::string::npos);
    as("b");
    EXPECT_EQ(Sweep(a.meta), 1);
    EXPECT_FALSE(OnDisk(root + "new_b.bin"));
    EXPECT_FALSE(OnDisk(root + "part.bin.quarvpartial"));
    EXPECT_EQ(Slurp(root + "old.bin"), "old");
    EXPECT_TRUE(RecordNamesNothing(RecordOf()));
}

// What an erase finds at a name the version dropped: another user's file in a shared folder goes
// where the folder has no sticky bit (its members share its entries), and in a sticky folder it is
// left, named once, and the erase succeeds; so is one of the names kept beside the local manifest
// an installed manifest of an earlier version listed.
TEST_F(StorageFileTest, AnEraseLeavesWhatIsNotTheInstallationsToErase) {
    const struct {
        const char* name;
        bool otherUser, sticky, kept;
        const char* line;
    } rows[] = {
        {"saves/slot1.sav", true, false, false, nullptr},
        {"saves/slot1.sav", true, true, true, "File of another user in a sticky folder left ("},
        {"manifest.json", false, false, true, "Name kept by the installation, left ("},
        {"manifest.json.replaced/readme.txt", false, false, true, "Name kept by the installation, left ("},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.sticky ? ", sticky" : ""));
        if (row.otherUser && !CanActAsOtherUser()) continue;
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest installed(std::vector<File>{{row.name, "theirs"}});
        Shell("mkdir -p $(dirname " + root + row.name + ")");
        Spit(root + row.name, "theirs");
        if (row.otherUser) {
            ASSERT_EQ(lchown((root + row.name).c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(chmod((root + "saves").c_str(), row.sticky ? 01777 : 0777), 0);
        }
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        StorageFile_SetOwner(storage, "game", "manifest.json");
        EXPECT_EQ(Erase(installed, row.name), 0u);
        EXPECT_EQ(Erase(installed, row.name), 0u);
        EXPECT_EQ(OnDisk(root + row.name), row.kept);
        if (!row.line) continue;
        EXPECT_EQ(Slurp(root + row.name), "theirs");
        const std::string line = row.line + root + row.name + ")";
        const std::string text = log.Text();
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    }
}

// A new version takes the name of another user's file only in a folder without the sticky bit
// (its members share its entries); in a sticky folder that file is left and named.
TEST_F(StorageFileTest, ANewVersionReplacesAnotherUsersFileOnlyWithoutTheStickyBit) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "no other account to own the file";
    for (bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky" : "shared");
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root + "saves");
        Spit(root + "saves/slot1.sav", "theirs");
        ASSERT_EQ(lchown((root + "saves/slot1.sav").c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod((root + "saves").c_str(), sticky ? 01777 : 0777), 0);
        Manifest v1(std::vector<File>{{"saves/slot1.sav", "ours!!"}});
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Put(v1, 0, 0) != 0u, sticky);
        EXPECT_EQ(Slurp(root + "saves/slot1.sav"), sticky ? "theirs" : "ours!!");
        if (sticky) {
            EXPECT_NE(log.Text().find("File of another user in a sticky folder not replaced (" + root +
                                      "saves/slot1.sav)"),
                      std::string::npos)
                << log.Text();
        }
    }
}

// A replay that cannot write down what stays on record (a full disk) leaves the record as it was:
// every copy it names is still named, and the replay says it failed.
TEST_F(StorageFileTest, AReplayThatCannotWriteDownWhatStaysLeavesTheRecordWhole) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"big.bin", body.c_str()}, {"two.bin", body.c_str()}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    ASSERT_EQ(Put(v1, 2, 2), 0u);
    Release();
    const std::string before = Slurp(RecordOf());
    ASSERT_EQ(Configure("file"), 1);
    StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.Write = ShortWrite;
    writesLeft = 0;
    StorageFileOS_SetCalls(&calls);
    // The copies of listed files hold progress to continue: they stay on record.
    const int64_t swept = Sweep(v1.meta);
    StorageFileOS_SetCalls(nullptr);
    EXPECT_EQ(swept, 0);
    EXPECT_EQ(Slurp(RecordOf()), before);
    EXPECT_FALSE(OnDisk(RecordOf() + "~"));
    EXPECT_EQ(Sweep(v1.meta), 1);
    const std::string after = Slurp(RecordOf());
    EXPECT_NE(after.find(" big.bin"), std::string::npos);
    EXPECT_NE(after.find(" two.bin"), std::string::npos);
}

int UnlinkNoCopy(int directory, const char* name, int flags) {
    if (!strcmp(name, "new.bin.quarvpartial")) {
        errno = EIO;
        return -1;
    }
    return StorageFileOS_SystemCalls()->UnlinkAt(directory, name, flags);
}
int FailFsync(int) {
    errno = EIO;
    return -1;
}

// A replay that cannot end gives the error that kept it from its end, for the sync to fail and try
// again: a copy it could not remove, what stays that it could not write down, an unfinished mark
// that could not last, a record that could not take its place. What is left by design (a copy
// reached by a second name) gives none, nor does a later replay for an earlier one's error.
TEST_F(StorageFileTest, AReplayThatCannotEndGivesTheErrorThatKeptIt) {
    Manifest v1(std::vector<File>{{"new.bin", std::string(32, 'n').c_str()}});
    const struct {
        const char* what;
        void (*fail)(StorageFileOSCalls&);
        bool unfinished, listed;
        int error;
    } rows[] = {
        {"copy not removed", [](StorageFileOSCalls& c) { c.UnlinkAt = UnlinkNoCopy; }, false, false, EIO},
        {"what stays not written", [](StorageFileOSCalls& c) { c.Write = ShortWrite; }, false, true, ENOSPC},
        {"mark not lasting", [](StorageFileOSCalls& c) { c.Fsync = FailFsync; }, true, false, EIO},
        {"record not in place", [](StorageFileOSCalls& c) { c.RenameAt = FailRename; }, false, true, EIO},
        {"second name", [](StorageFileOSCalls&) {}, false, false, 0},
    };
    const std::string copy = root + "new.bin.quarvpartial";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        if (row.unfinished) {
            ASSERT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), 0);
        }
        ASSERT_EQ(Put(v1, 0, 0), 0u);
        if (!row.error) {
            ASSERT_EQ(link(copy.c_str(), (root + "second").c_str()), 0);
        }
        ASSERT_EQ(Configure("file"), 1);
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        row.fail(calls);
        writesLeft = 0;
        StorageFileOS_SetCalls(&calls);
        const int64_t swept = Sweep(row.listed ? v1.meta : nullptr);
        StorageFileOS_SetCalls(nullptr);
        // The copy reached by a second name is left to the user, and keeps no record alive.
        EXPECT_EQ(swept, row.error ? 0 : 1);
        EXPECT_EQ(StorageRecord_ReplayError(StorageFile_Record(storage)), row.error);
        if (!row.error || !OnDisk(copy)) continue;
        ASSERT_EQ(link(copy.c_str(), (root + "second").c_str()), 0);
        EXPECT_EQ(Sweep(nullptr), 1);
        EXPECT_EQ(StorageRecord_ReplayError(StorageFile_Record(storage)), 0);
        EXPECT_TRUE(OnDisk(copy));
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    }
}

// An append after an entry cut by a full disk takes back the cut entry only: every whole entry
// before it stays on record.
TEST_F(StorageFileTest, AnAppendAfterACutEntryKeepsEveryWholeEntryBeforeIt) {
    const std::string body(32, 'n');
    Manifest v1(std::vector<File>{{"new.bin", body.c_str()}});
    const std::string whole = std::string("0:0:1:2 x") + '\0' + "0:0:1:3 y" + '\0';
    SpitRecord(RecordOf(), whole + "0:0:1:4 z");
    chmod((RecordOf()).c_str(), 0600);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 0), 0u);
    const std::string record = Slurp(RecordOf()), head = g_recordHead;
    EXPECT_EQ(record.substr(0, head.size() + whole.size()), head + whole);
    EXPECT_EQ(record.substr(head.size() + whole.size(), 7), std::string("owner:") + '\0');
    EXPECT_EQ(record.find(" z"), std::string::npos);
    EXPECT_NE(record.find(" new.bin"), std::string::npos);
}


} // namespace

namespace {

// ---- The sweep ahead of an update ---------------------------------------------------------------

// The check of one piece of m (its files' status asked again, but for what the sweep serves). The
// place a walk carries changes no answer, wherever it stands.
uint32_t ExistsNow(Storage* storage, Manifest& m, int32_t index, StorageFileSweep* sweep) {
    Request r(m, index, index, false);
    uint32_t code = 0xffffffff;
    EXPECT_EQ(StorageFile_ExistsAtOnce(storage, r.request, &code, sweep), 1);
    for (const uint32_t from : {0u, 1u, 2u, 3u, 9u, UINT32_MAX}) {
        uint32_t place = from, placed = 0xffffffff;
        EXPECT_EQ(StorageFile_ExistsAtOnce(storage, r.request, &placed, sweep, &place), 1);
        EXPECT_EQ(placed, code) << "from place " << from;
    }
    return code;
}

// What a sweep of the installed files found serves a check only where the check would answer the
// same now. Each row: what stands between the sweep and the check of the file "d/b" (two pieces,
// 2 and 3); "d/a" (pieces 0 and 1) is removed after the sweep, so that where its verdict is taken
// the check answers as the sweep found it.
TEST_F(StorageFileTest, ASweepAnswersOnlyWhatTheCheckWouldAnswerNow) {
    enum class Case { Nothing, Removed, Cut, Touched, Moded, CopyBeside, Unjudged, Relisted, Stopped, Reconfigured, Swapped };
    const char* timed = R"(,"mtime":1577836800,"attr":0)";
    const std::string a = "0123456789abcdef0123456789ABCDEF", b = "ABCDEFGHIJKLMNOPabcdefghijklmnop";
    const std::string b2 = "abcdefghijklmnopabcdefghijklmnop";
    for (Case c : {Case::Nothing, Case::Removed, Case::Cut, Case::Touched, Case::Moded, Case::CopyBeside,
                   Case::Unjudged, Case::Relisted, Case::Stopped, Case::Reconfigured, Case::Swapped}) {
        SCOPED_TRACE((int)c);
        Release();
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        Manifest v1(std::vector<File>{{"d/a", a.c_str(), timed}, {"d/b", b.c_str(), timed}});
        // The new version lists both as installed but for the row that lists "d/b" otherwise; the
        // row with a copy beside it has another first piece there, its second the same.
        Manifest v2(std::vector<File>{{"d/a", a.c_str(), timed},
                                      {"d/b", (c == Case::CopyBeside ? b2 : b).c_str(),
                                       c == Case::Relisted ? R"(,"mtime":1577836801,"attr":0)" : timed}});
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v1, 0, 3), 0u);
        ASSERT_EQ(Complete(v1, "d/a"), 0u);
        ASSERT_EQ(Complete(v1, "d/b"), 0u);
        // As a completed sync leaves it: the record names no copy.
        ASSERT_EQ(Sweep(v1.meta), 1);
        if (c == Case::CopyBeside) {
            // A copy of ours beside the file, on record, left by a storage before this one.
            ASSERT_EQ(Put(v2, 2, 2), 0u);
            ASSERT_EQ(Configure("file"), 1);
            ASSERT_TRUE(OnDisk(root + "d/b.quarvpartial"));
        }
        const std::string path = root + "d/b";
        if (c == Case::Removed) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (c == Case::Cut) {
            ASSERT_EQ(truncate(path.c_str(), 31), 0);
        }
        if (c == Case::Touched) {
            ASSERT_EQ(Shell("touch " + path), 0);
        }
        if (c == Case::Moded) {
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        // A folder the sweep may not enter (a link): its files are not judged, then it is put back
        // with "d/b" cut.
        if (c == Case::Unjudged) {
            ASSERT_EQ(Shell("mv " + root + "d " + root + "e && ln -s e " + root + "d"), 0);
        }
        StorageRecord_SetInstalled(StorageFile_Record(storage), v1.meta);
        StorageFileSweep* sweep = nullptr;
        ASSERT_EQ(StorageFile_SweepStart(storage, v1.meta, &sweep), 1);
        StorageFile_SweepFinish(sweep);
        EXPECT_EQ(StorageFile_SweepFits(storage, sweep), 1);
        if (c == Case::Unjudged) {
            ASSERT_EQ(Shell("rm " + root + "d && mv " + root + "e " + root + "d"), 0);
            ASSERT_EQ(truncate(path.c_str(), 31), 0);
        }
        if (c == Case::Stopped) {
            StorageFile_SweepStop(sweep);
        }
        if (c == Case::Reconfigured) {
            ASSERT_EQ(Configure("file"), 1);
            StorageRecord_SetInstalled(StorageFile_Record(storage), v1.meta);
            EXPECT_EQ(StorageFile_SweepFits(storage, sweep), 0);
        }
        // The folder swapped for another at its path (the same files, new inodes): nothing the
        // sweep judged serves it.
        if (c == Case::Swapped) {
            const std::string away = root.substr(0, root.size() - 1) + ".away";
            ASSERT_EQ(Shell("mv " + root + " " + away + " && cp -a " + away + " " + root + " && rm -rf " + away), 0);
            EXPECT_EQ(StorageFile_SweepFits(storage, sweep), 0);
            StorageRecord_SetInstalled(StorageFile_Record(storage), nullptr);
            StorageFile_SweepRelease(&sweep);
            continue;
        }
        ASSERT_EQ(unlink((root + "d/a").c_str()), 0);
        // Nor is a file served whose folder the sweep could not enter.
        const bool served = c != Case::Stopped && c != Case::Reconfigured && c != Case::Unjudged;
        EXPECT_EQ(ExistsNow(storage, v2, 0, sweep), served ? 0u : (uint32_t)STORAGE_NOT_FOUND);
        EXPECT_EQ(ExistsNow(storage, v2, 0, nullptr), (uint32_t)STORAGE_NOT_FOUND);
        const uint32_t now = ExistsNow(storage, v2, 3, nullptr);
        EXPECT_EQ(now, c == Case::Nothing || c == Case::Stopped || c == Case::Reconfigured ? 0u
                                                                                            : (uint32_t)STORAGE_NOT_FOUND);
        EXPECT_EQ(ExistsNow(storage, v2, 3, sweep), now);
        StorageRecord_SetInstalled(StorageFile_Record(storage), nullptr);
        StorageFile_SweepRelease(&sweep);
    }
}

} // namespace

namespace {

// A check that meets files no claim of a sweep has judged yet judges them for the sweep on its own
// thread, and the verdicts serve later checks as the sweep's own do; the storage may be set up
// again (as it was) meanwhile. Here no task of the I/O worker takes a chunk: all are left to checks.
TEST_F(StorageFileTest, ACheckAheadOfTheSweepJudgesForIt) {
    const char* timed = R"(,"mtime":1577836800,"attr":0)";
    const std::string a = "0123456789abcdef0123456789ABCDEF", b = "ABCDEFGHIJKLMNOPabcdefghijklmnop";
    Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
    Manifest v1(std::vector<File>{{"d/a", a.c_str(), timed}, {"d/b", b.c_str(), timed}});
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(v1, 0, 3), 0u);
    ASSERT_EQ(Complete(v1, "d/a"), 0u);
    ASSERT_EQ(Complete(v1, "d/b"), 0u);
    ASSERT_EQ(Sweep(v1.meta), 1);
    StorageRecord_SetInstalled(StorageFile_Record(storage), v1.meta);
    ASSERT_EQ(IOWorker_Remove(), 1);
    StorageFileSweep* sweep = nullptr;
    const int64_t started = StorageFile_SweepStart(storage, v1.meta, &sweep);
    ASSERT_EQ(IOWorker_Init(), 1);
    ASSERT_EQ(started, 1);
    Dictionary* same = nullptr;
    Dictionary_Create(&same);
    Dictionary_SetStringByKey(same, "type", "file");
    Dictionary_SetStringByKey(same, "path", root.c_str());
    EXPECT_EQ(Storage_Configure(storage, nullptr, same, nullptr), 1);
    Dictionary_Release(&same);
    EXPECT_EQ(StorageFile_SweepFits(storage, sweep), 1);
    // "d/b" (pieces 2 and 3) shares the sweep's first chunk with "d/a": its check judges both.
    EXPECT_EQ(ExistsNow(storage, v1, 2, sweep), 0u);
    ASSERT_EQ(unlink((root + "d/a").c_str()), 0);
    EXPECT_EQ(ExistsNow(storage, v1, 0, sweep), 0u);
    EXPECT_EQ(ExistsNow(storage, v1, 0, nullptr), (uint32_t)STORAGE_NOT_FOUND);
    StorageFile_SweepStop(sweep);
    EXPECT_EQ(ExistsNow(storage, v1, 0, sweep), (uint32_t)STORAGE_NOT_FOUND);
    StorageRecord_SetInstalled(StorageFile_Record(storage), nullptr);
    StorageFile_SweepRelease(&sweep);
}

} // namespace

namespace {

// The calls of one mark: the link that names the record, and the flushes, in order, with the
// identity (device, inode) of what each flushed.
std::vector<std::string> g_markCalls;
int OpenNoted(int directory, const char* name, int flags, mode_t mode) {
    const int fd = StorageFileOS_SystemCalls()->OpenAt(directory, name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT)) g_markCalls.push_back(std::string("make ") + name);
    return fd;
}
// Set: a folder's flush fails as on a file system that flushes no folder on its own.
bool g_folderFlushRefused = false;
int FsyncNoted(int fd) {
    struct stat info {};
    fstat(fd, &info);
    if (g_folderFlushRefused && S_ISDIR(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    g_markCalls.push_back("flush " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    return StorageFileOS_SystemCalls()->Fsync(fd);
}
int SyncfsNoted(int fd) {
    g_markCalls.push_back("flush all");
    return StorageFileOS_SystemCalls()->Syncfs(fd);
}

// A mark that makes the record lasts with it: the record's bytes are flushed, and so is the state
// folder that names it, after the name was made (or the whole file system is, where a folder cannot be).
TEST_F(StorageFileTest, AMarkThatMakesItsRecordFlushesTheRecordAndItsFolder) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.OpenAt = OpenNoted;
        calls.Fsync = FsyncNoted;
        calls.Syncfs = SyncfsNoted;
        g_markCalls.clear();
        g_folderFlushRefused = refused;
        StorageFileOS_SetCalls(&calls);
        EXPECT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), 0);
        StorageFileOS_SetCalls(nullptr);
        g_folderFlushRefused = false;
        struct stat folder {}, record {};
        const std::string path = RecordOf();
        ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
        ASSERT_EQ(stat(path.c_str(), &record), 0);
        const auto at = [&](const std::string& call) {
            return std::find(g_markCalls.begin(), g_markCalls.end(), call) - g_markCalls.begin();
        };
        const auto id = [](const struct stat& s) { return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino); };
        const long linked = at("make " + path.substr(path.rfind('/') + 1)), end = (long)g_markCalls.size();
        const auto after = [&](long call) { return call > linked && call < end; };
        ASSERT_LT(linked, end);
        const bool whole = after(at("flush all"));
        EXPECT_EQ(whole, refused) << testing::PrintToString(g_markCalls);
        EXPECT_TRUE(whole || after(at("flush " + id(record)))) << testing::PrintToString(g_markCalls);
        EXPECT_TRUE(whole || after(at("flush " + id(folder)))) << testing::PrintToString(g_markCalls);
        EXPECT_EQ(StorageRecord_IsUnfinished(StorageFile_Record(storage)), 1);
    }
}

} // namespace

extern "C" {
int fstatat(int directory, const char* name, struct stat* info, int flags) {
    static const auto next = reinterpret_cast<int (*)(int, const char*, struct stat*, int)>(dlsym(RTLD_NEXT, "fstatat"));
    if (g_looksFailing.load() > 0 && g_lookLeaf == name) {
        for (int left = g_looksFailing.load(); left > 0;)
            if (g_looksFailing.compare_exchange_weak(left, left - 1)) {
                errno = EIO;
                return -1;
            }
    }
    if (LookAlike(name)) g_lookAlikeLooks++;
    return next(directory, name, info, flags);
}
ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
    HoldsWrite(fd);
    return next(fd, buffer, length, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t length, off_t offset) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite64"));
    HoldsWrite(fd);
    return next(fd, buffer, length, offset);
}
}

namespace {

// What another account does at the copies folder's name as the storage makes it: nothing, makes
// the name first, or puts a link there once it is made (the folder made moved aside).
enum class AtTheFolder { Nothing, MadeFirst, LinkedAfter };
AtTheFolder g_atTheFolder = AtTheFolder::Nothing;
std::string g_folderPlanted, g_folderOutside;
int MkdirPlanting(int directory, const char* name, mode_t mode) {
    const bool copies = !strncmp(name, ".quarvpartial", 13) && isdigit((unsigned char)name[13]);
    if (copies && g_atTheFolder == AtTheFolder::MadeFirst && g_folderPlanted.empty()) {
        g_folderPlanted = name;
        if (mkdirat(directory, name, 0755) != 0 || fchownat(directory, name, kOtherUser, kOtherUser, 0) != 0) return -1;
    }
    const int made = StorageFileOS_SystemCalls()->MkdirAt(directory, name, mode);
    if (made == 0 && copies && g_atTheFolder == AtTheFolder::LinkedAfter && g_folderPlanted.empty()) {
        g_folderPlanted = name;
        if (renameat(directory, name, directory, "moved aside") != 0 ||
            symlinkat(g_folderOutside.c_str(), directory, name) != 0)
            return -1;
    }
    return made;
}

} // namespace

// Where another account can make a name beside a file (a sticky 1777 folder, one every user writes
// into, a group folder with another member), the copy stands in the run's copies folder at the top
// of the installation (0700, this account's), never beside the file, takes its name from there, and
// the folder goes as the run completes.
TEST_F(StorageFileTest, WhereOthersMakeNamesTheCopyStandsInTheRunsCopiesFolder) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to give the folder another group";
    struct Row {
        const char* what;
        mode_t mode;
        gid_t group;
    } rows[] = {{"sticky", 01777, 0}, {"everyone", 0777, 0}, {"group with another member", 02775, kOtherUser},
                {"private", 0755, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        ASSERT_EQ(chown(root.c_str(), 0, row.group), 0);
        ASSERT_EQ(chmod(root.c_str(), row.mode), 0);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v2, 0, 0), 0u);
        const bool shared = row.mode != 0755;
        EXPECT_EQ(OnDisk(root + "a.txt.quarvpartial"), !shared);
        EXPECT_EQ(CopiesFolder(root).empty(), !shared);
        if (shared) {
            struct stat info;
            ASSERT_EQ(lstat(CopiesFolder(root).c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode) && (info.st_mode & 0777) == 0700 && info.st_uid == geteuid());
            EXPECT_EQ(Slurp(FolderCopy(root, "a.txt")).substr(0, 16), now.substr(0, 16));
        }
        EXPECT_EQ(Slurp(root + "a.txt"), old);
        ASSERT_EQ(Put(v2, 1, 1), 0u);
        ASSERT_EQ(Complete(v2, "a.txt"), 0u);
        EXPECT_EQ(Slurp(root + "a.txt"), now);
        EXPECT_EQ(Sweep(v2.meta), 1);
        EXPECT_EQ(CopiesFolder(root), "");
        EXPECT_EQ(Shell("test $(ls -A " + root + " | wc -l) -eq 1"), 0);
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    }
}

// A copy left in the copies folder by a stopped run that the user's snapshot of the installation
// (hard links) gave a second name is not the storage's alone any more: the replay leaves it, and
// its folder, as it leaves such a copy beside its file.
TEST_F(StorageFileTest, ACopyInTheCopiesFolderWithASecondNameElsewhereStays) {
    TwoVersions versions;
    ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(versions.v2, 0, 0), 0u);
    const std::string copy = FolderCopy(root, "a.txt"), snapshot = root + "../snapshot";
    ASSERT_NE(copy, "");
    ASSERT_EQ(link(copy.c_str(), snapshot.c_str()), 0);
    // As after a kill: the next run replays the record.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(versions.v1.meta), 1);
    EXPECT_EQ(Slurp(copy), Slurp(snapshot));
    EXPECT_EQ(Slurp(root + "a.txt"), versions.old);
    unlink(snapshot.c_str());
}

// Everything in the copies folder is the run's: a file a kill left there before its entry was
// written (no record names it) goes when the next run replays the record; the copy on record stays.
TEST_F(StorageFileTest, WhatAKillLeftInTheCopiesFolderOffRecordGoesWithTheNextReplay) {
    TwoVersions versions;
    ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    ASSERT_EQ(Configure("file"), 1);
    ASSERT_EQ(Put(versions.v2, 0, 0), 0u);
    const std::string copy = FolderCopy(root, "a.txt");
    ASSERT_NE(copy, "");
    const std::string unrecorded = copy.substr(0, copy.rfind('/')) + "/unrecorded";
    Spit(unrecorded, "cut before its entry");
    // As after a kill: the next run replays the record.
    ASSERT_EQ(Configure("file"), 1);
    EXPECT_EQ(Sweep(versions.v1.meta), 1);
    EXPECT_FALSE(OnDisk(unrecorded));
    EXPECT_TRUE(OnDisk(copy));
    EXPECT_EQ(Slurp(root + "a.txt"), versions.old);
}

// The copies folder's name made first by another account, or a link put there once it is made:
// neither is entered, removed or followed; the copy stands in a folder drawn anew, the file
// completes, and what the other put there stays as it was, named.
TEST_F(StorageFileTest, AnotherAccountAtTheCopiesFoldersNameNeverSteersACopy) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to plant a folder of another user";
    for (const AtTheFolder at : {AtTheFolder::MadeFirst, AtTheFolder::LinkedAfter}) {
        SCOPED_TRACE((int)at);
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        ASSERT_EQ(chmod(root.c_str(), 01777), 0);
        ASSERT_EQ(Shell("rm -rf " + outside + "f && mkdir -p " + outside + "f && echo -n keep > " + outside + "f/x"), 0);
        g_folderOutside = outside + "f";
        g_folderPlanted.clear();
        g_atTheFolder = at;
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.MkdirAt = MkdirPlanting;
        StorageFileOS_SetCalls(&calls);
        LogCapture log;
        ASSERT_EQ(Configure("file"), 1);
        EXPECT_EQ(Put(v2, 0, 1), 0u) << log.Text();
        // The copy never stood behind the link.
        EXPECT_NE(Shell("ls -A " + outside + "f | grep -qv '^x$'"), 0);
        EXPECT_EQ(Complete(v2, "a.txt"), 0u) << log.Text();
        StorageFileOS_SetCalls(nullptr);
        g_atTheFolder = AtTheFolder::Nothing;
        EXPECT_EQ(Slurp(root + "a.txt"), now);
        EXPECT_EQ(Sweep(v2.meta), 1) << log.Text();
        ASSERT_FALSE(g_folderPlanted.empty());
        struct stat info;
        ASSERT_EQ(lstat((root + g_folderPlanted).c_str(), &info), 0);
        if (at == AtTheFolder::MadeFirst) {
            EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == kOtherUser);
        } else {
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_NE(log.Text().find("Not the storage's own folder (" + root + g_folderPlanted + ")"), std::string::npos)
                << log.Text();
        }
        EXPECT_EQ(Slurp(outside + "f/x"), "keep");
        EXPECT_NE(Shell("ls -A " + outside + "f | grep -qv '^x$'"), 0);
        EXPECT_TRUE(RecordNamesNothing(RecordOf()));
    }
}

// The copies folder renamed away once a copy stands in it, another account's folder put at its
// name, or something mounted on it: the copy still takes its file's name from the folder held;
// nothing at the name is removed or entered, and a mount keeps the folder on record, no failure.
// The same on a drive that keeps no owners, where the folder is told by its name alone.
TEST_F(StorageFileTest, ACopiesFolderRenamedOrMountedOnStillGivesTheFileAndLosesNothing) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << "needs root to plant another user's folder and to mount";
    static const StorageFileOSCalls noOwners = [] {
        StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
        calls.Fstatfs = AnswersAsFuse;
        return calls;
    }();
    for (const int how : {0, 1, 2}) {
        const bool mount = how > 0;
        SCOPED_TRACE(how == 0 ? "renamed away" : how == 1 ? "mounted on" : "mounted on, on a drive without owners");
        StorageFileOS_SetCalls(how == 2 ? &noOwners : nullptr);
        TwoVersions versions;
        ASSERT_NO_FATAL_FAILURE(InstallFirst(versions));
        auto& [old, now, v1, v2] = versions;
        ASSERT_EQ(chmod(root.c_str(), 0777), 0);
        ASSERT_EQ(Shell("rm -rf " + outside + "f && mkdir -p " + outside + "f && echo -n keep > " + outside + "f/x"), 0);
        ASSERT_EQ(Configure("file"), 1);
        ASSERT_EQ(Put(v2, 0, 0), 0u);
        const std::string folder = CopiesFolder(root);
        ASSERT_NE(folder, "");
        if (mount) {
            if (Shell("mount --bind " + outside + "f " + folder + " 2>/dev/null") != 0) continue;
        } else {
            ASSERT_EQ(rename(folder.c_str(), (root + "renamed").c_str()), 0);
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        }
        LogCapture log;
        ASSERT_EQ(Put(v2, 1, 1), 0u);
        ASSERT_EQ(Complete(v2, "a.txt"), 0u) << log.Text();
        EXPECT_EQ(Slurp(root + "a.txt"), now);
        Sweep(v2.meta);
        struct stat info;
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(Slurp(outside + "f/x"), "keep");
        EXPECT_EQ(log.Text().find("Failed to remove"), std::string::npos) << log.Text();
        if (mount) {
            EXPECT_FALSE(RecordNamesNothing(RecordOf()));
            ASSERT_EQ(Shell("umount " + folder), 0);
            EXPECT_EQ(Sweep(v2.meta), 1);
            EXPECT_EQ(CopiesFolder(root), "");
            StorageFileOS_SetCalls(nullptr);
        } else {
            EXPECT_EQ(info.st_uid, kOtherUser);
            EXPECT_EQ(Shell("test $(ls -A " + root + "renamed | wc -l) -eq 0"), 0);
        }
    }
}

namespace {

// Flushes of a folder fail with g_folderFsync (0: as the system answers); whole-drive flushes counted.
std::atomic<int> g_folderFsync{0}, g_wholeFlushes{0};
int FsyncFolderFailing(int fd) {
    struct stat info;
    if (g_folderFsync && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = g_folderFsync;
        return -1;
    }
    return StorageFileOS_SystemCalls()->Fsync(fd);
}
int SyncfsCounted(int fd) {
    g_wholeFlushes++;
    return StorageFileOS_SystemCalls()->Syncfs(fd);
}

} // namespace

// A folder's flush that fails fails the step it was to make last (a status record's write and its
// flush, the unfinished mark, the record of copies written anew); only a file system that flushes no
// folder on its own (EINVAL) has its whole flush instead, and the step goes on.
TEST_F(StorageFileTest, AFailedFolderFlushFailsTheStepItGuards) {
    StorageFileOSCalls calls = *StorageFileOS_SystemCalls();
    calls.Fsync = FsyncFolderFailing;
    calls.Syncfs = SyncfsCounted;
    TwoVersions versions;
    for (const int error : {EIO, EINVAL}) {
        SCOPED_TRACE(error);
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        StorageFileOS_SetCalls(&calls);
        g_folderFsync = error;
        g_wholeFlushes = 0;
        const int32_t expected = error == EINVAL ? 0 : error;
        EXPECT_EQ(StorageState_Write("flush.state", "abc", 3), expected);
        EXPECT_EQ(StorageState_Flush(), expected);
        EXPECT_EQ(StorageRecord_MarkUnfinished(StorageFile_Record(storage)), expected);
        EXPECT_EQ(Put(versions.v1, 0, 0), 0u);
        StorageRecord_SetFinished(StorageFile_Record(storage));
        EXPECT_EQ(Sweep(nullptr), error == EINVAL ? 1 : 0);
        EXPECT_EQ(g_wholeFlushes.load() > 0, error == EINVAL);
        StorageFileOS_SetCalls(nullptr);
        // Where each file is flushed on its own, so is its name in its folder, by the same rule.
        Shell("rm -rf " + root + " " + RecordOf() + " && mkdir -p " + root);
        ASSERT_EQ(Configure("file"), 1);
        StorageFile_SetFlushEachFile(1);
        EXPECT_EQ(Put(versions.v1, 0, 2), 0u);
        StorageFileOS_SetCalls(&calls);
        g_wholeFlushes = 0;
        EXPECT_EQ(Complete(versions.v1, "a.txt") == 0, error == EINVAL);
        EXPECT_EQ(g_wholeFlushes.load() > 0, error == EINVAL);
        StorageFileOS_SetCalls(nullptr);
        StorageFile_SetFlushEachFile(0);
        g_folderFsync = 0;
    }
}
