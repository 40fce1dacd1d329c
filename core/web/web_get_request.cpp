// The HTTP request object: its life cycle, options, URL, callbacks, the headers prepared before
// sending, redirects and the first-error-wins error pair shared with the file I/O queue.
#include "core/web/web_get_request.h"

#include <cstring>
#include <new>

#include "core/formats/url.h"
#include "core/platform/async_file.h"
#include "core/platform/memory_stream.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "core/runtime/string.h"
#include "core/runtime/string_expand.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "core/web/web_get.h"
#include "core/web/web_get_cache.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_header.h"
#include "core/web/web_get_redirect.h"
#include "core/web/web_get_request_internal.h"

namespace {

// Adapter with the generic handle signature, installed as Header.Delete in WebGetRequest_Create,
// so code holding only the class header can destroy a request. It casts the void** back and
// forwards it to WebGetRequest_Delete.
int64_t DeleteHandle(void** handle) {
    return WebGetRequest_Delete(reinterpret_cast<WebGetRequest**>(handle));
}

// Generic setter through a pointer to member, so one template serves uint32_t, int32_t and void*
// fields alike. The value is written as given with no range check, and the result is always 1.
template <typename T> int64_t Store(WebGetRequest* request, T WebGetRequest::*field, T value) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->*field = value;
    return 1;
}

// Generic getter matching Store. It checks the class id, asserts that the output pointer is set,
// copies the field into it and returns 1.
template <typename T> int64_t Load(WebGetRequest* request, T WebGetRequest::*field, T* out) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(out);
    *out = request->*field;
    return 1;
}

// Copies one of the request's text fields into the caller's buffer, bounded by capacity, so
// callers never hold a pointer into the request. It returns 1 after the checks pass.
int64_t CopyField(WebGetRequest* request, const char* field, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(buffer);
    String_CopyLength(buffer, field, capacity);
    return 1;
}

// Fills a CallbackRef member with scope, user and the function turned into a word by
// Callback_FunctionWord. It returns whatever CallbackRef_SetReal reports, so each public
// Set*Callback passes that result through unchanged.
template <typename F>
int64_t SetSlot(WebGetRequest* request, CallbackRef WebGetRequest::*slot, void* scope, void* user, F fn) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CallbackRef_SetReal(&(request->*slot), scope, user, Callback_FunctionWord(fn));
}

// Empties a CallbackRef member. Raise then treats the slot as empty and reports 1 without calling
// anything.
int64_t ClearSlot(WebGetRequest* request, CallbackRef WebGetRequest::*slot) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CallbackRef_ResetReal(&(request->*slot));
}

// Calls a (request, user) slot; 1 when it is empty.
int64_t Raise(WebGetRequest* request, CallbackRef WebGetRequest::*slot) {
    void* user = nullptr;
    WebGetRequestCallback fn = nullptr;
    // A failed lookup and a null function are both handled as an empty slot, so a caller cannot
    // tell "no handler" apart from a handler that returned 1.
    if (!CallbackBase_Get(&(request->*slot).Pointers, &user, &fn) || !fn) return 1;
    return fn(request, user);
}

// Key provider of the request's URLs: {Cookie:name,value} and {Header:name,value} act on the
// request and leave no text behind.
int64_t ExpandKey(void* user, const char* name, char* argument, char* value, int32_t) {
    WebGetRequest* request = static_cast<WebGetRequest*>(user);
    // String_CompareWithoutCase gives nonzero on a match here, so each flag is true only for its
    // own key name, compared without regard to case.
    const bool cookie = String_CompareWithoutCase(name, "Cookie") != 0;
    const bool header = String_CompareWithoutCase(name, "Header") != 0;
    // Any other key name returns 0 and leaves value untouched.
    if (!cookie && !header) return 0;
    // Both keys always expand to empty text; their only effect is the cookie or header they set.
    value[0] = 0;
    // With no argument, or with no comma in it, nothing is set and the key still expands to
    // nothing.
    if (!argument) return 1;
    const char* comma = nullptr;
    if (!String_FindChar(argument, ',', &comma)) return 1;
    char key[WEBGET_COOKIE_NAME_SIZE];
    // The name is the text before the first comma, bounded by the key buffer; the value is
    // everything after it. For example, "sid,abc" has its comma at offset 3, so the name is "sid"
    // and the value is "abc". A value that contains further commas keeps them.
    String_CopyLengthSafe(key, sizeof(key), argument, (int32_t)(comma - argument));
    // A cookie is added with empty text for the two string arguments. A header goes straight into
    // RequestHeader, so headers made this way sit in the same block that
    // WebGetRequest_HeaderPrepare later fills.
    if (cookie)
        WebGetRequest_CookieSet(request, key, comma + 1, "", "", 0);
    else
        WebGet_HeaderSet(request->RequestHeader, WEBGET_REQUEST_HEADER_SIZE, key, comma + 1, 1);
    return 1;
}

// Clears everything one run produces, so the same request can be sent again. Options, URL,
// headers, callbacks, the byte range settings and the memory body buffer itself are kept; only
// MemoryLength is zeroed, so the buffer is reused. WebGetRequest_ResetInternals and
// WebGetRequest_Reset both call it.
void ClearRunState(WebGetRequest* request) {
    WebGetRequest_CloseOutputFile(request, 0);
    request->RedirectionDepth = 0;
    request->MemoryLength = 0;
    request->BodyLength = 0;
    request->CachedResponse = 0;
    request->ChunkRemaining = 0;
    request->ChunkSize = 0;
    request->ChunkedResponse = 0;
    request->ChunkedComplete = 0;
    request->HTTPCode = 0;
    request->FilePosition = 0;
    request->ExistingFilePosition = 0;
    request->TransferLength = 0;
    request->ContentLength = 0;
    request->ContentLengthKnown = 0;
    // Zeroing the atomic error reopens the first-error-wins latch in WebGetRequest_SetLastError
    // for the next run.
    request->ErrorCode.store(0);
    request->ExtendedCode = 0;
    request->ByteRangeUsed = 0;
    request->ByteRangeMismatched = 0;
    request->WholeAnswer = 0;
    request->ReceivedRangeFirst = 0;
    request->ReceivedRangeLast = 0;
    // InflateReady guards the end call, so a stream is ended once only and never ended before it
    // was set up; the flag is then cleared for the next run.
    if (request->InflateReady) {
        inflateEnd(&request->Inflate);
        request->InflateReady = 0;
    }
    request->InflateMemberOpen = 0;
    MemoryStream_DiscardAll(request->InflateOutput);
    // Pool blocks may still be owned by writes in flight, so the pool is reset only when no write
    // is pending; otherwise it is left as it is.
    if (request->WriteBlockPool && request->PendingWrites.load() == 0) Pool_Reset(request->WriteBlockPool);
}

} // namespace

// Printf-style sink for the class print record. It ignores its first argument, logs at debug level
// with this file's name and always returns 1.
int64_t WebGetRequest_PrintInternal(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

// Binds the request's Print record to this object, the name "WebGetRequest" and the sink above.
void WebGetRequest_PreparePrint(WebGetRequest* request) {
    ClassPrint_Prepare(&request->Print, request, "WebGetRequest", WebGetRequest_PrintInternal);
}

CLASS_PRINT_FAMILY(WebGetRequest, WebGetRequest, WEBGET_REQUEST_CLASS_ID, WebGetRequest_PreparePrint)

// ---- Life cycle --------------------------------------------------------------------------------

int64_t WebGetRequest_Create(WebGetRequest** handle) {
    // The handle is cleared first and written only at the end, once the object is fully set up.
    // The block is zero-filled before the constructor runs, so any field the constructor and the
    // lines below leave alone starts at 0. AllowResume and ForceCompressedContent are two such
    // fields.
    ASSERT_POINTER(handle);
    *handle = nullptr;
    void* block = Memory_AllocZero(sizeof(WebGetRequest));
    WebGetRequest* request = new (block) WebGetRequest();
    // The object starts with one reference and the Delete adapter, so a matching Release is needed
    // to free it.
    request->Header.ClassId = WEBGET_REQUEST_CLASS_ID;
    request->Header.RefCount = 1;
    request->Header.Delete = DeleteHandle;
    // The body handler slot starts filled with the default handler, so a request has a body
    // handler even when its owner never sets one.
    CallbackRef_SetReal(&request->FillBodyCallback, nullptr, nullptr,
                        Callback_FunctionWord(WebGetRequest_FillBodyDefaultCallback));
    // This seeds the time base that the first WebGetRequest_SetPhase uses for its elapsed-time log
    // line.
    request->PhaseTime = Time_GetCurrent();
    // With the depth > limit test in WebGetRequest_Redirect, a limit of 4 lets four redirects
    // through and fails the fifth, when the depth reaches 5.
    request->RedirectionLimit = 4;
    request->AllowCookies = 1;
    request->RequireAuthorization = 1;
    int32_t timeout = 0;
    // The library-wide default is read as a signed value and stored as the request's unsigned
    // Timeout.
    WebGet_GetDefaultTimeout(&timeout);
    request->Timeout = (uint32_t)timeout;
    request->AllowProxy = 1;
    request->ReportError = 1;
    request->Type = WEBGET_REQUEST_TYPE_GET;
    request->AllowCompressedContent = 1;
    request->AutoDecompressContent = 1;
    request->Persistent = 1;
    request->OutputStampDescriptor = -1;
    AsyncFile_Create(&request->OutputFile);
    MemoryStream_Create(&request->InflateOutput);
    Pool_Create(&request->CookiePool);
    Pool_SetMemorySize(request->CookiePool, sizeof(WebGetCookie));
    Pool_SetChunkSize(request->CookiePool, 10);
    // This fills Header.InstanceId, which WebGetRequest_GetInstanceId copies out.
    Class_GenerateInstanceIdReal(request);
    *handle = request;
    return 1;
}

// Tears the object down regardless of its reference count, so it is meant to be reached through
// the class header's Delete. Owned parts go in a fixed order, and the class id is zeroed before
// the memory is freed.
int64_t WebGetRequest_Delete(WebGetRequest** handle) {
    ASSERT_POINTER(handle);
    WebGetRequest* request = *handle;
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // Cookies are freed while the pool they were set up with still exists; the pool goes only
    // afterwards.
    WebGetRequest_CookieFreeAll(request);
    Pool_Delete(&request->CookiePool);
    if (request->InflateReady) inflateEnd(&request->Inflate);
    // The output file is closed before its handle is released, so the close never works on a
    // released handle.
    WebGetRequest_CloseOutputFile(request, 0);
    AsyncFile_Release(&request->OutputFile);
    MemoryStream_Release(&request->InflateOutput);
    if (request->WriteBlockPool) Pool_Delete(&request->WriteBlockPool);
    // Memory_Free takes the block size, so the body buffer is freed with the capacity it was
    // allocated with.
    if (request->MemoryBody) Memory_Free(request->MemoryBody, request->MemoryCapacity);
    if (request->CacheStore) WebGetCacheStore_Release(&request->CacheStore);
    // These are the seven callback slots this file fills; each one is reset in the loop below.
    CallbackRef* slots[] = {&request->HeaderDoneCallback, &request->BodyCompleteCallback,
                            &request->FillBodyCallback,   &request->RedirectCallback,
                            &request->FileWriteCallback,  &request->DoneCallback,
                            &request->StartCallback};
    for (CallbackRef* slot : slots) CallbackRef_ResetReal(slot);
    CallbackSync_ResetReal(&request->WritesDoneHook, 0);
    // A zero class id makes WebGetRequest_ValidHandle return 0 for this address, and makes
    // CLASS_CHECK reject it from here on.
    request->Header.ClassId = 0;
    // The explicit destructor call pairs with the placement new in Create, and the memory is then
    // freed with the same size it was allocated with.
    request->~WebGetRequest();
    Memory_Free(request, sizeof(WebGetRequest));
    *handle = nullptr;
    return 1;
}

WebGetRequest* WebGetRequest_AddRef(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return static_cast<WebGetRequest*>(Class_AddRef(request));
}

// Drops one reference through the class runtime, then nulls the caller's handle whether or not
// that was the last reference.
int64_t WebGetRequest_Release(WebGetRequest** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, WEBGET_REQUEST_CLASS_ID);
    Class_Release(handle);
    *handle = nullptr;
    return 1;
}

int64_t WebGetRequest_HasOneRef(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return Class_HasOneRef(request);
}

// Unlike the other entry points, this accepts any pointer without asserting. It returns 1 only for
// a non-null pointer whose class header carries the request id, which Delete zeroes.
int64_t WebGetRequest_ValidHandle(void* pointer) {
    return pointer && static_cast<Class*>(pointer)->ClassId == WEBGET_REQUEST_CLASS_ID;
}

int64_t WebGetRequest_GetInstanceId(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(buffer);
    // The copy is bounded by both the caller's capacity and the size of the stored id.
    String_CopyLengthSafe(buffer, capacity, request->Header.InstanceId, (int32_t)sizeof(request->Header.InstanceId));
    return 1;
}

// Clears run state only. Unlike WebGetRequest_Reset, it keeps the byte range, HTTP version,
// persistence flag and phase.
int64_t WebGetRequest_ResetInternals(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ClearRunState(request);
    return 1;
}

int64_t WebGetRequest_Reset(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // Reset adds the request-level defaults on top of the cleared run state.
    ClearRunState(request);
    request->ByteRangeStart = 0;
    request->ByteRangeEnd = 0;
    request->HTTPVersion = 1.0;
    request->Persistent = 1;
    // The phase is stored directly rather than through WebGetRequest_SetPhase, so no log line is
    // written, PhaseTime keeps its old value and PhaseChanged is not raised.
    request->Phase.store(WEBGET_PHASE_IDLE);
    return 1;
}

// Frees the memory body buffer. Both reset calls keep that buffer, so this is the call that gives
// its memory back before the request is deleted.
int64_t WebGetRequest_Clean(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    if (request->MemoryBody) Memory_Free(request->MemoryBody, request->MemoryCapacity);
    request->MemoryBody = nullptr;
    request->MemoryCapacity = 0;
    request->MemoryLength = 0;
    return 1;
}

// ---- Options -------------------------------------------------------------------------------------

#define WEBGET_REQUEST_OPTION(Name, Field)                                                              \
    int64_t WebGetRequest_Set##Name(WebGetRequest* request, uint32_t value) {                            \
        return Store(request, &WebGetRequest::Field, value);                                             \
    }                                                                                                    \
    int64_t WebGetRequest_Get##Name(WebGetRequest* request, uint32_t* value) {                           \
        return Load(request, &WebGetRequest::Field, value);                                              \
    }

// Each line expands into a Set/Get pair over a uint32_t field, through Store and Load. Every
// uint32_t value is accepted as is; several fields are tested elsewhere as == 1, so a value such
// as 2 behaves as off there.
WEBGET_REQUEST_OPTION(Type, Type)
WEBGET_REQUEST_OPTION(Timeout, Timeout)
WEBGET_REQUEST_OPTION(LimitBodySize, LimitBodySize)
WEBGET_REQUEST_OPTION(AcceptWholeAnswer, AcceptWholeAnswer)
WEBGET_REQUEST_OPTION(RedirectionLimit, RedirectionLimit)
WEBGET_REQUEST_OPTION(CookiesCrossDomains, CookiesCrossDomains)
WEBGET_REQUEST_OPTION(AllowCookies, AllowCookies)
WEBGET_REQUEST_OPTION(AllowResume, AllowResume)
WEBGET_REQUEST_OPTION(AllowCompressedContent, AllowCompressedContent)
WEBGET_REQUEST_OPTION(ForceCompressedContent, ForceCompressedContent)
WEBGET_REQUEST_OPTION(AutoDecompressContent, AutoDecompressContent)
WEBGET_REQUEST_OPTION(RequireAuthorization, RequireAuthorization)
WEBGET_REQUEST_OPTION(SkipTimestamp, SkipTimestamp)
WEBGET_REQUEST_OPTION(AllowProxy, AllowProxy)
WEBGET_REQUEST_OPTION(ReportError, ReportError)

int64_t WebGetRequest_GetRedirectionDepth(WebGetRequest* request, uint32_t* depth) {
    // The depth is raised by WebGetRequest_Redirect and returned to 0 by either reset.
    return Load(request, &WebGetRequest::RedirectionDepth, depth);
}

// ---- Targets and texts -------------------------------------------------------------------------

int64_t WebGetRequest_SetURL(WebGetRequest* request, const char* url) {
    // Passes rewrite 1, so the redirect rules run on the new URL.
    return WebGetRequest_SetURLEx(request, url, 1);
}

// Normalises the text into URL with URL_Fix, then expands its {Cookie:...} and {Header:...} keys.
// When rewrite is exactly 1, the expand-type redirect rules run between two expansions, so keys
// written by a rule are expanded too; any other value skips the rules and expands once. Host and
// Filename are parsed again on every call, so they always follow URL.
int64_t WebGetRequest_SetURLEx(WebGetRequest* request, const char* url, int32_t rewrite) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(url);
    // The text may be the URL field itself.
    char* work = static_cast<char*>(Memory_Alloc(WEBGET_REQUEST_URL_SIZE));
    String_CopyLength(work, url, WEBGET_REQUEST_URL_SIZE);
    URL_Fix(work, 0, request->URL, WEBGET_REQUEST_URL_SIZE);
    Memory_Free(work, WEBGET_REQUEST_URL_SIZE);
    if (rewrite == 1) {
        String_Expand(request->URL, WEBGET_REQUEST_URL_SIZE, request, ExpandKey);
        WebGet_Redirect(WEBGET_REDIRECT_EXPAND, request->URL, WEBGET_REQUEST_URL_SIZE);
    }
    String_Expand(request->URL, WEBGET_REQUEST_URL_SIZE, request, ExpandKey);
    URL_ParseHost(request->URL, request->Host, WEBGET_REQUEST_HOST_SIZE);
    URL_ParseFilename(request->URL, request->Filename, WEBGET_REQUEST_FILENAME_SIZE);
    return 1;
}

int64_t WebGetRequest_GetURL(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CopyField(request, request->URL, buffer, capacity);
}

// Hands out the request's own buffer rather than a copy. Its text changes on the next URL set,
// including the sets made during a redirect.
int64_t WebGetRequest_GetURLPtr(WebGetRequest* request, char** url) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(url);
    *url = request->URL;
    return 1;
}

int64_t WebGetRequest_GetHost(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CopyField(request, request->Host, buffer, capacity);
}

int64_t WebGetRequest_GetFilename(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CopyField(request, request->Filename, buffer, capacity);
}

int64_t WebGetRequest_SetOutputFilename(WebGetRequest* request, const char* path) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(path);
    // Longer paths are cut to the filename field size.
    String_CopyLength(request->OutputFilename, path, WEBGET_REQUEST_FILENAME_SIZE);
    return 1;
}

int64_t WebGetRequest_GetOutputFilename(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CopyField(request, request->OutputFilename, buffer, capacity);
}

int64_t WebGetRequest_SetProxyURL(WebGetRequest* request, const char* url) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(url);
    String_CopyLength(request->ProxyURL, url, WEBGET_REQUEST_PROXY_SIZE);
    return 1;
}

int64_t WebGetRequest_GetProxyURLPtr(WebGetRequest* request, char** url) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(url);
    *url = request->ProxyURL;
    return 1;
}

int64_t WebGetRequest_SetURI(WebGetRequest* request, const char* uri) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(uri);
    String_CopyLength(request->URI, uri, WEBGET_REQUEST_URL_SIZE);
    return 1;
}

int64_t WebGetRequest_GetURI(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return CopyField(request, request->URI, buffer, capacity);
}

// Only the pointer is kept, so the caller's bytes must stay in place until the body has been sent.
// A null pointer forces the length to 0. Clearing PostFromURL keeps WebGetRequest_HeaderPrepare
// from discarding data the caller gave.
int64_t WebGetRequest_SetPostPtr(WebGetRequest* request, const void* data, uint32_t length) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->PostData = data;
    request->PostLength = data ? length : 0;
    request->PostFromURL = 0;
    return 1;
}

int64_t WebGetRequest_GetPostPtr(WebGetRequest* request, const void** data, uint32_t* length) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(data);
    ASSERT_POINTER(length);
    *data = request->PostData;
    *length = request->PostLength;
    return 1;
}

// No check is made: 0 and 0 mean no range. A start of 100 with an end of 0 becomes "bytes=100-",
// and 0 with 499 becomes "bytes=0-499".
int64_t WebGetRequest_SetByteRange(WebGetRequest* request, int64_t start, int64_t end) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->ByteRangeStart = start;
    request->ByteRangeEnd = end;
    return 1;
}

int64_t WebGetRequest_GetByteRange(WebGetRequest* request, int64_t* start, int64_t* end) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(start);
    ASSERT_POINTER(end);
    *start = request->ByteRangeStart;
    *end = request->ByteRangeEnd;
    // Returns 1 when either bound is nonzero, which matches the cases where
    // WebGetRequest_HeaderPrepare adds a Range header.
    return request->ByteRangeStart != 0 || request->ByteRangeEnd != 0;
}

int64_t WebGetRequest_SetCacheStoreHandle(WebGetRequest* request, WebGetCacheStore* store) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // The new store gains its reference before the old one is released, so passing the store
    // already held never drops its last reference. Passing null just releases the current store.
    if (store) WebGetCacheStore_AddRef(store);
    if (request->CacheStore) WebGetCacheStore_Release(&request->CacheStore);
    request->CacheStore = store;
    return 1;
}

// The store is returned without an added reference, so it is valid only while the request holds
// it. The result tells whether one is set.
int64_t WebGetRequest_GetCacheStoreHandle(WebGetRequest* request, WebGetCacheStore** store) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(store);
    *store = request->CacheStore;
    return request->CacheStore != nullptr;
}

// Exposes the request header block and its size, so callers can edit it in place with the WebGet
// header functions.
int64_t WebGetRequest_GetHeader(WebGetRequest* request, char** block, int32_t* capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(block);
    ASSERT_POINTER(capacity);
    *block = request->RequestHeader;
    *capacity = WEBGET_REQUEST_HEADER_SIZE;
    return 1;
}

int64_t WebGetRequest_GetResponseHeader(WebGetRequest* request, char** block, int32_t* capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(block);
    ASSERT_POINTER(capacity);
    *block = request->ResponseHeader;
    *capacity = WEBGET_REQUEST_HEADER_SIZE;
    return 1;
}

// Empties the sent and received header blocks. WebGetRequest_Redirect calls this between hops, so
// response header values must be read before it runs.
int64_t WebGetRequest_HeaderReset(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->RequestHeader[0] = 0;
    request->ResponseHeader[0] = 0;
    return 1;
}

// ---- Callbacks ----------------------------------------------------------------------------------

int64_t WebGetRequest_SetStartCallback(WebGetRequest* request, void* scope, void* user, WebGetRequestCallback fn) {
    // Each Set*Callback stores scope, user and function. Each *Default setter empties its slot,
    // and Raise then skips an empty slot and returns 1.
    return SetSlot(request, &WebGetRequest::StartCallback, scope, user, fn);
}
int64_t WebGetRequest_SetStartCallbackDefault(WebGetRequest* request) {
    return ClearSlot(request, &WebGetRequest::StartCallback);
}
int64_t WebGetRequest_SetHeaderDoneCallback(WebGetRequest* request, void* scope, void* user,
                                            WebGetRequestCallback fn) {
    return SetSlot(request, &WebGetRequest::HeaderDoneCallback, scope, user, fn);
}
int64_t WebGetRequest_SetHeaderDoneCallbackDefault(WebGetRequest* request) {
    return ClearSlot(request, &WebGetRequest::HeaderDoneCallback);
}
int64_t WebGetRequest_SetFillBodyCallback(WebGetRequest* request, void* scope, void* user,
                                          WebGetRequestFillBodyCallback fn) {
    // The slot always holds a handler: a null function puts the memory handler back.
    if (!fn) return WebGetRequest_SetFillBodyCallbackDefault(request);
    // As in the three presets below, the old handler is cleared before the new one is stored.
    ClearSlot(request, &WebGetRequest::FillBodyCallback);
    return SetSlot(request, &WebGetRequest::FillBodyCallback, scope, user, fn);
}
int64_t WebGetRequest_SetFillBodyCallbackDefault(WebGetRequest* request) {
    ClearSlot(request, &WebGetRequest::FillBodyCallback);
    return SetSlot(request, &WebGetRequest::FillBodyCallback, nullptr, nullptr, WebGetRequest_FillBodyDefaultCallback);
}
int64_t WebGetRequest_SetFillBodyCallbackNull(WebGetRequest* request) {
    ClearSlot(request, &WebGetRequest::FillBodyCallback);
    return SetSlot(request, &WebGetRequest::FillBodyCallback, nullptr, nullptr, WebGetRequest_FillBodyNullCallback);
}
int64_t WebGetRequest_SetFillBodyCallbackFileOutput(WebGetRequest* request) {
    ClearSlot(request, &WebGetRequest::FillBodyCallback);
    return SetSlot(request, &WebGetRequest::FillBodyCallback, nullptr, nullptr,
                   WebGetRequest_FillBodyFileOutputCallback);
}
int64_t WebGetRequest_SetBodyCompleteCallback(WebGetRequest* request, void* scope, void* user,
                                              WebGetRequestCallback fn) {
    return SetSlot(request, &WebGetRequest::BodyCompleteCallback, scope, user, fn);
}
int64_t WebGetRequest_SetBodyCompleteCallbackDefault(WebGetRequest* request) {
    return ClearSlot(request, &WebGetRequest::BodyCompleteCallback);
}
int64_t WebGetRequest_SetRedirectCallback(WebGetRequest* request, void* scope, void* user,
                                          WebGetRequestRedirectCallback fn) {
    return SetSlot(request, &WebGetRequest::RedirectCallback, scope, user, fn);
}
int64_t WebGetRequest_SetRedirectCallbackDefault(WebGetRequest* request) {
    return ClearSlot(request, &WebGetRequest::RedirectCallback);
}
int64_t WebGetRequest_SetFileWriteCallback(WebGetRequest* request, void* scope, void* user,
                                           WebGetRequestCallback fn) {
    return SetSlot(request, &WebGetRequest::FileWriteCallback, scope, user, fn);
}
// WebGetRequest_Done raises this slot once it has moved the phase to done.
int64_t WebGetRequest_SetDoneCallback(WebGetRequest* request, void* scope, void* user, WebGetRequestCallback fn) {
    return SetSlot(request, &WebGetRequest::DoneCallback, scope, user, fn);
}
int64_t WebGetRequest_SetDoneCallbackDefault(WebGetRequest* request) {
    return ClearSlot(request, &WebGetRequest::DoneCallback);
}

// ---- State and results --------------------------------------------------------------------------

int64_t WebGetRequest_GetPhase(WebGetRequest* request, int32_t* phase) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(phase);
    *phase = request->Phase.load();
    return 1;
}

int64_t WebGetRequest_IsIdle(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->Phase.load() == WEBGET_PHASE_IDLE;
}

int64_t WebGetRequest_IsDone(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->Phase.load() == WEBGET_PHASE_DONE;
}

// All five tests must pass. A finished 206 reply with no range mismatch counts, while a 304 reply,
// any latched error or a request that is not yet done does not.
int64_t WebGetRequest_IsOk(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->Phase.load() == WEBGET_PHASE_DONE && request->ErrorCode.load() == 0 &&
           request->HTTPCode >= 200 && request->HTTPCode <= 299 && !request->ByteRangeMismatched;
}

int64_t WebGetRequest_GetLastError(WebGetRequest* request, int32_t* code, int32_t* extended) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(code);
    ASSERT_POINTER(extended);
    *code = request->ErrorCode.load();
    *extended = request->ExtendedCode;
    return 1;
}

// First error wins. A nonzero code is stored only while the current code is 0, and ExtendedCode is
// written only with it, so the pair always describes the first failure. A later call with 2 after
// a call with 1 leaves both values from the first call. A zero code clears whatever is latched and
// sets the new extended value. The result is 0 in every case.
int64_t WebGetRequest_SetLastError(WebGetRequest* request, int32_t code, int32_t extended) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    if (code != 0) {
        int32_t expected = 0;
        if (request->ErrorCode.compare_exchange_strong(expected, code)) request->ExtendedCode = extended;
    } else {
        int32_t current = request->ErrorCode.load();
        if (request->ErrorCode.compare_exchange_strong(current, 0)) request->ExtendedCode = extended;
    }
    // While writes are pending, the output file is left open after an error; once nothing is
    // pending, the error closes it here.
    if (request->ErrorCode.load() != 0 && request->PendingWrites.load() == 0)
        WebGetRequest_CloseOutputFile(request, 0);
    return 0;
}

int64_t WebGetRequest_GetHTTPCode(WebGetRequest* request, int32_t* code) {
    return Load(request, &WebGetRequest::HTTPCode, code);
}
int64_t WebGetRequest_SetHTTPCode(WebGetRequest* request, int32_t code) {
    return Store(request, &WebGetRequest::HTTPCode, code);
}
int64_t WebGetRequest_GetHTTPVersion(WebGetRequest* request, double* version) {
    return Load(request, &WebGetRequest::HTTPVersion, version);
}

int64_t WebGetRequest_GetHTTPStatus(WebGetRequest* request, char* buffer, int32_t capacity) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(buffer);
    // The status is parsed from the response header text, which is measured with strlen and so
    // must end with a terminating zero.
    return WebGet_HeaderGetHTTPStatus(request->ResponseHeader, (int32_t)strlen(request->ResponseHeader), buffer,
                                      capacity);
}

int64_t WebGetRequest_GetContentLength(WebGetRequest* request, int64_t* length) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(length);
    *length = request->ContentLengthKnown ? request->ContentLength : 0;
    return request->ContentLengthKnown;
}

int64_t WebGetRequest_SetContentLength(WebGetRequest* request, int64_t length) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->ContentLength = length;
    // Any value set here, 0 included, marks the length as known until the next reset.
    request->ContentLengthKnown = 1;
    return 1;
}

int64_t WebGetRequest_GetTransferLength(WebGetRequest* request, int64_t* length) {
    return Load(request, &WebGetRequest::TransferLength, length);
}
int64_t WebGetRequest_GetBodyLength(WebGetRequest* request, int64_t* length) {
    return Load(request, &WebGetRequest::BodyLength, length);
}
int64_t WebGetRequest_GetLastModifiedTime(WebGetRequest* request, double* time) {
    return Load(request, &WebGetRequest::LastModifiedTime, time);
}
int64_t WebGetRequest_GetCacheControlMaxAge(WebGetRequest* request, int64_t* seconds) {
    return Load(request, &WebGetRequest::CacheMaxAge, seconds);
}
int64_t WebGetRequest_GetCacheControlDirective(WebGetRequest* request, uint32_t* directive) {
    return Load(request, &WebGetRequest::CacheDirective, directive);
}
int64_t WebGetRequest_IsCachedResponse(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->CachedResponse;
}
int64_t WebGetRequest_SetCachedResponse(WebGetRequest* request, uint32_t flag) {
    return Store(request, &WebGetRequest::CachedResponse, flag);
}
int64_t WebGetRequest_IsChunkedResponse(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->ChunkedResponse;
}
int64_t WebGetRequest_IsChunkedComplete(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // Both flags must be set, so a reply that was not chunked never reports a complete chunked
    // body.
    return request->ChunkedResponse && request->ChunkedComplete;
}
int64_t WebGetRequest_IsCompressedResponse(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->CompressedResponse;
}
int64_t WebGetRequest_IsByteRangeAvailable(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // Returns the raw field, so any nonzero value counts. IsByteRangeUsed below is true only for
    // exactly 1: a field of 2 makes this return 2 and that return 0.
    return request->ByteRangeUsed;
}
int64_t WebGetRequest_IsByteRangeUsed(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->ByteRangeUsed == 1;
}
int64_t WebGetRequest_IsByteRangeMismatched(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->ByteRangeMismatched;
}
int64_t WebGetRequest_IsWholeAnswer(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->WholeAnswer == 1;
}

int64_t WebGetRequest_GetReceivedRange(WebGetRequest* request, int64_t* first, int64_t* last) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(first);
    ASSERT_POINTER(last);
    *first = request->ReceivedRangeFirst;
    *last = request->ReceivedRangeLast;
    return 1;
}

int64_t WebGetRequest_GetFilePosition(WebGetRequest* request, int64_t* position) {
    return Load(request, &WebGetRequest::FilePosition, position);
}
int64_t WebGetRequest_GetFileExistingPosition(WebGetRequest* request, int64_t* position) {
    return Load(request, &WebGetRequest::ExistingFilePosition, position);
}

int64_t WebGetRequest_Persistent(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return request->Persistent;
}

int64_t WebGetRequest_ShouldWait(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // Nonzero while file writes are still queued. WebGetRequest_SetLastError and ClearRunState
    // both test the same counter.
    return request->PendingWrites.load() > 0;
}

// ---- Connection side ----------------------------------------------------------------------------

int64_t WebGetRequest_SetWritesDoneHook(WebGetRequest* request, void* user, WebGetRequestCallback fn) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // A null function stores a null user as well, so an emptied hook keeps no stale context.
    // Unlike the CallbackRef slots, this takes no scope.
    return CallbackSync_SetReal(&request->WritesDoneHook, fn ? user : nullptr, Callback_FunctionWord(fn));
}

int64_t WebGetRequest_SetConnectionHandle(WebGetRequest* request, void* connection) {
    // The connection is kept as an untyped pointer with no reference taken. WebGetRequest_Start
    // casts it back to WebGetConnection.
    return Store(request, &WebGetRequest::Connection, connection);
}

int64_t WebGetRequest_GetConnectionHandle(WebGetRequest* request, void** connection) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(connection);
    *connection = request->Connection;
    return request->Connection != nullptr;
}

int64_t WebGetRequest_SetPhase(WebGetRequest* request, int32_t phase) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    const double now = Time_GetCurrent();
    int32_t old = request->Phase.load();
    // Setting the current phase again returns 0 with no log, no time update and no change flag.
    if (old == phase) return 0;
    // The logged figure is the time spent in the old phase: the current time minus the time stored
    // at the last change.
    WebGetRequest_VerboseLog(request, 1, "Phase change - %s > %s (%.2f)", WebGet_TranslatePhase(old),
                             WebGet_TranslatePhase(phase), now - request->PhaseTime.load());
    request->PhaseTime.store(now);
    // The store is a compare-exchange from the phase read above, so it only takes effect if no
    // other thread changed the phase in between. PhaseTime and PhaseChanged are updated either
    // way.
    request->Phase.compare_exchange_strong(old, phase);
    // The change flag stays 1 until a caller clears it with WebGetRequest_SetPhaseChanged.
    request->PhaseChanged.store(1);
    return 1;
}

int64_t WebGetRequest_SetPhaseChanged(WebGetRequest* request, uint32_t flag) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    request->PhaseChanged.store(flag);
    return 1;
}
int64_t WebGetRequest_GetPhaseChanged(WebGetRequest* request, uint32_t* flag) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    ASSERT_POINTER(flag);
    *flag = request->PhaseChanged.load();
    return 1;
}

int64_t WebGetRequest_Start(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // A connection must be attached and the phase must be the start phase before the request is
    // handed to the connection, which does the rest of the work.
    ASSERT_MSG(request->Connection != nullptr, "Request is not ready to start");
    ASSERT_MSG(request->Phase.load() == WEBGET_PHASE_START, "Request is not ready to start");
    return WebGetConnection_RequestStart(static_cast<WebGetConnection*>(request->Connection), request);
}

int64_t WebGetRequest_RaiseStart(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return Raise(request, &WebGetRequest::StartCallback);
}

int64_t WebGetRequest_RaiseHeaderDone(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    return Raise(request, &WebGetRequest::HeaderDoneCallback);
}

int64_t WebGetRequest_Done(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // If the phase is already done, SetPhase returns 0, but the done callback is still raised, so
    // it fires on each call.
    WebGetRequest_SetPhase(request, WEBGET_PHASE_DONE);
    return Raise(request, &WebGetRequest::DoneCallback);
}

// ---- Headers before sending ---------------------------------------------------------------------

int64_t WebGetRequest_HeaderPrepare(WebGetRequest* request) {
    // Adds the default headers to RequestHeader before sending: Accept, language, an optional
    // Range, then body headers by request type and finally the cookies. Headers already placed in
    // the block by URL expansion stay in it.
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    char* block = request->RequestHeader;
    const int32_t capacity = WEBGET_REQUEST_HEADER_SIZE;
    char number[64];
    WebGet_HeaderSet(block, capacity, "Accept", "*/*", 0);
    WebGet_HeaderSet(block, capacity, "Accept-Language", "en-us", 0);
    const int64_t start = request->ByteRangeStart, end = request->ByteRangeEnd;
    // An end above 0 gives a closed range; otherwise a start above 0 gives an open range. With
    // both at 0, no Range header is sent.
    if (end > 0) {
        String_Print(number, sizeof(number), "bytes=%I64d-%I64d", start, end);
        WebGet_HeaderSet(block, capacity, "Range", number, 1);
    } else if (start > 0) {
        String_Print(number, sizeof(number), "bytes=%I64d-", start);
        WebGet_HeaderSet(block, capacity, "Range", number, 1);
    }
    if (request->Type == WEBGET_REQUEST_TYPE_GET) {
        if (request->PostLength > 0) {
            String_Print(number, sizeof(number), "%d", (int32_t)request->PostLength);
            WebGet_HeaderSet(block, capacity, "Content-Length", number, 0);
        }
        // gzip is offered only when compression is allowed with exactly 1 and no byte range is
        // set.
        if (request->AllowCompressedContent == 1 && start == 0 && end == 0)
            WebGet_HeaderSet(block, capacity, "Accept-Encoding", "gzip", 0);
    } else if (request->Type == WEBGET_REQUEST_TYPE_POST) {
        // A body taken from the URL on an earlier prepare points into the old URL text, so it is
        // dropped and taken again from the current URL. Data the caller set through
        // WebGetRequest_SetPostPtr is kept.
        if (request->PostFromURL) {
            request->PostData = nullptr;
            request->PostLength = 0;
            request->PostFromURL = 0;
        }
        if (!request->PostData) {
            const char* query = nullptr;
            // For a URL ending in "?a=1&b=2", the body points at "a=1&b=2" inside the URL field
            // with length 7. A URL that ends at the '?' gives no body, and Content-Length is then
            // "0".
            if (String_FindChar(request->URL, '?', &query) && query[1]) {
                request->PostData = query + 1;
                request->PostLength = (uint32_t)strlen(query + 1);
                request->PostFromURL = 1;
            }
        }
        if (request->PostData) {
            WebGet_HeaderSet(block, capacity, "Content-Type", "application/x-www-form-urlencoded", 0);
            String_Print(number, sizeof(number), "%d", (int32_t)request->PostLength);
            WebGet_HeaderSet(block, capacity, "Content-Length", number, 0);
        } else {
            WebGet_HeaderSet(block, capacity, "Content-Length", "0", 0);
        }
    }
    // Cookies are sent only when AllowCookies is exactly 1 and a cookie is active. Their text is
    // bounded by the 512-byte buffer.
    if (request->AllowCookies == 1 && WebGetRequest_CookieActive(request)) {
        char cookies[512];
        WebGetRequest_CookieGetOutput(request, cookies, sizeof(cookies));
        WebGet_HeaderSet(block, capacity, "Cookie", cookies, 0);
    }
    return 1;
}

// ---- Redirects ----------------------------------------------------------------------------------

namespace {

bool IsSecure(const char* url) {
    // URL_CompareProtocol gives nonzero on a match, so this is true only for https addresses.
    return URL_CompareProtocol(url, "https") != 0;
}

// A server's Location chooses where the request goes next: only to another web address, never to
// a local file or another protocol, and never from a secure address down to a plain one.
bool RedirectAllowed(WebGetRequest* request, const char* from, const char* to) {
    const bool web = URL_CompareProtocol(to, "http") || IsSecure(to);
    // An https page sending the client to an http address is refused, as is any target that is
    // neither http nor https. An http page moving to https is allowed. A refusal logs a line and
    // latches the blocked-redirect error.
    if (!web || (IsSecure(from) && !IsSecure(to))) {
        WebGetRequest_Print(request, "Redirect refused [%s > %s]", from, to);
        WebGetRequest_SetLastError(request, WEBGET_ERROR_BLOCKED_REDIRECT, 0);
        return false;
    }
    return true;
}

} // namespace

// Follows one Location hop. Each check that fails latches its own error and leaves the loop with
// result 0, and the three work buffers are freed on every path. It returns 1 only when every check
// has passed and URL holds the new address.
int64_t WebGetRequest_Redirect(WebGetRequest* request) {
    CLASS_CHECK(request, WEBGET_REQUEST_CLASS_ID);
    // The depth rises before any check, so a failing hop still counts toward the limit.
    request->RedirectionDepth++;
    char* location = static_cast<char*>(Memory_Alloc(WEBGET_REQUEST_URL_SIZE));
    char* target = static_cast<char*>(Memory_Alloc(WEBGET_REQUEST_URL_SIZE));
    char* origin = static_cast<char*>(Memory_Alloc(WEBGET_REQUEST_URL_SIZE));
    // SetURLEx overwrites URL during the hop, so the address before the hop is kept here for the
    // protocol rule.
    String_CopyLength(origin, request->URL, WEBGET_REQUEST_URL_SIZE);
    int64_t result = 0;
    do {
        if (!WebGet_HeaderGetByName(request->ResponseHeader, "Location", location, WEBGET_REQUEST_URL_SIZE)) {
            WebGetRequest_SetLastError(request, WEBGET_ERROR_REDIRECT_HEADER_NOT_FOUND, 0);
            break;
        }
        target[0] = 0;
        // The Location value is joined with the current URL, so a relative location resolves
        // against the page that sent it.
        URL_Join(request->URL, location, target, WEBGET_REQUEST_URL_SIZE);
        WebGetRequest_Print(request, "Redirect detected %d:[%s]", (int32_t)request->RedirectionDepth, target);
        if (request->RedirectionDepth > request->RedirectionLimit) {
            WebGetRequest_Print(request, "Redirect limit reached [%d > %d]", (int32_t)request->RedirectionDepth,
                                (int32_t)request->RedirectionLimit);
            WebGetRequest_SetLastError(request, WEBGET_ERROR_REDIRECT_LIMIT, 0);
            break;
        }
        // String_Compare gives nonzero when equal, so only a Location that resolves to exactly the
        // current URL counts as a loop.
        if (String_Compare(target, request->URL)) {
            WebGetRequest_Print(request, "Redirect loop detected [%s]", target);
            WebGetRequest_SetLastError(request, WEBGET_ERROR_REDIRECT_LOOP_DETECTED, 0);
            break;
        }
        if (!RedirectAllowed(request, origin, target)) break;
        char rewriteValue[64];
        int32_t rewrite = 1;
        // The rewrite header with the value "Disable", compared without regard to case, turns off
        // the redirect rules for this hop. If the header is missing or holds any other value,
        // rewrite stays 1.
        if (WebGet_HeaderGetByName(request->ResponseHeader, "X-QVR-UrlRewrite", rewriteValue, sizeof(rewriteValue)) &&
            String_CompareWithoutCase(rewriteValue, "Disable"))
            rewrite = 0;
        // Both header blocks are cleared before the URL is set, because expanding the URL may add
        // headers that must survive into the next request. The Location and rewrite values were
        // read above, before this clears them.
        WebGetRequest_HeaderReset(request);
        // URL is set first so the callback can read the rewritten address from the request while
        // it edits target in place. From here on, a failing check leaves URL already holding the
        // new address.
        WebGetRequest_SetURLEx(request, target, rewrite);
        void* user = nullptr;
        WebGetRequestRedirectCallback fn = nullptr;
        // A callback that returns 0 blocks the hop. A missing callback lets it through.
        if (CallbackBase_Get(&request->RedirectCallback.Pointers, &user, &fn) && fn &&
            !fn(request, user, target, WEBGET_REQUEST_URL_SIZE)) {
            WebGetRequest_Print(request, "Redirect blocked due to callback response [%s]", request->URL);
            WebGetRequest_SetLastError(request, WEBGET_ERROR_BLOCKED_REDIRECT, 0);
            break;
        }
        // The target is set again, because the callback may have edited it; expansion and the
        // rules run a second time on that text.
        WebGetRequest_SetURLEx(request, target, rewrite);
        // Rules and the callback may have moved it again: the URL it now goes to is held to the
        // same rules, and must pass the host checks as the first one did.
        if (!RedirectAllowed(request, origin, request->URL)) break;
        // Authorization is checked only when RequireAuthorization is nonzero; a failure latches
        // the validation error.
        if (request->RequireAuthorization && !WebGet_Authorize(request->URL)) {
            WebGetRequest_Print(request, "Redirect not authorized [%s]", request->URL);
            WebGetRequest_SetLastError(request, WEBGET_ERROR_VALIDATION, 0);
            break;
        }
        result = 1;
    } while (false);
    // All three buffers are freed here whichever way the loop was left, with the same size they
    // were allocated with.
    Memory_Free(origin, WEBGET_REQUEST_URL_SIZE);
    Memory_Free(location, WEBGET_REQUEST_URL_SIZE);
    Memory_Free(target, WEBGET_REQUEST_URL_SIZE);
    return result;
}
