/*
 * Tests a delta reader that a piece-mode remote storage calls for its source data. When the remote
 * storage needs a source run, it hands the request to the fixture's callback. The callback passes
 * the request to StorageDelta_Get, which reads the named run of local pieces, caches it and
 * applies the window. SetUp must build the local file backend and the remote filePiece backend
 * before the callback and delta object are wired, and TearDown releases the delta before the
 * storages it reads. The tests check the bytes produced, the local calls made, the byte counter,
 * the error codes, the sign of the repository step's codes and the cache-size configuration.
 */
#include "repository/storage_delta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "repository/repository.h"
#include "repository/storage.h"
#include "repository/storage_request.h"
#include "tests/repository/storage_test_support.h"
#include "tests/repository/test_storage_backend.h"
#include "tests/repository/vcdiff_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_get_env.h"

namespace {

// Registered once for the whole binary; googletest takes ownership of the environment and runs its
// SetUp before any test.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

// Piece size of both manifests; every offset below is a piece index times this.
constexpr uint32_t kPiece = 1024;

// Writes the low `bytes` bytes of value, most significant first, so Be(0x0102, 4) gives 00 00 01
// 02 and Be(300, 1) keeps only 0x2C.
Bytes Be(uint32_t value, int bytes) {
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back((uint8_t)(value >> (8 * i)));
    return out;
}

// The local installation (file backend holding its stream) and a remote piece folder whose
// pieces are deltas against it; the test plays the repository's delta-source callback.
class StorageDeltaTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order (dir, content, a, b, local, remote), so a and b are
    // drawn before the manifests built from them.
    StorageDeltaTest()
        : content(7), a(content.Random(3000)), b(content.Random(5000)), local({{"a", a}, {"b", b}}, kPiece),
          remote({{"a", Edited(a)}, {"b", b}}, kPiece, true, "m2") {}

    // Flips bytes 1100, 1197, … 1876 (nine bytes), all inside piece 1 (1024..2047), so only remote
    // piece 1 of "a" differs from the local copy.
    static Bytes Edited(Bytes data) {
        for (size_t i = 1100; i < 1900; i += 97) data[i] ^= 0x5a;
        return data;
    }

    void SetUp() override {
        ASSERT_EQ(NotificationCenter_Init(), 1);
        Storage_Create(&localStorage);
        Storage_Create(&remoteStorage);
        // The local backend serves Gets from the local manifest's own stream, which is the source
        // the delta windows were encoded against.
        localBackend = BindTestBackend(localStorage, "file", STORAGE_FLAG_PAD);
        localBackend->Stream = local.Stream;
        remoteBackend = BindTestBackend(remoteStorage, "filePiece", STORAGE_FLAG_VCDIFF);
        remoteBackend->PieceMode = true;
        // From here on every remote Get that needs a source run calls DeltaSource with this
        // fixture as user.
        Storage_SetDeltaSourceCallback(remoteStorage, this, DeltaSource);
        StorageDelta_Create(&delta);
        StorageDelta_SetSourceHandle(delta, localStorage);
        Dictionary* config = nullptr;
        Dictionary_Create(&config);
        // A 1 MiB cache holds every run these tests read; Configure reads the key from the storage
        // dictionary when no engine dictionary is given.
        Dictionary_SetInt32ByKey(config, "deltaCacheSize", 1 << 20);
        EXPECT_EQ(StorageDelta_Configure(delta, nullptr, config), 1);
        Dictionary_Release(&config);
    }
    void TearDown() override {
        // The delta is released before the storages whose pieces it reads.
        StorageDelta_Release(&delta);
        Storage_Release(&localStorage);
        Storage_Release(&remoteStorage);
        NotificationCenter_Remove();
        EventQueue_Flush(nullptr);
    }

    // Counts each call and forwards the operation as the user pointer, so Done can complete
    // exactly the operation that asked.
    static void DeltaSource(Storage*, void* user, StorageOperation* operation) {
        StorageDeltaTest* self = static_cast<StorageDeltaTest*>(user);
        StorageRequest* request = nullptr;
        ASSERT_EQ(Storage_OperationGetRequest(operation, &request), 1);
        self->asked++;
        StorageDelta_Get(self->delta, request, operation, Done);
    }
    // Passes code and extendedCode through as the delta reported them, unlike the repository's
    // completion used by NegatedSource.
    static void Done(StorageDelta*, StorageRequest*, void* user, uint32_t code, uint32_t extendedCode) {
        Storage_OperationComplete(static_cast<StorageOperation*>(user), code, extendedCode);
    }

    // The delta read as the repository's step has it: failures come back negated.
    static void NegatedSource(Storage*, void* user, StorageOperation* operation) {
        StorageDeltaTest* self = static_cast<StorageDeltaTest*>(user);
        StorageRequest* request = nullptr;
        ASSERT_EQ(Storage_OperationGetRequest(operation, &request), 1);
        // The repository's completion receives the operation as its user pointer, just as Done
        // does.
        StorageDelta_Get(self->delta, request, operation, Repository_DeltaSourceGetComplete);
    }

    // xdelta3's delta of a remote piece against local pieces [index, index + count), as a stored
    // piece: the header naming the source run, then the window.
    Bytes DeltaPiece(int32_t target, int32_t index, int32_t count) {
        // A fixed six-byte prefix, the first local index as four big-endian bytes, the run length
        // as one byte (so 0..255), then the window; DeltaPiece(1, 1, 2) names local pieces 1 and
        // 2.
        return Cat({FromHex("6e2b3b610004"), Be((uint32_t)index, 4), Be((uint32_t)count, 1),
                    DeltaWindow(target, index, count)});
    }
    Bytes DeltaWindow(int32_t target, int32_t index, int32_t count) {
        // For (1, 1, 2) the source is local bytes 1024..3071 and the goal is remote bytes
        // 1024..2047; with count 0 no source is given and the window encodes the goal alone.
        const Bytes source = local.Data((size_t)index * kPiece, (size_t)count * kPiece);
        const Bytes goal = remote.Data((size_t)target * kPiece, kPiece);
        auto file = PeerEncode(dir.path(), count ? &source : nullptr, goal);
        EXPECT_TRUE(file.has_value());
        auto converted = ConvertPeerDelta(file.value_or(Bytes{}));
        EXPECT_TRUE(converted.has_value());
        // On a failed conversion an empty window is returned, and the failure has already been
        // recorded by the expectations above.
        if (!converted) return {};
        // The decoder reads source copies from the start of the run it is given.
        EXPECT_EQ(converted->SourcePosition, 0u);
        return converted->Window;
    }

    // A Get of one remote piece with its delta request over the local manifest.
    Outcome GetPiece(int32_t index, Bytes* content = nullptr) {
        Request r(remote.meta, {index});
        Request source(local.meta, {});
        // The delta request carries no piece index; the pieces to read come from the delta piece's
        // header.
        StorageRequest_SetDeltaRequestHandle(r.request, source.request);
        StorageRequest_SetAllowVCDiff(r.request, 1);
        Outcome got = RunGet(remoteStorage, r.request);
        // The content is copied out here because r's buffer goes away when the function returns.
        if (content) *content = r.Content();
        return got;
    }

    uint64_t ReadBytes() {
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        StorageDelta_Dump(delta, d);
        int64_t bytes = -1;
        // A missing key leaves -1, which the unsigned cast turns into the largest uint64_t, so a
        // failed dump cannot pass for zero.
        Dictionary_GetInt64ByKey(d, "readBytes", &bytes);
        Dictionary_Release(&d);
        return (uint64_t)bytes;
    }

    TempDir dir;
    DeltaContent content;
    Bytes a, b;
    TestManifest local, remote;
    Storage* localStorage = nullptr;
    Storage* remoteStorage = nullptr;
    TestStorageBackend* localBackend = nullptr;
    TestStorageBackend* remoteBackend = nullptr;
    StorageDelta* delta = nullptr;
    int asked = 0;
};

TEST_F(StorageDeltaTest, SourceRunIsReadFromLocalContentAndTheDeltaApplied) {
    // Remote piece 1 is stored as a delta against local pieces 1 and 2, so the local backend must
    // see exactly those two Gets and 2 × 1024 = 2048 bytes counted.
    remoteBackend->Pieces[1] = DeltaPiece(1, 1, 2);
    Bytes content;
    Outcome got = GetPiece(1, &content);
    EXPECT_EQ(got.Code, 0u);
    EXPECT_EQ(content, remote.Slice(kPiece, kPiece));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(localBackend->TakeCalls(), (std::vector<std::string>{"Get 1", "Get 2"}));
    EXPECT_EQ(ReadBytes(), 2u * kPiece);

    // The same source again comes from the cache, and still counts as read.
    content.clear();
    EXPECT_EQ(GetPiece(1, &content).Code, 0u);
    EXPECT_EQ(content, remote.Slice(kPiece, kPiece));
    // The second read of the same run is served from the cache, yet the counter grows by another
    // 2048 bytes to 4096.
    EXPECT_TRUE(localBackend->TakeCalls().empty());
    EXPECT_EQ(ReadBytes(), 4u * kPiece);
}

TEST_F(StorageDeltaTest, WindowWithoutSourceNeedsNoLocalRead) {
    // A run length of zero means no source at all, so nothing is read locally and nothing is
    // counted.
    remoteBackend->Pieces[0] = DeltaPiece(0, 0, 0);
    Bytes content;
    EXPECT_EQ(GetPiece(0, &content).Code, 0u);
    EXPECT_EQ(content, remote.Slice(0, kPiece));
    EXPECT_TRUE(localBackend->TakeCalls().empty());
    EXPECT_EQ(ReadBytes(), 0u);
}

TEST_F(StorageDeltaTest, UnusableSourceRangeOrHeaderIs988) {
    // Local piece 7 is the last of 8 (8000 bytes at 1024 per piece, padded or not), so a run of
    // two from it goes past the end.
    const int32_t last = 7;
    const struct {
        Bytes piece;
        uint32_t code;
    } rows[] = {
        {Cat({FromHex("6e2b3b610004"), Be(last, 4), Be(2, 1), DeltaWindow(1, 1, 2)}), 988},
        {Cat({FromHex("6e2b3b610004"), Be(0x80000000u, 4), Be(1, 1), Text("x")}), 988},
        {Cat({FromHex("6e2b3b610004"), Be(1, 4), Be(1, 1), Text("not a window")}), 988},
    };
    // The rows are a run past the end, an index with its top bit set (negative as int32) and a
    // valid run whose window does not parse; each must give 988.
    for (const auto& row : rows) {
        remoteBackend->Pieces[1] = row.piece;
        EXPECT_EQ(GetPiece(1).Code, row.code);
    }
    // No row reached the local backend, so all three rows are refused before any source piece is
    // read.
    EXPECT_TRUE(localBackend->TakeCalls().empty());
    EXPECT_EQ(ReadBytes(), 0u);
}

TEST_F(StorageDeltaTest, FailedSourceReadTravelsUnchanged) {
    remoteBackend->Pieces[1] = DeltaPiece(1, 1, 2);
    // Every local Get answers 964/2; both codes must reach the caller untouched, and a failed read
    // counts no bytes.
    localBackend->Answers["Get"] = {964, 2};
    Outcome got = GetPiece(1);
    EXPECT_EQ(got.Code, 964u);
    EXPECT_EQ(got.Extended, 2u);
    EXPECT_EQ(ReadBytes(), 0u);
    // A changed local byte fails the source's digest.
    localBackend->Answers.clear();
    // Byte 1029 lies in local piece 1. Clearing the cache makes the run be read again rather than
    // served, so the piece's digest check reports 979.
    localBackend->Stream[kPiece + 5] ^= 1;
    StorageDelta_CacheClear(delta);
    EXPECT_EQ(GetPiece(1).Code, 979u);
}

TEST_F(StorageDeltaTest, PrintInternalWritesToTheDebugLog) {
    LogCapture capture;
    // Called with no delta handle; the call still returns 1 and the formatted text reaches the
    // log.
    EXPECT_EQ(StorageDelta_PrintInternal(nullptr, "source read %d of %s", 3, "piece"), 1);
    EXPECT_NE(capture.Text().find("source read 3 of piece"), std::string::npos) << capture.Text();
}

TEST_F(StorageDeltaTest, TheRepositorysDeltaSourceStepNegatesItsFailures) {
    remoteBackend->Pieces[1] = DeltaPiece(1, 1, 2);
    Repository* repository = nullptr;
    ASSERT_EQ(Repository_Create(&repository), 1);
    // A marker only: rows carrying it are checked for a negative code instead of an exact value.
    constexpr uint32_t kNegated = 1; // any failure, negated
    const struct {
        const char* Name;
        StorageDeltaSourceFunc Source;
        void* User;
        bool DeltaRequest, SourceFails;
        uint32_t Code;
    } rows[] = {
        // The repository's own step reads from its installation, which holds nothing here.
        {"repository's source", Repository_DeltaSourceGet, repository, true, false, kNegated},
        {"source read", NegatedSource, this, true, false, 0},
        {"source read fails", NegatedSource, this, true, true, (uint32_t)(-964)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Storage_SetDeltaSourceCallback(remoteStorage, row.User, row.Source);
        localBackend->Answers.clear();
        if (row.SourceFails) localBackend->Answers["Get"] = {964, 2};
        // Without the clear, the run cached by the second row would be served to the third row and
        // hide its failing read.
        StorageDelta_CacheClear(delta);
        Request r(remote.meta, {1});
        Request source(local.meta, {});
        if (row.DeltaRequest) StorageRequest_SetDeltaRequestHandle(r.request, source.request);
        StorageRequest_SetAllowVCDiff(r.request, 1);
        const uint32_t code = RunGet(remoteStorage, r.request).Code;
        if (row.Code == kNegated) {
            // The code is read back as int32 so that any negated failure shows as below zero.
            EXPECT_LT((int32_t)code, 0) << code;
            MetaFile* asked = nullptr;
            // After the repository's own step, the source request names a manifest other than
            // local.meta.
            StorageRequest_GetMetaFileHandle(source.request, &asked);
            EXPECT_NE(asked, local.meta); // the repository's installed manifest instead
        } else {
            EXPECT_EQ(code, row.Code);
        }
        if (row.Code == 0) {
            EXPECT_EQ(r.Content(), remote.Slice(kPiece, kPiece));
        }
    }
    Repository_Release(&repository);
}

TEST_F(StorageDeltaTest, CacheSizeFromEitherConfiguration) {
    LogCapture capture;
    Dictionary* engine = nullptr;
    Dictionary* storage = nullptr;
    Dictionary_Create(&engine);
    Dictionary_Create(&storage);
    // With the key in neither dictionary, Configure returns 0 and logs the missing key.
    EXPECT_EQ(StorageDelta_Configure(delta, engine, storage), 0);
    EXPECT_NE(capture.Text().find("Configuration dictionary missing deltaCacheSize"), std::string::npos);
    // The engine dictionary alone supplies the size through the path "storage.deltaCacheSize".
    Dictionary_SetInt32ByPath(engine, "storage.deltaCacheSize", 4096);
    EXPECT_EQ(StorageDelta_Configure(delta, engine, storage), 1);
    Dictionary* dump = nullptr;
    Dictionary_Create(&dump);
    StorageDelta_Dump(delta, dump);
    int32_t size = 0;
    EXPECT_EQ(Dictionary_GetInt32ByPath(dump, "cache.size", &size), 1);
    EXPECT_EQ(size, 4096);
    // With the key in both dictionaries, the storage's own 8192 wins over the engine's 4096.
    Dictionary_SetInt32ByKey(storage, "deltaCacheSize", 8192);
    EXPECT_EQ(StorageDelta_Configure(delta, engine, storage), 1);
    StorageDelta_Dump(delta, dump);
    Dictionary_GetInt32ByPath(dump, "cache.size", &size);
    EXPECT_EQ(size, 8192);
    Dictionary_Release(&dump);
    Dictionary_Release(&engine);
    Dictionary_Release(&storage);
}

} // namespace
