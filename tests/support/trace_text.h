// A long trace of notifications held as a figure: ids in it relabelled, then the whole text
// digested, so a row pins it byte for byte and prints it whole only when it differs.
#pragma once

#include <cstdint>
#include <string>

// Every occurrence of `from` in `text` becomes `to`.
inline void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// 64-bit FNV-1a of the text.
inline uint64_t TraceDigest(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}
