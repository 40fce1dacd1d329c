// The read-only storage backends that fetch content from a web server: StorageHTTP reads byte
// ranges of the installation's own files below a base URL, StorageHTTPPiece one URL per piece.
#pragma once

#include <cstdint>

#include "core/runtime/class.h"

struct StorageInterface;
// Either backend: the piece backend is the same object under its own class id.
struct StorageHTTP;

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

// The URL of a name from a manifest below the base URL: 0 with out set, 976 (InvalidContent) for
// a name that would leave the base (empty, absolute, with a scheme, or with a ".." segment), 963
// when no URL results. Characters that would end the path or change its meaning are sent escaped.
uint32_t StorageHTTP_NameToURL(const char* base, const char* name, char* out, int32_t size);

// Print block of either backend, printing under its class name ("StorageHTTP", "StorageHTTPPiece").
int64_t StorageHTTP_Print(StorageHTTP* backend, const char* format, ...);
// 0 when the backend is not verbose at that level (nothing printed).
int64_t StorageHTTP_VerboseLog(StorageHTTP* backend, int32_t level, const char* format, ...);
int64_t StorageHTTP_SetPrintCallback(StorageHTTP* backend, void* user, ClassPrintCallback callback);
int64_t StorageHTTP_SetPrintIdentifier(StorageHTTP* backend, const char* text);
int64_t StorageHTTP_SetVerbose(StorageHTTP* backend, uint32_t verbose);
