// The piece queue: two bit fields over the manifest's pieces (complete, in flight) and
// per-piece error counts and resume times, handing pieces out through the copy job's callbacks.
#include "repository/fetch_queue.h"

#include <cstdarg>
#include <cstring>

#include "core/runtime/bit_field.h"
#include "core/runtime/class_family.h"
#include "core/runtime/memory.h"
#include "core/runtime/time.h"
#include "repository/meta_file.h"
#include "repository/digest_table.h"
#include "repository/storage_request.h"

struct PieceQueue {
    Class Header;
    ClassPrint Print;
    MetaFile* Manifest;
    BitField* Complete;
    BitField* InFlight;
    // Both tables hold TableSize entries, one for each piece.
    uint32_t* ErrorCount;
    double* ResumeTime;
    int32_t TableSize;
    uint32_t AllowDelta;
    // Pieces handed out before the others, in this order (PieceQueue_SetFirst); FirstNext is the
    // next one to try.
    int32_t* First;
    int32_t FirstCount, FirstNext;
    uint32_t CompleteAnnounced;
    double NextScanTime;
    PieceQueueCallbacks Calls;
};

namespace {

// Scanning again this long after a scan found nothing to issue.
constexpr double kRescanDelay = 1.0;

// A debug line, printed when the log's verbose setting names "PieceQueue".
void Trace(PieceQueue* queue, const char* format, ...) {
    ClassPrint_Prepare(&queue->Print, queue, "PieceQueue", nullptr);
    if (!ClassPrint_IsVerboseLevel(&queue->Print, 0)) return;
    va_list args;
    va_start(args, format);
    ClassPrint_VPrint(&queue->Print, 0, format, args);
    va_end(args);
}

void FreeFirst(PieceQueue* q) {
    if (q->First) Memory_Free(q->First, sizeof(int32_t) * (size_t)q->FirstCount);
    q->First = nullptr;
    q->FirstCount = q->FirstNext = 0;
}

void FreeTables(PieceQueue* q) {
    FreeFirst(q);
    if (q->ErrorCount) Memory_Free(q->ErrorCount, sizeof(uint32_t) * (size_t)q->TableSize);
    if (q->ResumeTime) Memory_Free(q->ResumeTime, sizeof(double) * (size_t)q->TableSize);
    q->ErrorCount = nullptr;
    q->ResumeTime = nullptr;
    q->TableSize = 0;
}

int64_t DeleteHandle(void** handle) {
    PieceQueue* q = static_cast<PieceQueue*>(*handle);
    FreeTables(q);
    BitField_Release(&q->Complete);
    BitField_Release(&q->InFlight);
    if (q->Manifest) MetaFile_Release(&q->Manifest);
    q->Header.ClassId = 0;
    Memory_Free(q, sizeof(PieceQueue));
    *handle = nullptr;
    return 1;
}

void CheckIndex(struct PieceQueue* PieceQueue, int32_t Index) {
    ASSERT_MSG(Index >= 0 && Index < PieceQueue->TableSize, "Index out of range");
}

// A held-back piece is not handed out before its resume time.
bool HeldBack(PieceQueue* q, int32_t index, double now) {
    return index < q->TableSize && now < q->ResumeTime[index];
}

void ReleaseRequest(PieceQueue* q, StorageRequest* request) {
    if (q->Calls.Release) q->Calls.Release(q, q->Calls.User, &request);
}

// The request's first piece is marked complete, or no longer in flight; then the piece ends.
int64_t EndPiece(PieceQueue* q, StorageRequest* request, bool complete) {
    CLASS_CHECK(q, PIECE_QUEUE_CLASS_ID);
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    int32_t index = -1;
    StorageRequest_GetIndexStart(request, &index);
    const bool known = BitField_IsValidRange(q->Complete, index) == 1;
    if (known && complete) BitField_Set(q->Complete, index);
    if (known && !complete) BitField_Clear(q->InFlight, index);
    Trace(q, complete ? "Piece Complete (%d)" : "Piece Queue (%d)", index);
    if (q->Calls.End) q->Calls.End(q, q->Calls.User, request);
    ReleaseRequest(q, request);
    return 1;
}

} // namespace

CLASS_BASICS(PieceQueue, PieceQueue, PIECE_QUEUE_CLASS_ID)

int64_t PieceQueue_Create(PieceQueue** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* q = static_cast<PieceQueue*>(Memory_AllocZero(sizeof(PieceQueue)));
    if (!q) return 0;
    q->Header.ClassId = PIECE_QUEUE_CLASS_ID;
    q->Header.RefCount = 1;
    q->Header.Delete = DeleteHandle;
    Class_GenerateInstanceIdReal(q);
    if (!BitField_Create(&q->Complete) || !BitField_Create(&q->InFlight)) {
        DeleteHandle(reinterpret_cast<void**>(&q));
        return 0;
    }
    *handle = q;
    return 1;
}

int64_t PieceQueue_Reset(PieceQueue* queue) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    FreeTables(queue);
    return 1;
}

int64_t PieceQueue_SetMetaFileHandle(PieceQueue* queue, MetaFile* metaFile) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (metaFile) MetaFile_AddRef(metaFile);
    if (queue->Manifest) MetaFile_Release(&queue->Manifest);
    queue->Manifest = metaFile;
    return 1;
}

int64_t PieceQueue_SetCallbacks(PieceQueue* queue, const PieceQueueCallbacks* callbacks) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(callbacks);
    queue->Calls = *callbacks;
    return 1;
}

#define PIECE_QUEUE_SETTER(Name, Type, Field)                                  \
    int64_t PieceQueue_Set##Name##Callback(PieceQueue* queue, void* user, Type callback) { \
        CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);                              \
        queue->Calls.User = user;                                              \
        queue->Calls.Field = callback;                                         \
        return 1;                                                              \
    }
PIECE_QUEUE_SETTER(RequestAcquire, PieceQueueRequestAcquireFunc, Acquire)
PIECE_QUEUE_SETTER(RequestRelease, PieceQueueRequestReleaseFunc, Release)
PIECE_QUEUE_SETTER(PieceBegin, PieceQueuePieceFunc, Begin)
PIECE_QUEUE_SETTER(PieceEnd, PieceQueuePieceFunc, End)
PIECE_QUEUE_SETTER(Complete, PieceQueueCompleteFunc, Complete)
#undef PIECE_QUEUE_SETTER

int64_t PieceQueue_Configure(PieceQueue* queue, BitField* alreadyComplete, uint32_t allowDelta) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    PieceQueue_Reset(queue);
    queue->CompleteAnnounced = 0;
    queue->AllowDelta = allowDelta;
    queue->NextScanTime = 0;
    // Nothing is sized without a manifest or piece table.
    int32_t total = 0;
    PieceList* list = nullptr;
    if (!queue->Manifest || !MetaFile_GetPieceListHandle(queue->Manifest, &list) || !list ||
        PieceList_GetPieceTotal(list, &total) != 1 || total < 0)
        return 1;
    BitField_SetTotalBits(queue->Complete, total);
    BitField_SetTotalBits(queue->InFlight, total);
    // The same size keeps the bits: a new run starts from none.
    BitField_ClearAll(queue->Complete);
    BitField_ClearAll(queue->InFlight);
    if (alreadyComplete) {
        int32_t bits = 0;
        BitField_GetTotalBits(alreadyComplete, &bits);
        // A field of another size would stop the process in Combine; only its common bits count.
        if (bits == total)
            BitField_Combine(queue->Complete, alreadyComplete);
        else
            for (int32_t i = 0; i < bits && i < total; i++)
                if (BitField_IsSet(alreadyComplete, i)) BitField_Set(queue->Complete, i);
    }
    if (total > 0) {
        queue->ErrorCount = static_cast<uint32_t*>(Memory_AllocZero(sizeof(uint32_t) * (size_t)total));
        queue->ResumeTime = static_cast<double*>(Memory_AllocZero(sizeof(double) * (size_t)total));
        if (!queue->ErrorCount || !queue->ResumeTime) {
            FreeTables(queue);
            return 0;
        }
        queue->TableSize = total;
    }
    return 1;
}

int64_t PieceQueue_Process(PieceQueue* queue) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (PieceQueue_IsComplete(queue)) {
        if (!queue->CompleteAnnounced) {
            queue->CompleteAnnounced = 1;
            Trace(queue, "Complete");
            if (queue->Calls.Complete) queue->Calls.Complete(queue, queue->Calls.User);
        }
        return 1;
    }
    const double now = Time_GetCurrent();
    if (now < queue->NextScanTime) return 1;
    StorageRequest* request = nullptr;
    if (!queue->Calls.Acquire || queue->Calls.Acquire(queue, queue->Calls.User, &request) != 1 || !request) return 1;

    // The pieces to hand out first, each tried once: one done, in flight or waiting to be tried
    // again is left to the scan.
    int32_t found = -1;
    while (found < 0 && queue->FirstNext < queue->FirstCount) {
        const int32_t next = queue->First[queue->FirstNext++];
        if (BitField_IsValidRange(queue->Complete, next) == 1 && BitField_IsClear(queue->Complete, next) == 1 &&
            BitField_IsClear(queue->InFlight, next) == 1 && !HeldBack(queue, next, now))
            found = next;
    }
    // Neither complete nor in flight, found a word at a time: a copy runs through every piece, so a
    // scan bit by bit from the first would cost the square of the pieces.
    if (found < 0)
        for (int32_t from = 0; BitField_GetNextClearInBoth(queue->Complete, queue->InFlight, from, &found) == 1;
             from = found + 1)
            if (!HeldBack(queue, found, now)) break;
    if (found < 0) {
        queue->NextScanTime = now + kRescanDelay;
        ReleaseRequest(queue, request);
        return 1;
    }
    Trace(queue, "Piece Request (%d)", found);
    BitField_Set(queue->InFlight, found);
    StorageRequest_Reset(request);
    StorageRequest_SetMetaFileHandle(request, queue->Manifest);
    StorageRequest_SetIndexStart(request, found);
    const uint32_t errors = found < queue->TableSize ? queue->ErrorCount[found] : 0;
    // A piece that failed once is fetched whole: its delta may be what went wrong.
    StorageRequest_SetAllowVCDiff(request, queue->AllowDelta && errors == 0 ? 1 : 0);
    if (queue->Calls.Begin) queue->Calls.Begin(queue, queue->Calls.User, request);
    return 1;
}

int64_t PieceQueue_SetFirst(PieceQueue* queue, const int32_t* pieces, int32_t count) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    FreeFirst(queue);
    if (count <= 0) return 1;
    queue->First = static_cast<int32_t*>(Memory_Alloc(sizeof(int32_t) * (size_t)count));
    if (!queue->First) return 0;
    memcpy(queue->First, pieces, sizeof(int32_t) * (size_t)count);
    queue->FirstCount = count;
    return 1;
}

int64_t PieceQueue_PieceComplete(PieceQueue* queue, StorageRequest* request) {
    return EndPiece(queue, request, true);
}

int64_t PieceQueue_PieceReturn(PieceQueue* queue, StorageRequest* request) {
    return EndPiece(queue, request, false);
}

int64_t PieceQueue_PieceAgain(PieceQueue* queue, int32_t index) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (BitField_IsValidRange(queue->Complete, index) != 1) return 0;
    // A complete piece stays marked in flight (see PieceQueue_PieceComplete): both go.
    BitField_Clear(queue->Complete, index);
    BitField_Clear(queue->InFlight, index);
    queue->CompleteAnnounced = 0;
    Trace(queue, "Piece Again (%d)", index);
    return 1;
}

int64_t PieceQueue_IsComplete(PieceQueue* queue) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (queue->CompleteAnnounced) return 1;
    if (!queue->Manifest) return 0;
    return BitField_IsFull(queue->Complete) == 1 ? 1 : 0;
}

int64_t PieceQueue_IndexIsComplete(PieceQueue* queue, int32_t index) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (BitField_IsValidRange(queue->Complete, index) != 1) return 0;
    return BitField_IsSet(queue->Complete, index) == 1 ? 1 : 0;
}

int64_t PieceQueue_GetFirstEmpty(PieceQueue* queue, int32_t* index) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(index);
    *index = -1;
    return BitField_GetFirstClear(queue->Complete, index) == 1 ? 1 : 0;
}

int64_t PieceQueue_IndexIsRangeComplete(PieceQueue* queue, int32_t first, int32_t count) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    if (!queue->Manifest) return 0;
    return BitField_IsRangeSet(queue->Complete, first, count) == 1 ? 1 : 0;
}

int64_t PieceQueue_GetPiecesTotal(PieceQueue* queue, int32_t* total) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(total);
    *total = 0;
    return BitField_GetTotalBits(queue->Complete, total);
}

int64_t PieceQueue_GetPiecesComplete(PieceQueue* queue, BitField* except, int32_t* count) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(count);
    *count = 0;
    int32_t total = 0;
    BitField_GetTotalBits(queue->Complete, &total);
    int32_t exceptBits = 0;
    if (except) BitField_GetTotalBits(except, &exceptBits);
    for (int32_t i = 0; i < total; i++)
        if (BitField_IsSet(queue->Complete, i) && !(i < exceptBits && BitField_IsSet(except, i))) (*count)++;
    return 1;
}

int64_t PieceQueue_ErrorCountGet(PieceQueue* queue, int32_t index, uint32_t* count) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(count);
    *count = 0;
    CheckIndex(queue, index);
    *count = queue->ErrorCount[index];
    return 1;
}

int64_t PieceQueue_ErrorCountIncrement(PieceQueue* queue, int32_t index) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    CheckIndex(queue, index);
    queue->ErrorCount[index]++;
    return 1;
}

int64_t PieceQueue_ResumeTimeGet(PieceQueue* queue, int32_t index, double* time) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    ASSERT_POINTER(time);
    *time = 0;
    CheckIndex(queue, index);
    *time = queue->ResumeTime[index];
    return 1;
}

int64_t PieceQueue_ResumeTimeSet(PieceQueue* queue, int32_t index, double time) {
    CLASS_CHECK(queue, PIECE_QUEUE_CLASS_ID);
    CheckIndex(queue, index);
    queue->ResumeTime[index] = time;
    return 1;
}
