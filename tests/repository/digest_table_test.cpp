// The piece table: defaults, digests (decoding, refusals, growth), lookups and the arithmetic
// between pieces and stream offsets.
#include "repository/digest_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/hash.h"
#include "core/formats/json.h"
#include "tests/support/abort_hook.h"

namespace {

// SHA-1 of "abc" (FIPS 180-2 appendix A.1), in Base64 and in hexadecimal.
const char kAbc[] = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
const char kAbcHex[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Each test gets a fresh piece list, released in TearDown.
class PieceListTest : public ::testing::Test {
  protected:
    void SetUp() override { PieceList_Create(&list); }
    void TearDown() override { PieceList_Release(&list); }
    // Members are addressed by backslash-separated paths under "pieces", so Add("size", "100")
    // sends "pieces\size". The error out-value is optional, and the type defaults to a JSON
    // string.
    int64_t Add(const std::string& path, const std::string& text, uint32_t* error = nullptr,
                uint32_t type = JSON_VALUE_STRING) {
        uint32_t e = 0;
        const int64_t r = PieceList_MemberAddByValue(list, ("pieces\\" + path).c_str(), type, text.data(),
                                                     (int32_t)text.size(), &e);
        if (error) *error = e;
        return r;
    }
    // Digest i is the member "pieces\digests\<i>", given as Base64 text.
    int64_t Digest(int i, const std::string& base64, uint32_t* error = nullptr) {
        return Add("digests\\" + std::to_string(i), base64, error);
    }
    // -1 shows whether the getter wrote the total at all.
    int32_t Total() {
        int32_t total = -1;
        PieceList_GetPieceTotal(list, &total);
        return total;
    }
    PieceList* list = nullptr;
};

TEST_F(PieceListTest, SettingsFromTheirTexts) {
    const struct {
        std::string Key, Text;
        uint32_t Length, HashPadding;
    } cases[] = {
        {"SIZE", "65536", 65536, 1}, {"size", "0", 0, 1}, {"size", "-4", 0, 1}, {"size", "2147483648", 0, 1},
        {"hashPadding", "TRUE", 4194304, 1}, {"hashPadding", "1", 4194304, 0},
    };
    // Each case starts from a reset. A hashPadding row leaves the length at its reset value
    // 4194304, and a size row leaves padding at 1. Keys match in any case ("SIZE"), while "-4" and
    // 2147483648 (2^31) both give a length of 0.
    for (const auto& c : cases) {
        PieceList_Reset(list);
        EXPECT_EQ(Add(c.Key, c.Text), 1);
        uint32_t length = 0, hashPadding = 0;
        PieceList_GetPieceLength(list, &length);
        PieceList_GetHashPadding(list, &hashPadding);
        EXPECT_EQ(length, c.Length) << c.Key << "=" << c.Text;
        EXPECT_EQ(hashPadding, c.HashPadding) << c.Key << "=" << c.Text;
    }
    EXPECT_EQ(Add("algorithm", "sha256"), 1);
    const HashInterface* record = nullptr;
    ASSERT_EQ(PieceList_GetAlgorithm(list, &record), 1);
    // The algorithm text "sha256" in lower case selects the record named "SHA256".
    EXPECT_STREQ(record->Name, "SHA256");
}

TEST_F(PieceListTest, DigestsAndLookups) {
    ASSERT_EQ(Digest(0, "AAECAwQFBgcICQoLDA0ODxAREhM="), 1);
    ASSERT_EQ(Digest(1, kAbc), 1);
    EXPECT_EQ(Total(), 2);
    // 40 hex digits of a 20-byte digest plus the terminator.
    char hex[41];
    PieceList_GetDigestStringByIndex(list, 1, hex, sizeof(hex));
    EXPECT_STREQ(hex, kAbcHex);
    uint8_t bytes[20] = {};
    // Only 3 bytes are asked for. The buffer was zeroed, so bytes[3] staying 0 shows that nothing
    // past them was copied.
    PieceList_GetDigestByIndex(list, 0, bytes, 3);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 0); // no more than asked for
    PieceList_GetDigestByIndex(list, 1, bytes, sizeof(bytes));
    int32_t index = 9;
    EXPECT_EQ(PieceList_GetIndexByDigest(list, bytes, &index), 1);
    EXPECT_EQ(index, 1);
    // A comparison holds only for the whole digest: the same bytes at length 19, or against piece
    // 0, give 0.
    EXPECT_EQ(PieceList_CompareByIndex(list, 1, bytes, 20), 1);
    EXPECT_EQ(PieceList_CompareByIndex(list, 0, bytes, 20), 0);
    EXPECT_EQ(PieceList_CompareByIndex(list, 1, bytes, 19), 0);
    bytes[0] ^= 1;
    // One flipped bit makes the lookup fail, and it writes -1 over the sentinel 9.
    EXPECT_EQ(PieceList_GetIndexByDigest(list, bytes, &index), 0);
    EXPECT_EQ(index, -1);
}

// The first digest fixes the digest length for the rest of the list. Every refusal below returns 0
// with error 11 and leaves the total at 1.
TEST_F(PieceListTest, RefusedDigests) {
    ASSERT_EQ(Digest(0, kAbc), 1);
    const std::string sixtyFive = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string sixtyFour = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    const std::string refused[] = {
        "AAECAwQFBgcICQoLDA0ODxAREg==", // 19 bytes after a digest of 20
        "",                             // nothing
        "qZk+Nk#GgWq6PiVxeFDCbJzQ2J0",  // not Base64
        sixtyFour,                      // 64 bytes, but not the 20 of the first
        std::string(5000, 'A'),
    };
    for (const std::string& text : refused) {
        uint32_t error = 0;
        EXPECT_EQ(Digest(1, text, &error), 0) << text;
        EXPECT_EQ(error, 11u) << text;
    }
    uint32_t error = 0;
    // A value of object type at a digest path is refused as well.
    EXPECT_EQ(Add("digests\\1", "", &error, JSON_VALUE_OBJECT), 0);
    EXPECT_EQ(Total(), 1);
    // After a reset, the first digest again sets the length: the 64-byte one is taken, and the
    // longer sixtyFive text is then refused.
    PieceList_Reset(list);
    EXPECT_EQ(Digest(0, sixtyFour), 1);
    EXPECT_EQ(Digest(1, sixtyFive, &error), 0);
    EXPECT_EQ(Total(), 1);
}

TEST_F(PieceListTest, DigestArrayGrowsKeepingContents) {
    // 250 distinct 3-byte digests: "AAAA", "AAAB", ... in Base64.
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // i/64 and i%64 pick the last two Base64 characters, so i = 65 gives "AABB".
    for (int i = 0; i < 250; i++) {
        const std::string text = std::string("AA") + alphabet[i / 64] + alphabet[i % 64];
        ASSERT_EQ(Digest(i, text), 1) << i;
    }
    // Digests are stored as they come: the flush has nothing left to append.
    EXPECT_EQ(PieceList_MemberFlush(list), 1);
    ASSERT_EQ(Total(), 250);
    for (int i = 0; i < 250; i++) {
        uint8_t d[3];
        PieceList_GetDigestByIndex(list, i, d, 3);
        // The last 12 bits of the 3 decoded bytes are the two chosen characters. For i = 65 the
        // bytes are 0x00, 0x00, 0x41, so (0 << 8) | 65 = 65.
        EXPECT_EQ(((d[1] & 0x0F) << 8 | d[2]), i) << i;
    }
}

TEST_F(PieceListTest, IndexRanges) {
    // Five pieces of 100 bytes each, so the stream spans offsets 0 to 499.
    Add("size", "100");
    for (int i = 0; i < 5; i++) Digest(i, kAbc);
    const struct {
        uint64_t Offset, Length;
        uint32_t Clamp;
        int32_t First, Last;
    } cases[] = {
        {0, 99, 1, 0, 0},    {0, 100, 0, 0, 1},   {150, 249, 1, 1, 3}, {1000, 10, 1, 4, 4},
        {1000, 10, 0, 10, 10}, {499, 0, 1, 4, 4}, {~0ull, 10, 0, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    // first is offset/size and last is (offset+length)/size. For {150, 249}: 150/100 = 1 and
    // 399/100 = 3. Clamping pulls an index past the end back to 4, so {1000, 10} unclamped gives
    // 1010/100 = 10. A range ending at ~0 saturates at 0x7FFFFFFF.
    for (const auto& c : cases) {
        int32_t first = -9, last = -9;
        PieceList_GetIndexRangeByOffset(list, c.Offset, c.Length, c.Clamp, &first, &last);
        EXPECT_EQ(first, c.First) << c.Offset << "+" << c.Length;
        EXPECT_EQ(last, c.Last) << c.Offset << "+" << c.Length;
    }
    // Offset 250 with pieces of 100 is piece 2. A piece size of 0 gives piece 0.
    EXPECT_EQ(PieceList_GetIndexByOffset(250, 100), 2);
    EXPECT_EQ(PieceList_GetIndexByOffset(250, 0), 0);
    // Piece 7 of 100 bytes starts at 7 × 100 = 700.
    EXPECT_EQ(PieceList_GetOffsetByIndex(100, 7), 700u);
    // With no piece at all, a clamped range is piece 0 to piece 0.
    PieceList_Reset(list);
    int32_t first = -9, last = -9;
    PieceList_GetIndexRangeByOffset(list, 1000, 10, 1, &first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
}

TEST(PieceListDeathTest, DigestIndexOutOfBounds) {
    // The hook is installed inside the death block, so it is active in the process that dies.
    // Piece 0 of an empty list fails the bounds assertion, and its message must match.
    EXPECT_DEATH(
        {
            InstallTestAbortHook();
            PieceList* list = nullptr;
            PieceList_Create(&list);
            uint8_t d[20];
            PieceList_GetDigestByIndex(list, 0, d, 20);
        },
        AbortRegex("Assertion failed (Index >= 0 && Index < PieceList->PieceTotal)\nIndex out of bounds"));
}

} // namespace
