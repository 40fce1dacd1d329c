// Refetches foreign pages that the skin embeds (in its frames, or as a popup's own document) and
// hands them to the engine without the headers that would forbid that embedding. Only hosts on
// the HTTP client's whitelist are refetched.
#include "host/cef/cef_resource_loader.h"

#include <cstring>
#include <mutex>

#include "core/formats/url.h"
#include "core/platform/memory_stream.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/string.h"
#include "core/web/web_get_redirect.h"
#include "host/cef/cef_auth_credentials.h"

namespace {

// A parameter is compared by its start only.
constexpr size_t kParameterCompare = 79;
// Serves a frame's document, or a popup's own document, through a second request, so the headers
// that would forbid embedding can be dropped. ResourceLoader_Start copies the engine's request,
// starts the copy with the loader's LoaderClient, and gives the engine the loader's LoaderHandler.
// Downloaded bytes collect in Body under Lock. Open, ProcessRequest, Read and ReadResponse either
// answer from Body at once or park the engine's callback, which OnDownloadData or
// OnRequestComplete later takes and continues outside the lock. Both faces share one reference
// count. Cancel or deletion hands back every parked callback, the request and the response.
// Incoming data is written in pieces of at most kDataPiece bytes, because MemoryStream_Write takes
// a 32-bit count.
constexpr int32_t kDataPiece = 2147483647;

struct ResourceLoader;

// The two engine-facing faces of one loader; their reference counts are the loader's.
struct LoaderClient final : CEFURLRequestClient {
    // Set by Start before the request begins.
    ResourceLoader* Owner = nullptr;
    void AddRef() override;
    void Release() override;
    void OnRequestComplete(CEFURLRequest* request) override;
    // Progress is ignored; data arrives through OnDownloadData.
    void OnUploadProgress(CEFURLRequest*, int64_t, int64_t) override {}
    void OnDownloadProgress(CEFURLRequest*, int64_t, int64_t) override {}
    void OnDownloadData(CEFURLRequest* request, const void* data, size_t length) override;
    bool GetAuthCredentials(bool isProxy, const char* host, int32_t port, const char* realm, const char* scheme,
                            CEFAuthCallback* callback) override;
};

struct LoaderHandler final : CEFResourceHandler {
    ResourceLoader* Owner = nullptr;
    void AddRef() override;
    void Release() override;
    bool Open(CEFRequest* request, bool* handleNow, CEFCallback* callback) override;
    bool ProcessRequest(CEFRequest* request, CEFCallback* callback) override;
    void GetResponseHeaders(CEFResponse* response, int64_t* length, std::string* redirectUrl) override;
    bool Skip(int64_t count, int64_t* skipped, CEFResourceReadCallback* callback) override;
    bool Read(void* buffer, int32_t size, int32_t* count, CEFResourceReadCallback* callback) override;
    bool ReadResponse(void* buffer, int32_t size, int32_t* count, CEFCallback* callback) override;
    void Cancel() override;
};

// A class instance from Class_New whose Client and Handler both point back to it.
struct ResourceLoader {
    Class Base;
    LoaderClient Client;
    LoaderHandler Handler;
    // Client callbacks run on the thread that made the request, handler callbacks on the
    // engine's I/O thread: everything below is guarded.
    std::mutex Lock;
    // The running refetch, held until completion or cancel; null afterwards.
    CEFURLRequest* Request = nullptr;
    // Parked by Open or ProcessRequest while no byte has arrived; at most one is held. It is
    // continued by the first data or by completion.
    CEFCallback* ContinueCallback = nullptr;
    // Parked by Read together with the engine's buffer and size, so OnDownloadData can fill that
    // buffer directly.
    CEFResourceReadCallback* ReadCallback = nullptr;
    void* ReadBuffer = nullptr;
    int32_t ReadSize = 0;
    // Parked by ReadResponse. It only gets a wake-up; the engine then calls ReadResponse again to
    // take the bytes.
    CEFCallback* ReadResponseCallback = nullptr;
    // Taken from the request on the first data or on completion. GetResponseHeaders takes it from
    // here, so only its first call sees a response.
    CEFResponse* Response = nullptr;
    // Grows automatically and keeps the whole download; it is only freed on delete.
    MemoryStream* Body = nullptr;
    // Bytes already handed to the engine. Unread bytes are Body's length minus Offset.
    uint64_t Offset = 0;
    // Chooses which header rule Removed applies.
    uint32_t Popup = 0;
    // Set once by OnRequestComplete and never cleared. After that, an empty read means the end of
    // the body.
    uint32_t Complete = 0;
};

template <typename T> void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Moves ownership out of a field and nulls the field, so a reference is never released twice.
template <typename T> T* Take(T*& object) {
    T* taken = object;
    object = nullptr;
    return taken;
}

uint64_t BodyLength(ResourceLoader* loader) {
    uint64_t length = 0;
    MemoryStream_Length(loader->Body, &length);
    return length;
}

// Copies up to size unread bytes into buffer and moves the read offset; the count copied.
int32_t CopyUnread(ResourceLoader* loader, void* buffer, int32_t size) {
    const uint64_t length = BodyLength(loader);
    // A non-positive size, or nothing unread, copies nothing and leaves Offset alone.
    if (size <= 0 || length <= loader->Offset) return 0;
    const uint64_t available = length - loader->Offset;
    // For example, with a length of 1000, an Offset of 900 and a size of 4096, only 100 bytes are
    // wanted, and Offset ends at 1000.
    const uint32_t wanted = available < (uint64_t)size ? (uint32_t)available : (uint32_t)size;
    uint32_t read = 0;
    // The seek is needed because appending leaves the stream's position at its end.
    MemoryStream_Seek(loader->Body, (int64_t)loader->Offset, SEEK_ORIGIN_BEGIN);
    MemoryStream_Read(loader->Body, buffer, wanted, &read);
    loader->Offset += read;
    return (int32_t)read;
}

void TakeResponse(ResourceLoader* loader, CEFURLRequest* request) {
    // Only the first call stores a response; later ones keep it.
    if (!loader->Response && request) loader->Response = request->GetResponse();
}

// Drops what the engine or the request may still hold us to; the caller releases the result
// outside the lock.
struct Dropped {
    CEFURLRequest* Request = nullptr;
    CEFCallback* Continue = nullptr;
    CEFResourceReadCallback* Read = nullptr;
    CEFCallback* ReadResponse = nullptr;
    CEFResponse* Response = nullptr;
    // Each pointer is released once and left null.
    void Release() {
        Drop(Request);
        Drop(Continue);
        Drop(Read);
        Drop(ReadResponse);
        Drop(Response);
    }
};

// The read buffer is forgotten as well, so data arriving after this can no longer be copied into
// memory the engine has taken back.
Dropped TakeAll(ResourceLoader* loader) {
    Dropped all;
    all.Request = Take(loader->Request);
    all.Continue = Take(loader->ContinueCallback);
    all.Read = Take(loader->ReadCallback);
    all.ReadResponse = Take(loader->ReadResponseCallback);
    all.Response = Take(loader->Response);
    loader->ReadBuffer = nullptr;
    loader->ReadSize = 0;
    return all;
}

// Runs when the shared count reaches zero. References are taken under the lock and released after
// it, then Body and the object are freed.
int64_t DeleteLoader(void** handle) {
    ResourceLoader* loader = static_cast<ResourceLoader*>(*handle);
    Dropped all;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        all = TakeAll(loader);
    }
    all.Release();
    MemoryStream_Release(&loader->Body);
    Class_Delete(loader);
    *handle = nullptr;
    return 1;
}

void LoaderAddRef(ResourceLoader* loader) { Class_AddRef(loader); }
// Class_ReleaseInt takes a handle that it may change, so a local copy is passed and Owner stays
// intact.
void LoaderRelease(ResourceLoader* loader) {
    void* handle = loader;
    Class_ReleaseInt(&handle, __FILE__, __LINE__);
}

void LoaderClient::AddRef() { LoaderAddRef(Owner); }
void LoaderClient::Release() { LoaderRelease(Owner); }
void LoaderHandler::AddRef() { LoaderAddRef(Owner); }
void LoaderHandler::Release() { LoaderRelease(Owner); }

// Appends the new bytes, then wakes whichever waiter is parked. A parked continue callback is
// woken by any call, even one with no bytes.
void LoaderClient::OnDownloadData(CEFURLRequest* request, const void* data, size_t length) {
    ResourceLoader* loader = Owner;
    CEFCallback* continueCallback = nullptr;
    CEFResourceReadCallback* readCallback = nullptr;
    CEFCallback* readResponseCallback = nullptr;
    int32_t copied = 0;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        TakeResponse(loader, request);
        continueCallback = Take(loader->ContinueCallback);
        // CopyUnread may have moved the position, so every append seeks to the end first.
        MemoryStream_Seek(loader->Body, 0, SEEK_ORIGIN_END);
        const uint8_t* at = static_cast<const uint8_t*>(data);
        // Null data is treated as empty. For example, on a 64-bit build 5,000,000,000 bytes go in
        // as 2147483647, 2147483647 and 705032706.
        for (size_t left = data ? length : 0; left > 0;) {
            const uint32_t piece = left < (size_t)kDataPiece ? (uint32_t)left : (uint32_t)kDataPiece;
            uint32_t written = 0;
            if (!MemoryStream_Write(loader->Body, at, piece, &written) || written == 0) break;
            at += written;
            left -= written;
        }
        // Readers are woken only when there are unread bytes.
        if (BodyLength(loader) > loader->Offset) {
            // Read and ReadResponse each park their own callback; both being parked at once is
            // treated as fatal.
            if (loader->ReadCallback && loader->ReadResponseCallback)
                Debug_Abort("Assertion failed (ResourceLoader->ResourceReadResponseCallback == NULL)\n"
                            "Unexpected use of both deprecated and new read response callbacks");
            // An old-style read is completed here by copying into its parked buffer and passing
            // the count. A new-style read is only woken.
            if (loader->ReadCallback) {
                copied = CopyUnread(loader, loader->ReadBuffer, loader->ReadSize);
                readCallback = Take(loader->ReadCallback);
                loader->ReadBuffer = nullptr;
                loader->ReadSize = 0;
            } else {
                readResponseCallback = Take(loader->ReadResponseCallback);
            }
        }
    }
    // Callbacks run after the lock is released, so a callback that calls back into the handler
    // does not meet a held lock.
    if (continueCallback) continueCallback->Continue();
    if (readCallback) readCallback->Continue(copied);
    if (readResponseCallback) readResponseCallback->Continue();
    Drop(continueCallback);
    Drop(readCallback);
    Drop(readResponseCallback);
}

// Marks the end and wakes every parked callback. It also takes the response here, in case the
// request ends without any body, and gives up the loader's hold on the request.
void LoaderClient::OnRequestComplete(CEFURLRequest* request) {
    ResourceLoader* loader = Owner;
    CEFCallback* continueCallback = nullptr;
    CEFResourceReadCallback* readCallback = nullptr;
    CEFCallback* readResponseCallback = nullptr;
    CEFURLRequest* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        TakeResponse(loader, request);
        continueCallback = Take(loader->ContinueCallback);
        readCallback = Take(loader->ReadCallback);
        readResponseCallback = Take(loader->ReadResponseCallback);
        loader->ReadBuffer = nullptr;
        loader->ReadSize = 0;
        loader->Complete = 1;
        dropped = Take(loader->Request);
    }
    if (continueCallback) continueCallback->Continue();
    // A count of 0 tells the parked read that the body has ended.
    if (readCallback) readCallback->Continue(0);
    if (readResponseCallback) readResponseCallback->Continue();
    Drop(continueCallback);
    Drop(readCallback);
    Drop(readResponseCallback);
    Drop(dropped);
}

// The scheme is not used; a non-zero answer from AuthCredentials_Get means the callback will be
// answered.
bool LoaderClient::GetAuthCredentials(bool isProxy, const char* host, int32_t port, const char* realm, const char*,
                                      CEFAuthCallback* callback) {
    return AuthCredentials_Get(isProxy ? 1 : 0, host, port, realm, callback) != 0;
}

bool LoaderHandler::Open(CEFRequest*, bool* handleNow, CEFCallback* callback) {
    ResourceLoader* loader = Owner;
    std::lock_guard<std::mutex> guard(loader->Lock);
    // A refetch that already ended, even without a byte, is answered at once: nothing else
    // would ever continue the callback.
    *handleNow = BodyLength(loader) > 0 || loader->Complete;
    if (!*handleNow && callback) {
        callback->AddRef();
        // A callback parked earlier is released before it is replaced.
        Drop(loader->ContinueCallback);
        loader->ContinueCallback = callback;
    }
    return true;
}

// Uses the same test as Open, but continues the callback itself, after unlocking, instead of
// answering through handleNow.
bool LoaderHandler::ProcessRequest(CEFRequest*, CEFCallback* callback) {
    ResourceLoader* loader = Owner;
    bool now = false;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        now = BodyLength(loader) > 0 || loader->Complete;
        if (!now && callback) {
            callback->AddRef();
            Drop(loader->ContinueCallback);
            loader->ContinueCallback = callback;
        }
    }
    if (now && callback) callback->Continue();
    return true;
}

// The length is reported as -1, that is, unknown, since the body may still be downloading. Without
// a fetched response, the engine's response is left untouched.
void LoaderHandler::GetResponseHeaders(CEFResponse* response, int64_t* length, std::string* redirectUrl) {
    ResourceLoader* loader = Owner;
    *length = -1;
    CEFResponse* fetched = nullptr;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        fetched = Take(loader->Response);
    }
    if (!fetched || !response) {
        Drop(fetched);
        return;
    }
    const int32_t status = fetched->GetStatus();
    response->SetStatus(status);
    response->SetStatusText(fetched->GetStatusText().c_str());
    response->SetMimeType(fetched->GetMimeType().c_str());
    response->SetCharset(fetched->GetCharset().c_str());
    response->SetURL(fetched->GetURL().c_str());
    const CEFHeaderMap headers = fetched->GetHeaderMap();
    CEFHeaderMap kept;
    // When the filter removes nothing, the original map is set as it was.
    if (ResourceLoader_FilterHeaders(headers, loader->Popup, &kept))
        response->SetHeaderMap(kept);
    else
        response->SetHeaderMap(headers);
    // For 301, 302, 303, 307 and 308, the engine gets the fetched response's URL as the redirect
    // target; the refetch stops on redirects, so this is how one reaches the engine.
    if (redirectUrl && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
        *redirectUrl = fetched->GetURL();
    Drop(fetched);
}

bool LoaderHandler::Skip(int64_t count, int64_t* skipped, CEFResourceReadCallback*) {
    *skipped = count;
    return true;
}

// With unread bytes, it returns true and a count. Once complete, it returns false to signal the
// end. Otherwise it parks the callback and returns true with a count of 0, so the engine waits.
bool LoaderHandler::Read(void* buffer, int32_t size, int32_t* count, CEFResourceReadCallback* callback) {
    ResourceLoader* loader = Owner;
    std::lock_guard<std::mutex> guard(loader->Lock);
    *count = 0;
    if (BodyLength(loader) > loader->Offset) {
        *count = CopyUnread(loader, buffer, size);
        return true;
    }
    if (loader->Complete) return false;
    // Only one read may wait at a time.
    if (loader->ReadCallback)
        Debug_Abort("Assertion failed (ResourceLoader->ResourceReadCallback == NULL)\nCallback already assigned");
    if (callback) callback->AddRef();
    loader->ReadCallback = callback;
    loader->ReadBuffer = buffer;
    loader->ReadSize = size;
    return true;
}

// Works like Read, but no buffer is kept: after the wake-up, the engine calls again and copies
// from Body then.
bool LoaderHandler::ReadResponse(void* buffer, int32_t size, int32_t* count, CEFCallback* callback) {
    ResourceLoader* loader = Owner;
    std::lock_guard<std::mutex> guard(loader->Lock);
    *count = 0;
    if (BodyLength(loader) > loader->Offset) {
        *count = CopyUnread(loader, buffer, size);
        return true;
    }
    if (loader->Complete) return false;
    if (loader->ReadResponseCallback)
        Debug_Abort("Assertion failed (ResourceLoader->ResourceReadResponseCallback == NULL)\nCallback already assigned");
    if (callback) callback->AddRef();
    loader->ReadResponseCallback = callback;
    return true;
}

// Hands back every engine and request reference. Body and Offset stay until the loader is deleted.
void LoaderHandler::Cancel() {
    ResourceLoader* loader = Owner;
    Dropped all;
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        all = TakeAll(loader);
    }
    all.Release();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether one of the value's ";"-separated parameters begins with prefix (without case); a
// parameter runs to the next ";" or "=" and only its first bytes are compared.
bool HasParameter(const std::string& value, const char* prefix) {
    // Only the first RESOURCELOADER_HEADER_VALUE_SIZE - 1 bytes of the value are scanned.
    const size_t limit = value.size() < (size_t)RESOURCELOADER_HEADER_VALUE_SIZE - 1
                             ? value.size()
                             : (size_t)RESOURCELOADER_HEADER_VALUE_SIZE - 1;
    const size_t prefixLength = strlen(prefix);
    size_t at = 0;
    while (at < limit) {
        while (at < limit && (value[at] == ';' || IsBlank(value[at]))) at++;
        size_t end = at;
        while (end < limit && value[end] != ';' && value[end] != '=') end++;
        size_t length = end - at;
        if (length > kParameterCompare) length = kParameterCompare;
        // For example, in "default-src 'self'; frame-ancestors 'none'" the prefix "frame-ancestors
        // " fails on the first parameter and matches the second. Because the trailing space is
        // part of the prefix, "frame-ancestors-x" would not match.
        if (length >= prefixLength && String_CompareLengthWithoutCase(value.c_str() + at, prefix, (int32_t)prefixLength))
            return true;
        while (end < limit && value[end] != ';') end++;
        at = end;
    }
    return false;
}

// For a popup, only Cross-Origin-Opener-Policy with a value that starts "same-origin" is removed;
// this includes "same-origin-allow-popups". For a frame, every X-Frame-Options header is removed,
// and so is a whole Content-Security-Policy header when it carries a frame-ancestors directive.
bool Removed(const std::pair<std::string, std::string>& header, uint32_t popup) {
    const char* name = header.first.c_str();
    if (popup)
        return String_CompareWithoutCase(name, "Cross-Origin-Opener-Policy") && HasParameter(header.second, "same-origin");
    if (String_CompareWithoutCase(name, "X-Frame-Options")) return true;
    return String_CompareWithoutCase(name, "Content-Security-Policy") && HasParameter(header.second, "frame-ancestors ");
}

} // namespace

// Clears out, copies the headers kept in their order, and returns how many were removed.
int32_t ResourceLoader_FilterHeaders(const CEFHeaderMap& headers, uint32_t popup, CEFHeaderMap* out) {
    ASSERT_POINTER(out);
    out->clear();
    int32_t removed = 0;
    for (const auto& header : headers) {
        if (Removed(header, popup))
            removed++;
        else
            out->push_back(header);
    }
    return removed;
}

// A null return leaves the request to the engine's normal handling. Otherwise the creation
// reference of a new loader goes with the returned handler.
CEFResourceHandler* ResourceLoader_Start(const char* url, CEFBrowser*, CEFFrame* frame, CEFRequest* request,
                                         uint32_t popup) {
    if (!url || !frame || !request) return nullptr;
    // Outside popups, only sub-frame documents are refetched.
    if (!popup && request->GetResourceType() != RT_SUB_FRAME) return nullptr;
    // A longer host is never cut to fit: its start could match a pattern the whole name does not.
    char host[RESOURCELOADER_HOST_SIZE + 2];
    // The buffer holds one character beyond the limit, so a host cut to fit is still longer than
    // the limit and is refused by the length check.
    URL_ParseHostWithoutPort(url, host, sizeof(host));
    if (!host[0] || strlen(host) > (size_t)RESOURCELOADER_HOST_SIZE || !WebGet_IsWhitelisted(host)) return nullptr;
    CEFEngine* engine = CEFEngine_Get();
    if (!engine) return nullptr;

    CEFRequest* refetch = engine->CreateRequest();
    if (!refetch) return nullptr;
    const std::string requestUrl = request->GetURL();
    CEFPostData* postData = request->GetPostData();
    // The URL, method, post data and headers are copied from the engine's request.
    refetch->Set(requestUrl.c_str(), request->GetMethod().c_str(), postData, request->GetHeaderMap());
    Drop(postData);
    // The URL is the default first party, replaced below by the original's first party when it has
    // one.
    refetch->SetFirstPartyForCookies(requestUrl.c_str());
    const std::string referrer = request->GetReferrerURL();
    if (!referrer.empty()) refetch->SetReferrer(referrer.c_str(), request->GetReferrerPolicy());
    const std::string firstParty = request->GetFirstPartyForCookies();
    if (!firstParty.empty()) refetch->SetFirstPartyForCookies(firstParty.c_str());
    // With stop-on-redirect, a redirect reaches GetResponseHeaders instead of being followed by
    // the refetch.
    refetch->SetFlags(request->GetFlags() | UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);

    ResourceLoader* loader = Class_New(ResourceLoader, RESOURCELOADER_CLASS_ID, DeleteLoader);
    loader->Client.Owner = loader;
    loader->Handler.Owner = loader;
    loader->Popup = popup ? 1 : 0;
    // Body must exist before the request starts, since OnDownloadData writes to it.
    MemoryStream_Create(&loader->Body);
    MemoryStream_SetAutoGrow(loader->Body, 1);

    CEFURLRequest* started = frame->CreateURLRequest(refetch, &loader->Client);
    Drop(refetch);
    if (!started) {
        // Gives up the creation reference, since no handler is handed out.
        LoaderRelease(loader);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(loader->Lock);
        // The request may have completed already; then it is not ours to keep.
        if (!loader->Complete) loader->Request = started;
        else started->Release();
    }
    return &loader->Handler;
}
