#include "core/platform/zip_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void Put(std::string& out, uint64_t value, int32_t bytes) {
    for (int32_t i = 0; i < bytes; i++) out += (char)(value >> (8 * i));
}

struct Item {
    std::string Name, Extra, Comment;
};

// A record whose numeric fields are all distinct, derived from its place, so that a field read
// from the wrong offset shows.
std::string Record(const Item& item, uint32_t i) {
    std::string r;
    Put(r, 0x02014b50, 4), Put(r, 0x0314 + i, 2), Put(r, 20 + i, 2), Put(r, 0x0800 + i, 2), Put(r, 8 + i, 2);
    Put(r, 0x6000 + i, 2), Put(r, 0x5a00 + i, 2), Put(r, 0xcafe0000u + i, 4), Put(r, 1000 + i, 4);
    Put(r, 3000 + i, 4), Put(r, item.Name.size(), 2), Put(r, item.Extra.size(), 2), Put(r, item.Comment.size(), 2);
    Put(r, 0, 2), Put(r, 1, 2), Put(r, 0x81a40000u + i, 4), Put(r, 0x10000 * i + 7, 4);
    return r + item.Name + item.Extra + item.Comment;
}

std::string Directory(const std::vector<Item>& items) {
    std::string d;
    for (uint32_t i = 0; i < items.size(); i++) d += Record(items[i], i);
    return d;
}

// The archive file: the directory at offset kStart behind other bytes, and bytes after it that a
// walk must never read. Reads are logged; one may be made to fail.
constexpr int64_t kStart = 1000;
struct File {
    std::string Bytes;
    uint64_t Length = 0;
    std::vector<std::pair<int64_t, uint32_t>> Reads;
    int32_t FailAt = -1;
};

int32_t ReadFile(void* user, int64_t offset, void* buffer, uint32_t size) {
    File* f = static_cast<File*>(user);
    const int32_t index = (int32_t)f->Reads.size();
    f->Reads.push_back({offset, size});
    EXPECT_GE(offset, kStart);
    EXPECT_LE(offset + (int64_t)size, kStart + (int64_t)f->Length) << "read past the directory";
    if (index == f->FailAt || offset + (int64_t)size > (int64_t)f->Bytes.size()) return 0;
    memcpy(buffer, f->Bytes.data() + offset, size);
    return 1;
}

struct Walked {
    std::vector<ZipDirectoryRecord> Records;
    std::vector<std::string> Names, Extras;
    int32_t End = 1;
};

// Walks `length` bytes of the directory in a buffer of `capacity` bytes.
Walked Walk(File& f, const std::string& directory, uint64_t length, uint32_t capacity) {
    f.Bytes = std::string(kStart, 'x') + directory + std::string(200, 'y');
    f.Length = length;
    f.Reads.clear();
    std::vector<uint8_t> buffer(capacity);
    ZipDirectoryWalk walk;
    ZipDirectory_Begin(&walk, kStart, length, buffer.data(), capacity, ReadFile, &f);
    Walked out;
    ZipDirectoryRecord record;
    while ((out.End = ZipDirectory_Next(&walk, &record)) == 1) {
        EXPECT_GE(record.Name, buffer.data());
        EXPECT_LE(record.Extra + record.ExtraLength, buffer.data() + capacity);
        out.Records.push_back(record);
        out.Names.emplace_back((const char*)record.Name, record.NameLength);
        out.Extras.emplace_back((const char*)record.Extra, record.ExtraLength);
        if (out.Records.size() > length / ZIP_DIRECTORY_FIXED) break;
    }
    return out;
}

const std::vector<Item> kItems = {
    {"a.txt", "", ""},
    {"folder/", std::string("\x01\x00\x08\x00\x11\x22\x33\x44\x55\x66\x77\x88", 12), "a comment"},
    {std::string(300, 'n'), std::string(500, 'e'), std::string(700, 'c')},
    {"last", "", ""},
};

} // namespace

// Every field of a known layout, at its offset, and the records' places and lengths.
TEST(ZipDirectory, KnownLayoutGivesEveryField) {
    File f;
    const std::string directory = Directory(kItems);
    const Walked w = Walk(f, directory, directory.size(), ZIP_DIRECTORY_RECORD_MAX);
    ASSERT_EQ(w.End, 0);
    ASSERT_EQ(w.Records.size(), 4u);
    const ZipDirectoryRecord& r = w.Records[1];
    EXPECT_EQ(r.At, 46u + 5);
    EXPECT_EQ(r.Length, 46u + 7 + 12 + 9);
    EXPECT_EQ(r.MadeBy, 0x0315);
    EXPECT_EQ(r.Needed, 21);
    EXPECT_EQ(r.Flag, 0x0801);
    EXPECT_EQ(r.Method, 9);
    EXPECT_EQ(r.Time, 0x6001);
    EXPECT_EQ(r.Date, 0x5a01);
    EXPECT_EQ(r.Crc, 0xcafe0001u);
    EXPECT_EQ(r.Compressed, 1001u);
    EXPECT_EQ(r.Size, 3001u);
    EXPECT_EQ(r.External, 0x81a40001u);
    EXPECT_EQ(r.Offset, 0x10007u);
    EXPECT_EQ(w.Names[1], "folder/");
    EXPECT_EQ(w.Extras[1], kItems[1].Extra);
    EXPECT_EQ(w.Records[3].At, directory.size() - 50);
    EXPECT_EQ(w.Names[2], kItems[2].Name);
    EXPECT_EQ(w.Extras[2], kItems[2].Extra);
    // One read of the whole directory.
    ASSERT_EQ(f.Reads.size(), 1u);
    EXPECT_EQ(f.Reads[0], std::make_pair(kStart, (uint32_t)directory.size()));
}

// A buffer smaller than the directory: every buffer size from a record's fixed part up gives the
// same records (or refuses the first that does not fit), and reads each byte once, in order.
TEST(ZipDirectory, AnyBufferReadsEachByteOnce) {
    File f;
    const std::string directory = Directory(kItems);
    const Walked whole = Walk(f, directory, directory.size(), ZIP_DIRECTORY_RECORD_MAX);
    for (uint32_t capacity = ZIP_DIRECTORY_FIXED; capacity <= directory.size() + 1; capacity++) {
        SCOPED_TRACE(capacity);
        const Walked w = Walk(f, directory, directory.size(), capacity);
        size_t fits = 0;
        while (fits < kItems.size() && 46 + kItems[fits].Name.size() + kItems[fits].Extra.size() <= capacity) fits++;
        ASSERT_EQ(w.Records.size(), fits);
        EXPECT_EQ(w.End, fits == kItems.size() ? 0 : -1);
        for (size_t i = 0; i < fits; i++) {
            EXPECT_EQ(w.Names[i], whole.Names[i]);
            EXPECT_EQ(w.Extras[i], whole.Extras[i]);
            EXPECT_EQ(w.Records[i].Crc, whole.Records[i].Crc);
        }
        // A comment the buffer does not reach is skipped, never read.
        int64_t next = kStart;
        for (const auto& [offset, size] : f.Reads) {
            EXPECT_GE(offset, next);
            next = offset + size;
        }
        if (fits == kItems.size()) {
            EXPECT_EQ(next, kStart + (int64_t)directory.size());
        }
    }
}

// A directory cut at every length: the records wholly before the cut, then the end when the cut
// falls between records, else a refusal; nothing past the cut is read.
TEST(ZipDirectory, CutAnywhereIsRefusedWithoutReadingPast) {
    File f;
    const std::string directory = Directory(kItems);
    std::vector<uint64_t> ends;
    for (uint64_t at = 0, i = 0; i < kItems.size(); i++) ends.push_back(at += Record(kItems[i], (uint32_t)i).size());
    for (const uint32_t capacity : {(uint32_t)ZIP_DIRECTORY_RECORD_MAX, 1300u}) {
        for (uint64_t cut = 0; cut <= directory.size(); cut++) {
            SCOPED_TRACE(std::to_string(capacity) + " cut at " + std::to_string(cut));
            const Walked w = Walk(f, directory, cut, capacity);
            size_t whole = 0;
            while (whole < ends.size() && ends[whole] <= cut) whole++;
            EXPECT_EQ(w.Records.size(), whole);
            const bool boundary = cut == 0 || (whole > 0 && ends[whole - 1] == cut);
            EXPECT_EQ(w.End, boundary ? 0 : -1);
        }
    }
}

// Lengths that lie: each of a record's name, extra and comment lengths made to reach past the
// directory's end by one byte and by the most a field holds; a wrong signature; a length of a
// record's own bytes too short for its fixed part. Each is refused at that record, the records
// before it given whole.
TEST(ZipDirectory, LyingRecordsAreRefusedAtTheirPlace) {
    File f;
    const std::string directory = Directory(kItems);
    uint64_t at = 0;
    for (uint32_t i = 0; i < kItems.size(); i++) {
        const uint64_t size = Record(kItems[i], i).size(), after = directory.size() - at - size;
        for (const uint32_t field : {28u, 30u, 32u}) {
            const uint32_t own = (uint8_t)directory[at + field] | (uint8_t)directory[at + field + 1] << 8;
            for (const uint64_t lie : {own + after + 1, (uint64_t)0xffff}) {
                if (lie > 0xffff || lie <= own + after) continue;
                std::string bad = directory;
                bad[at + field] = (char)(lie & 0xff);
                bad[at + field + 1] = (char)(lie >> 8);
                const Walked w = Walk(f, bad, bad.size(), ZIP_DIRECTORY_RECORD_MAX);
                EXPECT_EQ(w.Records.size(), i) << "field " << field << " record " << i;
                EXPECT_EQ(w.End, -1);
            }
        }
        std::string bad = directory;
        bad[at + 3] = 0x03;
        const Walked w = Walk(f, bad, bad.size(), ZIP_DIRECTORY_RECORD_MAX);
        EXPECT_EQ(w.Records.size(), i);
        EXPECT_EQ(w.End, -1);
        at += size;
    }
}

// A digital signature record closes the directory only where its length fills the rest of it.
TEST(ZipDirectory, DigitalSignatureClosesOnlyAtTheEnd) {
    File f;
    std::string closing;
    Put(closing, 0x05054b50, 4), Put(closing, 3, 2);
    closing += "sig";
    const std::string directory = Directory(kItems);
    Walked w = Walk(f, directory + closing, directory.size() + closing.size(), ZIP_DIRECTORY_RECORD_MAX);
    EXPECT_EQ(w.Records.size(), 4u);
    EXPECT_EQ(w.End, 0);
    w = Walk(f, directory + closing + "x", directory.size() + closing.size() + 1, ZIP_DIRECTORY_RECORD_MAX);
    EXPECT_EQ(w.Records.size(), 4u);
    EXPECT_EQ(w.End, -1);
    w = Walk(f, closing + directory, directory.size() + closing.size(), ZIP_DIRECTORY_RECORD_MAX);
    EXPECT_EQ(w.Records.size(), 0u);
    EXPECT_EQ(w.End, -1);
}

// A read failing, each in turn, with a buffer that takes several: the walk is refused there, and
// every record given before it is whole.
TEST(ZipDirectory, FailedReadIsRefused) {
    File f;
    const std::string directory = Directory(kItems);
    const Walked whole = Walk(f, directory, directory.size(), 1300);
    const size_t reads = f.Reads.size();
    ASSERT_GE(reads, 2u);
    for (size_t fail = 0; fail < reads; fail++) {
        f.FailAt = (int32_t)fail;
        const Walked w = Walk(f, directory, directory.size(), 1300);
        EXPECT_EQ(w.End, -1);
        EXPECT_LT(w.Records.size(), whole.Records.size());
        for (size_t i = 0; i < w.Records.size(); i++) EXPECT_EQ(w.Names[i], whole.Names[i]);
    }
}
