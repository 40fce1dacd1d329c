// The file table of a content manifest and its index. Records come from a pool in chunks of 50
// and their texts from a string pool, so that a manifest of many files allocates in chunks.
#include "repository/file_list.h"

#include <algorithm>
#include <cstring>

#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "core/runtime/string.h"
#include "repository/manifest_value.h"
#include "repository/name_index.h"
#include "repository/padding.h"

struct FileListMember {
    uint32_t Flags;
    uint32_t Attributes;
    char* Name;
    char* Link;
    double ModifiedTime;
    int64_t Padding;
    uint64_t Size;
    uint64_t Offset;
    FileListMember* Next;
};

struct FileList {
    Class Header;
    ManifestRows<FileListMember> Rows;
    Pool* Strings;
};

namespace {

constexpr uint32_t kRecordsPerChunk = 50;
constexpr uint32_t kStringChunkBytes = 4096;
// No path is this long; a text past it is not kept (a file without its name fails the index)
// rather than asked of the string pool, whose chunks stop below 2 GiB.
constexpr int32_t kMaxText = 1 << 20;
// Paddings and offsets are kept below these: a file's padding is a 32-bit count and the stream
// must stay addressable with signed 64-bit offsets.
constexpr int64_t kMaxPadding = 0x7FFFFFFF;
constexpr uint64_t kMaxStream = 0x7FFFFFFFFFFFFFFFull;

struct Entry {
    FileListMember* Member;
    uint64_t Offset;
    uint64_t Size;
    uint64_t Padding;
};

int64_t DeleteList(void** handle) {
    FileList* list = static_cast<FileList*>(*handle);
    Pool_Delete(&list->Rows.Records);
    Pool_Delete(&list->Strings);
    Class_Delete(list);
    *handle = nullptr;
    return 1;
}

char* KeepText(FileList* list, const char* text, int32_t length) {
    char* copy = static_cast<char*>(Pool_Alloc(list->Strings, (uint32_t)length + 1));
    if (length > 0) memcpy(copy, text, (size_t)length);
    copy[length] = 0;
    return copy;
}

} // namespace

struct FileListIndex {
    Class Header;
    Entry* Entries;
    uint32_t Count;
    uint32_t Capacity;
    NameIndex Names; // name (the record's own text, case ignored) -> entry number
    uint64_t TotalLength;
    uint64_t TotalPadding;
    uint64_t DataEnd;
    bool NamesBuilt;
    // No two entries' names are equal without regard to case: a name names one entry at most.
    bool NamesDistinct;
};

namespace {

int64_t DeleteIndex(void** handle) {
    FileListIndex* index = static_cast<FileListIndex*>(*handle);
    if (index->Entries) Memory_Free(index->Entries, sizeof(Entry) * index->Capacity);
    NameIndex_Free(&index->Names);
    Class_Delete(index);
    *handle = nullptr;
    return 1;
}

void ClearIndex(FileListIndex* index) {
    index->Count = 0;
    index->TotalLength = 0;
    index->TotalPadding = 0;
    index->DataEnd = 0;
    // Lookups by name see only the entries laid out: none until the next build.
    index->NamesBuilt = false;
    index->NamesDistinct = false;
}

const char* EntryName(void* context, uint32_t number) {
    return static_cast<FileListIndex*>(context)->Entries[number].Member->Name;
}

// The padding of a non-empty file that starts at `start`: the sizes of the ranges that touch its
// span, the span growing with each one. False when no range lies at or after the start, or when
// the sum passes a 32-bit count.
bool PaddingFromRanges(Padding* padding, PaddingIndex* paddingIndex, uint64_t start, uint64_t size,
                       int64_t* result) {
    *result = 0;
    PaddingMember* range = nullptr;
    if (!Padding_IndexFindByOffset(paddingIndex, start, &range)) return false;
    int64_t p = 0;
    const int64_t s = (int64_t)start;
    for (; range; Padding_MemberGetNext(padding, range, &range)) {
        uint64_t offset = 0;
        uint32_t rangeSize = 0;
        Padding_MemberGetOffset(padding, range, &offset);
        Padding_MemberGetSize(padding, range, &rangeSize);
        const int64_t e = s + (int64_t)size + p;
        const int64_t off = (int64_t)offset;
        const int64_t last = off + (int64_t)rangeSize - 1;
        if (std::max(s, off) <= std::min(e, last)) {
            p += rangeSize;
            if (p > kMaxPadding) return false;
        } else if (e < last) {
            break;
        }
    }
    *result = p;
    return true;
}

// Entry `found` with its offset and place in stream order, or none, 0 and 0 when there is no such
// entry.
int64_t Found(const FileListIndex* index, uint32_t found, FileListMember** member, uint64_t* fileOffset,
              uint32_t* at) {
    ASSERT_POINTER(member);
    const bool ok = found < index->Count;
    *member = ok ? index->Entries[found].Member : nullptr;
    if (fileOffset) *fileOffset = ok ? index->Entries[found].Offset : 0;
    if (at) *at = ok ? found : 0;
    return ok;
}

int64_t CopyField(const char* text, uint32_t present, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    if (size > 0) buffer[0] = 0;
    if (!present || !text) return 0;
    String_CopyLength(buffer, text, size);
    return 1;
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

CLASS_BASICS(FileList, FileList, FILELIST_CLASS_ID)

int64_t FileList_Create(FileList** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* list = Class_New(FileList, FILELIST_CLASS_ID, DeleteList);
    ManifestRows_Create(&list->Rows, kRecordsPerChunk);
    Pool_Create(&list->Strings);
    Pool_SetChunkSize(list->Strings, 1);
    Pool_SetStringMode(list->Strings, 1);
    Pool_SetMemorySize(list->Strings, kStringChunkBytes);
    *handle = list;
    return 1;
}

int64_t FileList_Reset(FileList* list) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ManifestRows_Reset(&list->Rows);
    Pool_Reset(list->Strings);
    return 1;
}

// ---- Filling ------------------------------------------------------------------------------------

int64_t FileList_MemberAddByValue(FileList* list, const char* path, uint32_t type, const char* text, int32_t length,
                                  uint32_t* error) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (error) *error = 0;
    if (!text || length < 0) length = 0;
    const ManifestPath p = ManifestPath_Split(path);
    if (p.Count < 2) return 1;
    FileListMember* m = ManifestRows_At(&list->Rows, p.Part[1]);
    // Only a field's own scalar is taken: deeper values and containers are not fields.
    if (p.Count != 3 || !ManifestValue_IsScalar(type)) return 1;
    const std::string_view key = p.Part[2];
    const bool name = ManifestText_Is(key, "name");
    if (name || ManifestText_Is(key, "link")) {
        if (length > kMaxText) return 1;
        (name ? m->Name : m->Link) = KeepText(list, text, length);
        m->Flags |= name ? FILELIST_FLAG_NAME : FILELIST_FLAG_LINK;
    } else if (ManifestText_Is(key, "mtime")) {
        m->ModifiedTime = String_AtoFLength(text, (size_t)length);
        m->Flags |= FILELIST_FLAG_MODIFIED_TIME;
    } else if (ManifestText_Is(key, "attr")) {
        m->Attributes = (uint32_t)ManifestText_ToInt64(text, length);
        m->Flags |= FILELIST_FLAG_ATTRIBUTES;
    } else if (ManifestText_Is(key, "pad")) {
        // Kept whole, so that a value no 32-bit count holds is seen by the index rather than wrapped.
        m->Padding = ManifestText_ToInt64(text, length);
        m->Flags |= FILELIST_FLAG_PADDING;
    } else if (ManifestText_Is(key, "size")) {
        m->Size = (uint64_t)ManifestText_ToInt64(text, length);
        m->Flags |= FILELIST_FLAG_SIZE;
    }
    return 1;
}

int64_t FileList_MemberFlush(FileList* list) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ManifestRows_Flush(&list->Rows);
    return 1;
}

// ---- Records ------------------------------------------------------------------------------------

int64_t FileList_GetCount(FileList* list, uint32_t* count) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    return ManifestValue_Out(count, list->Rows.Count);
}

int64_t FileList_MemberGetFirst(FileList* list, FileListMember** member) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    *member = list->Rows.First;
    return *member != nullptr;
}

int64_t FileList_MemberGetNext(FileList* list, FileListMember* member, FileListMember** next) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    ASSERT_POINTER(next);
    *next = member->Next;
    return *next != nullptr;
}

int64_t FileList_MemberGetFlags(FileList* list, FileListMember* member, uint32_t* flags) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    return ManifestValue_Out(flags, member->Flags);
}

int64_t FileList_MemberGetName(FileList* list, FileListMember* member, char* buffer, int32_t size) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    return CopyField(member->Name, member->Flags & FILELIST_FLAG_NAME, buffer, size);
}

int64_t FileList_MemberGetLink(FileList* list, FileListMember* member, char* buffer, int32_t size) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    return CopyField(member->Link, member->Flags & FILELIST_FLAG_LINK, buffer, size);
}

const char* FileList_MemberGetNamePtr(FileList* list, FileListMember* member) {
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    ASSERT_POINTER(member);
    return (member->Flags & FILELIST_FLAG_NAME) ? member->Name : nullptr;
}

#define FILELIST_FIELD_GETTER(Name, Type, Field, Flag)                                         \
    int64_t FileList_MemberGet##Name(FileList* list, FileListMember* member, Type* value) {    \
        CLASS_CHECK(list, FILELIST_CLASS_ID);                                                  \
        ASSERT_POINTER(member);                                                                \
        ASSERT_POINTER(value);                                                                 \
        *value = 0;                                                                            \
        if (!(member->Flags & (Flag))) return 0;                                               \
        *value = member->Field;                                                                \
        return 1;                                                                              \
    }

FILELIST_FIELD_GETTER(Size, uint64_t, Size, FILELIST_FLAG_SIZE)
FILELIST_FIELD_GETTER(Padding, int64_t, Padding, FILELIST_FLAG_PADDING)
FILELIST_FIELD_GETTER(ModifiedTime, double, ModifiedTime, FILELIST_FLAG_MODIFIED_TIME)
FILELIST_FIELD_GETTER(Attributes, uint32_t, Attributes, FILELIST_FLAG_ATTRIBUTES)
FILELIST_FIELD_GETTER(Offset, uint64_t, Offset, FILELIST_FLAG_OFFSET)

// ---- Index --------------------------------------------------------------------------------------

int64_t FileList_IndexCreate(FileListIndex** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* index = Class_New(FileListIndex, FILELIST_INDEX_CLASS_ID, DeleteIndex);
    NameIndex_Init(&index->Names, true, EntryName, index);
    *handle = index;
    return 1;
}

int64_t FileList_IndexRelease(FileListIndex** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, FILELIST_INDEX_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t FileList_IndexReset(FileListIndex* index) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    ClearIndex(index);
    return 1;
}

int64_t FileList_IndexMake(FileListIndex* index, FileList* list, Padding* padding, PaddingIndex* paddingIndex) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    CLASS_CHECK(list, FILELIST_CLASS_ID);
    if (padding) CLASS_CHECK(paddingIndex, PADDING_INDEX_CLASS_ID);
    ClearIndex(index);
    const uint32_t count = list->Rows.Count;
    if ((uint64_t)count * sizeof(Entry) > 0x7FFFFFFF || count > kNameIndexMaxNames) return 0;
    if (count > index->Capacity) {
        if (index->Entries) Memory_Free(index->Entries, sizeof(Entry) * index->Capacity);
        index->Entries = static_cast<Entry*>(Memory_Alloc(sizeof(Entry) * count));
        index->Capacity = count;
    }
    uint64_t offset = 0;
    uint32_t n = 0;
    for (FileListMember* m = list->Rows.First; m; m = m->Next, n++) {
        if (!(m->Flags & FILELIST_FLAG_NAME) || !m->Name) break;
        const uint64_t size = (m->Flags & FILELIST_FLAG_SIZE) ? m->Size : 0;
        if (size > kMaxStream - offset) break;
        int64_t pad = 0;
        if (!padding) {
            pad = (m->Flags & FILELIST_FLAG_PADDING) ? m->Padding : 0;
            if (pad < 0 || pad > kMaxPadding) break;
        } else {
            // An empty file has no padding: no range is asked of it.
            if (size > 0 && !PaddingFromRanges(padding, paddingIndex, offset, size, &pad)) break;
            m->Padding = pad;
            m->Flags |= FILELIST_FLAG_PADDING;
        }
        if ((uint64_t)pad > kMaxStream - offset - size) break;
        m->Offset = offset;
        m->Flags |= FILELIST_FLAG_OFFSET;
        index->Entries[n] = Entry{m, offset, size, (uint64_t)pad};
        index->TotalLength += size;
        index->TotalPadding += (uint64_t)pad;
        if (size > 0) index->DataEnd = offset + size;
        offset += size + (uint64_t)pad;
        index->Count = n + 1;
    }
    // Where names repeat, the entry kept is the first in stream order.
    uint32_t duplicate = count;
    if (n != count || !NameIndex_Build(&index->Names, count, &duplicate)) {
        ClearIndex(index);
        return 0;
    }
    index->NamesBuilt = true;
    index->NamesDistinct = duplicate == count;
    return 1;
}

int64_t FileList_IndexFindByOffset(FileListIndex* index, uint64_t offset, FileListMember** member,
                                   uint64_t* fileOffset, uint32_t* at) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    // The first entry whose span holds the offset or that starts at it. Spans follow each other, so
    // the condition, once true, stays true for every later entry.
    uint32_t low = 0, high = index->Count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const Entry& e = index->Entries[mid];
        if (e.Offset == offset || e.Offset + e.Size + e.Padding > offset)
            high = mid;
        else
            low = mid + 1;
    }
    return Found(index, low, member, fileOffset, at);
}

int64_t FileList_IndexPrefetch(FileListIndex* index, uint32_t at, uint64_t last) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    for (uint32_t n = 0; at < index->Count && n < kFileListPrefetchMost && index->Entries[at].Offset <= last;
         at++, n++) {
        // A record may straddle two cache lines.
        const char* record = reinterpret_cast<const char*>(index->Entries[at].Member);
        __builtin_prefetch(record);
        __builtin_prefetch(record + sizeof(FileListMember) - 1);
    }
    return 1;
}

int64_t FileList_IndexFindByName(FileListIndex* index, const char* name, FileListMember** member,
                                 uint64_t* fileOffset, uint32_t* at) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    ASSERT_POINTER(name);
    uint32_t found = 0;
    if (!index->NamesBuilt || !NameIndex_Find(&index->Names, name, &found)) found = index->Count;
    return Found(index, found, member, fileOffset, at);
}

int64_t FileList_IndexFindByNameNear(FileListIndex* index, const char* name, uint32_t hint,
                                     FileListMember** member, uint32_t* at) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    ASSERT_POINTER(name);
    // With distinct names the one entry that holds the very name is the one a lookup finds. Every
    // entry laid out has a name: the layout stops at a file without one.
    if (index->NamesBuilt && index->NamesDistinct && hint < index->Count &&
        strcmp(index->Entries[hint].Member->Name, name) == 0)
        return Found(index, hint, member, nullptr, at);
    return FileList_IndexFindByName(index, name, member, nullptr, at);
}

int64_t FileList_IndexGetMemberAt(FileListIndex* index, uint32_t at, FileListMember** member) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    return Found(index, at, member, nullptr, nullptr);
}

int64_t FileList_IndexGetCount(FileListIndex* index, uint32_t* count) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    return ManifestValue_Out(count, index->Count);
}

int64_t FileList_IndexGetTotalLength(FileListIndex* index, uint64_t* length) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    return ManifestValue_Out(length, index->TotalLength);
}

int64_t FileList_IndexGetTotalPadding(FileListIndex* index, uint64_t* padding) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    return ManifestValue_Out(padding, index->TotalPadding);
}

int64_t FileList_IndexGetDataEnd(FileListIndex* index, uint64_t* end) {
    CLASS_CHECK(index, FILELIST_INDEX_CLASS_ID);
    return ManifestValue_Out(end, index->DataEnd);
}
