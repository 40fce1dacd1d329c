// FNV-1a, the one fixed hash of bytes: for names no one outside chooses (a table of those keyed by
// texts from outside wants keyed_hash.h). Some of its values are kept in files (a repository's
// mark, record proofs written by earlier versions), so its constants and byte order never change.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kFnvStart = 14695981039346656037ull;
constexpr uint32_t kFnv32Start = 2166136261u;

// One byte folded in; a caller that folds case or mixes its own start feeds bytes through this.
constexpr uint64_t Fnv_Step(uint64_t hash, uint8_t byte) { return (hash ^ byte) * 1099511628211ull; }
constexpr uint32_t Fnv32_Step(uint32_t hash, uint8_t byte) { return (hash ^ byte) * 16777619u; }

inline uint64_t Fnv_Bytes(const void* bytes, size_t length, uint64_t hash = kFnvStart) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; i++) hash = Fnv_Step(hash, p[i]);
    return hash;
}

// The text up to its NUL.
inline uint64_t Fnv_Text(const char* text, uint64_t hash = kFnvStart) {
    for (; *text; text++) hash = Fnv_Step(hash, (uint8_t)*text);
    return hash;
}
