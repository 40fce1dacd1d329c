// The modules of the host's own beside its executable (the desktop module, the proxy script module):
// each serves one table through one entry, and a table starts with the build it belongs to and its
// size, so that a module of another build, whose table may differ, is never called.
#pragma once

#include <cstdint>

struct HostModuleHead {
    const char* Version;
    uint32_t Size;
};

// The table of `file` in the executable's folder, got through `entry`, held to this build and to
// `size`; null with the reason said, naming the module (`what`: "desktop", "proxy script") and
// where it was looked for.
const void* HostModule_Load(const char* what, const char* file, const char* entry, uint32_t size);
