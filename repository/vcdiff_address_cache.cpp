// The address cache of COPY instructions: decoding by mode and recording every address.
#include "repository/vcdiff_address_cache.h"

#include <cstring>

#include "core/runtime/debug.h"
#include "repository/vcdiff_integer.h"

int64_t AddressCache_Reset(AddressCache* cache, const uint8_t* section, uint32_t length) {
    ASSERT_POINTER(cache);
    memset(cache->Near, 0, sizeof(cache->Near));
    memset(cache->Same, 0, sizeof(cache->Same));
    cache->NextNear = 0;
    cache->Section = section;
    // With a null section the length is forced to 0, so any same-mode decode fails straight away
    // instead of reading through the pointer.
    cache->Length = section ? length : 0;
    cache->Position = 0;
    return 1;
}

int64_t AddressCache_Decode(AddressCache* cache, uint16_t mode, uint64_t here, uint64_t* address) {
    ASSERT_POINTER(cache);
    ASSERT_POINTER(address);
    *address = 0;
    constexpr uint16_t kNearFirst = 2;
    constexpr uint16_t kSameFirst = kNearFirst + ADDRESS_CACHE_NEAR_SIZE;
    uint64_t value = 0;
    uint64_t result = 0;
    if (mode >= kSameFirst) {
        if (mode > AddressCache_DefaultLastMode() || cache->Position >= cache->Length) return 0;
        // A same mode reads a single byte as the slot within its 256-entry block; for example,
        // mode 7 with byte 5 reads Same[261].
        result = cache->Same[(mode - kSameFirst) * 256u + cache->Section[cache->Position++]];
    } else {
        if (!VCDiffInteger_Read64(cache->Section, cache->Length, &cache->Position, &value)) return 0;
        if (mode == 0) {
            result = value;
        } else if (mode == 1) {
            // Counted back from the current position: never before the start of the address space.
            if (value > here) return 0;
            // For example, here 100 and value 30 give address 70.
            result = here - value;
        } else {
            const uint64_t base = cache->Near[mode - kNearFirst];
            if (value > UINT64_MAX - base) return 0;
            result = base + value;
        }
    }
    // Every decoded address, whatever its mode, is recorded: Near works as a ring of four, and
    // Same is keyed by address modulo 768, so address 1000 goes to slot 232.
    cache->Near[cache->NextNear] = result;
    cache->NextNear = (cache->NextNear + 1) % ADDRESS_CACHE_NEAR_SIZE;
    cache->Same[result % ADDRESS_CACHE_SAME_SLOTS] = result;
    *address = result;
    return 1;
}
