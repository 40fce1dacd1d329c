// The alias and the catalogue: each an object around one JSON document loader, with the check of
// the parsed document run on the loader's worker and a "skipped" state that counts as loaded.
#include "repository/alias.h"

#include <cstdarg>
#include <cstring>

#include "core/formats/json.h"
#include "core/linux/platform_error.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/string.h"
#include "core/web/web_get.h"
#include "core/web/web_get_cache.h"
#include "repository/catalog.h"

// Key is read by the worker build, so it must be set before Load. Value is written only by that
// build and is handed out only after Loaded() holds. Cache stays null when no "alias" store was
// obtained.
struct Alias {
    Class Header;
    AsyncHTTP* Loader;
    WebGetCacheStore* Cache;
    uint32_t Skipped;
    char Key[ALIAS_KEY_SIZE];
    char Value[ALIAS_VALUE_SIZE];
};

// Id and MetaFile are written together by the worker build and are both cleared when it refuses,
// so a half-filled pair never remains. Delta is the only member that Load leaves alone.
struct Catalog {
    Class Header;
    AsyncHTTP* Loader;
    uint32_t Delta = 1;
    uint32_t Skipped;
    char Id[CATALOG_ID_SIZE];
    char MetaFile[CATALOG_TEXT_SIZE];
};

namespace {

// The document's loader, which also prints what its check refuses, under the document's name.
AsyncHTTP* NewLoader(void* owner, AsyncHTTPWorkerBuildFunc build, const char* name) {
    // The owner becomes the build callback's user pointer, and each build casts it back and
    // class-checks it. The name given here prefixes what the loader prints.
    AsyncHTTP* loader = nullptr;
    AsyncHTTP_Create(&loader);
    AsyncHTTP_SetPrintIdentifier(loader, name);
    AsyncHTTP_SetParser(loader, ASYNCHTTP_PARSER_JSON);
    AsyncHTTP_SetWorkerBuildCallback(loader, owner, build);
    return loader;
}

// The loader's reset waits for a build in progress; then nothing of the owner is used by it.
void DropLoader(AsyncHTTP** loader) {
    // The order matters: the reset comes first so no build is still running, then the callback and
    // its owner pointer are cleared, and only then is the queue detached and the loader released.
    AsyncHTTP_Reset(*loader);
    AsyncHTTP_SetWorkerBuildCallback(*loader, nullptr, nullptr);
    AsyncHTTP_SetEventQueueHandle(*loader, nullptr);
    AsyncHTTP_Release(loader);
}

// The parsed document's top-level object, or null.
Dictionary* TopObject(AsyncHTTP* loader) {
    // Both steps must succeed and yield a dictionary; a failed parse or an empty root gives null,
    // which StringMember treats as "no member".
    Dictionary* root = nullptr;
    Dictionary* top = nullptr;
    if (!AsyncHTTP_GetDictionaryHandle(loader, &root) || !root) return nullptr;
    if (!Dictionary_SkipRoot(root, &top) || !top) return nullptr;
    return top;
}

// A string member held whole: 1, or -1 when there is none. One too long for the buffer is refused
// (0), said so under the document's name, for cut short it would name another version or address.
int StringMember(AsyncHTTP* loader, const char* document, Dictionary* top, const char* key, char* buffer,
                 int32_t size) {
    // The buffer is emptied first, so every refusal, whether missing, mistyped or too long, leaves
    // an empty string behind.
    buffer[0] = 0;
    uint32_t type = 0;
    const char* text = nullptr;
    if (!top || Dictionary_GetTypeByKey(top, key, &type) != 1 || type != DICTIONARY_TYPE_STRING ||
        !Dictionary_GetStringPtrByKey(top, key, &text) || !text)
        return -1;
    // The text must fit with its terminator. With size 134, a 133-character id is kept and a
    // 134-character one is refused.
    if (strlen(text) >= (size_t)size) {
        AsyncHTTP_Print(loader, "%s \"%s\" too long (at most %d bytes)\n", document, key, size - 1);
        return 0;
    }
    String_CopyLength(buffer, text, size);
    return 1;
}

// What a worker build answers for a document its check refuses.
int64_t Refused(uint32_t* code, uint32_t* codeEx) {
    *code = WEBGET_ERROR_INVALID_CONTENT;
    *codeEx = 0;
    // Returning 0 with WEBGET_ERROR_INVALID_CONTENT makes the loader count the document as failed,
    // even though it was fetched and parsed.
    return 0;
}

// A loaded and checked document, not a skipped one.
bool Loaded(uint32_t skipped, AsyncHTTP* loader) {
    // A skipped document counts as complete and OK for the IsLoadComplete/IsOk answers, but here
    // it has no content, so getters give nothing for it.
    return !skipped && AsyncHTTP_IsLoadComplete(loader) && AsyncHTTP_IsOk(loader);
}

// A text of a loaded document; 0 and an empty buffer otherwise.
int64_t LoadedText(uint32_t skipped, AsyncHTTP* loader, const char* text, char* buffer, int32_t size) {
    ASSERT_POINTER(buffer);
    // A size of 0 or less leaves the buffer untouched, and nothing is copied into it.
    if (size > 0) buffer[0] = 0;
    if (!Loaded(skipped, loader)) return 0;
    String_CopyLength(buffer, text, size);
    return 1;
}

// The last release: the loader reset and detached from its event queue, then the object freed.
int64_t DeleteAliasHandle(void** handle) {
    // The cache store is released only when Create obtained one; the loader is dropped first so no
    // build can touch the object being freed.
    Alias* alias = static_cast<Alias*>(*handle);
    DropLoader(&alias->Loader);
    if (alias->Cache) WebGetCacheStore_Release(&alias->Cache);
    Class_Delete(alias);
    *handle = nullptr;
    return 1;
}

int64_t DeleteCatalogHandle(void** handle) {
    Catalog* catalog = static_cast<Catalog*>(*handle);
    DropLoader(&catalog->Loader);
    Class_Delete(catalog);
    *handle = nullptr;
    return 1;
}

} // namespace

// ---- Alias --------------------------------------------------------------------------------------

int64_t Alias_Create(Alias** handle) {
    ASSERT_POINTER(handle);
    // DeleteAliasHandle is registered as the deleter, so it runs on the last Class_Release.
    auto* alias = Class_New(Alias, ALIAS_CLASS_ID, DeleteAliasHandle);
    alias->Loader = NewLoader(alias, Alias_WorkerBuild, "Alias");
    // Aliases change rarely: answers are kept in their own cache store.
    if (WebGetCache_GetStore("alias", &alias->Cache) && alias->Cache)
        AsyncHTTP_SetCacheStoreHandle(alias->Loader, alias->Cache);
    *handle = alias;
    return 1;
}

int64_t Alias_Release(Alias** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, ALIAS_CLASS_ID);
    Class_Release(handle);
    return 1;
}

AsyncHTTP* Alias_Loader(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    return alias->Loader;
}

int64_t Alias_Load(Alias* alias, const char* url, uint32_t verify) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // The previous Value is cleared before the fetch, so a value from an earlier key cannot be
    // returned while this load runs. Key is kept, so SetKey must precede Load.
    alias->Skipped = 0;
    alias->Value[0] = 0;
    return AsyncHTTP_Load(alias->Loader, url, verify);
}

int64_t Alias_SkipLoad(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // The loader is not touched: a load already started keeps running, but Loaded() is false while
    // Skipped is set.
    alias->Skipped = 1;
    return 1;
}

int64_t Alias_Reset(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // Key survives a reset, so the next Load looks up the same key unless SetKey is called again.
    AsyncHTTP_Reset(alias->Loader);
    alias->Skipped = 0;
    alias->Value[0] = 0;
    return 1;
}

int64_t Alias_IsLoadComplete(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // A skipped alias reports complete at once, so callers waiting on completion proceed without a
    // fetch.
    return alias->Skipped ? 1 : AsyncHTTP_IsLoadComplete(alias->Loader);
}

int64_t Alias_IsOk(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    return alias->Skipped ? 1 : AsyncHTTP_IsOk(alias->Loader);
}

int64_t Alias_SetKey(Alias* alias, const char* key) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // A null key is stored as empty. Because the worker reads Key during the build, changing it
    // mid-load changes what that load looks for.
    String_CopyLength(alias->Key, key ? key : "", sizeof(alias->Key));
    return 1;
}

int64_t Alias_GetValue(Alias* alias, char* buffer, int32_t size) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // Only a finished, checked load has a value; a skipped alias offers none.
    return LoadedText(alias->Skipped, alias->Loader, alias->Value, buffer, size) && alias->Value[0] != 0;
}

int64_t Alias_WorkerBuild(AsyncHTTP* loader, void* user, uint32_t* code, uint32_t* codeEx) {
    // user is the owner given to NewLoader. Value is filled here on the worker, directly from the
    // parsed document.
    Alias* alias = static_cast<Alias*>(user);
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    const int found =
        StringMember(alias->Loader, "Alias", TopObject(loader), alias->Key, alias->Value, sizeof(alias->Value));
    // Three outcomes: a positive answer accepts the document; a negative one (missing or not a
    // string) prints "not found" here; 0 was already printed by StringMember as too long. Both
    // failures are refused.
    if (found > 0) return 1;
    if (found < 0) AsyncHTTP_Print(alias->Loader, "Alias \"%s\" not found\n", alias->Key);
    return Refused(code, codeEx);
}

CLASS_ADD_REF(Alias, Alias, ALIAS_CLASS_ID)

int64_t Alias_Delete(Alias** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, ALIAS_CLASS_ID);
    return DeleteAliasHandle(reinterpret_cast<void**>(handle));
}

int64_t Alias_IsLoadSkipped(Alias* alias) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    // Skipped is 0 or 1 only, since it is set by SkipLoad and cleared by Load and Reset.
    return alias->Skipped;
}

// ---- Catalog ------------------------------------------------------------------------------------

int64_t Catalog_Create(Catalog** handle) {
    ASSERT_POINTER(handle);
    auto* catalog = Class_New(Catalog, CATALOG_CLASS_ID, DeleteCatalogHandle);
    // Unlike the alias, the catalogue loader gets no cache store.
    catalog->Loader = NewLoader(catalog, Catalog_WorkerBuild, "Catalog");
    *handle = catalog;
    return 1;
}

int64_t Catalog_Release(Catalog** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, CATALOG_CLASS_ID);
    Class_Release(handle);
    return 1;
}

AsyncHTTP* Catalog_Loader(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    return catalog->Loader;
}

int64_t Catalog_Load(Catalog* catalog, const char* url, uint32_t verify) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    // Id and MetaFile are cleared before fetching, so getters give empty text until this load's
    // build succeeds.
    catalog->Skipped = 0;
    catalog->Id[0] = 0;
    catalog->MetaFile[0] = 0;
    return AsyncHTTP_Load(catalog->Loader, url, verify);
}

int64_t Catalog_SkipLoad(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    catalog->Skipped = 1;
    return 1;
}

int64_t Catalog_Reset(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    AsyncHTTP_Reset(catalog->Loader);
    catalog->Skipped = 0;
    // Delta goes back to 1 only here; Load and SkipLoad leave it as set.
    catalog->Delta = 1;
    catalog->Id[0] = 0;
    catalog->MetaFile[0] = 0;
    return 1;
}

int64_t Catalog_IsLoadSkipped(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    return catalog->Skipped;
}

int64_t Catalog_IsLoadComplete(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    return catalog->Skipped ? 1 : AsyncHTTP_IsLoadComplete(catalog->Loader);
}

int64_t Catalog_IsOk(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    return catalog->Skipped ? 1 : AsyncHTTP_IsOk(catalog->Loader);
}

int64_t Catalog_GetId(Catalog* catalog, char* buffer, int32_t size) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    // Id has no content unless the document is loaded and checked, not skipped; the copy goes
    // through LoadedText.
    return LoadedText(catalog->Skipped, catalog->Loader, catalog->Id, buffer, size);
}

int64_t Catalog_GetMetaFile(Catalog* catalog, char* buffer, int32_t size) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    return LoadedText(catalog->Skipped, catalog->Loader, catalog->MetaFile, buffer, size);
}

int64_t Catalog_GetDataDictionary(Catalog* catalog, Dictionary** data) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    ASSERT_POINTER(data);
    *data = nullptr;
    // A skipped catalogue gives 0 and null, like one still loading or failed. The dictionary
    // returned belongs to the loader.
    if (!Loaded(catalog->Skipped, catalog->Loader)) return 0;
    *data = TopObject(catalog->Loader);
    return *data != nullptr;
}

int64_t Catalog_GetConfigHandle(Catalog* catalog, Dictionary** config) {
    // No class check of its own: Catalog_GetDataDictionary checks the handle before any member is
    // read.
    ASSERT_POINTER(config);
    *config = nullptr;
    Dictionary* data = nullptr;
    if (!Catalog_GetDataDictionary(catalog, &data)) return 0;
    uint32_t type = 0;
    // The type is checked first, so a "config" that is a string, number or array gives 0 and a
    // null config.
    if (Dictionary_GetTypeByKey(data, "config", &type) != 1 || type != DICTIONARY_TYPE_DICTIONARY) return 0;
    return Dictionary_GetDictionaryByKey(data, "config", config) == 1 && *config;
}

int64_t Catalog_IsMissing(Catalog* catalog) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    uint32_t code = 0, codeEx = 0;
    // The result of GetLastError is ignored. Both codes start at 0, so if nothing is filled in the
    // answer is 0.
    AsyncHTTP_GetLastError(catalog->Loader, &code, &codeEx);
    return code == 404 || (code == WEBGET_ERROR_OS && Platform_ErrorMissing((PlatformErrorCode)codeEx));
}

int64_t Catalog_WorkerBuild(AsyncHTTP* loader, void* user, uint32_t* code, uint32_t* codeEx) {
    Catalog* catalog = static_cast<Catalog*>(user);
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    Dictionary* top = TopObject(loader);
    // "metafile" is read only when "id" was accepted. For example, an accepted id with an
    // over-long metafile ends with found 0, and the Id already copied is then cleared below.
    int found = StringMember(catalog->Loader, "Catalog", top, "id", catalog->Id, sizeof(catalog->Id));
    if (found > 0)
        found = StringMember(catalog->Loader, "Catalog", top, "metafile", catalog->MetaFile, sizeof(catalog->MetaFile));
    if (found > 0) return 1;
    // Only a missing or mistyped member prints this; a too-long one was already printed by
    // StringMember.
    if (found < 0) AsyncHTTP_Print(catalog->Loader, "Catalog without \"id\" or \"metafile\"\n");
    catalog->Id[0] = 0;
    catalog->MetaFile[0] = 0;
    return Refused(code, codeEx);
}

CLASS_ADD_REF(Catalog, Catalog, CATALOG_CLASS_ID)

int64_t Catalog_Delete(Catalog** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, CATALOG_CLASS_ID);
    return DeleteCatalogHandle(reinterpret_cast<void**>(handle));
}

int64_t Catalog_GetDelta(Catalog* catalog, uint32_t* delta) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    ASSERT_POINTER(delta);
    *delta = catalog->Delta;
    return 1;
}

int64_t Catalog_SetDelta(Catalog* catalog, uint32_t delta) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    // Any nonzero value is stored as 1; for example, SetDelta(c, 5) makes GetDelta answer 1.
    catalog->Delta = delta ? 1 : 0;
    return 1;
}

// ---- The loader's state, wiring, meter and print output, forwarded -------------------------------

// Each forward checks its handle and hands the call, with what follows the handle (its comma only
// when anything does), to the loader's function of the same name; alias and catalogue share them.
#define LOADER_TAIL(...) __VA_OPT__(, ) __VA_ARGS__
// __VA_OPT__ is a C++20 preprocessor feature. For example, Params () gives "Alias_IsAlive(Alias*
// object)", while (int32_t size) gives "Alias_SetLimitSize(Alias* object, int32_t size)".
#define LOADER_FORWARD(Type, ClassId, Name, Params, Args)                                          \
    int64_t Type##_##Name(Type* object LOADER_TAIL Params) {                                       \
        CLASS_CHECK(object, ClassId);                                                              \
        return AsyncHTTP_##Name(object->Loader LOADER_TAIL Args);                                  \
    }
// One line defines both the Alias_ and Catalog_ function for each name; SetReportError below
// exists for the catalogue only.
#define DOCUMENT_FORWARD(Name, Params, Args)                                                       \
    LOADER_FORWARD(Alias, ALIAS_CLASS_ID, Name, Params, Args)                                      \
    LOADER_FORWARD(Catalog, CATALOG_CLASS_ID, Name, Params, Args)

DOCUMENT_FORWARD(IsAlive, (), ())
DOCUMENT_FORWARD(GetLastError, (uint32_t* code, uint32_t* codeEx), (code, codeEx))
DOCUMENT_FORWARD(GetErrorCount, (int32_t* count), (count))
DOCUMENT_FORWARD(GetResumeTime, (double* time), (time))
DOCUMENT_FORWARD(GetLimitSize, (int32_t* size), (size))
DOCUMENT_FORWARD(SetLimitSize, (int32_t size), (size))
DOCUMENT_FORWARD(GetEventQueueHandle, (EventQueue** queue), (queue))
DOCUMENT_FORWARD(SetEventQueueHandle, (EventQueue* queue), (queue))
DOCUMENT_FORWARD(SetErrorCallback, (void* user, AsyncHTTPErrorFunc callback), (user, callback))
DOCUMENT_FORWARD(SetCertStoreHandle, (CertStoreInterface* store), (store))
DOCUMENT_FORWARD(Dump, (Dictionary* dict), (dict))
DOCUMENT_FORWARD(GetOverallUsage, (uint64_t* read, uint64_t* write), (read, write))
DOCUMENT_FORWARD(GetMaxBandwidth, (double* read, double* write), (read, write))
DOCUMENT_FORWARD(GetCurrentBandwidth, (double* read, double* write), (read, write))
DOCUMENT_FORWARD(GetLimitBandwidth, (int32_t* read, int32_t* write), (read, write))
DOCUMENT_FORWARD(SetLimitBandwidth, (int32_t read, int32_t write), (read, write))
DOCUMENT_FORWARD(GetMeterRWHandle, (MeterRW** meter), (meter))
DOCUMENT_FORWARD(SetPrintCallback, (void* user, ClassPrintCallback callback), (user, callback))
LOADER_FORWARD(Catalog, CATALOG_CLASS_ID, SetReportError, (uint32_t report), (report))

int64_t Alias_Print(Alias* alias, const char* format, ...) {
    CLASS_CHECK(alias, ALIAS_CLASS_ID);
    va_list args;
    va_start(args, format);
    // The variadic arguments are passed on as a va_list, so the loader formats them under its
    // print identifier.
    const int64_t result = AsyncHTTP_VPrint(alias->Loader, 0, format, args);
    va_end(args);
    return result;
}

int64_t Catalog_Print(Catalog* catalog, const char* format, ...) {
    CLASS_CHECK(catalog, CATALOG_CLASS_ID);
    va_list args;
    va_start(args, format);
    const int64_t result = AsyncHTTP_VPrint(catalog->Loader, 0, format, args);
    va_end(args);
    return result;
}
