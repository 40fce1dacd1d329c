// The default instruction code table.
#include "repository/vcdiff_code_table.h"

const CodeTable* CodeTable_Default() {
    // A static local is filled once by the lambda, and C++ makes that first initialisation
    // thread-safe.
    static const CodeTable table = [] {
        CodeTable t{};
        auto set = [&t](uint32_t opcode, CodeTableInstruction first, CodeTableInstruction second) {
            t.Entries[opcode][0] = first;
            t.Entries[opcode][1] = second;
        };
        const CodeTableInstruction noop = {VCDIFF_NOOP, 0, 0};
        uint32_t opcode = 0;
        set(opcode++, {VCDIFF_RUN, 0, 0}, noop);
        for (uint16_t size = 0; size <= 17; size++) set(opcode++, {VCDIFF_ADD, size, 0}, noop);
        for (uint16_t mode = 0; mode <= 8; mode++) {
            set(opcode++, {VCDIFF_COPY, 0, mode}, noop);
            for (uint16_t size = 4; size <= 18; size++) set(opcode++, {VCDIFF_COPY, size, mode}, noop);
        }
        // Opcodes 163 to 234 pair an ADD with a COPY for modes 0 to 5, 235 to 246 do the same for
        // modes 6 to 8, and 247 to 255 pair a COPY with an ADD of size 1, which fills all 256
        // entries.
        for (uint16_t mode = 0; mode <= 5; mode++)
            for (uint16_t add = 1; add <= 4; add++)
                for (uint16_t copy = 4; copy <= 6; copy++)
                    set(opcode++, {VCDIFF_ADD, add, 0}, {VCDIFF_COPY, copy, mode});
        for (uint16_t mode = 6; mode <= 8; mode++)
            for (uint16_t add = 1; add <= 4; add++) set(opcode++, {VCDIFF_ADD, add, 0}, {VCDIFF_COPY, 4, mode});
        for (uint16_t mode = 0; mode <= 8; mode++) set(opcode++, {VCDIFF_COPY, 4, mode}, {VCDIFF_ADD, 1, 0});
        return t;
    }();
    return &table;
}
