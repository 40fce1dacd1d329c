/*
 * Tests for the storage copy job. Each test builds a Job, which is a StorageCopy wired to an Owner
 * that lends request slots, names the source storage and answers reported errors. The test points
 * the job at test-backend or file storages and a manifest, then pumps StorageCopy_Process until
 * StorageCopy_IsComplete. Assertions read the calls each test backend recorded, the copy's
 * counters and its dumped dictionary. Setup keeps a fixed order: callbacks attached, then Reset,
 * handles, mask, flags and request count, then Configure and Start. Teardown shuts the copy down
 * before it is released.
 */
#include "repository/storage_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/async_file.h"
#include "core/runtime/bit_field.h"
#include "core/runtime/io_worker.h"
#include "core/runtime/meter.h"
#include "core/runtime/thread.h"
#include "tests/repository/storage_test_support.h"
#include "tests/support/abort_hook.h"

namespace {

// Brings up the runtime subsystems once per process through a function-local static, so later
// calls only re-check the stored result. The && chain stops at the first init that does not return
// 1. ASSERT_TRUE here returns only from Runtime, not from the calling test.
void Runtime() {
    static const bool up = Thread_Init() == 1 && Meter_Init() == 1 && EventQueue_Init() == 1 &&
                           IOWorker_Init() == 1 && AsyncFile_Init() == 1 &&
                           NotificationCenter_Init() == 1;
    ASSERT_TRUE(up);
}

// Returns the raw status from system(); the callers treat 0 as success, as diff gives when the
// trees are alike.
int Shell(const std::string& command) { return system(command.c_str()); }

// Deterministic test bytes; the cast wraps the sum modulo 256. For example, seed 1 at i = 8 gives
// 1 + 56 + 1 = 58.
Bytes Fill(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(seed + i * 7 + (i >> 3));
    return out;
}

// The storage uses the test interface and starts with the given bytes as its backend stream; the
// caller must release it.
Storage* TestStorage(const Bytes& stream = {}) {
    Storage* s = nullptr;
    Storage_Create(&s);
    Storage_SetInterface(s, TestStorageInterface());
    TestBackendOf(s)->Stream = stream;
    return s;
}

// Keeps the calls that start with the prefix, since rfind at position 0 only matches there. Their
// recorded order is preserved.
std::vector<std::string> Only(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Reads Held under the backend's own mutex, because the test thread polls it while the storage
// adds to it.
size_t HeldCount(TestStorageBackend* b) {
    std::lock_guard<std::mutex> guard(b->Lock);
    return b->Held.size();
}

// One row per error that OnError records, that is, every error it does not pass over as ignored.
struct ErrorSeen {
    int32_t Source, Index, Type;
    uint32_t Count, Code;
};

// The owner's side: a few request slots, a source, an error handler that lets failed checks of
// the local and pending storages pass and otherwise answers what the test sets.
struct Owner {
    // Requests created up front and owned by the Owner for its whole life; the copy only borrows
    // them through Acquire.
    std::vector<StorageRequest*> Slots;
    // Runs parallel to Slots: true while that slot is lent to the copy.
    std::vector<bool> Lent;
    // MaxLent is the most slots lent at one time, and Acquired and Released count the callback
    // calls. Tests compare them to check the request limit and that every lent request came back.
    int MaxLent = 0, Acquired = 0, Released = 0;
    Storage* Source = nullptr;
    std::vector<ErrorSeen> Errors;
    // What OnError returns for each error it records; a test sets WAIT here to make the copy hold
    // the step until Resume.
    int64_t Answer = STORAGE_COPY_RESPONSE_RETRY;
    double Resume = 0;
    // Where not below 0: the resume time answered is this many seconds after the error, and is
    // kept in Resume (a fixed time set before the run could pass before a slow machine reaches it).
    double ResumeAfter = -1;

    // Creates one request per slot, all free, so the copy can have at most this many out at once.
    explicit Owner(int slots) {
        for (int i = 0; i < slots; ++i) {
            Slots.push_back(nullptr);
            StorageRequest_Create(&Slots.back());
            Lent.push_back(false);
        }
    }
    // Releases every slot whether lent or not. Job releases its copy in its destructor body,
    // before this member destructor runs.
    ~Owner() {
        for (auto& s : Slots) StorageRequest_Release(&s);
    }
    // Registers all four callbacks with this Owner as the user pointer, so the Owner must stay
    // alive as long as the copy can call them.
    void Attach(StorageCopy* copy) {
        StorageCopy_SetRequestAcquireCallback(copy, this, Acquire);
        StorageCopy_SetRequestReleaseCallback(copy, this, Release);
        StorageCopy_SetSourceCallback(copy, this, Choose);
        StorageCopy_SetErrorCallback(copy, this, OnError);
    }
    // Lends the first free slot and updates MaxLent after marking it. Returns 0 when all are lent,
    // which is how the in-flight limit of one-request jobs is enforced.
    static int64_t Acquire(StorageCopy*, void* user, StorageRequest** request) {
        Owner* o = static_cast<Owner*>(user);
        for (size_t i = 0; i < o->Slots.size(); ++i)
            if (!o->Lent[i]) {
                o->Lent[i] = true;
                *request = o->Slots[i];
                o->Acquired++;
                o->MaxLent = std::max(o->MaxLent, (int)std::count(o->Lent.begin(), o->Lent.end(), true));
                return 1;
            }
        return 0;
    }
    // Frees whichever slot holds the returned request and clears the caller's pointer. Released is
    // counted even for a pointer that matches no slot.
    static void Release(StorageCopy*, void* user, StorageRequest** request) {
        Owner* o = static_cast<Owner*>(user);
        for (size_t i = 0; i < o->Slots.size(); ++i)
            if (o->Slots[i] == *request) o->Lent[i] = false;
        o->Released++;
        *request = nullptr;
    }
    // Returns 0 when no Source is set, so a test that never sets one has no storage to fetch from.
    static int64_t Choose(StorageCopy*, void* user, Storage** storage) {
        *storage = static_cast<Owner*>(user)->Source;
        return *storage ? 1 : 0;
    }
    // Read failures from the local or pending storage are answered IGNORE without being recorded.
    // The tests treat those as checks that a piece is already in place. Every other error is
    // recorded, and its resume time is worked out now when ResumeAfter is set.
    static int64_t OnError(StorageCopy*, void* user, StorageRequest*, int32_t source, int32_t index, uint32_t count,
                           int32_t type, uint32_t code, uint32_t, double* resume) {
        Owner* o = static_cast<Owner*>(user);
        if (type == STORAGE_COPY_TYPE_READ && (source == STORAGE_COPY_SOURCE_LOCAL || source == STORAGE_COPY_SOURCE_PENDING))
            return STORAGE_COPY_RESPONSE_IGNORE;
        o->Errors.push_back({source, index, type, count, code});
        if (o->ResumeAfter >= 0) o->Resume = Time_GetCurrent() + o->ResumeAfter;
        *resume = o->Resume;
        return o->Answer;
    }
};

// A copy together with its owner; the tests pass the number of request slots, three by default.
struct Job {
    StorageCopy* copy = nullptr;
    Owner owner;
    // Runtime must be up before StorageCopy_Create; the callbacks are attached before any Setup
    // starts the copy.
    explicit Job(int slots = 3) : owner(slots) {
        Runtime();
        StorageCopy_Create(&copy);
        owner.Attach(copy);
    }
    // Shutdown comes first so the copy stops issuing work, then one pump, then the release.
    ~Job() {
        StorageCopy_Shutdown(copy);
        PumpUntil([] { return true; });
        StorageCopy_Release(&copy);
    }
    // Reset runs first, so one Job can be set up again between runs, as several tests do. The
    // request count matches the Owner's slots. The ASSERTs stop only Setup, leaving the test to
    // fail at its next step.
    void Setup(MetaFile* source, MetaFile* dest, uint32_t flags, BitField* mask = nullptr) {
        StorageCopy_Reset(copy);
        StorageCopy_SetSourceMetaFileHandle(copy, source);
        StorageCopy_SetDestMetaFileHandle(copy, dest);
        StorageCopy_SetMaskBitFieldHandle(copy, mask);
        StorageCopy_SetFlags(copy, flags);
        StorageCopy_SetRequests(copy, (int32_t)owner.Slots.size());
        ASSERT_EQ(StorageCopy_Configure(copy), 1);
        ASSERT_EQ(StorageCopy_Start(copy), 1);
    }
    // An update from the installed manifest to the source with the automatic mask, the source's
    // and the destination's storages both over the source's bytes; the destination is the caller's
    // to release.
    Storage* AutoMaskUpdate(const TestManifest& source, const TestManifest& installed) {
        // The source and destination both hold the new manifest's bytes, so every piece the
        // automatic mask keeps is found in place when checked.
        owner.Source = TestStorage(source.Stream);
        Storage* dest = TestStorage(source.Stream);
        StorageCopy_SetDestHandle(copy, dest);
        Setup(source.meta, installed.meta,
              STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE | STORAGE_COPY_FLAG_AUTO_MASK);
        return dest;
    }
    // Processes the copy each pump until it reports complete. Returns false if that does not
    // happen within the given seconds.
    bool Run(double seconds = 20) {
        return PumpUntil(
            [&] {
                StorageCopy_Process(copy);
                return StorageCopy_IsComplete(copy) == 1;
            },
            seconds);
    }
    // v starts at -1 so a getter that never writes shows up as -1; the getter's return value is
    // not checked.
    int32_t Stat(int64_t (*get)(StorageCopy*, int32_t*)) {
        int32_t v = -1;
        get(copy, &v);
        return v;
    }
    // Reads "progress" from a fresh dump; -1 means the key was missing.
    double Progress() {
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        StorageCopy_Dump(copy, d);
        double p = -1;
        Dictionary_GetFloat64ByKey(d, "progress", &p);
        Dictionary_Release(&d);
        return p;
    }
};

// A temporary folder with a "file" storage over "out" and the expected tree in "want".
struct Disk {
    std::string root;
    Storage* storage = nullptr;
    // mkdtemp fills in the XXXXXX of the buffer in place, and root keeps a copy of it. The storage
    // is a "file" storage rooted at out, while want holds the expected tree.
    Disk() {
        char name[] = "/tmp/storage_copy_XXXXXX";
        root = mkdtemp(name);
        Shell("mkdir -p " + root + "/out " + root + "/want");
        Storage_Create(&storage);
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        Dictionary_SetStringByKey(d, "type", "file");
        Dictionary_SetStringByKey(d, "path", (root + "/out").c_str());
        EXPECT_EQ(Storage_Configure(storage, nullptr, d, nullptr), 1);
        Dictionary_Release(&d);
    }
    // Shuts the storage down and pumps briefly before releasing it, then deletes the whole
    // temporary tree.
    ~Disk() {
        Storage_Shutdown(storage);
        PumpUntil([] { return true; }, 0.05);
        Storage_Release(&storage);
        Shell("rm -rf " + root);
    }
    // Writes each expected file under want; an empty entry makes an empty file.
    void Want(const std::vector<std::pair<std::string, Bytes>>& files) {
        for (const auto& [name, data] : files)
            std::ofstream(root + "/want/" + name, std::ios::binary).write((const char*)data.data(), (long)data.size());
    }
    // The record of copies stays until a sync ends; the copy job alone leaves it.
    bool Same() { return Shell("diff -r -x .quarvpartial " + root + "/want " + root + "/out >/dev/null") == 0; }
};

// File sizes 40, 0, 16 and 5, or 61 bytes, the total the byte counters check. At 16 bytes a piece,
// a.bin covers pieces 0 to 2, b.bin piece 3 and c.bin piece 4.
const std::vector<std::pair<std::string, Bytes>> kTree = {
    {"a.bin", Fill(40, 1)}, {"empty", {}}, {"b.bin", Fill(16, 9)}, {"c.bin", Fill(5, 3)}};

TEST(StorageCopy, CopiesIntoFileStorageInPieceOrderAndSkipsWhatExists) {
    // Two slots let two pieces be out at once, which MaxLent later confirms.
    TestManifest m(kTree, 16);
    Job job(2);
    Disk disk;
    disk.Want(kTree);
    job.owner.Source = TestStorage(m.Stream);
    StorageCopy_SetDestHandle(job.copy, disk.storage);
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAGS_DEFAULT);
    // Before any processing the progress must not already read as done.
    EXPECT_LE(job.Progress(), 0.99);
    // complete starts at a nonzero value so the later check proves the getter wrote it.
    uint64_t complete = 9, remaining = 0;
    EXPECT_EQ(StorageCopy_GetBytesRemaining(job.copy, &remaining), 1);
    EXPECT_EQ(remaining, 61u);
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(disk.Same());
    auto gets = Only(TestBackendOf(job.owner.Source)->TakeCalls(), "Get");
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, (std::vector<std::string>{"Get 0", "Get 1", "Get 2", "Get 3", "Get 3", "Get 4"}));
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesWritten), 5);
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 0);
    uint64_t written = 0;
    StorageCopy_GetBytesWritten(job.copy, &written);
    EXPECT_EQ(written, 61u);  // the files' bytes, without their padding
    EXPECT_EQ(StorageCopy_GetBytesComplete(job.copy, &complete), 1);
    EXPECT_EQ(complete, 61u);
    EXPECT_EQ(StorageCopy_GetBytesRemaining(job.copy, &remaining), 1);
    EXPECT_EQ(remaining, 0u);
    uint32_t pieceLength = 0;
    EXPECT_EQ(StorageCopy_GetPieceLength(job.copy, &pieceLength), 1);
    EXPECT_EQ(pieceLength, 16u);
    EXPECT_EQ(job.Progress(), 1.0);
    // The copy used both request slots and never more.
    EXPECT_EQ(job.owner.MaxLent, 2);
    // Every lent request came back to the owner.
    EXPECT_EQ(job.owner.Acquired, job.owner.Released);
    EXPECT_TRUE(job.owner.Errors.empty());

    // Again over the installed tree: every piece found in place, nothing fetched, no time sample.
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAGS_DEFAULT);
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(Only(TestBackendOf(job.owner.Source)->TakeCalls(), "Get").empty());
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 5);
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesWritten), 0);
    uint64_t skipped = 0;
    StorageCopy_GetBytesSkipped(job.copy, &skipped);
    EXPECT_EQ(skipped, 61u);
    double average = -1;
    // Nothing was timed on this run, so no average is available and the getter returns 0.
    EXPECT_EQ(StorageCopy_GetPieceAverageTime(job.copy, &average), 0);
    EXPECT_EQ(average, 0);
    Storage_Release(&job.owner.Source);
}

TEST(StorageCopy, AutomaticMaskSkipsOnlyFilesThatAreOnDisk) {
    TestManifest m(kTree, 16);
    Job job(1);
    Disk disk;
    disk.Want(kTree);
    job.owner.Source = TestStorage(m.Stream);
    StorageCopy_SetDestHandle(job.copy, disk.storage);
    // The first run copies everything without the automatic mask, giving a tree on disk that
    // matches the manifest.
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(job.Run());
    TestBackendOf(job.owner.Source)->TakeCalls();

    // The old manifest says a.bin is in place, but it was deleted and c.bin cut short.
    Shell("rm " + disk.root + "/out/a.bin; truncate -s 2 " + disk.root + "/out/c.bin");
    // The installed manifest is the same as the source, so only what the files on disk show can
    // decide what is fetched. a.bin's pieces 0 to 2 and c.bin's piece 4 are fetched, and b.bin's
    // piece 3, 16 bytes, is skipped.
    job.Setup(m.meta, m.meta, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE | STORAGE_COPY_FLAG_AUTO_MASK);
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(disk.Same());
    EXPECT_EQ(Only(TestBackendOf(job.owner.Source)->TakeCalls(), "Get"),
              (std::vector<std::string>{"Get 0", "Get 1", "Get 2", "Get 4"}));
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 1);
    uint64_t skipped = 0;
    StorageCopy_GetBytesSkipped(job.copy, &skipped);
    EXPECT_EQ(skipped, 16u);
    Storage_Release(&job.owner.Source);
}

// A file whose pieces the automatic mask keeps is completed again only where the installed
// manifest does not list it as the new version does: its time, attributes or presence differ, or
// it is a link (only a completion reads where a link leads).
TEST(StorageCopy, AutomaticMaskCompletesOnlyFilesTheInstalledManifestListsOtherwise) {
    // Two one-piece files; each row changes only how b is listed in the installed and new
    // manifests.
    const std::vector<std::pair<std::string, Bytes>> files = {{"a", Fill(16, 1)}, {"b", Fill(16, 2)}};
    const std::string listed = ",\"mtime\":5,\"attr\":4";
    struct Row {
        const char* What;
        std::string Installed, Source;
        bool Completed;
    } rows[] = {
        {"listed alike", listed, listed, false},
        {"another time", ",\"mtime\":6,\"attr\":4", listed, true},
        {"other attributes", ",\"mtime\":5,\"attr\":0", listed, true},
        {"no time installed", ",\"attr\":4", listed, true},
        {"no attributes installed", ",\"mtime\":5", ",\"mtime\":5,\"attr\":0", true},
        {"a link", listed + ",\"link\":\"a\"", listed + ",\"link\":\"a\"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        // The last argument holds text added to each file's listing, in file order; a is always
        // listed alike.
        TestManifest installed(files, 16, true, "m1", {listed, row.Installed});
        TestManifest source(files, 16, true, "m2", {listed, row.Source});
        Job job(2);
        Storage* dest = job.AutoMaskUpdate(source, installed);
        ASSERT_TRUE(job.Run());
        // Both pieces are kept by the mask in every row; only the FileComplete count varies with
        // the row.
        EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 2);
        EXPECT_EQ(Only(TestBackendOf(dest)->TakeCalls(), "FileComplete").size(), row.Completed ? 1u : 0u);
        for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
    }
}

// The pieces the installed manifest lists otherwise in their place go first: with one request,
// the changed piece is fetched and written before any kept one is checked; all end as before.
TEST(StorageCopy, AutomaticMaskTakesTheChangedPiecesFirst) {
    // Four one-piece files, of which only c changes in the new manifest.
    const std::vector<std::pair<std::string, Bytes>> before = {
        {"a", Fill(16, 1)}, {"b", Fill(16, 2)}, {"c", Fill(16, 3)}, {"d", Fill(16, 4)}};
    auto after = before;
    after[2].second = Fill(16, 9);
    TestManifest installed(before, 16, true, "m1");
    TestManifest source(after, 16, true, "m2");
    Job job(1);
    Storage* dest = job.AutoMaskUpdate(source, installed);
    ASSERT_TRUE(job.Run());
    std::vector<std::string> order;
    for (const auto& call : TestBackendOf(dest)->TakeCalls())
        if (call.rfind("Exists", 0) == 0 || call.rfind("Put", 0) == 0) order.push_back(call);
    // With one request the changed piece 2 is put before any kept piece is checked, and the kept
    // pieces then follow in index order.
    EXPECT_EQ(order, (std::vector<std::string>{"Put 2", "Exists 0", "Exists 1", "Exists 3"}));
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 3);
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesWritten), 1);
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopy, PendingPieceIsWrittenWithoutCheckOrFetch) {
    // A single 16-byte file, one piece; the pending storage holds the same bytes as the source.
    TestManifest m({{"a", Fill(16, 5)}}, 16);
    Job job(1);
    job.owner.Source = TestStorage(m.Stream);
    Storage* pending = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    StorageCopy_SetPendingHandle(job.copy, pending);
    // Runs with flags 15. The expected calls show the piece read from pending and put to dest,
    // with no check and nothing from the source.
    job.Setup(m.meta, nullptr, 15);
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(TestBackendOf(job.owner.Source)->TakeCalls().empty());
    EXPECT_EQ(TestBackendOf(pending)->TakeCalls(), (std::vector<std::string>{"Get 0"}));
    EXPECT_EQ(TestBackendOf(dest)->TakeCalls(), (std::vector<std::string>{"Put 0", "FileComplete"}));
    // Unpadded gives the manifest's files without padding, which is what the destination must end
    // up holding.
    EXPECT_EQ(TestBackendOf(dest)->Stream, m.Unpadded());

    // Into the pending storage, a piece already there is skipped.
    job.Setup(m.meta, nullptr, 15 | STORAGE_COPY_FLAG_TO_PENDING);
    ASSERT_TRUE(job.Run());
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesSkipped), 1);
    EXPECT_EQ(Only(TestBackendOf(pending)->TakeCalls(), "Put"), std::vector<std::string>{});
    for (Storage* s : {job.owner.Source, pending, dest}) Storage_Release(&s);
}

TEST(StorageCopy, FilesCompleteInOrderAndWithinTheInFlightLimit) {
    std::vector<std::pair<std::string, Bytes>> files;
    // Thirteen files of 16 bytes each, so one piece each, indexes 0 to 12.
    for (int i = 0; i < 13; ++i) files.push_back({"f" + std::to_string(i), Fill(16, (uint8_t)i)});
    TestManifest m(files, 16);
    Job job(1);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    // Every piece but the first is left out; while the first is not written no file completes.
    BitField* mask = nullptr;
    BitField_Create(&mask);
    // Bits 1 to 12 are set, so only piece 0 is copied; the stat below counts 12 masked pieces.
    BitField_SetTotalBits(mask, 13);
    BitField_SetRange(mask, 1, 12);
    // Hold keeps each destination call waiting until CompleteHeld, so the test controls when Put 0
    // and later completions finish.
    TestBackendOf(dest)->Hold = true;
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE, mask);
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesMasked), 12);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return HeldCount(TestBackendOf(dest)) == 1; }));
    // Keeps pumping for 0.1 s to show that nothing else reaches dest while Put 0 is held.
    PumpUntil([&] { StorageCopy_Process(job.copy); return false; }, 0.1);
    EXPECT_EQ(TestBackendOf(dest)->TakeCalls(), std::vector<std::string>{"Put 0"});
    // Finishing Put 0 lets file completions start; Hold is still on, so each stays in flight.
    TestBackendOf(dest)->CompleteHeld(0, 0);
    // Ten files complete at once (the limit), however long a busy machine takes to get there; more
    // turns of the copy start no eleventh while those are held.
    size_t completing = 0;
    ASSERT_TRUE(PumpUntil([&] {
        StorageCopy_Process(job.copy);
        completing += Only(TestBackendOf(dest)->TakeCalls(), "FileComplete").size();
        return completing >= 10;
    }));
    // Further turns while ten completions are held must start no more.
    PumpUntil([&] { StorageCopy_Process(job.copy); return false; }, 0.1);
    completing += Only(TestBackendOf(dest)->TakeCalls(), "FileComplete").size();
    EXPECT_EQ(completing, 10u);
    EXPECT_LE(job.Progress(), 0.99);
    TestBackendOf(dest)->Hold = false;
    TestBackendOf(dest)->CompleteHeld(0, 0);
    ASSERT_TRUE(job.Run());
    EXPECT_EQ(Only(TestBackendOf(dest)->TakeCalls(), "FileComplete").size(), 3u);
    // masked is 12 pieces × 16 = 192 bytes; total is 16, only piece 0's bytes.
    uint64_t masked = 0, total = 0;
    EXPECT_EQ(StorageCopy_GetBytesMasked(job.copy, &masked), 1);
    StorageCopy_GetBytesTotal(job.copy, &total);
    EXPECT_EQ(masked, 192u);
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(job.Progress(), 1.0);
    BitField_Release(&mask);
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopy, FailuresReachTheOwnerWithSourceTypeAndCount) {
    // One 32-byte file, so two pieces, 0 and 1.
    TestManifest m({{"a", Fill(32, 5)}}, 16);
    struct Case {
        const char* Op;
        uint32_t Code;
        int32_t Source, Type;
        uint32_t Reported;
    } cases[] = {
        {"Get", 500, STORAGE_COPY_SOURCE_REMOTE, STORAGE_COPY_TYPE_READ, 500},
        {"Get", (uint32_t)-988, STORAGE_COPY_SOURCE_DELTA, STORAGE_COPY_TYPE_READ, 988},
        {"Put", 964, STORAGE_COPY_SOURCE_LOCAL, STORAGE_COPY_TYPE_WRITE, 964},
    };
    for (const Case& c : cases) {
        Job job(1);
        job.owner.Source = TestStorage(m.Stream);
        Storage* dest = TestStorage();
        StorageCopy_SetDestHandle(job.copy, dest);
        // Get cases fail at the source storage and the Put case at the destination.
        TestStorageBackend* failing = TestBackendOf(c.Op[0] == 'G' ? job.owner.Source : dest);
        failing->Answers[c.Op] = {c.Code, 0};
        job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
        // Waits until at least two failures were reported, then lets the operation succeed, so the
        // run can end.
        PumpUntil([&] { StorageCopy_Process(job.copy); return job.owner.Errors.size() >= 2; });
        failing->Answers.clear();
        ASSERT_TRUE(job.Run()) << c.Op;
        ASSERT_GE(job.owner.Errors.size(), 2u);
        const ErrorSeen& first = job.owner.Errors[0];
        EXPECT_EQ(first.Source, c.Source);
        EXPECT_EQ(first.Type, c.Type);
        EXPECT_EQ(first.Code, c.Reported);
        EXPECT_EQ(first.Index, 0);
        // The first report of a failure carries count 0; the retry of the same piece is counted.
        EXPECT_EQ(first.Count, 0u);
        EXPECT_EQ(job.owner.Errors[1].Count, 1u);  // the piece queue counted the retried failure
        EXPECT_EQ(TestBackendOf(dest)->Stream, m.Unpadded());
        for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
    }
}


TEST(StorageCopy, PieceAverageDropsTheOutliersFromSeventySamplesOn) {
    const int32_t pieces = 81;
    // 81 one-piece steps of 16 bytes, with only the first 80 timed in the loop.
    TestManifest m({{"a", Fill(16 * pieces, 5)}}, 16);
    Job job(1);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    TestStorageBackend* held = TestBackendOf(dest);
    held->Hold = true;
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    double average = -1;
    // 25 quick pieces, 30 of about 20 ms and 25 of about 300 ms: only the middle 30 count. The
    // slow ones are slow enough that a busy machine's lag on the middle ones does not reach the
    // average of all.
    for (int32_t i = 0; i < pieces - 1; ++i) {
        ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return HeldCount(held) == 1; }));
        // For i from 0 to 74 each residue mod 3 appears 25 times: residue 0 sleeps 300 ms and
        // residue 1 none. Residue 2 and i from 75 to 79 sleep 20 ms, which is 25 + 5 = 30 pieces.
        usleep(i % 3 == 0 && i < 75 ? 300000 : i % 3 == 1 && i < 75 ? 0 : 20000);
        held->CompleteHeld(0, 0);
        ASSERT_TRUE(PumpUntil([&] { return job.Stat(StorageCopy_GetPiecesWritten) == i + 1; })) << i;
        // After 19 written pieces there are too few samples, and the average is not yet available.
        if (i == 18) {
            EXPECT_EQ(StorageCopy_GetPieceAverageTime(job.copy, &average), 0);
        }
    }
    ASSERT_EQ(StorageCopy_GetPieceAverageTime(job.copy, &average), 1);
    EXPECT_GE(average, 0.020);
    EXPECT_LT(average, 0.080);  // all 80 would average about 0.10 s
    // One piece is left, so with two requests the remaining time is one piece's average split over
    // two: average / 2.
    StorageCopy_SetRequests(job.copy, 2);
    double remaining = 0;
    ASSERT_EQ(StorageCopy_GetRemainingTime(job.copy, &remaining), 1);
    EXPECT_DOUBLE_EQ(remaining, average / 2);
    // Turning Hold off and completing the held piece lets the last piece and the file finish.
    held->Hold = false;
    held->CompleteHeld(0, 0);
    ASSERT_TRUE(job.Run());
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopy, WaitRepeatsTheStepAtItsResumeTimeKeepingTheRequest) {
    TestManifest m({{"a", Fill(16, 5)}}, 16);
    Job job(1);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    TestStorageBackend* source = TestBackendOf(job.owner.Source);
    // Every Get answers 500 until cleared, and each error is answered WAIT with a resume time one
    // second after it.
    source->Answers["Get"] = {500, 0};
    job.owner.Answer = STORAGE_COPY_RESPONSE_WAIT;
    job.owner.ResumeAfter = 1.0;
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return !job.owner.Errors.empty(); }));
    source->Answers.clear();
    // Only one Get happened before the error, so the wait held the step back rather than retrying
    // at once.
    EXPECT_EQ(Only(source->TakeCalls(), "Get").size(), 1u);
    // The step runs again once, not before the resume time the error was answered with: a repeat
    // is seen after the turn that made it, so the time read then is no earlier than the repeat.
    double repeated = 0;
    ASSERT_TRUE(PumpUntil([&] {
        StorageCopy_Process(job.copy);
        if (Only(source->TakeCalls(), "Get").empty()) return false;
        repeated = Time_GetCurrent();
        return true;
    }));
    EXPECT_GE(repeated, job.owner.Resume);
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(Only(source->TakeCalls(), "Get").empty());
    // The waiting step kept its one request, so no second acquire happened.
    EXPECT_EQ(job.owner.Acquired, 1);
    // One 16-byte file has no padding, so the stream matches the source exactly.
    EXPECT_EQ(TestBackendOf(dest)->Stream, m.Stream);
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopy, FailedFileCompletionStaysUntilItsResumeTime) {
    TestManifest m({{"a", Fill(16, 5)}}, 16);
    Job job(1);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    TestStorageBackend* target = TestBackendOf(dest);
    // FileComplete fails with 964 until cleared; the copy must wait out the resume time before
    // asking again.
    target->Answers["FileComplete"] = {964, 2};
    job.owner.Answer = STORAGE_COPY_RESPONSE_WAIT;
    job.owner.ResumeAfter = 1.0;
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return !job.owner.Errors.empty(); }));
    target->Answers.clear();
    // For 0.1 s after the error, well short of the one-second resume, no second FileComplete may
    // be issued.
    PumpUntil([&] { StorageCopy_Process(job.copy); return false; }, 0.1);
    EXPECT_EQ(Only(target->TakeCalls(), "FileComplete").size(), 1u);

    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    StorageCopy_Dump(job.copy, d);
    std::vector<std::string> keys;
    DictionaryItem* item = nullptr;
    // Walks the dumped dictionary in its own order, so the expected list also checks the key
    // order.
    for (Dictionary_ItemGetFirst(d, &item); item; Dictionary_ItemGetNext(d, item, &item)) {
        const char* key = nullptr;
        Dictionary_ItemGetKeyPtr(d, item, &key);
        keys.push_back(key ? key : "");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "flags", "filesTotal", "filesComplete", "filesPending", "filesPendingInFlight", "progress",
                        "piecesTotal", "piecesSkipped", "piecesWritten", "piecesMasked", "piecesComplete",
                        "pieceLength", "pieceCompleteLastTime", "pieceAverageTime", "remainingTime",
                        "fileCompleteLastTime", "bytesTotal", "bytesMasked", "bytesSkipped", "bytesWritten",
                        "bytesComplete", "bytesRemaining"}));
    int64_t pending = -1;
    Dictionary_GetInt64ByKey(d, "filesPending", &pending);
    EXPECT_EQ(pending, 1);
    double progress = -1;
    Dictionary_GetFloat64ByKey(d, "progress", &progress);
    // The one piece is written while the single file is still pending, and the test expects 0.2
    // for that state.
    EXPECT_DOUBLE_EQ(progress, 0.2);  // every piece, no file
    Dictionary_Release(&d);

    ASSERT_TRUE(job.Run());
    EXPECT_GE(Time_GetCurrent(), job.owner.Resume);
    ASSERT_EQ(job.owner.Errors.size(), 1u);
    const ErrorSeen& e = job.owner.Errors[0];
    // A file completion reports index -1, as it is tied to no piece.
    EXPECT_EQ(std::vector<int64_t>({e.Source, e.Index, e.Type, e.Count, e.Code}),
              std::vector<int64_t>({STORAGE_COPY_SOURCE_LOCAL, -1, STORAGE_COPY_TYPE_WRITE, 0, 964}));
    EXPECT_EQ(Only(target->TakeCalls(), "FileComplete").size(), 1u);
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopy, CompletionsOfAShutDownRunAreDropped) {
    TestManifest m({{"a", Fill(16, 5)}}, 16);
    // Two slots, with the destination holding each Put until the test completes it.
    Job job(2);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    TestStorageBackend* held = TestBackendOf(dest);
    held->Hold = true;
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return HeldCount(held) == 1; }));
    // The shutdown comes while Put 0 is still held, so the job has not completed.
    StorageCopy_Shutdown(job.copy);
    EXPECT_EQ(StorageCopy_IsComplete(job.copy), 0);
    // Setup again resets and restarts the same copy while the old Put is still outstanding.
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    // The storage writes one Put at a time: the old run's completion comes as the new run is under
    // way, and the new run's Put reaches the backend after it.
    held->CompleteHeld(0, 0);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(job.copy); return HeldCount(held) == 1; }));
    held->Hold = false;
    held->CompleteHeld(0, 0);
    ASSERT_TRUE(job.Run());
    // Only the new run's write is counted, and only one FileComplete reaches dest; the old run's
    // completion was dropped.
    EXPECT_EQ(job.Stat(StorageCopy_GetPiecesWritten), 1);
    EXPECT_EQ(Only(held->TakeCalls(), "FileComplete").size(), 1u);
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

// A job shut down before every piece and file is done has stopped, not completed, whether it ran
// or never started; started again it runs to its end, and shut down once complete it stays complete.
TEST(StorageCopy, AJobShutDownBeforeItsEndIsNotComplete) {
    // Four one-piece files, copied with three requests.
    TestManifest m({{"a", Fill(16, 5)}, {"b", Fill(16, 6)}, {"c", Fill(16, 7)}, {"d", Fill(16, 8)}}, 16);
    Job job(3);
    job.owner.Source = TestStorage(m.Stream);
    Storage* dest = TestStorage();
    StorageCopy_SetDestHandle(job.copy, dest);
    // Shut down before it ever started, the job still does not count as complete.
    StorageCopy_Shutdown(job.copy);
    EXPECT_EQ(StorageCopy_IsComplete(job.copy), 0);
    job.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(job.Run());
    StorageCopy_Shutdown(job.copy);
    // Once complete, a shutdown leaves it complete.
    EXPECT_EQ(StorageCopy_IsComplete(job.copy), 1);
    // Stopped while it runs. (The requests of its dropped pieces stay with it: a job of its own.)
    Job stopped(3);
    // The source storage is shared with the first job, which releases it at the end.
    stopped.owner.Source = job.owner.Source;
    StorageCopy_SetDestHandle(stopped.copy, dest);
    stopped.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(PumpUntil([&] { StorageCopy_Process(stopped.copy); return stopped.Stat(StorageCopy_GetPiecesWritten) >= 1; }));
    StorageCopy_Shutdown(stopped.copy);
    EXPECT_EQ(StorageCopy_IsComplete(stopped.copy), 0);
    // After shutdown the job is neither alive nor complete, and more processing does not change
    // that.
    EXPECT_EQ(StorageCopy_IsAlive(stopped.copy), 0);
    PumpUntil([&] { StorageCopy_Process(stopped.copy); return false; }, 0.1);
    EXPECT_EQ(StorageCopy_IsComplete(stopped.copy), 0);
    // Stopped with every piece done and a file completion still to come.
    Job filesLeft(3);
    filesLeft.owner.Source = job.owner.Source;
    StorageCopy_SetDestHandle(filesLeft.copy, dest);
    // File completions fail and are answered WAIT a minute ahead, so all four pieces finish while
    // a file is still to complete.
    TestBackendOf(dest)->Answers["FileComplete"] = {964, 2};
    filesLeft.owner.Answer = STORAGE_COPY_RESPONSE_WAIT;
    filesLeft.owner.Resume = Time_GetCurrent() + 60;
    filesLeft.Setup(m.meta, nullptr, STORAGE_COPY_FLAG_FETCH | STORAGE_COPY_FLAG_WRITE);
    ASSERT_TRUE(PumpUntil([&] {
        StorageCopy_Process(filesLeft.copy);
        return !filesLeft.owner.Errors.empty() && filesLeft.Stat(StorageCopy_GetPiecesComplete) == 4;
    }));
    StorageCopy_Shutdown(filesLeft.copy);
    EXPECT_EQ(StorageCopy_IsComplete(filesLeft.copy), 0);
    // Answers are cleared before the storages are released.
    TestBackendOf(dest)->Answers.clear();
    for (Storage* s : {job.owner.Source, dest}) Storage_Release(&s);
}

TEST(StorageCopyDeathTest, AliveJobRefusesResetConfigureAndStart) {
    TestManifest m({{"a", Fill(16, 5)}}, 16);
    // Each case pairs a call with the text the abort must print when the job is active.
    struct Case {
        int64_t (*Call)(StorageCopy*);
        const char* Text;
    } cases[] = {{StorageCopy_Reset, "Unable to reset active storage copy"},
                 {StorageCopy_Configure, "Unable to configure active storage copy"},
                 {StorageCopy_Start, "Unable to start active storage copy"}};
    for (const Case& c : cases) {
        Job job(1);
        // Setup has started the job, so it is active when the call is made.
        job.Setup(m.meta, nullptr, STORAGE_COPY_FLAGS_DEFAULT);
        // The hook is installed inside the death statement so that it takes effect in the child
        // that EXPECT_DEATH runs, and the message is matched through AbortRegex.
        EXPECT_DEATH((InstallTestAbortHook(), c.Call(job.copy)), AbortRegex(c.Text));
    }
}

} // namespace
