// Delta window decoder: the window header with its optional source piece range, and the
// instruction loop over the data, instructions and addresses sections, read in place.
#include "repository/vcdiff_decoder.h"

#include <cstring>

#include "core/runtime/class_family.h"
#include "core/runtime/memory.h"
#include "repository/vcdiff_code_table.h"

namespace {

// Reads one integer of the format (base 128, most significant group first, the high bit set on
// every byte but the last) from data[*position, length) that takes at most maxBytes bytes and
// whose value does not exceed limit; on success moves *position past it. A longer integer, one
// that runs past the end or one whose value overflows the limit is refused.
bool ReadInteger(const uint8_t* data, uint32_t length, uint32_t* position, uint32_t maxBytes, uint64_t limit,
                 uint64_t* value) {
    uint64_t v = 0;
    uint32_t p = *position;
    for (uint32_t n = 0; n < maxBytes; n++) {
        if (p >= length) return false;
        const uint8_t b = data[p++];
        if (v > (limit >> 7)) return false;
        v = (v << 7) | (b & 0x7F);
        if (v > limit) return false;
        if (!(b & 0x80)) {
            *position = p;
            *value = v;
            return true;
        }
    }
    return false;
}

// The two widths of the format's fields: a 32-bit field takes at most 5 bytes, a 64-bit one 10.
bool Read32(const uint8_t* data, uint32_t length, uint32_t* position, uint32_t* value) {
    uint64_t v = 0;
    if (!ReadInteger(data, length, position, 5, UINT32_MAX, &v)) return false;
    *value = (uint32_t)v;
    return true;
}

bool Read64(const uint8_t* data, uint32_t length, uint32_t* position, uint64_t* value) {
    return ReadInteger(data, length, position, 10, UINT64_MAX, value);
}

// COPY addresses are coded against the current position ("here"), four recent addresses (near)
// or 768 slots keyed by address (same): mode 0 self, 1 here, 2 to 5 near, 6 to 8 same.
constexpr uint32_t kNearSize = 4;
constexpr uint32_t kSameSize = 3;
constexpr uint16_t kNearFirst = 2;
constexpr uint16_t kSameFirst = kNearFirst + kNearSize;
constexpr uint16_t kLastMode = kSameFirst + kSameSize - 1;

// Held by value in the decoder, so that decoding allocates nothing.
struct AddressCache {
    uint64_t Near[kNearSize];
    uint64_t Same[kSameSize * 256];
    uint32_t NextNear;
    // The addresses section of the current window (borrowed).
    const uint8_t* Section;
    uint32_t Length;
    uint32_t Position;
};

// Zeroes both caches and the next near slot and reads addresses from section from now on.
void AddressReset(AddressCache* cache, const uint8_t* section, uint32_t length) {
    memset(cache->Near, 0, sizeof(cache->Near));
    memset(cache->Same, 0, sizeof(cache->Same));
    cache->NextNear = 0;
    cache->Section = section;
    cache->Length = section ? length : 0;
    cache->Position = 0;
}

// Decodes the address of a COPY in mode at here and records it in both caches. False when the
// section runs out, an integer is malformed, the address would fall below 0 or overflow, or the
// mode is beyond the last.
bool AddressDecode(AddressCache* cache, uint16_t mode, uint64_t here, uint64_t* address) {
    uint64_t value = 0;
    uint64_t result = 0;
    if (mode >= kSameFirst) {
        if (mode > kLastMode || cache->Position >= cache->Length) return false;
        result = cache->Same[(mode - kSameFirst) * 256u + cache->Section[cache->Position++]];
    } else {
        if (!Read64(cache->Section, cache->Length, &cache->Position, &value)) return false;
        if (mode == 0) {
            result = value;
        } else if (mode == 1) {
            // Counted back from the current position: never before the start of the address space.
            if (value > here) return false;
            result = here - value;
        } else {
            const uint64_t base = cache->Near[mode - kNearFirst];
            if (value > UINT64_MAX - base) return false;
            result = base + value;
        }
    }
    cache->Near[cache->NextNear] = result;
    cache->NextNear = (cache->NextNear + 1) % kNearSize;
    cache->Same[result % (kSameSize * 256)] = result;
    *address = result;
    return true;
}

} // namespace

struct VCDiffDecoder {
    Class Header;
    const uint8_t* Delta;
    uint32_t DeltaLength;
    uint32_t ReadPosition;
    const uint8_t* Source;
    uint32_t SourceLength;
    uint64_t SourceSegmentSize;
    AddressCache Addresses;
    const uint8_t* Instructions;
    uint32_t InstructionsLength;
    uint32_t InstructionsPosition;
    const uint8_t* Data;
    uint32_t DataLength;
    uint32_t DataOffset;
    uint32_t SourceWindowOffset;
    int32_t PieceIndex;
    int32_t PieceCount;
    // Set by a successful Init: decoding needs a window.
    uint32_t Ready;
};

namespace {

int64_t DeleteHandle(void** handle) {
    auto* d = static_cast<VCDiffDecoder*>(*handle);
    d->Header.ClassId = 0;
    Memory_Free(d, sizeof(VCDiffDecoder));
    *handle = nullptr;
    return 1;
}

// Takes a section of length bytes at the read position, if the delta buffer holds it.
bool TakeSection(VCDiffDecoder* d, uint64_t length, const uint8_t** start) {
    if (length > d->DeltaLength - d->ReadPosition) return false;
    *start = length ? d->Delta + d->ReadPosition : nullptr;
    d->ReadPosition += (uint32_t)length;
    return true;
}

bool ParseWindow(VCDiffDecoder* d) {
    const uint8_t* in = d->Delta;
    const uint32_t length = d->DeltaLength;
    uint32_t* at = &d->ReadPosition;
    if (*at >= length) return false;
    const uint8_t windowIndicator = in[(*at)++];
    uint64_t sourcePosition = 0, targetLength = 0;
    uint32_t deltaIndicator = 0;
    uint64_t dataLength = 0;
    uint32_t instructionsLength = 0;
    uint32_t addressesLength = 0;
    if (!Read64(in, length, at, &d->SourceSegmentSize) ||
        !Read64(in, length, at, &sourcePosition) ||
        !Read64(in, length, at, &targetLength) ||
        !Read32(in, length, at, &deltaIndicator) ||
        !Read64(in, length, at, &dataLength) ||
        !Read32(in, length, at, &instructionsLength) ||
        !Read32(in, length, at, &addressesLength))
        return false;
    // Secondary compression is not supported.
    if (deltaIndicator != 0 || dataLength >= (1ull << 31)) return false;
    uint32_t pieceIndex = 0;
    uint32_t pieceCount = 0;
    const bool pieces = (windowIndicator & VCDIFF_WINDOW_PIECES) != 0;
    if (pieces && (!Read32(in, length, at, &pieceIndex) ||
                   !Read32(in, length, at, &pieceCount)))
        return false;
    const uint8_t* data = nullptr;
    const uint8_t* instructions = nullptr;
    const uint8_t* addresses = nullptr;
    if (!TakeSection(d, dataLength, &data) || !TakeSection(d, instructionsLength, &instructions) ||
        !TakeSection(d, addressesLength, &addresses))
        return false;
    d->Data = data;
    d->DataLength = (uint32_t)dataLength;
    d->Instructions = instructions;
    d->InstructionsLength = instructionsLength;
    AddressReset(&d->Addresses, addresses, addressesLength);
    if (pieces) {
        d->PieceIndex = (int32_t)pieceIndex;
        d->PieceCount = (int32_t)pieceCount;
    }
    return true;
}

// Copies size bytes that start distance bytes back from to, where the two may overlap: the
// result is that of a forward byte-by-byte copy, which repeats the last distance bytes.
void CopyForward(uint8_t* to, uint32_t distance, uint32_t size) {
    const uint8_t* from = to - distance;
    if (distance >= size) {
        memcpy(to, from, size);
        return;
    }
    // Everything from `from` on is periodic with the distance, so each pass may copy all that
    // lies between from and to, doubling what the next pass can take.
    while (size > 0) {
        const uint32_t span = (uint32_t)(to - from);
        const uint32_t n = span < size ? span : size;
        memcpy(to, from, n);
        to += n;
        size -= n;
    }
}

// Runs one instruction into out at *at, which moves past what it wrote; false on any fault, *at
// then unmoved. Addresses below the source segment's size are source bytes, the others target
// bytes this window wrote since start.
bool RunInstruction(VCDiffDecoder* d, const CodeTableInstruction& in, uint8_t* out, uint32_t start,
                    uint32_t capacity, uint32_t* at) {
    uint32_t size = in.Size;
    if ((size == 0 &&
         !Read32(d->Instructions, d->InstructionsLength, &d->InstructionsPosition, &size)) ||
        size > capacity - *at)
        return false;
    if (in.Type == VCDIFF_ADD) {
        if (size > d->DataLength - d->DataOffset) return false;
        if (size) memcpy(out + *at, d->Data + d->DataOffset, size);
        d->DataOffset += size;
    } else if (in.Type == VCDIFF_RUN) {
        // The run's byte travels in the instructions section, after the opcode and size.
        if (d->InstructionsPosition >= d->InstructionsLength) return false;
        const uint8_t byte = d->Instructions[d->InstructionsPosition++];
        if (size) memset(out + *at, byte, size);
    } else {
        const uint64_t here = d->SourceSegmentSize + (*at - start);
        uint64_t address = 0;
        if (!AddressDecode(&d->Addresses, in.Mode, here, &address)) return false;
        if (address < d->SourceSegmentSize) {
            const uint64_t from = address + d->SourceWindowOffset;
            if (from > d->SourceLength || size > d->SourceLength - from) return false;
            if (size) memcpy(out + *at, d->Source + from, size);
        } else {
            // Only bytes this window has already written may be copied: anything at or past here
            // is not written yet.
            if (address >= here) return false;
            if (size) CopyForward(out + *at, (uint32_t)(here - address), size);
        }
    }
    *at += size;
    return true;
}

} // namespace

int64_t VCDiffDecoder_Create(VCDiffDecoder** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    VCDiffDecoder* d = static_cast<VCDiffDecoder*>(Memory_AllocZero(sizeof(VCDiffDecoder)));
    d->Header.ClassId = VCDIFF_DECODER_CLASS_ID;
    d->Header.RefCount = 1;
    d->Header.Delete = DeleteHandle;
    *handle = d;
    return 1;
}

CLASS_REFERENCES(VCDiffDecoder, VCDiffDecoder, VCDIFF_DECODER_CLASS_ID)

int64_t VCDiffDecoder_Delete(VCDiffDecoder** handle) {
    ASSERT_POINTER(handle);
    CLASS_CHECK(*handle, VCDIFF_DECODER_CLASS_ID);
    return DeleteHandle(reinterpret_cast<void**>(handle));
}

int64_t VCDiffDecoder_SetDeltaBuffer(VCDiffDecoder* decoder, const void* buffer, uint32_t length) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    decoder->Delta = static_cast<const uint8_t*>(buffer);
    decoder->DeltaLength = buffer ? length : 0;
    decoder->Ready = 0;
    return 1;
}

int64_t VCDiffDecoder_SetSourceBuffer(VCDiffDecoder* decoder, const void* buffer, uint32_t length) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    decoder->Source = static_cast<const uint8_t*>(buffer);
    decoder->SourceLength = buffer ? length : 0;
    return 1;
}

int64_t VCDiffDecoder_Init(VCDiffDecoder* d) {
    CLASS_CHECK(d, VCDIFF_DECODER_CLASS_ID);
    // Nothing of an earlier window stays readable, whatever this one holds.
    d->Ready = 0;
    d->ReadPosition = 0;
    d->Data = nullptr;
    d->DataLength = d->DataOffset = 0;
    d->Instructions = nullptr;
    d->InstructionsLength = d->InstructionsPosition = 0;
    AddressReset(&d->Addresses, nullptr, 0);
    // A window refused leaves the sections cleared above: it takes them only once all are sound.
    if (!ParseWindow(d)) return 0;
    d->Ready = 1;
    return 1;
}

int64_t VCDiffDecoder_Decode(VCDiffDecoder* d, void* output, uint32_t capacity, uint32_t* position) {
    CLASS_CHECK(d, VCDIFF_DECODER_CLASS_ID);
    ASSERT_POINTER(position);
    const uint32_t start = *position;
    if (!d->Ready || start > capacity || (output == nullptr && capacity > 0)) return 0;
    uint8_t* out = static_cast<uint8_t*>(output);
    const CodeTable* table = CodeTable_Default();
    while (d->InstructionsPosition < d->InstructionsLength) {
        const uint8_t opcode = d->Instructions[d->InstructionsPosition++];
        for (const CodeTableInstruction& in : table->Entries[opcode])
            if (in.Type != VCDIFF_NOOP && !RunInstruction(d, in, out, start, capacity, position)) return 0;
    }
    return 1;
}

int64_t VCDiffDecoder_SetSourceWindowOffset(VCDiffDecoder* decoder, uint32_t offset) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    decoder->SourceWindowOffset = offset;
    return 1;
}

int64_t VCDiffDecoder_SetSourceWindowPieceIndex(VCDiffDecoder* decoder, int32_t index) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    decoder->PieceIndex = index;
    return 1;
}

int64_t VCDiffDecoder_GetSourceWindowPieceIndex(VCDiffDecoder* decoder, int32_t* index) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    ASSERT_POINTER(index);
    *index = decoder->PieceIndex;
    return 1;
}

int64_t VCDiffDecoder_SetSourceWindowPieceCount(VCDiffDecoder* decoder, int32_t count) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    decoder->PieceCount = count;
    return 1;
}

int64_t VCDiffDecoder_GetSourceWindowPieceCount(VCDiffDecoder* decoder, int32_t* count) {
    CLASS_CHECK(decoder, VCDIFF_DECODER_CLASS_ID);
    ASSERT_POINTER(count);
    *count = decoder->PieceCount;
    return 1;
}
