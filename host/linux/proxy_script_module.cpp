// The host executable's stand-ins for the proxy script module: the functions the rest of the program
// calls of JavaScriptCore's layer. Nothing is loaded until the first proxy script is run; a module
// that cannot be loaded is said once, naming its file and why, and every script then fails as one
// that throws does (the system's settings answer instead).
#include "host/linux/proxy_script_module.h"


#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/linux/platform.h"
#include "core/linux/platform_jscore.h"
#include "core/runtime/log.h"
#include "host/linux/host_module.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker asks the executable for its suppressions when the process starts, before the
// module is loaded: the engine's blocks kept for the life of the process are named here, as the
// module's own objects name them in programs that link them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk\n";
}
#endif

namespace {

static_assert(offsetof(HostProxyScriptInterface, Version) == offsetof(HostModuleHead, Version) &&
              offsetof(HostProxyScriptInterface, Size) == offsetof(HostModuleHead, Size));

std::atomic<const HostProxyScriptInterface*> g_module{nullptr};
std::mutex g_loadLock;
bool g_loadFailed = false;

// The module, loaded on the first script; null when it cannot be (said once).
const HostProxyScriptInterface* Module() {
    if (const HostProxyScriptInterface* table = g_module.load()) return table;
    std::lock_guard<std::mutex> hold(g_loadLock);
    if (const HostProxyScriptInterface* table = g_module.load()) return table;
    if (g_loadFailed) return nullptr;
    const auto* table = static_cast<const HostProxyScriptInterface*>(HostModule_Load(
        "proxy script", HOSTPROXYSCRIPT_MODULE_NAME, HOSTPROXYSCRIPT_ENTRY_NAME, sizeof(HostProxyScriptInterface)));
    g_loadFailed = !table;
    g_module.store(table);
    return table;
}

} // namespace

// The context is made on the first script, inside the module.
int64_t PlatformJSCore_Init() { return 1; }

int64_t PlatformJSCore_Remove() {
    const HostProxyScriptInterface* table = g_module.load();
    return table ? table->Remove() : 1;
}

int64_t PlatformJSCore_ProxyGetForURLWithScript(const char* script, int32_t length, const char* url, char* result,
                                                int32_t size) {
    if (const HostProxyScriptInterface* table = Module())
        return table->ProxyGetForURLWithScript(script, length, url, result, size);
    if (result && size > 0) result[0] = 0;
    return 0;
}
