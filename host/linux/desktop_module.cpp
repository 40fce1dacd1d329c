// The host executable's stand-ins for the desktop module: the functions the rest of the program
// calls of the toolkit's layer, answered here until a window, box or question needs the module, and
// passed on to it from then. The state set before it came (the start, the box override, a request
// to dismiss the boxes) is handed on when it loads.
#include "host/linux/desktop_module.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/linux/gui/progress_window.h"
#include "core/linux/platform.h"
#include "core/runtime/debug.h"
#include "core/runtime/log.h"
#include "host/linux/host_module.h"
#include "host/webkit/webkit_web_browser.h"
#include "skin/linux/gtk/gtk_skin_window.h"

namespace {

static_assert(offsetof(HostDesktopInterface, Version) == offsetof(HostModuleHead, Version) &&
              offsetof(HostDesktopInterface, Size) == offsetof(HostModuleHead, Size));

std::atomic<const HostDesktopInterface*> g_desktop{nullptr};
// Read by the signal handler that dismisses the boxes: lock-free by construction.
std::atomic<int> g_dismissing{0};
static_assert(std::atomic<const HostDesktopInterface*>::is_always_lock_free);
std::mutex g_loadLock;
bool g_loadFailed = false;
bool g_started = false;
uint32_t g_uiThread = 0;
NativeMessageBoxOverrideFunc g_override = nullptr;

// Once started, only the starting thread may bring the toolkit up: it belongs to that thread.
bool OnUiThread() { return !g_started || Platform_ThreadGetCurrentId() == g_uiThread; }

// The toolkit opens a display only where the environment names one, or where a Wayland compositor
// listens on its default socket; without either there is none, and the module is not loaded to
// learn so.
bool DisplayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND"}) {
        const char* value = getenv(name);
        if (value && value[0]) return true;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    return runtime && runtime[0] && access((std::string(runtime) + "/wayland-0").c_str(), F_OK) == 0;
}

// The module, loaded on first need; null when it cannot be (said once) or when another thread than
// the toolkit's asks first.
const HostDesktopInterface* Desktop() {
    if (const HostDesktopInterface* table = g_desktop.load()) return table;
    std::lock_guard<std::mutex> hold(g_loadLock);
    if (const HostDesktopInterface* table = g_desktop.load()) return table;
    if (g_loadFailed || !OnUiThread()) return nullptr;
    const auto* table = static_cast<const HostDesktopInterface*>(HostModule_Load(
        "desktop", HOSTDESKTOP_MODULE_NAME, HOSTDESKTOP_ENTRY_NAME, sizeof(HostDesktopInterface)));
    if (!table) {
        g_loadFailed = true;
        return nullptr;
    }
    if (g_started) table->Init();
    if (g_override) table->MessageBoxOverride(g_override);
    g_desktop.store(table);
    // A request that came while it loaded is seen by one of the two.
    if (g_dismissing.load()) table->DismissDialogs();
    return table;
}

// Only where a box could be shown: the module, if it loads.
const HostDesktopInterface* DesktopForDisplay() {
    if (const HostDesktopInterface* table = g_desktop.load()) return table;
    return DisplayNamed() ? Desktop() : nullptr;
}

void AbortWithModule(const char* file, int32_t line, const char* message) {
    if ((Debug_Flags() & DEBUG_FLAG_CMDLINE) != 0 || !g_started || !OnUiThread()) return;
    if (const HostDesktopInterface* table = DesktopForDisplay()) table->Abort(file, line, message);
}

} // namespace

int64_t NativeUI_Init() {
    g_uiThread = Platform_ThreadGetCurrentId();
    g_started = true;
    if (const HostDesktopInterface* table = g_desktop.load()) return table->Init();
    Debug_AbortOverride(AbortWithModule);
    return 1;
}

int64_t NativeUI_Remove() {
    g_started = false;
    g_override = nullptr;
    const HostDesktopInterface* table = g_desktop.load();
    return table ? table->Remove() : 1;
}

int64_t NativeUI_HasDisplay() {
    const HostDesktopInterface* table = DesktopForDisplay();
    return table ? table->HasDisplay() : 0;
}

void NativeUI_DismissDialogs() {
    g_dismissing.store(1);
    if (const HostDesktopInterface* table = g_desktop.load()) table->DismissDialogs();
}

int64_t NativeUI_IsDismissing() { return g_dismissing.load() ? 1 : 0; }

int64_t NativeUI_MessageBoxOverride(NativeMessageBoxOverrideFunc function) {
    g_override = function;
    const HostDesktopInterface* table = g_desktop.load();
    return table ? table->MessageBoxOverride(function) : 1;
}

int64_t NativeWindow_MessageBoxDefault(void* window, const char* text, const char* caption, uint32_t type) {
    if (const HostDesktopInterface* table = DesktopForDisplay())
        return table->MessageBoxDefault(window, text, caption, type);
    // Nobody can answer: what it says still reaches whoever started the process.
    Log_Info("Message box without a display (%s): %s\n", caption ? caption : "", text ? text : "");
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    fflush(stderr);
    return NativeUI_ClosedAnswer(type);
}

int64_t ProgressWindow_Create(ProgressWindow** handle, const char* title, const char* text) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    if (const HostDesktopInterface* table = DesktopForDisplay()) return table->ProgressCreate(handle, title, text);
    // Without a display there is nothing to show it on; what it would say still reaches whoever
    // started the process.
    fprintf(stderr, "%s: %s\n", title ? title : "", text ? text : "");
    fflush(stderr);
    return 0;
}

// A window exists only once the module made it.
int64_t ProgressWindow_SetProgress(ProgressWindow* handle, double value) {
    const HostDesktopInterface* table = g_desktop.load();
    return table ? table->ProgressSetProgress(handle, value) : 0;
}

int64_t ProgressWindow_Process() {
    const HostDesktopInterface* table = g_desktop.load();
    return table ? table->ProgressProcess() : 1;
}

int64_t ProgressWindow_Delete(ProgressWindow** handle) {
    const HostDesktopInterface* table = g_desktop.load();
    return table ? table->ProgressDelete(handle) : 1;
}

// A window of the skin: the module, or none (the role then ends, saying why).
const WebBrowserInterface* WebKitWebBrowser_GetInterface() {
    const HostDesktopInterface* table = Desktop();
    return table ? table->WebBrowser() : nullptr;
}

const NativeSkinWindowInterface* GtkSkinWindow_GetInterface() {
    const HostDesktopInterface* table = Desktop();
    return table ? table->SkinWindows() : nullptr;
}

const SkinWindowControlsInterface* GtkSkinWindow_GetControlsInterface() {
    const HostDesktopInterface* table = Desktop();
    return table ? table->SkinWindowControls() : nullptr;
}

const SkinWindowDialogNativeInterface* GtkSkinWindow_GetDialogInterface() {
    const HostDesktopInterface* table = Desktop();
    return table ? table->SkinWindowDialogs() : nullptr;
}
