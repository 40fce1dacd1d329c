// Shared by the manifest's tables: splitting the JSON path of a scanned value into its components,
// reading a value's text (not terminated) as a number or a flag, keeping a list's records as the
// scan hands them over, and handing a value out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "core/formats/json.h"
#include "core/runtime/debug.h"
#include "core/runtime/pool.h"
#include "core/runtime/string.h"

// A table's getter: the value through the caller's pointer, which must be given; always 1.
template <typename T> inline int64_t ManifestValue_Out(T* out, std::type_identity_t<T> value) {
    ASSERT_POINTER(out);
    *out = value;
    return 1;
}

// The first four components of a backslash-joined path and how many there are in all.
struct ManifestPath {
    std::string_view Part[4];
    int32_t Count = 0;
};

// The first backslash in [from, end), or end. Eight bytes a step (a byte equal to the separator
// is found as a zero byte of the word xor a word of separators), the last few one by one.
inline const char* ManifestPath_NextSeparator(const char* from, const char* end) {
    constexpr uint64_t ones = 0x0101010101010101ull, separators = ones * '\\';
    for (; end - from >= 8; from += 8) {
        uint64_t word;
        memcpy(&word, from, 8);
        const uint64_t x = word ^ separators;
        const uint64_t found = (x - ones) & ~x & (ones * 0x80);
        if (found) return from + (__builtin_ctzll(found) >> 3);
    }
    while (from < end && *from != '\\') from++;
    return from;
}

inline ManifestPath ManifestPath_Split(const char* path) {
    ManifestPath out;
    if (!path || !path[0]) return out;
    // A byte-by-byte loop pays a mispredicted branch at every component of varying length: this
    // runs once for every value of a manifest.
    const char* end = path + strlen(path);
    for (const char* start = path;;) {
        const char* stop = ManifestPath_NextSeparator(start, end);
        if (out.Count < 4) out.Part[out.Count] = std::string_view(start, (size_t)(stop - start));
        out.Count++;
        if (stop == end) break;
        start = stop + 1;
    }
    return out;
}

// Equal to the word without regard to ASCII case.
template <size_t N> inline bool ManifestText_Is(std::string_view text, const char (&word)[N]) {
    if (text.size() != N - 1) return false;
    for (size_t i = 0; i < N - 1; i++) {
        char a = text[i], b = word[i];
        if (a >= 'A' && a <= 'Z') a = (char)(a + 32);
        if (b >= 'A' && b <= 'Z') b = (char)(b + 32);
        if (a != b) return false;
    }
    return true;
}

// Strings, numbers, booleans and nulls carry text; containers do not.
inline bool ManifestValue_IsScalar(uint32_t type) {
    return type != JSON_VALUE_OBJECT && type != JSON_VALUE_ARRAY;
}

// A value's text is read where it lies, whole however long: a number is never cut to a buffer.
inline int64_t ManifestText_ToInt64(const char* text, int32_t length) {
    return String_AtoI64Length(text, length < 0 ? 0 : (size_t)length);
}

inline bool ManifestText_IsTrue(const char* text, int32_t length) {
    return length == 4 && ManifestText_Is(std::string_view(text, 4), "true");
}

// The records of a list the scan fills one array entry at a time, in a pool of zeroed records: the
// record under construction joins the list when a value of another entry comes, or at the flush.
template <typename Member> struct ManifestRows {
    Member* First;
    Member* Last;
    uint32_t Count;
    Pool* Records;
    // The array index of the record under construction, as the path gave it (empty: none).
    char CurrentIndex[64];
    int32_t CurrentIndexLength;
    Member* Current;
};

template <typename Member> inline void ManifestRows_Create(ManifestRows<Member>* rows, uint32_t perChunk) {
    Pool_Create(&rows->Records);
    Pool_SetMemorySize(rows->Records, sizeof(Member));
    Pool_SetChunkSize(rows->Records, perChunk);
    Pool_SetZeroOnAlloc(rows->Records, 1);
}

// Empties the list; the pool keeps its chunks.
template <typename Member> inline void ManifestRows_Reset(ManifestRows<Member>* rows) {
    Pool_Reset(rows->Records);
    rows->First = rows->Last = rows->Current = nullptr;
    rows->Count = 0;
    rows->CurrentIndexLength = 0;
}

// Appends the record under construction, if any.
template <typename Member> inline void ManifestRows_Flush(ManifestRows<Member>* rows) {
    Member* m = rows->Current;
    rows->CurrentIndexLength = 0;
    if (!m) return;
    rows->Current = nullptr;
    if (rows->Last)
        rows->Last->Next = m;
    else
        rows->First = m;
    rows->Last = m;
    rows->Count++;
}

// The record of the array entry `at` (a path's second component): the one under construction, or
// a new one when `at` names another entry.
template <typename Member> inline Member* ManifestRows_At(ManifestRows<Member>* rows, std::string_view at) {
    at = at.substr(0, sizeof(rows->CurrentIndex) - 1);
    if (!rows->Current || at != std::string_view(rows->CurrentIndex, (size_t)rows->CurrentIndexLength)) {
        ManifestRows_Flush(rows);
        rows->Current = static_cast<Member*>(Pool_Alloc(rows->Records, sizeof(Member)));
        memcpy(rows->CurrentIndex, at.data(), at.size());
        rows->CurrentIndexLength = (int32_t)at.size();
    }
    return rows->Current;
}
