/*
 * Exercises the storage layer through its C entry points, with a scripted test backend bound in
 * place of a real one. The tests cover configuration from JSON, the interface table and its names,
 * counters and bandwidth, template formatting, and the Get, Put, Exists and erase chains. Most
 * tests bind a TestStorageBackend, feed it bytes built by TestManifest, then check the outcome
 * given to the completion callback and the list of calls the backend recorded. Chains run on
 * worker threads, so tests read the backend's shared vectors under its mutex and wait with
 * PumpUntil. A few tests read the storage's writer lock and waiting list to watch Puts being
 * serialised.
 */
#include "repository/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/formats/json.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/notification_center.h"
#include "repository/file_list.h"
#include "repository/meta_file.h"
#include "repository/offset_cache.h"
#include "repository/storage_internal.h"
#include "repository/storage_request.h"
#include "tests/repository/storage_test_support.h"
#include "tests/repository/test_storage_backend.h"
#include "tests/support/abort_hook.h"
#include "tests/support/hex.h"
#include "tests/support/log_capture.h"
#include "tests/support/web_get_env.h"

namespace {

// Registered during static initialisation, so gtest, which takes ownership of the environment,
// sets it up before any test in the binary runs; the pointer is kept only so the call happens.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

// Gives each test its own storage, created after the notification center is initialised; teardown
// releases them in reverse order and then flushes the event queue.
class StorageTest : public ::testing::Test {
  protected:
    // An ASSERT here ends the test before its body runs if either init call does not return 1.
    void SetUp() override {
        TestRows();
        ASSERT_EQ(NotificationCenter_Init(), 1);
        ASSERT_EQ(Storage_Create(&storage), 1);
    }
    void TearDown() override {
        Storage_Release(&storage);
        NotificationCenter_Remove();
        EventQueue_Flush(nullptr);
    }
    // Binds the test backend under a type name with the given flags and returns the instance,
    // whose recorded calls and scripted answers the tests then drive.
    TestStorageBackend* Bind(const char* type, uint32_t flags) { return BindTestBackend(storage, type, flags); }
    // count starts at 0, so a call that writes nothing reads as no errors.
    uint32_t Errors() {
        uint32_t count = 0;
        Storage_GetErrorCount(storage, &count);
        return count;
    }
    Storage* storage = nullptr;
};

// Type names match without regard to case, and "s3" binds httpPiece. In the filePiece rows the
// flag names add up as bits: "pad, vcdiff" gives 5 and " GZip ,AES256,," gives 10. The unknown
// name foo adds nothing, empty items between commas are skipped, and a number is taken as is. The
// http and file rows expect 1 for the names given, and a missing flags key gives 0.
TEST_F(StorageTest, ConfigureBindsByTypeAndReadsFlags) {
    const struct {
        const char* json;
        int64_t result;
        const char* type;
        uint32_t flags;
    } rows[] = {
        {R"({"type":"http","flags":"gzip"})", 1, "http", 1},
        {R"({"type":"file","flags":"aes256, vcdiff"})", 1, "file", 1},
        {R"({"type":"filePiece","flags":"pad, vcdiff, foo"})", 1, "filePiece", 5},
        {R"({"type":"FILEPIECE","flags":12})", 1, "filePiece", 12},
        {R"({"type":"filepiece","flags":" GZip ,AES256,,"})", 1, "filePiece", 10},
        {R"({"type":"s3","flags":"pad"})", 1, "httpPiece", 1},
        {R"({"type":"httpPiece"})", 1, "httpPiece", 0},
    };
    // Every row reconfigures the same storage, so each Configure must rebind by the new type
    // rather than keep the previous row.
    for (const auto& row : rows) {
        JsonDocument doc(row.json);
        // flags starts at 99 so that a getter that wrote nothing would fail the check.
        uint32_t flags = 99;
        EXPECT_EQ(Storage_Configure(storage, nullptr, doc.d, nullptr), row.result) << row.json;
        const StorageInterface* bound = nullptr;
        Storage_GetInterface(storage, &bound);
        EXPECT_STREQ(Storage_NameFromInterface(bound), row.type) << row.json;
        Storage_GetFlags(storage, &flags);
        EXPECT_EQ(flags, row.flags) << row.json;
    }
}

TEST_F(StorageTest, ConfigureRefusesMissingTypeAndWrongFlagType) {
    const struct {
        const char* json;
        const char* line;
    } rows[] = {
        {R"({"flags":"pad"})", "Configuration dictionary missing type"},
        {R"({"type":"file","flags":true})", "Configuration dictionary invalid flag type (2)"},
        {R"({"type":"file","flags":1.5})", "Configuration dictionary invalid flag type (4)"},
    };
    // One capture spans all rows and is cleared per row, so a matched message must come from that
    // row's Configure.
    LogCapture capture;
    for (const auto& row : rows) {
        capture.Clear();
        JsonDocument doc(row.json);
        EXPECT_EQ(Storage_Configure(storage, nullptr, doc.d, nullptr), 0) << row.json;
        EXPECT_NE(capture.Text().find(row.line), std::string::npos) << capture.Text();
    }
    // The backend's answer and out flags are the caller's.
    TestStorageBackend* backend = Bind("filePiece", 1);
    // The backend is scripted to return 0 and to write 1 to out. Storage_Configure hands back
    // exactly those values, even though the JSON is valid.
    backend->ConfigureResult = 0;
    backend->ConfigureOutFlags = 1;
    JsonDocument doc(R"({"type":"filePiece"})");
    uint32_t out = 0;
    EXPECT_EQ(Storage_Configure(storage, nullptr, doc.d, &out), 0);
    EXPECT_EQ(out, 1u);
}

// A null row is named "none" and the test's own row reads "unknown". An unrecognised name maps to
// the fourth entry of the TestRows() table.
TEST_F(StorageTest, RowNamesAndBinding) {
    EXPECT_STREQ(Storage_NameFromInterface(nullptr), "none");
    EXPECT_STREQ(Storage_NameFromInterface(TestStorageInterface()), "unknown");
    EXPECT_EQ(Storage_InterfaceFromName("anything"), &TestRows().Rows[3]);
    EXPECT_EQ(Storage_HasInterface(storage), 0);
    // Binding creates a backend instance whose PrintedTo field holds the storage it was bound to.
    EXPECT_EQ(Storage_SetInterface(storage, TestStorageInterface()), 1);
    TestStorageBackend* first = TestBackendOf(storage);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->PrintedTo, storage);
    // The same row again keeps its instance.
    Storage_SetInterface(storage, TestStorageInterface());
    EXPECT_EQ(TestBackendOf(storage), first);
    // SetActive and Process pass straight through to the backend, in call order.
    Storage_SetActive(storage, 1);
    Storage_Process(storage);
    EXPECT_EQ(first->TakeCalls(), (std::vector<std::string>{"SetActive 1", "Process"}));
    // After Shutdown, SetActive returns 0 and no longer reaches the backend, so the next call list
    // holds only Shutdown.
    Storage_Shutdown(storage);
    EXPECT_EQ(Storage_SetActive(storage, 0), 0);
    EXPECT_EQ(first->TakeCalls(), std::vector<std::string>{"Shutdown"});
    // Reset unbinds the row and also clears the password set just before it. The buffer starts as
    // "x", so the empty string must be written by GetPassword.
    Storage_SetPassword(storage, "pw");
    Storage_Reset(storage);
    EXPECT_EQ(Storage_HasInterface(storage), 0);
    char password[8] = "x";
    Storage_GetPassword(storage, password, sizeof(password));
    EXPECT_STREQ(password, "");
}

TEST_F(StorageTest, DumpNamesTheRowAndCounters) {
    Bind("http", 1);
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    // Dump writes the row's name under "type", the backend's own name under "backend", and every
    // counter key in the loop below.
    EXPECT_EQ(Storage_Dump(storage, d), 1);
    const char* text = nullptr;
    Dictionary_GetStringPtrByKey(d, "type", &text);
    EXPECT_STREQ(text, "http");
    Dictionary_GetStringPtrByKey(d, "backend", &text);
    EXPECT_STREQ(text, "test");
    for (const char* key : {"id", "errorCount", "pendingRequests", "readBytes", "writeBytes", "maxReadSpeed",
                            "maxWriteSpeed", "readSpeed", "writeSpeed"})
        EXPECT_EQ(Dictionary_ContainsKey(d, key), 1) << key;
    Dictionary_Release(&d);
}

// The bandwidth accessors read the storage's own meter; the traffic controller is kept as given.
TEST_F(StorageTest, BandwidthReadsTheMeterAndTheControllerIsKept) {
    MeterRW* meter = nullptr;
    // The meter is the storage's own, so reads and writes reported on it show up in the overall
    // usage totals read back below.
    ASSERT_EQ(Storage_GetMeterRWHandle(storage, &meter), 1);
    MeterRW_ReportRead(meter, 300);
    MeterRW_ReportWrite(meter, 20);
    uint64_t read = 0, write = 0;
    EXPECT_EQ(Storage_GetOverallUsage(storage, &read, &write), 1);
    EXPECT_EQ(read, 300u);
    EXPECT_EQ(write, 20u);
    double readSpeed = -1, writeSpeed = -1;
    EXPECT_EQ(Storage_GetCurrentBandwidth(storage, &readSpeed, &writeSpeed), 1);
    // Speeds depend on timing, so only their sign and the rule that the maximum is never below the
    // current speed are checked.
    EXPECT_GE(readSpeed, 0.0);
    EXPECT_GE(writeSpeed, 0.0);
    double maxRead = -1, maxWrite = -1;
    EXPECT_EQ(Storage_GetMaxBandwidth(storage, &maxRead, &maxWrite), 1);
    EXPECT_GE(maxRead, readSpeed);
    EXPECT_GE(maxWrite, writeSpeed);
    int32_t limitRead = -1, limitWrite = -1;
    // The limits are stored as given: 4096 and 2048 read back unchanged.
    EXPECT_EQ(Storage_SetLimitBandwidth(storage, 4096, 2048), 1);
    EXPECT_EQ(Storage_GetLimitBandwidth(storage, &limitRead, &limitWrite), 1);
    EXPECT_EQ(limitRead, 4096);
    EXPECT_EQ(limitWrite, 2048);

    // controller starts at a non-null address, so reading nullptr proves the getter wrote it and
    // that a new storage has no controller.
    void* controller = &limitRead;
    EXPECT_EQ(Storage_GetTrafficControllerHandle(storage, &controller), 1);
    EXPECT_EQ(controller, nullptr);
    // Any pointer is accepted and handed back as is; here it is the address of a local.
    EXPECT_EQ(Storage_SetTrafficControllerHandle(storage, &read), 1);
    EXPECT_EQ(Storage_GetTrafficControllerHandle(storage, &controller), 1);
    EXPECT_EQ(controller, &read);
}

TEST_F(StorageTest, FormatExpandsTheTemplateNames) {
    // One 16-byte file at piece size 16 gives a manifest with a single piece, index 0, whose
    // digest is rendered as hex for the expected text.
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    const std::string digest = ToHex(m.Digests[0]);
    const struct {
        const char* format;
        const char* source;
        std::string expected;
    } rows[] = {
        {"{targetInfoHash}/{targetDigest}.quarvpiece", nullptr, "m1/" + digest + ".quarvpiece"},
        {"{TARGETINDEX}-{SourceInfoHash}", "s9", "0-s9"},
        {"{TargetIndex}-{SourceInfoHash}", nullptr, "0-{SourceInfoHash}"},
    };
    for (const auto& row : rows) {
        char out[256];
        // Names match without regard to case. {TargetInfoHash} becomes m1, {TargetDigest} the
        // piece digest and {TargetIndex} the index. With a null source, {SourceInfoHash} is left
        // as written and Format still returns 1.
        EXPECT_EQ(Storage_Format(storage, row.format, m.meta, 0, row.source, out, sizeof(out)), 1);
        EXPECT_EQ(std::string(out), row.expected) << row.format;
    }
    // A piece the manifest does not have names no file.
    char out[256] = "x";
    // The manifest has only piece 0, so indexes 1 and -1 are out of range and Format returns 0.
    for (int32_t index : {1, -1})
        EXPECT_EQ(Storage_Format(storage, "{TargetDigest}", m.meta, index, nullptr, out, sizeof(out)), 0);
    // A null manifest fails too. out began as "x", so the last check shows the failed calls leave
    // it as an empty string.
    EXPECT_EQ(Storage_Format(storage, "{TargetInfoHash}", nullptr, 0, nullptr, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

// ---- Chains ----------------------------------------------------------------------------------

TEST_F(StorageTest, GetReadsEachMemberDecodesAndVerifies) {
    // Runs once with the manifest's padding hashed and once without. The content read back is the
    // padded stream in the first case and the unpadded bytes in the second.
    for (bool hashPadding : {true, false}) {
        // With 16-byte pieces, a's 10 bytes pad out piece 0 and b's 20 bytes fill pieces 1 and 2.
        // That gives members 0, 1 and 2, with one backend Get each.
        TestManifest m({{"a", Text("ten bytes!")}, {"b", Text("twenty bytes of text")}}, 16, hashPadding);
        TestStorageBackend* backend = Bind("file", 1);
        backend->Stream = m.Stream;
        Request r(m.meta, {0, 1, 2});
        double before = 0, after = 0;
        // IO time is forced to -1, so any time the Get adds makes after strictly greater than
        // before.
        Storage_SetIOTime(storage, -1.0);
        Storage_GetIOTime(storage, &before);
        Outcome got = RunGet(storage, r.request);
        Storage_GetIOTime(storage, &after);
        EXPECT_GT(after, before);
        EXPECT_EQ(got.Code, 0u);
        // The slot handed to the completion is the request itself.
        EXPECT_EQ(got.Slot, r.request);
        EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Get 0", "Get 1", "Get 2"}));
        EXPECT_EQ(r.Content(), hashPadding ? m.Stream : m.Unpadded());
        Storage* owner = nullptr;
        // The request keeps a link to the storage that ran it until Reset clears that link.
        StorageRequest_GetStorageHandle(r.request, &owner);
        EXPECT_EQ(owner, storage);
        StorageRequest_Reset(r.request);
        StorageRequest_GetStorageHandle(r.request, &owner);
        EXPECT_EQ(owner, nullptr);
        // pending starts at 9, so 0 must be written: no request is still counted once its chain
        // has ended.
        uint32_t pending = 9;
        Storage_GetPendingRequests(storage, &pending);
        EXPECT_EQ(pending, 0u);
    }
    EXPECT_EQ(Errors(), 0u);
}

// A step that ends on its worker thread hands the chain's next step to that thread rather than to
// another: the members of a request run one after another either way, and a hand-off costs more
// than a member's work.
TEST_F(StorageTest, AChainRunsOnOneThread) {
    // 150 one-byte files at piece size 1 give 150 members, enough chain steps that a hand-off to
    // another thread would show within the first 60.
    std::vector<std::pair<std::string, Bytes>> files;
    for (int i = 0; i < 150; ++i) files.push_back({"f" + std::to_string(i), Text("x")});
    TestManifest m(files, 1);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    Request r(m.meta, {});
    // Members are added one by one and the buffer is allocated once; the same request is then run
    // five times.
    for (int32_t i = 0; i < (int32_t)files.size(); ++i) ASSERT_EQ(StorageRequest_IndexAdd(r.request, i), 1);
    ASSERT_EQ(StorageRequest_Alloc(r.request), 1);
    for (int run = 0; run < 5; ++run) {
        {
            // The backend records thread ids from worker threads, so its vector is cleared and
            // copied only under its mutex.
            std::lock_guard<std::mutex> guard(backend->Lock);
            backend->Threads.clear();
        }
        ASSERT_TRUE(backend->TakeCalls().empty());
        Outcome got = RunGet(storage, r.request);
        ASSERT_EQ(got.Code, 0u);
        std::vector<std::thread::id> threads;
        {
            std::lock_guard<std::mutex> guard(backend->Lock);
            threads = backend->Threads;
        }
        // Needs at least 65 thread records for the loop below, and one record per backend call.
        ASSERT_GT(threads.size(), 64u);
        EXPECT_EQ(backend->TakeCalls().size(), threads.size());
        // The first steps of the chain ran where the first member did.
        for (size_t i = 1; i < 60; ++i) EXPECT_EQ(threads[i], threads[0]) << i;
    }
}

TEST_F(StorageTest, ErrorsTravelToTheCompletionAndCountOnce) {
    TestManifest m({{"a", Text("ten bytes!")}, {"b", Text("twenty bytes of text")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    // The first member's Get is scripted to fail with 964/13. The chain stops there, the
    // completion gets both numbers, and the error counter rises by exactly one.
    backend->Answers["Get"] = {964, 13};
    Request r(m.meta, {0, 1, 2});
    Outcome got = RunGet(storage, r.request);
    EXPECT_EQ(got.Code, 964u);
    EXPECT_EQ(got.Extended, 13u);
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"Get 0"});
    EXPECT_EQ(Errors(), 1u);
    // Two decrements from a count of 1 leave 0, so the counter does not go below zero.
    Storage_DecrementErrorCount(storage);
    Storage_DecrementErrorCount(storage);
    EXPECT_EQ(Errors(), 0u);

    // A changed byte fails the digest.
    backend->Answers.clear();
    // Byte 20 lies in member 1 (bytes 16 to 31). Its digest check fails with 979, and the counter
    // rises again from 0 to 1.
    backend->Stream[20] ^= 1;
    Request changed(m.meta, {0, 1, 2});
    EXPECT_EQ(RunGet(storage, changed.request).Code, 979u);
    EXPECT_EQ(Errors(), 1u);
}

TEST_F(StorageTest, ShortPieceIsHashFailureWithItsReason) {
    // A 16-byte file with no hashed padding needs a full 16-byte piece. The backend returns only
    // 10 bytes, so the Get ends with 979 and logs the reason.
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16, false);
    TestStorageBackend* backend = Bind("filePiece", 0);
    backend->PieceMode = true;
    backend->Pieces[0] = Text("0123456789");
    Request r(m.meta, {0});
    LogCapture capture;
    EXPECT_EQ(RunGet(storage, r.request).Code, 979u);
    EXPECT_NE(capture.Text().find("Not enough bytes to calculate digest (0)"), std::string::npos);
}

TEST_F(StorageTest, CachedMembersSkipTheBackend) {
    TestManifest m({{"a", Text("ten bytes!")}, {"b", Text("twenty bytes of text")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    OffsetCache* cache = nullptr;
    OffsetCache_Create(&cache);
    OffsetCache_SetSize(cache, 1 << 16);
    // An entry of another length at a member's offset is no copy of that member: it is read.
    OffsetCache_Put(cache, 0, "abc", 3);
    // The 3-byte entry at offset 0 does not match member 0's 16 bytes, so member 0 is read along
    // with 1 and 2: three backend calls.
    Request first(m.meta, {0, 1, 2});
    EXPECT_EQ(RunGet(storage, first.request, cache).Code, 0u);
    EXPECT_EQ(first.Content(), m.Stream);
    EXPECT_EQ(backend->TakeCalls().size(), 3u);
    // The first Get left members 1 and 2 in the cache, so this Get is answered without any backend
    // call.
    Request again(m.meta, {1, 2});
    EXPECT_EQ(RunGet(storage, again.request, cache).Code, 0u);
    EXPECT_TRUE(backend->TakeCalls().empty());
    // Member 1 starts at stream offset 16, so the content is the stream from byte 16 to the end.
    EXPECT_EQ(again.Content(), Bytes(m.Stream.begin() + 16, m.Stream.end()));
    OffsetCache_Release(&cache);
}

// A row that gets a request's members together is asked once per Get, for the members no cache
// served, and its failure travels to the completion as a member's does.
TEST_F(StorageTest, ARowThatGetsMembersTogetherIsAskedOncePerGet) {
    // The row is static so it outlives every call the storage makes through it during the test.
    static const StorageInterface together = [] {
        StorageInterface row = *TestStorageInterface();
        row.GetMembers = TestStorageBackend::GetMembers;
        return row;
    }();
    TestManifest m({{"a", Text("ten bytes!")}, {"b", Text("twenty bytes of text")}}, 16);
    // Bound directly rather than through Bind, so the flags are set and the instance fetched by
    // hand.
    ASSERT_EQ(Storage_SetInterface(storage, &together), 1);
    Storage_SetFlags(storage, 1);
    void* instance = nullptr;
    Storage_GetInterfaceHandle(storage, &instance);
    TestStorageBackend* backend = TestStorageBackend::Of(instance);
    backend->Stream = m.Stream;
    OffsetCache* cache = nullptr;
    OffsetCache_Create(&cache);
    OffsetCache_SetSize(cache, 1 << 16);
    // With an empty cache, members 1 and 2 are asked for together in one GetMembers call.
    Request tail(m.meta, {1, 2});
    EXPECT_EQ(RunGet(storage, tail.request, cache).Code, 0u);
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"GetMembers 1 2"});
    // The first run finds 1 and 2 in the cache and asks only for 0; the second run finds all three
    // cached.
    for (int run = 0; run < 2; run++) {
        Request all(m.meta, {0, 1, 2});
        EXPECT_EQ(RunGet(storage, all.request, cache).Code, 0u);
        EXPECT_EQ(all.Content(), m.Stream);
        // Once the cache holds every member, nothing is asked.
        EXPECT_EQ(backend->TakeCalls(), run ? std::vector<std::string>{} : std::vector<std::string>{"GetMembers 0"});
    }
    OffsetCache_Release(&cache);
    // With the cache released and GetMembers scripted to fail with 964/13, all three members are
    // asked for at once. The completion gets both numbers and one error is counted.
    backend->Answers["GetMembers"] = {964, 13};
    Request failed(m.meta, {0, 1, 2});
    const Outcome got = RunGet(storage, failed.request);
    EXPECT_EQ(got.Code, 964u);
    EXPECT_EQ(got.Extended, 13u);
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"GetMembers 0 1 2"});
    EXPECT_EQ(Errors(), 1u);
}

TEST_F(StorageTest, PieceHeaderFlagsDecideTheStages) {
    TestManifest m({{"a", Text(std::string(40, 'z') + "end")}}, 64);
    TestStorageBackend* backend = Bind("filePiece", 1);
    backend->PieceMode = true;
    // The piece is the given header bytes followed by a gzip body of the unpadded content. The Get
    // inflates it and yields the padded stream.
    backend->Pieces[0] = Cat({FromHex("6e2b3b610002"), Gzip(m.Unpadded())});
    Request r(m.meta, {0});
    EXPECT_EQ(RunGet(storage, r.request).Code, 0u);
    EXPECT_EQ(r.Content(), m.Stream);
    // Broken gzip: Compression with zlib's answer.
    backend->Pieces[0] = Cat({FromHex("6e2b3b610002"), Text("not gzip at all")});
    Request broken(m.meta, {0});
    Outcome got = RunGet(storage, broken.request);
    // The same header over a non-gzip body ends with 960, with zlib's own code as the extended
    // value.
    EXPECT_EQ(got.Code, 960u);
    EXPECT_EQ(got.Extended, (uint32_t)-3); // Z_DATA_ERROR
}

// Each row binds a backend with the flags to encode towards and loads content that already has
// some encodings. Flags 3 ask for gzip and 9 for AES on top of padding. Loaded with padding only,
// the storage logs that the encoder is not implemented and never calls the backend. Loaded as 3 or
// 9, the content goes through.
TEST_F(StorageTest, PutEncodesTowardsTheStorageOrSaysWhyNot) {
    TestManifest m({{"a", Text("ten bytes!")}, {"b", Text("twenty bytes of text")}}, 16);
    const struct {
        uint32_t flags;
        uint32_t code;
        const char* line;
        // The encodings the request's content is in already: those pass the encoders not offered.
        uint32_t loaded = STORAGE_FLAG_PAD;
    } rows[] = {
        {0, 0, nullptr},
        {1, 0, nullptr},
        {3, 960, "GZip deflate not implemeted"},
        {9, 989, "AES encrypt not implemeted"},
        {3, 0, nullptr, 3},
        {9, 0, nullptr, 9},
    };
    for (const auto& row : rows) {
        // Each row binds a fresh backend, so its call list starts empty.
        TestStorageBackend* backend = Bind("filePiece", row.flags);
        Request r(m.meta, {0, 1, 2});
        r.Load(m.Stream, row.loaded);
        LogCapture capture;
        Outcome got = RunChain([&](StorageCallback cb, void* user) {
            return Storage_Put(storage, r.request, user, cb);
        });
        EXPECT_EQ(got.Code, row.code) << row.flags;
        if (row.line) {
            EXPECT_NE(capture.Text().find(row.line), std::string::npos) << capture.Text();
            EXPECT_TRUE(backend->TakeCalls().empty());
        } else {
            EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Put 0", "Put 1", "Put 2"}));
            // Without flag bit 1 (row 0), the content is left in its unpadded form; with it, the
            // padded stream.
            EXPECT_EQ(r.Content(), (row.flags & 1) ? m.Stream : m.Unpadded()) << row.flags;
        }
    }
}

// The Put chains waiting for the storage's writer, never posted while they wait.
int32_t WaitingPuts(Storage* s) {
    // Walks the waiting list under the storage's lock, the same lock the writer takes, so the
    // count matches what the chains see.
    CriticalSectionGuard guard(s->Lock);
    int32_t count = 0;
    for (StorageOperation* op = s->WaitingHead; op; op = op->Waiting) count++;
    return count;
}

// A storage writes one Put at a time, in the order they were asked for: a Put asked while another is
// under way waits, unposted, until that one has ended, while chains of other kinds go on meanwhile.
TEST_F(StorageTest, PutsReachTheBackendOneAtATimeInOrder) {
    TestManifest m({{"a", Text("0123456789abcdef")}, {"b", Text("fedcba9876543210")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    // The backend holds each call until CompleteHeld releases it, so a Put can be stopped part-way
    // while the queue is inspected.
    backend->Hold = true;
    Request first(m.meta, {0}), second(m.meta, {1}), third(m.meta, {0, 1}), probe(m.meta, {0});
    for (Request* r : {&first, &second, &third}) r->Load(m.Stream, STORAGE_FLAG_PAD);
    std::vector<void*> ended;
    auto record = [](Storage*, void* user, void* slot, uint32_t code, uint32_t) {
        if (code == 0) static_cast<std::vector<void*>*>(user)->push_back(slot);
    };
    auto held = [&] {
        std::lock_guard<std::mutex> guard(backend->Lock);
        return backend->Held.size();
    };
    // The first Put finds the writer free and is posted at once, so nothing waits.
    Storage_Put(storage, first.request, &ended, record);
    EXPECT_EQ(WaitingPuts(storage), 0);
    ASSERT_TRUE(PumpUntil([&] { return held() == 1; }));
    Storage_Put(storage, second.request, &ended, record);
    Storage_Put(storage, third.request, &ended, record);
    // second and third find the writer busy and join the waiting list in order.
    EXPECT_EQ(WaitingPuts(storage), 2);
    // An Exists is not a Put, so it reaches the backend while both Puts wait.
    Storage_Exists(storage, probe.request, &ended, record);
    ASSERT_TRUE(PumpUntil([&] { return held() == 2; }));
    EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Put 0", "Exists 0"}));
    // Each Put that ends lets the next one in, and that one alone: the probe's end lets none in.
    backend->CompleteHeld(0, 0);
    // After this release, the first Put and the probe have both ended (two records) and only the
    // second Put is held.
    ASSERT_TRUE(PumpUntil([&] { return held() == 1 && ended.size() == 2; }));
    EXPECT_EQ(WaitingPuts(storage), 1);
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"Put 1"});
    backend->CompleteHeld(0, 0);
    // Releasing the second Put lets third in. Its member 0 Put is now held and the waiting list is
    // empty.
    ASSERT_TRUE(PumpUntil([&] { return held() == 1 && ended.size() == 3; }));
    EXPECT_EQ(WaitingPuts(storage), 0);
    // One more asked while the last that waited is under way waits for it in turn.
    Storage_Put(storage, first.request, &ended, record);
    // first, asked again, waits behind third.
    EXPECT_EQ(WaitingPuts(storage), 1);
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"Put 0"});
    {
        std::lock_guard<std::mutex> guard(backend->Lock);
        // Later calls are no longer held, so the final release lets third's member 1 and then the
        // repeated first run to their end.
        backend->Hold = false;
    }
    backend->CompleteHeld(0, 0);
    ASSERT_TRUE(PumpUntil([&] { return ended.size() == 5; }));
    EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Put 1", "Put 0"}));
    // The probe ends on a thread of its own, as the first Put does: the Puts end in their order.
    std::erase(ended, static_cast<void*>(probe.request));
    EXPECT_EQ(ended, (std::vector<void*>{first.request, second.request, third.request, first.request}));
    // The writer is free again: the next Put goes straight to the backend.
    EXPECT_EQ(RunChain([&](StorageCallback cb, void* user) { return Storage_Put(storage, first.request, user, cb); })
                  .Code,
              0u);
    // The call list shows the new Put reached the backend without waiting behind anything.
    EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"Put 0"});
}

// A Put's result is on its way to its owner before the next Put starts: while the writer cannot
// move on (its lock held here), the ending Put's result still arrives.
TEST_F(StorageTest, APutsResultIsDeliveredBeforeTheNextPutStarts) {
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    backend->Hold = true;
    Request first(m.meta, {0}), second(m.meta, {0});
    for (Request* r : {&first, &second}) r->Load(m.Stream, STORAGE_FLAG_PAD);
    std::vector<void*> ended;
    auto record = [](Storage*, void* user, void* slot, uint32_t code, uint32_t) {
        if (code == 0) static_cast<std::vector<void*>*>(user)->push_back(slot);
    };
    Storage_Put(storage, first.request, &ended, record);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> guard(backend->Lock);
        return backend->Held.size() == 1;
    }));
    Storage_Put(storage, second.request, &ended, record);
    {
        // The writer lock is held while the first Put is released. If delivering its result needed
        // the writer, ended would stay empty and PumpUntil would fail.
        CriticalSectionGuard writer(storage->Lock);
        backend->CompleteHeld(0, 0);
        EXPECT_TRUE(PumpUntil([&] { return ended.size() == 1; }));
        // second is still waiting, since the writer cannot move on while the lock is held here.
        EXPECT_EQ(WaitingPuts(storage), 1);
        // Before the writer moves on, so that the next Put is not held.
        std::lock_guard<std::mutex> guard(backend->Lock);
        backend->Hold = false;
    }
    // Once the lock is dropped, second runs unheld and ends after first.
    ASSERT_TRUE(PumpUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended, (std::vector<void*>{first.request, second.request}));
}

// The Puts waiting for the writer as the storage shuts down end with it, never reaching the backend.
TEST_F(StorageTest, ShutdownEndsThePutsWaitingForTheWriter) {
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    backend->Hold = true;
    Request first(m.meta, {0}), second(m.meta, {0});
    for (Request* r : {&first, &second}) r->Load(m.Stream, STORAGE_FLAG_PAD);
    std::vector<Outcome> seen;
    auto record = [](Storage*, void* user, void* slot, uint32_t code, uint32_t extended) {
        static_cast<std::vector<Outcome>*>(user)->push_back({slot, code, extended, true});
    };
    Storage_Put(storage, first.request, &seen, record);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> guard(backend->Lock);
        return !backend->Held.empty();
    }));
    Storage_Put(storage, second.request, &seen, record);
    // first is held at the backend and second is waiting. Shutdown ends both with 989/1, first
    // before second, and second's Put is never called.
    EXPECT_EQ(Storage_Shutdown(storage), 1);
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].Slot, first.request);
    EXPECT_EQ(seen[1].Slot, second.request);
    for (const Outcome& o : seen) {
        EXPECT_EQ(o.Code, 989u);
        EXPECT_EQ(o.Extended, 1u);
    }
    // Only first's member reached the backend before Shutdown.
    EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Put 0", "Shutdown"}));
}

TEST_F(StorageTest, SingleStepOperationsHandTheirSlotBack) {
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    TestStorageBackend* backend = Bind("filePiece", 0);
    backend->PieceMode = true;
    // Piece 0 exists with one byte, so the first Erase succeeds and removes it; the second Erase
    // and the later Exists then get 404.
    backend->Pieces[0] = Text("x");
    FileList* files = nullptr;
    FileListMember* file = nullptr;
    // The file member is the manifest's first file, taken from its file list.
    MetaFile_GetFileListHandle(m.meta, &files);
    FileList_MemberGetFirst(files, &file);
    Request r(m.meta, {0});

    Outcome erase = RunChain([&](StorageCallback cb, void* user) { return Storage_Erase(storage, m.meta, 0, user, cb); });
    EXPECT_EQ(erase.Code, 0u);
    // Erase hands back a null slot, while FileErase and FileComplete hand back the file they were
    // given.
    EXPECT_EQ(erase.Slot, nullptr);
    EXPECT_EQ(RunChain([&](StorageCallback cb, void* user) { return Storage_Erase(storage, m.meta, 0, user, cb); }).Code,
              404u);
    Outcome fileErase =
        RunChain([&](StorageCallback cb, void* user) { return Storage_FileErase(storage, m.meta, file, user, cb); });
    EXPECT_EQ(fileErase.Slot, file);
    Outcome complete = RunChain(
        [&](StorageCallback cb, void* user) { return Storage_FileComplete(storage, r.request, file, user, cb); });
    EXPECT_EQ(complete.Slot, file);
    Outcome exists =
        RunChain([&](StorageCallback cb, void* user) { return Storage_Exists(storage, r.request, user, cb); });
    EXPECT_EQ(exists.Code, 404u);
    EXPECT_EQ(backend->TakeCalls(),
              (std::vector<std::string>{"Erase 0", "Erase 0", "FileErase", "FileComplete", "Exists 0"}));
}

TEST_F(StorageTest, DeltaWithoutSourceCallbackIsNotSupported) {
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    TestStorageBackend* backend = Bind("filePiece", STORAGE_FLAG_VCDIFF);
    backend->PieceMode = true;
    // The backend is flagged for VCDIFF, and the request allows it and carries a delta request,
    // yet the Get ends with 501.
    backend->Pieces[0] = Cat({FromHex("6e2b3b61000400000000" "01"), Text("delta bytes")});
    Request r(m.meta, {0});
    StorageRequest* delta = nullptr;
    StorageRequest_Create(&delta);
    StorageRequest_SetDeltaRequestHandle(r.request, delta);
    StorageRequest_Release(&delta);
    StorageRequest_SetAllowVCDiff(r.request, 1);
    EXPECT_EQ(RunGet(storage, r.request).Code, 501u);
}

TEST_F(StorageTest, ShutdownCompletesEveryOpenChainOnceWith989) {
    TestManifest m({{"a", Text("0123456789abcdef")}}, 16);
    TestStorageBackend* backend = Bind("file", 1);
    backend->Stream = m.Stream;
    backend->Hold = true;
    Request r(m.meta, {0});
    std::vector<Outcome> seen;
    auto record = [](Storage*, void* user, void* slot, uint32_t code, uint32_t extended) {
        static_cast<std::vector<Outcome>*>(user)->push_back({slot, code, extended, true});
    };
    // The Get is held in the backend when Shutdown runs; a second Shutdown also returns 1.
    Storage_Get(storage, r.request, nullptr, &seen, record);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> guard(backend->Lock);
        return !backend->Calls.empty();
    }));
    EXPECT_EQ(Storage_Shutdown(storage), 1);
    EXPECT_EQ(Storage_Shutdown(storage), 1);
    // The held Get completes with 989/1.
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
    // A Get after shutdown never reaches the backend.
    Request later(m.meta, {0});
    // A Get asked after shutdown completes with 989/1 as well, without a backend call.
    Storage_Get(storage, later.request, nullptr, &seen, record);
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
    // A short extra wait with a condition that never holds shows that no third completion arrives.
    PumpUntil([] { return false; }, 0.05);
    ASSERT_EQ(seen.size(), 2u);
    for (const Outcome& o : seen) {
        EXPECT_EQ(o.Code, 989u);
        EXPECT_EQ(o.Extended, 1u);
    }
    EXPECT_EQ(backend->TakeCalls(), (std::vector<std::string>{"Get 0", "Shutdown"}));
}

TEST_F(StorageTest, PasswordPromptRerunsDecryptOrCancels) {
    // hashPadding is off, so a successful read yields the unpadded bytes.
    TestManifest m({{"a", Text("piece bytes that are not a whole number of blocks")}}, 64, false);
    // The container is built with "secret" while the storage holds "wrong", so decryption fails
    // and raises a prompt. The pump callback answers it: with the right password the Get succeeds,
    // and cancelling ends it with 989/9.
    const Bytes container = BuildContainer("secret", m.Unpadded());
    PromptWatcher prompts;
    for (bool cancel : {false, true}) {
        TestStorageBackend* backend = Bind("filePiece", 0);
        Storage_SetIdentifier(storage, "vault");
        Storage_SetPassword(storage, "wrong");
        backend->PieceMode = true;
        backend->Pieces[0] = Cat({FromHex("6e2b3b610008"), container});
        Request r(m.meta, {0});
        Outcome got = RunGet(storage, r.request, nullptr, [&] {
            if (prompts.Requester.empty()) return false;
            // The prompt carries the filter name, the storage identifier as host, and the stored
            // password.
            EXPECT_EQ(prompts.Filter, "storagedecrypt");
            EXPECT_EQ(prompts.Host, "vault");
            EXPECT_EQ(prompts.Password, "wrong");
            prompts.Answer(cancel, "secret");
            return true;
        });
        if (cancel) {
            EXPECT_EQ(got.Code, 989u);
            EXPECT_EQ(got.Extended, 9u);
        } else {
            EXPECT_EQ(got.Code, 0u);
            EXPECT_EQ(r.Content(), m.Unpadded());
        }
        // Either way the backend is read once: the retry decrypts again without a new Get.
        EXPECT_EQ(backend->TakeCalls(), std::vector<std::string>{"Get 0"});
    }
    // A prompt still open at shutdown ends its chain with 989/1.
    TestStorageBackend* backend = Bind("filePiece", 0);
    Storage_SetPassword(storage, "wrong");
    backend->PieceMode = true;
    backend->Pieces[0] = Cat({FromHex("6e2b3b610008"), container});
    Request r(m.meta, {0});
    // Shutdown called from inside the pump while the prompt is open ends the chain with 989/1.
    Outcome got = RunGet(storage, r.request, nullptr, [&] {
        if (prompts.Requester.empty()) return false;
        Storage_Shutdown(storage);
        return true;
    });
    EXPECT_EQ(got.Code, 989u);
    EXPECT_EQ(got.Extended, 1u);
    // The late answer finds nothing to resume.
    prompts.Answer(false, "secret");
    // A short wait lets the late answer be processed before the fixture tears the storage down.
    PumpUntil([] { return false; }, 0.05);
}

// Runs outside the fixture with its own storage, with the test abort hook installed before the
// death checks.
TEST(StorageDeathTest, RowWithoutAnEntryIsAProgrammingError) {
    InstallTestAbortHook();
    StorageInterface row = *TestStorageInterface();
    row.Get = nullptr;
    Storage* storage = nullptr;
    Storage_Create(&storage);
    // A row with a null Get aborts at SetInterface, before any backend is bound.
    EXPECT_DEATH(Storage_SetInterface(storage, &row), AbortRegex("Pointer is NULL\n"));
    // Piece operations need a bound backend.
    StorageRequest* request = nullptr;
    StorageRequest_Create(&request);
    // Exists on a storage with no bound backend aborts with the same message.
    EXPECT_DEATH(Storage_Exists(storage, request, nullptr, nullptr), AbortRegex("Pointer is NULL\n"));
    StorageRequest_Release(&request);
    Storage_Release(&storage);
}

} // namespace
