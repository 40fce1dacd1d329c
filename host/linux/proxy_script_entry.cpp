// The proxy script module's one entry: the table of what it serves to the executable that loads it.
#include "host/linux/proxy_script_module.h"

#include "core/certs/build_info.h"
#include "core/linux/platform_jscore.h"

namespace {

const HostProxyScriptInterface kProxyScript = {
    QVR_BUILD_FILE_VERSION,
    sizeof(HostProxyScriptInterface),
    PlatformJSCore_Remove,
    PlatformJSCore_ProxyGetForURLWithScript,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const HostProxyScriptInterface* HostProxyScript_GetInterface() {
    return &kProxyScript;
}
