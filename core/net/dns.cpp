// DNS message object: header, question and resource lists from two pools, the wire encoder with
// name compression, the bounded decoder, the text forms of resource data and the debug print.
#include "core/net/dns.h"

#include <cstring>
#include <span>
#include <string_view>

#include "core/linux/platform.h"
#include "core/runtime/class.h"
#include "core/runtime/fnv.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"

// A question as the object keeps it: the name as dotted text of at most DNS_NAME_MAX bytes plus
// its terminator, with type and class in host order. Next links it into the object's question
// list, in the order the questions were added or decoded.
struct DNSQuestion {
    DNSQuestion* Next;
    char Name[DNS_NAME_MAX + 1];
    uint16_t Type;
    uint16_t Class;
};

// A resource record in one of the three lists. Data holds the RDATA in the stored form that the
// codecs share: names as terminated text, SOA numbers in host order, and every other type as its
// wire bytes.
struct DNSResource {
    DNSResource* Next;
    char Name[DNS_NAME_MAX + 1];
    uint16_t Type;
    uint16_t Class;
    uint32_t TTL;
    // Bytes of the stored form in Data.
    uint16_t DataLength;
    // RDATA length as last written by encoding or read by decoding. A CNAME stored as "a.bc" plus
    // its terminator takes 5 bytes, but 6 on the wire uncompressed and fewer once compressed, so
    // the two lengths can differ. DNS_ResourceSetData sets both to the given length.
    uint16_t WireLength;
    // One byte beyond the largest data, so that stored data is always terminated.
    uint8_t Data[DNS_DATA_MAX + 1];
};

namespace {

// A singly linked record list. The tail pointer keeps Append constant time. Length counts the
// entries, but encoding writes the header counts kept in DNS.
struct ResourceList {
    DNSResource* Head;
    DNSResource* Tail;
    uint32_t Length;
};

} // namespace

// The message object. Records and questions come from the two pools and are given back only by
// DNS_Reset or DNS_Delete. Header fields are kept one per byte; only DNS_Encode packs them into
// bits and only DNS_Decode unpacks them.
struct DNS {
    Class Header;
    Pool* ResourcePool;
    Pool* QuestionPool;
    DNSQuestion* QuestionHead;
    DNSQuestion* QuestionTail;
    uint32_t QuestionLength;
    ResourceList Answers;
    ResourceList NameServers;
    ResourceList Additional;
    uint16_t ID;
    uint8_t QR, Opcode, AA, TC, RD, RA, Z, RCODE;
    // Section counts for the header. The Add functions raise each one together with its list.
    // DNS_Decode takes them from the message before reading that many entries, so after a failed
    // decode they may exceed what the lists hold.
    uint16_t QDCount, ANCount, NSCount, ARCount;
};

namespace {

// Records per pool chunk, used for both pools.
constexpr uint32_t kPoolChunk = 50;
// A compression pointer holds a 14-bit offset.
constexpr int32_t kPointerReach = 0x4000;
// RFC 1035 keeps labels to 63 bytes: the top two bits of a length byte mark pointers (11) and
// forms no reader knows (01, 10), so a longer label would not read back.
constexpr int32_t kLabelMax = 63;
// Wire form of the longest name text: one length byte more than the text, and the root byte.
constexpr int32_t kEncodedNameMax = DNS_NAME_MAX + 2;

// One value and its printable name; Translate searches these tables linearly.
struct StringTableEntry {
    int32_t Value;
    const char* Name;
};

// Resource type names. The first entry, 0, is what Translate returns for any type that is not
// listed.
constexpr StringTableEntry DNS_ResourceTypeStringTable[] = {
    {0, "Unknown"}, {1, "A"},     {2, "NS"},     {3, "MD"},    {4, "MF"},     {5, "CNAME"}, {6, "SOA"},
    {7, "MB"},      {8, "MG"},    {9, "MR"},     {10, "NULL"}, {11, "WKS"},   {12, "PTR"},  {13, "HINFO"},
    {14, "MINFO"},  {15, "MX"},   {16, "TXT"},   {29, "LOC"},  {33, "SRV"},   {255, "ANY"},
};
// Question types: the resource types plus the query-only values 252 to 255, with 255 shown as "*".
constexpr StringTableEntry DNS_QuestionTypeStringTable[] = {
    {0, "Unknown"}, {1, "A"},      {2, "NS"},     {3, "MD"},    {4, "MF"},     {5, "CNAME"},
    {6, "SOA"},     {7, "MB"},     {8, "MG"},     {9, "MR"},    {10, "NULL"},  {11, "WKS"},
    {12, "PTR"},    {13, "HINFO"}, {14, "MINFO"}, {15, "MX"},   {16, "TXT"},   {29, "LOC"},
    {33, "SRV"},    {252, "AXFR"}, {253, "MAILB"}, {254, "MAILA"}, {255, "*"},
};
constexpr StringTableEntry DNS_ResourceClassStringTable[] = {
    {0, "Unknown"}, {1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"},
};
constexpr StringTableEntry DNS_QuestionClassStringTable[] = {
    {0, "Unknown"}, {1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"}, {255, "*"},
};
// The header tables start with -1, a value no header field can hold, so any value that is not
// listed yields the first name.
constexpr StringTableEntry DNS_HeaderQRStringTable[] = {{-1, "Unknown"}, {0, "Query"}, {1, "Response"}};
constexpr StringTableEntry DNS_HeaderOpcodeStringTable[] = {
    {-1, "Unknown"}, {0, "Query"}, {1, "Inverse Query"}, {2, "Status"}};
constexpr StringTableEntry DNS_HeaderAAStringTable[] = {{-1, "Unknown"}, {0, "Normal"}, {1, "Authoritative"}};
constexpr StringTableEntry DNS_HeaderTCStringTable[] = {{-1, "Unknown"}, {0, "Whole"}, {1, "Truncated"}};
constexpr StringTableEntry DNS_HeaderRDStringTable[] = {{-1, "Unknown"}, {0, "No Recursion"}, {1, "Recursion"}};
constexpr StringTableEntry DNS_HeaderRAStringTable[] = {
    {-1, "Unknown"}, {0, "Recursion Not Available"}, {1, "Recursion Available"}};
// Through the -1 entry, any RCODE above 5 prints as "Reserved".
constexpr StringTableEntry DNS_HeaderRCODEStringTable[] = {
    {-1, "Reserved"}, {0, "No Error"},       {1, "Format Error"}, {2, "Server Failure"},
    {3, "Name Error"}, {4, "Not Implemented"}, {5, "Refused"}};

// The first entry of each table names the value that is not listed.
const char* Translate(std::span<const StringTableEntry> table, int32_t value) {
    // A linear scan, since the tables are short.
    for (const StringTableEntry& entry : table)
        if (entry.Value == value) return entry.Name;
    // With no match the first entry is returned, so no table may be empty.
    return table[0].Name;
}

// A failed name decode leaves the labels read so far, terminated in place of the last '.'.
int64_t Unfinished(char* buffer, int32_t size, int32_t used) {
    // Example: after the labels "a." and "bc." used is 5, and buffer[4], the last '.', becomes 0,
    // leaving "a.bc". With nothing read, buffer[0] is cleared. The function always returns 0, so
    // callers return its result as the failure.
    if (size > 0) buffer[used > 0 ? used - 1 : 0] = 0;
    return 0;
}

int64_t DeleteHandle(void** handle) {
    // Delete hook for the class header: it receives a void** handle and forwards it to DNS_Delete.
    return DNS_Delete(reinterpret_cast<DNS**>(handle));
}

uint16_t Read16(const uint8_t* p) {
    // Big-endian, like every DNS integer on the wire: the bytes 0x01 0x2C read as 300.
    return (uint16_t)(p[0] << 8 | p[1]);
}
uint32_t Read32(const uint8_t* p) {
    // Big-endian 32 bits. Each byte is widened to uint32_t before it is shifted, so the top byte
    // never shifts into the sign of an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void Write16(uint8_t* p, uint16_t v) {
    // Writes network (big-endian) order whatever the host's order.
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void Write32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint8_t Lower(uint8_t c) {
    // ASCII-only folding: names compare without case, and bytes outside A to Z, including those
    // above 127, pass through unchanged.
    return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c;
}

// Work done looking for names to point at (hash steps, probes, bytes compared).
thread_local uint64_t CompressionWork = 0;

// Whether the encoded name suffix `s` (labels ending in a 0 byte or a pointer) is spelled at
// message[at, end): length bytes and pointers exactly, label letters without case.
bool SuffixAt(const uint8_t* message, int32_t at, int32_t end, const uint8_t* s) {
    // i walks s while the message is read at at + i, so both advance by the same label sizes.
    int32_t i = 0;
    for (;;) {
        const uint8_t b = s[i];
        // Each step and the letters of each label count toward CompressionWork before any early
        // return.
        CompressionWork += 1 + (b <= kLabelMax ? b : 0);
        // Bounds come first. A spelling that runs into end cannot match, because end is where the
        // new name will be written.
        if (at + i >= end) return false;
        // At the root byte the message must end the name at the same place.
        if (b == 0) return message[at + i] == 0;
        // A pointer ending: both bytes must be equal, which means the same target, and both must
        // lie below end.
        if (b >= 0xC0) return at + i + 1 < end && message[at + i] == b && message[at + i + 1] == s[i + 1];
        // The length byte must be equal, and the whole label must fit below end, before any of its
        // letters is read.
        if (message[at + i] != b || at + i + 1 + b > end) return false;
        for (int32_t k = 1; k <= b; k++)
            if (Lower(message[at + i + k]) != Lower(s[i + k])) return false;
        i += 1 + b;
    }
}

// The name's labels (length byte and characters) ending in the root byte. A trailing '.' is
// dropped; an empty or over-long label inside the name is refused, since it would end the name
// early or read back as a pointer.
int32_t SplitLabels(const char* name, uint8_t* out) {
    // strnlen stops after DNS_NAME_MAX + 1 bytes, so an unterminated or over-long name is refused
    // without reading further.
    size_t length = strnlen(name, DNS_NAME_MAX + 1);
    if (length > (size_t)DNS_NAME_MAX) return -1;
    std::string_view text(name, length);
    // One trailing dot marks the absolute form and is dropped. "." becomes empty and, like "",
    // encodes as the single root byte.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    int32_t used = 0;
    while (!text.empty()) {
        // Example: "a.bc" splits into the labels "a" and "bc", giving the bytes 1 'a' 2 'b' 'c' 0,
        // six in all.
        const size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        // An empty label, as in "a..b" or ".a", would write a 0 byte that ends the name early.
        if (label.empty() || label.size() > (size_t)kLabelMax) return -1;
        // out holds kEncodedNameMax bytes. The text is at most DNS_NAME_MAX bytes, each dot
        // becomes a length byte, and only the first length byte and the root byte are added.
        out[used++] = (uint8_t)label.size();
        memcpy(out + used, label.data(), label.size());
        used += (int32_t)label.size();
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // If the text ends in a dot after one was already dropped, as in "a..", the last label
        // would be empty, so the name is refused.
        if (text.empty()) return -1;
    }
    // Every name ends in the root byte, so the result is at least 1.
    out[used++] = 0;
    return used;
}

// Hashes of spelled name suffixes, letters folded: the end of a name (its 0 byte or its two
// pointer bytes), then one label in front of what follows it.
uint64_t Mix(uint64_t h) {
    // Shift-xor and multiply steps spread every input bit into the low bits, which NameIndex::Slot
    // uses to pick a slot.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// The end of a name. A 0 byte hashes as 1; a pointer hashes as its two bytes with bit 17 set. A
// root end and a pointer end therefore never share an input value.
uint64_t EndHash(const uint8_t* p) {
    CompressionWork++;
    // p[1] is read only for a pointer end. IndexMessage checks that this byte lies below end, and
    // Compress always writes both pointer bytes.
    return Mix(p[0] == 0 ? 1 : 0x20000u | (uint32_t)p[0] << 8 | p[1]);
}

uint64_t LabelHash(uint64_t next, const uint8_t* label) {
    // The label length goes into the top byte before Fnv_Step folds in the letters. The letters
    // are lower-cased, so names that differ only in case hash alike, just as SuffixAt compares
    // them.
    uint64_t h = next ^ ((uint64_t)label[0] << 56);
    for (int32_t k = 1; k <= label[0]; k++) h = Fnv_Step(h, Lower(label[k]));
    // The label's letters count toward CompressionWork, as they do in SuffixAt.
    CompressionWork += 1 + label[0];
    return Mix(h);
}

// The offsets a pointer may take, each under the hash of the name suffix spelled there, so that
// compression looks each suffix up instead of searching the message: encoding stays linear in
// the message. Only the first offset of a spelling is kept (the lowest, as offsets are added in
// rising order); a hash shared by two spellings only costs the second one its pointer, since a
// lookup always compares the bytes.
struct NameIndex {
    // Key is the full 64-bit suffix hash. A lookup compares the key before any message bytes.
    struct Entry {
        uint64_t Key;
        int32_t Offset; // offset + 1; 0 marks a free slot
    };
    Entry* Slots = nullptr;
    uint32_t Capacity = 0; // a power of two
    // Occupied slots; Add keeps this at most half of Capacity.
    uint32_t Used = 0;

    NameIndex() = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;
    // Memory_Free takes the block's size, which follows from the Capacity it was allocated with.
    ~NameIndex() {
        if (Slots) Memory_Free(Slots, sizeof(Entry) * Capacity);
    }

    Entry* Slot(uint64_t key) {
        // Linear probing from the key's low bits. Add keeps at least half the slots free, so the
        // probe always reaches a free slot and the loop ends.
        for (uint32_t i = (uint32_t)key & (Capacity - 1);; i = (i + 1) & (Capacity - 1)) {
            CompressionWork++;
            // Returns either the slot that already holds this key or the first free slot in the
            // probe run; callers tell the two apart by Offset.
            if (Slots[i].Offset == 0 || Slots[i].Key == key) return &Slots[i];
        }
    }

    void Add(uint64_t key, int32_t offset) {
        // A pointer holds 14 bits: later names are simply written in full.
        if (offset >= kPointerReach) return;
        // The table grows before the insert, so the load never passes one half. Example: with 32
        // of 64 used, the 33rd entry gives 66 > 64 and the table doubles to 128.
        if (2 * (Used + 1) > Capacity) {
            Entry* old = Slots;
            const uint32_t oldCapacity = Capacity;
            // The first allocation has 64 slots. Zeroed memory sets every Offset to 0, which marks
            // the slot free.
            Capacity = Capacity ? 2 * Capacity : 64;
            Slots = static_cast<Entry*>(Memory_AllocZero(sizeof(Entry) * Capacity));
            for (uint32_t i = 0; i < oldCapacity; i++)
                if (old[i].Offset) *Slot(old[i].Key) = old[i];
            if (old) Memory_Free(old, sizeof(Entry) * oldCapacity);
        }
        Entry* e = Slot(key);
        // The key is already present, so the earlier and lower offset stays and Used is unchanged.
        if (e->Offset) return;
        e->Key = key;
        // Stored plus one, so that offset 0 still differs from a free slot.
        e->Offset = offset + 1;
        Used++;
    }

    // Where the suffix s is spelled in message[0, end), or -1.
    int32_t Find(uint64_t key, const uint8_t* message, int32_t end, const uint8_t* s) {
        // Before the first Add, Slots is null and Slot must not be called.
        if (!Slots) return -1;
        const Entry* e = Slot(key);
        // A matching key is not enough: the bytes at the offset are compared with s. A hash shared
        // by two spellings can cost a pointer but can never give a wrong one.
        if (!e->Offset || !SuffixAt(message, e->Offset - 1, end, s)) return -1;
        return e->Offset - 1;
    }
};

// Start of each label of an encoded name and the hash of the suffix from there; the count.
int32_t SuffixHashes(const uint8_t* encoded, int32_t used, int32_t* starts, uint64_t* hashes) {
    // starts holds up to kLabelsMax entries. That is enough because each label takes at least two
    // bytes of the wire form.
    int32_t count = 0;
    int32_t i = 0;
    // Stops at the root byte, at a pointer (any byte above 63), or at used.
    while (i < used && encoded[i] != 0 && encoded[i] <= kLabelMax) {
        starts[count++] = i;
        i += 1 + encoded[i];
    }
    // The chain starts at the name's end and runs back to its first label. IndexMessage hashes in
    // the same order while scanning back through the message, so a suffix gets the same hash in
    // both places.
    uint64_t h = EndHash(encoded + i);
    // hashes[k] covers the suffix that starts at starts[k], so hashes[0] covers the whole name.
    for (int32_t k = count - 1; k >= 0; k--) hashes[k] = h = LabelHash(h, encoded + starts[k]);
    return count;
}

// Labels in a name: each takes at least two bytes of its wire form.
constexpr int32_t kLabelsMax = kEncodedNameMax / 2;

// Replaces the longest suffix found in message[0, position) by a pointer, repeating until a pass
// changes nothing (a longer suffix may end in the pointer just made); each change shortens the
// name, so the passes end.
int32_t Compress(uint8_t* encoded, int32_t used, const uint8_t* message, int32_t position, NameIndex* index) {
    // Each pass recomputes starts and hashes, because a pointer has replaced the tail.
    int32_t starts[kLabelsMax];
    uint64_t hashes[kLabelsMax];
    // Example: with "bc" spelled at offset 12, "a.bc" (1 a 2 b c 0) first misses on the whole
    // name. It then matches "bc" at starts[1] = 2 and becomes 1 a C0 0C, four bytes. The next pass
    // finds nothing for "a" plus that pointer, and the loop stops.
    for (bool changed = true; changed;) {
        changed = false;
        const int32_t count = SuffixHashes(encoded, used, starts, hashes);
        // k rises from 0, so the first hit is the longest suffix, which saves the most bytes.
        for (int32_t k = 0; k < count; k++) {
            // Find compares only bytes inside message[0, position), whatever offsets the index
            // holds.
            const int32_t at = index->Find(hashes[k], message, position, encoded + starts[k]);
            if (at < 0) continue;
            // Example: a suffix found at offset 300 becomes 0xC1 0x2C. The top two bits mark a
            // pointer and the other 14 bits carry 300.
            encoded[starts[k]] = (uint8_t)(0xC0 | at >> 8);
            encoded[starts[k] + 1] = (uint8_t)(at & 0xFF);
            // The pointer ends the name, so whatever followed it is dropped.
            used = starts[k] + 2;
            changed = true;
            break;
        }
    }
    return used;
}

// Every name suffix spelled in message[0, end), found from the back: a label is a name when
// what follows it is one.
void IndexMessage(NameIndex* index, const uint8_t* message, int32_t end) {
    // A suffix that may be pointed at starts below the pointer's reach and is no longer than a name.
    if (end > kPointerReach + kEncodedNameMax) end = kPointerReach + kEncodedNameMax;
    // With end at 0 or below, no bytes precede the name and there is nothing to index.
    if (end <= 0) return;
    // One hash per message offset; a hash means something only where spelled marks that offset.
    uint64_t* hashes = static_cast<uint64_t*>(Memory_Alloc(sizeof(uint64_t) * (size_t)end));
    // 0 means no name suffix starts here, 1 a name end, 2 a label that starts a name suffix.
    uint8_t* spelled = static_cast<uint8_t*>(Memory_AllocZero((size_t)end));
    // The scan runs back to front, so the suffix after a label is marked before the label itself
    // is examined.
    for (int32_t at = end - 1; at >= 0; at--) {
        const uint8_t b = message[at];
        // Any byte above 63 with one more byte below end counts as a two-byte pointer end. Header
        // or RDATA bytes can be marked this way by chance, and Find's byte comparison then rules
        // them out as matches.
        if (b == 0 || (b > kLabelMax && at + 1 < end)) {
            hashes[at] = EndHash(message + at);
            spelled[at] = 1;
        } else if (b <= kLabelMax && at + 1 + b < end && spelled[at + 1 + b]) {
            hashes[at] = LabelHash(hashes[at + 1 + b], message + at);
            spelled[at] = 2;
        }
    }
    // Only offsets below the pointer's reach may be pointed at. end was clamped higher only so
    // that a suffix starting below the reach can still be hashed through to its end.
    const int32_t reach = end < kPointerReach ? end : kPointerReach;
    for (int32_t at = 0; at < reach; at++)
        if (spelled[at] == 2) index->Add(hashes[at], at);
    // The sizes given back match the allocations above.
    Memory_Free(spelled, (size_t)end);
    Memory_Free(hashes, sizeof(uint64_t) * (size_t)end);
}

// Names just written at message[position] become suffixes that later names may point at.
void IndexName(NameIndex* index, const uint8_t* encoded, int32_t used, int32_t position) {
    int32_t starts[kLabelsMax];
    uint64_t hashes[kLabelsMax];
    const int32_t count = SuffixHashes(encoded, used, starts, hashes);
    // Labels in front of a pointer are indexed too. The pointer itself is not, since pointing at
    // it would save nothing.
    for (int32_t k = 0; k < count; k++) index->Add(hashes[k], position + starts[k]);
}

// Writes the name at message[position], compressed against the suffixes of the index, which it
// then joins.
int64_t EncodeName(const char* name, uint8_t* message, int32_t size, int32_t position, int32_t* length,
                   NameIndex* index) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(message);
    ASSERT_POINTER(length);
    *length = 0;
    // The name must start inside the buffer; a position equal to size leaves no room even for the
    // root byte.
    if (position < 0 || position >= size) {
        Log_Debug("Invalid position %d (max %d)\n", position, size);
        return 0;
    }
    // kEncodedNameMax covers the longest text SplitLabels accepts, so the split never writes past
    // this array.
    uint8_t encoded[kEncodedNameMax];
    int32_t used = SplitLabels(name, encoded);
    // SplitLabels gives -1 for an over-long name, or for an empty or over-long label.
    if (used < 0) return 0;
    used = Compress(encoded, used, message, position, index);
    // Room is checked after compression, so a name that fits only in compressed form is still
    // written.
    if (used > size - position) return 0;
    memcpy(message + position, encoded, (size_t)used);
    // The name is indexed only after it is written. A failed name never becomes a pointer target,
    // and the bytes at the indexed offsets are the ones just copied.
    IndexName(index, encoded, used, position);
    *length = used;
    return 1;
}

// The terminated text at the start of stored data: its length, or -1 without a terminator.
int32_t StoredText(const uint8_t* data, int32_t length) {
    // memchr stays within length, so data without a terminator is never read past its end.
    const void* end = memchr(data, 0, (size_t)length);
    return end ? (int32_t)(static_cast<const uint8_t*>(end) - data) : -1;
}

DNSResource* NewResource(DNS* dns) {
    DNSResource* r = static_cast<DNSResource*>(Pool_Alloc(dns->ResourcePool, sizeof(DNSResource)));
    // Cleared, so Next is null, both lengths are 0 and Data starts with its terminator.
    memset(r, 0, sizeof(DNSResource));
    return r;
}

void Append(ResourceList* list, DNSResource* r) {
    // Tail is null only while the list is empty.
    if (list->Tail)
        list->Tail->Next = r;
    else
        list->Head = r;
    list->Tail = r;
    list->Length++;
}

DNSQuestion* AppendQuestion(DNS* dns) {
    DNSQuestion* q = static_cast<DNSQuestion*>(Pool_Alloc(dns->QuestionPool, sizeof(DNSQuestion)));
    // Cleared, so Name is empty and Next is null before the question is linked at the tail.
    memset(q, 0, sizeof(DNSQuestion));
    if (dns->QuestionTail)
        dns->QuestionTail->Next = q;
    else
        dns->QuestionHead = q;
    dns->QuestionTail = q;
    dns->QuestionLength++;
    return q;
}

int64_t AddResource(DNS* dns, ResourceList* list, uint16_t* count, DNSResource** resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    *resource = NewResource(dns);
    // The record joins its list and its header count together, so DNS_Encode writes a count that
    // matches the list.
    Append(list, *resource);
    (*count)++;
    return 1;
}

// Only the record's Next is followed, so one function serves all three lists.
int64_t GetNextResource(DNS* dns, DNSResource* resource, DNSResource** next) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    ASSERT_POINTER(next);
    *next = resource->Next;
    // 0 at the end of the list, with *next null.
    return *next != nullptr;
}

int64_t GetFirstResource(DNS* dns, const ResourceList* list, DNSResource** first) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(first);
    *first = list->Head;
    // 0 for an empty list.
    return *first != nullptr;
}

int64_t CopyName(char* buffer, int32_t size, const char* name) {
    ASSERT_POINTER(buffer);
    // A size below 1 leaves no room even for the terminator.
    if (size < 1) return 0;
    const int32_t length = (int32_t)strlen(name);
    String_CopyLengthSafe(buffer, size, name, length);
    // 1 only when the whole text and its terminator fit. A shorter buffer gets what
    // String_CopyLengthSafe copies, and the result is 0.
    return length < size;
}

int64_t StoreName(char* target, const char* name) {
    ASSERT_POINTER(name);
    const size_t length = strnlen(name, DNS_NAME_MAX + 1);
    // A name over DNS_NAME_MAX bytes is refused whole, and the stored name stays as it was.
    if (length > (size_t)DNS_NAME_MAX) return 0;
    memcpy(target, name, length);
    target[length] = 0;
    return 1;
}

// Hex bytes "%.2X " while a whole one and the terminator fit.
void HexForm(char* buffer, int32_t size, const uint8_t* data, int32_t length) {
    // The result is empty whenever no byte is written, including for a small size.
    buffer[0] = 0;
    // With fewer than 5 bytes the text stays empty.
    if (size < 5) return;
    int32_t used = 0;
    // Each byte takes three characters and the terminator one more, so a byte is written only
    // while four remain. Example: size 10 with bytes AB CD EF 12 gives "AB CD EF ", 9 characters,
    // and the fourth byte is left out.
    for (int32_t i = 0; i < length && size - used >= 4; i++)
        used += String_Print(buffer + used, size - used, "%.2X ", data[i]);
}

// Centimetres from a LOC size or precision byte: mantissa and power of ten, each modulo 10.
uint64_t LocCentimetres(uint8_t b) {
    // Example: 0x23 means 2 times 10 to the 3, that is 2000 cm or 20.00 m. 0x9F gives 9 times 10
    // to the 5, since 15 mod 10 is 5. The modulo keeps both digits within 0 to 9, so the value
    // fits easily.
    uint64_t value = (uint64_t)((b >> 4) % 10);
    for (int32_t e = (b & 15) % 10; e > 0; e--) value *= 10;
    return value;
}

int32_t FormatLoc(char* out, int32_t size, const uint8_t* data) {
    // Size, horizontal precision and vertical precision, from data bytes 1 to 3.
    char metres[3][32];
    for (int32_t i = 0; i < 3; i++) {
        const uint64_t cm = LocCentimetres(data[1 + i]);
        // Example: 2000 cm prints as "20.00".
        String_Print(metres[i], sizeof(metres[i]), "%d.%.2d", (int32_t)(cm / 100), (int32_t)(cm % 100));
    }
    // Latitude and longitude are offset by 2 to the 31 and counted in thousandths of an arc
    // second, so dividing by 3,600,000 gives degrees. A raw 2,151,083,648 prints as 1.0000.
    const double lat = ((double)Read32(data + 4) - 2147483648.0) / 3600000.0;
    const double lon = ((double)Read32(data + 8) - 2147483648.0) / 3600000.0;
    // Altitude in centimetres, with the raw value shifted down by 10,000,000.
    const int64_t alt = (int64_t)Read32(data + 12) - 10000000;
    // Example: a raw altitude of 9,999,950 is -50 cm and prints as ALT=-0.50m.
    const int64_t magnitude = alt < 0 ? -alt : alt;
    int32_t used = String_Print(out, size,
                                "VERSION=%d, "
                                "SIZE=%s, "
                                "HORIZ PRE=%s, "
                                "VERT PRE=%s, "
                                "LAT=%.4f, "
                                "LONG=%.4f, ",
                                data[0], metres[0], metres[1], metres[2], lat, lon);
    // Below the base the sign is written apart, since the whole metres may be 0.
    used += String_Print(out + used, size - used, alt < 0 ? "ALT=-%d.%.2dm" : "ALT=%d.%.2dm",
                         (int32_t)(magnitude / 100), (int32_t)(magnitude % 100));
    // The number of characters written, as String_Print counted them.
    return used;
}

int64_t EncodeFixed(uint8_t* message, int32_t size, int32_t position, const uint8_t* bytes, int32_t count) {
    // count is compared with the room left rather than with position + count, which could
    // overflow.
    if (position < 0 || count > size - position) return 0;
    memcpy(message + position, bytes, (size_t)count);
    return 1;
}

// The RDATA of a resource from its stored form, written at message[position].
int64_t EncodeRData(const DNSResource* r, uint8_t* message, int32_t size, int32_t position, int32_t* length,
                    NameIndex* index) {
    *length = 0;
    // data is the stored form, and DataLength says how much of it counts.
    const uint8_t* data = r->Data;
    const int32_t stored = r->DataLength;
    switch (r->Type) {
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
        // Name types are stored as text and written as compressible names.
        return EncodeName(reinterpret_cast<const char*>(data), message, size, position, length, index);
    case DNS_TYPE_MX: {
        // The preference is kept in wire order in the stored form, because DecodeRData copies it
        // raw, so it is written unchanged.
        if (stored < 2 || !EncodeFixed(message, size, position, data, 2)) return 0;
        int32_t name = 0;
        if (!EncodeName(reinterpret_cast<const char*>(data + 2), message, size, position + 2, &name, index)) return 0;
        *length = 2 + name;
        return 1;
    }
    case DNS_TYPE_SOA: {
        // The stored form holds the names as text and the numbers in host order; the wire wants
        // both names encoded and the numbers big-endian.
        const int32_t mname = StoredText(data, stored);
        // mname is the length of the first name's text, so its terminator sits at data[mname].
        if (mname < 0) return 0;
        const int32_t rname = StoredText(data + mname + 1, stored - mname - 1);
        // Both terminators and five 32-bit numbers must fit in the stored length. Example: names
        // "a" and "b" give 24 stored bytes, and 24 - 1 - 1 - 2 = 20.
        if (rname < 0 || stored - mname - rname - 2 < 20) return 0;
        int32_t used = 0, part = 0;
        if (!EncodeName(reinterpret_cast<const char*>(data), message, size, position, &part, index)) return 0;
        used += part;
        // The second name is compressed against the first, which the index already holds.
        if (!EncodeName(reinterpret_cast<const char*>(data + mname + 1), message, size, position + used, &part,
                        index))
            return 0;
        used += part;
        uint8_t numbers[20];
        for (int32_t i = 0; i < 5; i++) {
            uint32_t v;
            // memcpy is used because the stored numbers need not be aligned.
            memcpy(&v, data + mname + rname + 2 + 4 * i, 4);
            Write32(numbers + 4 * i, v);
        }
        if (!EncodeFixed(message, size, position + used, numbers, 20)) return 0;
        *length = used + 20;
        return 1;
    }
    default:
        // Other types are written byte for byte as stored.
        if (!EncodeFixed(message, size, position, data, stored)) return 0;
        *length = stored;
        return 1;
    }
}

// Stores a name from inside RDATA; it must end within the RDATA.
int64_t DecodeDataName(char* text, const uint8_t* message, int32_t length, int32_t position, int32_t end,
                       int32_t* consumed) {
    // The name may point anywhere in the message, but the bytes it takes in place must end within
    // the RDATA.
    if (!DNS_DecodeString(text, DNS_NAME_MAX + 1, message, length, position, consumed)) return 0;
    return position + *consumed <= end;
}

int64_t StoreData(DNSResource* r, const uint8_t* bytes, int32_t count) {
    // Counts of DNS_DATA_MAX or more are refused.
    if (count >= DNS_DATA_MAX) {
        Log_Debug("Out Resource length too big (%d > %d)\n", count, DNS_DATA_MAX);
        return 0;
    }
    memcpy(r->Data, bytes, (size_t)count);
    // Terminated, so the text forms find a NUL even in raw data.
    r->Data[count] = 0;
    r->DataLength = (uint16_t)count;
    return 1;
}

int64_t DecodeRData(DNSResource* r, const uint8_t* message, int32_t length, int32_t start, int32_t rdlength) {
    // end is where the RDATA stops; DNS_DecodeResource has already checked that it lies within the
    // message.
    const int32_t end = start + rdlength;
    // Room for the largest stored forms, so that an over-long one is reported rather than cut.
    uint8_t stored[2 * (DNS_NAME_MAX + 1) + 20];
    int32_t used = 0;
    switch (r->Type) {
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR: {
        int32_t consumed = 0;
        if (!DecodeDataName(reinterpret_cast<char*>(stored), message, length, start, end, &consumed)) return 0;
        // A name's stored form is its text and terminator. A root name is "." and takes 2 bytes.
        used = (int32_t)strlen(reinterpret_cast<char*>(stored)) + 1;
        break;
    }
    case DNS_TYPE_MX: {
        int32_t consumed = 0;
        if (rdlength < 2) return 0;
        // The preference stays in wire order in the stored form.
        memcpy(stored, message + start, 2);
        if (!DecodeDataName(reinterpret_cast<char*>(stored + 2), message, length, start + 2, end, &consumed))
            return 0;
        used = 2 + (int32_t)strlen(reinterpret_cast<char*>(stored + 2)) + 1;
        break;
    }
    case DNS_TYPE_SOA: {
        int32_t first = 0, second = 0;
        if (!DecodeDataName(reinterpret_cast<char*>(stored), message, length, start, end, &first)) return 0;
        used = (int32_t)strlen(reinterpret_cast<char*>(stored)) + 1;
        // The second name starts right after the bytes the first one takes in place (first), not
        // after its text length.
        if (!DecodeDataName(reinterpret_cast<char*>(stored + used), message, length, start + first, end, &second))
            return 0;
        used += (int32_t)strlen(reinterpret_cast<char*>(stored + used)) + 1;
        // The numbers follow both names where they lie in the message.
        const int32_t numbers = start + first + second;
        if (end - numbers < 20) return 0;
        for (int32_t i = 0; i < 5; i++) {
            // Each number is read big-endian and kept in host order; EncodeRData turns it back.
            const uint32_t v = Read32(message + numbers + 4 * i);
            memcpy(stored + used + 4 * i, &v, 4);
        }
        used += 20;
        break;
    }
    default:
        // Other types are kept as the raw RDATA.
        return StoreData(r, message + start, rdlength);
    }
    // The stored form can be longer than the RDATA, because an uncompressed name text is longer
    // than its pointer, so StoreData may refuse it.
    return StoreData(r, stored, used);
}

int64_t DecodeQuestion(DNSQuestion* q, const uint8_t* message, int32_t length, int32_t position, int32_t* consumed) {
    int32_t name = 0;
    // The name's text goes straight into the question.
    if (!DNS_DecodeString(q->Name, sizeof(q->Name), message, length, position, &name)) return 0;
    const int32_t p = position + name;
    // Type and class need four bytes after the name.
    if (length - p < 4) return 0;
    q->Type = Read16(message + p);
    q->Class = Read16(message + p + 2);
    *consumed = name + 4;
    return 1;
}

int64_t DecodeList(DNS* dns, ResourceList* list, uint16_t count, const char* format, const uint8_t* message,
                   int32_t length, int32_t* position) {
    // count comes from the header. Each record is appended before it is decoded, so a record that
    // fails stays in the list.
    for (int32_t i = 0; i < count; i++) {
        DNSResource* r = NewResource(dns);
        Append(list, r);
        int32_t consumed = 0;
        if (!DNS_DecodeResource(dns, r, message, length, *position, &consumed)) {
            // format takes the record's index and the message length.
            Log_Debug(format, i, length);
            return 0;
        }
        *position += consumed;
    }
    return 1;
}

// RDLENGTH is written once the RDATA is, so RDATA names are compressed only against the names
// of the index, never against those two bytes.
int64_t EncodeResource(DNSResource* resource, uint8_t* message, int32_t size, int32_t position, int32_t* length,
                       NameIndex* index) {
    *length = 0;
    int32_t used = 0;
    // The owner name is written first; it joins the index, so names in the RDATA can point at it.
    if (!EncodeName(resource->Name, message, size, position, &used, index)) return 0;
    uint8_t fixed[10];
    Write16(fixed, resource->Type);
    Write16(fixed + 2, resource->Class);
    Write32(fixed + 4, resource->TTL);
    // Eight fixed bytes (type, class, TTL) go first, and two more bytes must remain for RDLENGTH.
    if (!EncodeFixed(message, size, position + used, fixed, 8) || size - position - used - 8 < 2) return 0;
    // rdlength is the offset of RDLENGTH; the RDATA begins two bytes later.
    const int32_t rdlength = position + used + 8;
    int32_t rdata = 0;
    // RDLENGTH holds 16 bits, so longer RDATA fails.
    if (!EncodeRData(resource, message, size, rdlength + 2, &rdata, index) || rdata > 0xFFFF) return 0;
    Write16(message + rdlength, (uint16_t)rdata);
    // Kept so that DNS_ResourceGetTrueDataSize reports the length as encoded.
    resource->WireLength = (uint16_t)rdata;
    *length = used + 10 + rdata;
    // Example: a 6-byte owner name with 4-byte A data takes 6 + 10 + 4 = 20 bytes.
    return 1;
}

int64_t EncodeList(const ResourceList* list, const char* format, uint8_t* buffer, int32_t size, int32_t* position,
                   NameIndex* names) {
    // index counts records for the log message; names is the index the whole message shares.
    int32_t index = 0;
    for (DNSResource* r = list->Head; r; r = r->Next, index++) {
        int32_t written = 0;
        // On failure, position stays at the start of the failed record, although some of its bytes
        // may already be written.
        if (!EncodeResource(r, buffer, size, *position, &written, names)) {
            Log_Debug(format, index, size);
            return 0;
        }
        *position += written;
    }
    return 1;
}

void PrintList(DNS* dns, const ResourceList* list, const char* title) {
    // The count starts at 1 for the title's %d.
    int32_t number = 1;
    for (DNSResource* r = list->Head; r; r = r->Next, number++) {
        Log_Debug(title, number);
        DNS_PrintResource(dns, r);
    }
}

} // namespace

int64_t DNS_Create(DNS** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Zeroed, so the lists, counts and header bits all start empty.
    DNS* dns = static_cast<DNS*>(Memory_AllocZero(sizeof(DNS)));
    dns->Header.ClassId = DNS_CLASS_ID;
    dns->Header.RefCount = 1;
    // The class header's delete hook, which forwards to DNS_Delete.
    dns->Header.Delete = DeleteHandle;
    Pool_Create(&dns->ResourcePool);
    Pool_SetMemorySize(dns->ResourcePool, sizeof(DNSResource));
    Pool_SetChunkSize(dns->ResourcePool, kPoolChunk);
    Pool_Create(&dns->QuestionPool);
    Pool_SetMemorySize(dns->QuestionPool, sizeof(DNSQuestion));
    Pool_SetChunkSize(dns->QuestionPool, kPoolChunk);
    // Reset draws a random ID and leaves the lists empty.
    DNS_Reset(dns);
    *handle = dns;
    return 1;
}

int64_t DNS_Delete(DNS** handle) {
    ASSERT_POINTER(handle);
    DNS* dns = *handle;
    CLASS_CHECK(dns, DNS_CLASS_ID);
    // The lists are emptied before the pools are deleted.
    DNS_Reset(dns);
    Pool_Delete(&dns->ResourcePool);
    Pool_Delete(&dns->QuestionPool);
    // The class id is cleared before the memory is freed, so the header no longer carries
    // DNS_CLASS_ID.
    dns->Header.ClassId = 0;
    Memory_Free(dns, sizeof(DNS));
    *handle = nullptr;
    return 1;
}

int64_t DNS_AddRef(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    Class_AddRef(dns);
    return 1;
}

int64_t DNS_Release(DNS** handle) {
    ASSERT_POINTER(handle);
    // A null handle returns 0 before any class check.
    if (*handle == nullptr) return 0;
    CLASS_CHECK(*handle, DNS_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t DNS_GetInstanceId(DNS* dns, char* buffer, int32_t size) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(buffer);
    // Copies no more than the InstanceId field holds.
    String_CopyLengthSafe(buffer, size, dns->Header.InstanceId, (int32_t)sizeof(dns->Header.InstanceId));
    return 1;
}

int64_t DNS_Reset(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    uint8_t id[2];
    // Every reset draws a fresh random ID from Platform_CryptFill, so each reuse of the object
    // starts with a new ID.
    Platform_CryptFill(id, sizeof(id));
    dns->ID = Read16(id);
    // The pools are reset together with the lists that point into them.
    Pool_Reset(dns->ResourcePool);
    Pool_Reset(dns->QuestionPool);
    dns->QuestionHead = dns->QuestionTail = nullptr;
    dns->QuestionLength = 0;
    // Value-initialising gives null heads and tails and zero lengths.
    dns->Answers = dns->NameServers = dns->Additional = ResourceList{};
    // The counts describe the lists; left standing they would announce records that are gone.
    dns->QDCount = dns->ANCount = dns->NSCount = dns->ARCount = 0;
    return 1;
}

// Defines a setter and a getter for each header field. Values are stored whole; DNS_Encode masks
// Opcode, AA, TC, RD, Z and RCODE to their bit widths when packing.
#define DNS_HEADER_FIELD(Name, Type)                   \
    int64_t DNS_HeaderSet##Name(DNS* dns, Type value) { \
        CLASS_CHECK(dns, DNS_CLASS_ID);                 \
        dns->Name = value;                              \
        return 1;                                       \
    }                                                   \
    Type DNS_HeaderGet##Name(DNS* dns) {                \
        CLASS_CHECK(dns, DNS_CLASS_ID);                 \
        return dns->Name;                               \
    }
// An ID set here is replaced by the next DNS_Reset or DNS_Decode.
DNS_HEADER_FIELD(ID, uint16_t)
DNS_HEADER_FIELD(QR, uint8_t)
DNS_HEADER_FIELD(Opcode, uint8_t)
DNS_HEADER_FIELD(AA, uint8_t)
DNS_HEADER_FIELD(TC, uint8_t)
DNS_HEADER_FIELD(RD, uint8_t)
DNS_HEADER_FIELD(RA, uint8_t)
DNS_HEADER_FIELD(Z, uint8_t)
DNS_HEADER_FIELD(RCODE, uint8_t)
#undef DNS_HEADER_FIELD

uint16_t DNS_HeaderGetQDCount(DNS* dns) {
    // The counts have getters only; they change only through the Add functions, DNS_Reset and
    // DNS_Decode.
    CLASS_CHECK(dns, DNS_CLASS_ID);
    return dns->QDCount;
}
uint16_t DNS_HeaderGetANCount(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    return dns->ANCount;
}
uint16_t DNS_HeaderGetNSCount(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    return dns->NSCount;
}
uint16_t DNS_HeaderGetARCount(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    return dns->ARCount;
}

int64_t DNS_QuestionAdd(DNS* dns, DNSQuestion** question) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    *question = AppendQuestion(dns);
    // The question count moves with the list, as in AddResource.
    dns->QDCount++;
    return 1;
}
int64_t DNS_AnswerAdd(DNS* dns, DNSResource** resource) {
    // Answers, name servers and additional records each pair a list with its header count.
    return AddResource(dns, &dns->Answers, &dns->ANCount, resource);
}
int64_t DNS_NameServerAdd(DNS* dns, DNSResource** resource) {
    return AddResource(dns, &dns->NameServers, &dns->NSCount, resource);
}
int64_t DNS_AdditionalRecordAdd(DNS* dns, DNSResource** resource) {
    return AddResource(dns, &dns->Additional, &dns->ARCount, resource);
}

int64_t DNS_QuestionGetFirst(DNS* dns, DNSQuestion** question) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    *question = dns->QuestionHead;
    // 0 when there are no questions.
    return *question != nullptr;
}
int64_t DNS_QuestionGetNext(DNS* dns, DNSQuestion* question, DNSQuestion** next) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    ASSERT_POINTER(next);
    *next = question->Next;
    // 0 after the last question.
    return *next != nullptr;
}
int64_t DNS_AnswerGetFirst(DNS* dns, DNSResource** resource) {
    return GetFirstResource(dns, &dns->Answers, resource);
}
int64_t DNS_AnswerGetNext(DNS* dns, DNSResource* resource, DNSResource** next) {
    // Works the same for every list; dns is only checked.
    return GetNextResource(dns, resource, next);
}
int64_t DNS_NameServerGetFirst(DNS* dns, DNSResource** resource) {
    return GetFirstResource(dns, &dns->NameServers, resource);
}
int64_t DNS_NameServerGetNext(DNS* dns, DNSResource* resource, DNSResource** next) {
    return GetNextResource(dns, resource, next);
}
int64_t DNS_AdditionalRecordGetFirst(DNS* dns, DNSResource** resource) {
    return GetFirstResource(dns, &dns->Additional, resource);
}
int64_t DNS_AdditionalRecordGetNext(DNS* dns, DNSResource* resource, DNSResource** next) {
    return GetNextResource(dns, resource, next);
}

int64_t DNS_QuestionSetName(DNS* dns, DNSQuestion* question, const char* name) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    // An over-long name is refused, and the old name stays.
    return StoreName(question->Name, name);
}
int64_t DNS_QuestionGetName(DNS* dns, DNSQuestion* question, char* buffer, int32_t size) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    // 0 when the buffer is too small for the whole name.
    return CopyName(buffer, size, question->Name);
}
int64_t DNS_QuestionSetType(DNS* dns, DNSQuestion* question, uint16_t type) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    // Kept in host order; DNS_Encode writes it big-endian.
    question->Type = type;
    return 1;
}
uint16_t DNS_QuestionGetType(DNS* dns, DNSQuestion* question) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    return question->Type;
}
int64_t DNS_QuestionSetClass(DNS* dns, DNSQuestion* question, uint16_t value) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    question->Class = value;
    return 1;
}
uint16_t DNS_QuestionGetClass(DNS* dns, DNSQuestion* question) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(question);
    return question->Class;
}

int64_t DNS_ResourceSetName(DNS* dns, DNSResource* resource, const char* name) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    // An over-long name is refused, and the old name stays.
    return StoreName(resource->Name, name);
}
int64_t DNS_ResourceGetName(DNS* dns, DNSResource* resource, char* buffer, int32_t size) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    return CopyName(buffer, size, resource->Name);
}
int64_t DNS_ResourceSetType(DNS* dns, DNSResource* resource, uint16_t type) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    resource->Type = type;
    return 1;
}
uint16_t DNS_ResourceGetType(DNS* dns, DNSResource* resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    return resource->Type;
}
int64_t DNS_ResourceSetClass(DNS* dns, DNSResource* resource, uint16_t value) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    resource->Class = value;
    return 1;
}
uint16_t DNS_ResourceGetClass(DNS* dns, DNSResource* resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    return resource->Class;
}
int64_t DNS_ResourceSetTTL(DNS* dns, DNSResource* resource, uint32_t ttl) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    // Kept in host order; encoding writes it big-endian.
    resource->TTL = ttl;
    return 1;
}
uint32_t DNS_ResourceGetTTL(DNS* dns, DNSResource* resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    return resource->TTL;
}

int64_t DNS_ResourceSetData(DNS* dns, DNSResource* resource, const void* bytes, int32_t length) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    // Up to DNS_DATA_MAX bytes; Data has one more byte for the terminator.
    if (length < 0 || length > DNS_DATA_MAX) return 0;
    // A length of 0 needs no source, so bytes may then be null.
    if (length > 0) {
        ASSERT_POINTER(bytes);
        memcpy(resource->Data, bytes, (size_t)length);
    }
    // Terminated, so the stored text forms (names, SOA, MX, TXT) end inside Data.
    resource->Data[length] = 0;
    resource->DataLength = (uint16_t)length;
    // Until the record is encoded, the wire length is taken to be the given length.
    resource->WireLength = (uint16_t)length;
    return 1;
}

int64_t DNS_ResourceGetData(DNS* dns, DNSResource* resource, void* buffer, int32_t size, int32_t* length) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    ASSERT_POINTER(length);
    *length = 0;
    // count is the stored length, clipped to size, and 0 for a negative size.
    const int32_t count = size < resource->DataLength ? (size < 0 ? 0 : size) : resource->DataLength;
    if (count > 0) {
        ASSERT_POINTER(buffer);
        memcpy(buffer, resource->Data, (size_t)count);
    }
    *length = count;
    // 1 only when every stored byte fits. Example: size 3 with 5 bytes stored copies 3, sets
    // *length to 3 and returns 0.
    return count == resource->DataLength;
}

int32_t DNS_ResourceGetTrueDataSize(DNS* dns, DNSResource* resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    // The RDATA length as last encoded or decoded, which may differ from the stored length.
    return resource->WireLength;
}

int64_t DNS_ResourceGetString(DNS* dns, DNSResource* resource, char* buffer, int32_t size) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    // Formats the stored data as text according to the record type.
    return DNS_DecodeResourceRData(buffer, size, resource->Type, resource->Data, resource->DataLength);
}

int64_t DNS_EncodeString(const char* name, uint8_t* message, int32_t size, int32_t position, int32_t* length) {
    ASSERT_POINTER(message);
    // Each call indexes the message before position, so names already written can be pointed at;
    // the cost grows with position.
    NameIndex index;
    // An invalid position builds no index, and EncodeName then refuses it.
    if (position >= 0 && position < size) IndexMessage(&index, message, position);
    return EncodeName(name, message, size, position, length, &index);
}

int64_t DNS_DecodeString(char* buffer, int32_t size, const uint8_t* message, int32_t length, int32_t position,
                         int32_t* consumed) {
    ASSERT_POINTER(buffer);
    ASSERT_POINTER(message);
    ASSERT_POINTER(consumed);
    *consumed = 0;
    // The text is empty even when decoding fails early.
    if (size > 0) buffer[0] = 0;
    // used counts text bytes written, jumps counts pointers followed, and taken is the number of
    // bytes the name takes in place (-1 until known).
    int32_t used = 0, jumps = 0, taken = -1;
    int32_t p = position;
    for (;;) {
        // A pointer can lead anywhere, so every step checks the position again.
        if (p < 0 || p >= length) {
            Log_Debug("Invalid position %d (max %d)\n", p, length);
            return Unfinished(buffer, size, used);
        }
        const uint8_t b = message[p];
        const uint8_t top = b & 0xC0;
        // A pointer is two bytes that carry a 14-bit target.
        if (top == 0xC0) {
            if (p + 1 >= length) {
                Log_Debug("Invalid position %d (max %d)\n", p + 1, length);
                return Unfinished(buffer, size, used);
            }
            // Only the first pointer counts. The name takes its bytes in place up to and including
            // that pointer, and bytes reached through pointers are not consumed.
            if (taken < 0) taken = p + 2 - position;
            // Limits pointer hops, so a pointer loop ends in a failure.
            if (++jumps > DNS_JUMP_MAX) {
                Log_Debug("Depth too great (%d > %d)\n", jumps, (int32_t)DNS_JUMP_MAX);
                return Unfinished(buffer, size, used);
            }
            // Example: C0 0C jumps to offset 12.
            p = (b & 0x3F) << 8 | message[p + 1];
            continue;
        }
        // Labels with the prefixes 0x40 and 0x80 are not supported.
        if (top != 0) {
            Log_Debug("Unsupported pattern (0x%.2X %d [%d])\n", top, b, jumps);
            return Unfinished(buffer, size, used);
        }
        if (b == 0) {
            // No pointer was met, so the name takes every byte through its root byte.
            if (taken < 0) taken = p + 1 - position;
            break;
        }
        // The label must lie inside the message.
        if (b > length - p - 1) {
            Log_Debug("Copy size too large (%d > %d)\n", (int32_t)b, length - p - 1);
            return Unfinished(buffer, size, used);
        }
        // The label and its '.', which the last label's terminator replaces, must fit.
        if (b + 1 > size - used) {
            Log_Debug("Length of string buffer too small (%d > %d)\n", b + 1, size - used);
            return Unfinished(buffer, size, used);
        }
        memcpy(buffer + used, message + p + 1, b);
        used += b;
        // Each label is followed by '.'; the last one is removed below.
        buffer[used++] = '.';
        p += 1 + b;
    }
    // The root name alone reads back as ".".
    if (used == 0) {
        // "." needs two bytes with its terminator.
        if (size < 2) {
            Log_Debug("Length of string buffer too small (%d > %d)\n", 2, size);
            return 0;
        }
        buffer[used++] = '.';
    } else {
        // Drops the final '.', whose place the terminator takes. Example: 1 'a' 2 'b' 'c' 0 at
        // offset 12 gives "a.bc" and *consumed 6. 1 'x' C0 0C at offset 30 gives "x.a.bc" and
        // *consumed 4.
        used--;
    }
    buffer[used] = 0;
    *consumed = taken;
    return 1;
}

int64_t DNS_EncodeResource(DNS* dns, DNSResource* resource, uint8_t* message, int32_t size, int32_t position,
                           int32_t* length) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    ASSERT_POINTER(message);
    ASSERT_POINTER(length);
    // A fresh index of the message before position, as in DNS_EncodeString.
    NameIndex index;
    // Clamped to size, so indexing never reads past the buffer.
    IndexMessage(&index, message, position < size ? position : size);
    return EncodeResource(resource, message, size, position, length, &index);
}

int64_t DNS_DecodeResource(DNS* dns, DNSResource* resource, const uint8_t* message, int32_t length,
                           int32_t position, int32_t* consumed) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    ASSERT_POINTER(consumed);
    *consumed = 0;
    int32_t name = 0;
    // The name is decoded straight into the record.
    if (!DNS_DecodeString(resource->Name, sizeof(resource->Name), message, length, position, &name)) return 0;
    const int32_t p = position + name;
    // Type, class, TTL and RDLENGTH take ten bytes after the name.
    if (length - p < 10) return 0;
    resource->Type = Read16(message + p);
    resource->Class = Read16(message + p + 2);
    resource->TTL = Read32(message + p + 4);
    const int32_t rdlength = Read16(message + p + 8);
    // Refused before any RDATA is read.
    if (rdlength >= DNS_DATA_MAX) {
        Log_Debug("In Resource length too big (%d > %d)\n", rdlength, (int32_t)DNS_DATA_MAX);
        return 0;
    }
    // The RDATA must lie within the message.
    if (length - p - 10 < rdlength) return 0;
    // The wire length is recorded before the RDATA is converted.
    resource->WireLength = (uint16_t)rdlength;
    // On failure the name and the fixed fields stay filled in.
    if (!DecodeRData(resource, message, length, p + 10, rdlength)) return 0;
    *consumed = name + 10 + rdlength;
    return 1;
}

int64_t DNS_Encode(DNS* dns, uint8_t* buffer, int32_t size, int32_t* length) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(buffer);
    ASSERT_POINTER(length);
    *length = 0;
    // The header takes DNS_HEADER_SIZE bytes; the code below writes bytes 0 to 11.
    if (size < DNS_HEADER_SIZE) return 0;
    Write16(buffer, dns->ID);
    // Byte 2 packs QR (bit 7), Opcode (bits 6 to 3), AA, TC and RD. Byte 3 packs RA (bit 7), Z
    // (bits 6 to 4) and RCODE (bits 3 to 0).
    buffer[2] = (uint8_t)(dns->QR << 7 | (dns->Opcode & 15) << 3 | (dns->AA & 1) << 2 | (dns->TC & 1) << 1 |
                          (dns->RD & 1));
    buffer[3] = (uint8_t)(dns->RA << 7 | (dns->Z & 7) << 4 | (dns->RCODE & 15));
    // Counts come from the fields, which the Add functions keep in step with the lists.
    Write16(buffer + 4, dns->QDCount);
    Write16(buffer + 6, dns->ANCount);
    Write16(buffer + 8, dns->NSCount);
    Write16(buffer + 10, dns->ARCount);
    // Names may point into the header as into any earlier name.
    NameIndex names;
    // One index serves the whole message, so every name can point at any earlier one.
    IndexMessage(&names, buffer, DNS_HEADER_SIZE);
    int32_t position = DNS_HEADER_SIZE;
    int32_t index = 0;
    // index counts questions for the log message.
    for (DNSQuestion* q = dns->QuestionHead; q; q = q->Next, index++) {
        int32_t name = 0;
        uint8_t fixed[4];
        Write16(fixed, q->Type);
        Write16(fixed + 2, q->Class);
        // Each question is its name followed by four bytes of type and class.
        if (!EncodeName(q->Name, buffer, size, position, &name, &names) ||
            !EncodeFixed(buffer, size, position + name, fixed, 4)) {
            Log_Debug("Encoding Failed in QDList (%d / %d)\n", index, size);
            return 0;
        }
        position += name + 4;
    }
    // Sections go in wire order: answers, name servers, additional records. Any failure leaves
    // *length at 0.
    if (!EncodeList(&dns->Answers, "Encoding Failed in ANList (%d / %d)\n", buffer, size, &position, &names) ||
        !EncodeList(&dns->NameServers, "Encoding Failed in NSList (%d / %d)\n", buffer, size, &position,
                    &names) ||
        !EncodeList(&dns->Additional, "Encoding Failed in ARList (%d / %d)\n", buffer, size, &position,
                    &names))
        return 0;
    *length = position;
    return 1;
}

int64_t DNS_Decode(DNS* dns, const uint8_t* message, int32_t length) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    // The reset comes first, so on any failure no records of an earlier message remain.
    DNS_Reset(dns);
    // Too short to hold the header.
    if (length < DNS_HEADER_SIZE || message == nullptr) {
        Log_Debug("Failed (%d of %d processed)\n", 0, length);
        return 0;
    }
    dns->ID = Read16(message);
    // Unpacks the bits in the same layout DNS_Encode packs them.
    dns->QR = message[2] >> 7;
    dns->Opcode = (message[2] >> 3) & 15;
    dns->AA = (message[2] >> 2) & 1;
    dns->TC = (message[2] >> 1) & 1;
    dns->RD = message[2] & 1;
    dns->RA = message[3] >> 7;
    dns->Z = (message[3] >> 4) & 7;
    dns->RCODE = message[3] & 15;
    // The counts from the message drive the loops below. A count larger than the message holds
    // ends in a decode failure.
    dns->QDCount = Read16(message + 4);
    dns->ANCount = Read16(message + 6);
    dns->NSCount = Read16(message + 8);
    dns->ARCount = Read16(message + 10);
    int32_t position = DNS_HEADER_SIZE;
    // Each question is appended before it is decoded, like the records in DecodeList.
    for (int32_t i = 0; i < dns->QDCount; i++) {
        int32_t consumed = 0;
        if (!DecodeQuestion(AppendQuestion(dns), message, length, position, &consumed)) {
            Log_Debug("Decoding Failed in QDList (%d / %d)\n", i, length);
            return 0;
        }
        position += consumed;
    }
    if (!DecodeList(dns, &dns->Answers, dns->ANCount, "Decoding Failed in ANList (%d / %d)\n", message, length,
                    &position) ||
        !DecodeList(dns, &dns->NameServers, dns->NSCount, "Decoding Failed in NSList (%d / %d)\n", message,
                    length, &position) ||
        !DecodeList(dns, &dns->Additional, dns->ARCount, "Decoding Failed in ARList (%d / %d)\n", message, length,
                    &position))
        return 0;
    // The whole message was read.
    if (position == length) return 1;
    // One extra byte at the end is logged and accepted.
    if (position == length - 1) {
        Log_Debug("One byte [0x%.2X] slop (%d of %d processed)\n", message[position], position, length);
        return 1;
    }
    // Anything more left over is a failure.
    Log_Debug("Failed (%d of %d processed)\n", position, length);
    return 0;
}

int64_t DNS_DecodeResourceRData(char* buffer, int32_t size, uint16_t type, const uint8_t* data, int32_t length) {
    ASSERT_POINTER(buffer);
    // The buffer needs room at least for the terminator.
    if (size < 1) return 0;
    buffer[0] = 0;
    // A negative length is treated as empty.
    if (length < 0) length = 0;
    if (length > 0) ASSERT_POINTER(data);
    // Room for the longest formatted text, with some slack.
    char text[DNS_TEXT_MAX + 64];
    text[0] = 0;
    switch (type) {
    case DNS_TYPE_A:
        if (length < 4) break;
        // The address comes from String_Print's %ipv4 conversion, after at least four bytes were
        // checked.
        String_Print(text, sizeof(text), "%ipv4", data);
        return CopyName(buffer, size, text);
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_MR:
    case DNS_TYPE_PTR:
    case DNS_TYPE_TXT: {
        // Stored data ends in a NUL; the text stops at the first one.
        if (length == 0) return 1;
        // Without a terminator the whole length is copied.
        const int32_t n = StoredText(data, length);
        String_CopyLengthSafe(buffer, size, reinterpret_cast<const char*>(data), n < 0 ? length : n);
        return 1;
    }
    case DNS_TYPE_SOA: {
        // mname and rname are found as in EncodeRData. Data too short for them falls back to hex
        // below.
        const int32_t mname = length > 0 ? StoredText(data, length) : -1;
        if (mname < 0) break;
        const int32_t rname = StoredText(data + mname + 1, length - mname - 1);
        if (rname < 0 || length - mname - rname - 2 < 20) break;
        uint32_t v[5];
        // memcpy is used because stored numbers need not be aligned. v[0] is the serial and v[1]
        // to v[4] are durations.
        memcpy(v, data + mname + rname + 2, sizeof(v));
        char durations[4][64];
        // Each duration is written as text by DNS_DecodeResourceTTL.
        for (int32_t i = 0; i < 4; i++) DNS_DecodeResourceTTL(durations[i], sizeof(durations[i]), (int32_t)v[i + 1]);
        // Names are at most DNS_NAME_MAX bytes each; the whole text may pass the usual limit.
        char soa[2 * DNS_NAME_MAX + 400];
        String_Print(soa, sizeof(soa),
                     "MNAME=%s, "
                     "RNAME=%s, "
                     "Serial=%d, "
                     "Refresh=%s, "
                     "Retry=%s, "
                     "Expire=%s, "
                     "Minimum=%s",
                     reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data + mname + 1),
                     (int32_t)v[0], durations[0], durations[1], durations[2], durations[3]);
        // The buffer may be shorter than the text, and CopyName then returns 0.
        return CopyName(buffer, size, soa);
    }
    case DNS_TYPE_MX: {
        // MX needs the two preference bytes and a terminated name after them.
        if (length < 3 || StoredText(data + 2, length - 2) < 0) break;
        // The preference is read big-endian, since it is stored in wire order.
        String_Print(text, sizeof(text), "[%d] %s", (int32_t)Read16(data), reinterpret_cast<const char*>(data + 2));
        return CopyName(buffer, size, text);
    }
    case DNS_TYPE_LOC:
        // LOC data takes 16 bytes: the version, three size bytes, then latitude, longitude and
        // altitude.
        if (length < 16) break;
        FormatLoc(text, sizeof(text), data);
        return CopyName(buffer, size, text);
    default:
        break;
    }
    // Data too short for its type's form is shown as bytes, like unknown types.
    HexForm(buffer, size, data, length);
    // Always 1 here, even when bytes had to be left out.
    return 1;
}

int64_t DNS_DecodeResourceTTL(char* buffer, int32_t size, int32_t seconds) {
    ASSERT_POINTER(buffer);
    if (size < 1) return 0;
    // Negative seconds are treated as 0 and print as N/A.
    const int32_t s = seconds < 0 ? 0 : seconds;
    // Example: 90061 seconds is 1 day, 1 hour, 1 minute and 1 second and prints "1d 1h 1m 1s". The
    // largest unit present picks the format, so larger units that are zero are left out.
    const int32_t weeks = s / 604800, days = (s / 86400) % 7, hours = (s / 3600) % 24, minutes = (s / 60) % 60,
                  rest = s % 60;
    char text[80];
    if (s >= 604800)
        String_Print(text, sizeof(text), "%dw %dd %dh %dm %ds", weeks, days, hours, minutes, rest);
    else if (s >= 86400)
        String_Print(text, sizeof(text), "%dd %dh %dm %ds", days, hours, minutes, rest);
    else if (s >= 3600)
        String_Print(text, sizeof(text), "%dh %dm %ds", hours, minutes, rest);
    else if (s >= 60)
        String_Print(text, sizeof(text), "%dm %ds", minutes, rest);
    else if (s > 0)
        String_Print(text, sizeof(text), "%ds", rest);
    else
        String_Print(text, sizeof(text), "N/A");
    // CopyName's result: 0 when the text does not fit.
    return CopyName(buffer, size, text);
}

int64_t DNS_PrintResource(DNS* dns, DNSResource* resource) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    ASSERT_POINTER(resource);
    char text[DNS_TEXT_MAX + 1];
    // Text cut short for long data does not stop the print; the result is ignored.
    DNS_ResourceGetString(dns, resource, text, sizeof(text));
    Log_Debug("  Domain   = %s\n", resource->Name);
    Log_Debug("  Type     = %d (%s)\n", (int32_t)resource->Type, DNS_TranslateResourceType(resource->Type));
    Log_Debug("  Class    = %d (%s)\n", (int32_t)resource->Class, DNS_TranslateResourceClass(resource->Class));
    Log_Debug("  TTL      = %d\n", (int32_t)resource->TTL);
    // Shows both the stored length and the length on the wire.
    Log_Debug("  RDLength = %d (%d) /"
              " %s\n",
              (int32_t)resource->DataLength, (int32_t)resource->WireLength, text);
    Log_Debug("\n");
    return 1;
}

int64_t DNS_Print(DNS* dns) {
    CLASS_CHECK(dns, DNS_CLASS_ID);
    // Prints the header fields with their table names, then each section.
    Log_Debug("ID         = %d\n", (int32_t)dns->ID);
    Log_Debug("QR         = %d (%s)\n", (int32_t)dns->QR, DNS_TranslateHeaderQR(dns->QR));
    Log_Debug("Opcode     = %d (%s)\n", (int32_t)dns->Opcode, DNS_TranslateHeaderOpcode(dns->Opcode));
    Log_Debug("AA         = %d (%s)\n", (int32_t)dns->AA, DNS_TranslateHeaderAA(dns->AA));
    Log_Debug("TC         = %d (%s)\n", (int32_t)dns->TC, DNS_TranslateHeaderTC(dns->TC));
    Log_Debug("RD         = %d (%s)\n", (int32_t)dns->RD, DNS_TranslateHeaderRD(dns->RD));
    Log_Debug("RA         = %d (%s)\n", (int32_t)dns->RA, DNS_TranslateHeaderRA(dns->RA));
    // Z has no table to name its values.
    Log_Debug("Z          = %d (Unknown)\n", (int32_t)dns->Z);
    Log_Debug("RCODE      = %d (%s)\n", (int32_t)dns->RCODE, DNS_TranslateHeaderRCODE(dns->RCODE));
    Log_Debug("QDCount    = %d (Question Count)\n", (int32_t)dns->QDCount);
    Log_Debug("ANCount    = %d (Resource Count)\n", (int32_t)dns->ANCount);
    Log_Debug("NSCount    = %d (Nameserver Count)\n", (int32_t)dns->NSCount);
    Log_Debug("ARCount    = %d (Additional Resource Count)\n", (int32_t)dns->ARCount);
    // Questions are numbered from 1.
    int32_t number = 1;
    for (DNSQuestion* q = dns->QuestionHead; q; q = q->Next, number++) {
        Log_Debug("Question List %d:\n", number);
        Log_Debug("  Domain   = %s\n", q->Name);
        Log_Debug("  QType    = %d (%s)\n", (int32_t)q->Type, DNS_TranslateQuestionType(q->Type));
        Log_Debug("  QClass   = 0x%.4X (%s)\n", (int32_t)q->Class, DNS_TranslateQuestionClass(q->Class));
    }
    // Sections are printed in wire order.
    PrintList(dns, &dns->Answers, "Answer List %d:\n");
    PrintList(dns, &dns->NameServers, "Name Server List %d:\n");
    PrintList(dns, &dns->Additional, "Additional Records %d:\n");
    Log_Debug("\n");
    return 1;
}

const char* DNS_TranslateResourceType(int32_t value) {
    // Each Translate wrapper passes one table, and a value that is not listed gives the table's
    // first name: opcode 5 gives "Unknown" and RCODE 9 gives "Reserved".
    return Translate(DNS_ResourceTypeStringTable, value);
}
const char* DNS_TranslateResourceClass(int32_t value) {
    return Translate(DNS_ResourceClassStringTable, value);
}
const char* DNS_TranslateQuestionType(int32_t value) {
    return Translate(DNS_QuestionTypeStringTable, value);
}
const char* DNS_TranslateQuestionClass(int32_t value) {
    return Translate(DNS_QuestionClassStringTable, value);
}
const char* DNS_TranslateHeaderQR(int32_t value) {
    return Translate(DNS_HeaderQRStringTable, value);
}
const char* DNS_TranslateHeaderOpcode(int32_t value) {
    return Translate(DNS_HeaderOpcodeStringTable, value);
}
const char* DNS_TranslateHeaderAA(int32_t value) {
    return Translate(DNS_HeaderAAStringTable, value);
}
const char* DNS_TranslateHeaderTC(int32_t value) {
    return Translate(DNS_HeaderTCStringTable, value);
}
const char* DNS_TranslateHeaderRD(int32_t value) {
    return Translate(DNS_HeaderRDStringTable, value);
}
const char* DNS_TranslateHeaderRA(int32_t value) {
    return Translate(DNS_HeaderRAStringTable, value);
}
const char* DNS_TranslateHeaderRCODE(int32_t value) {
    return Translate(DNS_HeaderRCODEStringTable, value);
}

namespace dns_internal {

uint64_t CompressionSteps() {
    // Total work counted by the compression search on the calling thread, since the counter is
    // thread_local and never reset here. The difference taken around one encode shows that
    // encode's cost.
    return CompressionWork;
}

} // namespace dns_internal
