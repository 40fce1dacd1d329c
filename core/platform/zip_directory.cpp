// The central directory walk: records parsed in place in the caller's buffer, which is refilled
// from the file a large piece at a time, never a field at a time.
#include "core/platform/zip_directory.h"

#include <cstring>

#include "core/runtime/debug.h"

namespace {

constexpr uint32_t kRecordSignature = 0x02014b50, kDigitalSignature = 0x05054b50;

uint64_t Little(const uint8_t* at, int32_t bytes) {
    uint64_t value = 0;
    for (int32_t i = bytes - 1; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

// Has the buffer hold the `need` directory bytes at `at`, which the caller has found inside the
// directory: what it holds from `at` on moves to its front, and the rest of the buffer is filled
// with the bytes that follow. False when they do not fit or a read failed.
bool Hold(ZipDirectoryWalk* w, uint64_t at, uint32_t need) {
    const bool inside = at >= w->HeldAt && at - w->HeldAt <= w->Held;
    const uint32_t kept = inside ? w->Held - (uint32_t)(at - w->HeldAt) : 0;
    if (kept >= need) return true;
    if (need > w->Capacity) return false;
    if (kept) memmove(w->Buffer, w->Buffer + (at - w->HeldAt), kept);
    w->HeldAt = at;
    w->Held = kept;
    const uint64_t left = w->Length - at - kept;
    const uint32_t more = left < w->Capacity - kept ? (uint32_t)left : w->Capacity - kept;
    if (!w->Read(w->User, w->Start + (int64_t)(at + kept), w->Buffer + kept, more)) return false;
    w->Held = kept + more;
    return w->Held >= need;
}

const uint8_t* Bytes(const ZipDirectoryWalk* w, uint64_t at) {
    return w->Buffer + (at - w->HeldAt);
}

} // namespace

void ZipDirectory_Begin(ZipDirectoryWalk* walk, int64_t start, uint64_t length, uint8_t* buffer, uint32_t capacity,
                        ZipDirectoryRead read, void* user) {
    ASSERT_POINTER(walk);
    *walk = {start, length, buffer, capacity, read, user, 0, 0, 0};
}

int32_t ZipDirectory_Next(ZipDirectoryWalk* walk, ZipDirectoryRecord* record) {
    ASSERT_POINTER(walk);
    ASSERT_POINTER(record);
    memset(record, 0, sizeof(*record));
    const uint64_t at = walk->Next, left = walk->Length - at;
    if (left == 0) return 0;
    if (left < 6 || !Hold(walk, at, 6)) return -1;
    const uint8_t* p = Bytes(walk, at);
    const uint32_t signature = (uint32_t)Little(p, 4);
    // A digital signature may close the directory: its length field says it fills the rest.
    if (signature == kDigitalSignature && left == 6 + Little(p + 4, 2)) {
        walk->Next = walk->Length;
        return 0;
    }
    if (signature != kRecordSignature || left < ZIP_DIRECTORY_FIXED || !Hold(walk, at, ZIP_DIRECTORY_FIXED)) return -1;
    p = Bytes(walk, at);
    const uint32_t name = (uint32_t)Little(p + 28, 2), extra = (uint32_t)Little(p + 30, 2);
    const uint64_t length = ZIP_DIRECTORY_FIXED + (uint64_t)name + extra + Little(p + 32, 2);
    if (length > left || !Hold(walk, at, ZIP_DIRECTORY_FIXED + name + extra)) return -1;
    p = Bytes(walk, at);
    record->At = at;
    record->Length = length;
    record->MadeBy = (uint16_t)Little(p + 4, 2);
    record->Needed = (uint16_t)Little(p + 6, 2);
    record->Flag = (uint16_t)Little(p + 8, 2);
    record->Method = (uint16_t)Little(p + 10, 2);
    record->Time = (uint16_t)Little(p + 12, 2);
    record->Date = (uint16_t)Little(p + 14, 2);
    record->Crc = (uint32_t)Little(p + 16, 4);
    record->Compressed = Little(p + 20, 4);
    record->Size = Little(p + 24, 4);
    record->External = (uint32_t)Little(p + 38, 4);
    record->Offset = Little(p + 42, 4);
    record->Name = p + ZIP_DIRECTORY_FIXED;
    record->NameLength = name;
    record->Extra = p + ZIP_DIRECTORY_FIXED + name;
    record->ExtraLength = extra;
    walk->Next = at + length;
    return 1;
}
