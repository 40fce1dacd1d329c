// The proxy script module: proxy auto-configuration scripts run in JavaScriptCore
// (core/linux/platform_jscore.cpp), built as a module of its own beside the host executable. The
// engine and the ICU libraries it brings are a quarter of the libraries a start would load and are
// needed only where a network's proxy is chosen by a script, so the executable holds stand-ins of the
// functions the rest of the program calls (proxy_script_module.cpp) and loads the module on the first
// script. Test programs link the objects themselves instead.
#pragma once

#include <cstdint>

// The module's file, beside the executable.
constexpr const char* HOSTPROXYSCRIPT_MODULE_NAME = "quarvelon-host-proxy-script.so";
// The one name the executable looks up in the module.
constexpr const char* HOSTPROXYSCRIPT_ENTRY_NAME = "HostProxyScript_GetInterface";

// What the module serves. Version and Size tell a module of another build, whose table may differ,
// from the executable's own.
struct HostProxyScriptInterface {
    const char* Version;
    uint32_t Size;
    int64_t (*Remove)();
    int64_t (*ProxyGetForURLWithScript)(const char* script, int32_t length, const char* url, char* result,
                                        int32_t size);
};

extern "C" const HostProxyScriptInterface* HostProxyScript_GetInterface();
typedef const HostProxyScriptInterface* (*HostProxyScriptEntryFunc)();
