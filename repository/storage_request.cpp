// The storage request object: its member list, its page-aligned buffer with counted pointers,
// its fields, the padding stages and the encoders it does not offer.
#include "repository/storage_request.h"

#include <atomic>
#include <cstring>

#include "core/linux/platform_system.h"
#include "core/runtime/bit_field.h"
#include "core/runtime/class_family.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "core/runtime/time.h"
#include "repository/file_list.h"
#include "repository/meta_file.h"
#include "repository/padding.h"
#include "repository/storage_request_internal.h"
#include "repository/vcdiff_decoder.h"

using namespace storage_request_internal;

namespace {

// Members are drawn from the pool in chunks of this many, as StorageRequest_Create sets with
// Pool_SetChunkSize.
constexpr uint32_t kMemberChunk = 5;
// The scratch area is never smaller than this: a request for 10 bytes still gets 1024, so small
// callers reuse one block instead of growing it step by step.
constexpr uint32_t kScratchMinimum = 1024;
// Fallback page size, used by StorageRequest_Alloc when the platform reports no page size or one
// that is not a power of two.
constexpr uint32_t kDefaultPage = 4096;
constexpr uint32_t kNameSize = 4096;

// Gives the print record of the request the class name "StorageRequest"; CLASS_PRINT_FAMILY below
// is passed this function.
void PreparePrint(StorageRequest* request) {
    ClassPrint_Prepare(&request->Print, request, "StorageRequest", nullptr);
}

// The count is a plain int32 field inside the request; atomic_ref lets threads that hold buffer
// pointers change it without a lock around the whole request.
std::atomic_ref<int32_t> RefCount(StorageRequest* request) {
    return std::atomic_ref<int32_t>(request->BufferRefCount);
}

// Frees Allocation rather than Buffer, because Buffer points into Allocation past the alignment
// gap and was never returned by Memory_Alloc itself; all four fields are cleared so a later Alloc
// starts from nothing.
void BufferRelease(StorageRequest* request) {
    if (request->Allocation) Memory_Free(request->Allocation, request->AllocationSize);
    request->Allocation = nullptr;
    request->AllocationSize = 0;
    request->Buffer = nullptr;
    request->BufferSize = 0;
}

// Delete callback of the class, also called by StorageRequest_Create on a half-built request, so
// each field is freed only when set. It aborts first if any buffer pointer is still out. Active
// members are moved to the spare list, and each spare is returned to the pool before the pool
// itself is deleted. Returns 1 and clears the handle.
int64_t DeleteHandle(void** handle) {
    StorageRequest* request = static_cast<StorageRequest*>(*handle);
    AssertNoPointer(request);
    MembersTruncate(request, nullptr);
    while (StorageRequestMember* spare = request->Spare) {
        request->Spare = spare->Next;
        Pool_Free(request->MemberPool, &spare, sizeof(StorageRequestMember));
    }
    if (request->Delta) StorageRequest_Release(&request->Delta);
    if (request->Bits) BitField_Release(&request->Bits);
    if (request->Manifest) MetaFile_Release(&request->Manifest);
    if (request->Decoder) VCDiffDecoder_Release(&request->Decoder);
    if (request->PadInPiece) PaddingIntersect_Release(&request->PadInPiece);
    if (request->PadBefore) PaddingIntersect_Release(&request->PadBefore);
    if (request->InflateReady) inflateEnd(&request->Inflate);
    if (request->MemberPool) Pool_Delete(&request->MemberPool);
    BufferRelease(request);
    if (request->Scratch) Memory_Free(request->Scratch, request->ScratchSize);
    Memory_Free(request, sizeof(StorageRequest));
    *handle = nullptr;
    return 1;
}

// False when either side is null, so a list end counts as a file boundary.
bool SameFile(StorageRequestMember* a, StorageRequestMember* b) { return a && b && a->File == b->File; }

// The list the members' files belong to; null without a manifest.
FileList* MemberList(StorageRequest* request) {
    // Stays null when the manifest gives no file list, so callers compare members without names.
    FileList* list = nullptr;
    if (!request->Manifest || !MetaFile_GetFileListHandle(request->Manifest, &list)) return nullptr;
    return list;
}

// The same slice of a file of the same name (none when a member has no file). Names are compared
// in place, as far as a name buffer of kNameSize would hold them.
bool SameSlice(FileList* listA, StorageRequestMember* a, FileList* listB, StorageRequestMember* b) {
    // Offsets and lengths decide first; names are fetched only when both match.
    if (a->FileOffset != b->FileOffset || a->Length != b->Length) return false;
    const char* nameA = a->File && listA ? FileList_MemberGetNamePtr(listA, a->File) : nullptr;
    const char* nameB = b->File && listB ? FileList_MemberGetNamePtr(listB, b->File) : nullptr;
    // Two members without names match each other; a named one never matches an unnamed one.
    if (!nameA || !nameB) return !nameA && !nameB;
    // At most kNameSize - 1 = 4095 characters are compared, so two names that differ only beyond
    // that count as the same.
    return strncmp(nameA, nameB, kNameSize - 1) == 0;
}
// Like SameFile, a null neighbour makes this false, so the first and last members always open and
// close an index run.
bool SameIndex(StorageRequestMember* a, StorageRequestMember* b) { return a && b && a->Index == b->Index; }

} // namespace

namespace storage_request_internal {

// Any reset or free of the buffer while a pointer from StorageRequest_GetPointerAt is unreleased
// would leave that pointer dangling, so this aborts with the current count instead.
void AssertNoPointer(StorageRequest* request) {
    const int32_t count = RefCount(request).load();
    if (count != 0)
        Debug_AbortInt(__FILE__, __LINE__,
                       "Assertion failed (StorageRequest->BufferRefCount == 0)\n"
                       "Reference to buffer not released before being reset [%d]\n", count);
}

// Grows only: an existing area at least as big is kept. A bigger one is a fresh allocation and the
// old content is not copied. On failure the old area stays in place and false is returned.
bool ScratchReserve(StorageRequest* request, uint32_t size) {
    if (size < kScratchMinimum) size = kScratchMinimum;
    if (request->Scratch && request->ScratchSize >= size) return true;
    // The size must fit in an int32, as the buffer total in StorageRequest_Alloc must.
    if (size > (uint32_t)INT32_MAX) return false;
    uint8_t* grown = static_cast<uint8_t*>(Memory_Alloc(size));
    if (!grown) return false;
    if (request->Scratch) Memory_Free(request->Scratch, request->ScratchSize);
    request->Scratch = grown;
    request->ScratchSize = size;
    return true;
}

// Takes a spare member before asking the pool, so lists rebuilt after a truncation reuse memory.
// Returns null when the pool has none to give.
StorageRequestMember* MemberAppend(StorageRequest* request, FileListMember* file, uint64_t offset,
                                   uint64_t fileOffset, uint32_t index, uint32_t length, uint32_t padding) {
    StorageRequestMember* member = request->Spare;
    if (member)
        request->Spare = member->Next;
    else
        member =
            static_cast<StorageRequestMember*>(Pool_Alloc(request->MemberPool, sizeof(StorageRequestMember)));
    if (!member) return nullptr;
    // Clears the links, Skip and the offsets left over from the member's earlier use; the first
    // member of a list thus starts at buffer offset 0.
    memset(member, 0, sizeof(*member));
    member->File = file;
    member->Offset = offset;
    member->FileOffset = fileOffset;
    member->Index = index;
    member->Length = length;
    member->Padding = padding;
    if (StorageRequestMember* tail = request->Tail) {
        // Each member starts where the one before it ended. Example: a tail at padded offset 0
        // with Length 10 and Padding 6 gives the new member BufferOffset 16 and UnpadBufferOffset
        // 10.
        member->BufferOffset = tail->BufferOffset + tail->Length + tail->Padding;
        member->UnpadBufferOffset = tail->UnpadBufferOffset + tail->Length;
        tail->Next = member;
        member->Previous = tail;
    } else {
        request->Head = member;
    }
    request->Tail = member;
    request->MemberCount++;
    return member;
}

// Drops every member after keep, or the whole list when keep is null; dropped members go onto the
// spare list, which is linked by Next only, and MemberCount falls by one for each.
void MembersTruncate(StorageRequest* request, StorageRequestMember* keep) {
    StorageRequestMember* member = keep ? keep->Next : request->Head;
    while (member) {
        StorageRequestMember* next = member->Next;
        member->Next = request->Spare;
        request->Spare = member;
        request->MemberCount--;
        member = next;
    }
    if (keep) {
        keep->Next = nullptr;
        request->Tail = keep;
    } else {
        request->Head = request->Tail = nullptr;
    }
}

} // namespace storage_request_internal

CLASS_PRINT_FAMILY(StorageRequest, StorageRequest, STORAGE_REQUEST_CLASS_ID, PreparePrint)

int64_t StorageRequest_Create(StorageRequest** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Zeroed memory means every handle starts null, which DeleteHandle relies on when creation
    // fails partway.
    auto* request = static_cast<StorageRequest*>(Memory_AllocZero(sizeof(StorageRequest)));
    if (!request) return 0;
    request->Header.ClassId = STORAGE_REQUEST_CLASS_ID;
    request->Header.RefCount = 1;
    Class_GenerateInstanceIdReal(request);
    Class_SetDeleteCallback(request, &DeleteHandle);
    // The inflate state is made on first use (StorageRequest_GZipInflate): most requests never
    // carry a compressed piece, and each state is a few KB of fresh memory at every sync's start.
    const bool made = VCDiffDecoder_Create(&request->Decoder) && Pool_Create(&request->MemberPool) &&
                      Pool_SetMemorySize(request->MemberPool, sizeof(StorageRequestMember)) &&
                      Pool_SetChunkSize(request->MemberPool, kMemberChunk);
    // A failed decoder or pool setup frees whatever was made and leaves the handle null.
    if (!made) {
        DeleteHandle(reinterpret_cast<void**>(&request));
        return 0;
    }
    // Reset fills in the defaults: the PAD flag set, IndexStart -1, VCDiff allowed and the start
    // time.
    StorageRequest_Reset(request);
    *handle = request;
    return 1;
}

CLASS_BASICS(StorageRequest, StorageRequest, STORAGE_REQUEST_CLASS_ID)

int64_t StorageRequest_Reset(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Aborts while any buffer pointer is out, since the buffer is zeroed below.
    AssertNoPointer(request);
    MembersTruncate(request, nullptr);
    // The delta request is reset along with this one; StorageRequest_SetDeltaRequestHandle refuses
    // a request as its own delta, which would make this recurse without end.
    if (request->Delta) StorageRequest_Reset(request->Delta);
    request->Complete = 0;
    request->AllowVCDiff = 1;
    request->StartTime = Time_GetCurrent();
    // The manifest, bit field, delta link, ErrorCount and the buffer itself persist across a
    // reset; only the buffer content is cleared.
    request->Owner = nullptr;
    request->State = 0;
    request->Flags = STORAGE_REQUEST_FLAG_PAD;
    request->ContentLength = 0;
    request->Length = 0;
    request->IndexStart = -1;
    request->DeltaLoaded = false;
    if (request->Buffer) memset(request->Buffer, 0, request->BufferSize);
    return 1;
}

int64_t StorageRequest_Alloc(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Computed in 64 bits so that Length plus the slack and two pages cannot wrap before the
    // INT32_MAX check.
    const uint64_t wanted = (uint64_t)request->Length + STORAGE_REQUEST_SLACK;
    int32_t reported = 0;
    // The alignment mask below needs a power of two: 4096 & 4095 is 0, so 4096 is accepted.
    const bool sound = Platform_GetPageSize(&reported) && reported > 0 && (reported & (reported - 1)) == 0;
    const uint32_t page = sound ? (uint32_t)reported : kDefaultPage;
    // Two pages over the wanted size: at most page - 1 bytes go to alignment, which still leaves
    // room for the whole buffer after it.
    const uint64_t total = wanted + 2ull * page;
    if (total > (uint64_t)INT32_MAX) return 0;
    // An allocation already big enough is reused without realigning; its buffer start keeps its
    // old alignment and only the size and the content change.
    if (request->Buffer && request->AllocationSize >= total) {
        request->BufferSize = (uint32_t)wanted;
        memset(request->Buffer, 0, request->BufferSize);
        return 1;
    }
    // Replacing the buffer would leave the pointers handed out dangling.
    if (RefCount(request).load() != 0) return 0;
    auto* allocation = static_cast<uint8_t*>(Memory_AllocZero(total));
    if (!allocation) return 0;
    BufferRelease(request);
    request->Allocation = allocation;
    request->AllocationSize = (uint32_t)total;
    const uintptr_t address = reinterpret_cast<uintptr_t>(allocation);
    // Rounds up to the next page boundary. Example with page 4096 and an address ending in offset
    // 16: (4096 - 16) & 4095 = 4080 bytes are skipped; an address already aligned gives (4096 - 0)
    // & 4095 = 0.
    request->Buffer = allocation + ((page - (address & (page - 1))) & (page - 1));
    request->BufferSize = (uint32_t)wanted;
    // The buffer is filled whole, a few KB at a time by whichever thread receives the data: its
    // pages are made here in one call rather than one fault at a time there.
    Platform_MemoryPopulate(request->Buffer, request->BufferSize);
    return 1;
}

int64_t StorageRequest_Free(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Refuses and returns 0 while pointers are out; the members and other state stay.
    if (RefCount(request).load() != 0) return 0;
    BufferRelease(request);
    return 1;
}

int64_t StorageRequest_AllocSize(StorageRequest* request, uint32_t* size) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(size);
    *size = request->Length + STORAGE_REQUEST_SLACK;
    return 1;
}

int64_t StorageRequest_GetLength(StorageRequest* request, uint32_t* length) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(length);
    *length = request->Length;
    return 1;
}

int64_t StorageRequest_GetPointerAt(StorageRequest* request, uint32_t offset, uint8_t** pointer) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(pointer);
    *pointer = nullptr;
    // An offset equal to BufferSize is allowed and yields a pointer to the buffer's end.
    if (!request->Buffer || offset > request->BufferSize) return 0;
    // Each pointer handed out counts once; it must be paired with StorageRequest_ReleasePointer
    // before the buffer can be reset, replaced or freed.
    RefCount(request).fetch_add(1);
    *pointer = request->Buffer + offset;
    return 1;
}

int64_t StorageRequest_GetPointer(StorageRequest* request, uint8_t** pointer) {
    return StorageRequest_GetPointerAt(request, 0, pointer);
}

int64_t StorageRequest_ReleasePointer(StorageRequest* request, uint8_t** pointer) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(pointer);
    // A null pointer is not counted down, so releasing the same variable twice decrements only
    // once.
    if (!*pointer) return 0;
    *pointer = nullptr;
    RefCount(request).fetch_sub(1);
    return 1;
}

// Validates the request class and that the member argument is non-null.
#define MEMBER_CHECK(request, member)                                                          \
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);                                            \
    ASSERT_POINTER(member)

int64_t StorageRequest_MemberGetFirst(StorageRequest* request, StorageRequestMember** member) {
    MEMBER_CHECK(request, member);
    *member = request->Head;
    // Returns 1 only when a member was found; an empty list gives 0 and null.
    return *member != nullptr;
}

int64_t StorageRequest_MemberGetNext(StorageRequest* request, StorageRequestMember* member,
                                     StorageRequestMember** next) {
    MEMBER_CHECK(request, member);
    ASSERT_POINTER(next);
    *next = member->Next;
    return *next != nullptr;
}

int64_t StorageRequest_MemberGetLast(StorageRequest* request, StorageRequestMember** member) {
    MEMBER_CHECK(request, member);
    *member = request->Tail;
    return *member != nullptr;
}

// The member goes to the spares, as the members a truncation drops do.
int64_t StorageRequest_MemberRemove(StorageRequest* request, StorageRequestMember** handle) {
    ASSERT_POINTER(handle);
    StorageRequestMember* member = *handle;
    MEMBER_CHECK(request, member);
    if (member->Previous) member->Previous->Next = member->Next;
    else request->Head = member->Next;
    if (member->Next) member->Next->Previous = member->Previous;
    else request->Tail = member->Previous;
    request->MemberCount--;
    member->Previous = nullptr;
    member->Next = request->Spare;
    request->Spare = member;
    *handle = nullptr;
    return 1;
}

int64_t StorageRequest_MemberGetCount(StorageRequest* request, uint32_t* count) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(count);
    *count = request->MemberCount;
    return 1;
}

// Each getter validates both arguments, copies one member field and returns 1.
#define MEMBER_FIELD_GETTER(Name, Type, field)                                                 \
    int64_t StorageRequest_Member##Name(StorageRequest* request, StorageRequestMember* member, Type* value) { \
        MEMBER_CHECK(request, member);                                                         \
        ASSERT_POINTER(value);                                                                 \
        *value = member->field;                                                                \
        return 1;                                                                              \
    }

MEMBER_FIELD_GETTER(GetIndex, uint32_t, Index)
MEMBER_FIELD_GETTER(GetFileListMemberHandle, FileListMember*, File)
MEMBER_FIELD_GETTER(GetOffset, uint64_t, Offset)
MEMBER_FIELD_GETTER(GetFileOffset, uint64_t, FileOffset)
MEMBER_FIELD_GETTER(GetLength, uint32_t, Length)
MEMBER_FIELD_GETTER(GetPadding, uint32_t, Padding)
MEMBER_FIELD_GETTER(GetBufferOffset, uint32_t, BufferOffset)
MEMBER_FIELD_GETTER(GetUnpadBufferOffset, uint32_t, UnpadBufferOffset)
MEMBER_FIELD_GETTER(GetSkip, uint32_t, Skip)

int64_t StorageRequest_MemberSetSkip(StorageRequest* request, StorageRequestMember* member, uint32_t skip) {
    MEMBER_CHECK(request, member);
    member->Skip = skip;
    return 1;
}

// True for the first member and for any member whose Index differs from the one before it.
int64_t StorageRequest_MemberIsIndexFirst(StorageRequest* request, StorageRequestMember* member) {
    MEMBER_CHECK(request, member);
    return !SameIndex(member->Previous, member);
}

int64_t StorageRequest_MemberIsIndexLast(StorageRequest* request, StorageRequestMember* member) {
    MEMBER_CHECK(request, member);
    return !SameIndex(member->Next, member);
}

// Files are compared by handle, not by name, unlike StorageRequest_MemberCompare.
int64_t StorageRequest_MemberIsFileFirst(StorageRequest* request, StorageRequestMember* member) {
    MEMBER_CHECK(request, member);
    return !SameFile(member->Previous, member);
}

int64_t StorageRequest_MemberIsFileLast(StorageRequest* request, StorageRequestMember* member) {
    MEMBER_CHECK(request, member);
    return !SameFile(member->Next, member);
}

// Each member's name comes from its own request's manifest, so members of two requests built from
// different file lists can still match by name.
int64_t StorageRequest_MemberCompare(StorageRequest* requestA, StorageRequestMember* memberA,
                                     StorageRequest* requestB, StorageRequestMember* memberB) {
    MEMBER_CHECK(requestA, memberA);
    MEMBER_CHECK(requestB, memberB);
    return SameSlice(MemberList(requestA), memberA, MemberList(requestB), memberB);
}

int64_t StorageRequest_GetIndexRange(StorageRequest* request, int32_t* lowest, int32_t* highest) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(lowest);
    ASSERT_POINTER(highest);
    *lowest = *highest = 0;
    // An empty list reports 0 for both bounds and returns 0, which a caller can tell apart from a
    // real range.
    if (!request->Head) return 0;
    uint32_t low = UINT32_MAX, high = 0;
    // The whole list is scanned, so the range holds even when indices are not in order.
    for (StorageRequestMember* m = request->Head; m; m = m->Next) {
        if (m->Index < low) low = m->Index;
        if (m->Index > high) high = m->Index;
    }
    *lowest = (int32_t)low;
    *highest = (int32_t)high;
    return 1;
}

int64_t StorageRequest_Compare(StorageRequest* a, StorageRequest* b) {
    CLASS_CHECK(a, STORAGE_REQUEST_CLASS_ID);
    CLASS_CHECK(b, STORAGE_REQUEST_CLASS_ID);
    // Requests with different member counts differ; otherwise members are compared pairwise in
    // list order, and the first mismatch returns 0.
    if (a->MemberCount != b->MemberCount) return 0;
    FileList* listA = MemberList(a);
    FileList* listB = MemberList(b);
    for (StorageRequestMember *x = a->Head, *y = b->Head; x && y; x = x->Next, y = y->Next)
        if (!SameSlice(listA, x, listB, y)) return 0;
    return 1;
}

// Getter and setter bodies for plain request fields; each validates the request and returns 1.
#define REQUEST_GETTER(Name, Type, field)                                                      \
    int64_t StorageRequest_Get##Name(StorageRequest* request, Type* value) {                   \
        CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);                                        \
        ASSERT_POINTER(value);                                                                 \
        *value = request->field;                                                               \
        return 1;                                                                              \
    }
#define REQUEST_SETTER(Name, Type, field)                                                      \
    int64_t StorageRequest_Set##Name(StorageRequest* request, Type value) {                    \
        CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);                                        \
        request->field = value;                                                                \
        return 1;                                                                              \
    }

REQUEST_GETTER(ContentLength, uint32_t, ContentLength)
REQUEST_SETTER(ContentLength, uint32_t, ContentLength)
REQUEST_GETTER(IndexStart, int32_t, IndexStart)
REQUEST_SETTER(IndexStart, int32_t, IndexStart)
REQUEST_GETTER(MetaFileHandle, MetaFile*, Manifest)
REQUEST_GETTER(StorageHandle, Storage*, Owner)
REQUEST_SETTER(StorageHandle, Storage*, Owner)
REQUEST_GETTER(DeltaRequestHandle, StorageRequest*, Delta)
REQUEST_GETTER(BitFieldHandle, BitField*, Bits)
REQUEST_GETTER(AllowVCDiff, uint32_t, AllowVCDiff)
REQUEST_SETTER(AllowVCDiff, uint32_t, AllowVCDiff)
REQUEST_GETTER(Complete, uint32_t, Complete)
REQUEST_SETTER(Complete, uint32_t, Complete)
REQUEST_GETTER(State, uint32_t, State)
REQUEST_SETTER(State, uint32_t, State)
REQUEST_GETTER(StartTime, double, StartTime)
REQUEST_GETTER(ErrorCount, uint32_t, ErrorCount)
REQUEST_SETTER(ErrorCount, uint32_t, ErrorCount)

int64_t StorageRequest_AddContentLength(StorageRequest* request, uint32_t length) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Unsigned addition: a total past UINT32_MAX wraps around.
    request->ContentLength += length;
    return 1;
}

int64_t StorageRequest_HasFlag(StorageRequest* request, uint32_t flag) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // True when any bit of flag is set.
    return (request->Flags & flag) != 0;
}

int64_t StorageRequest_SetFlags(StorageRequest* request, uint32_t flags) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    request->Flags = flags;
    return 1;
}

int64_t StorageRequest_IncrementErrorCount(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    request->ErrorCount++;
    return 1;
}

int64_t StorageRequest_SetMetaFileHandle(StorageRequest* request, MetaFile* metaFile) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // The new handle gains a reference before the old one loses its own, so passing the handle
    // already held does not free it in between. The bit field and delta setters follow the same
    // order.
    if (metaFile) MetaFile_AddRef(metaFile);
    if (request->Manifest) MetaFile_Release(&request->Manifest);
    request->Manifest = metaFile;
    return 1;
}

int64_t StorageRequest_SetBitFieldHandle(StorageRequest* request, BitField* field) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    if (field) BitField_AddRef(field);
    if (request->Bits) BitField_Release(&request->Bits);
    request->Bits = field;
    return 1;
}

int64_t StorageRequest_SetDeltaRequestHandle(StorageRequest* request, StorageRequest* delta) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Refuses the request itself as its delta.
    if (delta == request) return 0;
    if (delta) StorageRequest_AddRef(delta);
    if (request->Delta) StorageRequest_Release(&request->Delta);
    request->Delta = delta;
    return 1;
}

// Padding sits in the buffer only between the slices; moving data towards the padded layout
// runs from the last member so that no slice overwrites one not yet moved, and back from the
// first for the same reason.
int64_t StorageRequest_PadInflate(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Already padded: nothing to move.
    if (request->Flags & STORAGE_REQUEST_FLAG_PAD) return 1;
    uint64_t total = 0;
    // The padded total must fit in the buffer before any byte moves; a request without members
    // passes even without a buffer.
    for (StorageRequestMember* m = request->Head; m; m = m->Next) total += (uint64_t)m->Length + m->Padding;
    if (request->Head && (!request->Buffer || total > request->BufferSize)) return 0;
    // Example: A (Length 10, Padding 6) and B (Length 5, Padding 3). B moves first from 10 to 16,
    // with 21..23 zeroed; then A stays at 0 and 10..15 are zeroed. Going forward would zero 10..15
    // before B had left it.
    for (StorageRequestMember* m = request->Tail; m; m = m->Previous) {
        memmove(request->Buffer + m->BufferOffset, request->Buffer + m->UnpadBufferOffset, m->Length);
        memset(request->Buffer + m->BufferOffset + m->Length, 0, m->Padding);
    }
    // ContentLength becomes the padded total, 24 in that example.
    request->ContentLength = (uint32_t)total;
    request->Flags |= STORAGE_REQUEST_FLAG_PAD;
    return 1;
}

int64_t StorageRequest_PadDeflate(StorageRequest* request) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    // Already unpadded: nothing to move.
    if (!(request->Flags & STORAGE_REQUEST_FLAG_PAD)) return 1;
    uint64_t padded = 0, data = 0;
    for (StorageRequestMember* m = request->Head; m; m = m->Next) {
        padded += (uint64_t)m->Length + m->Padding;
        data += m->Length;
    }
    if (request->Head && (!request->Buffer || padded > request->BufferSize)) return 0;
    // Forward order: each slice moves to a lower or equal offset. In the example above, B moves
    // from 16 back to 10 after A, whose offset does not change.
    for (StorageRequestMember* m = request->Head; m; m = m->Next)
        memmove(request->Buffer + m->UnpadBufferOffset, request->Buffer + m->BufferOffset, m->Length);
    // Clears the tail the padded layout used, bytes 15..23 in the example, so stale data does not
    // remain past the content.
    if (request->Buffer) memset(request->Buffer + data, 0, (size_t)(padded - data));
    request->ContentLength = (uint32_t)data;
    request->Flags &= ~(uint32_t)STORAGE_REQUEST_FLAG_PAD;
    return 1;
}

namespace {

// Content already in the encoding passes; anything else is refused with the reason.
int64_t NotOffered(StorageRequest* request, uint32_t flag, const char* text, const char** reason) {
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    const bool encoded = (request->Flags & flag) != 0;
    if (reason) *reason = encoded ? nullptr : text;
    return encoded ? 1 : 0;
}

} // namespace

// Passes only when the content already carries the GZip flag; otherwise returns 0 with the refusal
// text.
int64_t StorageRequest_GZipDeflate(StorageRequest* request, const char** reason) {
    return NotOffered(request, STORAGE_REQUEST_FLAG_GZIP, "GZip deflate not implemeted", reason);
}

// Passes only when the content already carries the AES256 flag; otherwise returns 0 with the
// refusal text.
int64_t StorageRequest_AESEncrypt(StorageRequest* request, const char** reason) {
    return NotOffered(request, STORAGE_REQUEST_FLAG_AES256, "AES encrypt not implemeted", reason);
}
