// The JSON object: creation, settings, the print family and the load entry points that feed the
// scanner from streams, buffers and formatted strings.
#include "core/formats/json.h"

#include "core/runtime/class_family.h"

#include <cstdlib>
#include <cstring>

#include "core/formats/json_internal.h"
#include "core/platform/document_stream.h"
#include "core/platform/buffered_stream.h"
#include "core/platform/file.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"

// Maps each error code from 0 to 11 to its name; JSON_TranslateError searches this table.
const JsonErrorString JSON_ErrorStringTable[12] = {
    {0, "Unknown"},   {1, "ZeroLength"},      {2, "UnknownLength"}, {3, "Type"},
    {4, "FieldType"}, {5, "String"},          {6, "Integer"},       {7, "Boolean"},
    {8, "Null"},      {9, "DecodeSignature"}, {10, "Authenticate"}, {11, "Build"},
};

namespace {

// Bytes read from a stream per call; the scanner never asks the stream for single characters.
constexpr uint32_t kReadChunk = 64 * 1024;

// Adapts JSON_Delete to the untyped handle that the class header's Delete takes.
int64_t DeleteHandle(void** handle) {
    return JSON_Delete(reinterpret_cast<JSON**>(handle));
}

void PreparePrint(JSON* json) {
    ClassPrint_Prepare(&json->Print, json, "JSON", nullptr);
}

// Empties the scanner state; the settings, the binding and the value buffer stay.
void ResetState(JSON* json) {
    memset(json->TypeStack, 0, sizeof(json->TypeStack));
    json->KeyFlags = 0;
    for (int32_t i = 0; i < JSON_MAX_DEPTH; i++) {
        json->KeyText[i][0] = 0;
        json->KeyLength[i] = 0;
        json->KeyPathLength[i] = 0;
        // Array indices start at -1 rather than 0 at every depth.
        json->ArrayIndex[i] = -1;
    }
    memset(json->Containers, 0, sizeof(json->Containers));
    json->PathDepth = 0;
    json->Depth = 0;
    json->ValueLength = 0;
    // The value buffer keeps its capacity; only its text is emptied.
    if (json->Value) json->Value[0] = 0;
    json->ValueHigh = 0;
    json->ValueNul = 0;
    json->Line = json->Column = 0;
    json->ValueComplete = json->Comma = 0;
    json->Substate = json->NumberFlags = 0;
    json->HexCount = 0;
    json->PendingHigh = 0;
    json->Error = 0;
    json->StreamPosition = 0;
    json->Done = 0;
    json->Started = 0;
    // Value tracing follows the verbose level at each reset and is on from level 9.
    json->TraceValues = JSON_IsVerboseLevel(json, 9) ? 1 : 0;
}

} // namespace

int64_t JSON_Create(JSON** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // The allocation is zeroed, so fields not set here start at 0, including the bound Dictionary
    // and the value callback.
    JSON* json = static_cast<JSON*>(Memory_AllocZero(sizeof(JSON)));
    json->Header.ClassId = JSON_CLASS_ID;
    json->Header.RefCount = 1;
    json->Header.Delete = DeleteHandle;
    json->Minify = 1;
    json->PrivateKeys = 1;
    json->ValueCapacity = 256;
    // The value buffer starts at 256 bytes, and ResetState then clears the scanner state around
    // it.
    json->Value = static_cast<char*>(Memory_Alloc(json->ValueCapacity));
    ResetState(json);
    *handle = json;
    return 1;
}

int64_t JSON_Delete(JSON** handle) {
    ASSERT_POINTER(handle);
    JSON* json = *handle;
    CLASS_CHECK(json, JSON_CLASS_ID);
    // The bound Dictionary is not released here; only the value buffer and the object itself are
    // freed.
    if (json->Value) Memory_Free(json->Value, json->ValueCapacity);
    json->Header.ClassId = 0;
    Memory_Free(json, sizeof(JSON));
    *handle = nullptr;
    return 1;
}

CLASS_BASICS(JSON, JSON, JSON_CLASS_ID)

int64_t JSON_SetDictionaryHandle(JSON* json, Dictionary* dict) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    // Replaces the binding without touching the Dictionary bound before.
    json->Dict = dict;
    return 1;
}

int64_t JSON_GetDictionaryHandle(JSON* json, Dictionary** dict) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(dict);
    *dict = json->Dict;
    // Answers 0 when no Dictionary is bound, with *dict set to null.
    return json->Dict != nullptr;
}

int64_t JSON_SetValueCallback(JSON* json, void* user, JsonValueCallback callback) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    json->CallbackUser = user;
    json->Callback = callback;
    return 1;
}

int64_t JSON_SetMinify(JSON* json, uint32_t value) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    json->Minify = value;
    return 1;
}

int64_t JSON_GetMinify(JSON* json, uint32_t* value) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(value);
    *value = json->Minify;
    return 1;
}

int64_t JSON_SetPrivateKeys(JSON* json, uint32_t value) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    json->PrivateKeys = value;
    return 1;
}

int64_t JSON_GetPrivateKeys(JSON* json, uint32_t* value) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(value);
    *value = json->PrivateKeys;
    return 1;
}

int64_t JSON_SetLastError(JSON* json, uint32_t code) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    json->Error = code;
    return 1;
}

int64_t JSON_GetLastError(JSON* json, uint32_t* code) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(code);
    *code = json->Error;
    return 1;
}

const char* JSON_TranslateError(uint32_t code) {
    // Codes not in the table give "Unknown", the same name as code 0.
    for (const JsonErrorString& entry : JSON_ErrorStringTable)
        if (entry.Code == code) return entry.Name;
    return "Unknown";
}

int64_t JSON_Reset(JSON* json) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ResetState(json);
    // Every load that resets first therefore empties the bound Dictionary before new values
    // arrive.
    if (json->Dict) Dictionary_Reset(json->Dict);
    return 1;
}

int64_t JSON_Scan(JSON* json, Stream* stream, uint32_t* consumed) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(stream);
    ASSERT_POINTER(consumed);
    *consumed = 0;
    uint64_t length = 0;
    // A stream that reports its length as zero fails at once, without a read. A stream that cannot
    // tell its length is read and judged by what arrives.
    if (Stream_CanLength(stream) && Stream_Length(stream, &length) && length == 0) {
        json->Error = JSON_ERROR_ZERO_LENGTH;
        return 0;
    }
    uint8_t* chunk = static_cast<uint8_t*>(Memory_Alloc(kReadChunk));
    // consumed is measured on the scanner's own position: how far it advanced during this call.
    const uint64_t start = json->StreamPosition;
    bool any = false;
    bool streamFailed = false;
    // Reading stops when the scanner is done, when a read yields nothing, or when the stream
    // reports an error. A zero read with no stream error is the end of input.
    while (!json->Done) {
        uint32_t read = 0;
        const int64_t ok = Stream_Read(stream, chunk, kReadChunk, &read);
        if (!ok && Stream_HasError(stream)) streamFailed = true;
        if (read == 0 || streamFailed) break;
        any = true;
        JSON_ScanBytes(json, chunk, read);
    }
    Memory_Free(chunk, kReadChunk);
    *consumed = (uint32_t)(json->StreamPosition - start);
    // A failing stream fails the load without a JSON code (the stream keeps its own error).
    if (streamFailed) {
        // Open containers are still indexed, but JSON_ScanFinish is skipped.
        JSON_IndexOpenContainers(json);
        return 0;
    }
    // Nothing read, nothing started earlier and no error yet means an empty stream whose length
    // could not be told in advance.
    if (!any && !json->Started && json->Error == 0) {
        json->Error = JSON_ERROR_ZERO_LENGTH;
        return 0;
    }
    JSON_ScanFinish(json);
    // Every path answers 0; the outcome is carried in json->Error and the stream's own error.
    return 0;
}

int64_t JSON_LoadStream(JSON* json, Stream* stream) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(stream);
    JSON_Reset(json);
    Stream_ClearLastError(stream);
    uint32_t consumed = 0;
    while (JSON_Scan(json, stream, &consumed)) {
    }
    // A scan error becomes the stream's last error, so a caller holding only the stream sees it.
    // Otherwise, success needs a stream that raised no error.
    if (json->Error != 0) {
        Stream_SetLastError(stream, (int32_t)json->Error);
        return 0;
    }
    return Stream_HasError(stream) ? 0 : 1;
}

int64_t JSON_LoadStreamBuffered(JSON* json, Stream* stream) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(stream);
    BufferedStream* buffered = nullptr;
    BufferedStream_Create(&buffered);
    // Reads reach the stream in 4096-byte blocks through the buffering layer. JSON_LoadStream sets
    // its error on that layer, so the error is copied to the caller's stream below.
    BufferedStream_SetReadBufferSize(buffered, 4096);
    BufferedStream_SetBaseStreamHandle(buffered, stream);
    Stream* layer = nullptr;
    BufferedStream_GetStreamHandle(buffered, &layer);
    const int64_t result = JSON_LoadStream(json, layer);
    if (!result && json->Error != 0) Stream_SetLastError(stream, (int32_t)json->Error);
    BufferedStream_Delete(&buffered);
    return result;
}

int64_t JSON_LoadFile(JSON* json, const char* path) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(path);
    JSON_Reset(json);
    // The file's stream is loaded through the buffered loader.
    return Document_LoadFileOf<JSON, JSON_LoadStreamBuffered, JSON_Print>(json, path);
}

int64_t JSON_SaveFile(JSON* json, const char* path) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    ASSERT_POINTER(path);
    // Nothing to write is a failed save, found out before the file is touched.
    uint32_t count = 0;
    if (!json->Dict || !Dictionary_ItemGetCount(json->Dict, &count) || count == 0) return 0;
    return Document_SaveFileOf<JSON, JSON_SaveStream, JSON_Print>(json, path);
}

int64_t JSON_LoadBuffer(JSON* json, const void* bytes, uint32_t length) {
    CLASS_CHECK(json, JSON_CLASS_ID);
    JSON_Reset(json);
    // Zero length is checked before the pointer, so a null pointer with length 0 fails with
    // ZeroLength rather than the assert.
    if (length == 0) {
        json->Error = JSON_ERROR_ZERO_LENGTH;
        return 0;
    }
    ASSERT_POINTER(bytes);
    JSON_ScanBytes(json, static_cast<const uint8_t*>(bytes), length);
    // The answer is JSON_ScanFinish's verdict on the bytes just scanned.
    return JSON_ScanFinish(json);
}

// The terminating NUL is scanned too, as white space, so a number at the end is complete.
int64_t JSON_LoadStringV(JSON* document, const char* format, va_list args) {
    CLASS_CHECK(document, JSON_CLASS_ID);
    ASSERT_POINTER(format);
    return Document_LoadPrinted(document, DocumentBufferCall<JSON, JSON_LoadBuffer>, true, format, args);
}

int64_t JSON_LoadString(JSON* document, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = JSON_LoadStringV(document, format, args);
    va_end(args);
    return result;
}

// Keys are separated by backslashes: "a\b\c" at depth 1 yields "b", and at depth 3 it answers 0.
// Keys are cut to capacity - 1 characters, so "abc" with capacity 2 yields "a". A capacity of 0
// writes nothing but still answers 1.
int64_t JSON_GetKeyByDepth(const char* path, int32_t depth, char* buffer, int32_t capacity) {
    ASSERT_POINTER(path);
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    const char* p = path;
    for (int32_t i = 0; i < depth; i++) {
        p = strchr(p, '\\');
        if (!p) return 0;
        p++;
    }
    const char* end = strchr(p, '\\');
    const int32_t length = end ? (int32_t)(end - p) : (int32_t)strlen(p);
    if (capacity > 0) {
        const int32_t n = length < capacity - 1 ? length : capacity - 1;
        memcpy(buffer, p, (size_t)n);
        buffer[n] = 0;
    }
    return 1;
}

// ---- Print family ---------------------------------------------------------------------------

CLASS_PRINT_FAMILY(JSON, JSON, JSON_CLASS_ID, PreparePrint)
