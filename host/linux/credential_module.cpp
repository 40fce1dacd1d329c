// The host executable's stand-ins for the credential store module: the functions the rest of the
// program calls of the secret store. Nothing is loaded until the first of them is called; a module
// that cannot be loaded is said once, naming its file and why, and every call then answers as a
// locked or absent store does (0 at once, nothing found, nothing stored).
#include "host/linux/credential_module.h"

#include <cstddef>
#include <mutex>

#include "core/linux/gui/platform_keychain.h"
#include "core/platform/web_credential.h"
#include "core/runtime/debug.h"
#include "host/linux/host_module.h"

namespace {

static_assert(offsetof(HostCredentialInterface, Version) == offsetof(HostModuleHead, Version) &&
              offsetof(HostCredentialInterface, Size) == offsetof(HostModuleHead, Size));

// The module, loaded on the first call; null when it cannot be (said once).
const HostCredentialInterface* Module() {
    static std::once_flag loaded;
    static const HostCredentialInterface* table = nullptr;
    std::call_once(loaded, [] {
        table = static_cast<const HostCredentialInterface*>(HostModule_Load(
            "credential store", HOSTCREDENTIAL_MODULE_NAME, HOSTCREDENTIAL_ENTRY_NAME, sizeof(HostCredentialInterface)));
    });
    return table;
}

} // namespace

int64_t Platform_SetCredential(const char* target, const char* user, const char* password) {
    const HostCredentialInterface* table = Module();
    return table ? table->SetCredential(target, user, password) : 0;
}

int64_t Platform_GetCredential(const char* target, char* user, int32_t userSize, char* password,
                               int32_t passwordSize) {
    if (user == nullptr || password == nullptr || userSize < 1 || passwordSize < 1) return 0;
    if (const HostCredentialInterface* table = Module())
        return table->GetCredential(target, user, userSize, password, passwordSize);
    user[0] = 0;
    password[0] = 0;
    return 0;
}

int64_t Platform_SetWebCredential(uint32_t type, const char* server, const char* realm, const char* user,
                                  const char* password) {
    WebCredential_CheckType(type, "Platform_SetWebCredential");
    const HostCredentialInterface* table = Module();
    return table ? table->SetWebCredential(type, server, realm, user, password) : 0;
}

int64_t Platform_FindWebCredential(uint32_t type, const char* server, const char* realm, Dictionary** attributes) {
    WebCredential_CheckType(type, "Platform_FindWebCredential");
    ASSERT_POINTER(attributes);
    *attributes = nullptr;
    const HostCredentialInterface* table = Module();
    return table ? table->FindWebCredential(type, server, realm, attributes) : 0;
}

int64_t Platform_GetWebCredential(uint32_t type, const char* server, const char* realm, char* user,
                                  int32_t userSize, char* password, int32_t passwordSize) {
    WebCredential_CheckType(type, "Platform_GetWebCredential");
    const HostCredentialInterface* table = Module();
    return table ? table->GetWebCredential(type, server, realm, user, userSize, password, passwordSize) : 0;
}
