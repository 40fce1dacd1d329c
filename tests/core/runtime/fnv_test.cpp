#include "core/runtime/fnv.h"

#include <gtest/gtest.h>

#include <cstring>

// Known answers of the FNV-1a reference (the texts without their NUL). The 64-bit values are kept
// in files written by earlier versions, so any change here breaks reading them back.
TEST(Fnv, KnownAnswers) {
    struct Row {
        const char* Text;
        uint64_t Hash64;
        uint32_t Hash32;
    };
    const Row rows[] = {
        {"", 0xcbf29ce484222325ull, 0x811c9dc5u},
        {"a", 0xaf63dc4c8601ec8cull, 0xe40c292cu},
        {"foobar", 0x85944171f73967e8ull, 0xbf9cf968u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(Fnv_Text(row.Text), row.Hash64);
        EXPECT_EQ(Fnv_Bytes(row.Text, strlen(row.Text)), row.Hash64);
        uint32_t h = kFnv32Start;
        for (const char* p = row.Text; *p; p++) h = Fnv32_Step(h, (uint8_t)*p);
        EXPECT_EQ(h, row.Hash32);
    }
}

// A hash taken in parts, each started from the last, is the hash of the whole; bytes past a NUL count.
TEST(Fnv, PartsChainAndBytesPassNul) {
    EXPECT_EQ(Fnv_Text("bar", Fnv_Text("foo")), Fnv_Text("foobar"));
    EXPECT_EQ(Fnv_Bytes("bar", 3, Fnv_Bytes("foo", 3)), Fnv_Text("foobar"));
    EXPECT_NE(Fnv_Bytes("a\0b", 3), Fnv_Text("a"));
    EXPECT_EQ(Fnv_Bytes("a\0b", 3), Fnv_Step(Fnv_Step(Fnv_Text("a"), 0), 'b'));
}
