/*
 * Finds a module file in the executable's folder, opens it and fetches its table through the named
 * entry, returning that table only when its size and build match this executable's; on any failure
 * it logs the reason and returns null.
 */
#include "host/linux/host_module.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "core/certs/build_info.h"
#include "core/linux/platform.h"
#include "core/runtime/log.h"

const void* HostModule_Load(const char* what, const char* file, const char* entry, uint32_t size) {
    char folder[1024] = "";
    // An empty folder is refused too, so that `path` is never empty when `back()` reads it.
    if (!Platform_GetModuleDirectory(nullptr, folder, sizeof(folder)) || !folder[0]) {
        Log_Error("Unable to load the %s module %s: the program's folder is unknown\n", what, file);
        return nullptr;
    }
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += file;
    // RTLD_NOW resolves every symbol here, so a missing library fails the load instead of a later
    // call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        Log_Error("Unable to load the %s module %s: %s\n", what, path.c_str(), dlerror());
        return nullptr;
    }
    const auto get = reinterpret_cast<const HostModuleHead* (*)()>(dlsym(module, entry));
    const HostModuleHead* table = get ? get() : nullptr;
    // Version is checked for null before strcmp reads it.
    if (!table || table->Size != size || !table->Version || strcmp(table->Version, QVR_BUILD_FILE_VERSION) != 0) {
        Log_Error("The %s module %s is not of this program's build (%s, expected %s)\n", what, path.c_str(),
                  table && table->Version ? table->Version : "no entry", QVR_BUILD_FILE_VERSION);
        return nullptr;
    }
    return table;
}
