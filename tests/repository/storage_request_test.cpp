/*
 * Tests how a storage request maps the piece indexes of a manifest onto slices of files, called
 * members, along with its bit field handle, comparison, buffer allocation, padding stages, VCDiff
 * decoding and pointer counting. A Manifest routes JSON values into a MetaFile and then runs its
 * build. A Request takes that MetaFile handle and adds pieces with IndexAdd. Members() writes each
 * member as compact text, so a whole mapping can be checked as one string. The same files padded
 * by per-file "pad" fields or by a top-level list of pad ranges are expected to give identical
 * members.
 */
#include "repository/storage_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/formats/json.h"
#include "core/runtime/bit_field.h"
#include "core/runtime/event_queue.h"
#include "repository/digest_table.h"
#include "repository/file_list.h"
#include "repository/meta_file.h"
#include "tests/support/abort_hook.h"
#include "tests/support/hex.h"

namespace {

// A manifest read from JSON text as a load reads it; `sound` is what its build answered.
struct Manifest {
    MetaFile* meta = nullptr;
    bool sound = false;
    explicit Manifest(const std::string& text) {
        // The manifest's loader leaves the global event queue when it goes.
        static const bool queue = EventQueue_Init() == 1;
        EXPECT_TRUE(queue);
        EXPECT_EQ(MetaFile_Create(&meta), 1);
        JSON* json = nullptr;
        JSON_Create(&json);
        // Each parsed JSON value goes to MetaFile_ValueCallback with meta as its context.
        JSON_SetValueCallback(json, meta, MetaFile_ValueCallback);
        EXPECT_EQ(JSON_LoadBuffer(json, text.data(), (uint32_t)text.size()), 1) << text;
        JSON_Release(&json);
        uint32_t code = 0, codeEx = 0;
        // The build's answer is kept rather than asserted, so the refusal tests can still
        // construct manifests that do not build.
        sound = MetaFile_WorkerBuild(nullptr, meta, &code, &codeEx) == 1;
    }
    ~Manifest() { MetaFile_Release(&meta); }
};

// Sixteen-byte pieces over a (10 bytes) and b (20 bytes), each padded up to a piece boundary.
const char* kPerFile = R"({"files":[{"name":"a","size":10,"pad":6},{"name":"b","size":20,"pad":12}],
  "pieces":{"size":16,"digests":["AAAA","AAAA","AAAA"]}})";
// The ranges sit right after a (offset 10) and after b (16 + 20 = 36). Both forms total 48 bytes,
// three 16-byte pieces.
const char* kPadList = R"({"files":[{"name":"a","size":10},{"name":"b","size":20}],
  "pad":[{"offset":10,"size":6},{"offset":36,"size":12}],
  "pieces":{"size":16,"digests":["AAAA","AAAA","AAAA"]}})";

struct Request {
    StorageRequest* request = nullptr;
    explicit Request(MetaFile* meta) {
        EXPECT_EQ(StorageRequest_Create(&request), 1);
        StorageRequest_SetMetaFileHandle(request, meta);
    }
    ~Request() { StorageRequest_Release(&request); }

    // Each member as "file:fileOffset+length+padding@bufferOffset/unpadOffset#index".
    std::string Members() {
        std::string out;
        MetaFile* meta = nullptr;
        FileList* list = nullptr;
        // Names are read through the manifest's own file list, so the request must already hold a
        // MetaFile handle.
        StorageRequest_GetMetaFileHandle(request, &meta);
        MetaFile_GetFileListHandle(meta, &list);
        StorageRequestMember* m = nullptr;
        for (StorageRequest_MemberGetFirst(request, &m); m;) {
            FileListMember* file = nullptr;
            uint64_t fileOffset = 0;
            uint32_t length = 0, padding = 0, buffer = 0, unpad = 0, index = 0;
            char name[64];
            StorageRequest_MemberGetFileListMemberHandle(request, m, &file);
            FileList_MemberGetName(list, file, name, sizeof(name));
            StorageRequest_MemberGetFileOffset(request, m, &fileOffset);
            StorageRequest_MemberGetLength(request, m, &length);
            StorageRequest_MemberGetPadding(request, m, &padding);
            StorageRequest_MemberGetBufferOffset(request, m, &buffer);
            StorageRequest_MemberGetUnpadBufferOffset(request, m, &unpad);
            StorageRequest_MemberGetIndex(request, m, &index);
            if (!out.empty()) out += " ";
            out += std::string(name) + ":" + std::to_string(fileOffset) + "+" + std::to_string(length) + "+" +
                   std::to_string(padding) + "@" + std::to_string(buffer) + "/" + std::to_string(unpad) + "#" +
                   std::to_string(index);
            StorageRequestMember* next = nullptr;
            // The next member is fetched before m is replaced, ending the loop when none is left.
            StorageRequest_MemberGetNext(request, m, &next);
            m = next;
        }
        return out;
    }
};

TEST(StorageRequestIndexAdd, PiecesOfBothPaddingFormsMapAlike) {
    const struct {
        std::vector<int32_t> indexes;
        const char* members;
    } rows[] = {
        {{0}, "a:0+10+6@0/0#0"},
        {{1}, "b:0+16+0@0/0#1"},
        // Starts inside b and ends in its padding: one member carrying all of it.
        {{2}, "b:16+4+12@0/0#2"},
        {{0, 1, 2}, "a:0+10+6@0/0#0 b:0+16+0@16/10#1 b:16+4+12@32/26#2"},
        {{1, 1}, "b:0+16+0@0/0#1"},
    };
    for (const char* text : {kPerFile, kPadList}) {
        Manifest manifest(text);
        ASSERT_TRUE(manifest.sound) << text;
        for (const auto& row : rows) {
            Request r(manifest.meta);
            // Adding the same index twice still returns 1 but adds no second member, as the {1, 1}
            // row shows.
            for (int32_t index : row.indexes) EXPECT_EQ(StorageRequest_IndexAdd(r.request, index), 1);
            // In the {0,1,2} row, buffer offsets step by whole pieces (0, 16, 32). Unpadded
            // offsets skip a's 6 pad bytes (0, 10, 26).
            EXPECT_EQ(r.Members(), row.members) << text;
            uint32_t length = 0;
            StorageRequest_GetLength(r.request, &length);
            const int32_t low = *std::min_element(row.indexes.begin(), row.indexes.end());
            const int32_t high = *std::max_element(row.indexes.begin(), row.indexes.end());
            int32_t start = -2, lowest = -1, highest = -1;
            EXPECT_EQ(StorageRequest_GetIndexRange(r.request, &lowest, &highest), 1);
            EXPECT_EQ(lowest, low);
            EXPECT_EQ(highest, high);
            StorageRequest_GetIndexStart(r.request, &start);
            // The length covers every piece from the lowest index to the highest. {0,1,2} gives
            // 48, and {1,1} gives 16.
            EXPECT_EQ(length, 16u * (uint32_t)(high - low + 1));
            EXPECT_EQ(start, low);
        }
    }
}

TEST(StorageRequestIndexAdd, PadRangesInsideAPieceSplitAFile) {
    Manifest manifest(R"({"files":[{"name":"a","size":10},{"name":"e","size":0},{"name":"b","size":20},
      {"name":"late","size":0}],
      "pad":[{"offset":10,"size":6},{"offset":36,"size":12}],"pieces":{"size":32,"digests":["AAAA","AAAA"]}})");
    ASSERT_TRUE(manifest.sound);
    Request r(manifest.meta);
    // Piece 1 is added before piece 0, and the buffer offsets follow that order: piece 1 fills 0
    // to 16 (b's 4 bytes plus 12 of padding), so a starts at 16.
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, 1), 1);
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, 0), 1);
    // The empty file past the last piece's end goes with the last piece.
    EXPECT_EQ(r.Members(), "b:16+4+12@0/0#1 late:0+0+0@16/4#1 a:0+10+6@16/4#0 e:0+0+0@32/14#0 b:0+16+0@32/14#0");
    int32_t start = -1;
    StorageRequest_GetIndexStart(r.request, &start);
    // The start is still the lowest index, whatever order the pieces came in.
    EXPECT_EQ(start, 0);
}

TEST(StorageRequestIndexAdd, DisagreeingManifestsAreRefusedWithoutStopping) {
    const char* rows[] = {
        // The files end before the last piece is full.
        R"({"files":[{"name":"a","size":10}],"pieces":{"size":16,"digests":["AAAA"]}})",
        // Padding that runs across a piece boundary.
        R"({"files":[{"name":"a","size":10,"pad":10},{"name":"b","size":12}],
           "pieces":{"size":16,"digests":["AAAA","AAAA"]}})",
        // Negative padding.
        R"({"files":[{"name":"a","size":20,"pad":-4}],"pieces":{"size":16,"digests":["AAAA"]}})",
    };
    for (const char* text : rows) {
        Manifest manifest(text);
        Request r(manifest.meta);
        bool refused = false;
        // Both indexes are tried, and it is enough that either one is refused. The test passes
        // only if the refusal returns 0 rather than aborting.
        for (int32_t i = 0; i < 2; ++i) refused |= StorageRequest_IndexAdd(r.request, i) == 0;
        EXPECT_TRUE(refused) << text;
    }
    Manifest sound(kPerFile);
    Request r(sound.meta);
    // 3 is one past the last of the three pieces, and -1 is below the first. Both are refused.
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, 3), 0);
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, -1), 0);
    EXPECT_EQ(r.Members(), "");
    uint32_t length = 1;
    StorageRequest_GetLength(r.request, &length);
    // Refused indexes leave the length at 0, overwriting the 1 it started from.
    EXPECT_EQ(length, 0u);
}

TEST(StorageRequestIndexAdd, RefusedPieceLeavesEarlierPiecesAlone) {
    // Piece 0 is sound; piece 1 runs out of files.
    Manifest manifest(R"({"files":[{"name":"a","size":16},{"name":"b","size":4}],
      "pieces":{"size":16,"digests":["AAAA","AAAA"]}})");
    Request r(manifest.meta);
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, 0), 1);
    // Piece 1 needs 16 bytes but only b's 4 remain. The refusal keeps piece 0's member.
    EXPECT_EQ(StorageRequest_IndexAdd(r.request, 1), 0);
    EXPECT_EQ(r.Members(), "a:0+16+0@0/0#0");
}

TEST(StorageRequestMembers, NeighboursTellPieceAndFileEdges) {
    Manifest manifest(kPerFile);
    Request r(manifest.meta);
    for (int32_t i : {0, 1, 2}) StorageRequest_IndexAdd(r.request, i);
    std::string edges;
    StorageRequestMember* m = nullptr;
    for (StorageRequest_MemberGetFirst(r.request, &m); m; StorageRequest_MemberGetNext(r.request, m, &m))
        edges += std::to_string(StorageRequest_MemberIsIndexFirst(r.request, m)) +
                 std::to_string(StorageRequest_MemberIsIndexLast(r.request, m)) +
                 std::to_string(StorageRequest_MemberIsFileFirst(r.request, m)) +
                 std::to_string(StorageRequest_MemberIsFileLast(r.request, m)) + " ";
    // Four digits per member: index first, index last, file first, file last. Each piece here has
    // one member, so the first two digits are always 1. a is whole, b's first slice starts the
    // file, and its second slice ends it.
    EXPECT_EQ(edges, "1111 1110 1101 ");

    StorageRequestMember* last = nullptr;
    StorageRequest_MemberGetLast(r.request, &last);
    // Removal also nulls the caller's handle and shrinks the index range from 2 to 1.
    EXPECT_EQ(StorageRequest_MemberRemove(r.request, &last), 1);
    EXPECT_EQ(last, nullptr);
    uint32_t count = 0;
    StorageRequest_MemberGetCount(r.request, &count);
    EXPECT_EQ(count, 2u);
    int32_t low = -1, high = -1;
    EXPECT_EQ(StorageRequest_GetIndexRange(r.request, &low, &high), 1);
    EXPECT_EQ(high, 1);
    StorageRequest_MemberGetLast(r.request, &last);
    // Once piece 2's member is gone, b's first slice counts as the file's last, so the edge is
    // judged from neighbouring members, not from the file's size.
    EXPECT_EQ(StorageRequest_MemberIsFileLast(r.request, last), 1);
    // Removing the rest leaves no range.
    while (StorageRequest_MemberGetFirst(r.request, &m) == 1) StorageRequest_MemberRemove(r.request, &m);
    EXPECT_EQ(StorageRequest_MemberGetLast(r.request, &last), 0);
    // An empty request answers 0 and writes 0 to both ends of the range.
    EXPECT_EQ(StorageRequest_GetIndexRange(r.request, &low, &high), 0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
}

TEST(StorageRequestFields, BitFieldIsHeldByTheRequest) {
    // A null MetaFile is enough here: only the bit field is used.
    Request r(nullptr);
    BitField* field = nullptr;
    BitField* got = nullptr;
    ASSERT_EQ(BitField_Create(&field), 1);
    EXPECT_EQ(StorageRequest_SetBitFieldHandle(r.request, field), 1);
    EXPECT_EQ(StorageRequest_GetBitFieldHandle(r.request, &got), 1);
    EXPECT_EQ(got, field);
    // Drops the test's reference. The request's own reference keeps the field valid for the next
    // call.
    BitField_Release(&field);
    // The request's own reference keeps it.
    EXPECT_EQ(BitField_SetTotalBits(got, 8), 1);
    // Setting null drops the request's reference, and a get then gives null.
    EXPECT_EQ(StorageRequest_SetBitFieldHandle(r.request, nullptr), 1);
    EXPECT_EQ(StorageRequest_GetBitFieldHandle(r.request, &got), 1);
    EXPECT_EQ(got, nullptr);
}

TEST(StorageRequestCompare, SameSlicesOfSameNamesCompareEqual) {
    Manifest perFile(kPerFile), padList(kPadList);
    Request a(perFile.meta), b(padList.meta), c(perFile.meta);
    for (int32_t i : {0, 2}) StorageRequest_IndexAdd(a.request, i), StorageRequest_IndexAdd(b.request, i);
    StorageRequest_IndexAdd(c.request, 0);
    StorageRequest_IndexAdd(c.request, 1);
    // a and b hold pieces 0 and 2 of the two padding forms and compare equal. c holds 0 and 1 and
    // differs.
    EXPECT_EQ(StorageRequest_Compare(a.request, b.request), 1);
    EXPECT_EQ(StorageRequest_Compare(a.request, c.request), 0);
    StorageRequestMember *ma = nullptr, *mb = nullptr, *mc = nullptr;
    StorageRequest_MemberGetLast(a.request, &ma);
    StorageRequest_MemberGetLast(b.request, &mb);
    StorageRequest_MemberGetLast(c.request, &mc);
    // The last members compare like the requests: piece 2's slice against piece 2's slice matches,
    // and against piece 1's it does not.
    EXPECT_EQ(StorageRequest_MemberCompare(a.request, ma, b.request, mb), 1);
    EXPECT_EQ(StorageRequest_MemberCompare(a.request, ma, c.request, mc), 0);
    // The same slices of files of other names, or of a name that only begins alike, differ.
    for (const char* other : {R"({"files":[{"name":"x","size":10,"pad":6},{"name":"b","size":20,"pad":12}],
      "pieces":{"size":16,"digests":["AAAA","AAAA","AAAA"]}})",
                              R"({"files":[{"name":"a","size":10,"pad":6},{"name":"bb","size":20,"pad":12}],
      "pieces":{"size":16,"digests":["AAAA","AAAA","AAAA"]}})"}) {
        Manifest renamed(other);
        ASSERT_TRUE(renamed.sound);
        Request d(renamed.meta);
        for (int32_t i : {0, 2}) StorageRequest_IndexAdd(d.request, i);
        EXPECT_EQ(StorageRequest_Compare(a.request, d.request), 0) << other;
        // Both argument orders are checked, so "b" against "bb" fails whichever name is read
        // first.
        EXPECT_EQ(StorageRequest_Compare(d.request, a.request), 0) << other;
    }
}

// One request mapping set after set of pieces, reset between them, as a copy's requests are used,
// holds each time what a new request given the same pieces holds.
TEST(StorageRequestIndexAdd, AReusedRequestMapsAsANewOne) {
    const char* kSplit = R"({"files":[{"name":"a","size":10},{"name":"e","size":0},{"name":"b","size":20},
      {"name":"late","size":0}],
      "pad":[{"offset":10,"size":6},{"offset":36,"size":12}],"pieces":{"size":32,"digests":["AAAA","AAAA"]}})";
    // A fixed seed keeps the rounds the same on every run.
    std::mt19937 random(77);
    for (const char* text : {kPerFile, kPadList, kSplit}) {
        Manifest manifest(text);
        ASSERT_TRUE(manifest.sound) << text;
        int32_t total = 0;
        PieceList* pieces = nullptr;
        MetaFile_GetPieceListHandle(manifest.meta, &pieces);
        PieceList_GetPieceTotal(pieces, &total);
        Request reused(manifest.meta);
        for (int round = 0; round < 40; round++) {
            // The MetaFile handle is set again after each Reset, before any piece is added.
            StorageRequest_Reset(reused.request);
            StorageRequest_SetMetaFileHandle(reused.request, manifest.meta);
            Request fresh(manifest.meta);
            // Up to four pieces in any order, now and then one past the last, which is refused.
            const int count = 1 + (int)(random() % 4);
            for (int i = 0; i < count; i++) {
                // Draws from 0 up to the total, so the total itself (one past the last piece) is
                // drawn now and then and must be refused by both requests.
                const int32_t index = (int32_t)(random() % (uint32_t)(total + 1));
                // The return codes must match, not only the members.
                EXPECT_EQ(StorageRequest_IndexAdd(reused.request, index),
                          StorageRequest_IndexAdd(fresh.request, index));
            }
            EXPECT_EQ(reused.Members(), fresh.Members()) << text << " round " << round;
            EXPECT_EQ(StorageRequest_Compare(reused.request, fresh.request), 1);
        }
    }
}

// A fresh buffer is filled whole, a few KB at a time by the thread that receives the data: its
// pages are there before the first byte is, rather than faulted in one at a time by that thread.
TEST(StorageRequestAlloc, AFreshBufferHasItsPagesBeforeTheFill) {
    // One 262144-byte piece, 64 pages when pages are 4096 bytes.
    Manifest manifest(R"({"files":[{"name":"a","size":262144}],"pieces":{"size":262144,"digests":["AAAA"]}})");
    ASSERT_TRUE(manifest.sound);
    Request r(manifest.meta);
    ASSERT_EQ(StorageRequest_IndexAdd(r.request, 0), 1);
    ASSERT_EQ(StorageRequest_Alloc(r.request), 1);
    uint8_t* p = nullptr;
    ASSERT_EQ(StorageRequest_GetPointerAt(r.request, 0, &p), 1);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pages = 262144 / (size_t)page;
    std::vector<unsigned char> resident(pages);
    // mincore sets bit 0 of each entry for a resident page.
    ASSERT_EQ(mincore(p, pages * (size_t)page, resident.data()), 0);
    size_t present = 0;
    for (unsigned char flag : resident) present += flag & 1;
    EXPECT_EQ(present, pages);
    // Made, not just mapped: the buffer still reads as zeros.
    EXPECT_EQ(std::count(p, p + 262144, 0), 262144);
    StorageRequest_ReleasePointer(r.request, &p);
}

TEST(StorageRequestPad, InflateThenDeflateGivesBackTheContent) {
    Manifest manifest(kPerFile);
    Request r(manifest.meta);
    for (int32_t i : {0, 1, 2}) StorageRequest_IndexAdd(r.request, i);
    ASSERT_EQ(StorageRequest_Alloc(r.request), 1);
    // a's 10 bytes and b's 20, packed with no padding between them.
    const std::string data = "aaaaaaaaaa" "bbbbbbbbbbbbbbbbbbbb";
    uint8_t* p = nullptr;
    ASSERT_EQ(StorageRequest_GetPointerAt(r.request, 0, &p), 1);
    memcpy(p, data.data(), data.size());
    StorageRequest_ReleasePointer(r.request, &p);
    StorageRequest_SetContentLength(r.request, (uint32_t)data.size());
    // Flags 0 clears the pad flag, so PadInflate starts from unpadded content.
    StorageRequest_SetFlags(r.request, 0);

    auto content = [&] {
        uint32_t length = 0;
        StorageRequest_GetContentLength(r.request, &length);
        StorageRequest_GetPointerAt(r.request, 0, &p);
        std::string out(reinterpret_cast<char*>(p), length);
        StorageRequest_ReleasePointer(r.request, &p);
        return out;
    };
    EXPECT_EQ(StorageRequest_PadInflate(r.request), 1);
    // Zeros go in at each file's padding, turning 30 bytes into 48: 10 + 6 + 20 + 12.
    EXPECT_EQ(content(), "aaaaaaaaaa" + std::string(6, '\0') + std::string(20, 'b') + std::string(12, '\0'));
    EXPECT_EQ(StorageRequest_HasFlag(r.request, STORAGE_REQUEST_FLAG_PAD), 1);
    EXPECT_EQ(StorageRequest_PadDeflate(r.request), 1);
    EXPECT_EQ(content(), data);
    EXPECT_EQ(StorageRequest_HasFlag(r.request, STORAGE_REQUEST_FLAG_PAD), 0);
}

TEST(StorageRequestVCDiff, DeltaDecodesAgainstTheDeltaRequest) {
    Manifest manifest(kPerFile);
    Request r(manifest.meta), source(manifest.meta);
    StorageRequest_IndexAdd(r.request, 0);
    StorageRequest_Alloc(r.request);
    StorageRequest_Alloc(source.request);
    // The delta is decoded against this second request, which has no members of its own.
    StorageRequest_SetDeltaRequestHandle(r.request, source.request);
    // Source-less window: ADD "A", then COPY 4 bytes from the target it is writing.
    const Bytes delta = FromHex("000000000001020141021400");
    uint8_t* p = nullptr;
    StorageRequest_GetPointerAt(r.request, 0, &p);
    memcpy(p, delta.data(), delta.size());
    StorageRequest_ReleasePointer(r.request, &p);
    StorageRequest_SetContentLength(r.request, (uint32_t)delta.size());
    StorageRequest_SetFlags(r.request, STORAGE_REQUEST_FLAG_VCDIFF);

    EXPECT_EQ(StorageRequest_VCDiffInflate(r.request), 0); // not loaded yet
    int32_t index = -1, count = -1;
    EXPECT_EQ(StorageRequest_VCDiffLoad(r.request, &index, &count), 1);
    EXPECT_EQ(StorageRequest_VCDiffInflate(r.request), 1);
    uint32_t length = 0;
    StorageRequest_GetContentLength(r.request, &length);
    StorageRequest_GetPointerAt(r.request, 0, &p);
    // ADD writes one "A", and each of the 4 copied bytes repeats the byte just written, so 1 + 4
    // gives five.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), length), "AAAAA");
    StorageRequest_ReleasePointer(r.request, &p);
    EXPECT_EQ(StorageRequest_HasFlag(r.request, STORAGE_REQUEST_FLAG_VCDIFF), 0);

    // A RUN of 100 bytes does not fit the 16-byte piece: the delta stays as it was.
    const Bytes tooLong = FromHex("0000000000000300" "006441");
    StorageRequest_GetPointerAt(r.request, 0, &p);
    memcpy(p, tooLong.data(), tooLong.size());
    StorageRequest_ReleasePointer(r.request, &p);
    StorageRequest_SetContentLength(r.request, (uint32_t)tooLong.size());
    StorageRequest_SetFlags(r.request, STORAGE_REQUEST_FLAG_VCDIFF);
    EXPECT_EQ(StorageRequest_VCDiffLoad(r.request, &index, &count), 1);
    // The load itself succeeds. The failure only comes at inflate, which leaves the delta bytes as
    // they were.
    EXPECT_EQ(StorageRequest_VCDiffInflate(r.request), 0);
    StorageRequest_GetContentLength(r.request, &length);
    StorageRequest_GetPointerAt(r.request, 0, &p);
    EXPECT_EQ(Bytes(p, p + length), tooLong);
    StorageRequest_ReleasePointer(r.request, &p);
}

TEST(StorageRequestPointer, PointersAreCountedUntilReleased) {
    Request r(nullptr);
    uint8_t* p = nullptr;
    // Without Alloc there is no buffer to point into.
    EXPECT_EQ(StorageRequest_GetPointer(r.request, &p), 0) << "no buffer yet";
    ASSERT_EQ(StorageRequest_Alloc(r.request), 1);
    uint8_t* at = nullptr;
    ASSERT_EQ(StorageRequest_GetPointer(r.request, &p), 1);
    ASSERT_EQ(StorageRequest_GetPointerAt(r.request, 0, &at), 1);
    // GetPointer and GetPointerAt at offset 0 give the same address and count as two separate
    // pointers.
    EXPECT_EQ(p, at);
    EXPECT_EQ(StorageRequest_ReleasePointer(r.request, &at), 1);
    // Free refuses while any counted pointer is still out.
    EXPECT_EQ(StorageRequest_Free(r.request), 0) << "one pointer is still out";
    EXPECT_EQ(StorageRequest_ReleasePointer(r.request, &p), 1);
    // Release nulls the caller's pointer as well as lowering the count.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(StorageRequest_Free(r.request), 1);
}

TEST(StorageRequestDeath, ResetWithABufferPointerOutStops) {
    // Installed so the child prints the assertion that AbortRegex matches. The trailing [1] is the
    // pointer count still out.
    InstallTestAbortHook();
    EXPECT_DEATH(
        {
            StorageRequest* request = nullptr;
            StorageRequest_Create(&request);
            StorageRequest_Alloc(request);
            uint8_t* p = nullptr;
            StorageRequest_GetPointerAt(request, 0, &p);
            StorageRequest_Reset(request);
        },
        AbortRegex("Assertion failed (StorageRequest->BufferRefCount == 0)\n"
                   "Reference to buffer not released before being reset [1]\n"));
}

} // namespace
