// The credential store module's one entry: the table of what it serves to the executable that loads it.
#include "host/linux/credential_module.h"

#include "core/certs/build_info.h"
#include "core/linux/gui/platform_keychain.h"

namespace {

const HostCredentialInterface kCredentials = {
    QVR_BUILD_FILE_VERSION,
    sizeof(HostCredentialInterface),
    Platform_SetCredential,
    Platform_GetCredential,
    Platform_SetWebCredential,
    Platform_FindWebCredential,
    Platform_GetWebCredential,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const HostCredentialInterface* HostCredential_GetInterface() {
    return &kCredentials;
}
