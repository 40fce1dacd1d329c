// The piece table of a content manifest: the digests sit in one array indexed by piece number,
// grown in blocks of 100 digests as the scan hands them over.
#include "repository/digest_table.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/hash.h"
#include "core/formats/base64.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "repository/manifest_value.h"

// Digests holds PieceTotal digests of DigestSize bytes each, back to back. The allocation is
// DigestCapacity * DigestSize bytes, so DigestSize must not change while Digests is allocated.
struct PieceList {
    Class Header;
    uint32_t DigestSize; // 0 until the first digest
    int32_t PieceTotal;
    uint8_t* Digests;
    uint32_t DigestCapacity; // in digests
    uint32_t HashPadding;
    uint32_t PieceLength; // 0 when the manifest gave no usable size
    char Algorithm[PIECELIST_ALGORITHM_SIZE];
};

namespace {

// The longest Base64 text of a 64-byte digest is 88 characters; a little slack for nothing else.
constexpr int32_t kMaxDigestText = 100;

void FreeDigests(PieceList* list) {
    // The byte count is computed from the current DigestSize, so this must run before DigestSize
    // is changed.
    if (list->Digests) Memory_Free(list->Digests, list->DigestCapacity * list->DigestSize);
    list->Digests = nullptr;
    list->DigestCapacity = 0;
}

void Defaults(PieceList* list) {
    // The digests are freed before DigestSize is reset to 0, since FreeDigests needs the old size.
    FreeDigests(list);
    list->DigestSize = 0;
    list->PieceTotal = 0;
    list->HashPadding = 1;
    list->PieceLength = PIECELIST_DEFAULT_PIECE_LENGTH;
    String_CopyLength(list->Algorithm, "SHA1", (int32_t)sizeof(list->Algorithm));
}

int64_t DeleteList(void** handle) {
    auto* list = static_cast<PieceList*>(*handle);
    FreeDigests(list);
    Class_Delete(list);
    *handle = nullptr;
    return 1;
}

// Decodes one digest text; 0 bytes when it is no Base64 of 1 to 64 bytes.
uint32_t DecodeDigest(const char* text, int32_t length, uint8_t* out) {
    // The text comes with a length and need not be terminated, so it is copied into a terminated
    // local before decoding.
    if (length <= 0 || length > kMaxDigestText) return 0;
    char terminated[kMaxDigestText + 1];
    memcpy(terminated, text, (size_t)length);
    terminated[length] = 0;
    uint8_t bytes[PIECELIST_MAX_DIGEST_SIZE + 16];
    uint32_t decoded = 0;
    if (!Base64_Decode(terminated, length, bytes, (int32_t)sizeof(bytes), &decoded)) return 0;
    // Both an empty decode and one longer than the maximum digest size give 0, which AddDigest
    // refuses.
    if (decoded == 0 || decoded > PIECELIST_MAX_DIGEST_SIZE) return 0;
    memcpy(out, bytes, decoded);
    return decoded;
}

bool AddDigest(PieceList* list, const char* text, int32_t length) {
    uint8_t digest[PIECELIST_MAX_DIGEST_SIZE];
    const uint32_t size = DecodeDigest(text, length, digest);
    if (size == 0) return false;
    // The first accepted digest fixes the size for the whole list; for example, after a 20-byte
    // digest, a 32-byte one is refused.
    if (list->DigestSize == 0) list->DigestSize = size;
    if (size != list->DigestSize) return false;
    const uint32_t n = (uint32_t)list->PieceTotal;
    // Refused at 2147483647 pieces, because PieceTotal is an int32 and the next increment would
    // overflow it.
    if (n == 0x7FFFFFFF) return false;
    if (n == list->DigestCapacity) {
        // Growth happens only when the array is full, rounding up to the next multiple of the
        // block strictly above n. So n = 0 gives one block and n = one block gives two.
        const uint64_t capacity = ((uint64_t)n + PIECELIST_DIGEST_BLOCK) / PIECELIST_DIGEST_BLOCK * PIECELIST_DIGEST_BLOCK;
        // The allocation is kept under 2^31 bytes, for example 20-byte digests allow fewer than
        // 107374183 slots.
        if (capacity * size > 0x7FFFFFFF) return false;
        auto* grown = static_cast<uint8_t*>(Memory_Alloc(capacity * size));
        if (n) memcpy(grown, list->Digests, (size_t)n * size);
        if (list->Digests) Memory_Free(list->Digests, list->DigestCapacity * size);
        list->Digests = grown;
        list->DigestCapacity = (uint32_t)capacity;
    }
    // The new digest goes in slot n at byte n * size, and only after that does the count grow.
    memcpy(list->Digests + (size_t)n * size, digest, size);
    list->PieceTotal++;
    return true;
}

// An index outside 0 to PieceTotal - 1 aborts the process instead of returning an error.
void CheckIndex(const PieceList* list, int32_t index) {
    if (!(index >= 0 && index < list->PieceTotal))
        Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (Index >= 0 && Index < PieceList->PieceTotal)\n"
                                           "Index out of bounds");
}

} // namespace

CLASS_BASICS(PieceList, PieceList, PIECELIST_CLASS_ID)

int64_t PieceList_Create(PieceList** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* list = Class_New(PieceList, PIECELIST_CLASS_ID, DeleteList);
    // Defaults frees Digests before anything else, so it relies on Class_New leaving Digests null
    // or valid.
    Defaults(list);
    *handle = list;
    return 1;
}

int64_t PieceList_Reset(PieceList* list) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    Defaults(list);
    return 1;
}

int64_t PieceList_MemberAddByValue(PieceList* list, const char* path, uint32_t type, const char* text, int32_t length,
                                   uint32_t* error) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (error) *error = 0;
    // A null text or negative length is treated as an empty text, which AddDigest refuses and the
    // scalar keys read as empty.
    if (!text || length < 0) length = 0;
    const ManifestPath p = ManifestPath_Split(path);
    // Paths with fewer than two parts carry nothing for the table and are accepted without effect.
    if (p.Count < 2) return 1;
    const std::string_view key = p.Part[1];
    if (ManifestText_Is(key, "digests")) {
        // Only an element directly under "digests" (three parts) is taken; deeper paths are
        // accepted and ignored.
        if (p.Count != 3) return 1;
        // A container where a digest belongs would leave the count of pieces short: refused too.
        if (ManifestValue_IsScalar(type) && AddDigest(list, text, length)) return 1;
        // Here the scan gets both an error and a 0 answer, so a bad digest fails the whole
        // manifest.
        if (error) *error = JSON_ERROR_BUILD;
        return 0;
    }
    // The other keys count only as direct scalars; containers under them are accepted and ignored.
    if (p.Count != 2 || !ManifestValue_IsScalar(type)) return 1;
    if (ManifestText_Is(key, "algorithm")) {
        String_CopyLengthSafe(list->Algorithm, (int32_t)sizeof(list->Algorithm), text, length);
    } else if (ManifestText_Is(key, "hashPadding")) {
        list->HashPadding = ManifestText_IsTrue(text, length) ? 1 : 0;
    } else if (ManifestText_Is(key, "size")) {
        const int64_t size = ManifestText_ToInt64(text, length);
        // A size outside 1 to 2147483647 is stored as 0; for example, "4096" gives 4096, while "0"
        // or "-5" gives 0.
        list->PieceLength = size >= 1 && size <= 0x7FFFFFFF ? (uint32_t)size : 0;
    }
    return 1;
}

int64_t PieceList_MemberFlush(PieceList* list) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    return 1;
}

int64_t PieceList_GetPieceTotal(PieceList* list, int32_t* total) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    return ManifestValue_Out(total, list->PieceTotal);
}

int64_t PieceList_GetPieceLength(PieceList* list, uint32_t* length) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    return ManifestValue_Out(length, list->PieceLength);
}

int64_t PieceList_GetHashPadding(PieceList* list, uint32_t* hashPadding) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    return ManifestValue_Out(hashPadding, list->HashPadding);
}

int64_t PieceList_GetDigestSize(PieceList* list, uint32_t* size) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    return ManifestValue_Out(size, list->DigestSize);
}

int64_t PieceList_GetAlgorithmName(PieceList* list, char* buffer, int32_t size) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(buffer);
    String_CopyLength(buffer, list->Algorithm, size);
    return 1;
}

int64_t PieceList_GetAlgorithm(PieceList* list, const HashInterface** record) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(record);
    *record = nullptr;
    // The stored name is looked up as a hash; an unknown name gives 0 and a null record.
    return Hash_InterfaceFromName(list->Algorithm, record) && *record;
}

int64_t PieceList_GetDigestByIndex(PieceList* list, int32_t index, uint8_t* buffer, int32_t size) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(buffer);
    CheckIndex(list, index);
    // Copies min(size, DigestSize) bytes, so a short buffer gets a prefix and a size of 0 or less
    // copies nothing; the answer is 1 either way.
    const int32_t n = size < (int32_t)list->DigestSize ? size : (int32_t)list->DigestSize;
    if (n > 0) memcpy(buffer, list->Digests + (size_t)index * list->DigestSize, (size_t)n);
    return 1;
}

int64_t PieceList_GetDigestStringByIndex(PieceList* list, int32_t index, char* buffer, int32_t size) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(buffer);
    CheckIndex(list, index);
    return Hash_ConvertDigestToString(list->Digests + (size_t)index * list->DigestSize, (int32_t)list->DigestSize, 0,
                                      buffer, size);
}

int64_t PieceList_GetIndexByDigest(PieceList* list, const uint8_t* digest, int32_t* index) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(digest);
    ASSERT_POINTER(index);
    *index = -1;
    for (int32_t i = 0; i < list->PieceTotal; i++) {
        // A linear scan that stops at the first match; the caller's digest must hold at least
        // DigestSize bytes.
        if (memcmp(list->Digests + (size_t)i * list->DigestSize, digest, list->DigestSize) == 0) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

int64_t PieceList_CompareByIndex(PieceList* list, int32_t index, const uint8_t* digest, int32_t length) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    ASSERT_POINTER(digest);
    CheckIndex(list, index);
    // Lengths must match exactly; a prefix of the right bytes still compares as different.
    if (length != (int32_t)list->DigestSize) return 0;
    return memcmp(list->Digests + (size_t)index * list->DigestSize, digest, (size_t)length) == 0;
}

uint64_t PieceList_GetStartOffset(PieceList* list, int32_t index) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    // For example, with a PieceLength of 4096, index 2 starts at 8192.
    return (uint64_t)list->PieceLength * (uint64_t)(int64_t)index;
}

uint64_t PieceList_GetEndOffset(PieceList* list, int32_t index) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    // The last byte of the piece, inclusive; for example, with 4096 and index 2 it is 12287.
    return (uint64_t)list->PieceLength * (uint64_t)((int64_t)index + 1) - 1;
}

uint64_t PieceList_GetOffsetByIndex(uint32_t size, int32_t index) {
    // The index is widened before multiplying, so large indexes times sizes do not wrap in 32
    // bits.
    return (uint64_t)(int64_t)index * size;
}

int32_t PieceList_GetIndexByOffset(uint64_t offset, uint32_t size) {
    // A size of 0 gives index 0, and the quotient is capped at 2147483647; for example, offset
    // 10000 with size 4096 gives 2.
    return size < 1 ? 0 : (int32_t)std::min<uint64_t>(offset / size, 0x7FFFFFFF);
}

int64_t PieceList_GetIndexRangeByOffset(PieceList* list, uint64_t offset, uint64_t length, uint32_t clamp,
                                        int32_t* first, int32_t* last) {
    CLASS_CHECK(list, PIECELIST_CLASS_ID);
    const uint32_t size = list->PieceLength;
    // offset + length saturates at UINT64_MAX instead of wrapping.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    int32_t a = PieceList_GetIndexByOffset(offset, size);
    int32_t b = PieceList_GetIndexByOffset(end, size);
    // Only clamp == 1 limits both indexes to the last piece; for example, with 3 pieces, an index
    // of 7 becomes 2. Other values leave them unclamped.
    if (clamp == 1) {
        // With no piece at all, both are 0.
        const int32_t top = std::max(list->PieceTotal - 1, 0);
        a = std::min(a, top);
        b = std::min(b, top);
    }
    if (first) *first = a;
    if (last) *last = b;
    return 1;
}
