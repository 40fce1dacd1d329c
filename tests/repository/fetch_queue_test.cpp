/*
 * Tests a piece queue that lends storage requests from a caller's pool, issues the pieces of a
 * manifest and reports through callbacks. Each test builds a four-piece manifest and wraps it in a
 * Job, whose Acquire callback lends requests and whose other callbacks log to a journal. The test
 * then drives PieceQueue_Process and compares the journal text. The order used is Create,
 * SetMetaFileHandle, SetCallbacks, Configure, then Process. Requests recorded by Begin go back to
 * the queue through PieceComplete or PieceReturn.
 */
#include "repository/fetch_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/formats/json.h"
#include "core/runtime/bit_field.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/time.h"
#include "repository/meta_file.h"
#include "repository/storage_request.h"
#include "tests/support/abort_hook.h"

namespace {

// Four 16-byte pieces over one file.
MetaFile* FourPieces() {
    // Static, so the event queue is set up once per process however many Jobs are built; later
    // calls only recheck the stored result.
    static const bool queue = EventQueue_Init() == 1;
    EXPECT_TRUE(queue);
    MetaFile* meta = nullptr;
    EXPECT_EQ(MetaFile_Create(&meta), 1);
    // One 64-byte file with 16-byte pieces and four digest entries gives 64 / 16 = 4 pieces, the
    // table size every test relies on.
    const std::string text =
        R"({"files":[{"name":"a","size":64}],"pieces":{"size":16,"digests":["AAAA","AAAA","AAAA","AAAA"]}})";
    JSON* json = nullptr;
    JSON_Create(&json);
    JSON_SetValueCallback(json, meta, MetaFile_ValueCallback);
    EXPECT_EQ(JSON_LoadBuffer(json, text.data(), (uint32_t)text.size()), 1);
    JSON_Release(&json);
    uint32_t code = 0, codeEx = 0;
    EXPECT_EQ(MetaFile_WorkerBuild(nullptr, meta, &code, &codeEx), 1);
    return meta;
}

// A copy job in miniature: a pool of requests to lend, and a journal of the callbacks.
struct Job {
    PieceQueue* queue = nullptr;
    // Member initializers run before the constructor body, so the manifest exists before
    // SetMetaFileHandle below.
    MetaFile* meta = FourPieces();
    // free is the pool Acquire lends from and Release refills; issued holds the requests Begin
    // received, in begin order.
    std::vector<StorageRequest*> free;
    std::vector<StorageRequest*> issued;
    std::vector<std::string> journal;

    // Two requests by default, so at most two pieces are in flight; a third Process finds the pool
    // empty.
    explicit Job(int requests = 2) {
        EXPECT_EQ(PieceQueue_Create(&queue), 1);
        for (int i = 0; i < requests; i++) {
            StorageRequest* r = nullptr;
            StorageRequest_Create(&r);
            free.push_back(r);
        }
        PieceQueue_SetMetaFileHandle(queue, meta);
        PieceQueueCallbacks calls{};
        calls.User = this;
        // Returns 0 on an empty pool, which is why a Process with nothing to lend journals
        // nothing; otherwise lends from the back.
        calls.Acquire = [](PieceQueue*, void* user, StorageRequest** out) -> int64_t {
            auto* job = static_cast<Job*>(user);
            if (job->free.empty()) return 0;
            *out = job->free.back();
            job->free.pop_back();
            return 1;
        };
        calls.Release = [](PieceQueue*, void* user, StorageRequest** r) {
            auto* job = static_cast<Job*>(user);
            job->journal.push_back("release");
            job->free.push_back(*r);
        };
        // The getters' outputs are preset to -1 and 9, so an unwritten index shows as -1 and an
        // unwritten flag reads as " vcdiff".
        calls.Begin = [](PieceQueue*, void* user, StorageRequest* r) {
            auto* job = static_cast<Job*>(user);
            int32_t index = -1;
            uint32_t vcdiff = 9;
            StorageRequest_GetIndexStart(r, &index);
            StorageRequest_GetAllowVCDiff(r, &vcdiff);
            job->journal.push_back("begin " + std::to_string(index) + (vcdiff ? " vcdiff" : ""));
            job->issued.push_back(r);
        };
        calls.End = [](PieceQueue*, void* user, StorageRequest* r) {
            int32_t index = -1;
            StorageRequest_GetIndexStart(r, &index);
            static_cast<Job*>(user)->journal.push_back("end " + std::to_string(index));
        };
        calls.Complete = [](PieceQueue*, void* user) { static_cast<Job*>(user)->journal.push_back("complete"); };
        // User is this, so a Job must stay at its address while the queue can call back.
        PieceQueue_SetCallbacks(queue, &calls);
    }
    // The queue goes first, then the requests in both lists, then the manifest it was pointed at.
    ~Job() {
        PieceQueue_Release(&queue);
        for (StorageRequest* r : free) StorageRequest_Release(&r);
        for (StorageRequest* r : issued) StorageRequest_Release(&r);
        MetaFile_Release(&meta);
    }
    // Hands back the oldest issued request first; issued must not be empty.
    StorageRequest* Take() {
        StorageRequest* r = issued.front();
        issued.erase(issued.begin());
        return r;
    }
    // Joins the entries with ", " and clears them, so each check sees only what happened since the
    // last Drain.
    std::string Drain() {
        std::string out;
        for (auto& line : journal) out += (out.empty() ? "" : ", ") + line;
        journal.clear();
        return out;
    }
};

TEST(PieceQueue, IssuesLowestFreePiecesAndRetriesReturnedOnes) {
    Job job;
    BitField* done = nullptr;
    BitField_Create(&done);
    BitField_SetTotalBits(done, 4);
    BitField_Set(done, 1);
    // Piece 1 is marked done and deltas are allowed; the field is released right after, yet piece
    // 1 stays skipped, so its bits are taken at Configure.
    ASSERT_EQ(PieceQueue_Configure(job.queue, done, 1), 1);
    BitField_Release(&done);

    // Piece 1 is done, so the two requests start pieces 0 and 2; the third Process gets 0 from
    // Acquire.
    PieceQueue_Process(job.queue);
    PieceQueue_Process(job.queue);
    PieceQueue_Process(job.queue); // no request left to lend
    EXPECT_EQ(job.Drain(), "begin 0 vcdiff, begin 2 vcdiff");

    PieceQueue_PieceComplete(job.queue, job.Take());
    // A returned piece journals end and release like a completed one, but stays incomplete, as the
    // checks below show.
    PieceQueue_PieceReturn(job.queue, job.Take());
    EXPECT_EQ(job.Drain(), "end 0, release, end 2, release");
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(job.queue, 0, 1), 1);
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(job.queue, 2, 1), 0);
    EXPECT_EQ(PieceQueue_IndexIsComplete(job.queue, 0), 1);
    EXPECT_EQ(PieceQueue_IndexIsComplete(job.queue, 2), 0);
    EXPECT_EQ(PieceQueue_IndexIsComplete(job.queue, 4), 0);
    // The range from 0 of length 2 covers pieces 0 and 1, both done; length 3 adds piece 2, which
    // is not.
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(job.queue, 0, 2), 1);
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(job.queue, 0, 3), 0);

    // The returned piece comes again; after a failure it is fetched without a delta.
    PieceQueue_ErrorCountIncrement(job.queue, 2);
    PieceQueue_Process(job.queue);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 2, begin 3 vcdiff");
    int32_t first = -1, total = 0, complete = 0;
    // Pieces 2 and 3 are in flight but not complete, so 2 is still the first empty.
    EXPECT_EQ(PieceQueue_GetFirstEmpty(job.queue, &first), 1);
    EXPECT_EQ(first, 2);
    PieceQueue_GetPiecesTotal(job.queue, &total);
    EXPECT_EQ(total, 4);

    PieceQueue_PieceComplete(job.queue, job.Take());
    PieceQueue_PieceComplete(job.queue, job.Take());
    BitField* except = nullptr;
    BitField_Create(&except);
    BitField_SetTotalBits(except, 4);
    BitField_Set(except, 0);
    // All four pieces are complete now; excluding bit 0 leaves 4 - 1 = 3.
    PieceQueue_GetPiecesComplete(job.queue, except, &complete);
    BitField_Release(&except);
    EXPECT_EQ(complete, 3);
    job.Drain();

    // Completion is announced once, and a completed piece is never issued again.
    PieceQueue_Process(job.queue);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "complete");
    EXPECT_EQ(PieceQueue_IsComplete(job.queue), 1);
    // With nothing left, the call answers 0 and writes -1.
    EXPECT_EQ(PieceQueue_GetFirstEmpty(job.queue, &first), 0);
    EXPECT_EQ(first, -1);
}

// Each single setter fills its entry of the one callback table, the user shared by all.
TEST(PieceQueue, SingleSettersFillTheCallbackTable) {
    Job job(1);
    std::vector<std::string> calls;
    void* user = &calls;
    // Every setter here is given &job as its user, and the lambdas journal different words than
    // Job's, so the journal shows which table entry ran.
    ASSERT_EQ(PieceQueue_SetRequestAcquireCallback(job.queue, &job, [](PieceQueue*, void* u, StorageRequest** out) -> int64_t {
                  auto* j = static_cast<Job*>(u);
                  j->journal.push_back("acquire");
                  if (j->free.empty()) return 0;
                  *out = j->free.back();
                  j->free.pop_back();
                  return 1;
              }),
              1);
    ASSERT_EQ(PieceQueue_SetRequestReleaseCallback(job.queue, &job, [](PieceQueue*, void* u, StorageRequest** r) {
                  auto* j = static_cast<Job*>(u);
                  j->journal.push_back("give back");
                  j->free.push_back(*r);
              }),
              1);
    ASSERT_EQ(PieceQueue_SetPieceBeginCallback(job.queue, &job, [](PieceQueue*, void* u, StorageRequest* r) {
                  auto* j = static_cast<Job*>(u);
                  int32_t index = -1;
                  StorageRequest_GetIndexStart(r, &index);
                  j->journal.push_back("start " + std::to_string(index));
                  j->issued.push_back(r);
              }),
              1);
    ASSERT_EQ(PieceQueue_SetPieceEndCallback(job.queue, &job, [](PieceQueue*, void* u, StorageRequest*) {
                  static_cast<Job*>(u)->journal.push_back("stop");
              }),
              1);
    ASSERT_EQ(PieceQueue_SetCompleteCallback(job.queue, user, [](PieceQueue*, void* u) {
                  static_cast<std::vector<std::string>*>(u)->push_back("done");
              }),
              1);
    // Setting an entry again replaces it, and its user is the one all entries get.
    ASSERT_EQ(PieceQueue_SetCompleteCallback(job.queue, &job, [](PieceQueue*, void* u) {
                  static_cast<Job*>(u)->journal.push_back("done");
              }),
              1);
    BitField* done = nullptr;
    BitField_Create(&done);
    BitField_SetTotalBits(done, 4);
    // Only piece 3 is left, so one scan lends one request and starts piece 3.
    BitField_SetAll(done);
    BitField_Clear(done, 3);
    PieceQueue_Configure(job.queue, done, 0);
    BitField_Release(&done);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "acquire, start 3");
    PieceQueue_PieceComplete(job.queue, job.Take());
    PieceQueue_Process(job.queue);
    // stop and give back come from PieceComplete; done comes from the next Process, through the
    // replacing Complete entry.
    EXPECT_EQ(job.Drain(), "stop, give back, done");
    EXPECT_TRUE(calls.empty());
}

TEST(PieceQueue, DeltasOffWhenTheQueueDisallowsThem) {
    Job job;
    // A null field marks no piece done, and 0 disallows deltas, so piece 0 begins without the
    // flag.
    PieceQueue_Configure(job.queue, nullptr, 0);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 0");
}

TEST(PieceQueue, AlreadyCompleteFieldAnnouncesAtOnce) {
    Job job;
    BitField* done = nullptr;
    BitField_Create(&done);
    BitField_SetTotalBits(done, 4);
    BitField_SetAll(done);
    // Every bit is set, so the first Process announces completion without acquiring a request.
    PieceQueue_Configure(job.queue, done, 1);
    BitField_Release(&done);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "complete");

    // A new configuration starts over.
    PieceQueue_Configure(job.queue, nullptr, 1);
    EXPECT_EQ(PieceQueue_IsComplete(job.queue), 0);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 0 vcdiff");
}

// The pieces set first go first, in their order, each once: one complete, in flight, held back or
// outside the table is passed over, and a Configure lets the order go.
TEST(PieceQueue, PiecesSetFirstGoFirstInTheirOrder) {
    Job job(4);
    BitField* done = nullptr;
    BitField_Create(&done);
    BitField_SetTotalBits(done, 4);
    BitField_Set(done, 1);
    ASSERT_EQ(PieceQueue_Configure(job.queue, done, 0), 1);
    // Piece 2 is held for an hour, so it is never issued in this test.
    PieceQueue_ResumeTimeSet(job.queue, 2, Time_GetCurrent() + 3600);
    // The entries in order: 3 is issued, 1 is done, 9 is past the table, -1 is invalid, 2 is held,
    // 3 repeats, and 0 is issued. The third scan finds nothing and hands its request back. The
    // fourth falls within the one-second wait shown by the held-back test.
    const int32_t first[] = {3, 1, 9, -1, 2, 3, 0};
    ASSERT_EQ(PieceQueue_SetFirst(job.queue, first, 7), 1);
    for (int i = 0; i < 4; i++) PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 3, begin 0, release");

    ASSERT_EQ(PieceQueue_Configure(job.queue, done, 0), 1);
    const int32_t again[] = {3};
    ASSERT_EQ(PieceQueue_SetFirst(job.queue, again, 1), 1);
    // This Configure drops the {3} order set just before, so the scan goes lowest first and begins
    // piece 0.
    ASSERT_EQ(PieceQueue_Configure(job.queue, done, 0), 1);
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 0");
    BitField_Release(&done);
}

TEST(PieceQueue, HeldBackPiecesReturnTheRequestAndWaitASecond) {
    Job job(1);
    PieceQueue_Configure(job.queue, nullptr, 1);
    const double later = Time_GetCurrent() + 3600;
    for (int32_t i = 0; i < 4; i++) PieceQueue_ResumeTimeSet(job.queue, i, later);
    // Every piece is held, so the one request is acquired and released at once, and the pool is
    // back to one.
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "release");
    ASSERT_EQ(job.free.size(), 1u);

    // Released from the hold, piece 1 waits for the next scan, a second later.
    PieceQueue_ResumeTimeSet(job.queue, 1, 0);
    PieceQueue_Process(job.queue);
    // Nothing happens because this scan falls within a second of the previous one.
    EXPECT_EQ(job.Drain(), "");
    // 1100 ms passes the one-second wait, so the next scan issues piece 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    PieceQueue_Process(job.queue);
    EXPECT_EQ(job.Drain(), "begin 1 vcdiff");
    double time = 0;
    EXPECT_EQ(PieceQueue_ResumeTimeGet(job.queue, 0, &time), 1);
    // Exact equality holds because the stored value is read back unchanged.
    EXPECT_EQ(time, later);
    EXPECT_EQ(PieceQueue_ResumeTimeGet(job.queue, 1, &time), 1);
    EXPECT_EQ(time, 0);
}

TEST(PieceQueue, WithoutManifestNothingIsSizedOrComplete) {
    PieceQueue* queue = nullptr;
    ASSERT_EQ(PieceQueue_Create(&queue), 1);
    EXPECT_EQ(PieceQueue_Configure(queue, nullptr, 1), 1);
    int32_t total = -1;
    PieceQueue_GetPiecesTotal(queue, &total);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(PieceQueue_IsComplete(queue), 0);
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(queue, 0, 1), 0);
    // Process answers 1 with neither a manifest nor callbacks.
    EXPECT_EQ(PieceQueue_Process(queue), 1);
    PieceQueue_Release(&queue);
    // Release also sets the caller's handle to null.
    EXPECT_EQ(queue, nullptr);
}

TEST(PieceQueueDeathTest, TablesRefuseIndexesOutsideThem) {
    Job job;
    // The four-piece manifest sizes the tables to 4, so both 4 and -1 are outside them.
    PieceQueue_Configure(job.queue, nullptr, 1);
    uint32_t count = 0;
    // The comma expression installs the abort hook inside the death-test child, just before the
    // failing call.
    EXPECT_DEATH((InstallTestAbortHook(), PieceQueue_ErrorCountGet(job.queue, 4, &count)),
                 AbortRegex("Assertion failed (Index >= 0 && Index < PieceQueue->TableSize)\nIndex out of range"));
    EXPECT_DEATH((InstallTestAbortHook(), PieceQueue_ResumeTimeSet(job.queue, -1, 0)),
                 AbortRegex("Assertion failed (Index >= 0 && Index < PieceQueue->TableSize)\nIndex out of range"));
    double time = 0;
    EXPECT_DEATH((InstallTestAbortHook(), PieceQueue_ResumeTimeGet(job.queue, -1, &time)),
                 AbortRegex("Assertion failed (Index >= 0 && Index < PieceQueue->TableSize)\nIndex out of range"));
    // Reset frees the tables: every index is then outside them.
    PieceQueue_Reset(job.queue);
    EXPECT_DEATH((InstallTestAbortHook(), PieceQueue_ErrorCountIncrement(job.queue, 0)),
                 AbortRegex("Assertion failed (Index >= 0 && Index < PieceQueue->TableSize)\nIndex out of range"));
}

} // namespace
