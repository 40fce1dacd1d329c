// Moving a whole document between its module's stream reader or writer and a file, a caller's
// buffer or a counting null stream, so that every format sets these up the same way.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/platform/stream.h"

// A format's stream reader or writer, called with the document object.
typedef int64_t (*DocumentStreamFunc)(void* document, Stream* stream);

// Adapts a typed Module_LoadStream / Module_SaveStream to DocumentStreamFunc.
template <typename T, int64_t (*Function)(T*, Stream*)> int64_t DocumentStreamCall(void* document, Stream* stream) {
    return Function(static_cast<T*>(document), stream);
}

// A format's loader of a whole text in memory (Module_LoadBuffer), called with the document object.
typedef int64_t (*DocumentBufferFunc)(void* document, const void* bytes, uint32_t length);

template <typename T, int64_t (*Function)(T*, const void*, uint32_t)>
int64_t DocumentBufferCall(void* document, const void* bytes, uint32_t length) {
    return Function(static_cast<T*>(document), bytes, length);
}

// Opens the regular file at the path (never waiting: a FIFO, device or directory is refused) and
// hands its stream (through a read buffer of that many bytes, none when 0) to load. -1 when the
// file cannot be opened, nothing read; else load's answer.
int64_t Document_LoadFile(void* document, DocumentStreamFunc load, const char* path, int32_t readBuffer);
// Writes the document into a new private file beside the one at the path (through a write buffer
// of that many bytes, none when 0) and, when save and the sync succeeded, renames it over the old
// name: the path then holds the whole new text, or, on any failure, exactly what it held before.
// A link at the path stays a link to a file that gets the new text (in a directory others can
// write, only our own link in a sticky one: any other is refused); a file with further hard
// links gets the new text under this name only, the other names keep the old text. Only a
// regular file, or none, can be replaced. -1 when no new file can be made there (nothing was
// touched); else 1 or 0.
int64_t Document_SaveFile(void* document, DocumentStreamFunc save, const char* path, int32_t writeBuffer);
// Saves into the caller's buffer of capacity bytes; *length is what was written.
int64_t Document_SaveBuffer(void* document, DocumentStreamFunc save, void* buffer, uint32_t capacity,
                            uint32_t* length);
// Saves into a counting null stream; *length is the size the text would have.
int64_t Document_SaveEstimate(void* document, DocumentStreamFunc save, uint32_t* length);
// Prints the text the format and arguments make and hands it to load, with its terminating NUL
// when withNul (a scanner that reads the NUL as the white space ending a last number). 0 when the
// text cannot be printed.
int64_t Document_LoadPrinted(void* document, DocumentBufferFunc load, bool withNul, const char* format,
                             va_list args);

// Document_LoadFile and Document_SaveFile as a format's Module_LoadFile and Module_SaveFile
// answer them: a file that cannot be opened (or made) is said through the format's Print and
// answers 0.
template <typename T, int64_t (*Load)(T*, Stream*), int64_t (*Print)(T*, const char*, ...)>
int64_t Document_LoadFileOf(T* document, const char* path, int32_t readBuffer = 0) {
    const int64_t result = Document_LoadFile(document, DocumentStreamCall<T, Load>, path, readBuffer);
    if (result < 0) Print(document, "Unable to open file (%s)", path);
    return result < 0 ? 0 : result;
}

template <typename T, int64_t (*Save)(T*, Stream*), int64_t (*Print)(T*, const char*, ...)>
int64_t Document_SaveFileOf(T* document, const char* path, int32_t writeBuffer = 0) {
    const int64_t result = Document_SaveFile(document, DocumentStreamCall<T, Save>, path, writeBuffer);
    if (result < 0) Print(document, "Unable to open file (%s)", path);
    return result < 0 ? 0 : result;
}

