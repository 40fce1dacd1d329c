// The alias document: maps repository names to remote ids. One loader, checked on its worker:
// the member named by the key must be a string, the remote id.
#pragma once

#include <cstdint>

#include "core/runtime/class.h"
#include "core/web/async_http.h"

struct Dictionary;
struct Alias;

enum : uint32_t { ALIAS_CLASS_ID = 0x8a67bdea };
enum : int32_t {
    ALIAS_KEY_SIZE = 320,
    ALIAS_VALUE_SIZE = 134,
};

int64_t Alias_Create(Alias** handle);
int64_t Alias_Release(Alias** handle);

// Clears "skipped" and starts loading the document at url (verify: its signature is checked).
int64_t Alias_Load(Alias* alias, const char* url, uint32_t verify);
// Counts the document as loaded without fetching it.
int64_t Alias_SkipLoad(Alias* alias);
// Back to not loaded: neither complete nor skipped, no value.
int64_t Alias_Reset(Alias* alias);
// 1 when skipped; else the loader's answer.
int64_t Alias_IsLoadComplete(Alias* alias);
int64_t Alias_IsOk(Alias* alias);
int64_t Alias_SetKey(Alias* alias, const char* key);
// The remote id found under the key; 0 (empty) when there is none (also when skipped).
int64_t Alias_GetValue(Alias* alias, char* buffer, int32_t size);
// Runs on the loader's worker after parsing.
int64_t Alias_WorkerBuild(AsyncHTTP* loader, void* user, uint32_t* code, uint32_t* codeEx);

// The document's loader: its state (alive, last error, resume time) and wiring (size limit, event
// queue, error callback, certificates, dump) are the loader's own. The object's (no new reference).
AsyncHTTP* Alias_Loader(Alias* alias);
