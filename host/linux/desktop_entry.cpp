// The desktop module's one entry: the table of what it serves to the executable that loads it.
#include "host/linux/desktop_module.h"

#include "core/certs/build_info.h"
#include "core/linux/gui/progress_window.h"
#include "host/webkit/webkit_web_browser.h"
#include "skin/linux/gtk/gtk_skin_window.h"

namespace {

const HostDesktopInterface kDesktop = {
    QVR_BUILD_FILE_VERSION,
    sizeof(HostDesktopInterface),
    NativeUI_Init,
    NativeUI_Remove,
    NativeUI_AbortOverride,
    NativeUI_HasDisplay,
    NativeUI_DismissDialogs,
    NativeUI_MessageBoxOverride,
    NativeWindow_MessageBoxDefault,
    ProgressWindow_Create,
    ProgressWindow_SetProgress,
    ProgressWindow_Process,
    ProgressWindow_Delete,
    WebKitWebBrowser_GetInterface,
    GtkSkinWindow_GetInterface,
    GtkSkinWindow_GetControlsInterface,
    GtkSkinWindow_GetDialogInterface,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const HostDesktopInterface* HostDesktop_GetInterface() {
    return &kDesktop;
}
