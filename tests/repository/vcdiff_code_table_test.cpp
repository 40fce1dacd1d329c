/*
 * Checks boundary opcodes of the default VCDIFF code table. Each case gives an opcode and the
 * expected type, size and mode of its first and second instruction. Opcodes that hold a single
 * instruction expect NOOP as the second.
 */
#include "repository/vcdiff_code_table.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using Instruction = std::tuple<uint16_t, uint16_t, uint16_t>;

// Returns half `which` (0 first, 1 second) of an opcode's entry as a tuple, so EXPECT_EQ compares
// type, size and mode together and prints all three on failure.
Instruction Get(uint32_t opcode, uint32_t which) {
    const CodeTableInstruction& in = CodeTable_Default()->Entries[opcode][which];
    return {in.Type, in.Size, in.Mode};
}

// Boundaries of the default code table, RFC 3284 section 5.6.
TEST(Tables, DefaultTableBoundaries) {
    const Instruction noop{VCDIFF_NOOP, 0, 0};
    const struct {
        uint32_t Opcode;
        Instruction First, Second;
    } cases[] = {
        {0, {VCDIFF_RUN, 0, 0}, noop},
        {1, {VCDIFF_ADD, 0, 0}, noop},
        {18, {VCDIFF_ADD, 17, 0}, noop},
        {19, {VCDIFF_COPY, 0, 0}, noop},
        {35, {VCDIFF_COPY, 0, 1}, noop},
        {162, {VCDIFF_COPY, 18, 8}, noop},
        {163, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 0}},
        {166, {VCDIFF_ADD, 2, 0}, {VCDIFF_COPY, 4, 0}},
        {234, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 6, 5}},
        {235, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 6}},
        {246, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 4, 8}},
        {247, {VCDIFF_COPY, 4, 0}, {VCDIFF_ADD, 1, 0}},
        {255, {VCDIFF_COPY, 4, 8}, {VCDIFF_ADD, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(c.Opcode, 0), c.First) << c.Opcode;
        EXPECT_EQ(Get(c.Opcode, 1), c.Second) << c.Opcode;
    }
}

} // namespace
