// The instruction code table of the delta format (the standard default table).
#pragma once

#include <cstdint>

enum : uint16_t {
    VCDIFF_NOOP = 0,
    VCDIFF_ADD = 1,
    VCDIFF_RUN = 2,
    VCDIFF_COPY = 3,
};

// One instruction of an entry; a size of 0 (other than for NOOP) means that the size follows the
// opcode in the instructions section.
struct CodeTableInstruction {
    uint16_t Type;
    uint16_t Size;
    uint16_t Mode;
};

// Public so that the decoder reads entries in place on its hot path.
struct CodeTable {
    CodeTableInstruction Entries[256][2];
};

// The default table, filled on first use and never changed.
const CodeTable* CodeTable_Default();
