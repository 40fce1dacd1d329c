// Delta sources: one pending-read record per source read, the local storage's Get through the
// offset cache, and the read bytes counted on success.
#include "repository/storage_delta.h"

#include <cstdarg>

#include "core/runtime/app_config_keys.h"
#include "core/runtime/class_family.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "repository/meta_file.h"
#include "repository/offset_cache.h"
#include "repository/digest_table.h"
#include "repository/storage.h"
#include "repository/storage_request.h"

// Cache is created in Create and released in Delete. Source holds the delta's own reference, taken
// in SetSourceHandle. ReadBytes adds up the content length of each successful source read and goes
// back to 0 on Reset.
struct StorageDelta {
    Class Header;
    ClassPrint Print;
    OffsetCache* Cache;
    Storage* Source;
    uint64_t ReadBytes;
};

namespace {

// A source read in flight: the delta and the request stay referenced until it completes.
struct PendingRead {
    // Delta and Request each carry a reference taken in StorageDelta_Get; ReadComplete drops both
    // after the completion runs. DeltaRequest carries no reference of its own.
    StorageDelta* Delta;
    StorageRequest* Request;
    StorageRequest* DeltaRequest;
    void* User;
    StorageDeltaCompleteFunc Completion;
};

int64_t DeleteHandle(void** handle) {
    return StorageDelta_Delete(reinterpret_cast<StorageDelta**>(handle));
}

void PreparePrint(StorageDelta* d) {
    ClassPrint_Prepare(&d->Print, d, "StorageDelta", nullptr);
}

// The record is copied out before it is freed, so its fields stay usable afterwards. Bytes are
// counted only on code 0. The completion runs before the references are dropped, so it sees a live
// delta and request.
void ReadComplete(Storage*, void* user, void*, uint32_t code, uint32_t extendedCode) {
    PendingRead* read = static_cast<PendingRead*>(user);
    PendingRead copy = *read;
    Memory_Free(read, sizeof(PendingRead));
    if (code == 0) {
        uint32_t length = 0;
        StorageRequest_GetContentLength(copy.DeltaRequest, &length);
        copy.Delta->ReadBytes += length;
    }
    copy.Completion(copy.Delta, copy.Request, copy.User, code, extendedCode);
    StorageRequest_Release(&copy.Request);
    StorageDelta_Release(&copy.Delta);
}

} // namespace

CLASS_BASICS(StorageDelta, StorageDelta, STORAGE_DELTA_CLASS_ID)
CLASS_PRINT_FAMILY(StorageDelta, StorageDelta, STORAGE_DELTA_CLASS_ID, PreparePrint)

int64_t StorageDelta_Create(StorageDelta** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // The zeroed allocation leaves Source null and ReadBytes 0 until they are set.
    StorageDelta* d = static_cast<StorageDelta*>(Memory_AllocZero(sizeof(StorageDelta)));
    d->Header.ClassId = STORAGE_DELTA_CLASS_ID;
    d->Header.RefCount = 1;
    d->Header.Delete = DeleteHandle;
    OffsetCache_Create(&d->Cache);
    OffsetCache_SetPrintCallback(d->Cache, d, ClassPrint_DefaultCallback);
    *handle = d;
    return 1;
}

int64_t StorageDelta_Delete(StorageDelta** handle) {
    ASSERT_POINTER(handle);
    StorageDelta* d = *handle;
    CLASS_CHECK(d, STORAGE_DELTA_CLASS_ID);
    OffsetCache_Release(&d->Cache);
    // Source may never have been set, so it is released only when present.
    if (d->Source) Storage_Release(&d->Source);
    Class_Delete(d);
    *handle = nullptr;
    return 1;
}

int64_t StorageDelta_SetSourceHandle(StorageDelta* delta, Storage* storage) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    // The new storage is referenced before the old one is released, so passing the storage already
    // held cannot free it in between.
    if (storage) Storage_AddRef(storage);
    if (delta->Source) Storage_Release(&delta->Source);
    delta->Source = storage;
    return 1;
}

int64_t StorageDelta_Configure(StorageDelta* delta, Dictionary* engineConfig, Dictionary* storageConfig) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    int32_t size = 0;
    // The storage dictionary wins; the engine path is read only when that lookup fails or the
    // dictionary is null.
    const bool found = (storageConfig && Dictionary_GetInt32ByKey(storageConfig, "deltaCacheSize", &size)) ||
                       (engineConfig && Dictionary_GetInt32ByPath(engineConfig, kAppConfigStorageDeltaCacheSize, &size));
    if (!found) {
        StorageDelta_Print(delta, "Configuration dictionary missing %s", "deltaCacheSize");
        return 0;
    }
    OffsetCache_SetSize(delta->Cache, size);
    return 1;
}

int64_t StorageDelta_Reset(StorageDelta* delta) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    delta->ReadBytes = 0;
    OffsetCache_Reset(delta->Cache);
    return 1;
}

// Unlike Reset, this leaves ReadBytes as it is.
int64_t StorageDelta_CacheClear(StorageDelta* delta) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    OffsetCache_Reset(delta->Cache);
    return 1;
}

int64_t StorageDelta_Dump(StorageDelta* delta, Dictionary* dictionary) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    ASSERT_POINTER(dictionary);
    Dictionary_SetInt64ByKey(dictionary, "readBytes", (int64_t)delta->ReadBytes);
    Dictionary* cache = nullptr;
    Dictionary_EnsureDictionary(dictionary, "cache", nullptr, &cache);
    // The cache is dumped only when a "cache" dictionary could be found or made.
    if (cache) OffsetCache_Dump(delta->Cache, cache);
    return 1;
}

int64_t StorageDelta_Get(StorageDelta* delta, StorageRequest* request, void* user,
                         StorageDeltaCompleteFunc completion) {
    CLASS_CHECK(delta, STORAGE_DELTA_CLASS_ID);
    CLASS_CHECK(request, STORAGE_REQUEST_CLASS_ID);
    ASSERT_POINTER(completion);
    StorageRequest* source = nullptr;
    MetaFile* manifest = nullptr;
    PieceList* pieces = nullptr;
    int32_t total = 0;
    // Each failure path reports through the completion on the caller's thread, with extended code
    // 0, and Get still returns 1.
    const auto answer = [&](uint32_t code) {
        completion(delta, request, user, code, 0);
        return (int64_t)1;
    };
    if (!StorageRequest_GetDeltaRequestHandle(request, &source) || !source) return answer(STORAGE_ERROR_VCDIFF);
    // The delta request is reset so that indices from an earlier Get do not carry over.
    StorageRequest_Reset(source);
    // Without a manifest or piece list, total stays 0 and the range check below rejects any
    // nonzero count.
    if (StorageRequest_GetMetaFileHandle(source, &manifest) && manifest &&
        MetaFile_GetPieceListHandle(manifest, &pieces) && pieces)
        PieceList_GetPieceTotal(pieces, &total);

    int32_t index = 0, count = 0;
    if (!StorageRequest_VCDiffLoad(request, &index, &count)) return answer(STORAGE_ERROR_VCDIFF);
    // A zero-length window succeeds before the manifest and the source storage are checked.
    if (count == 0) {
        // The window copies nothing from the source, yet the decoder is handed an (empty) one.
        StorageRequest_Alloc(source);
        return answer(0);
    }
    // The sum is taken in 64 bits so a large index cannot wrap past the check. With total 5, index
    // 3 and count 2 give 5, which is accepted, and pieces 3 and 4 are added. Index 4 and count 2
    // give 6, which is rejected.
    if (!manifest || index < 0 || count < 0 || (int64_t)index + count > total) return answer(STORAGE_ERROR_VCDIFF);
    if (!delta->Source) return answer(STORAGE_NOT_SUPPORTED);
    for (int32_t i = index; i < index + count; ++i)
        if (!StorageRequest_IndexAdd(source, i)) return answer(STORAGE_ERROR_VCDIFF);
    // A failed allocation of the range's buffer is reported as a size limit.
    if (!StorageRequest_Alloc(source)) return answer(STORAGE_ERROR_SIZE_LIMIT);
    PendingRead* read = static_cast<PendingRead*>(Memory_Alloc(sizeof(PendingRead)));
    // These references keep the delta and the caller's request alive until the asynchronous read
    // ends in ReadComplete.
    StorageDelta_AddRef(delta);
    StorageRequest_AddRef(request);
    *read = PendingRead{delta, request, source, user, completion};
    // The result is not checked: the outcome reaches the caller only through ReadComplete.
    Storage_Get(delta->Source, source, delta->Cache, read, ReadComplete);
    return 1;
}

// The user pointer is ignored, and every line goes to the debug log level.
int64_t StorageDelta_PrintInternal(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}
