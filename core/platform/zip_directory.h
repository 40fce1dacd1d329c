// A zip archive's central directory walked record by record through a buffer of the caller's,
// refilled in large reads: each record bounded by the directory, and its fields read from memory.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZIP_DIRECTORY_FIXED = 46,
    // A record's fixed part, a name and an extra field of the largest lengths the format allows:
    // a buffer this large holds whole every record a walk hands out (comments are skipped, not held).
    ZIP_DIRECTORY_RECORD_MAX = 46 + 2 * 65535,
};

// One record as its bytes give it. Sizes and the offset are the 32-bit fields: 0xffffffff defers
// to the zip64 extra field. Name and Extra point into the walk's buffer, valid until the next call.
struct ZipDirectoryRecord {
    uint64_t At; // its offset in the directory
    uint64_t Length; // the whole record, comment included
    uint16_t MadeBy, Needed, Flag, Method, Time, Date;
    uint32_t Crc;
    uint64_t Compressed, Size, Offset;
    uint32_t External;
    const uint8_t* Name;
    uint32_t NameLength;
    const uint8_t* Extra;
    uint32_t ExtraLength;
};

// Exactly `size` bytes at the file offset into `buffer`: 1, or 0 when they cannot be read.
typedef int32_t (*ZipDirectoryRead)(void* user, int64_t offset, void* buffer, uint32_t size);

struct ZipDirectoryWalk {
    int64_t Start;   // the directory's file offset
    uint64_t Length; // its bytes
    uint8_t* Buffer;
    uint32_t Capacity;
    ZipDirectoryRead Read;
    void* User;
    uint64_t Next;   // the directory offset of the next record
    uint64_t HeldAt; // the directory offset of Buffer[0]
    uint32_t Held;   // the bytes Buffer holds
};

// Starts a walk over the `length` bytes at file offset `start`, read through `read` into
// `buffer` (ZIP_DIRECTORY_RECORD_MAX bytes hold any record; a smaller buffer refuses records
// larger than it). Each byte of the directory is read once.
void ZipDirectory_Begin(ZipDirectoryWalk* walk, int64_t start, uint64_t length, uint8_t* buffer, uint32_t capacity,
                        ZipDirectoryRead read, void* user);
// 1 and the next record; 0 at the directory's end, which a digital signature record may close;
// -1 when the bytes there are not a whole record within the directory, the record does not fit
// the buffer, or a read failed. A walk ends at its first 0 or -1.
int32_t ZipDirectory_Next(ZipDirectoryWalk* walk, ZipDirectoryRecord* record);
