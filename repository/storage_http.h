// The read-only storage backends that fetch content from a web server: StorageHTTP reads byte
// ranges of the installation's own files below a base URL, StorageHTTPPiece one URL per piece.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/runtime/class.h"

struct StorageHTTP;
struct StorageHTTPPiece;
struct StorageInterface;

enum : uint32_t {
    STORAGE_HTTP_CLASS_ID = 0xe2d0bae3,
    STORAGE_HTTP_PIECE_CLASS_ID = 0x89f85c85,
};

enum : int32_t {
    STORAGE_HTTP_URL_SIZE = 8192,
    STORAGE_HTTP_NAME_SIZE = 320,
};

// The backends' rows of operations for the storage front ("http", and every unknown type).
extern const StorageInterface StorageHTTP_Interface;
extern const StorageInterface StorageHTTPPiece_Interface;

// Counted handles; the last release shuts the backend down and frees its request slots.
int64_t StorageHTTP_Create(StorageHTTP** handle);
int64_t StorageHTTP_AddRef(StorageHTTP* backend);
int64_t StorageHTTP_Release(StorageHTTP** handle);
int64_t StorageHTTP_GetInstanceId(StorageHTTP* backend, char* buffer, int32_t size);
int64_t StorageHTTPPiece_Create(StorageHTTPPiece** handle);
int64_t StorageHTTPPiece_AddRef(StorageHTTPPiece* backend);
int64_t StorageHTTPPiece_Release(StorageHTTPPiece** handle);
int64_t StorageHTTPPiece_GetInstanceId(StorageHTTPPiece* backend, char* buffer, int32_t size);

// Print blocks; class names "StorageHTTP" and "StorageHTTPPiece".
CLASS_PRINT_DECLARE(StorageHTTP, StorageHTTP);

CLASS_PRINT_DECLARE(StorageHTTPPiece, StorageHTTPPiece);
