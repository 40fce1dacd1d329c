// The browser-process side of one embedded browser: which requests are answered in the process,
// refetched, sent to the system browser or left to the engine; error pages, fitting the window to
// its content, off-screen painting, and the popup windows the browser opens.
#include "host/cef/cef_client_handler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/formats/base64.h"
#include "core/formats/url.h"
#include "core/linux/platform_process.h"
#include "core/runtime/app_config_keys.h"
#include "core/runtime/callback.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/signal.h"
#include "core/runtime/string.h"
#include "core/runtime/unicode.h"
#include "core/web/web_get_redirect.h"
#include "host/cef/cef_auth_credentials.h"
#include "host/cef/cef_client_handler_paint.h"
#include "host/cef/cef_popup_client_handler.h"
#include "host/cef/cef_resource_loader.h"
#include "host/cef/cef_script_bridge.h"
#include "host/cef/cef_skin_loader.h"
#include "skin/localisation.h"
#include "skin/skin_app.h"
#include "skin/skin_window.h"
#include "skin/web_browser.h"
#include "workflow/workflow_app.h"


namespace {

// Engine-facing client embedded in each ClientHandler; it has no count of its own: AddRef and
// Release act on Owner, and each engine callback is passed on to Owner or the CEF5414ClientHandler
// functions.
struct HandlerClient final : CEFClient {
    // Set by Create to the handler that embeds this client.
    ClientHandler* Owner = nullptr;
    void AddRef() override;
    void Release() override;
    int32_t on_before_popup(CEFHostBrowser* browser, CEFPageFrame* frame, const char* url,
                            const CEFPopupFeatures& features, CEFClient** client) override;
    void on_after_created(CEFHostBrowser* browser) override;
    void on_before_close(CEFHostBrowser* browser) override;
    void on_loading_state_change(CEFHostBrowser* browser, int32_t loading, int32_t, int32_t) override;
    void on_load_error(CEFHostBrowser* browser, CEFPageFrame* frame, int32_t code, const std::u16string& text,
                       const std::u16string& url) override;
    // Both menu callbacks return 1 and do nothing else.
    int32_t run_context_menu(CEFHostBrowser*, CEFPageFrame*) override { return 1; }
    int32_t on_context_menu_command(CEFHostBrowser*, CEFPageFrame*, int32_t) override { return 1; }
    // The client serves as its own resource request handler; the returned pointer carries a new
    // reference on the owner.
    CEFClient* get_resource_request_handler(CEFHostBrowser*, CEFPageFrame*, CEFRequest*) override {
        AddRef();
        return this;
    }
    int32_t get_auth_credentials(CEFHostBrowser*, const char*, int32_t isProxy, const char* host, int32_t port,
                                 const char* realm, const char*, CEFAuthCallback* callback) override {
        // Proxy and server challenges both go to AuthCredentials_Get, told apart by the first
        // argument.
        return (int32_t)AuthCredentials_Get(isProxy ? 1 : 0, host, port, realm, callback);
    }
    int32_t on_certificate_error(CEFHostBrowser*, int32_t, const char*, CEFCallback* callback) override;
    void on_render_process_terminated(CEFHostBrowser* browser, int32_t status) override;
    int32_t on_before_resource_load(CEFHostBrowser* browser, CEFPageFrame* frame, CEFRequest* request,
                                    CEFCallback* callback) override;
    CEFResourceHandler* get_resource_handler(CEFHostBrowser* browser, CEFPageFrame* frame,
                                             CEFRequest* request) override;
    void on_resource_redirect(CEFHostBrowser*, CEFPageFrame*, CEFRequest*, CEFResponse*, std::string* url) override;
    void on_resource_load_complete(CEFHostBrowser*, CEFPageFrame*, CEFRequest* request, CEFResponse* response,
                                   int32_t status, int64_t length) override;
    void on_protocol_execution(CEFHostBrowser*, CEFPageFrame*, CEFRequest*, int32_t* allow) override {
        // Every external protocol request is refused here.
        if (allow) *allow = 0;
    }
    void on_title_change(CEFHostBrowser* browser, const char* title) override;
    int32_t on_cursor_change(CEFHostBrowser*, void*, int32_t) override;
    void get_view_rect(CEFHostBrowser*, CEFRect* rect) override;
    int32_t get_screen_point(CEFHostBrowser*, int32_t x, int32_t y, int32_t* screenX, int32_t* screenY) override;
    int32_t get_screen_info(CEFHostBrowser*, CEFScreenInfo* info) override;
    void on_popup_show(CEFHostBrowser*, int32_t show) override;
    void on_popup_size(CEFHostBrowser*, const CEFRect& rect) override;
    void on_paint(CEFHostBrowser*, int32_t type, size_t count, const CEFRect* rects, const void* buffer,
                  int32_t width, int32_t height) override;
    int32_t on_process_message_received(CEFHostBrowser*, CEFPageFrame*, int32_t, CEFProcessMessage* message) override;
};

// Node of the handler's doubly linked popup list; Browser holds a reference that is released when
// the node is freed.
struct PopupEntry {
    PopupEntry* Previous;
    PopupEntry* Next;
    CEFHostBrowser* Browser;
};

// Releases and nulls the pointer, so a second call does nothing.
template <typename T> void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// The WebBrowser verbose level, 0 when Log_GetVerboseLevel leaves it untouched.
int32_t VerboseLevel() {
    int32_t level = 0;
    Log_GetVerboseLevel("WebBrowser", &level);
    return level;
}

} // namespace

// One handler per main browser; it lives until its last reference goes and must be shut down
// before that, since Delete aborts while Browser is still held.
struct ClientHandler {
    Class Base;
    HandlerClient Client;
    // Holds a reference from SetBrowser until Shutdown or SetBrowser with null.
    CEFHostBrowser* Browser;
    // Set to 1 by Shutdown; on_paint and ExecuteScript check it.
    Signal* ShutdownSignal;
    // Set when the main browser closes while popups are open; the last PopupClosed then runs
    // Shutdown.
    uint32_t Closing;
    // Device pixels per logical pixel; 1 at creation, changed by GetScreenInfo or
    // SetDeviceScaleFactor.
    float DeviceScaleFactor;
    // 1 from creation until the first two-integer reply arrives, so the window is fitted to its
    // content once.
    std::atomic<uint32_t> AwaitContentSize;
    std::atomic<uint32_t> DeveloperToolsEnabled;
    // 1 from creation; the first resource load clears it and opens developer tools if they are
    // enabled by then.
    std::atomic<uint32_t> DeveloperToolsPending;
    int32_t ViewWidth;
    int32_t ViewHeight;
    // View pixels at 4 bytes each; ViewCapacity is the buffer's size in bytes and only grows.
    uint8_t* ViewBuffer;
    uint32_t ViewCapacity;
    uint8_t* PopupBuffer;
    uint32_t PopupCapacity;
    // What the last popup paint filled of the popup buffer.
    uint32_t PopupFilled;
    // Popup rectangle in device pixels as last sized; PaintedPopupRect is the one last composited,
    // and a difference between them makes the next view paint ask for a popup repaint.
    CEFRect PopupRect;
    CEFRect PaintedPopupRect;
    // Native window of the main browser, used for screen DPI, size and text scale queries.
    void* WindowHandle;
    // No reference is taken when it is set.
    SkinWindow* Window;
    PopupEntry* PopupHead;
    PopupEntry* PopupTail;
    int32_t PopupCount;
    // When 1, on_cursor_change reports every cursor change as handled.
    uint32_t MouseCursorChangeDisabled;
    // ViewChange is called after paints; Unembed once, from Shutdown.
    CallbackBase ViewChange;
    CallbackBase Unembed;
};

#define CLIENTHANDLER_CHECK(handler) CLASS_CHECK(handler, CLIENTHANDLER_CLASS_ID)

namespace {

void HandlerClient::AddRef() { Class_AddRef(Owner); }
// Releasing through a copy leaves Owner untouched when Class_Release nulls the pointer it is
// given.
void HandlerClient::Release() {
    ClientHandler* owner = Owner;
    Class_Release(&owner);
}

// A nonzero signal state means Shutdown has run.
bool IsShutDown(ClientHandler* handler) {
    uint32_t state = 0;
    Signal_Get(handler->ShutdownSignal, &state);
    return state != 0;
}

// The engine's browser windows: centred on their opener, with the skin window's icon.
void PlaceWindow(ClientHandler* handler, CEFBrowserHost* host) {
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    if (!engine || !host) return;
    void* window = host->GetWindowHandle();
    void* opener = host->GetOpenerWindowHandle();
    // A window with an opener is centred over it; one without keeps its place.
    if (opener) engine->WindowCenter(window, opener);
    NativeImage* icon = nullptr;
    // The small icon falls back to the default one; with no skin window a null icon is passed.
    if (handler->Window && !SkinWindow_GetSmallIcon(handler->Window, &icon)) SkinWindow_GetDefaultIcon(handler->Window, &icon);
    engine->WindowSetSmallIcon(window, icon);
}

std::string Utf8(const std::u16string& text) {
    // Each UTF-16 unit takes at most 3 bytes of UTF-8 (a surrogate pair's 4 bytes come from 2
    // units), plus 1 for the terminator; example: "é" is 1 unit, gets 4 bytes and ends as 2.
    std::string out(text.size() * 3 + 1, '\0');
    const int32_t length = StringUtf16_CopyLengthToUtf8(out.data(), (int32_t)out.size(),
                                                        reinterpret_cast<const uint16_t*>(text.data()),
                                                        (int32_t)text.size());
    // The result is cut at the first terminator; a failed conversion gives an empty string.
    out.resize(length > 0 ? strnlen(out.c_str(), out.size()) : 0);
    return out;
}

// The failed URL and the engine's error text are not ours: they go into the page as text only.
std::string HtmlText(const std::string& text) {
    // Example: <a href="x"> becomes &lt;a href=&quot;x&quot;&gt;, so neither text can add markup
    // or leave an attribute.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The part of a URL from its host on: scheme and user information dropped.
const char* FromHost(const char* url) {
    const char* start = strstr(url, "://");
    if (!start) return url;
    start += 3;
    const size_t authority = strcspn(start, "/?#");
    // The last '@' before the first '/', '?' or '#' ends the user information; an '@' in the path
    // is not looked at.
    for (size_t i = authority; i > 0; i--)
        if (start[i - 1] == '@') return start + i;
    return start;
}

std::string CutUrl(const char* url) {
    // Null becomes empty; longer text is cut to CLIENTHANDLER_URL_SIZE - 1 characters.
    std::string text = url ? url : "";
    if (text.size() >= (size_t)CLIENTHANDLER_URL_SIZE) text.resize(CLIENTHANDLER_URL_SIZE - 1);
    return text;
}

// Native objects only for a frame of the skin's own origin: the content server's or the
// development server's exactly, scheme, host and port.
bool FrameAllowed(CEFPageFrame* frame) {
    // A URL whose origin cannot be parsed is refused.
    const std::string url = CutUrl(frame->GetURL().c_str());
    char origin[CLIENTHANDLER_HOST_SIZE];
    return URL_ParseOrigin(url.c_str(), origin, sizeof(origin)) && SkinApp_IsSkinOrigin(origin);
}

void OpenDeveloperTools(ClientHandler* handler, PopupClientHandler* popup, CEFHostBrowser* browser,
                        const std::string& url) {
    std::string title;
    // Example: a popup URL of 150 characters gives its first 99 and then "... - DevTools"; a main
    // window titled "App" gives "App - DevTools", an untitled one just "DevTools".
    if (popup) {
        title = url.size() > 99 ? url.substr(0, 99) + "..." : url;
        title += " - ";
    } else if (handler->Window) {
        char setting[100];
        char expanded[100];
        SkinWindow_GetConfig(handler->Window, kWindowConfigTitle, "", setting, sizeof(setting));
        L10N_LocalizeString(setting, sizeof(setting));
        SkinApp_ExpandString(setting, expanded, sizeof(expanded));
        title = expanded;
        if (!title.empty()) title += " - ";
    }
    title += "DevTools";
    if (title.size() >= (size_t)CLIENTHANDLER_DEVTOOLS_TITLE_SIZE) title.resize(CLIENTHANDLER_DEVTOOLS_TITLE_SIZE - 1);
    CEFBrowserHost* host = browser ? browser->GetHost() : nullptr;
    if (!host) return;
    CEFWindowInfo info;
    // Mode 0 gives the tools a window of their own with no parent view.
    CEF5414CEFApp_WindowInfoInit(&info, nullptr, 0, 0, 0, title.c_str());
    CEFBrowserSettings settings{};
    settings.Size = sizeof(settings);
    host->ShowDevTools(info, settings);
    CEF5414CEFApp_WindowInfoFree(&info);
    // GetHost gave a reference; it is released once the tools are shown.
    Drop(host);
}

bool HasHeader(const CEFHeaderMap& headers, const char* name) {
    // Names match without case, as HTTP header names do.
    for (const auto& header : headers)
        if (String_CompareWithoutCase(header.first.c_str(), name)) return true;
    return false;
}

// Fit to content: waits on the user-interface thread until the page has a document, then asks
// the render process for its size.
struct ContentSizeTask {
    // Holds one handler reference, passed from task to task while the page is not ready.
    ClientHandler* Handler;
};

void ContentSizeDelete(void* data) {
    ClientHandler* handler = static_cast<ContentSizeTask*>(data)->Handler;
    CEF5414ClientHandler_Release(&handler);
}

void ContentSizeRun(void* data);

// Hands the handler's reference to a new task; drops it when none can be posted.
void PostContentSizeTask(ClientHandler* handler) {
    void* task = nullptr;
    // No task will carry the reference, so it is dropped here.
    if (WebBrowserTask_Create(&task, sizeof(ContentSizeTask), ContentSizeRun, ContentSizeDelete) != 1) {
        CEF5414ClientHandler_Release(&handler);
        return;
    }
    static_cast<ContentSizeTask*>(task)->Handler = handler;
    WebBrowserTask_PostDelayed(task, 5);
    WebBrowserTask_Release(task);
}

void ContentSizeRun(void* data) {
    ClientHandler* handler = static_cast<ContentSizeTask*>(data)->Handler;
    CEFHostBrowser* browser = handler->Browser;
    CEFPageFrame* main = nullptr;
    // A page counts as ready once it has a document or a history entry to go back to; only then is
    // the main frame fetched.
    if (browser && (browser->HasDocument() || browser->CanGoBack())) main = browser->GetMainPageFrame();
    if (browser && !main) {
        // Not ready yet: the same reference goes to a new task and this one ends without releasing
        // it.
        PostContentSizeTask(handler);
        return;
    }
    // Reached with a ready main frame, or with no browser at all, as after Shutdown; in the second
    // case nothing is sent and the reference is released.
    CEFEngine* engine = CEFEngine_Get();
    if (main && engine) {
        CEFProcessMessage* message = engine->CreateProcessMessage("ContentSize");
        // The render process answers with two integers, taken up by on_process_message_received.
        if (message) main->SendProcessMessage(CEF_PROCESS_RENDERER, message);
        Drop(message);
    }
    Drop(main);
    CEF5414ClientHandler_Release(&handler);
}

int32_t Scaled(int32_t length, float factor) {
    // Adding 0.5 before truncation rounds to nearest: 100 at factor 1.25 gives 125.5, then 125.
    const double value = (double)length * factor + 0.5;
    // A render process may report anything; the result stays a window size.
    if (!(value > 0)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    return (int32_t)value;
}

int32_t ConfigInt(SkinWindow* window, const char* key) {
    char text[32];
    // An unset key gives "0", and text that is not a number also gives 0.
    SkinWindow_GetConfig(window, key, "0", text, sizeof(text));
    return (int32_t)strtol(text, nullptr, 10);
}

// ---- Engine callbacks ----------------------------------------------------------------------------

int32_t HandlerClient::on_before_popup(CEFHostBrowser* browser, CEFPageFrame* frame, const char* url,
                                       const CEFPopupFeatures& features, CEFClient** client) {
    // A return of 1 cancels the popup; 0 lets it open with the client placed in `client`.
    return CEF5414ClientHandler_BeforePopup(Owner, browser, frame, url, features, client);
}

void HandlerClient::on_after_created(CEFHostBrowser* browser) {
    CEFBrowserHost* host = browser ? browser->GetHost() : nullptr;
    PlaceWindow(Owner, host);
    Drop(host);
}

void HandlerClient::on_before_close(CEFHostBrowser* browser) {
    ClientHandler* handler = Owner;
    // Only the handler's own main browser counts; any other browser closing is ignored here.
    if (!browser || !handler->Browser || !handler->Browser->IsSame(browser)) return;
    // Without open popups the handler shuts down at once.
    if (!handler->PopupCount) {
        CEF5414ClientHandler_Shutdown(handler);
        return;
    }
    handler->Closing = 1;
    for (PopupEntry* entry = handler->PopupHead; entry; entry = entry->Next) {
        CEFBrowserHost* host = entry->Browser->GetHost();
        // Each popup is asked to close with force 1; as each closes, PopupClosed counts it off and
        // the last one runs Shutdown.
        if (host) host->CloseBrowser(1);
        Drop(host);
    }
}

void HandlerClient::on_loading_state_change(CEFHostBrowser*, int32_t loading, int32_t, int32_t) {
    // Acts when loading ends while the content size is still awaited; the reference added here is
    // handed to the task.
    if (loading || !Owner->AwaitContentSize.load()) return;
    CEF5414ClientHandler_AddRef(Owner);
    PostContentSizeTask(Owner);
}

void HandlerClient::on_load_error(CEFHostBrowser*, CEFPageFrame* frame, int32_t code, const std::u16string& text,
                                  const std::u16string& url) {
    // Aborted loads get no error page.
    if (code == ERR_ABORTED || !frame) return;
    std::string page;
    if (!CEFClientHandler_ErrorPageUrl(Utf8(url).c_str(), Utf8(text).c_str(), code, &page)) return;
    // The main window is marked ready for an emergency close before its error page loads; the page
    // goes only to the failing frame.
    if (frame->IsMain() && Owner->Window) SkinWindow_SetReadyEmergencyClose(Owner->Window);
    frame->LoadURL(page.c_str());
}

int32_t HandlerClient::on_certificate_error(CEFHostBrowser*, int32_t, const char*, CEFCallback* callback) {
    // A certificate the engine rejects stops the load: going on would show a page from a peer
    // nobody has vouched for.
    if (callback) callback->Cancel();
    return 1;
}

void HandlerClient::on_render_process_terminated(CEFHostBrowser*, int32_t status) {
    static const char* const kMessages[] = {
        "Render process exited with non-zero exit status", "Render process was killed",
        "Render process crashed unexpectedly or was killed by OOM killer", "Render process was killed by OOM killer"};
    // Statuses 0 to 3 have a message; others are not logged.
    if (status >= 0 && status <= 3) Log_Error("%s\n", kMessages[status]);
    // Statuses 0 and 1 and any above 3 mark the window for an emergency close; 2 and 3 do not.
    if ((status == 0 || status == 1 || status > 3) && Owner->Window) SkinWindow_SetReadyEmergencyClose(Owner->Window);
}

int32_t HandlerClient::on_before_resource_load(CEFHostBrowser* browser, CEFPageFrame* frame, CEFRequest* request,
                                               CEFCallback* callback) {
    // A main browser passes no popup handler.
    return CEF5414ClientHandler_BeforeResourceLoad(Owner, nullptr, browser, frame, request, callback);
}

CEFResourceHandler* HandlerClient::get_resource_handler(CEFHostBrowser* browser, CEFPageFrame* frame,
                                                        CEFRequest* request) {
    // 0 marks the request as not coming from a popup.
    return CEF5414ClientHandler_GetResourceHandler(Owner, browser, frame, request, 0);
}

void HandlerClient::on_resource_redirect(CEFHostBrowser*, CEFPageFrame*, CEFRequest*, CEFResponse*,
                                         std::string* url) {
    CEF5414ClientHandler_ResourceRedirect(Owner, url);
}

void HandlerClient::on_resource_load_complete(CEFHostBrowser*, CEFPageFrame*, CEFRequest* request,
                                              CEFResponse* response, int32_t status, int64_t length) {
    // Successful and still-running requests are not logged.
    if (status == UR_SUCCESS || status == UR_IO_PENDING || !request) return;
    const std::string url = CutUrl(request->GetURL().c_str());
    // about:blank failures are never logged, others only at verbose level 1 or more.
    if (url == "about:blank" || VerboseLevel() <= 0) return;
    Log_Debug("WebBrowser - Navigation Error - %s (Status %d HTTP Code %d Content Length %lldB)\n", url.c_str(), status,
              response ? response->GetStatus() : 0, (long long)length);
}

void HandlerClient::on_title_change(CEFHostBrowser* browser, const char* title) {
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    CEFBrowserHost* host = browser ? browser->GetHost() : nullptr;
    if (engine && host) {
        void* opener = host->GetOpenerWindowHandle();
        void* window = host->GetWindowHandle();
        // Only a window that has an opener, and is not that opener, takes the page title.
        if (opener && window != opener) engine->WindowSetTitleUtf8(window, title ? title : "");
    }
    Drop(host);
}

int32_t HandlerClient::on_cursor_change(CEFHostBrowser*, void*, int32_t) {
    // 1 reports the change as handled, so the engine does not apply it.
    return Owner->MouseCursorChangeDisabled ? 1 : 0;
}

void HandlerClient::get_view_rect(CEFHostBrowser*, CEFRect* rect) {
    int32_t width = 0;
    int32_t height = 0;
    // Width and height come from the skin window; with none, or a size of 0, the rectangle is
    // still 1 by 1.
    if (Owner->Window) {
        SkinWindow_GetWidth(Owner->Window, &width);
        SkinWindow_GetHeight(Owner->Window, &height);
    }
    *rect = CEFRect{0, 0, std::max(width, 1), std::max(height, 1)};
}

int32_t HandlerClient::get_screen_point(CEFHostBrowser*, int32_t x, int32_t y, int32_t* screenX, int32_t* screenY) {
    int32_t left = 0;
    int32_t top = 0;
    // View coordinates plus the window's position; with no skin window they are returned
    // unchanged.
    if (Owner->Window) {
        SkinWindow_GetX(Owner->Window, &left);
        SkinWindow_GetY(Owner->Window, &top);
    }
    *screenX = x + left;
    *screenY = y + top;
    return 1;
}

int32_t HandlerClient::get_screen_info(CEFHostBrowser*, CEFScreenInfo* info) {
    return CEF5414ClientHandler_GetScreenInfo(Owner, info);
}

void HandlerClient::on_popup_show(CEFHostBrowser*, int32_t show) {
    // Only hiding needs work; a shown popup gets its size and pixels through on_popup_size and
    // on_paint.
    if (show) return;
    ClientHandler* handler = Owner;
    handler->PopupRect = CEFRect{0, 0, 0, 0};
    if (handler->PopupBuffer) Memory_Free(handler->PopupBuffer, (int32_t)handler->PopupCapacity);
    handler->PopupBuffer = nullptr;
    handler->PopupCapacity = 0;
    handler->PopupFilled = 0;
    CEFBrowserHost* host = CEF5414ClientHandler_GetBrowserHost(handler);
    // The view is repainted, and with no popup buffer nothing is composited over it.
    if (host) host->Invalidate(PET_VIEW);
    Drop(host);
}

// A length times the scale, truncated, kept within 32 bits.
int32_t ScaledLength(int32_t length, float scale) {
    // Truncation goes toward zero: 101 at scale 1.5 gives 151, and -3 gives -4.
    return (int32_t)std::clamp(std::trunc((double)length * scale), -2147483648.0, 2147483647.0);
}

void HandlerClient::on_popup_size(CEFHostBrowser*, const CEFRect& rect) {
    const float scale = Owner->DeviceScaleFactor;
    // Stored in device pixels, the units of the paint buffers; on_paint compares it with
    // PaintedPopupRect.
    Owner->PopupRect = CEFRect{ScaledLength(rect.x, scale), ScaledLength(rect.y, scale), ScaledLength(rect.width, scale),
                               ScaledLength(rect.height, scale)};
}

// Largest frame the buffers take: 4 bytes a pixel must stay within a signed 32-bit size.
constexpr uint64_t kMaxFrameBytes = 0x7fff0000u;

void HandlerClient::on_paint(CEFHostBrowser*, int32_t type, size_t count, const CEFRect* rects, const void* buffer,
                             int32_t width, int32_t height) {
    ClientHandler* handler = Owner;
    // After Shutdown, or before a browser is set, paints are ignored.
    if (IsShutDown(handler) || !handler->Browser) return;
    const uint8_t* frame = static_cast<const uint8_t*>(buffer);
    // A zero or negative width or height gives 0 bytes; such a paint copies nothing but still
    // records the view size and runs the rest.
    const uint64_t frameBytes = width > 0 && height > 0 ? (uint64_t)width * (uint64_t)height * 4 : 0;
    const bool usable = frame && frameBytes > 0 && frameBytes <= kMaxFrameBytes;
    // A frame that cannot be held is dropped whole: the view must never claim more pixels than
    // its buffer has.
    if (frameBytes > 0 && !usable) return;
    if (type == PET_VIEW) {
        // A size change forces a whole-frame copy, as old pixels no longer line up.
        const bool resized = width != handler->ViewWidth || height != handler->ViewHeight;
        handler->ViewWidth = width;
        handler->ViewHeight = height;
        // A single rectangle covering the frame is copied in one go instead of rectangle by
        // rectangle.
        bool whole = resized || (count == 1 && rects && rects[0] == CEFRect{0, 0, width, height});
        // The buffer only grows; a new one starts with nothing valid, so the whole frame goes into
        // it.
        if (usable && frameBytes > handler->ViewCapacity) {
            if (handler->ViewBuffer) Memory_Free(handler->ViewBuffer, (int32_t)handler->ViewCapacity);
            handler->ViewBuffer = static_cast<uint8_t*>(Memory_Alloc((int32_t)frameBytes));
            handler->ViewCapacity = (uint32_t)frameBytes;
            whole = true;
        }
        if (usable && handler->ViewBuffer) {
            if (whole)
                memcpy(handler->ViewBuffer, frame, (size_t)frameBytes);
            else if (rects)
                CEFPaint_CopyRects(handler->ViewBuffer, frame, width, height, rects, count);
        }
    } else if (type == PET_POPUP && usable) {
        if (frameBytes > handler->PopupCapacity) {
            if (handler->PopupBuffer) Memory_Free(handler->PopupBuffer, (int32_t)handler->PopupCapacity);
            handler->PopupBuffer = static_cast<uint8_t*>(Memory_Alloc((int32_t)frameBytes));
            handler->PopupCapacity = (uint32_t)frameBytes;
        }
        // The popup frame is always copied whole, and PopupFilled records how much of the buffer
        // is valid.
        memcpy(handler->PopupBuffer, frame, (size_t)frameBytes);
        handler->PopupFilled = (uint32_t)frameBytes;
    }

    const CEFRect painted = handler->PaintedPopupRect;
    // The popup is drawn over the view only when a painted rectangle exists and ViewWidth by
    // ViewHeight pixels fit in ViewCapacity.
    if (handler->ViewBuffer && handler->PopupBuffer && painted.width > 0 && painted.height > 0 &&
        (uint64_t)handler->ViewWidth * (uint64_t)std::max(handler->ViewHeight, 0) * 4 <= handler->ViewCapacity) {
        // A fractional scale makes the engine's popup frame one pixel wider than its rectangle.
        const double twice = 2.0 * handler->DeviceScaleFactor;
        // Example: scale 1.25 gives 2.5, not whole, so each popup row is 4 bytes longer; scale 1.5
        // gives 3 and no extra.
        const int64_t stride = (int64_t)painted.width * 4 + (twice != std::floor(twice) ? 4 : 0);
        if (stride <= 0x7fffffff)
            CEFPaint_Composite(handler->ViewBuffer, handler->ViewWidth, handler->ViewHeight, handler->PopupBuffer,
                               handler->PopupFilled, (int32_t)stride, painted);
    }
    if (!(handler->PopupRect == painted)) {
        // When the popup moved or resized, a view paint over an old popup area asks for a fresh
        // popup paint; the new rectangle is recorded either way.
        if (type == PET_VIEW && painted.width > 0 && painted.height > 0) {
            CEFBrowserHost* host = CEF5414ClientHandler_GetBrowserHost(handler);
            if (host) host->Invalidate(PET_POPUP);
            Drop(host);
        }
        handler->PaintedPopupRect = handler->PopupRect;
    }

    void* user = nullptr;
    void* function = nullptr;
    // Each paint that passed the checks above hands the whole view buffer, its byte size and the
    // view size to the callback.
    if (CallbackBase_GetReal(&handler->ViewChange, &user, &function))
        reinterpret_cast<ClientHandlerViewChangeFunc>(function)(handler, user, handler->ViewBuffer,
                                                                (int32_t)handler->ViewCapacity, handler->ViewWidth,
                                                                handler->ViewHeight);
}

int32_t HandlerClient::on_process_message_received(CEFHostBrowser*, CEFPageFrame*, int32_t,
                                                   CEFProcessMessage* message) {
    // Only the content size carries two integers; the name is not looked at.
    auto* values = dynamic_cast<CEFValueMessage*>(message);
    // Messages of any other shape are ignored but reported handled.
    if (!values || values->GetArgumentCount() != 2 || values->GetArgumentType(0) != VTYPE_INT ||
        values->GetArgumentType(1) != VTYPE_INT)
        return 1;
    ClientHandler* handler = Owner;
    // Cleared before the window check, so even without a window later loads stop asking for the
    // size.
    handler->AwaitContentSize.store(0);
    if (!handler->Window) return 1;
    float factor = 1.0f;
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    // The text scale stays 1 when there is no engine.
    if (engine) engine->WindowGetTextScaleFactor(handler->WindowHandle, &factor);
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    SkinWindow_GetScreenWidth(handler->Window, &screenWidth);
    SkinWindow_GetScreenHeight(handler->Window, &screenHeight);
    int32_t width = 0;
    int32_t height = 0;
    // The minimum size comes from the window settings; FitToContent shows how the numbers combine.
    CEFClientHandler_FitToContent(values->GetInt(0), values->GetInt(1),
                                  ConfigInt(handler->Window, kWindowConfigMinWidth),
                                  ConfigInt(handler->Window, kWindowConfigMinHeight), screenWidth,
                                  screenHeight, factor, &width, &height);
    int32_t currentWidth = 0;
    int32_t currentHeight = 0;
    SkinWindow_GetWidth(handler->Window, &currentWidth);
    SkinWindow_GetHeight(handler->Window, &currentHeight);
    // The window is resized only when the fitted size differs.
    if (width != currentWidth || height != currentHeight) SkinWindow_SetSize(handler->Window, width, height);
    return 1;
}

} // namespace

// ---- Object ----------------------------------------------------------------------------------------

namespace {
// Adapts the class system's void** delete hook to the typed Delete.
int64_t DeleteHandle(void** handle) { return CEF5414ClientHandler_Delete(reinterpret_cast<ClientHandler**>(handle)); }
} // namespace

int64_t CEF5414ClientHandler_Create(ClientHandler** handler) {
    ASSERT_POINTER(handler);
    *handler = nullptr;
    auto* created = Class_New(ClientHandler, CLIENTHANDLER_CLASS_ID, DeleteHandle);
    // The embedded client's callbacks and reference counts go to this handler.
    created->Client.Owner = created;
    created->DeviceScaleFactor = 1.0f;
    // A new handler waits for its first content size and opens developer tools on its first load
    // if they are enabled by then.
    created->AwaitContentSize.store(1);
    created->DeveloperToolsPending.store(1);
    Signal_Create(&created->ShutdownSignal);
    *handler = created;
    return 1;
}

CLASS_REFERENCES(CEF5414ClientHandler, ClientHandler, CLIENTHANDLER_CLASS_ID)

int64_t CEF5414ClientHandler_Delete(ClientHandler** handle) {
    ASSERT_POINTER(handle);
    ClientHandler* handler = *handle;
    CLIENTHANDLER_CHECK(handler);
    // Shutdown, which drops Browser, must run before the last reference goes.
    if (handler->Browser)
        Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (ClientHandler->Browser == NULL)\nClientHandler is not shut down");
    if (handler->ViewBuffer) Memory_Free(handler->ViewBuffer, (int32_t)handler->ViewCapacity);
    if (handler->PopupBuffer) Memory_Free(handler->PopupBuffer, (int32_t)handler->PopupCapacity);
    // Each remaining popup entry releases its browser before it is freed.
    while (handler->PopupHead) {
        PopupEntry* entry = handler->PopupHead;
        handler->PopupHead = entry->Next;
        Drop(entry->Browser);
        Memory_Free(entry, sizeof(PopupEntry));
    }
    CallbackBase_ResetReal(&handler->ViewChange);
    CallbackBase_ResetReal(&handler->Unembed);
    Signal_Delete(&handler->ShutdownSignal);
    Class_Delete(handler);
    *handle = nullptr;
    return 1;
}

CEFClient* CEF5414ClientHandler_GetClient(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    // The reference the caller receives is a reference on the handler.
    handler->Client.AddRef();
    return &handler->Client;
}

ClientHandler* CEF5414ClientHandler_HandleFromClient(CEFClient* client) {
    // Any client not made here gives null; no reference is added.
    auto* own = dynamic_cast<HandlerClient*>(client);
    return own ? own->Owner : nullptr;
}

int64_t CEF5414ClientHandler_SetBrowser(ClientHandler* handler, CEFHostBrowser* browser) {
    CLIENTHANDLER_CHECK(handler);
    // A null browser releases the one held.
    if (!browser) {
        Drop(handler->Browser);
        return 1;
    }
    // While a browser is held, another one is ignored.
    if (handler->Browser) return 1;
    browser->AddRef();
    handler->Browser = browser;
    CEFBrowserHost* host = browser->GetHost();
    if (host) {
        // The window handle is kept for DPI, size and text scale queries.
        handler->WindowHandle = host->GetWindowHandle();
        PlaceWindow(handler, host);
    }
    Drop(host);
    return 1;
}

CEFHostBrowser* CEF5414ClientHandler_GetBrowser(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    // The caller owns the returned reference, if any.
    if (handler->Browser) handler->Browser->AddRef();
    return handler->Browser;
}

CEFBrowserHost* CEF5414ClientHandler_GetBrowserHost(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    // The caller releases the host it gets.
    return handler->Browser ? handler->Browser->GetHost() : nullptr;
}

int64_t CEF5414ClientHandler_SetSkinWindowHandle(ClientHandler* handler, SkinWindow* window) {
    CLIENTHANDLER_CHECK(handler);
    // No reference is taken on the window.
    handler->Window = window;
    return 1;
}

SkinWindow* CEF5414ClientHandler_GetSkinWindowHandle(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    return handler->Window;
}

int64_t CEF5414ClientHandler_SetViewChangeCallback(ClientHandler* handler, ClientHandlerViewChangeFunc function,
                                                   void* user) {
    CLIENTHANDLER_CHECK(handler);
    // The old callback is cleared first, so a null function leaves none.
    CallbackBase_ResetReal(&handler->ViewChange);
    if (function) CallbackBase_SetReal(&handler->ViewChange, 0, user, reinterpret_cast<void*>(function));
    return 1;
}

int64_t CEF5414ClientHandler_SetUnembedCallback(ClientHandler* handler, ClientHandlerUnembedFunc function,
                                                void* user) {
    CLIENTHANDLER_CHECK(handler);
    CallbackBase_ResetReal(&handler->Unembed);
    if (function) CallbackBase_SetReal(&handler->Unembed, 0, user, reinterpret_cast<void*>(function));
    return 1;
}

int64_t CEF5414ClientHandler_ExecuteScript(ClientHandler* handler, const char* first, const char* second) {
    CLIENTHANDLER_CHECK(handler);
    // After Shutdown or without a browser no script runs and 0 is returned.
    if (IsShutDown(handler) || !handler->Browser) return 0;
    // Null texts are sent as empty strings.
    return CEF5414CEFScriptTask_Run(handler->Browser, first ? first : "", second ? second : "");
}

int64_t CEF5414ClientHandler_Shutdown(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    // The handle and browser go first, the signal then stops further paints and scripts, and
    // pending credential prompts are cancelled before the unembed callback runs.
    handler->WindowHandle = nullptr;
    Drop(handler->Browser);
    Signal_SetInt(handler->ShutdownSignal, 1, __FILE__, __LINE__);
    AuthCredentials_CancelAll();
    // The unembed callback may release the handler: hold it until the end.
    CEF5414ClientHandler_AddRef(handler);
    void* user = nullptr;
    void* function = nullptr;
    if (CallbackBase_GetReal(&handler->Unembed, &user, &function))
        reinterpret_cast<ClientHandlerUnembedFunc>(function)(user);
    // No view callback runs after shutdown.
    CallbackBase_ResetReal(&handler->ViewChange);
    CEF5414ClientHandler_Release(&handler);
    return 1;
}

int64_t CEF5414ClientHandler_PopupCreated(ClientHandler* handler, CEFHostBrowser* popup) {
    CLIENTHANDLER_CHECK(handler);
    if (!popup) return 0;
    auto* entry = static_cast<PopupEntry*>(Memory_AllocZero(sizeof(PopupEntry)));
    popup->AddRef();
    entry->Browser = popup;
    // Appended at the tail; the entry holds its own reference on the popup browser.
    entry->Previous = handler->PopupTail;
    if (handler->PopupTail)
        handler->PopupTail->Next = entry;
    else
        handler->PopupHead = entry;
    handler->PopupTail = entry;
    handler->PopupCount++;
    CEFBrowserHost* host = popup->GetHost();
    // Popups are centred on their opener and given the skin window's icon like the main browser.
    PlaceWindow(handler, host);
    Drop(host);
    return 1;
}

int64_t CEF5414ClientHandler_PopupClosed(ClientHandler* handler, CEFHostBrowser* popup) {
    CLIENTHANDLER_CHECK(handler);
    if (!popup) return 0;
    for (PopupEntry* entry = handler->PopupHead; entry; entry = entry->Next) {
        // Only the first entry for this browser is removed, its neighbours, or head and tail at
        // the ends, relinked around it; an unknown browser removes nothing.
        if (!entry->Browser->IsSame(popup)) continue;
        (entry->Previous ? entry->Previous->Next : handler->PopupHead) = entry->Next;
        (entry->Next ? entry->Next->Previous : handler->PopupTail) = entry->Previous;
        handler->PopupCount--;
        Drop(entry->Browser);
        Memory_Free(entry, sizeof(PopupEntry));
        break;
    }
    // When the main browser is already closing, the last popup to close ends the handler.
    if (!handler->PopupCount && handler->Closing) CEF5414ClientHandler_Shutdown(handler);
    return 1;
}

int32_t CEF5414ClientHandler_GetPopupCount(ClientHandler* handler) {
    CLIENTHANDLER_CHECK(handler);
    return handler->PopupCount;
}

// ---- Requests ----------------------------------------------------------------------------------------

int64_t CEFClientHandler_IsExternalUrl(const char* url, Dictionary* patterns) {
    if (!url || !patterns) return 0;
    // Patterns are matched against the URL from its host on, so a scheme or user name in the URL
    // does not take part in the match.
    const char* tail = FromHost(url);
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(patterns, &item); item; Dictionary_ItemGetNext(patterns, item, &item)) {
        uint32_t type = 0;
        const char* pattern = nullptr;
        // Non-string items in the pattern dictionary are skipped.
        if (!Dictionary_ItemGetType(patterns, item, &type) || type != DICTIONARY_TYPE_STRING) continue;
        if (Dictionary_ItemGetStringPtr(patterns, item, &pattern) && pattern &&
            String_CompareWildcardWithoutCase(tail, pattern))
            return 1;
    }
    return 0;
}

int64_t CEF5414ClientHandler_BeforeUrlLoad(ClientHandler* handler, const char* url) {
    CLIENTHANDLER_CHECK(handler);
    // 1 lets the load go on; 0 means the URL went to the system browser instead.
    if (!url) return 1;
    const bool verbose = VerboseLevel() >= 30;
    if (verbose) Log_Debug("WebBrowser - OnBeforeResourceLoad - %s\n", url);
    Dictionary* config = nullptr;
    Dictionary* patterns = nullptr;
    // Without configuration every URL stays in the engine.
    if (!WorkflowApp_GetConfigHandle(&config) || !config) return 1;
    if (Dictionary_GetDictionaryByPath(config, kAppConfigCefExternalUrls, &patterns) && patterns &&
        CEFClientHandler_IsExternalUrl(url, patterns)) {
        if (verbose) Log_Debug("WebBrowser - Open external browser - %s\n", url);
        Platform_ShellOpen(url);
        return 0;
    }
    return 1;
}

int64_t CEF5414ClientHandler_ResourceRedirect(ClientHandler* handler, std::string* url) {
    CLIENTHANDLER_CHECK(handler);
    if (!url) return 0;
    // Rules may lengthen the URL; the buffer leaves them room.
    std::string buffer(url->size() + 8192, '\0');
    memcpy(buffer.data(), url->data(), url->size());
    // Redirect rules are applied in place; any result but 1 leaves the URL as it was.
    if (WebGet_Redirect(2, buffer.data(), (int32_t)buffer.size()) != 1) return 0;
    *url = buffer.c_str();
    return 1;
}

int32_t CEF5414ClientHandler_BeforeResourceLoad(ClientHandler* handler, PopupClientHandler* popup,
                                                CEFHostBrowser* browser, CEFPageFrame*, CEFRequest* request,
                                                CEFCallback*) {
    CLIENTHANDLER_CHECK(handler);
    if (!request) return RV_CONTINUE;
    const std::string url = request->GetURL();
    // External URLs, already opened outside, are cancelled here.
    if (!CEF5414ClientHandler_BeforeUrlLoad(handler, url.c_str())) return RV_CANCEL;
    std::string target = url;
    // changed decides below whether the request is rebuilt.
    bool changed = CEF5414ClientHandler_ResourceRedirect(handler, &target) == 1;

    uint32_t pending = 0;
    if (popup) {
        // A popup has its own pending flag; reading it clears it, and the main handler's flag is
        // cleared too, so the tools open once.
        CEF5414PopupClientHandler_GetShowDeveloperTools(popup, &pending);
        CEF5414PopupClientHandler_SetShowDeveloperTools(popup, 0);
        handler->DeveloperToolsPending.store(0);
    } else {
        // exchange reads and clears in one step, so two loads at once cannot both open the tools.
        pending = handler->DeveloperToolsPending.exchange(0);
    }
    if (pending && handler->DeveloperToolsEnabled.load()) OpenDeveloperTools(handler, popup, browser, url);

    CEFHeaderMap headers = request->GetHeaderMap();
    if (!HasHeader(headers, "Accept-Language")) {
        char language[16] = "";
        char country[16] = "";
        L10N_GetLanguage(language, sizeof(language));
        L10N_GetCountry(country, sizeof(country));
        // Example: language "en" and country "US" give "en-US, en".
        std::string value = std::string(language) + "-" + country + ", " + language;
        if (value.size() >= (size_t)CLIENTHANDLER_ACCEPT_LANGUAGE_SIZE)
            value.resize(CLIENTHANDLER_ACCEPT_LANGUAGE_SIZE - 1);
        headers.emplace_back("Accept-Language", value);
        changed = true;
    }
    // The request is rebuilt, keeping its method and body, only when its URL or headers changed.
    if (changed) {
        CEFPostData* body = request->GetPostData();
        request->Set(target.c_str(), request->GetMethod().c_str(), body, headers);
        Drop(body);
    }
    return RV_CONTINUE;
}

int32_t CEF5414ClientHandler_BeforePopup(ClientHandler* handler, CEFHostBrowser*, CEFPageFrame*,
                                         const char* targetUrl, const CEFPopupFeatures& features, CEFClient** client) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(client);
    // An external URL, already opened outside, cancels the popup with 1.
    if (!CEF5414ClientHandler_BeforeUrlLoad(handler, targetUrl ? targetUrl : "")) return 1;
    PopupClientHandler* popup = nullptr;
    // Without a popup handler the popup is cancelled too.
    if (!CEF5414PopupClientHandler_Create(&popup)) return 1;
    CEF5414PopupClientHandler_SetFeatures(popup, features);
    CEF5414PopupClientHandler_SetMainClientHandler(popup, handler);
    // The client the engine proposed is released and replaced by the popup handler's own.
    Drop(*client);
    *client = CEF5414PopupClientHandler_GetClient(popup);
    CEF5414PopupClientHandler_Release(&popup);
    return 0;
}

int32_t CEFClientHandler_ChooseRoute(CEFPageFrame* frame, const char* rawUrl, uint32_t popup) {
    // Without a frame only popups are routed by this function.
    if (!frame && !popup) return CLIENTHANDLER_ROUTE_ENGINE;
    const std::string url = CutUrl(rawUrl);
    char scheme[16];
    // Anything but http and https, or a URL with no scheme, stays with the engine.
    if (!URL_ParseProtocol(url.c_str(), scheme, sizeof(scheme)) ||
        (!String_CompareWithoutCase(scheme, "http") && !String_CompareWithoutCase(scheme, "https")))
        return CLIENTHANDLER_ROUTE_ENGINE;
    if (frame) {
        char host[CLIENTHANDLER_HOST_SIZE] = "";
        URL_ParseHost(url.c_str(), host, sizeof(host));
        // Content URLs under /instances/ go to interop for frames of the skin's origin and to the
        // engine otherwise; other content URLs go to the skin loader.
        if (SkinApp_IsContentUrl(url.c_str())) {
            const char* path = nullptr;
            if (URL_ParsePathPtr(url.c_str(), &path) && path && strncmp(path, "/instances/", 11) == 0)
                return FrameAllowed(frame) ? CLIENTHANDLER_ROUTE_INTEROP : CLIENTHANDLER_ROUTE_ENGINE;
            return CLIENTHANDLER_ROUTE_SKIN;
        }
        // The host "interop" gets the same origin check.
        if (String_CompareWithoutCase(host, "interop"))
            return FrameAllowed(frame) ? CLIENTHANDLER_ROUTE_INTEROP : CLIENTHANDLER_ROUTE_ENGINE;
        // A subframe inside a content or development-server page is fetched by the resource
        // loader.
        if (!frame->IsMain()) {
            CEFPageFrame* parent = frame->GetParentFrame();
            if (parent) {
                const std::string parentUrl = CutUrl(parent->GetURL().c_str());
                Drop(parent);
                return SkinApp_IsContentUrl(parentUrl.c_str()) || SkinApp_IsDevServer(parentUrl.c_str())
                           ? CLIENTHANDLER_ROUTE_LOADER
                           : CLIENTHANDLER_ROUTE_ENGINE;
            }
        }
    }
    return popup ? CLIENTHANDLER_ROUTE_POPUP_LOADER : CLIENTHANDLER_ROUTE_ENGINE;
}

CEFResourceHandler* CEF5414ClientHandler_GetResourceHandler(ClientHandler* handler, CEFHostBrowser* browser,
                                                           CEFPageFrame* frame, CEFRequest* request, uint32_t popup) {
    CLIENTHANDLER_CHECK(handler);
    if (!request) return nullptr;
    const std::string url = CutUrl(request->GetURL().c_str());
    // Routes other than the four below give null, leaving the request to the engine.
    switch (CEFClientHandler_ChooseRoute(frame, url.c_str(), popup)) {
    case CLIENTHANDLER_ROUTE_INTEROP:
        return CEFInterop_Start(url.c_str(), request);
    case CLIENTHANDLER_ROUTE_SKIN:
        return CEFSkinLoader_Start(url.c_str(), request);
    case CLIENTHANDLER_ROUTE_LOADER:
        return ResourceLoader_Start(url.c_str(), browser, frame, request, 0);
    case CLIENTHANDLER_ROUTE_POPUP_LOADER:
        return ResourceLoader_Start(url.c_str(), browser, frame, request, 1);
    default:
        return nullptr;
    }
}

// ---- Pages and screens -------------------------------------------------------------------------------

int64_t CEFClientHandler_ErrorPageUrl(const char* url, const char* error, int32_t code, std::string* dataUrl) {
    ASSERT_POINTER(dataUrl);
    dataUrl->clear();
    // The link text is escaped once and used both as the href and as the visible text.
    const std::string link = HtmlText(url ? url : "");
    const std::string page =
        "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to "
        "load.</h3><p>URL: <a href=\"" +
        link + "\">" + link + "</a><br/>Error: " + HtmlText(error ? error : "") + " (" + std::to_string(code) +
        ")</p></body></html>";
    // The encoding is sized to the page, so a long URL never cuts the page short.
    uint32_t size = 0;
    // Pages over 256 MiB are refused, keeping the sizes within 32 bits for the encoder.
    if (page.size() > 0x10000000u || !Base64_CalculateEncodeSize((uint32_t)page.size(), &size)) return 0;
    // One byte more than the encoded size, room for a terminator.
    std::string encoded((size_t)size + 1, '\0');
    uint32_t written = 0;
    if (!Base64_Encode(page.data(), (int32_t)page.size(), encoded.data(), (int32_t)encoded.size(), &written))
        return 0;
    encoded.resize(written);
    *dataUrl = "data:text/html;base64," + encoded;
    return 1;
}

// Example: content 800 by 600, minimum 400 by 300, screen 1920 by 1080 and factor 1.25 give 1000
// by 750; content 2000 wide at factor 1 is cut to 1920. The minimum, itself capped by the screen,
// is the floor and the screen the ceiling.
void CEFClientHandler_FitToContent(int32_t contentWidth, int32_t contentHeight, int32_t minWidth, int32_t minHeight,
                                   int32_t screenWidth, int32_t screenHeight, float factor, int32_t* width,
                                   int32_t* height) {
    *width = std::min(std::max(std::min(Scaled(minWidth, factor), screenWidth), Scaled(contentWidth, factor)),
                      screenWidth);
    *height = std::min(std::max(std::min(Scaled(minHeight, factor), screenHeight), Scaled(contentHeight, factor)),
                       screenHeight);
}

int32_t CEF5414ClientHandler_GetScreenInfo(ClientHandler* handler, CEFScreenInfo* info) {
    CLIENTHANDLER_CHECK(handler);
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    if (!engine || !info) return 0;
    int32_t horizontal = 0;
    int32_t vertical = 0;
    if (!engine->WindowGetScreenDPI(handler->WindowHandle, &horizontal, &vertical)) return 0;
    // Example: a horizontal DPI of 144 gives scale 1.5.
    const float scale = (float)horizontal / 96.0f;
    // A scale below 1 or above 4, or one the engine already has, returns 0 and leaves info and the
    // handler unchanged.
    if (scale > 4.0f || scale < 1.0f || scale == info->DeviceScaleFactor) return 0;
    int32_t width = 0;
    int32_t height = 0;
    engine->WindowGetWidth(handler->WindowHandle, &width);
    engine->WindowGetHeight(handler->WindowHandle, &height);
    handler->DeviceScaleFactor = scale;
    info->DeviceScaleFactor = scale;
    info->Rect = CEFRect{0, 0, width, height};
    // The whole window counts as available.
    info->AvailableRect = info->Rect;
    return 1;
}

// ---- Settings ----------------------------------------------------------------------------------------

int64_t CEF5414ClientHandler_LogicalToDevice(ClientHandler* handler, int32_t* value) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(value);
    *value = ScaledLength(*value, handler->DeviceScaleFactor);
    return 1;
}

int64_t CEF5414ClientHandler_DeviceToLogical(ClientHandler* handler, int32_t* value) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(value);
    // A zero scale is refused with 0, leaving value unchanged.
    if (handler->DeviceScaleFactor == 0.0f) return 0;
    // Example: 151 at scale 1.5 gives 100.67, truncated to 100, so a round trip from 101 ends at
    // 100.
    const double scaled = std::trunc((double)*value / handler->DeviceScaleFactor);
    *value = (int32_t)std::clamp(scaled, -2147483648.0, 2147483647.0);
    return 1;
}

int64_t CEF5414ClientHandler_GetEnableDeveloperTools(ClientHandler* handler, uint32_t* enabled) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(enabled);
    *enabled = handler->DeveloperToolsEnabled.load();
    return 1;
}

int64_t CEF5414ClientHandler_SetEnableDeveloperTools(ClientHandler* handler, uint32_t enabled) {
    CLIENTHANDLER_CHECK(handler);
    // Any nonzero value is stored as 1.
    handler->DeveloperToolsEnabled.store(enabled ? 1 : 0);
    return 1;
}

int64_t CEF5414ClientHandler_GetDeviceScaleFactor(ClientHandler* handler, float* factor) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(factor);
    *factor = handler->DeviceScaleFactor;
    return 1;
}

int64_t CEF5414ClientHandler_SetDeviceScaleFactor(ClientHandler* handler, float factor) {
    CLIENTHANDLER_CHECK(handler);
    // Stored as given, while GetScreenInfo accepts only 1 to 4.
    handler->DeviceScaleFactor = factor;
    return 1;
}

int64_t CEF5414ClientHandler_GetIsMouseCursorChangeDisabled(ClientHandler* handler, uint32_t* disabled) {
    CLIENTHANDLER_CHECK(handler);
    ASSERT_POINTER(disabled);
    *disabled = handler->MouseCursorChangeDisabled;
    return 1;
}

int64_t CEF5414ClientHandler_SetIsMouseCursorChangeDisabled(ClientHandler* handler, uint32_t disabled) {
    CLIENTHANDLER_CHECK(handler);
    // Stored as 0 or 1.
    handler->MouseCursorChangeDisabled = disabled ? 1 : 0;
    return 1;
}
