// The credential store module: the user's credentials in the desktop's secret store through
// libsecret (core/linux/gui/platform_keychain.cpp), built as a module of its own beside the host
// executable. The library and those it brings (among them a cryptography library) are needed only
// where a page stores or reads a credential, so the executable holds stand-ins of the functions the
// rest of the program calls (credential_module.cpp) and loads the module on the first of them. Test
// programs link the objects themselves instead.
#pragma once

#include <cstdint>

struct Dictionary;

// The module's file, beside the executable.
constexpr const char* HOSTCREDENTIAL_MODULE_NAME = "quarvelon-host-credentials.so";
// The one name the executable looks up in the module.
constexpr const char* HOSTCREDENTIAL_ENTRY_NAME = "HostCredential_GetInterface";

// What the module serves. Version and Size tell a module of another build, whose table may differ,
// from the executable's own.
struct HostCredentialInterface {
    const char* Version;
    uint32_t Size;
    int64_t (*SetCredential)(const char* target, const char* user, const char* password);
    int64_t (*GetCredential)(const char* target, char* user, int32_t userSize, char* password, int32_t passwordSize);
    int64_t (*SetWebCredential)(uint32_t type, const char* server, const char* realm, const char* user,
                                const char* password);
    int64_t (*FindWebCredential)(uint32_t type, const char* server, const char* realm, Dictionary** attributes);
    int64_t (*GetWebCredential)(uint32_t type, const char* server, const char* realm, char* user, int32_t userSize,
                                char* password, int32_t passwordSize);
};

extern "C" const HostCredentialInterface* HostCredential_GetInterface();
