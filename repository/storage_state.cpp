// The status records in the storage's state folder: named by identity, written whole, read whole.
#include "repository/storage_state.h"

#include <cerrno>
#include <cstring>

#include "core/crypto/sha256.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "repository/linux/storage_file_os.h"

// The digest stays zeroed if SHA256_Create does not return 1, and only the first 16 of its bytes
// are used: each turns into two lowercase hex digits, so the byte 0x0a prints "0a" and the 32
// digits are followed by the suffix.
void StorageState_Name(const char* path, const char* suffix, char* name, int32_t size) {
    SHA256* hash = nullptr;
    uint8_t digest[SHA256_DIGEST_SIZE] = {};
    if (SHA256_Create(&hash) == 1) {
        SHA256_Process(hash, path, (int32_t)strlen(path));
        SHA256_Generate(hash);
        SHA256_GetDigest(hash, digest, (int32_t)sizeof(digest));
        SHA256_Delete(&hash);
    }
    char hex[33];
    // Each print gets room for two digits and a NUL; the next print writes over that NUL, and the
    // last one lands in hex[32].
    for (int i = 0; i < 16; i++) String_Print(hex + 2 * i, 3, "%02x", digest[i]);
    String_Print(name, size, "%s%s", hex, suffix);
}

int32_t StorageState_Identity(int32_t folder, char* identity, int32_t size) {
    StorageFileOSStatus status{};
    // The empty name asks for the status of the open folder itself, not of an entry inside it.
    if (const int32_t error = StorageFileOS_Status(folder, "", &status)) return error;
    String_Print(identity, size, "installation:%llu:%llu", (unsigned long long)status.Device,
                 (unsigned long long)status.Inode);
    return 0;
}

int32_t StorageState_Write(const char* name, const void* bytes, uint32_t length) {
    int32_t folder = -1, fd = -1;
    char scratch[96];
    String_Print(scratch, (int32_t)sizeof(scratch), "%s~", name);
    // With length 0 a missing state folder means there is no record to remove, so that ENOENT
    // counts as success.
    int32_t error = StorageFileOS_OpenStateFolder(length > 0, &folder);
    if (error == ENOENT && length == 0) return 0;
    if (!error && length == 0) {
        // A record that is not there is gone already: nothing is removed, and nothing flushed.
        StorageFileOSStatus status{};
        // The early return skips the folder flush, since no name in the folder changed.
        if ((error = StorageFileOS_Status(folder, name, &status)) == 0 && status.Kind == STORAGE_FILE_OS_MISSING) {
            StorageFileOS_Close(&folder);
            return 0;
        }
        if (!error) error = StorageFileOS_Remove(folder, name, 0);
        // If the record went away between the status check and the removal, the removal still
        // counts as done.
        if (error == ENOENT) error = 0;
    } else if (!error) {
        // A scratch a kill left is written over.
        error = StorageFileOS_OpenFile(folder, scratch, 1, &fd);
        // Truncating first stops a longer leftover scratch from keeping a tail past the new bytes.
        if (!error) error = StorageFileOS_Truncate(fd, 0);
        if (!error) error = StorageFileOS_Append(fd, bytes, length);
        if (!error) error = StorageFileOS_SyncFile(fd);
        // The descriptor is closed before the rename and also on failure; if any step fails, the
        // scratch is removed and the record under the name is left untouched.
        StorageFileOS_Close(&fd);
        if (!error) error = StorageFileOS_RenameBetween(folder, scratch, folder, name);
        if (error) StorageFileOS_Remove(folder, scratch, 0);
    }
    // The names of the state folder last before anything a record guards is done.
    if (!error) error = StorageFileOS_SyncFolder(folder);
    StorageFileOS_Close(&folder);
    return error;
}

int32_t StorageState_Flush() {
    int32_t folder = -1;
    int32_t error = StorageFileOS_OpenStateFolder(0, &folder);
    if (!error) error = StorageFileOS_SyncFolder(folder);
    StorageFileOS_Close(&folder);
    return error;
}

int32_t StorageState_Read(const char* name, uint64_t bound, uint8_t** bytes, uint32_t* length) {
    *bytes = nullptr;
    *length = 0;
    int32_t folder = -1, fd = -1;
    int32_t error = StorageFileOS_OpenStateFolder(0, &folder);
    StorageFileOSStatus status{};
    if (!error) error = StorageFileOS_Status(folder, name, &status);
    if (!error && status.Kind == STORAGE_FILE_OS_MISSING) error = ENOENT;
    if (!error) error = StorageFileOS_OpenFile(folder, name, 0, &fd);
    // The folder is closed once the file is open; the file descriptor stays usable without it.
    StorageFileOS_Close(&folder);
    uint64_t size = 0;
    if (!error) error = StorageFileOS_SizeOf(fd, &size);
    // The UINT32_MAX limit keeps size + 1 and the uint32_t casts below in range even when bound is
    // larger.
    if (!error && (size > bound || size >= UINT32_MAX)) error = EFBIG;
    uint8_t* buffer = error ? nullptr : static_cast<uint8_t*>(Memory_Alloc((size_t)size + 1));
    uint32_t got = 0;
    while (!error && got < size) {
        uint32_t some = 0;
        if ((error = StorageFileOS_ReadSome(fd, got, buffer + got, (uint32_t)size - got, &some)) != 0) break;
        // A read of 0 bytes ends the loop early, for example when the file shrank after SizeOf,
        // and got then counts only the bytes actually read.
        if (!some) break;
        got += some;
    }
    StorageFileOS_Close(&fd);
    if (error) {
        // The buffer is freed with the same size + 1 it was allocated with.
        if (buffer) Memory_Free(buffer, (size_t)size + 1);
        return error;
    }
    // A 10-byte record gets an 11-byte buffer and a NUL at index 10.
    buffer[got] = 0;
    *bytes = buffer;
    *length = got;
    return 0;
}

void StorageState_Path(const char* name, char* path, int32_t size) {
    char folder[1024];
    // If the real folder path is not available, a placeholder prefix stands in, so the text still
    // names the record.
    if (!StorageFileOS_StateFolderPath(folder, sizeof(folder))) String_CopyLength(folder, "$XDG_STATE_HOME/", (int32_t)sizeof(folder));
    String_Print(path, size, "%s%s", folder, name);
}
