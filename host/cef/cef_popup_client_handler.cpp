// The client of a window that a skin page opens (and of developer-tools windows): it forwards
// requests to the main client handler, places and titles the window, and reports its life.
#include "host/cef/cef_popup_client_handler.h"

#include <atomic>

#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "host/cef/cef_client_handler.h"
#include "skin/native_skin_window.h"
#include "skin/skin_window.h"

namespace {

// Turns the engine's client callbacks for a popup or developer-tools window into calls on a main
// client handler, which the popup holds a counted reference to. PopupClient is embedded in
// PopupClientHandler, and its AddRef and Release act on the owner's class count, so an engine
// reference to the client keeps the whole handler alive. Each callback loads MainClientHandler and
// gives a fixed answer when it is null. on_before_close swaps that pointer to null and releases
// it, so later callbacks find no main handler. on_after_created sizes, places, titles and frames
// the native window from the features stored beforehand.
struct PopupClient final : CEFClient {
    // Back-pointer set by Create; every callback and both reference-count calls reach the handler
    // through it.
    PopupClientHandler* Owner = nullptr;
    void AddRef() override;
    void Release() override;
    int32_t on_before_popup(CEFHostBrowser* browser, CEFPageFrame* frame, const char* url,
                            const CEFPopupFeatures& features, CEFClient** client) override;
    void on_after_created(CEFHostBrowser* browser) override;
    void on_before_close(CEFHostBrowser* browser) override;
    void on_title_change(CEFHostBrowser* browser, const char*) override;
    int32_t get_screen_info(CEFHostBrowser*, CEFScreenInfo* info) override;
    // Hands the engine this same object as the request handler, with a reference for the engine to
    // release, so the resource hooks below share the popup's state.
    CEFClient* get_resource_request_handler(CEFHostBrowser*, CEFPageFrame*, CEFRequest*) override {
        AddRef();
        return this;
    }
    int32_t on_before_resource_load(CEFHostBrowser* browser, CEFPageFrame* frame, CEFRequest* request,
                                    CEFCallback* callback) override;
    CEFResourceHandler* get_resource_handler(CEFHostBrowser* browser, CEFPageFrame* frame,
                                             CEFRequest* request) override;
    void on_resource_redirect(CEFHostBrowser*, CEFPageFrame*, CEFRequest*, CEFResponse*, std::string* url) override;
};

} // namespace

// The class instance from Class_New. The engine only ever holds its embedded Client, so engine
// references count against this object.
struct PopupClientHandler {
    Class Base;
    PopupClient Client;
    // Zeroed by Create and replaced by SetFeatures. It is read only in on_after_created, so it
    // must be set before the engine creates the window.
    CEFPopupFeatures Features;
    // Taken on the engine's UI thread when the popup closes, read on its I/O thread.
    std::atomic<ClientHandler*> MainClientHandler;
    // Starts at 1; the setter stores only 0 or 1.
    std::atomic<uint32_t> ShowDeveloperTools;
    // Starts at 1. get_resource_handler swaps it to 0, so across all frames only the first call
    // passes 1 on.
    std::atomic<uint32_t> FirstRequest;
};

#define POPUP_CHECK(popup) CLASS_CHECK(popup, POPUPCLIENTHANDLER_CLASS_ID)

namespace {

// Releases the reference if there is one and nulls the pointer, so a second Drop does nothing.
template <typename T> void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

void PopupClient::AddRef() { Class_AddRef(Owner); }
// Class_Release is given a local copy of the pointer, so the Owner field itself is left as it is.
void PopupClient::Release() {
    PopupClientHandler* owner = Owner;
    Class_Release(&owner);
}

int32_t PopupClient::on_before_popup(CEFHostBrowser* browser, CEFPageFrame* frame, const char* url,
                                     const CEFPopupFeatures& features, CEFClient** client) {
    ClientHandler* main = Owner->MainClientHandler.load();
    // Once the main handler is gone, the answer is a fixed 1 rather than the main handler's.
    return main ? CEF5414ClientHandler_BeforePopup(main, browser, frame, url, features, client) : 1;
}

// Logical width and height from the features are converted to device units first. Next come the
// title and the main handler's notice, then the window's current position. A size the features
// leave unset is replaced by the window's current size, and all four values then go through
// WindowAdjustWindowSize. For example, with width 400 set and height unset, the width is the
// device form of 400 and the height is the window's own.
void PopupClient::on_after_created(CEFHostBrowser* browser) {
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    ClientHandler* main = Owner->MainClientHandler.load();
    CEFBrowserHost* host = browser ? browser->GetHost() : nullptr;
    // If anything is missing, the window is left where the engine put it; the host is still
    // released.
    if (!engine || !main || !host) {
        Drop(host);
        return;
    }
    void* window = host->GetWindowHandle();
    // The host is released once its window handle is read; later steps use only the raw handle.
    Drop(host);
    const CEFPopupFeatures& features = Owner->Features;
    int32_t width = features.width;
    int32_t height = features.height;
    // The conversion happens before the window's own size can overwrite these values, so a size
    // read from the window is never converted.
    CEF5414ClientHandler_LogicalToDevice(main, &width);
    CEF5414ClientHandler_LogicalToDevice(main, &height);
    PopupClientHandler_SetTitle(Owner, browser);
    CEF5414ClientHandler_PopupCreated(main, browser);
    int32_t x = 0;
    int32_t y = 0;
    engine->WindowGetX(window, &x);
    engine->WindowGetY(window, &y);
    if (!features.widthSet) engine->WindowGetWidth(window, &width);
    if (!features.heightSet) engine->WindowGetHeight(window, &height);
    engine->WindowAdjustWindowSize(window, &x, &y, &width, &height);
    // A requested x or y replaces whatever the adjustment made of the window's position. Note that
    // these are compared with 1, while the size flags are only tested for non-zero.
    if (features.xSet == 1) x = features.x;
    if (features.ySet == 1) y = features.y;
    engine->WindowMove(window, x, y);
    engine->WindowSize(window, width, height);
    // The frame style is applied only when the main handler has a skin window.
    SkinWindow* skin = CEF5414ClientHandler_GetSkinWindowHandle(main);
    if (skin) {
        char frameName[POPUPCLIENTHANDLER_FRAME_SIZE];
        SkinWindow_GetPopupFrame(skin, frameName, sizeof(frameName));
        engine->WindowSetFrame(window, NativeWindow_TranslateFrameString(frameName));
    }
}

void PopupClient::on_before_close(CEFHostBrowser* browser) {
    // The exchange lets only one caller take the reference: a repeated close, or a Delete
    // afterwards, finds null.
    ClientHandler* main = Owner->MainClientHandler.exchange(nullptr);
    if (!main) return;
    CEF5414ClientHandler_PopupClosed(main, browser);
    CEF5414ClientHandler_Release(&main);
}

void PopupClient::on_title_change(CEFHostBrowser* browser, const char*) { PopupClientHandler_SetTitle(Owner, browser); }

int32_t PopupClient::get_screen_info(CEFHostBrowser*, CEFScreenInfo* info) {
    ClientHandler* main = Owner->MainClientHandler.load();
    // Without a main handler it answers 0.
    return main ? CEF5414ClientHandler_GetScreenInfo(main, info) : 0;
}

int32_t PopupClient::on_before_resource_load(CEFHostBrowser* browser, CEFPageFrame* frame, CEFRequest* request,
                                             CEFCallback* callback) {
    ClientHandler* main = Owner->MainClientHandler.load();
    // Without a main handler, loading proceeds with RV_CONTINUE.
    return main ? CEF5414ClientHandler_BeforeResourceLoad(main, Owner, browser, frame, request, callback)
                : RV_CONTINUE;
}

CEFResourceHandler* PopupClient::get_resource_handler(CEFHostBrowser* browser, CEFPageFrame* frame,
                                                      CEFRequest* request) {
    // Only the popup's own document is refetched; later requests follow the main routing.
    const uint32_t first = Owner->FirstRequest.exchange(0);
    ClientHandler* main = Owner->MainClientHandler.load();
    // The popup itself is passed nowhere here; only the first-request flag tells the main handler
    // this is the popup's own document.
    return main ? CEF5414ClientHandler_GetResourceHandler(main, browser, frame, request, first) : nullptr;
}

void PopupClient::on_resource_redirect(CEFHostBrowser*, CEFPageFrame*, CEFRequest*, CEFResponse*, std::string* url) {
    ClientHandler* main = Owner->MainClientHandler.load();
    if (main) CEF5414ClientHandler_ResourceRedirect(main, url);
}

int64_t DeleteHandle(void** handle) {
    // The destroy callback registered with Class_New; it forwards to the public Delete.
    return CEF5414PopupClientHandler_Delete(reinterpret_cast<PopupClientHandler**>(handle));
}

} // namespace

// Links the embedded client to its owner and sets the defaults: no features, no main handler,
// developer tools shown, first request pending. It returns 1.
int64_t CEF5414PopupClientHandler_Create(PopupClientHandler** popup) {
    ASSERT_POINTER(popup);
    *popup = nullptr;
    auto* created = Class_New(PopupClientHandler, POPUPCLIENTHANDLER_CLASS_ID, DeleteHandle);
    created->Client.Owner = created;
    created->Features = CEFPopupFeatures{};
    created->MainClientHandler.store(nullptr);
    created->ShowDeveloperTools.store(1);
    created->FirstRequest.store(1);
    *popup = created;
    return 1;
}

CLASS_REFERENCES(CEF5414PopupClientHandler, PopupClientHandler, POPUPCLIENTHANDLER_CLASS_ID)

int64_t CEF5414PopupClientHandler_Delete(PopupClientHandler** handle) {
    ASSERT_POINTER(handle);
    PopupClientHandler* popup = *handle;
    POPUP_CHECK(popup);
    // A popup that never closed still holds its main handler.
    ClientHandler* main = popup->MainClientHandler.exchange(nullptr);
    if (main) CEF5414ClientHandler_Release(&main);
    Class_Delete(popup);
    *handle = nullptr;
    return 1;
}

// The caller receives a reference, counted on the whole handler.
CEFClient* CEF5414PopupClientHandler_GetClient(PopupClientHandler* popup) {
    POPUP_CHECK(popup);
    popup->Client.AddRef();
    return &popup->Client;
}

int64_t CEF5414PopupClientHandler_SetFeatures(PopupClientHandler* popup, const CEFPopupFeatures& features) {
    POPUP_CHECK(popup);
    popup->Features = features;
    return 1;
}

// AddRef comes before the exchange, so passing the handler already held nets to no change instead
// of dropping it to zero first. Passing null clears the link.
int64_t CEF5414PopupClientHandler_SetMainClientHandler(PopupClientHandler* popup, ClientHandler* handler) {
    POPUP_CHECK(popup);
    if (handler) CEF5414ClientHandler_AddRef(handler);
    ClientHandler* previous = popup->MainClientHandler.exchange(handler);
    if (previous) CEF5414ClientHandler_Release(&previous);
    return 1;
}

int64_t CEF5414PopupClientHandler_GetShowDeveloperTools(PopupClientHandler* popup, uint32_t* show) {
    POPUP_CHECK(popup);
    ASSERT_POINTER(show);
    *show = popup->ShowDeveloperTools.load();
    return 1;
}

int64_t CEF5414PopupClientHandler_SetShowDeveloperTools(PopupClientHandler* popup, uint32_t show) {
    POPUP_CHECK(popup);
    popup->ShowDeveloperTools.store(show ? 1 : 0);
    return 1;
}

// Copies the skin window's title to the native window. With no main handler or no skin, the title
// is set to the empty string. It returns 0, changing nothing, when the engine or host is missing.
int64_t PopupClientHandler_SetTitle(PopupClientHandler* popup, CEFHostBrowser* browser) {
    POPUP_CHECK(popup);
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    CEFBrowserHost* host = browser ? browser->GetHost() : nullptr;
    if (!engine || !host) {
        Drop(host);
        return 0;
    }
    char title[POPUPCLIENTHANDLER_TITLE_SIZE] = "";
    ClientHandler* main = popup->MainClientHandler.load();
    SkinWindow* skin = main ? CEF5414ClientHandler_GetSkinWindowHandle(main) : nullptr;
    if (skin) SkinWindow_GetTitle(skin, title, sizeof(title));
    engine->WindowSetTitleUtf8(host->GetWindowHandle(), title);
    Drop(host);
    return 1;
}
