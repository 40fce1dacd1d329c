// The catalogue document: names the remote manifest of one remote id (or the delta from a local
// id to it) and may carry configuration for the synchronisation. One loader, checked on its
// worker: "id" and "metafile" must be strings.
#pragma once

#include <cstdint>

#include "core/runtime/class.h"
#include "core/web/async_http.h"

struct Dictionary;
struct Catalog;

enum : uint32_t { CATALOG_CLASS_ID = 0x3d6b14c8 };
// An id as long as a manifest's at most (133 bytes); the manifest's address as long as 319.
enum : int32_t { CATALOG_ID_SIZE = 134, CATALOG_TEXT_SIZE = 320 };

int64_t Catalog_Create(Catalog** handle);
int64_t Catalog_Release(Catalog** handle);

int64_t Catalog_Load(Catalog* catalog, const char* url, uint32_t verify);
int64_t Catalog_SkipLoad(Catalog* catalog);
// Resets the loader and clears "skipped": a reset document is not loaded.
int64_t Catalog_Reset(Catalog* catalog);
int64_t Catalog_IsLoadSkipped(Catalog* catalog);
int64_t Catalog_IsLoadComplete(Catalog* catalog);
int64_t Catalog_IsOk(Catalog* catalog);
// "id" and "metafile" of a loaded document; 0 (empty) otherwise.
int64_t Catalog_GetId(Catalog* catalog, char* buffer, int32_t size);
int64_t Catalog_GetMetaFile(Catalog* catalog, char* buffer, int32_t size);
// The "config" object (null when absent); the document's top-level object (0 while loading).
int64_t Catalog_GetConfigHandle(Catalog* catalog, Dictionary** config);
int64_t Catalog_GetDataDictionary(Catalog* catalog, Dictionary** data);
// The last failure was "not there": HTTP 404, or an OS error that says the file is missing.
int64_t Catalog_IsMissing(Catalog* catalog);
int64_t Catalog_WorkerBuild(AsyncHTTP* loader, void* user, uint32_t* code, uint32_t* codeEx);

// The document's loader: its state (alive, last error, resume time) and wiring (size limit, event
// queue, error callback, certificates, dump) are the loader's own. The object's (no new reference).
AsyncHTTP* Catalog_Loader(Catalog* catalog);
