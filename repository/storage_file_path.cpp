// Name rule of the file storage backends and the ignore file reader.
#include "repository/storage_file_path.h"

#include <cstring>
#include <strings.h>
#include <initializer_list>

#include "core/formats/json.h"
#include "core/runtime/debug.h"
#include "core/runtime/hash_table.h"

namespace {

int64_t IgnoreValue(JSON*, void* user, const char* path, uint32_t type, const char* value, int32_t length,
                    uint64_t, int32_t, int32_t, uint32_t*) {
    // Items of the root container have a path of one component.
    if (type != JSON_VALUE_STRING || value == nullptr || strchr(path, '\\') != nullptr) return 1;
    // Empty strings, and strings too long to fit STORAGE_FILE_PATH_SIZE with their terminator, are
    // skipped rather than truncated.
    if (length <= 0 || length >= STORAGE_FILE_PATH_SIZE) return 1;
    char name[STORAGE_FILE_PATH_SIZE];
    memcpy(name, value, (size_t)length);
    name[length] = 0;
    HashTable* set = static_cast<HashTable*>(user);
    // Because the table compares without case, a name already present in any case is not added
    // again. Each entry is stored with value 1.
    if (!HashTable_ContainsKey(set, name)) HashTable_Add(set, name, 1);
    return 1;
}

} // namespace

// Both slash kinds separate components. For example, "a\./b//c" gives "a/b/c", while "a/../b" is
// refused whatever follows.
int64_t StorageFilePath_Check(const char* name, char* out, int32_t size) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(out);
    if (size <= 0) return 0;
    out[0] = 0;
    if (name[0] == '/' || name[0] == '\\') return 0;
    int32_t used = 0;
    const char* p = name;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') end++;
        const int32_t length = (int32_t)(end - p);
        const bool kept = length > 0 && !(length == 1 && p[0] == '.');
        // The room check counts the joining slash and keeps one byte for the terminator. With size
        // 4, "ab/c" needs 2 + 1 + 1 = 4, which is not below 4, so it is refused.
        if ((length == 2 && p[0] == '.' && p[1] == '.') || (kept && used + (used ? 1 : 0) + length >= size)) {
            out[0] = 0;
            return 0;
        }
        if (kept) {
            if (used) out[used++] = '/';
            memcpy(out + used, p, (size_t)length);
            used += length;
        }
        // This steps past the separator; a trailing separator simply ends the loop.
        p = *end ? end + 1 : end;
    }
    out[used] = 0;
    // Answers 0 when every component was dropped, such as "./.".
    return used > 0;
}

int64_t StorageFilePath_IsReserved(const char* name, const char* suffix) {
    ASSERT_POINTER(name);
    const size_t suffixLength = suffix ? strlen(suffix) : 0;
    if (!suffixLength) return 0;
    // Every component counts: a folder "a<suffix>" would hold the place where the copy of "a" is made,
    // and "a<suffix><n>" that of the copy "a" takes where its usual name is held.
    for (const char* part = name;;) {
        const size_t length = strcspn(part, "/");
        // A trailing '~' is set aside, then any trailing digits, and the suffix is tested at both
        // cut points. With suffix ".old", "a.old12~" has end 7 and digits 5, and part+1 matches at
        // 5. "a.old~" matches at end 5.
        const size_t end = length && part[length - 1] == '~' ? length - 1 : length;
        size_t digits = end;
        while (digits > 0 && part[digits - 1] >= '0' && part[digits - 1] <= '9') digits--;
        for (const size_t at : {end, digits})
            if (at >= suffixLength && memcmp(part + at - suffixLength, suffix, suffixLength) == 0) return 1;
        // Reaching the last component without a match answers 0.
        if (!part[length]) return 0;
        part += length + 1;
    }
}

int64_t StorageFilePath_IsKept(const char* name, const char* kept) {
    ASSERT_POINTER(name);
    if (!kept || !kept[0]) return 0;
    const size_t keptLength = strlen(kept), nameLength = strlen(name);
    const char* slash = strrchr(kept, '/');
    // For kept "m/app.json", folder is 2 and the leaf is "app.json", 8 bytes long.
    const size_t folder = slash ? (size_t)(slash + 1 - kept) : 0; // the folder's part, its '/' included
    const char* leaf = kept + folder;
    const size_t leafLength = keptLength - folder;
    // A folder on the way to the manifest.
    if (nameLength < keptLength && kept[nameLength] == '/' && strncasecmp(name, kept, nameLength) == 0) return 1;
    // The name itself or any folder it lies in.
    for (size_t length = 0; length <= nameLength; length++) {
        // Only cuts at a '/' or at the end are tested, so "m/app.jsonx" is never taken for
        // "m/app.json".
        if (name[length] != '/' && name[length] != 0) continue;
        if (length == keptLength && strncasecmp(name, kept, length) == 0) return 1;
        // For example, "m/app.json.replaced/x" matches at its first cut of length 19 = 10 + 9.
        // "m/.app.json.tmp" matches the scratch rule because 15 > 2 + 8 + 2 and no '/' follows the
        // folder.
        if (length == keptLength + 9 && strncasecmp(name, kept, keptLength) == 0 &&
            strncasecmp(name + keptLength, ".replaced", 9) == 0)
            return 1;
        // ".<leaf>." and more, in the manifest's folder.
        if (length > folder + leafLength + 2 && strncasecmp(name, kept, folder) == 0 &&
            !memchr(name + folder, '/', length - folder) && name[folder] == '.' &&
            strncasecmp(name + folder + 1, leaf, leafLength) == 0 && name[folder + 1 + leafLength] == '.')
            return 1;
    }
    return 0;
}

int64_t StorageFilePath_IgnoreCreate(HashTable** set) {
    ASSERT_POINTER(set);
    // The value and compare callbacks are set right after creation, before any add, so hashing and
    // comparison both ignore case and "A.txt" and "a.txt" are one entry.
    HashTable_Create(set, STORAGE_FILE_PATH_SIZE, 64);
    HashTable_SetValueCallback(*set, nullptr, HashTable_StringKeyedValueWithoutCase);
    HashTable_SetCompareCallback(*set, nullptr, HashTable_StringCompareWithoutCase);
    return 1;
}

int64_t StorageFilePath_IgnoreParse(const void* bytes, uint32_t length, HashTable* set) {
    ASSERT_POINTER(set);
    JSON* json = nullptr;
    JSON_Create(&json);
    JSON_SetValueCallback(json, set, IgnoreValue);
    // Null or empty input answers 0 without parsing. Only a load result of exactly 1 counts as
    // success.
    const int64_t ok = length > 0 && bytes != nullptr && JSON_LoadBuffer(json, bytes, length) == 1;
    // The parser is released on every path; strings already added stay in the set.
    JSON_Release(&json);
    return ok ? 1 : 0;
}
