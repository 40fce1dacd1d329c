// Walks arbitrary bytes as a central directory through a buffer of a size the input picks, beside a
// walk through a buffer that holds any record: both give the same records for as long as the small
// buffer holds them, every record lies inside the directory, and no byte outside it, nor any byte
// twice, is read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/platform/zip_directory.h"

namespace {

struct Source {
    const uint8_t* Bytes;
    uint64_t Length;
    int64_t Start;
    int64_t Next; // no read starts before the end of the last
};

int32_t Read(void* user, int64_t offset, void* buffer, uint32_t size) {
    Source* s = static_cast<Source*>(user);
    if (offset < s->Next || offset < s->Start || offset + (int64_t)size > s->Start + (int64_t)s->Length) abort();
    s->Next = offset + size;
    memcpy(buffer, s->Bytes + (offset - s->Start), size);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint32_t small = ZIP_DIRECTORY_FIXED + ((uint32_t)data[0] << 2);
    Source a = {data + 1, size - 1, 7, 0}, b = a;
    static std::vector<uint8_t> large(ZIP_DIRECTORY_RECORD_MAX);
    std::vector<uint8_t> little(small);
    ZipDirectoryWalk whole, piece;
    ZipDirectory_Begin(&whole, a.Start, a.Length, large.data(), (uint32_t)large.size(), Read, &a);
    ZipDirectory_Begin(&piece, b.Start, b.Length, little.data(), small, Read, &b);
    ZipDirectoryRecord r, q;
    uint64_t count = 0, end = 0;
    int32_t pieceEnd = 1, got = 1;
    while ((got = ZipDirectory_Next(&whole, &r)) == 1) {
        if (++count > a.Length / ZIP_DIRECTORY_FIXED) abort();
        if (r.At != end || r.Length < ZIP_DIRECTORY_FIXED + r.NameLength + r.ExtraLength || r.At + r.Length > a.Length)
            abort();
        if (memcmp(r.Name, a.Bytes + r.At + ZIP_DIRECTORY_FIXED, r.NameLength) != 0 ||
            memcmp(r.Extra, a.Bytes + r.At + ZIP_DIRECTORY_FIXED + r.NameLength, r.ExtraLength) != 0)
            abort();
        end = r.At + r.Length;
        if (pieceEnd != 1) continue;
        pieceEnd = ZipDirectory_Next(&piece, &q);
        if (pieceEnd == 1) {
            if (q.At != r.At || q.Length != r.Length || q.Crc != r.Crc || q.Offset != r.Offset ||
                q.NameLength != r.NameLength || memcmp(q.Name, r.Name, r.NameLength) != 0 ||
                q.ExtraLength != r.ExtraLength || memcmp(q.Extra, r.Extra, r.ExtraLength) != 0)
                abort();
        } else if (pieceEnd == 0 || ZIP_DIRECTORY_FIXED + r.NameLength + r.ExtraLength <= small) {
            // Only a record larger than the small buffer may stop it early.
            abort();
        }
    }
    // The walks end alike; a whole directory ends where its last record does.
    if (pieceEnd == 1 && ZipDirectory_Next(&piece, &q) != got) abort();
    if (got == 0 && end != a.Length && a.Length - end != 6 + (uint64_t)(a.Bytes[end + 4] | a.Bytes[end + 5] << 8))
        abort();
    return 0;
}
