// The YAML object: lifetime, the bound Dictionary, loading from files, streams and memory, saving
// to files, streams and buffers, and the print family.
#include "core/formats/yaml.h"

#include "core/runtime/class_family.h"

#include <cstring>

#include "core/formats/yaml_internal.h"
#include "core/platform/document_stream.h"
#include "core/platform/buffered_stream.h"
#include "core/platform/file.h"
#include "core/platform/memory_stream.h"
#include "core/platform/null_stream.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"

namespace {

// This adapter has the signature the class header expects, so the header can free a YAML through
// an untyped handle. YAML_Delete then nulls that handle.
int64_t DeleteHandle(void** handle) {
    return YAML_Delete(reinterpret_cast<YAML**>(handle));
}

// A load answers 1 only for a clean scan over a stream without error.
int64_t Finish(YAML* yaml, Stream* stream) {
    // On a scan error, the code is copied onto the stream unless the stream already holds an
    // error. A buffer load passes a null stream, so it simply answers 0.
    if (yaml->Error != YAML_ERROR_NONE) {
        if (stream && !Stream_HasError(stream)) Stream_SetLastError(stream, (int32_t)yaml->Error);
        return 0;
    }
    // Even a clean scan answers 0 when the stream reports an error. A null stream with no scan
    // error answers 1.
    return stream && Stream_HasError(stream) ? 0 : 1;
}

} // namespace

void YAML_PreparePrint(YAML* yaml) {
    // This binds the print state to this object under the class name "YAML", with
    // YAML_PrintInternal as its output.
    ClassPrint_Prepare(&yaml->Print, yaml, "YAML", YAML_PrintInternal);
}

int64_t YAML_Create(YAML** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // The memory is zeroed, so no dictionary is bound at first. Unlike XML, this object holds no
    // buffers of its own.
    YAML* yaml = static_cast<YAML*>(Memory_AllocZero(sizeof(YAML)));
    yaml->Header.ClassId = YAML_CLASS_ID;
    yaml->Header.RefCount = 1;
    yaml->Header.Delete = DeleteHandle;
    *handle = yaml;
    return 1;
}

int64_t YAML_Delete(YAML** handle) {
    ASSERT_POINTER(handle);
    YAML* yaml = *handle;
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    // The class id is cleared before the block is freed. The bound dictionary belongs to the
    // caller and is not freed here.
    yaml->Header.ClassId = 0;
    Memory_Free(yaml, sizeof(YAML));
    *handle = nullptr;
    return 1;
}

CLASS_BASICS(YAML, YAML, YAML_CLASS_ID)

int64_t YAML_SetDictionaryHandle(YAML* yaml, Dictionary* dict) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    // The dictionary is only referenced, not owned. YAML_Reset and every load empty it.
    yaml->Dict = dict;
    return 1;
}

int64_t YAML_GetDictionaryHandle(YAML* yaml, Dictionary** dict) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(dict);
    *dict = yaml->Dict;
    // This answers 1 even when no dictionary is bound, unlike XML_GetDictionaryHandle, which
    // answers 0 in that case.
    return 1;
}

int64_t YAML_Reset(YAML* yaml) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    yaml->Error = YAML_ERROR_NONE;
    if (yaml->Dict) Dictionary_Reset(yaml->Dict);
    return 1;
}

int64_t YAML_GetLastError(YAML* yaml, uint32_t* code) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(code);
    *code = yaml->Error;
    return 1;
}

int64_t YAML_Scan(YAML* yaml, Stream* stream) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(stream);
    uint64_t length = 0;
    // A stream that cannot tell its length is read until it ends.
    if (Stream_Length(stream, &length) && length == 0) {
        // Only a stream that reports a length of exactly 0 is refused here.
        yaml->Error = YAML_ERROR_ZERO_LENGTH;
        return 0;
    }
    // The scanner reads the stream itself in this one call.
    YAML_ScanInput(yaml, stream, nullptr, 0);
    // This always answers 0, so the loop in YAML_LoadStream calls it exactly once.
    return 0;
}

int64_t YAML_LoadStream(YAML* yaml, Stream* stream) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(stream);
    YAML_Reset(yaml);
    // The stream's error is cleared so that Finish sees only failures from this load.
    Stream_ClearLastError(stream);
    while (YAML_Scan(yaml, stream)) {
    }
    return Finish(yaml, stream);
}

int64_t YAML_LoadStreamBuffered(YAML* yaml, Stream* stream) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(stream);
    BufferedStream* buffered = nullptr;
    BufferedStream_Create(&buffered);
    // The read layer of 4096 bytes sits between the scanner and the caller's stream.
    BufferedStream_SetReadBufferSize(buffered, 4096);
    BufferedStream_SetBaseStreamHandle(buffered, stream);
    Stream* layer = nullptr;
    BufferedStream_GetStreamHandle(buffered, &layer);
    const int64_t result = YAML_LoadStream(yaml, layer);
    // Finish recorded the error on the buffered layer, so it is copied to the caller's stream
    // unless that stream already has one.
    if (!result && yaml->Error != 0 && !Stream_HasError(stream))
        Stream_SetLastError(stream, (int32_t)yaml->Error);
    BufferedStream_Delete(&buffered);
    return result;
}

int64_t YAML_LoadBuffer(YAML* yaml, const void* bytes, uint32_t length) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    YAML_Reset(yaml);
    // The length is checked before the pointer, so a null pointer with length 0 ends as
    // ZeroLength.
    if (length == 0) {
        yaml->Error = YAML_ERROR_ZERO_LENGTH;
        return 0;
    }
    ASSERT_POINTER(bytes);
    // The caller's bytes are read in place: no stream layer between the scanner and memory.
    YAML_ScanInput(yaml, nullptr, static_cast<const uint8_t*>(bytes), length);
    return Finish(yaml, nullptr);
}

int64_t YAML_LoadFile(YAML* yaml, const char* path) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(path);
    YAML_Reset(yaml);
    // Files are read through the buffered layer, not directly from the file stream.
    return Document_LoadFileOf<YAML, YAML_LoadStreamBuffered, YAML_Print>(yaml, path);
}

int64_t YAML_SaveFile(YAML* yaml, const char* path) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(path);
    // Without a bound dictionary there is nothing to save, so this answers 0.
    if (!yaml->Dict) return 0;
    return Document_SaveFileOf<YAML, YAML_SaveStream, YAML_Print>(yaml, path);
}

int64_t YAML_SaveBuffer(YAML* yaml, void* buffer, uint32_t capacity, uint32_t* length) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(length);
    *length = 0;
    ASSERT_POINTER(buffer);
    return Document_SaveBuffer(yaml, DocumentStreamCall<YAML, YAML_SaveStream>, buffer, capacity, length);
}

int64_t YAML_SaveBufferEstimate(YAML* yaml, uint32_t* length) {
    CLASS_CHECK(yaml, YAML_CLASS_ID);
    ASSERT_POINTER(length);
    *length = 0;
    // The estimate runs the same save routine as YAML_SaveBuffer.
    return Document_SaveEstimate(yaml, DocumentStreamCall<YAML, YAML_SaveStream>, length);
}

// ---- Print family ---------------------------------------------------------------------------

int64_t YAML_PrintInternal(void*, const char* format, ...) {
    // The object pointer is ignored. The message goes to the log at debug level, and the function
    // always answers 1.
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

CLASS_PRINT_FAMILY(YAML, YAML, YAML_CLASS_ID, YAML_PreparePrint)
