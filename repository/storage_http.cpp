// The HTTP storage backends. A Get arrives on the I/O worker, takes a request slot on the owner
// thread (the storage's event queue), and its WebGetRequest is prepared and filed in the HTTP pool
// on the main thread, which alone touches a request the pool may hold; the pool's callbacks copy
// the body straight into the storage request's buffer and the result travels back to the owner
// thread. A Get of a whole request makes that trip once: its slot walks the request's members one
// after another on the main thread. A slot's busy mark is taken exactly once, by the completion or
// by shutdown.
#include "repository/storage_http.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/formats/url.h"
#include "core/linux/platform_error.h"
#include "core/runtime/app_config_keys.h"
#include "core/runtime/class.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/memory.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/thread.h"
#include "core/web/web_get.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_pool.h"
#include "core/web/web_get_request.h"
#include "repository/file_list.h"
#include "repository/linux/storage_file_os.h"
#include "repository/linux/storage_spool_os.h"
#include "repository/meta_file.h"
#include "repository/storage.h"
#include "repository/storage_request.h"
#include "workflow/workflow_app.h"

struct StorageHTTP;

namespace {

// The members of one request fetched by several slots side by side (a Get of the whole request):
// each slot that ends a member takes the request's next one from Cursor, so that the answers of
// small files do not wait for one another's round trips. The operation completes once, when the
// last of its slots lets go of it, with the first failure among them.
struct MemberWalk {
    // Main thread only (set on the owner thread before the slots' first pass): the last member
    // handed to a slot, and whether one failed (the others then take no more).
    StorageRequestMember* Cursor;
    uint32_t Failed;
    std::atomic<uint32_t> Slots;
    std::atomic<uint32_t> Code;
    uint32_t CodeEx; // written by the slot that set Code, before it let go
};

// Slots a walk of a file storage's request starts with (within the pool's connections per host).
constexpr uint32_t kWalkSlots = 4;

// A request slot; the backend's slots are made on demand, kept in a list and freed together.
struct Slot {
    Slot* Next;
    StorageHTTP* Backend;
    WebGetRequest* Request;
    StorageOperation* Operation;
    // The member being fetched, set on the owner thread before the slot's first main-thread pass
    // and on the main thread after it; null once the slot has fetched what it was asked for. Walk:
    // the slot goes on with the request's next member the backend fetches (GetMembers), shared
    // with the other slots of that request.
    StorageRequestMember* Member;
    MemberWalk* Walk;
    std::atomic<uint32_t> Busy;
    // Main thread only: bytes of the current answer's body copied so far, and whether the
    // request is filed in the pool.
    uint32_t Received;
    uint32_t InPool;
    char Name[STORAGE_HTTP_NAME_SIZE];
    // Main thread only, for a member of a file asked by range: where it lies in its file, the
    // file's size from the manifest, the file whose entry its request was filed under (File), that
    // it asks first or takes the whole answer of (Probe) or whose answer it waits for (Wait,
    // chained through WaitNext); Rewait: its answer was dropped for one another request brings.
    uint64_t Offset;
    uint64_t Size;
    uint32_t Length;
    uint32_t Rewait;
    uint64_t FileId;
    struct Whole* File;
    struct Whole* Probe;
    struct Whole* Wait;
    Slot* WaitNext;
};

// What a server makes of the range requests for one of the files: a file whose server ignored a
// range is fetched whole once into a spool, and the members of it are cut from there until each
// byte has been handed out. Have: bytes spooled; Cut: bytes handed out; Rejected: content cut
// from it failed its digest. Main thread only.
enum WholeState : uint32_t { kWholeAsking, kWholeRanged, kWholeFetching, kWholeDone };
struct Whole {
    Whole* Next;
    WholeState State;
    uint32_t Rejected;
    uint64_t Size;
    uint64_t Have;
    uint64_t Cut;
    uint64_t Used;
    uint64_t Id;
    int32_t Fd;
    Slot* Fetcher;
    Slot* Waiting;
    char Url[STORAGE_HTTP_URL_SIZE];
};

// At most this many files are remembered, and of them at most kSpoolsKept hold their spool once
// fetched (a piece over the end of one file and the start of the next, asked again after a
// failure, finds both). Room for every slot of the usual eight requests in flight: a member that
// finds none goes as a plain request, which a server that ignores Range answers whole again.
constexpr uint32_t kWholeLimit = 8 * kWalkSlots;
constexpr uint32_t kSpoolsKept = 2;

constexpr const char* kDefaultPieceFormat = "{targetInfoHash}/{targetDigest}.quarvpiece";
constexpr const char* kDefaultDeltaFormat = "{sourceInfoHash}/{targetDigest}.quarvdelta";
constexpr const char* kUrlPieceFormat = "{TargetDigest}.quarvpiece";
constexpr int32_t kFileNameSize = 4096;

} // namespace

struct StorageHTTP {
    Class Header;
    ClassPrint Print;
    uint32_t Piece;
    char Url[STORAGE_HTTP_URL_SIZE];
    char PieceFormat[STORAGE_HTTP_NAME_SIZE];
    char DeltaFormat[STORAGE_HTTP_NAME_SIZE];
    char Source[STORAGE_HTTP_NAME_SIZE];
    // The folder whole answers are spooled in (the installation's): never chosen by the remote.
    char Spool[kFileNameSize];
    uint32_t OwnerThread;
    // Written on the owner thread, read on the main thread too.
    std::atomic<uint32_t> Active;
    std::atomic<uint32_t> ShutDown;
    // The front is borrowed: it owns this backend and outlives it.
    Storage* Front;
    StoragePrintFunc FrontPrint;
    MeterRW* Meter;
    uint32_t LastError;
    uint32_t LastErrorEx;
    Slot* Head;
    // Main thread only (and the owner's once shut down).
    Whole* Wholes;
    uint64_t WholeClock;
    uint64_t WholeIds;
};

namespace {

// ---- Plumbing -----------------------------------------------------------------------------------

void PreparePrint(StorageHTTP* b) {
    ClassPrint_Prepare(&b->Print, b, b->Piece ? "StorageHTTPPiece" : "StorageHTTP", nullptr);
}

StorageHTTP* Checked(void* instance) {
    ASSERT_POINTER(instance);
    const uint32_t id = static_cast<Class*>(instance)->ClassId;
    if (id != STORAGE_HTTP_CLASS_ID) CLASS_CHECK(instance, STORAGE_HTTP_PIECE_CLASS_ID);
    return static_cast<StorageHTTP*>(instance);
}

// The system's own reason for a failed call's errno value, for a failure line.
const char* Reason(int32_t error) { return Platform_ErrorText(PLATFORM_ERROR_ERRNO_BASE + error); }

void AssertOwner(StorageHTTP* b) {
    const uint32_t StorageHTTPOwnerThread = b->OwnerThread;
    ASSERT_MSG(StorageHTTPOwnerThread == Thread_GetCurrentId(), "Not called on the backend's owner thread");
}

EventQueue* FrontQueue(StorageHTTP* b) {
    EventQueue* queue = nullptr;
    if (b->Front) Storage_GetEventQueueHandle(b->Front, &queue);
    return queue;
}

// Forwards the backend's print lines to the storage front's print function.
int64_t FrontPrintTrampoline(void* user, const char* format, ...) {
    auto* b = static_cast<StorageHTTP*>(user);
    char text[2048];
    va_list args;
    va_start(args, format);
    String_VPrint(text, (int32_t)sizeof(text), format, args);
    va_end(args);
    if (b->FrontPrint && b->Front) return b->FrontPrint(b->Front, "%s", text);
    return ClassPrint_DefaultCallback(nullptr, "%s", text);
}

// Takes the slot's busy mark; the one caller that gets it completes the storage operation, or,
// for a slot of a walk, lets go of it and completes it when no other slot of the walk holds it.
void FinishSlot(Slot* s, uint32_t code, uint32_t codeEx) {
    uint32_t expected = 1;
    if (!s->Busy.compare_exchange_strong(expected, 0)) return;
    StorageOperation* operation = s->Operation;
    MemberWalk* walk = s->Walk;
    s->Operation = nullptr;
    s->Walk = nullptr;
    if (walk) {
        uint32_t none = 0;
        if (code && walk->Code.compare_exchange_strong(none, code)) walk->CodeEx = codeEx;
        if (walk->Slots.fetch_sub(1) != 1) return;
        code = walk->Code.load();
        codeEx = walk->CodeEx;
        walk->~MemberWalk();
        Memory_Free(walk, sizeof(MemberWalk));
    }
    if (operation) Storage_OperationComplete(operation, code, codeEx);
}

// ---- Owner thread: completion ---------------------------------------------------------------------

struct DonePayload {
    uint32_t Code;
    uint32_t CodeEx;
};

void DoneEvent(void* instance, void* payload) {
    auto* s = static_cast<Slot*>(instance);
    auto* p = static_cast<DonePayload*>(payload);
    StorageHTTP* b = s->Backend;
    // A slot of a walk that ends well after another failed leaves that failure the last error.
    if (p->Code || !s->Walk || !s->Walk->Code.load()) {
        b->LastError = p->Code;
        b->LastErrorEx = p->CodeEx;
    }
    if (p->Code)
        StorageHTTP_Print(b, "Request failed (%s) (%d) (%d)", s->Name, (int32_t)p->Code, (int32_t)p->CodeEx);
    FinishSlot(s, p->Code, p->CodeEx);
}

void PostDone(Slot* s, uint32_t code, uint32_t codeEx) {
    DonePayload payload{code, codeEx};
    EventQueue_Add(FrontQueue(s->Backend), s, &payload, sizeof(payload), DoneEvent);
}

void PostAdd(Slot* s);

// Of the request's members, the one after `after` (the first when null) that the backend fetches:
// one no cache served, and of pieces the first member of each, of files one with bytes.
StorageRequestMember* NextMember(StorageHTTP* b, StorageRequest* request, StorageRequestMember* after) {
    StorageRequestMember* m = nullptr;
    if (after) StorageRequest_MemberGetNext(request, after, &m);
    else StorageRequest_MemberGetFirst(request, &m);
    for (; m; StorageRequest_MemberGetNext(request, m, &m)) {
        uint32_t skip = 0, length = 0;
        StorageRequest_MemberGetSkip(request, m, &skip);
        StorageRequest_MemberGetLength(request, m, &length);
        if (!skip && (b->Piece ? StorageRequest_MemberIsIndexFirst(request, m) != 0 : length != 0)) return m;
    }
    return nullptr;
}

// A member's transfer ended (main thread). A slot that walks its request goes on with the next
// member no slot has taken here, without a trip through the other threads; the result goes to the
// owner thread once none is left or one failed (the rest would be refused with it).
void MemberEnd(Slot* s, uint32_t code, uint32_t codeEx) {
    StorageRequest* request = nullptr;
    StorageRequestMember* next = nullptr;
    MemberWalk* walk = s->Walk;
    if (walk && code) walk->Failed = 1;
    if (code == 0 && walk && !walk->Failed && s->Operation && Storage_OperationGetRequest(s->Operation, &request))
        next = NextMember(s->Backend, request, walk->Cursor);
    // The cursor stays on the last member once none is left: from null the walk would begin again.
    if (next) walk->Cursor = next;
    s->Member = next;
    if (next) PostAdd(s);
    else PostDone(s, code, codeEx);
}

// ---- Files fetched whole (main thread) ------------------------------------------------------------

Whole* WholeFind(StorageHTTP* b, const char* url) {
    for (Whole* w = b->Wholes; w; w = w->Next)
        if (strcmp(w->Url, url) == 0) return w;
    return nullptr;
}

void WholeFree(StorageHTTP* b, Whole* w) {
    Whole** at = &b->Wholes;
    while (*at && *at != w) at = &(*at)->Next;
    if (*at) *at = w->Next;
    if (w->Fd >= 0) StorageFileOS_Close(&w->Fd);
    Memory_Free(w, sizeof(Whole));
}

bool WholeIdle(const Whole* w) {
    return !w->Fetcher && !w->Waiting && (w->State == kWholeRanged || w->State == kWholeDone);
}

void Unwait(Slot* s) {
    Whole* w = s->Wait;
    if (!w) return;
    Slot** at = &w->Waiting;
    while (*at && *at != s) at = &(*at)->WaitNext;
    if (*at) *at = s->WaitNext;
    s->Wait = nullptr;
    s->WaitNext = nullptr;
}

// The members waiting on a file's answer ask on their own again, each as a new request.
void ReleaseWaiting(Whole* w) {
    while (Slot* s = w->Waiting) {
        Unwait(s);
        PostAdd(s);
    }
}

// Frees the oldest idle entries but keep (of those with a spool, when spooled) while more than
// limit are there: false when one should go and none is idle.
bool WholeTrim(StorageHTTP* b, const Whole* keep, bool spooled, uint32_t limit) {
    for (;;) {
        uint32_t count = 0;
        Whole* oldest = nullptr;
        for (Whole* w = b->Wholes; w; w = w->Next) {
            if (spooled && w->Fd < 0) continue;
            count++;
            if (w != keep && WholeIdle(w) && (!oldest || w->Used < oldest->Used)) oldest = w;
        }
        if (count <= limit) return true;
        if (!oldest) return false;
        WholeFree(b, oldest);
    }
}

// The entry of the file at url for the manifest's size: the one there, else a new one, whose
// first request will ask alone. An idle entry of another size (an earlier manifest's) is
// replaced; nullptr when none can be had, every one being in use (the request then goes as a
// plain one).
Whole* WholeEntry(StorageHTTP* b, const char* url, uint64_t size) {
    Whole* w = WholeFind(b, url);
    if (w && w->Size != size) {
        if (!WholeIdle(w)) return nullptr;
        WholeFree(b, w);
        w = nullptr;
    }
    if (w || !WholeTrim(b, nullptr, false, kWholeLimit - 1)) return w;
    w = static_cast<Whole*>(Memory_AllocZero(sizeof(Whole)));
    if (!w) return nullptr;
    w->State = kWholeAsking;
    w->Id = ++b->WholeIds;
    w->Size = size;
    w->Fd = -1;
    String_CopyLengthSafe(w->Url, (int32_t)sizeof(w->Url), url, (int32_t)strlen(url) + 1);
    w->Next = b->Wholes;
    b->Wholes = w;
    return w;
}

// A spool goes once every byte of its file has been handed out, or once content cut from it
// failed its digest: a member asked after that is asked of the server again.
void WholeLetGo(StorageHTTP* b, Whole* w) {
    if (w->State == kWholeDone && (w->Rejected || w->Cut >= w->Size) && WholeIdle(w)) WholeFree(b, w);
}

// Copies the member's bytes from the spool into its place in the storage request: 0 or the error.
uint32_t CutMember(Slot* s, Whole* w) {
    StorageOperation* operation = s->Operation;
    StorageRequest* target = nullptr;
    StorageRequestMember* member = s->Member;
    if (!operation || !Storage_OperationGetRequest(operation, &target) || !target || !member)
        return WEBGET_ERROR_INVALID_CONTENT;
    uint32_t start = 0, length = 0, padding = 0, alloc = 0;
    StorageRequest_MemberGetBufferOffset(target, member, &start);
    StorageRequest_MemberGetLength(target, member, &length);
    StorageRequest_MemberGetPadding(target, member, &padding);
    StorageRequest_AllocSize(target, &alloc);
    if (length != s->Length || s->Offset + length > w->Have || (uint64_t)start + length > alloc) {
        StorageHTTP_Print(s->Backend, "Member outside the file (%s) (%llu+%u of %llu)", w->Url,
                          (unsigned long long)s->Offset, length, (unsigned long long)w->Size);
        return WEBGET_ERROR_INVALID_CONTENT;
    }
    uint8_t* pointer = nullptr;
    if (!StorageRequest_GetPointerAt(target, start, &pointer)) return WEBGET_ERROR_SIZE_LIMIT;
    const int32_t error = StorageFileOS_ReadAt(w->Fd, s->Offset, pointer, length);
    StorageRequest_ReleasePointer(target, &pointer);
    if (error) {
        StorageHTTP_Print(s->Backend, "Spool read failed (%s) (%d): %s", w->Url,
                          PLATFORM_ERROR_ERRNO_BASE + error, Reason(error));
        return WEBGET_ERROR_OS;
    }
    StorageRequest_AddContentLength(target, length + padding);
    w->Cut += length;
    return 0;
}

// Every waiting member the spool now covers is cut from it and completed; once the whole file
// is there, every one.
void WholeServe(Whole* w) {
    for (Slot** at = &w->Waiting; *at;) {
        Slot* s = *at;
        if (w->State != kWholeDone && s->Offset + s->Length > w->Have) {
            at = &s->WaitNext;
            continue;
        }
        // Takes s out at *at, which then holds the next waiting member.
        Unwait(s);
        MemberEnd(s, CutMember(s, w), 0);
    }
}

// For a member asked by range: true when its request is to be filed. The first request for a
// file goes alone; the others wait for its answer. While a whole answer arrives the members
// wait for it, and once it is there they are cut from it. Any request filed may be answered with
// the whole file: a server may ignore the range on one request and honour it on the next.
bool FileOrWait(StorageHTTP* b, Slot* s, const char* url) {
    Whole* w = WholeEntry(b, url, s->Size);
    if (!w) return true;
    w->Used = ++b->WholeClock;
    if (w->State == kWholeDone) {
        MemberEnd(s, CutMember(s, w), 0);
        WholeLetGo(b, w);
        return false;
    }
    if (w->Fetcher) {
        s->Wait = w;
        s->WaitNext = w->Waiting;
        w->Waiting = s;
        return false;
    }
    if (w->State == kWholeAsking) {
        w->Fetcher = s;
        s->Probe = w;
    }
    s->File = w;
    s->FileId = w->Id;
    WebGetRequest_SetAcceptWholeAnswer(s->Request, 1);
    WebGetRequest_SetLimitBodySize(s->Request, s->Size > UINT32_MAX ? 0 : (uint32_t)s->Size);
    return true;
}

void WholeReset(Whole* w) {
    if (w->Fd >= 0) StorageFileOS_Close(&w->Fd);
    w->Have = w->Cut = 0;
}

// A partial answer to the request that asked first has the others ask for their own ranges.
void WholeRanged(Slot* s) {
    Whole* w = s->Probe;
    if (!w) return;
    WholeReset(w);
    w->State = kWholeRanged;
    w->Fetcher = nullptr;
    s->Probe = nullptr;
    ReleaseWaiting(w);
}

// The entry the slot's request was filed under, while it is there: one freed since (and any
// entry given its memory later) is not it.
Whole* SlotFile(Slot* s) {
    for (Whole* w = s->Backend->Wholes; w; w = w->Next)
        if (w == s->File && w->Id == s->FileId) return w;
    return nullptr;
}

// A whole answer to a member's range request, whose length must be the file's size, is spooled
// unless another answer already brings the file: then this one is dropped at its header and the
// member waits for that one (Rewait).
int64_t WholeAnswered(Slot* s, WebGetRequest* request) {
    StorageHTTP* b = s->Backend;
    Whole* w = s->Probe;
    if (!w) {
        w = SlotFile(s);
        if (!w || w->Fetcher || w->State == kWholeDone) {
            s->Rewait = 1;
            return WebGetRequest_SetLastError(request, WEBGET_ERROR_RANGE_NOT_SUPPORTED, 0);
        }
        w->Fetcher = s;
        s->Probe = w;
        w->Used = ++b->WholeClock;
    }
    WholeReset(w);
    // An answer without a length (chunked) is held to the size as it arrives and when it ends.
    int64_t length = 0;
    if (WebGetRequest_GetContentLength(request, &length) && (uint64_t)length != w->Size) {
        StorageHTTP_Print(b, "Whole answer of %lld bytes for a file of %llu (%s)", (long long)length,
                          (unsigned long long)w->Size, w->Url);
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_UNEXPECTED_LENGTH, 0);
    }
    const int32_t error = b->Spool[0] ? StorageSpoolOS_Open(b->Spool, &w->Fd) : ENOENT;
    if (error) {
        StorageHTTP_Print(b, "No spool for a whole answer in %s (%s) (%d): %s", b->Spool, w->Url,
                          PLATFORM_ERROR_ERRNO_BASE + error, Reason(error));
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_OS, error);
    }
    w->State = kWholeFetching;
    // The spools of files fetched earlier go beyond kSpoolsKept, oldest first.
    WholeTrim(b, w, true, kSpoolsKept);
    return 1;
}

int64_t WholeSpool(Slot* s, WebGetRequest* request, const uint8_t* bytes, uint32_t length) {
    Whole* w = s->Probe;
    if (length > w->Size - w->Have) {
        StorageHTTP_Print(s->Backend, "Whole answer larger than the file (%s) (%llu)", w->Url,
                          (unsigned long long)w->Size);
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_UNEXPECTED_LENGTH, 0);
    }
    const int32_t error = StorageFileOS_Append(w->Fd, bytes, length);
    if (error) {
        StorageHTTP_Print(s->Backend, "Spool write failed (%s) (%d): %s", w->Url,
                          PLATFORM_ERROR_ERRNO_BASE + error, Reason(error));
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_OS, error);
    }
    w->Have += length;
    WholeServe(w);
    return 1;
}

int64_t WholeComplete(Slot* s, WebGetRequest* request) {
    Whole* w = s->Probe;
    if (w->Have != w->Size) {
        StorageHTTP_Print(s->Backend, "Whole answer ended at %llu of %llu bytes (%s)",
                          (unsigned long long)w->Have, (unsigned long long)w->Size, w->Url);
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_UNEXPECTED_LENGTH, 0);
    }
    w->State = kWholeDone;
    w->Fetcher = nullptr;
    s->Probe = nullptr;
    WholeServe(w);
    const uint32_t code = CutMember(s, w);
    WholeLetGo(s->Backend, w);
    return code ? WebGetRequest_SetLastError(request, (int32_t)code, 0) : 1;
}

// The request that asked first or took the whole answer ended or was taken back: before its file
// was whole, what it fetched is dropped, and the members waiting on it ask again on their own, one
// of them first.
void WholeAbandon(Slot* s) {
    Whole* w = s->Probe;
    if (!w) return;
    s->Probe = nullptr;
    w->Fetcher = nullptr;
    if (w->State != kWholeAsking && w->State != kWholeFetching) return;
    ReleaseWaiting(w);
    WholeFree(s->Backend, w);
}

// Content cut from a spool failed its digest: the spool goes (once its answer has ended), so that
// the member is asked of the server again rather than cut from the same bytes.
void WholeReject(StorageHTTP* b, const char* url) {
    Whole* w = WholeFind(b, url);
    if (!w || w->State == kWholeRanged || w->State == kWholeAsking) return;
    w->Rejected = 1;
    WholeLetGo(b, w);
}

// The event's instance is the backend and its payload the request, each held by a reference of the
// event's own: it may run after the front let go of the backend.
void RejectEvent(void* instance, void* payload) {
    auto* b = static_cast<StorageHTTP*>(instance);
    StorageRequest* request = *static_cast<StorageRequest**>(payload);
    MetaFile* manifest = nullptr;
    FileList* list = nullptr;
    if (b->ShutDown.load() || !StorageRequest_GetMetaFileHandle(request, &manifest) || !manifest ||
        !MetaFile_GetFileListHandle(manifest, &list) || !list)
        return;
    StorageRequestMember* m = nullptr;
    for (StorageRequest_MemberGetFirst(request, &m); m; StorageRequest_MemberGetNext(request, m, &m)) {
        FileListMember* file = nullptr;
        char name[kFileNameSize];
        char url[STORAGE_HTTP_URL_SIZE];
        if (StorageRequest_MemberGetFileListMemberHandle(request, m, &file) && file &&
            FileList_MemberGetName(list, file, name, (int32_t)sizeof(name)) &&
            StorageHTTP_NameToURL(b->Url, name, url, (int32_t)sizeof(url)) == 0)
            WholeReject(b, url);
    }
}

void RejectCleanup(void* instance, void* payload) {
    StorageRequest_Release(static_cast<StorageRequest**>(payload));
    Class_Release(&instance);
}

// ---- WebGetRequest callbacks (main thread) --------------------------------------------------------

// Puts the meter of the request's connection under the storage's.
void AttachMeter(Slot* s, WebGetRequest* request) {
    void* connection = nullptr;
    MeterRW* meter = nullptr;
    if (s->Backend->Meter && WebGetRequest_GetConnectionHandle(request, &connection) && connection &&
        WebGetConnection_GetMeterRWHandle(static_cast<WebGetConnection*>(connection), &meter) && meter)
        MeterRW_SetParentHandle(meter, s->Backend->Meter);
}

int64_t OnStart(WebGetRequest* request, void* user) {
    AttachMeter(static_cast<Slot*>(user), request);
    return 1;
}

bool Success(int32_t status) { return status >= 200 && status <= 299; }

// Each answer's body is copied from the start of its place: an answer that follows a restarted
// connection must not be appended to what an earlier one delivered. A failure status stops the
// request here, before its error page can run into the body limit.
int64_t OnHeaderDone(WebGetRequest* request, void* user) {
    auto* s = static_cast<Slot*>(user);
    s->Received = 0;
    // A connection meters through its socket, and a new socket comes after the Start callback.
    AttachMeter(s, request);
    int32_t status = 0;
    WebGetRequest_GetHTTPCode(request, &status);
    if (!Success(status)) return WebGetRequest_SetLastError(request, status, 0);
    if (!s->File) return 1;
    if (WebGetRequest_IsWholeAnswer(request)) return WholeAnswered(s, request);
    WholeRanged(s);
    return 1;
}

int64_t OnFillBody(WebGetRequest* request, void* user, const uint8_t* bytes, uint32_t length, uint32_t* used) {
    auto* s = static_cast<Slot*>(user);
    int32_t status = 0;
    WebGetRequest_GetHTTPCode(request, &status);
    *used += length;
    if (!Success(status) || length == 0) return 1;
    if (s->Probe && s->Probe->State == kWholeFetching) return WholeSpool(s, request, bytes, length);
    StorageOperation* operation = s->Operation;
    StorageRequest* target = nullptr;
    if (!operation || !Storage_OperationGetRequest(operation, &target)) return 1;
    uint32_t start = 0;
    uint32_t limit = 0;
    if (s->Backend->Piece) {
        StorageRequest_AllocSize(target, &limit);
    } else {
        StorageRequest_MemberGetBufferOffset(target, s->Member, &start);
        StorageRequest_MemberGetLength(target, s->Member, &limit);
    }
    if ((uint64_t)s->Received + length > limit) {
        StorageHTTP_Print(s->Backend, "Body larger than expected (%s) (%u)", s->Name, limit);
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_SIZE_LIMIT, 0);
    }
    uint8_t* pointer = nullptr;
    if (!StorageRequest_GetPointerAt(target, start + s->Received, &pointer))
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_SIZE_LIMIT, 0);
    memcpy(pointer, bytes, length);
    StorageRequest_ReleasePointer(target, &pointer);
    s->Received += length;
    return 1;
}

int64_t OnBodyComplete(WebGetRequest* request, void* user) {
    auto* s = static_cast<Slot*>(user);
    int32_t status = 0;
    WebGetRequest_GetHTTPCode(request, &status);
    if (!Success(status)) return WebGetRequest_SetLastError(request, status, 0);
    // A partial answer that does not cover the range asked for delivered nothing to the body: it
    // must not count as data.
    if (WebGetRequest_IsByteRangeMismatched(request))
        return WebGetRequest_SetLastError(request, WEBGET_ERROR_BAD_BYTE_RANGE, 0);
    if (s->Probe && s->Probe->State == kWholeFetching) return WholeComplete(s, request);
    StorageOperation* operation = s->Operation;
    StorageRequest* target = nullptr;
    if (!operation || !Storage_OperationGetRequest(operation, &target)) return 1;
    if (s->Received >= 0x80000000u) return WebGetRequest_SetLastError(request, WEBGET_ERROR_SIZE_LIMIT, 0);
    uint32_t grow = s->Received;
    if (!s->Backend->Piece) {
        uint32_t padding = 0;
        StorageRequest_MemberGetPadding(target, s->Member, &padding);
        grow += padding;
    }
    StorageRequest_AddContentLength(target, grow);
    return 1;
}

int64_t OnDone(WebGetRequest* request, void* user) {
    auto* s = static_cast<Slot*>(user);
    if (request != s->Request) return 1;
    s->InPool = 0;
    int32_t code = 0;
    int32_t codeEx = 0;
    int32_t status = 0;
    WebGetRequest_GetLastError(request, &code, &codeEx);
    WebGetRequest_GetHTTPCode(request, &status);
    // A request that ended without error but without a success answer did not deliver its bytes.
    if (code == 0 && !Success(status)) code = status ? status : WEBGET_ERROR_REQUEST_INCOMPLETE;
    WholeAbandon(s);
    s->File = nullptr;
    if (s->Rewait) {
        // Another request brings the file whole: this member is cut from that answer.
        s->Rewait = 0;
        PostAdd(s);
        return 0;
    }
    MemberEnd(s, (uint32_t)code, (uint32_t)codeEx);
    return code == 0 ? 1 : 0;
}

// A name below the base URL may not leave it: no absolute path and no ".." segment (the
// manifest is remote input). A scheme or authority of its own cannot form: ':' is sent escaped.
bool NameIsSound(const char* name) {
    if (!name[0] || name[0] == '/' || name[0] == '\\') return false;
    for (const char* p = name; *p;) {
        const size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
        if (*p) p++;
    }
    return true;
}

// Characters that would end the path or change its meaning are sent escaped.
void EscapeName(const char* name, char* out, int32_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    int32_t o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p && o + 4 < size; p++) {
        const unsigned char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           strchr("-._~/!$&'()*+,;=@", c) != nullptr;
        if (plain) {
            out[o++] = (char)c;
        } else if (c == '\\') {
            out[o++] = '/';
        } else {
            out[o++] = '%';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        }
    }
    out[o] = 0;
}

// 0 with the URL set, else the error that completes the operation at once.
uint32_t JoinUrl(StorageHTTP* b, Slot* s, const char* name, char* url) {
    const uint32_t error = StorageHTTP_NameToURL(b->Url, name, url, STORAGE_HTTP_URL_SIZE);
    if (error) {
        StorageHTTP_Print(b, "Refused name (%s) (%d)", name, (int32_t)error);
        return error;
    }
    String_CopyLengthSafe(s->Name, STORAGE_HTTP_NAME_SIZE, name, (int32_t)strlen(name) + 1);
    WebGetRequest_SetURL(s->Request, url);
    return 0;
}

// What a Prepare answers when the request is to be sent; anything else ends the member at once
// with that code (0: nothing to fetch).
constexpr uint32_t kSend = UINT32_MAX;

// Prepares a StorageHTTP request: the member's byte range of its file, whose URL url receives
// (STORAGE_HTTP_URL_SIZE bytes).
uint32_t PrepareFile(StorageHTTP* b, Slot* s, StorageRequest* request, MetaFile* manifest, char* url) {
    StorageRequestMember* member = s->Member;
    FileList* list = nullptr;
    FileListMember* file = nullptr;
    uint32_t length = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    char name[kFileNameSize];
    if (!MetaFile_GetFileListHandle(manifest, &list) ||
        !StorageRequest_MemberGetFileListMemberHandle(request, member, &file) || !file)
        return WEBGET_ERROR_INVALID_CONTENT;
    StorageRequest_MemberGetLength(request, member, &length);
    StorageRequest_MemberGetFileOffset(request, member, &offset);
    FileList_MemberGetSize(list, file, &size);
    FileList_MemberGetName(list, file, name, (int32_t)sizeof(name));
    if (size == 0) return 0;
    const uint32_t error = JoinUrl(b, s, name, url);
    if (error) return error;
    WebGetRequest_SetLimitBodySize(s->Request, length);
    if (offset > 0 || size > length) {
        WebGetRequest_SetByteRange(s->Request, (int64_t)offset, (int64_t)(offset + length - 1));
        s->Offset = offset;
        s->Size = size;
        s->Length = length;
    }
    return kSend;
}

uint32_t PreparePiece(StorageHTTP* b, Slot* s, StorageRequest* request, MetaFile* manifest, char* url) {
    uint32_t index = 0;
    StorageRequest_MemberGetIndex(request, s->Member, &index);
    uint32_t allow = 0;
    StorageRequest_GetAllowVCDiff(request, &allow);
    char name[STORAGE_HTTP_NAME_SIZE] = {};
    const bool delta = allow && b->Source[0];
    const int64_t made = Storage_Format(b->Front, delta ? b->DeltaFormat : b->PieceFormat, manifest, (int32_t)index,
                                       delta ? b->Source : nullptr, name, (int32_t)sizeof(name));
    const uint32_t error = made ? JoinUrl(b, s, name, url) : (uint32_t)WEBGET_ERROR_INVALID_CONTENT;
    if (error) return error;
    // The piece's own encodings are the storage request's to undo, not the transfer's.
    WebGetRequest_SetAllowCompressedContent(s->Request, 0);
    WebGetRequest_SetAutoDecompressContent(s->Request, 0);
    uint32_t alloc = 0;
    StorageRequest_AllocSize(request, &alloc);
    WebGetRequest_SetLimitBodySize(s->Request, alloc);
    return kSend;
}

// ---- Main thread: the pool ------------------------------------------------------------------------

void DetachedRemoveEvent(void* instance, void*) { WebGetPool_RequestRemove(static_cast<WebGetRequest*>(instance)); }

void DetachedRemoveCleanup(void* instance, void*) {
    auto* request = static_cast<WebGetRequest*>(instance);
    WebGetRequest_Release(&request);
}

// Takes a request that left its slot out of the pool; the event, whose instance is the request,
// holds its own reference, so it may run after the slot has gone.
void PostDetachedRemove(WebGetRequest* request) {
    EventQueue_AddComplexEvent(nullptr, WebGetRequest_AddRef(request), nullptr, 0, DetachedRemoveEvent,
                               DetachedRemoveCleanup);
}

void RemoveFromPool(Slot* s) {
    if (s->InPool) WebGetPool_RequestRemove(s->Request);
    WholeAbandon(s);
    Unwait(s);
    s->File = nullptr;
    s->Rewait = 0;
    s->InPool = 0;
    s->Received = 0;
}

// Prepares the slot's request from its operation and files it in the pool; a transfer that was
// under way starts over from its first byte. Nothing is filed while the backend is paused.
void AddEvent(void* instance, void*) {
    auto* s = static_cast<Slot*>(instance);
    StorageHTTP* b = s->Backend;
    if (b->ShutDown.load() || s->Busy.load() != 1 || !s->Member) return;
    RemoveFromPool(s);
    WebGetRequest_HeaderReset(s->Request);
    WebGetRequest_Reset(s->Request);
    WebGetRequest_SetAcceptWholeAnswer(s->Request, 0);
    s->Offset = s->Size = s->Length = 0;
    char url[STORAGE_HTTP_URL_SIZE];
    StorageRequest* request = nullptr;
    MetaFile* manifest = nullptr;
    uint32_t code = WEBGET_ERROR_INVALID_CONTENT;
    if (Storage_OperationGetRequest(s->Operation, &request) && StorageRequest_GetMetaFileHandle(request, &manifest) &&
        manifest)
        code = b->Piece ? PreparePiece(b, s, request, manifest, url) : PrepareFile(b, s, request, manifest, url);
    if (code == 0) {
        MemberEnd(s, 0, 0);
        return;
    }
    if (code != kSend) {
        s->Member = nullptr;
        if (s->Walk) s->Walk->Failed = 1;
        FinishSlot(s, code, 0);
        return;
    }
    if (!b->Active.load()) return;
    if (!b->Piece && s->Length && !FileOrWait(b, s, url)) return;
    s->InPool = 1;
    if (!WebGetPool_RequestAdd(s->Request)) {
        s->InPool = 0;
        MemberEnd(s, WEBGET_ERROR_VALIDATION, 0);
    }
}

void RemoveEvent(void* instance, void*) { RemoveFromPool(static_cast<Slot*>(instance)); }

void PostAdd(Slot* s) { EventQueue_Add(nullptr, s, nullptr, 0, AddEvent); }
void PostRemove(Slot* s) { EventQueue_Add(nullptr, s, nullptr, 0, RemoveEvent); }

// ---- Owner thread: slots --------------------------------------------------------------------------

// A free slot, else a new one at the end of the list.
Slot* SlotTake(StorageHTTP* b) {
    Slot** end = &b->Head;
    for (; *end; end = &(*end)->Next) {
        uint32_t expected = 0;
        if ((*end)->Request && (*end)->Busy.compare_exchange_strong(expected, 1)) return *end;
    }
    auto* s = static_cast<Slot*>(Memory_AllocZero(sizeof(Slot)));
    new (&s->Busy) std::atomic<uint32_t>(1);
    s->Backend = b;
    WebGetRequest_Create(&s->Request);
    WebGetRequest_SetFillBodyCallback(s->Request, nullptr, s, OnFillBody);
    WebGetRequest_SetBodyCompleteCallback(s->Request, nullptr, s, OnBodyComplete);
    WebGetRequest_SetHeaderDoneCallback(s->Request, nullptr, s, OnHeaderDone);
    WebGetRequest_SetDoneCallback(s->Request, nullptr, s, OnDone);
    WebGetRequest_SetStartCallback(s->Request, nullptr, s, OnStart);
    *end = s;
    return s;
}

// Lets the slot go: its request's callbacks are detached first, then its events are dropped,
// which waits for a main-thread pass under way, so no callback can reach the slot afterwards.
void SlotDetach(StorageHTTP* b, Slot* s) {
    if (s->Request) {
        WebGetRequest_SetFillBodyCallback(s->Request, nullptr, nullptr, nullptr);
        WebGetRequest_SetBodyCompleteCallbackDefault(s->Request);
        WebGetRequest_SetHeaderDoneCallbackDefault(s->Request);
        WebGetRequest_SetDoneCallbackDefault(s->Request);
        WebGetRequest_SetStartCallback(s->Request, nullptr, nullptr, nullptr);
    }
    EventQueue_RemoveInstance(FrontQueue(b), s);
    EventQueue_RemoveInstance(nullptr, s);
    if (s->Request) {
        if (s->Busy.load() == 1) PostDetachedRemove(s->Request);
        WebGetRequest_Release(&s->Request);
    }
}

struct GetPayload {
    StorageOperation* Operation;
    StorageRequestMember* Member;
};

// A walk of the operation's request from its first member: up to kWalkSlots slots of a file
// storage (one of a piece storage), each given a member of its own to begin with.
void StartWalk(StorageHTTP* b, StorageOperation* operation, StorageRequestMember* first) {
    StorageRequest* request = nullptr;
    Storage_OperationGetRequest(operation, &request);
    auto* walk = new (Memory_AllocZero(sizeof(MemberWalk))) MemberWalk();
    Slot* slots[kWalkSlots] = {};
    uint32_t count = 0;
    for (StorageRequestMember* m = first; m && count < (b->Piece ? 1u : kWalkSlots);
         m = NextMember(b, request, m)) {
        Slot* s = SlotTake(b);
        s->Operation = operation;
        s->Member = m;
        s->Walk = walk;
        walk->Cursor = m;
        slots[count++] = s;
    }
    walk->Slots.store(count);
    // Every slot has its member before the first is filed: filing one may end it and take the next.
    for (uint32_t i = 0; i < count; i++) {
        if (b->OwnerThread == Thread_GetMainId())
            AddEvent(slots[i], nullptr);
        else
            PostAdd(slots[i]);
    }
}

void GetEvent(void* instance, void* payload) {
    auto* b = static_cast<StorageHTTP*>(instance);
    auto* p = static_cast<GetPayload*>(payload);
    StorageOperation* operation = p->Operation;
    p->Operation = nullptr;
    AssertOwner(b);
    if (b->ShutDown.load()) {
        Storage_OperationComplete(operation, STORAGE_ERROR_STORAGE, STORAGE_EXTENDED_SHUTDOWN);
        return;
    }
    StartWalk(b, operation, p->Member);
}

// A Get taken from the queue before it ran (shutdown, deletion) still ends its chain.
void GetCleanup(void*, void* payload) {
    auto* p = static_cast<GetPayload*>(payload);
    if (p->Operation) Storage_OperationComplete(p->Operation, STORAGE_ERROR_STORAGE, STORAGE_EXTENDED_SHUTDOWN);
}

// ---- Row operations -----------------------------------------------------------------------------


int64_t Shutdown(StorageHTTP* b) {
    b->ShutDown.store(1);
    b->Active.store(0);
    EventQueue_RemoveInstance(FrontQueue(b), b);
    EventQueue_RemoveInstance(nullptr, b);
    for (Slot* s = b->Head; s; s = s->Next) {
        SlotDetach(b, s);
        FinishSlot(s, STORAGE_ERROR_STORAGE, STORAGE_EXTENDED_SHUTDOWN);
    }
    // No main-thread pass can reach the slots any more: the file entries go, and the links to them.
    for (Slot* s = b->Head; s; s = s->Next) {
        s->File = s->Probe = s->Wait = nullptr;
        s->WaitNext = nullptr;
    }
    while (b->Wholes) WholeFree(b, b->Wholes);
    return 1;
}

int64_t DeleteHandle(void** handle) {
    StorageHTTP* b = Checked(*handle);
    Shutdown(b);
    while (Slot* s = b->Head) {
        b->Head = s->Next;
        Memory_Free(s, sizeof(Slot));
    }
    if (b->Meter) MeterRW_Release(&b->Meter);
    b->Header.ClassId = 0;
    Memory_Free(b, sizeof(StorageHTTP));
    *handle = nullptr;
    return 1;
}

// The backend is made on the storage's owner thread, which alone touches its slots.
int64_t Create(void** instance, uint32_t classId, uint32_t piece) {
    ASSERT_POINTER(instance);
    *instance = nullptr;
    auto* b = static_cast<StorageHTTP*>(Memory_AllocZero(sizeof(StorageHTTP)));
    if (!b) return 0;
    b->Header.ClassId = classId;
    b->Header.RefCount = 1;
    b->Header.Delete = DeleteHandle;
    b->Piece = piece;
    b->OwnerThread = Thread_GetCurrentId();
    Class_GenerateInstanceIdReal(b);
    *instance = b;
    return 1;
}

int64_t RowCreateHTTP(void** instance) { return Create(instance, STORAGE_HTTP_CLASS_ID, 0); }
int64_t RowCreatePiece(void** instance) { return Create(instance, STORAGE_HTTP_PIECE_CLASS_ID, 1); }

int64_t RowAddRef(void* instance) {
    Class_AddRef(Checked(instance));
    return 1;
}

int64_t RowRelease(void** instance) {
    ASSERT_POINTER(instance);
    if (!*instance) return 0;
    Checked(*instance);
    Class_Release(instance);
    return 1;
}

int64_t RowSetPrintCallback(void* instance, Storage* storage, StoragePrintFunc print) {
    StorageHTTP* b = Checked(instance);
    b->Front = storage;
    b->FrontPrint = print;
    PreparePrint(b);
    b->Print.PrintUser = b;
    b->Print.PrintCallback = print ? FrontPrintTrampoline : nullptr;
    return 1;
}

// A key of the storage's configuration, else the engine's "storage." key, else the default.
// 0 when there is none at all.
template <int32_t size>
bool ReadKey(Dictionary* dictionary, const char* key, const char* fallback, const char* defaultValue, char (&out)[size]) {
    out[0] = 0;
    if (dictionary && Dictionary_GetStringByKey(dictionary, key, out, size)) return true;
    if (fallback && WorkflowApp_GetConfig(fallback, "", out, size) && out[0]) return true;
    if (!defaultValue) return false;
    String_CopyLength(out, defaultValue, size);
    return true;
}

int64_t Missing(StorageHTTP* b, const char* key) {
    StorageHTTP_Print(b, "Configuration dictionary missing %s", key);
    return 0;
}

int64_t RowConfigure(void* instance, Storage* storage, void*, Dictionary* dictionary, uint32_t*) {
    StorageHTTP* b = Checked(instance);
    b->Front = storage;
    if (!b->Piece) {
        if (!ReadKey(dictionary, "url", nullptr, nullptr, b->Url)) return Missing(b, "url");
        ReadKey(dictionary, "spool", nullptr, "", b->Spool);
    } else {
        ReadKey(dictionary, "pieceFormat", kAppConfigStoragePieceFormat, kDefaultPieceFormat, b->PieceFormat);
        ReadKey(dictionary, "deltaFormat", kAppConfigStorageDeltaFormat, kDefaultDeltaFormat, b->DeltaFormat);
        if (ReadKey(dictionary, "url", nullptr, nullptr, b->Url))
            String_CopyLength(b->PieceFormat, kUrlPieceFormat, (int32_t)sizeof(b->PieceFormat));
        else if (!ReadKey(dictionary, "baseUrl", nullptr, nullptr, b->Url))
            return Missing(b, "baseUrl");
        if (!ReadKey(dictionary, "source", nullptr, nullptr, b->Source)) return Missing(b, "source");
    }
    MeterRW* meter = nullptr;
    if (Storage_GetMeterRWHandle(storage, &meter) && meter) {
        MeterRW_AddRef(meter);
        if (b->Meter) MeterRW_Release(&b->Meter);
        b->Meter = meter;
    }
    Storage_SetIdentifier(storage, b->Url);
    b->Active.store(1);
    return 1;
}

int64_t RowShutdown(void* instance, Storage* storage) {
    StorageHTTP* b = Checked(instance);
    if (storage) b->Front = storage;
    AssertOwner(b);
    return Shutdown(b);
}

int64_t RowSetActive(void* instance, Storage*, uint32_t active) {
    StorageHTTP* b = Checked(instance);
    AssertOwner(b);
    active = active ? 1 : 0;
    if (b->ShutDown.load() || active == b->Active.load()) return 1;
    b->Active.store(active);
    // In order on the main queue: a pause takes the requests out of the pool, a resume files
    // them again from their first byte. A result already on its way still completes its slot.
    for (Slot* s = b->Head; s; s = s->Next) {
        if (s->Busy.load() != 1) continue;
        if (active) PostAdd(s);
        else PostRemove(s);
    }
    return 1;
}

int64_t RowDump(void* instance, Storage*, Dictionary* dictionary) {
    StorageHTTP* b = Checked(instance);
    ASSERT_POINTER(dictionary);
    Dictionary_SetInt32ByKey(dictionary, "lastError", (int32_t)b->LastError);
    Dictionary_SetInt32ByKey(dictionary, "lastErrorEx", (int32_t)b->LastErrorEx);
    Dictionary_SetStringByKey(dictionary, "url", b->Url);
    return 1;
}

int64_t RowProcess(void* instance, Storage*) {
    Checked(instance);
    return 1;
}

// Content of a Get failed its digest (any thread): what it was cut from goes on the main thread,
// in order before the Get that asks again.
int64_t RowRejected(void* instance, StorageOperation* operation) {
    StorageHTTP* b = Checked(instance);
    StorageRequest* request = nullptr;
    if (b->Piece || !Storage_OperationGetRequest(operation, &request) || !request) return 1;
    StorageRequest_AddRef(request);
    Class_AddRef(b);
    EventQueue_AddComplexEvent(nullptr, b, &request, sizeof(request), RejectEvent, RejectCleanup);
    return 1;
}

int64_t RowNotSupported(void* instance, StorageOperation* operation) {
    Checked(instance);
    return Storage_OperationComplete(operation, STORAGE_NOT_SUPPORTED, 0);
}

// I/O worker: the request's members in one trip, fetched side by side by the slots of a walk. Only the
// owner thread touches the slots, so the Get moves there. (The front never asks Get of a row with
// GetMembers.)
int64_t RowGetMembers(void* instance, StorageOperation* operation) {
    StorageHTTP* b = Checked(instance);
    StorageRequest* request = nullptr;
    Storage_OperationGetRequest(operation, &request);
    if (!request) return Storage_OperationComplete(operation, WEBGET_ERROR_INVALID_CONTENT, 0);
    StorageRequestMember* first = NextMember(b, request, nullptr);
    if (!first) return Storage_OperationComplete(operation, 0, 0);
    GetPayload payload{operation, first};
    EventQueue_AddComplexEvent(FrontQueue(b), b, &payload, sizeof(payload), GetEvent, GetCleanup);
    return 1;
}

} // namespace

const StorageInterface StorageHTTP_Interface = {
    "StorageHTTP",   RowCreateHTTP,   RowAddRef,       RowRelease,      RowSetPrintCallback, RowConfigure,
    RowShutdown,     RowSetActive,    RowDump,         RowProcess,      RowNotSupported,     RowNotSupported,
    RowNotSupported, RowNotSupported, RowNotSupported, RowNotSupported, RowRejected,     RowGetMembers,
};

const StorageInterface StorageHTTPPiece_Interface = {
    "StorageHTTPPiece", RowCreatePiece,  RowAddRef,       RowRelease,      RowSetPrintCallback, RowConfigure,
    RowShutdown,        RowSetActive,    RowDump,         RowProcess,      RowNotSupported,     RowNotSupported,
    RowNotSupported,    RowNotSupported, RowNotSupported, RowNotSupported, nullptr,             RowGetMembers,
};

uint32_t StorageHTTP_NameToURL(const char* base, const char* name, char* out, int32_t size) {
    ASSERT_POINTER(base);
    ASSERT_POINTER(name);
    ASSERT_POINTER(out);
    if (size > 0) out[0] = 0;
    if (!NameIsSound(name)) return WEBGET_ERROR_INVALID_CONTENT;
    const size_t length = strlen(name);
    if (length >= (size_t)kFileNameSize) return WEBGET_ERROR_INVALID_CONTENT;
    char escaped[kFileNameSize * 3 + 1];
    EscapeName(name, escaped, (int32_t)sizeof(escaped));
    if (!URL_Join(base, escaped, out, size)) return WEBGET_ERROR_VALIDATION;
    URL_RemoveFragment(out);
    return 0;
}

int64_t StorageHTTP_Print(StorageHTTP* backend, const char* format, ...) {
    Checked(backend);
    PreparePrint(backend);
    va_list args;
    va_start(args, format);
    const int64_t result = ClassPrint_VPrint(&backend->Print, 0, format, args);
    va_end(args);
    return result;
}

int64_t StorageHTTP_VerboseLog(StorageHTTP* backend, int32_t level, const char* format, ...) {
    Checked(backend);
    PreparePrint(backend);
    if (!ClassPrint_IsVerboseLevel(&backend->Print, level)) return 0;
    va_list args;
    va_start(args, format);
    const int64_t result = ClassPrint_VPrint(&backend->Print, 0, format, args);
    va_end(args);
    return result;
}

int64_t StorageHTTP_SetPrintCallback(StorageHTTP* backend, void* user, ClassPrintCallback callback) {
    Checked(backend);
    PreparePrint(backend);
    backend->Print.PrintUser = user;
    backend->Print.PrintCallback = callback;
    return 1;
}

int64_t StorageHTTP_SetPrintIdentifier(StorageHTTP* backend, const char* text) {
    Checked(backend);
    backend->Print.Identifier = text;
    return 1;
}

int64_t StorageHTTP_SetVerbose(StorageHTTP* backend, uint32_t verbose) {
    Checked(backend);
    backend->Print.Verbose = (int32_t)verbose;
    return 1;
}
