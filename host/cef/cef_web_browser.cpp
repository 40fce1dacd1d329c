// The CEF back end's browser object and its table of browser operations, and the task table that
// posts work to the engine's user-interface thread.
#include "host/cef/cef_web_browser.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/runtime/app_config_keys.h"
#include "core/runtime/callback.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "host/cef/cef_app.h"
#include "host/cef/cef_client_handler.h"
#include "skin/skin_window.h"
#include "workflow/workflow_app.h"

namespace {

// Engine shared by every browser and task in this file. CEFBrowserEngine_Set stores it; Embed, the
// message-pump calls and task posting load it. While it is null, each of them skips the engine
// step: Embed makes no browser, and a post returns 0.
std::atomic<CEFBrowserEngine*> GlobalCEFBrowserEngine{nullptr};

// The table's browser object: the engine's browser is reached through the client handler.
struct CEFWebBrowser {
    Class Base;
    // Created by the first Embed and released by Delete, by the unembed callback, or by Unembed
    // when no host is left. Every operation checks it for null first, so calls made before Embed
    // or after unembedding do nothing.
    ClientHandler* Handler;
    // The last URL handed to the main frame, cut to the buffer's size by String_CopyLength.
    char Url[CEFWEBBROWSER_URL_SIZE];
    // Rebuilt from scratch on every Embed, so nothing from an earlier window configuration carries
    // over.
    CEFBrowserSettings Settings;
    // Read from the app configuration at creation and again at Embed. Hide, Show, SetSize,
    // WasHidden, Invalidate, SimulateFocus and SetDPI's screen notice reach the host only while it
    // is nonzero.
    uint32_t OffScreen;
    // Width and Height hold the last size given to SetSize. Hide zeroes Width so that the next
    // SetSize never counts as unchanged.
    int32_t Width;
    int32_t Height;
    // Set once WasHidden(1) has been sent and cleared once WasHidden(0) has, so Hide and Show send
    // each change only once. SimulateFocus does nothing while it is set.
    uint32_t Hidden;
    // The user's view-change function and data. DispatchWebBrowserViewChange reads them,
    // SetViewChangeCallback replaces them and Delete resets them.
    CallbackBase ViewChange;
};

// Every entry point goes through here: the class id is checked before the opaque pointer is
// treated as this struct.
CEFWebBrowser* Own(WebBrowser* browser) {
    CLASS_CHECK(browser, CEFWEBBROWSER_CLASS_ID);
    return reinterpret_cast<CEFWebBrowser*>(browser);
}

// Releases the held reference, if there is one, and nulls the pointer, so a path that got nothing
// can still call it.
template <typename T> void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Runs fn with the engine's browser host when there is one; 1 in every case.
template <typename F> int64_t WithHost(CEFWebBrowser* self, F fn) {
    if (!self->Handler) return 1;
    // The host comes with a reference of its own, which Drop gives back after fn has run.
    CEFBrowserHost* host = CEF5414ClientHandler_GetBrowserHost(self->Handler);
    if (host) fn(host);
    Drop(host);
    return 1;
}

// Same pattern as WithHost for the focused frame: the browser is fetched, then its focused frame.
// The frame is released before the browser. The result is 1 even when neither exists.
template <typename F> int64_t WithFocusedFrame(WebBrowser* browser, F fn) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 1;
    CEFHostBrowser* engineBrowser = CEF5414ClientHandler_GetBrowser(self->Handler);
    CEFPageFrame* frame = engineBrowser ? engineBrowser->GetFocusedFrame() : nullptr;
    if (frame) fn(frame);
    Drop(frame);
    Drop(engineBrowser);
    return 1;
}

int64_t SendKey(WebBrowser* browser, int32_t type, int32_t virtualKey, int32_t character, int32_t unmodified,
                uint32_t modifiers) {
    // Key events keep the caps-lock flag; mouse events get theirs from
    // CEFWebBrowser_GetEventModifiers instead.
    CEFKeyEvent event{type, CEFWebBrowser_GetKeyModifiers(modifiers), virtualKey, character, unmodified};
    return WithHost(Own(browser), [&](CEFBrowserHost* host) { host->SendKeyEvent(event); });
}

// Each coordinate goes through the handler's device-to-logical conversion, which depends on the
// scale factor that SetDPI gives the handler. Callers must check Handler first, because this
// function passes it on unchecked.
CEFMouseEvent MouseEvent(CEFWebBrowser* self, int32_t x, int32_t y, uint32_t modifiers) {
    CEF5414ClientHandler_DeviceToLogical(self->Handler, &x);
    CEF5414ClientHandler_DeviceToLogical(self->Handler, &y);
    return CEFMouseEvent{x, y, modifiers};
}

int64_t SendClick(WebBrowser* browser, int32_t x, int32_t y, uint32_t modifiers, int32_t up) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 1;
    int32_t button;
    // One button is chosen, with left over right over middle. Modifiers holding both the left and
    // the right bit give MBT_LEFT. With no button bit the call returns 0 and sends nothing; with a
    // button it returns 1 even if there is no host.
    if (modifiers & WEBBROWSER_MODIFIER_LEFT_BUTTON)
        button = MBT_LEFT;
    else if (modifiers & WEBBROWSER_MODIFIER_RIGHT_BUTTON)
        button = MBT_RIGHT;
    else if (modifiers & WEBBROWSER_MODIFIER_MIDDLE_BUTTON)
        button = MBT_MIDDLE;
    else
        return 0;
    // The event's flags carry the same button that was chosen above, since GetEventModifiers
    // applies the same order.
    const CEFMouseEvent event = MouseEvent(self, x, y, CEFWebBrowser_GetEventModifiers(modifiers));
    return WithHost(self, [&](CEFBrowserHost* host) { host->SendMouseClickEvent(event, button, up, 1); });
}

// Feature states from the window configuration: the first key of the pair that is present wins.
void ApplySetting(Dictionary* config, const char* key, const char* fallback, int32_t* state) {
    // When neither key is present, the state keeps what Embed set before. For example,
    // LocalStorage stays disabled unless the configuration gives a boolean for one of its two
    // keys.
    uint32_t value = 0;
    if (!config) return;
    if (Dictionary_GetBooleanByPath(config, key, &value) || Dictionary_GetBooleanByPath(config, fallback, &value))
        *state = value ? STATE_ENABLED : STATE_DISABLED;
}

// Adapts the class system's delete hook, which takes void**, to CEF5414CEFWebBrowser_Delete.
int64_t DeleteHandle(void** handle) { return CEF5414CEFWebBrowser_Delete(reinterpret_cast<WebBrowser**>(handle)); }

} // namespace

// Storing null is allowed. Later Embed, pump and post calls then skip the engine.
int64_t CEFBrowserEngine_Set(CEFBrowserEngine* engine) {
    GlobalCEFBrowserEngine.store(engine);
    return 1;
}

CEFBrowserEngine* CEFBrowserEngine_Get() { return GlobalCEFBrowserEngine.load(); }

// ---- Object --------------------------------------------------------------------------------------------

int64_t CEF5414CEFWebBrowser_Create(WebBrowser** browser) {
    // The output is nulled first, so a caller never sees a stale pointer.
    ASSERT_POINTER(browser);
    *browser = nullptr;
    // The delete hook registered here is DeleteHandle, which leads to CEF5414CEFWebBrowser_Delete.
    auto* self = Class_New(CEFWebBrowser, CEFWEBBROWSER_CLASS_ID, DeleteHandle);
    // Read already at creation, so view calls made before Embed follow the configuration.
    WorkflowApp_GetConfigBoolean(kAppConfigCefOffscreenRender, 0, &self->OffScreen);
    *browser = reinterpret_cast<WebBrowser*>(self);
    return 1;
}

int64_t CEF5414CEFWebBrowser_Release(WebBrowser** browser) {
    ASSERT_POINTER(browser);
    // A null handle yields 0 and nothing is released.
    if (!*browser) return 0;
    // Validates the class id before the reference is handed to Class_Release.
    Own(*browser);
    Class_Release(browser);
    return 1;
}

int64_t CEF5414CEFWebBrowser_Delete(WebBrowser** browser) {
    ASSERT_POINTER(browser);
    CEFWebBrowser* self = Own(*browser);
    // The handler goes first, then the view callback, and only then the object's memory.
    if (self->Handler) CEF5414ClientHandler_Release(&self->Handler);
    CallbackBase_ResetReal(&self->ViewChange);
    Class_Delete(self);
    *browser = nullptr;
    return 1;
}

int64_t CEF5414CEFWebBrowser_GetInstanceId(WebBrowser* browser, char* buffer, int32_t capacity) {
    CEFWebBrowser* self = Own(browser);
    ASSERT_POINTER(buffer);
    // A capacity below 1 has no room even for the terminator, so nothing is written.
    if (capacity < 1) return 0;
    // At most 36 characters are copied. With capacity 10, nine characters plus the terminator;
    // with capacity 64, 36 characters and the terminator at index 36.
    const int32_t length = capacity - 1 < 36 ? capacity - 1 : 36;
    memcpy(buffer, self->Base.InstanceId, (size_t)length);
    buffer[length] = 0;
    return 1;
}

// ---- Embedding -----------------------------------------------------------------------------------------

int64_t CEFWebBrowser_UnembedCallback(void* browser) {
    // Registered with the handler in Embed, with this browser as its context. Dropping the handler
    // here makes the next Embed create a new one.
    CEFWebBrowser* self = Own(static_cast<WebBrowser*>(browser));
    if (self->Handler) CEF5414ClientHandler_Release(&self->Handler);
    return 1;
}

// Frames with a zero or negative size are dropped. Without a registered callback the result is 1;
// otherwise it is whatever the user's function returns.
int64_t CEFWebBrowser_DispatchWebBrowserViewChange(ClientHandler*, void* browser, const void* pixels, int32_t size,
                                                   int32_t width, int32_t height) {
    CEFWebBrowser* self = Own(static_cast<WebBrowser*>(browser));
    if (width < 1 || height < 1) return 1;
    void* user = nullptr;
    void* function = nullptr;
    if (!CallbackBase_GetReal(&self->ViewChange, &user, &function)) return 1;
    return reinterpret_cast<WebBrowserViewChangeFunc>(function)(static_cast<WebBrowser*>(browser), user, pixels, size,
                                                                width, height);
}

int64_t CEF5414CEFWebBrowser_Embed(WebBrowser* browser, SkinWindow* window, Dictionary* config) {
    CEFWebBrowser* self = Own(browser);
    // An existing handler is reused. A failed creation returns 0 with nothing registered.
    if (!self->Handler && !CEF5414ClientHandler_Create(&self->Handler)) return 0;
    ClientHandler* handler = self->Handler;
    // Both callbacks take self as their context, which is how the handler's calls find this
    // object.
    CEF5414ClientHandler_SetUnembedCallback(handler, CEFWebBrowser_UnembedCallback, self);
    CEF5414ClientHandler_SetSkinWindowHandle(handler, window);
    CEF5414ClientHandler_SetViewChangeCallback(handler, CEFWebBrowser_DispatchWebBrowserViewChange, self);

    CEFBrowserSettings& settings = self->Settings;
    // Value-initialised first. Fields not set below, WebGl among them, keep that state unless a
    // configuration key sets them.
    settings = CEFBrowserSettings{};
    settings.Size = 288;
    settings.JavascriptCloseWindows = STATE_ENABLED;
    settings.JavascriptDomPaste = STATE_DISABLED;
    settings.TextAreaResize = STATE_DISABLED;
    settings.LocalStorage = STATE_DISABLED;
    settings.Databases = STATE_DISABLED;
    // Each feature has two keys, and the first one present wins. With neither present, the value
    // set above stays.
    ApplySetting(config, kWindowConfigCefEnableWebGl, kWindowConfigCefWebGl, &settings.WebGl);
    ApplySetting(config, kWindowConfigCefEnableLocalStorage, kWindowConfigCefLocalStorage,
                 &settings.LocalStorage);
    ApplySetting(config, kWindowConfigCefEnableDatabases, kWindowConfigCefDatabases, &settings.Databases);

    uint32_t developerTools = 0;
    // Developer tools are off unless the app configuration turns them on.
    WorkflowApp_GetConfigBoolean(kAppConfigEnableDeveloperTools, 0, &developerTools);
    CEF5414ClientHandler_SetEnableDeveloperTools(handler, developerTools);

    // Re-read so that a configuration change made since Create applies to this embedding.
    WorkflowApp_GetConfigBoolean(kAppConfigCefOffscreenRender, 0, &self->OffScreen);
    int32_t width = 0;
    int32_t height = 0;
    if (window) {
        SkinWindow_GetWidth(window, &width);
        SkinWindow_GetHeight(window, &height);
    }
    CEFWindowInfo info;
    // Without a window both the handle and the size are zero. The mode argument depends on
    // OffScreen.
    CEF5414CEFApp_WindowInfoInit(&info, window ? SkinWindow_GetBasicWindowHandle(window) : nullptr, width, height,
                                 self->OffScreen ? 1 : 2, "CefBrowserWindow");
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    // With no engine set, Embed still returns 1 but no browser exists. CheckEmbed then reports 0.
    if (engine) {
        CEFClient* client = CEF5414ClientHandler_GetClient(handler);
        // The browser always starts on about:blank. Real pages are loaded through
        // CEF5414CEFWebBrowser_CEFWebBrowser.
        CEFHostBrowser* created = engine->CreateBrowserSync(info, client, "about:blank", settings);
        // Only a created browser is handed to the handler. The local references to it and to the
        // client are dropped right after.
        if (created) CEF5414ClientHandler_SetBrowser(handler, created);
        Drop(created);
        Drop(client);
    }
    // Freed on both paths, whether or not an engine made a browser.
    CEF5414CEFApp_WindowInfoFree(&info);
    return 1;
}

int64_t CEF5414CEFWebBrowser_CheckEmbed(WebBrowser* browser) {
    CEFWebBrowser* self = Own(browser);
    // 1 only while the handler holds a browser. No handler, or a handler without a browser, gives
    // 0.
    if (!self->Handler) return 0;
    CEFHostBrowser* engineBrowser = CEF5414ClientHandler_GetBrowser(self->Handler);
    const int64_t embedded = engineBrowser ? 1 : 0;
    Drop(engineBrowser);
    return embedded;
}

int64_t CEF5414CEFWebBrowser_Unembed(WebBrowser* browser) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 0;
    CEFBrowserHost* host = CEF5414ClientHandler_GetBrowserHost(self->Handler);
    // No host means the browser is already gone. The handler is released at once and 0 is
    // returned.
    if (!host) {
        CEF5414ClientHandler_Release(&self->Handler);
        return 0;
    }
    // The view callback is detached before closing, so no frames are dispatched while the browser
    // shuts down.
    CEF5414ClientHandler_SetViewChangeCallback(self->Handler, nullptr, nullptr);
    host->CloseDevTools();
    // Developer tools close first; the browser close is then requested with the force flag set.
    host->CloseBrowser(1);
    Drop(host);
    return 1;
}

int64_t CEF5414CEFWebBrowser_CEFWebBrowser(WebBrowser* browser, const char* url) {
    CEFWebBrowser* self = Own(browser);
    // Returns 0 without a handler, with a null url, or, further down, when the browser has no main
    // frame. Url is overwritten only when a load is actually issued.
    if (!self->Handler || !url) return 0;
    CEFHostBrowser* engineBrowser = CEF5414ClientHandler_GetBrowser(self->Handler);
    CEFPageFrame* main = engineBrowser ? engineBrowser->GetMainPageFrame() : nullptr;
    Drop(engineBrowser);
    if (!main) return 0;
    String_CopyLength(self->Url, url, sizeof(self->Url));
    main->LoadURL(url);
    Drop(main);
    return 1;
}

// ---- View ----------------------------------------------------------------------------------------------

int64_t CEF5414CEFWebBrowser_NotifyMoveOrResizeStarted(WebBrowser* browser) {
    // Sent to the host in both windowed and off-screen mode.
    return WithHost(Own(browser), [](CEFBrowserHost* host) { host->NotifyMoveOrResizeStarted(); });
}

int64_t CEF5414CEFWebBrowser_Hide(WebBrowser* browser) {
    CEFWebBrowser* self = Own(browser);
    // The next SetSize resizes whatever size it brings.
    self->Width = 0;
    // In windowed mode only the size reset above happens.
    if (!self->OffScreen) return 1;
    return WithHost(self, [self](CEFBrowserHost* host) {
        host->SetFocus(0);
        // Focus is dropped on every call, but WasHidden(1) is sent only on the first Hide after a
        // Show.
        if (!self->Hidden) {
            self->Hidden = 1;
            host->WasHidden(1);
        }
    });
}

int64_t CEF5414CEFWebBrowser_Show(WebBrowser* browser) {
    CEFWebBrowser* self = Own(browser);
    if (!self->OffScreen) return 1;
    return WithHost(self, [self](CEFBrowserHost* host) {
        // The reverse of Hide: WasHidden(0) is sent once, then focus is given on every call.
        if (self->Hidden) {
            host->WasHidden(0);
            self->Hidden = 0;
        }
        host->SetFocus(1);
    });
}

int64_t CEF5414CEFWebBrowser_SetSize(WebBrowser* browser, int32_t width, int32_t height) {
    CEFWebBrowser* self = Own(browser);
    // A repeated nonzero size is skipped: SetSize(800,600) twice calls WasResized once. A zero
    // dimension never matches, and after Hide zeroes Width the same 800 by 600 differs again.
    if (width == self->Width && height == self->Height && width != 0 && height != 0) return 1;
    self->Width = width;
    self->Height = height;
    // In windowed mode the size is recorded but the host is not told.
    if (!self->OffScreen) return 1;
    return WithHost(self, [](CEFBrowserHost* host) { host->WasResized(); });
}

int64_t CEF5414CEFWebBrowser_SetDPI(WebBrowser* browser, int32_t dpi, int32_t) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 1;
    // The scale is dpi over 96, so 96 gives 1.0 and 144 gives 1.5. The second argument is ignored.
    CEF5414ClientHandler_SetDeviceScaleFactor(self->Handler, (float)dpi / 96.0f);
    if (!self->OffScreen) return 1;
    return WithHost(self, [](CEFBrowserHost* host) { host->NotifyScreenInfoChanged(); });
}

int64_t CEF5414CEFWebBrowser_WasHidden(WebBrowser* browser, int32_t hidden) {
    CEFWebBrowser* self = Own(browser);
    // Unlike Hide and Show, this passes the flag straight to the host and leaves Hidden as it is.
    if (!self->OffScreen) return 1;
    return WithHost(self, [hidden](CEFBrowserHost* host) { host->WasHidden(hidden); });
}

int64_t CEF5414CEFWebBrowser_Invalidate(WebBrowser* browser) {
    CEFWebBrowser* self = Own(browser);
    if (!self->OffScreen) return 1;
    // Only the view is repainted, not popups.
    return WithHost(self, [](CEFBrowserHost* host) { host->Invalidate(PET_VIEW); });
}

int64_t CEF5414CEFWebBrowser_SetMouseCursorChangeEnabled(WebBrowser* browser, int32_t enabled) {
    CEFWebBrowser* self = Own(browser);
    // The handler stores the opposite sense, so enabled 1 is stored as disabled 0.
    if (self->Handler) CEF5414ClientHandler_SetIsMouseCursorChangeDisabled(self->Handler, enabled ? 0 : 1);
    return 1;
}

int64_t CEF5414CEFWebBrowser_IsMouseCursorChangeEnabled(WebBrowser* browser, int32_t* enabled) {
    CEFWebBrowser* self = Own(browser);
    ASSERT_POINTER(enabled);
    *enabled = 0;
    if (!self->Handler) return 1;
    uint32_t disabled = 0;
    CEF5414ClientHandler_GetIsMouseCursorChangeDisabled(self->Handler, &disabled);
    *enabled = disabled ? 0 : 1;
    return 1;
}

int64_t CEF5414CEFWebBrowser_SetCursor(WebBrowser* browser, int32_t) {
    Own(browser);
    return 1;
}

// ---- Input ---------------------------------------------------------------------------------------------

uint32_t CEFWebBrowser_GetKeyModifiers(uint32_t modifiers) {
    // Each platform bit maps to one engine flag. SHIFT with CAPS_LOCK gives EVENTFLAG_SHIFT_DOWN
    // with EVENTFLAG_CAPS_LOCK_ON.
    uint32_t flags = 0;
    if (modifiers & WEBBROWSER_MODIFIER_SHIFT) flags |= EVENTFLAG_SHIFT_DOWN;
    if (modifiers & WEBBROWSER_MODIFIER_CONTROL) flags |= EVENTFLAG_CONTROL_DOWN;
    if (modifiers & WEBBROWSER_MODIFIER_ALT) flags |= EVENTFLAG_ALT_DOWN;
    if (modifiers & WEBBROWSER_MODIFIER_COMMAND) flags |= EVENTFLAG_COMMAND_DOWN;
    if (modifiers & WEBBROWSER_MODIFIER_CAPS_LOCK) flags |= EVENTFLAG_CAPS_LOCK_ON;
    return flags;
}

uint32_t CEFWebBrowser_GetEventModifiers(uint32_t modifiers) {
    // Caps lock is removed for mouse events. At most one button flag is added, in the same left,
    // right, middle order that SendClick uses.
    uint32_t flags = CEFWebBrowser_GetKeyModifiers(modifiers) & ~(uint32_t)EVENTFLAG_CAPS_LOCK_ON;
    if (modifiers & WEBBROWSER_MODIFIER_LEFT_BUTTON)
        flags |= EVENTFLAG_LEFT_MOUSE_BUTTON;
    else if (modifiers & WEBBROWSER_MODIFIER_RIGHT_BUTTON)
        flags |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
    else if (modifiers & WEBBROWSER_MODIFIER_MIDDLE_BUTTON)
        flags |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
    return flags;
}

int64_t CEF5414CEFWebBrowser_SimulateFocus(WebBrowser* browser, int32_t focus) {
    CEFWebBrowser* self = Own(browser);
    // Only off-screen and visible browsers take focus this way; otherwise the call returns 1 and
    // does nothing.
    if (!self->OffScreen || self->Hidden) return 1;
    return WithHost(self, [focus](CEFBrowserHost* host) { host->SetFocus(focus); });
}

int64_t CEF5414CEFWebBrowser_SimulateCaptureLost(WebBrowser* browser) {
    return WithHost(Own(browser), [](CEFBrowserHost* host) { host->SendCaptureLostEvent(); });
}

int64_t CEF5414CEFWebBrowser_SimulateKeyDown(WebBrowser* browser, int32_t virtualKey, int32_t character,
                                             int32_t unmodified, uint32_t modifiers) {
    return SendKey(browser, KEYEVENT_KEYDOWN, virtualKey, character, unmodified, modifiers);
}

int64_t CEF5414CEFWebBrowser_SimulateKeyUp(WebBrowser* browser, int32_t virtualKey, int32_t character,
                                           int32_t unmodified, uint32_t modifiers) {
    return SendKey(browser, KEYEVENT_KEYUP, virtualKey, character, unmodified, modifiers);
}

int64_t CEF5414CEFWebBrowser_SimulateCharacter(WebBrowser* browser, int32_t virtualKey, int32_t character,
                                               int32_t unmodified, uint32_t modifiers) {
    return SendKey(browser, KEYEVENT_CHAR, virtualKey, character, unmodified, modifiers);
}

int64_t CEF5414CEFWebBrowser_SimulateMouseMove(WebBrowser* browser, int32_t x, int32_t y, uint32_t modifiers,
                                               int32_t leave) {
    CEFWebBrowser* self = Own(browser);
    // A move needs no button: every modifier set is accepted, and leave is passed on as given.
    if (!self->Handler) return 1;
    const CEFMouseEvent event = MouseEvent(self, x, y, CEFWebBrowser_GetEventModifiers(modifiers));
    return WithHost(self, [&](CEFBrowserHost* host) { host->SendMouseMoveEvent(event, leave); });
}

int64_t CEF5414CEFWebBrowser_SimulateMouseDown(WebBrowser* browser, int32_t x, int32_t y, uint32_t modifiers) {
    return SendClick(browser, x, y, modifiers, 0);
}

int64_t CEF5414CEFWebBrowser_SimulateMouseUp(WebBrowser* browser, int32_t x, int32_t y, uint32_t modifiers) {
    return SendClick(browser, x, y, modifiers, 1);
}

int64_t CEF5414CEFWebBrowser_SimulateMouseWheel(WebBrowser* browser, int32_t x, int32_t y, int32_t delta) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 1;
    // Wheel events carry no modifiers. Delta is the vertical amount; the horizontal amount is
    // always 0.
    const CEFMouseEvent event = MouseEvent(self, x, y, 0);
    return WithHost(self, [&](CEFBrowserHost* host) { host->SendMouseWheelEvent(event, 0, delta); });
}

int64_t CEF5414CEFWebBrowser_SimulateUndo(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Undo(); });
}
int64_t CEF5414CEFWebBrowser_SimulateRedo(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Redo(); });
}
int64_t CEF5414CEFWebBrowser_SimulateCut(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Cut(); });
}
int64_t CEF5414CEFWebBrowser_SimulateCopy(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Copy(); });
}
int64_t CEF5414CEFWebBrowser_SimulatePaste(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Paste(); });
}
int64_t CEF5414CEFWebBrowser_SimulateDelete(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->Delete(); });
}
int64_t CEF5414CEFWebBrowser_SimulateSelectAll(WebBrowser* browser) {
    return WithFocusedFrame(browser, [](CEFPageFrame* frame) { frame->SelectAll(); });
}

// ---- Script, callbacks and the loop --------------------------------------------------------------------

int64_t CEF5414CEFWebBrowser_ExecuteScript(WebBrowser* browser, const char* first, const char* second, Stream*) {
    CEFWebBrowser* self = Own(browser);
    if (!self->Handler) return 0;
    // Both texts go to the handler unchanged, and its result is returned. The stream argument is
    // not used.
    return CEF5414ClientHandler_ExecuteScript(self->Handler, first, second);
}

int64_t CEF5414CEFWebBrowser_SetViewChangeCallback(WebBrowser* browser, void* user, WebBrowserViewChangeFunc function) {
    CEFWebBrowser* self = Own(browser);
    // Reset first, so a null function clears the callback and a new one replaces the old.
    CallbackBase_ResetReal(&self->ViewChange);
    if (function) CallbackBase_SetReal(&self->ViewChange, 0, user, reinterpret_cast<void*>(function));
    return 1;
}

int64_t CEF5414CEFWebBrowser_RunMessagePump() {
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    // Returns 1 whether or not an engine is set.
    if (engine) engine->RunMessageLoop();
    return 1;
}

int64_t CEF5414CEFWebBrowser_QuitMessagePump() {
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    if (engine) engine->QuitMessageLoop();
    return 1;
}

const WebBrowserInterface* CEF5414CEFWebBrowser_GetInterface() {
    // Positional: each entry fills the interface field at the same position, so the order here
    // must follow WebBrowserInterface's declaration.
    static const WebBrowserInterface table = {
        CEF5414CEFWebBrowser_Embed,
        CEF5414CEFWebBrowser_CheckEmbed,
        CEF5414CEFWebBrowser_Unembed,
        CEF5414CEFWebBrowser_CEFWebBrowser,
        CEF5414CEFWebBrowser_NotifyMoveOrResizeStarted,
        CEF5414CEFWebBrowser_Hide,
        CEF5414CEFWebBrowser_Show,
        CEF5414CEFWebBrowser_SetSize,
        CEF5414CEFWebBrowser_SetDPI,
        CEF5414CEFWebBrowser_WasHidden,
        CEF5414CEFWebBrowser_Invalidate,
        CEF5414CEFWebBrowser_SetMouseCursorChangeEnabled,
        CEF5414CEFWebBrowser_IsMouseCursorChangeEnabled,
        CEF5414CEFWebBrowser_SetCursor,
        CEF5414CEFWebBrowser_SimulateFocus,
        CEF5414CEFWebBrowser_SimulateCaptureLost,
        CEF5414CEFWebBrowser_SimulateKeyDown,
        CEF5414CEFWebBrowser_SimulateKeyUp,
        CEF5414CEFWebBrowser_SimulateCharacter,
        CEF5414CEFWebBrowser_SimulateMouseMove,
        CEF5414CEFWebBrowser_SimulateMouseDown,
        CEF5414CEFWebBrowser_SimulateMouseUp,
        CEF5414CEFWebBrowser_SimulateMouseWheel,
        CEF5414CEFWebBrowser_SimulateUndo,
        CEF5414CEFWebBrowser_SimulateRedo,
        CEF5414CEFWebBrowser_SimulateCut,
        CEF5414CEFWebBrowser_SimulateCopy,
        CEF5414CEFWebBrowser_SimulatePaste,
        CEF5414CEFWebBrowser_SimulateDelete,
        CEF5414CEFWebBrowser_SimulateSelectAll,
        CEF5414CEFWebBrowser_ExecuteScript,
        CEF5414CEFWebBrowser_SetViewChangeCallback,
        CEF5414CEFWebBrowser_Create,
        CEF5414CEFWebBrowser_Release,
        CEF5414CEFWebBrowser_RunMessagePump,
        CEF5414CEFWebBrowser_QuitMessagePump,
        CEF5414CEFWebBrowser_Init,
        CEF5414CEFWebBrowser_Remove,
    };
    return &table;
}

// ---- Tasks ---------------------------------------------------------------------------------------------

namespace {

struct CEFWebBrowserTask;

// The engine's view of a task; its reference count is the task's.
struct TaskRecord final : CEFTask {
    // Back-pointer to the block that holds this record, set in CreateWithSize.
    CEFWebBrowserTask* Owner = nullptr;
    uint32_t Size = CEFWEBBROWSER_TASK_RECORD_SIZE;
    // Reference counting is forwarded to the owning class object, so the engine's references keep
    // the whole block, data included, alive.
    void AddRef() override;
    void Release() override;
    void Execute() override;
};

// A header followed by the caller's data in one allocation. The handle callers get is the data's
// address, not the header's.
struct CEFWebBrowserTask {
    Class Base;
    TaskRecord Task;
    WebBrowserTaskFunc Execute;
    // Atomic because Execute clears it on the engine's thread while DeleteTask may read it on
    // whichever thread drops the last reference. Exchange lets at most one reader get the
    // function.
    std::atomic<WebBrowserTaskFunc> Delete;
    // Kept so Memory_Free gets the same size the block was allocated with.
    uint32_t TotalSize;
    // The caller's data area follows, 16-byte aligned.
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this) + kDataOffset; }
    static const size_t kDataOffset;
};

// The header size rounded up to a multiple of 16: a 100-byte header gives 112, and 112 stays 112.
const size_t CEFWebBrowserTask::kDataOffset = (sizeof(CEFWebBrowserTask) + 15) & ~(size_t)15;

// A size of 0 still reserves one byte, so Data() points inside the block. With offset 112, size 0
// gives 113 and size 40 gives 152.
int32_t TaskBytes(uint32_t size) { return (int32_t)(CEFWebBrowserTask::kDataOffset + (size ? size : 1)); }

// Reverses Data(): the header is kDataOffset bytes before the caller's pointer, and its class id
// is checked.
CEFWebBrowserTask* TaskOf(void* data) {
    ASSERT_POINTER(data);
    auto* task = reinterpret_cast<CEFWebBrowserTask*>(static_cast<unsigned char*>(data) -
                                                      CEFWebBrowserTask::kDataOffset);
    CLASS_CHECK(task, CEFWEBBROWSERTASK_CLASS_ID);
    return task;
}

int64_t DeleteTask(void** handle) {
    auto* task = static_cast<CEFWebBrowserTask*>(*handle);
    // Only a task that never ran hands its data to the delete function.
    WebBrowserTaskFunc remove = task->Delete.exchange(nullptr);
    // Called only for a task that never ran, because Execute clears the pointer once it has.
    if (remove) remove(task->Data());
    const uint32_t total = task->TotalSize;
    // The class id is cleared before the memory goes, so the freed block no longer carries the
    // task's id.
    task->Base.ClassId = 0;
    // Explicit destructor call, since the object was built with placement new.
    task->~CEFWebBrowserTask();
    Memory_Free(task, total);
    *handle = nullptr;
    return 1;
}

void TaskRecord::AddRef() { Class_AddRef(Owner); }
void TaskRecord::Release() {
    // A local copy is handed to Class_Release, so the Owner field itself is not passed to it.
    CEFWebBrowserTask* owner = Owner;
    Class_Release(&owner);
}
void TaskRecord::Execute() {
    // Runs on the thread the task was posted to. Clearing Delete afterwards means the data is
    // handed to the execute function and never also to the delete function.
    if (Owner->Execute) Owner->Execute(Owner->Data());
    Owner->Delete.store(nullptr);
}

} // namespace

int64_t CEFWebBrowserTask_CreateWithSize(void** handle, uint32_t size, WebBrowserTaskFunc execute,
                                         WebBrowserTaskFunc remove) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Keeps the total, offset plus size, within int32_t as TaskBytes returns it. Larger sizes give
    // 0 with a null handle.
    if (size > 0x7fff0000u) return 0;
    const int32_t total = TaskBytes(size);
    void* memory = Memory_AllocZero(total);
    // Placement new on zeroed memory. The class header is filled in by hand below instead of
    // through Class_New.
    auto* task = new (memory) CEFWebBrowserTask();
    task->Base.ClassId = CEFWEBBROWSERTASK_CLASS_ID;
    // The one reference belongs to the caller. The engine takes its own through
    // TaskRecord::AddRef.
    task->Base.RefCount = 1;
    task->Base.Delete = DeleteTask;
    task->Task.Owner = task;
    task->Execute = execute;
    task->Delete.store(remove);
    task->TotalSize = (uint32_t)total;
    *handle = task->Data();
    return 1;
}

int64_t CEFWebBrowserTask_Post(void* handle) {
    CEFWebBrowserTask* task = TaskOf(handle);
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    // 0 when no engine is set or PostTask refuses. Either way the caller still holds its reference
    // and must release it.
    return engine && engine->PostTask(CEF_THREAD_UI, &task->Task) ? 1 : 0;
}

int64_t CEFWebBrowserTask_PostDelayed(void* handle, int64_t delayMs) {
    CEFWebBrowserTask* task = TaskOf(handle);
    CEFBrowserEngine* engine = CEFBrowserEngine_Get();
    // Same as CEFWebBrowserTask_Post, with the delay in milliseconds passed on to the engine.
    return engine && engine->PostDelayedTask(CEF_THREAD_UI, &task->Task, delayMs) ? 1 : 0;
}

void* CEFWebBrowserTask_AddRef(void* handle) {
    Class_AddRef(TaskOf(handle));
    // Returns the same handle, so the caller can keep using it.
    return handle;
}

int64_t CEFWebBrowserTask_Release(void* handle) {
    // A null handle yields 0.
    if (!handle) return 0;
    CEFWebBrowserTask* task = TaskOf(handle);
    Class_Release(&task);
    return 1;
}

const WebBrowserTaskInterface* CEFWebBrowserTask_GetInterface() {
    // Positional, like the browser table: the order must follow WebBrowserTaskInterface's fields.
    static const WebBrowserTaskInterface table = {CEFWebBrowserTask_CreateWithSize, CEFWebBrowserTask_Post,
                                                  CEFWebBrowserTask_PostDelayed, CEFWebBrowserTask_AddRef,
                                                  CEFWebBrowserTask_Release};
    return &table;
}
