// The padding table of a content manifest, its index and the clipped view of one span. Ranges come
// from a pool in chunks; lookups by offset are binary searches over the index.
#include "repository/padding.h"

#include <cstring>

#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "repository/manifest_value.h"

// One padding range as read from the manifest: its first byte's offset in the content stream and
// its length, chained in manifest order by Next.
struct PaddingMember {
    uint64_t Offset;
    int64_t Size; // as the manifest gave it; the index refuses what no 32-bit count holds
    PaddingMember* Next;
};

// The manifest's "pad" list, filled row by row while the manifest is scanned.
struct Padding {
    Class Header;
    ManifestRows<PaddingMember> Rows;
};

namespace {

constexpr uint32_t kRecordsPerChunk = 100;
// Index limits: a range's size must fit a signed 32-bit count and its end a signed 64-bit stream
// position, which keeps the unsigned sums below from wrapping.
constexpr int64_t kMaxRangeSize = 0x7FFFFFFF;
constexpr uint64_t kMaxStream = 0x7FFFFFFFFFFFFFFFull;

struct Entry {
    PaddingMember* Member;
    uint64_t Offset;
    uint64_t MaxEnd; // the largest end (offset + size) of this range and every one before it
};

} // namespace

// The accepted ranges in manifest order with each one's running maximum end, so that lookups by
// offset are binary searches; Capacity only grows and is reused across makes.
struct PaddingIndex {
    Class Header;
    Entry* Entries;
    uint32_t Count;
    uint32_t Capacity;
};

// One clipped piece of padding: where it starts in the stream and how many of its bytes fall
// inside the span asked for.
struct PaddingIntersectMember {
    uint64_t Offset;
    uint32_t Size;
};

// The pieces of padding inside one span, in stream order, with their byte total; Build appends, so
// Reset must come between two spans.
struct PaddingIntersect {
    Class Header;
    PaddingIntersectMember* Members;
    uint32_t Count;
    uint32_t Capacity;
    uint64_t TotalSize;
};

namespace {

int64_t DeletePadding(void** handle) {
    auto* padding = static_cast<Padding*>(*handle);
    Pool_Delete(&padding->Rows.Records);
    Class_Delete(padding);
    *handle = nullptr;
    return 1;
}

int64_t DeleteIndex(void** handle) {
    auto* index = static_cast<PaddingIndex*>(*handle);
    if (index->Entries) Memory_Free(index->Entries, sizeof(Entry) * index->Capacity);
    Class_Delete(index);
    *handle = nullptr;
    return 1;
}

int64_t DeleteIntersect(void** handle) {
    auto* intersect = static_cast<PaddingIntersect*>(*handle);
    if (intersect->Members) Memory_Free(intersect->Members, sizeof(PaddingIntersectMember) * intersect->Capacity);
    Class_Delete(intersect);
    *handle = nullptr;
    return 1;
}

// The first range that starts at the offset or ends after it, or -1.
int64_t FindFirst(const PaddingIndex* index, uint64_t offset) {
    // The test below is false for a prefix of the entries and true after it, because IndexMake
    // keeps offsets and maximum ends from falling; the loop finds where it turns true.
    uint32_t low = 0, high = index->Count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const Entry& e = index->Entries[mid];
        // A zero-size range at the offset counts through its Offset, one reaching past the offset
        // through MaxEnd. For ranges {0,10} and {10,5}, offset 8 gives entry 0, offset 10 gives
        // entry 1, and offset 15 gives -1.
        if (e.MaxEnd > offset || e.Offset >= offset)
            high = mid;
        else
            low = mid + 1;
    }
    return low < index->Count ? (int64_t)low : -1;
}

// Appends one piece, doubling the array from 16 slots by copying into a new allocation; a member
// pointer handed out earlier no longer points into the array after such a growth.
void AddPiece(PaddingIntersect* intersect, uint64_t offset, uint32_t size) {
    if (intersect->Count == intersect->Capacity) {
        const uint32_t grown = intersect->Capacity ? intersect->Capacity * 2 : 16;
        // The process stops rather than asking for an array of more than 0x7FFFFFFF bytes.
        ASSERT_MSG((uint64_t)grown * sizeof(PaddingIntersectMember) <= 0x7FFFFFFF, "Too many padding pieces (%u)",
                   grown);
        auto* members = static_cast<PaddingIntersectMember*>(Memory_Alloc(sizeof(PaddingIntersectMember) * grown));
        if (intersect->Count) memcpy(members, intersect->Members, sizeof(PaddingIntersectMember) * intersect->Count);
        if (intersect->Members) Memory_Free(intersect->Members, sizeof(PaddingIntersectMember) * intersect->Capacity);
        intersect->Members = members;
        intersect->Capacity = grown;
    }
    intersect->Members[intersect->Count++] = PaddingIntersectMember{offset, size};
    intersect->TotalSize += size;
}

} // namespace

// ---- Table --------------------------------------------------------------------------------------

CLASS_BASICS(Padding, Padding, PADDING_CLASS_ID)

int64_t Padding_Create(Padding** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    Padding* padding = Class_New(Padding, PADDING_CLASS_ID, DeletePadding);
    ManifestRows_Create(&padding->Rows, kRecordsPerChunk);
    *handle = padding;
    return 1;
}

int64_t Padding_Reset(Padding* padding) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ManifestRows_Reset(&padding->Rows);
    return 1;
}

// Takes one scanned value of the "pad" list; the path's second part names the row and its third
// the field, and only the scalar fields "offset" and "size" are stored.
int64_t Padding_MemberAddByValue(Padding* padding, const char* path, uint32_t type, const char* text, int32_t length,
                                 uint32_t* error) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ASSERT_POINTER(path);
    if (error) *error = 0;
    if (!text || length < 0) length = 0;
    const ManifestPath p = ManifestPath_Split(path);
    // A path of one part names the list itself and holds no row.
    if (p.Count < 2) return 1;
    // The row is fetched before depth and type are tested, so deeper or non-scalar values fetch it
    // too and are then ignored.
    PaddingMember* m = ManifestRows_At(&padding->Rows, p.Part[1]);
    if (p.Count != 3 || !ManifestValue_IsScalar(type)) return 1;
    // Values go in unchecked, a negative or huge size included; Padding_IndexMake is where they
    // are judged.
    if (ManifestText_Is(p.Part[2], "offset"))
        m->Offset = (uint64_t)ManifestText_ToInt64(text, length);
    else if (ManifestText_Is(p.Part[2], "size"))
        m->Size = ManifestText_ToInt64(text, length);
    return 1;
}

int64_t Padding_MemberFlush(Padding* padding) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ManifestRows_Flush(&padding->Rows);
    return 1;
}

int64_t Padding_GetCount(Padding* padding, uint32_t* count) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    return ManifestValue_Out(count, padding->Rows.Count);
}

int64_t Padding_MemberGetFirst(Padding* padding, PaddingMember** member) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ASSERT_POINTER(member);
    *member = padding->Rows.First;
    return *member != nullptr;
}

int64_t Padding_MemberGetNext(Padding* padding, PaddingMember* member, PaddingMember** next) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ASSERT_POINTER(member);
    ASSERT_POINTER(next);
    *next = member->Next;
    return *next != nullptr;
}

int64_t Padding_MemberGetOffset(Padding* padding, PaddingMember* member, uint64_t* offset) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ASSERT_POINTER(member);
    return ManifestValue_Out(offset, member->Offset);
}

int64_t Padding_MemberGetSize(Padding* padding, PaddingMember* member, uint32_t* size) {
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    ASSERT_POINTER(member);
    // The stored size cut to 32 bits; only sizes the index accepts come through the cut unchanged.
    return ManifestValue_Out(size, (uint32_t)member->Size);
}

// ---- Index --------------------------------------------------------------------------------------

int64_t Padding_IndexCreate(PaddingIndex** handle) {
    ASSERT_POINTER(handle);
    *handle = Class_New(PaddingIndex, PADDING_INDEX_CLASS_ID, DeleteIndex);
    return 1;
}

int64_t Padding_IndexRelease(PaddingIndex** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, PADDING_INDEX_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t Padding_IndexReset(PaddingIndex* index) {
    CLASS_CHECK(index, PADDING_INDEX_CLASS_ID);
    index->Count = 0;
    return 1;
}

// Rebuilds the index from the table's rows; answers 0 with an empty index when the entry array
// would pass 0x7FFFFFFF bytes or any row breaks the order or size rules.
int64_t Padding_IndexMake(PaddingIndex* index, Padding* padding) {
    CLASS_CHECK(index, PADDING_INDEX_CLASS_ID);
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    index->Count = 0;
    const uint32_t count = padding->Rows.Count;
    if ((uint64_t)count * sizeof(Entry) > 0x7FFFFFFF) return 0;
    if (count > index->Capacity) {
        if (index->Entries) Memory_Free(index->Entries, sizeof(Entry) * index->Capacity);
        index->Entries = static_cast<Entry*>(Memory_Alloc(sizeof(Entry) * count));
        index->Capacity = count;
    }
    uint32_t n = 0;
    uint64_t maxEnd = 0;
    for (PaddingMember* m = padding->Rows.First; m; m = m->Next, n++) {
        // Each range starts where the ones ahead of it ended or later: padding bytes are distinct
        // bytes of the stream, and ranges that nest would make every span walk over all of them.
        if (m->Offset < maxEnd) break;
        // A negative size, one past 0x7FFFFFFF, or an end past the signed 64-bit limit stops the
        // loop the same way as a range out of order.
        if (m->Size < 0 || m->Size > kMaxRangeSize || m->Offset > kMaxStream - (uint64_t)m->Size) break;
        const uint64_t end = m->Offset + (uint64_t)m->Size;
        if (end > maxEnd) maxEnd = end;
        index->Entries[n] = Entry{m, m->Offset, maxEnd};
    }
    // E.g. ranges {0,10}, {10,5}, {12,4}: the third starts at 12, before the running end 15, so
    // the loop stops at n = 2, which differs from the count 3, and the make answers 0.
    if (n != count) return 0;
    index->Count = count;
    return 1;
}

// The member of the first range that starts at the offset or ends after it, which need not contain
// the offset; null and 0 past the last range or on an empty index.
int64_t Padding_IndexFindByOffset(PaddingIndex* index, uint64_t offset, PaddingMember** member) {
    CLASS_CHECK(index, PADDING_INDEX_CLASS_ID);
    ASSERT_POINTER(member);
    const int64_t at = FindFirst(index, offset);
    *member = at < 0 ? nullptr : index->Entries[at].Member;
    return *member != nullptr;
}

// ---- Intersect ----------------------------------------------------------------------------------

CLASS_BASICS(PaddingIntersect, PaddingIntersect, PADDINGINTERSECT_CLASS_ID)

int64_t PaddingIntersect_Create(PaddingIntersect** handle) {
    ASSERT_POINTER(handle);
    *handle = Class_New(PaddingIntersect, PADDINGINTERSECT_CLASS_ID, DeleteIntersect);
    return 1;
}

int64_t PaddingIntersect_Reset(PaddingIntersect* intersect) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    intersect->Count = 0;
    intersect->TotalSize = 0;
    return 1;
}

// Appends the parts of every indexed range that lie in the inclusive span first to last; the
// padding table is only type-checked, the ranges come from the index.
int64_t PaddingIntersect_Build(PaddingIntersect* intersect, Padding* padding, PaddingIndex* index, uint64_t first,
                               uint64_t last) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    CLASS_CHECK(padding, PADDING_CLASS_ID);
    CLASS_CHECK(index, PADDING_INDEX_CLASS_ID);
    // An inverted span adds nothing and still answers 1, as does a span past every range.
    if (first > last) return 1;
    const int64_t at = FindFirst(index, first);
    if (at < 0) return 1;
    // Only ranges the index accepted are walked: their sizes fit 31 bits and their ends 63.
    for (uint32_t i = (uint32_t)at; i < index->Count; i++) {
        const PaddingMember* m = index->Entries[i].Member;
        // Offsets never fall across the index, so the first range starting past the span ends the
        // walk.
        if (m->Offset > last) break;
        // A zero-size range holds no byte; skipping it also keeps the last-byte sum below from
        // stepping back before its offset.
        if (m->Size == 0) continue;
        const uint64_t low = m->Offset > first ? m->Offset : first;
        const uint64_t rangeLast = m->Offset + (uint64_t)m->Size - 1;
        const uint64_t high = rangeLast < last ? rangeLast : last;
        // E.g. ranges {0,10} and {10,5} with first 8 and last 13 give pieces (8, 2) and (10, 4)
        // and a total of 6.
        if (low <= high) AddPiece(intersect, low, (uint32_t)(high - low + 1));
    }
    return 1;
}

int64_t PaddingIntersect_GetTotalSize(PaddingIntersect* intersect, uint64_t* size) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    return ManifestValue_Out(size, intersect->TotalSize);
}

// The pointer is into the intersect's own array, valid until a Build grows it or the intersect is
// released.
int64_t PaddingIntersect_MemberGetFirst(PaddingIntersect* intersect, PaddingIntersectMember** member) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    ASSERT_POINTER(member);
    *member = intersect->Count ? &intersect->Members[0] : nullptr;
    return *member != nullptr;
}

int64_t PaddingIntersect_MemberGetNext(PaddingIntersect* intersect, PaddingIntersectMember* member,
                                       PaddingIntersectMember** next) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    ASSERT_POINTER(member);
    ASSERT_POINTER(next);
    *next = nullptr;
    ASSERT_MSG(member >= intersect->Members && member < intersect->Members + intersect->Count,
               "Padding piece [0x%p] is not in this intersect", (void*)member);
    // Answers 0 on the last piece; a member from another intersect stops the process at the check
    // above.
    if (member + 1 < intersect->Members + intersect->Count) *next = member + 1;
    return *next != nullptr;
}

int64_t PaddingIntersect_MemberGetOffset(PaddingIntersect* intersect, PaddingIntersectMember* member,
                                         uint64_t* offset) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    ASSERT_POINTER(member);
    return ManifestValue_Out(offset, member->Offset);
}

int64_t PaddingIntersect_MemberGetSize(PaddingIntersect* intersect, PaddingIntersectMember* member, uint32_t* size) {
    CLASS_CHECK(intersect, PADDINGINTERSECT_CLASS_ID);
    ASSERT_POINTER(member);
    return ManifestValue_Out(size, member->Size);
}
