// Helpers shared by the file storage backends.
#include "repository/storage_file_internal.h"

#include <cerrno>
#include <cstring>

#include "core/linux/platform_async_file.h"
#include "core/linux/platform_error.h"
#include "core/platform/async_file.h"
#include "core/runtime/class.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "repository/linux/storage_file_os.h"
#include "repository/storage_file.h"
#include "repository/storage_file_path.h"

namespace {

// Gives the engine pointer back as a dictionary only when its class header carries
// DICTIONARY_CLASS_ID. A null engine, or an object of any other class, yields null, and the
// configuration lookups below then skip the engine and fall through to their defaults.
Dictionary* EngineDictionary(void* engine) {
    return engine && static_cast<Class*>(engine)->ClassId == DICTIONARY_CLASS_ID ? static_cast<Dictionary*>(engine)
                                                                                : nullptr;
}

} // namespace

// ELOOP, the errno of a symbolic link met where none is followed, maps to
// STORAGE_ERROR_INVALID_CONTENT with no extended code. Every other value maps to STORAGE_ERROR_OS,
// with the errno offset by PLATFORM_ERROR_ERRNO_BASE; ENOENT, for instance, becomes that base plus
// ENOENT.
int64_t StorageFileInternal_ErrorPair(int32_t error, uint32_t* code, uint32_t* extended) {
    *code = error == ELOOP ? STORAGE_ERROR_INVALID_CONTENT : STORAGE_ERROR_OS;
    *extended = error == ELOOP ? 0 : (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + error);
    return 0;
}

// Reports the pair to the storage front and answers 1, so a backend step can end with a single
// return whatever its outcome.
int64_t StorageFileInternal_Finish(StorageOperation* operation, uint32_t code, uint32_t extended) {
    Storage_OperationComplete(operation, code, extended);
    return 1;
}

// Any value other than ELOOP, zero included, takes the OS branch of ErrorPair.
int64_t StorageFileInternal_FinishError(StorageOperation* operation, int32_t error) {
    uint32_t code = 0, extended = 0;
    StorageFileInternal_ErrorPair(error, &code, &extended);
    return StorageFileInternal_Finish(operation, code, extended);
}

int64_t StorageFileInternal_OpenAsync(Storage* front, int32_t fd, const char* shown, uint32_t write,
                                      uint32_t extraFlags, AsyncFile** file) {
    AsyncFile_Create(file);
    AsyncFile_SetRetries(*file, 1);
    MeterRW* meter = nullptr;
    MeterRW* parent = nullptr;
    // The file's meter is linked under the front's only when the front exists and both meter
    // handles come back non-null; otherwise the file counts on its own.
    if (front && Storage_GetMeterRWHandle(front, &parent) && parent && AsyncFile_GetMeterRWHandle(*file, &meter) && meter)
        MeterRW_SetParentHandle(meter, parent);
    // A nonzero write opens for reading and writing, zero opens read-only. On failure *file is
    // still the created object.
    if (!AsyncFile_OpenDescriptor(*file, fd, shown, write ? FILE_READ | FILE_WRITE : FILE_READ)) return 0;
    // The no-cache hint is applied to the raw descriptor after the AsyncFile has taken it over.
    if (extraFlags & STORAGE_FILE_NO_BUFFER) Platform_AsyncFileSetNoCache(fd);
    return 1;
}

int64_t StorageFileInternal_GetString(void* engine, Dictionary* dictionary, const char* key, const char* path,
                                      const char* fallback, char* buffer, int32_t size) {
    // Clearing first leaves an empty string, not stale bytes, when every lookup fails and there is
    // no fallback.
    buffer[0] = 0;
    // Precedence runs: the storage's own dictionary by plain key, then the engine configuration by
    // path (first as a flat key, then as a dotted path), then the fallback. A "pieceFormat" set in
    // the storage's dictionary thus wins over any engine value.
    if (dictionary && Dictionary_GetStringByKey(dictionary, key, buffer, size)) return 1;
    Dictionary* config = EngineDictionary(engine);
    if (config && (Dictionary_GetStringByKey(config, path, buffer, size) ||
                   Dictionary_GetStringByPath(config, path, buffer, size)))
        return 1;
    // A null fallback is the only case that answers 0.
    if (fallback == nullptr) return 0;
    // The fallback is copied with truncation to size.
    String_CopyLengthSafe(buffer, size, fallback, (int32_t)strlen(fallback));
    return 1;
}

int64_t StorageFileInternal_GetBoolean(void* engine, Dictionary* dictionary, const char* key, const char* path,
                                       uint32_t fallback, uint32_t* value) {
    *value = fallback;
    if (dictionary && Dictionary_GetBooleanByKey(dictionary, key, value)) return 1;
    // The engine lookups may write value before they fail.
    Dictionary* config = EngineDictionary(engine);
    if (config && (Dictionary_GetBooleanByKey(config, path, value) || Dictionary_GetBooleanByPath(config, path, value)))
        return 1;
    *value = fallback;
    // The boolean lookup always answers 1. Value ends either as a boolean that was found or as the
    // fallback.
    return 1;
}

int32_t StorageFileInternal_Collapse(const char* root, const char* name, void* user,
                                     int64_t (*print)(void* user, const char* directory)) {
    char prefix[STORAGE_FILE_PATH_SIZE];
    // The loop works on a copy because it cuts the name at each slash. For "a/b/c" it tries "a/b"
    // and then "a", and it stops at the first removal that does not succeed.
    String_CopyLengthSafe(prefix, (int32_t)sizeof(prefix), name, (int32_t)strlen(name));
    for (char* slash; (slash = strrchr(prefix, '/')) != nullptr;) {
        *slash = 0;
        StorageFileOSFolder directory;
        // Each level reopens its parent from root. A failure to open ends the collapse with 0.
        if (StorageFileOS_OpenParent(root, prefix, 0, &directory.Fd, &directory.Leaf) != 0) return 0;
        const int32_t error = StorageFileOS_Remove(directory, directory.Leaf, 1);
        // A folder that holds something, or is not ours to remove, ends the collapse; a disk that
        // failed the removal fails it, so that it is tried again.
        if (error == EIO || error == ENOSPC || error == EDQUOT) return error;
        if (error != 0) return 0;
        // A directory is printed only after it has been removed.
        print(user, prefix);
    }
    // The loop ends once no slash is left, so root itself is never a candidate.
    return 0;
}
