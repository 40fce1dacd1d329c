// The desktop module: the toolkit's windows, boxes and choosers, the skin windows and the WebKitGTK
// view, built as a module of their own beside the host executable. The executable holds stand-ins
// of the few functions the rest of the program calls of them (desktop_module.cpp) and loads the
// module on the first window, box or question, so that a run that shows nothing never loads the
// toolkit and the browser engine. Test programs link the desktop objects themselves instead.
#pragma once

#include <cstdint>

#include "core/linux/gui/native_ui.h"

struct NativeSkinWindowInterface;
struct ProgressWindow;
struct SkinWindowControlsInterface;
struct SkinWindowDialogNativeInterface;
struct WebBrowserInterface;

// The module's file, beside the executable.
constexpr const char* HOSTDESKTOP_MODULE_NAME = "quarvelon-host-desktop.so";
// The one name the executable looks up in the module.
constexpr const char* HOSTDESKTOP_ENTRY_NAME = "HostDesktop_GetInterface";

// What the module serves, in the order the executable calls it. Version and Size tell a module of
// another build, whose table may differ, from the executable's own.
struct HostDesktopInterface {
    const char* Version;
    uint32_t Size;
    int64_t (*Init)();
    int64_t (*Remove)();
    void (*Abort)(const char* file, int32_t line, const char* message);
    int64_t (*HasDisplay)();
    void (*DismissDialogs)();
    int64_t (*MessageBoxOverride)(NativeMessageBoxOverrideFunc function);
    int64_t (*MessageBoxDefault)(void* window, const char* text, const char* caption, uint32_t type);
    int64_t (*ProgressCreate)(ProgressWindow** handle, const char* title, const char* text);
    int64_t (*ProgressSetProgress)(ProgressWindow* handle, double value);
    int64_t (*ProgressProcess)();
    int64_t (*ProgressDelete)(ProgressWindow** handle);
    const WebBrowserInterface* (*WebBrowser)();
    const NativeSkinWindowInterface* (*SkinWindows)();
    const SkinWindowControlsInterface* (*SkinWindowControls)();
    const SkinWindowDialogNativeInterface* (*SkinWindowDialogs)();
};

extern "C" const HostDesktopInterface* HostDesktop_GetInterface();
typedef const HostDesktopInterface* (*HostDesktopEntryFunc)();
