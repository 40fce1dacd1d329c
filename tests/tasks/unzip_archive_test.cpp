// Extraction straight through Unzip_Extract over archives built here byte by byte: a central
// directory in any order is read about once and extracts byte-exact, and entries that overlap
// (one local entry named twice, ranges that cross, a range into the directory) refuse the
// archive before anything is written, naming the archive and the entries; and generated archives
// over an installed tree extract whole or leave it as it was.
#include "tasks/unzip_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/linux/platform_user_mode.h"
#include "core/platform/zip_file.h"
#include "tasks/linux/unzip_task_os.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

struct Item {
    std::string Name;
    std::string Data;
    bool Deflate;
};

void Put(std::string& out, uint64_t value, int32_t bytes) {
    for (int32_t i = 0; i < bytes; i++) out += (char)(value >> (8 * i));
}

std::string Deflated(const std::string& data) {
    z_stream s = {};
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = (Bytef*)data.data();
    s.avail_in = (uInt)data.size();
    s.next_out = (Bytef*)out.data();
    s.avail_out = (uInt)out.size();
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A directory record as the generator writes it, before it is laid out.
struct Record {
    std::string Name;
    uint32_t Crc, Compressed, Size, Offset;
    uint16_t Method;
};

// The items' local entries in the order given, then their directory records in `order` (indexes
// into the items), then the end record. `edit` may change the records before they are written.
std::string Build(const std::vector<Item>& items, const std::vector<size_t>& order,
                  const std::function<void(std::vector<Record>&)>& edit = nullptr, const std::string& prefix = "") {
    std::string out = prefix;
    std::vector<Record> made;
    for (const Item& item : items) {
        const std::string body = item.Deflate ? Deflated(item.Data) : item.Data;
        Record r = {item.Name, (uint32_t)crc32(0, (const Bytef*)item.Data.data(), (uInt)item.Data.size()),
                    (uint32_t)body.size(), (uint32_t)item.Data.size(), (uint32_t)(out.size() - prefix.size()),
                    (uint16_t)(item.Deflate ? Z_DEFLATED : 0)};
        Put(out, 0x04034b50, 4), Put(out, 20, 2), Put(out, 0, 2), Put(out, r.Method, 2);
        Put(out, 0x58210000, 4), Put(out, r.Crc, 4), Put(out, r.Compressed, 4), Put(out, r.Size, 4);
        Put(out, r.Name.size(), 2), Put(out, 0, 2);
        out += r.Name + body;
        made.push_back(r);
    }
    std::vector<Record> records;
    for (size_t i : order) records.push_back(made[i]);
    if (edit) edit(records);
    const size_t start = out.size();
    for (const Record& r : records) {
        Put(out, 0x02014b50, 4), Put(out, 20, 2), Put(out, 20, 2), Put(out, 0, 2), Put(out, r.Method, 2);
        Put(out, 0x58210000, 4), Put(out, r.Crc, 4), Put(out, r.Compressed, 4), Put(out, r.Size, 4);
        Put(out, r.Name.size(), 2), Put(out, 0, 2), Put(out, 0, 2), Put(out, 0, 2), Put(out, 0, 2);
        Put(out, 0, 4), Put(out, r.Offset, 4);
        out += r.Name;
    }
    Put(out, 0x06054b50, 4), Put(out, 0, 4), Put(out, records.size(), 2), Put(out, records.size(), 2);
    Put(out, out.size() - start - 12, 4), Put(out, start - prefix.size(), 4), Put(out, 0, 2);
    return out;
}

// Orders of the directory: the files' own, reversed, and first, last, second, second to last...
std::vector<size_t> Order(size_t count, int32_t kind) {
    std::vector<size_t> order;
    for (size_t i = 0; i < count; i++)
        order.push_back(kind == 0 ? i : kind == 1 ? count - 1 - i : i % 2 ? count - 1 - i / 2 : i / 2);
    return order;
}

std::string Sample(size_t size, uint32_t seed) {
    std::string out;
    uint32_t state = seed * 2654435761u + 7;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out += (state >> 20) % 4 ? (char)('a' + (state >> 24) % 26) : (char)(state >> 13);
    }
    return out;
}

size_t CountTree(const std::string& root) {
    size_t count = 0;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            count += 1 + (e->d_type == DT_DIR ? CountTree(root + "/" + e->d_name) : 0);
        }
        closedir(d);
    }
    return count;
}

struct Outcome {
    const char* Error;
    std::vector<std::string> Lines;
    uint64_t Read;
};

int64_t Collect(void* user, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<Outcome*>(user)->Lines.push_back(line);
    return 1;
}

Outcome Extract(const std::string& archive, const std::string& out, const char* pattern = "*",
                const char* password = "") {
    Outcome run = {nullptr, {}, 0};
    UnzipJob job = {archive.c_str(), pattern, out.c_str(), password, &run, nullptr, nullptr, Collect, nullptr, 0};
    uint64_t before = 0, after = 0;
    ZipFile_GetReadTotals(&before, nullptr);
    run.Error = Unzip_Extract(&job);
    ZipFile_GetReadTotals(&after, nullptr);
    run.Read = after - before;
    return run;
}

// Every order of the directory, over small entries (the directory is as large as the data) and
// over entries of a few KiB: extracted byte-exact, the file read less than twice, the directory once.
TEST(UnzipArchive, AnyOrderOfTheDirectoryIsReadAboutOnce) {
    TempDir dir;
    struct Shape {
        const char* name;
        size_t count, least, spread;
    } shapes[] = {{"small", 2500, 0, 40}, {"few KiB", 300, 200, 3000}};
    for (const Shape& shape : shapes) {
        std::vector<Item> items;
        for (size_t i = 0; i < shape.count; i++)
            items.push_back({"folder" + std::to_string(i % 7) + "/a-rather-long-entry-name-" + std::to_string(i),
                             Sample(shape.least + i * 7919 % (shape.spread + 1), (uint32_t)i), i % 3 != 0});
        for (int32_t kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(std::string(shape.name) + " order " + std::to_string(kind));
            const std::string archive = dir.file("a.zip"), out = dir.file("out" + std::to_string(kind));
            const std::string bytes = Build(items, Order(items.size(), kind));
            ASSERT_TRUE(WriteText(archive, bytes));
            const Outcome run = Extract(archive, out);
            ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
            EXPECT_LE(run.Read, 2 * bytes.size());
            // Each byte once, the local headers once more when the archive is arranged, and the
            // end of the file in a window of its own: the directory is not read again.
            EXPECT_LE(run.Read, bytes.size() + 30 * items.size() + 2 * 65536);
            for (const Item& item : items) ASSERT_TRUE(ReadFile(out + "/" + item.Name) == item.Data) << item.Name;
        }
    }
}

// Entries that share bytes refuse the archive before anything is written, naming the archive and
// the entries; the same archive unchanged (also behind a prefix) extracts whole.
// An entry that inflates past its declared size, or whose file a later entry writes, is not kept.
TEST(UnzipArchive, OverlappingEntriesRefuseTheArchiveBeforeAnyWrite) {
    TempDir dir;
    const std::vector<Item> items = {{"a.txt", Sample(100, 1), false},
                                     {"b.bin", Sample(3000, 2), true},
                                     {"c.txt", Sample(50, 3), false},
                                     {"d.txt", Sample(900, 4), true}};
    using Edit = std::function<void(std::vector<Record>&)>;
    auto add = [](const char* name, uint32_t offset, int32_t size) {
        return [=](std::vector<Record>& r) { r.push_back({name, 0, (uint32_t)size, (uint32_t)size, offset, 0}); };
    };
    // Where the directory starts when the records are as written.
    const uint32_t directory = (uint32_t)Build(items, {}).size() - 22;
    std::vector<Record> plain;
    Build(items, Order(4, 0), [&](std::vector<Record>& r) { plain = r; });
    const uint32_t inB = plain[1].Offset + 40;
    struct Case {
        const char* name;
        Edit edit;
        const char* line; // "%s" stands for the archive; null: extracts
        size_t kept;      // entries written
        // Added to one byte of one local header: the entry (-1: none), the byte's place in the header.
        int32_t local, at, delta;
    } cases[] = {
        {"as written", nullptr, nullptr, 4, -1, 0, 0},
        {"one local entry named twice", [](std::vector<Record>& r) { r.push_back(r[1]), r.back().Name = "twin"; },
         "Refusing archive %s: entry twin overlaps entry b.bin", 0, -1, 0, 0},
        {"twice, the copy first", [](std::vector<Record>& r) { r.insert(r.begin(), r[2]), r[0].Name = "copy"; },
         "Refusing archive %s: entry c.txt overlaps entry copy", 0, -1, 0, 0},
        {"data into the next entry", [](std::vector<Record>& r) { r[1].Compressed += 1; },
         "Refusing archive %s: entry c.txt overlaps entry b.bin", 0, -1, 0, 0},
        {"an entry inside another's data", add("inner", inB, 10), "Refusing archive %s: entry inner overlaps entry b.bin", 0, -1, 0, 0},
        {"data into the directory", [](std::vector<Record>& r) { r[3].Compressed += 1; },
         "Refusing archive %s: entry d.txt overlaps its central directory", 0, -1, 0, 0},
        {"an entry at the directory", add("late", directory, 0),
         "Refusing archive %s: entry late overlaps its central directory", 0, -1, 0, 0},
        {"larger than its record declares", [](std::vector<Record>& r) { r[1].Size -= 1; },
         "Refusing archive %s: entry b.bin: its local header disagrees with its record", 0, -1, 0, 0},
        {"larger than its record and local header declare", [](std::vector<Record>& r) { r[1].Size -= 1; },
         "Failed to extract b.bin", 0, 1, 22, -1},
        {"one name twice, the later entry first in the file",
         [](std::vector<Record>& r) { std::swap(r[0], r[2]), r[2].Name = "c.txt"; }, nullptr, 3, -1, 0, 0},
        {"a local extra field into the next entry", nullptr, "Refusing archive %s: entry c.txt overlaps entry b.bin", 0, 1, 28, 10},
    };
    for (const std::string& prefix : {std::string(), std::string(777, 'p')}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (prefix.empty() ? "" : ", behind a prefix"));
            const std::string archive = dir.file("o.zip"), box = dir.file("box"), out = box + "/out";
            std::string bytes = Build(items, Order(4, 0), c.edit, prefix);
            if (c.local >= 0) bytes[prefix.size() + plain[c.local].Offset + c.at] += (char)c.delta;
            ASSERT_TRUE(WriteText(archive, bytes));
            ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
            const Outcome run = Extract(archive, out);
            char line[512] = "";
            if (c.line) snprintf(line, sizeof(line), c.line, archive.c_str());
            EXPECT_STREQ(run.Error, c.line ? "Unzip_Error_Extract" : nullptr);
            EXPECT_EQ(run.Lines, c.line ? std::vector<std::string>{line} : std::vector<std::string>{});
            EXPECT_EQ(CountTree(box), c.kept ? c.kept + 1 : 0);
            if (!c.line && c.kept == 3) {
                EXPECT_TRUE(ReadFile(out + "/c.txt") == items[0].Data);
            } else if (!c.line) {
                for (const Item& item : items) EXPECT_TRUE(ReadFile(out + "/" + item.Name) == item.Data) << item.Name;
            }
            ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
        }
    }
}

// ---- Archives laid out as the format allows: zip64 fields, data descriptors, counts, end records --

// One entry as the layout generator writes it. Its data is `Data`, or `Zeros` zero bytes left as
// a hole of a sparse file (stored, never deflated).
struct Piece {
    std::string Name, Data;
    uint64_t Zeros = 0;
    bool Deflate = false;
    bool Zip64 = false;      // the directory record's sizes and offset in its zip64 field
    bool Zip64Local = false; // the local header's sizes in its zip64 field
    bool Descriptor = false; // CRC and sizes after the data (8-byte sizes with Zip64Local)
    std::string LocalExtra;  // more local extra field
};

Piece Named(const std::string& name, const std::string& data) {
    Piece p;
    p.Name = name, p.Data = data;
    return p;
}

struct Made {
    std::string Local, Central; // a local header (without data) and a directory record
    std::string Body;
    uint64_t Size = 0, Compressed = 0;
    uint32_t Crc = 0;
};

uint32_t ZerosCrc(uint64_t count) {
    static const std::string block(1 << 20, '\0');
    const uint32_t one = (uint32_t)crc32(0, (const Bytef*)block.data(), (uInt)block.size());
    uint32_t crc = 0;
    for (; count >= block.size(); count -= block.size()) crc = (uint32_t)crc32_combine64(crc, one, (z_off64_t)block.size());
    return (uint32_t)crc32_combine64(crc, (uint32_t)crc32(0, (const Bytef*)block.data(), (uInt)count), (z_off64_t)count);
}

// The entry's local header and directory record, its local header at archive offset `offset`.
Made Make(const Piece& p, uint64_t offset) {
    Made m;
    m.Body = p.Zeros ? std::string() : p.Deflate ? Deflated(p.Data) : p.Data;
    m.Size = p.Zeros ? p.Zeros : p.Data.size();
    m.Compressed = p.Zeros ? p.Zeros : m.Body.size();
    m.Crc = p.Zeros ? ZerosCrc(p.Zeros) : (uint32_t)crc32(0, (const Bytef*)p.Data.data(), (uInt)p.Data.size());
    const uint16_t method = p.Deflate && !p.Zeros ? Z_DEFLATED : 0, flag = p.Descriptor ? 8 : 0;
    std::string extra;
    if (p.Zip64Local) Put(extra, 1, 2), Put(extra, 16, 2), Put(extra, p.Descriptor ? 0 : m.Size, 8), Put(extra, p.Descriptor ? 0 : m.Compressed, 8);
    extra += p.LocalExtra;
    std::string& l = m.Local;
    Put(l, 0x04034b50, 4), Put(l, p.Zip64Local ? 45 : 20, 2), Put(l, flag, 2), Put(l, method, 2), Put(l, 0x58210000, 4);
    Put(l, p.Descriptor ? 0 : m.Crc, 4);
    for (uint64_t v : {m.Compressed, m.Size}) Put(l, p.Zip64Local ? 0xffffffffu : p.Descriptor ? 0 : v, 4);
    Put(l, p.Name.size(), 2), Put(l, extra.size(), 2);
    l += p.Name + extra;
    std::string central;
    if (p.Zip64) Put(central, 1, 2), Put(central, 24, 2), Put(central, m.Size, 8), Put(central, m.Compressed, 8), Put(central, offset, 8);
    std::string& c = m.Central;
    Put(c, 0x02014b50, 4), Put(c, p.Zip64 ? 45 : 20, 2), Put(c, p.Zip64 ? 45 : 20, 2), Put(c, flag, 2), Put(c, method, 2);
    Put(c, 0x58210000, 4), Put(c, m.Crc, 4);
    Put(c, p.Zip64 ? 0xffffffffu : m.Compressed, 4), Put(c, p.Zip64 ? 0xffffffffu : m.Size, 4);
    Put(c, p.Name.size(), 2), Put(c, central.size(), 2), Put(c, 0, 2), Put(c, 0, 2), Put(c, 0, 2), Put(c, 0, 4);
    Put(c, p.Zip64 ? 0xffffffffu : offset, 4);
    c += p.Name + central;
    return m;
}

std::string DescriptorOf(const Piece& p, const Made& m) {
    std::string d;
    if (!p.Descriptor) return d;
    Put(d, 0x08074b50, 4), Put(d, m.Crc, 4);
    Put(d, m.Compressed, p.Zip64Local ? 8 : 4), Put(d, m.Size, p.Zip64Local ? 8 : 4);
    return d;
}

// The end records: with `zip64`, a zip64 end record and its locator before the end record, whose
// fields then defer to them. `count` is what the records say (the end record keeps its low 16 bits).
std::string EndOf(uint64_t count, uint64_t directory, uint64_t size, bool zip64, const std::string& comment = "") {
    std::string e;
    if (zip64) {
        Put(e, 0x06064b50, 4), Put(e, 44, 8), Put(e, 45, 2), Put(e, 45, 2), Put(e, 0, 4), Put(e, 0, 4);
        Put(e, count, 8), Put(e, count, 8), Put(e, size, 8), Put(e, directory, 8);
        Put(e, 0x07064b50, 4), Put(e, 0, 4), Put(e, directory + size, 8), Put(e, 1, 4);
    }
    Put(e, 0x06054b50, 4), Put(e, 0, 4), Put(e, zip64 ? 0xffff : count & 0xffff, 2), Put(e, zip64 ? 0xffff : count & 0xffff, 2);
    Put(e, zip64 ? 0xffffffffu : size, 4), Put(e, zip64 ? 0xffffffffu : directory, 4), Put(e, comment.size(), 2);
    return e + comment;
}

// Writes the pieces, their directory and end records to `path` (holes for zero data); `count`
// overrides the entry count the end records give.
// `aliases` are more directory records, each naming the local entry at an archive offset.
bool Lay(const std::string& path, const std::vector<Piece>& pieces, bool zip64End, int64_t count = -1,
         const std::string& prefix = "", const std::vector<std::pair<Piece, uint64_t>>& aliases = {}) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    uint64_t at = prefix.size();
    auto put = [&](const std::string& bytes) {
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), (off_t)at) == (ssize_t)bytes.size();
        at += bytes.size();
    };
    put(prefix);
    std::string directory;
    for (const Piece& p : pieces) {
        const Made m = Make(p, at - prefix.size());
        put(m.Local);
        put(m.Body);
        at += p.Zeros;
        put(DescriptorOf(p, m));
        directory += m.Central;
    }
    for (const auto& [piece, offset] : aliases) directory += Make(piece, offset).Central;
    const uint64_t start = at - prefix.size();
    put(directory);
    put(EndOf(count >= 0 ? (uint64_t)count : pieces.size() + aliases.size(), start, directory.size(), zip64End));
    return close(fd) == 0 && ok;
}

// Python's zipfile as the oracle: the names it lists, one a line, and the bytes of `read`.
std::string PythonSees(const std::string& archive, const std::string& read = "") {
    const std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nprint(len(z.namelist()))\n"
                               "sys.stdout.flush()\nif sys.argv[2]: sys.stdout.buffer.write(z.read(sys.argv[2]))\n";
    const std::string command = "/usr/bin/python3 -c '" + script + "' '" + archive + "' '" + read + "' 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Every way the format lets an entry carry its sizes and offset: in the 32-bit fields, in the
// directory's zip64 field, in the local header's, in a data descriptor of either width. Each
// extracts byte-exact, as Python's zipfile reads it; behind a prefix, with zip64 end records or not.
TEST(UnzipArchive, Zip64FieldsAreReadWhereverAnEntryHasThem) {
    TempDir dir;
    for (int32_t shape = 0; shape < 32; shape++) {
        std::vector<Piece> pieces;
        for (int32_t i = 0; i < 3; i++) {
            Piece p;
            p.Name = "d" + std::to_string(i) + "/e.bin";
            p.Data = Sample(i == 1 ? 0 : 1000 + 700 * (size_t)i, (uint32_t)(shape * 3 + i));
            p.Deflate = (shape & 1) != 0;
            p.Zip64 = (shape & 2) != 0;
            p.Zip64Local = (shape & 4) != 0;
            p.Descriptor = (shape & 8) != 0;
            if (i == 2) p.LocalExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
            pieces.push_back(p);
        }
        const bool zip64End = (shape & 16) != 0;
        for (const std::string& prefix : {std::string(), std::string(300, 'p')}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + (prefix.empty() ? "" : ", behind a prefix"));
            const std::string archive = dir.file("z.zip"), out = dir.file("out");
            ASSERT_TRUE(Lay(archive, pieces, zip64End, -1, prefix));
            const Outcome run = Extract(archive, out);
            ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
            for (const Piece& p : pieces) EXPECT_TRUE(ReadFile(out + "/" + p.Name) == p.Data) << p.Name;
            if (prefix.empty()) {
                EXPECT_TRUE(PythonSees(archive, pieces[2].Name) == "3\n" + pieces[2].Data);
            }
            ASSERT_EQ(system(("rm -rf '" + out + "'").c_str()), 0);
        }
    }
}

// Archives made by zip with zip64 fields forced, stored and deflated, from files and from a pipe
// (which writes data descriptors): each extracts as unzip extracts it.
TEST(UnzipArchive, ZipToolZip64ArchivesExtract) {
    TempDir dir;
    ASSERT_TRUE(WriteText(dir.file("a.txt"), Sample(5000, 1)));
    ASSERT_TRUE(WriteText(dir.file("empty"), ""));
    const char* commands[] = {"zip -q -fz z.zip a.txt empty", "zip -q -fz -0 z.zip a.txt empty",
                              "cat a.txt | zip -q -fz z.zip -"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const std::string archive = dir.file("z.zip"), out = dir.file("out"), peer = dir.file("peer");
        ASSERT_EQ(system(("cd '" + dir.path() + "' && rm -f z.zip && " + command).c_str()), 0);
        const Outcome run = Extract(archive, out);
        ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        ASSERT_EQ(system(("unzip -qo '" + archive + "' -d '" + peer + "'").c_str()), 0);
        ASSERT_EQ(system(("diff -r '" + out + "' '" + peer + "'").c_str()), 0);
        ASSERT_EQ(system(("rm -rf '" + out + "' '" + peer + "'").c_str()), 0);
    }
}

// An archive of 4.1 GiB kept as a sparse file: a stored entry of zero bytes larger than 4 GiB
// (its sizes only in zip64 fields), and small entries behind it (their offsets only there). The
// small ones extract; an entry inside the large one's data is an overlap, which the 32-bit sizes
// (all ones) would not show.
TEST(UnzipArchive, ArchiveLargerThanFourGiBIsReadByItsZip64Fields) {
    TempDir dir;
    const uint64_t big = (41ull << 30) / 10;
    Piece hole;
    hole.Name = "big.bin", hole.Zeros = big, hole.Zip64 = hole.Zip64Local = true;
    Piece small;
    small.Name = "small1.txt", small.Data = Sample(3000, 9), small.Deflate = true, small.Zip64 = true;
    Piece second = small;
    second.Name = "small2.txt", second.Data = "second", second.Deflate = false;
    const std::string archive = dir.file("big.zip");
    // Zip64 end records: the directory lies beyond 4 GiB.
    ASSERT_TRUE(Lay(archive, {hole, small, second}, true));
    {
        const Outcome run = Extract(archive, dir.file("out"), "small*");
        ASSERT_STREQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        EXPECT_TRUE(ReadFile(dir.file("out/small1.txt")) == small.Data);
        EXPECT_EQ(ReadFile(dir.file("out/small2.txt")), "second");
        EXPECT_TRUE(PythonSees(archive, "small1.txt") == "3\n" + small.Data);
    }
    // The same records, and one more naming bytes 256 MiB before the end of big.bin's data.
    const Made holeMade = Make(hole, 0);
    const int fd = open(archive.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t end = lseek(fd, 0, SEEK_END);
    std::string tail(200000, '\0');
    const off_t tailAt = end - (off_t)tail.size();
    ASSERT_EQ(pread(fd, tail.data(), tail.size(), tailAt), (ssize_t)tail.size());
    // The zip64 end record names the directory.
    const size_t record = tail.rfind(std::string("\x50\x4b\x06\x06", 4));
    ASSERT_NE(record, std::string::npos);
    uint64_t directoryStart = 0, directorySize = 0;
    memcpy(&directoryStart, tail.data() + record + 48, 8);
    memcpy(&directorySize, tail.data() + record + 40, 8);
    Piece inner;
    inner.Name = "inner.txt", inner.Data = std::string(100, '\0'), inner.Zip64 = true;
    const uint64_t innerAt = holeMade.Local.size() + big - (256ull << 20);
    std::string records = tail.substr((size_t)(directoryStart - (uint64_t)tailAt), (size_t)directorySize);
    records += Make(inner, innerAt).Central;
    const std::string rest = records + EndOf(4, directoryStart, records.size(), true);
    ASSERT_EQ(pwrite(fd, rest.data(), rest.size(), (off_t)directoryStart), (ssize_t)rest.size());
    ASSERT_EQ(ftruncate(fd, (off_t)(directoryStart + rest.size())), 0);
    ASSERT_EQ(close(fd), 0);
    const std::string box = dir.file("box");
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    const Outcome run = Extract(archive, box + "/out");
    EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
    EXPECT_EQ(run.Lines, std::vector<std::string>{"Refusing archive " + archive + ": entry inner.txt overlaps entry big.bin"});
    EXPECT_EQ(CountTree(box), 0u);
}

// Reads the file at `relative` below `root` through one descriptor per component, as a path
// longer than the system takes in one text must be read.
std::string ReadBelow(const std::string& root, const std::string& relative) {
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    for (size_t slash; at >= 0 && (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const int next = openat(at, relative.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = next;
    }
    if (at < 0) return "(missing)";
    const int fd = openat(at, relative.substr(start).c_str(), O_RDONLY | O_CLOEXEC);
    close(at);
    if (fd < 0) return "(missing)";
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, (size_t)n);
    close(fd);
    return out;
}

// A path of short components `length` bytes long, ending in `leaf`.
std::string Nested(size_t length, const std::string& leaf) {
    std::string path;
    for (int32_t i = 0; path.size() + leaf.size() < length; i++) path += i % 2 ? "node_modules/" : "pkg" + std::to_string(i) + "/";
    path.resize(length - leaf.size() - 1);
    if (path.back() == '/') path.back() = 'x';
    return path + "/" + leaf;
}

// Names are never cut: long paths of short components extract whole, as unzip extracts them (a
// path longer than the system takes in one text too, made a component at a time); a component or
// a path the file system cannot hold refuses the archive, naming the entry, before any write.
TEST(UnzipArchive, LongNamesExtractWholeOrRefuseTheArchive) {
    TempDir dir;
    const std::string deep = Nested(285, "x");
    std::string edge = std::string(254, 'a') + "/" + std::string(7, 'b');
    edge = "c/" + edge.substr(2); // its byte 255 is a separator: a cut there names a folder
    std::vector<Piece> pieces = {Named(deep + "/a.js", "first"), Named(deep + "/b.js", "second"),
                                 Named(deep + "/c/d.js", "third"), Named(edge, "edge")};
    const std::string archive = dir.file("long.zip");
    ASSERT_TRUE(Lay(archive, pieces, false));
    {
        const Outcome run = Extract(archive, dir.file("out"));
        ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        for (const Piece& p : pieces) EXPECT_EQ(ReadFile(dir.file("out/" + p.Name)), p.Data) << p.Name.size();
        ASSERT_EQ(system(("unzip -qo '" + archive + "' -d '" + dir.file("peer") + "'").c_str()), 0);
        ASSERT_EQ(system(("diff -r '" + dir.file("out") + "' '" + dir.file("peer") + "'").c_str()), 0);
    }
    // 4,095 bytes below the output directory, the longest path taken: longer than the system takes
    // with the output directory in one text.
    const std::string longest = Nested(4095, "end.txt");
    ASSERT_TRUE(Lay(archive, {Named(longest, "deep")}, false));
    const std::string box = dir.file("box") + std::string(120, 'o');
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    {
        const Outcome run = Extract(archive, box + "/out");
        ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        EXPECT_EQ(ReadBelow(box + "/out", longest), "deep");
        ASSERT_EQ(system(("rm -rf '" + box + "'/out").c_str()), 0);
    }
    const struct {
        std::string name;
        const char* why;
    } refused[] = {{"ok/" + std::string(256, 'n') + "/x", "a component of its path is longer than the file system takes"},
                   {std::string(256, 'n'), "a component of its path is longer than the file system takes"},
                   {Nested(4096, "x"), "its path is longer than the file system takes"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name.size());
        ASSERT_TRUE(Lay(archive, {Named("first.txt", "written first"), Named(r.name, "x")}, false));
        const Outcome run = Extract(archive, box + "/out");
        EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
        // The log line escapes and bounds the name it gives.
        ASSERT_EQ(run.Lines.size(), 1u);
        EXPECT_EQ(run.Lines[0].rfind("Refusing entry " + r.name.substr(0, 200), 0), 0u);
        const std::string why = std::string(": ") + r.why;
        EXPECT_EQ(run.Lines[0].substr(run.Lines[0].size() - std::min(run.Lines[0].size(), why.size())), why);
        EXPECT_EQ(CountTree(box), 0u);
    }
}

// `count` entries named the prefix and a five-digit number, holding `data` (their number when null).
std::vector<Piece> Numbered(int32_t count, const std::string& prefix, const char* data) {
    std::vector<Piece> pieces;
    for (int32_t i = 0; i < count; i++) {
        char number[16];
        snprintf(number, sizeof(number), "%05d", i);
        pieces.push_back(Named(prefix + number, data ? data : std::to_string(i)));
    }
    return pieces;
}

// The entries are every record the central directory holds, by its size: 70,000 entries whose
// end record counts 4,464 (the count's low 16 bits) all extract, as Python's zipfile lists them.
TEST(UnzipArchive, EntriesAreWhatTheDirectoryHoldsWhateverTheCount) {
    TempDir dir;
    const std::vector<Piece> pieces = Numbered(70000, "e", nullptr);
    const std::string archive = dir.file("many.zip");
    ASSERT_TRUE(Lay(archive, pieces, false));
    EXPECT_EQ(PythonSees(archive), "70000\n");
    // One entry in ten: more than a page of entries is kept.
    const Outcome run = Extract(archive, dir.file("out"), "e*0");
    ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
    EXPECT_EQ(CountTree(dir.file("out")), 7000u);
    EXPECT_EQ(ReadFile(dir.file("out/e69000")), "69000");
}

// A directory larger than the read buffer, damaged at one record (early, at the buffer's first
// refill, near its end): a wrong signature, a name running past the directory, the directory cut
// inside a record. The archive is refused naming that record, before anything is written.
TEST(UnzipArchive, DamagedDirectoryIsRefusedAtItsRecord) {
    TempDir dir;
    const std::vector<Piece> pieces = Numbered(12000, "folder/entry-", "x");
    const std::string good = dir.file("good.zip");
    ASSERT_TRUE(Lay(good, pieces, false));
    const std::string bytes = ReadFile(good);
    const size_t end = bytes.size() - 22;
    uint64_t start = 0;
    for (int32_t i = 3; i >= 0; i--) start = start << 8 | (uint8_t)bytes[end + 16 + i];
    const uint64_t record = 46 + 18;
    ASSERT_GT(bytes.size() - start, 256u * 1024);
    for (const uint32_t at : {1u, 4200u, 11999u}) {
        const size_t here = start + at * record;
        std::string signature = bytes, name = bytes, cut = bytes;
        signature[here + 1] = 'Q';
        name[here + 28] = (char)0xff, name[here + 29] = (char)0xff;
        // The end record says the directory ends 10 bytes into record `at`.
        cut.resize(here + 10);
        cut += bytes.substr(end);
        const uint64_t size = here + 10 - start;
        for (int32_t i = 0; i < 4; i++) cut[cut.size() - 22 + 12 + i] = (char)(size >> (8 * i));
        for (const std::string* damaged : {&signature, &name, &cut}) {
            if (damaged == &name && at != 11999) continue; // a long name elsewhere lands on another record
            SCOPED_TRACE(std::to_string(at) + (damaged == &signature ? " signature" : damaged == &name ? " name" : " cut"));
            const std::string archive = dir.file("bad.zip"), out = dir.file("out");
            ASSERT_TRUE(WriteText(archive, *damaged));
            const Outcome run = Extract(archive, out);
            EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
            EXPECT_EQ(run.Lines, std::vector<std::string>{"Refusing archive " + archive +
                                                          ": its central directory is damaged at record " +
                                                          std::to_string(at)});
            EXPECT_NE(access(out.c_str(), F_OK), 0);
            unlink(archive.c_str());
        }
    }
}

// The zip64 end records are taken only where the format puts them. A locator hidden in the
// archive's comment, leading to a second directory, names nothing: the archive is what every
// other reader sees. A locator in its place whose record does not hold, or an end record that
// disagrees with it, leaves no directory to trust.
TEST(UnzipArchive, Zip64EndRecordsAreTakenOnlyWhereTheFormatPutsThem) {
    TempDir dir;
    const Piece visible = Named("visible.txt", "seen by all"), hidden = Named("hidden.txt", "seen by one");
    const Made v = Make(visible, 0), h = Make(hidden, v.Local.size() + v.Body.size());
    std::string bytes = v.Local + v.Body + h.Local + h.Body;
    const uint64_t second = bytes.size();
    bytes += h.Central;
    const uint64_t record = bytes.size();
    bytes += EndOf(1, second, h.Central.size(), true).substr(0, 56);
    const uint64_t first = bytes.size();
    bytes += v.Central;
    std::string locator;
    Put(locator, 0x07064b50, 4), Put(locator, 0, 4), Put(locator, record, 8), Put(locator, 1, 4);
    const std::string archive = dir.file("two.zip");
    ASSERT_TRUE(WriteText(archive, bytes + EndOf(1, first, v.Central.size(), false, locator)));
    {
        const Outcome run = Extract(archive, dir.file("out"));
        ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        EXPECT_EQ(CountTree(dir.file("out")), 1u);
        EXPECT_EQ(ReadFile(dir.file("out/visible.txt")), "seen by all");
        EXPECT_EQ(PythonSees(archive, "visible.txt"), "1\nseen by all");
    }
    // In its place, the locator of an archive whose zip64 end record is sound, then spoilt.
    std::string sound = v.Local + v.Body;
    const uint64_t start = sound.size();
    sound += v.Central + EndOf(1, start, v.Central.size(), true);
    ASSERT_TRUE(WriteText(archive, sound));
    EXPECT_EQ(Extract(archive, dir.file("sound")).Error, nullptr);
    const size_t zip64 = start + v.Central.size(), end = zip64 + 56 + 20;
    const struct {
        const char* name;
        size_t at;
        uint8_t value;
    } spoilt[] = {{"locator names another place", zip64 + 56 + 8, 1},
                  {"record without its signature", zip64, 0},
                  {"end record's directory size disagrees", end + 12, 0},
                  {"end record's directory offset disagrees", end + 16, 0},
                  // Its size field counts the record past its fixed 56 bytes: more would run into
                  // the locator, less is no record of the format.
                  {"zip64 record longer than the room before its locator", zip64 + 4, 45},
                  {"zip64 record shorter than its fixed part", zip64 + 4, 43}};
    for (const std::string& prefix : {std::string(), std::string(100, 'p')}) {
        for (const auto& s : spoilt) {
            SCOPED_TRACE(std::string(s.name) + (prefix.empty() ? "" : ", behind a prefix"));
            std::string changed = prefix + sound;
            changed[prefix.size() + s.at] = (char)s.value;
            ASSERT_TRUE(WriteText(archive, changed));
            EXPECT_STREQ(Extract(archive, dir.file("spoilt")).Error, "Unzip_Error_Open");
            EXPECT_EQ(CountTree(dir.file("spoilt")), 0u);
        }
    }
}

// A zip64 field whose length claims more bytes than the extra field holds is refused, in a
// directory record and in a local header: the values are never read past the field's end.
TEST(UnzipArchive, Zip64FieldsLongerThanTheirExtraFieldAreRefused) {
    TempDir dir;
    const std::string archive = dir.file("x.zip"), box = dir.file("box");
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local header" : "directory record");
        Piece first = Named("first.txt", "one"), short_ = Named("short.bin", Sample(500, 3));
        (local ? short_.Zip64Local : short_.Zip64) = true;
        const Made m0 = Make(first, 0);
        Made m1 = Make(short_, m0.Local.size() + m0.Body.size());
        std::string& record = local ? m1.Local : m1.Central;
        const size_t lengthAt = local ? 28 : 30;
        record.resize(record.size() - 8);
        record[lengthAt] = (char)(record[lengthAt] - 8);
        std::string bytes = m0.Local + m0.Body + m1.Local + m1.Body;
        const uint64_t start = bytes.size();
        bytes += m0.Central + m1.Central;
        ASSERT_TRUE(WriteText(archive, bytes + EndOf(2, start, bytes.size() - start, false)));
        const Outcome run = Extract(archive, box + "/out");
        EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
        EXPECT_EQ(run.Lines, std::vector<std::string>{
                                 local ? "Refusing archive " + archive +
                                             ": entry short.bin: its local zip64 field lacks the sizes its header defers to"
                                       : "Refusing entry short.bin: its zip64 field lacks a size or offset its record defers to"});
        EXPECT_EQ(CountTree(box), 0u);
    }
}

// The data is read where the local header says it starts, and that header must bear out the
// directory record: a name length that differs (so the data would be read from elsewhere), or a
// record whose zip64 offset names another entry's local header, refuses the archive before any
// write. A local extra field longer than the record's is the format's and extracts.
TEST(UnzipArchive, LocalHeadersMustBearOutTheirRecords) {
    TempDir dir;
    std::vector<Piece> pieces = {Named("a.txt", Sample(300, 1)), Named("b.bin", Sample(2000, 2)), Named("c.txt", "c")};
    pieces[1].Deflate = true;
    pieces[2].LocalExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    const std::string archive = dir.file("l.zip"), box = dir.file("box");
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    ASSERT_TRUE(Lay(archive, pieces, false));
    const std::string bytes = ReadFile(archive);
    const size_t b = bytes.find("b.bin") - 30;
    {
        const Outcome run = Extract(archive, box + "/out");
        ASSERT_EQ(run.Error, nullptr) << (run.Lines.empty() ? "" : run.Lines[0]);
        for (const Piece& p : pieces) EXPECT_TRUE(ReadFile(box + "/out/" + p.Name) == p.Data) << p.Name;
        ASSERT_EQ(system(("rm -rf '" + box + "'/out").c_str()), 0);
    }
    for (int32_t delta : {1, -1}) {
        std::string changed = bytes;
        changed[b + 26] = (char)(changed[b + 26] + delta);
        ASSERT_TRUE(WriteText(archive, changed));
        const Outcome run = Extract(archive, box + "/out");
        EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
        EXPECT_EQ(run.Lines, std::vector<std::string>{"Refusing archive " + archive +
                                                      ": entry b.bin: its local header disagrees with its record"});
        EXPECT_EQ(CountTree(box), 0u);
    }
    // Sizes after the data that disagree with the record.
    std::vector<Piece> trailing = pieces;
    trailing[1].Descriptor = true;
    ASSERT_TRUE(Lay(archive, trailing, false));
    std::string wrong = ReadFile(archive);
    wrong[wrong.find("PK\x07\x08") + 4] ^= 1;
    ASSERT_TRUE(WriteText(archive, wrong));
    {
        const Outcome run = Extract(archive, box + "/out");
        EXPECT_EQ(run.Lines, std::vector<std::string>{"Refusing archive " + archive +
                                                      ": entry b.bin: its data descriptor disagrees with its record"});
        EXPECT_EQ(CountTree(box), 0u);
    }
    Piece twin = Named("twin", pieces[1].Data);
    twin.Deflate = twin.Zip64 = true;
    ASSERT_TRUE(Lay(archive, pieces, false, -1, "", {{twin, b}}));
    const Outcome run = Extract(archive, box + "/out");
    EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
    EXPECT_EQ(run.Lines, std::vector<std::string>{"Refusing archive " + archive + ": entry twin overlaps entry b.bin"});
    EXPECT_EQ(CountTree(box), 0u);
}

// ---- Whole or as it was: generated archives over an installed tree ------------------------------
// Every method, password case, link and a failure at each entry in turn; after each the tree is
// compared, bytes, modes and links, with what it was or with the model of a whole extraction.

// An entry as the generator writes it. Mode 0: made where there are no Unix modes.
struct EntryPlan {
    std::string Name, Data;
    uint16_t Method; // 0 stored, 8 deflated, anything else written as stored bytes
    bool Encrypt;
    uint32_t Mode;
    bool BadCrc = false;
};

// Traditional zip encryption, written from the format's description (Python's zipfile reads it).
struct Cipher {
    uint32_t Key[3] = {0x12345678u, 0x23456789u, 0x34567890u};
    void Update(uint8_t c) {
        const z_crc_t* table = get_crc_table();
        Key[0] = table[(Key[0] ^ c) & 0xff] ^ (Key[0] >> 8);
        Key[1] = (Key[1] + (Key[0] & 0xff)) * 134775813u + 1;
        Key[2] = table[(Key[2] ^ (Key[1] >> 24)) & 0xff] ^ (Key[2] >> 8);
    }
    explicit Cipher(const std::string& password) {
        for (char c : password) Update((uint8_t)c);
    }
    std::string Encrypt(const std::string& plain) {
        std::string out;
        for (char p : plain) {
            const uint32_t t = (Key[2] | 2) & 0xffff;
            out += (char)((uint8_t)p ^ (uint8_t)((t * (t ^ 1)) >> 8));
            Update((uint8_t)p);
        }
        return out;
    }
};

std::string Archive(const std::vector<EntryPlan>& plans, const std::string& password) {
    std::string out, central;
    for (const EntryPlan& s : plans) {
        const uint32_t crc = (uint32_t)crc32(0, (const Bytef*)s.Data.data(), (uInt)s.Data.size()) ^ (s.BadCrc ? 1 : 0);
        std::string body = s.Method == 8 ? Deflated(s.Data) : s.Data;
        if (s.Encrypt) body = Cipher(password).Encrypt(std::string(11, '\x5a') + (char)(crc >> 24) + body);
        std::string fixed;
        Put(fixed, s.Encrypt ? 1 : 0, 2), Put(fixed, s.Method, 2), Put(fixed, 0x58210000, 4), Put(fixed, crc, 4);
        Put(fixed, body.size(), 4), Put(fixed, s.Data.size(), 4), Put(fixed, s.Name.size(), 2), Put(fixed, 0, 2);
        Put(central, 0x02014b50, 4), Put(central, s.Mode ? 0x031e : 0x001e, 2), Put(central, 20, 2);
        central += fixed;
        Put(central, 0, 2), Put(central, 0, 2), Put(central, 0, 2), Put(central, (uint64_t)s.Mode << 16, 4);
        Put(central, out.size(), 4);
        central += s.Name;
        Put(out, 0x04034b50, 4), Put(out, 20, 2);
        out += fixed + s.Name + body;
    }
    const size_t start = out.size();
    out += central;
    Put(out, 0x06054b50, 4), Put(out, 0, 4), Put(out, plans.size(), 2), Put(out, plans.size(), 2);
    Put(out, central.size(), 4), Put(out, start, 4), Put(out, 0, 2);
    return out;
}

// Every item below `root`: its kind and permission bits, and its bytes or link target.
using Tree = std::map<std::string, std::string>;
void Look(const std::string& root, const std::string& prefix, Tree& tree) {
    DIR* d = opendir((root + prefix).c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name, path = prefix + "/" + name;
        struct stat info;
        if (name == "." || name == ".." || lstat((root + path).c_str(), &info) != 0) continue;
        char mode[16];
        snprintf(mode, sizeof(mode), "%04o ", (unsigned)(info.st_mode & 07777));
        std::string& item = tree[path.substr(1)];
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t n = readlink((root + path).c_str(), target, sizeof(target));
            item = "link " + std::string(target, n > 0 ? (size_t)n : 0);
        } else if (S_ISDIR(info.st_mode)) {
            item = std::string("dir ") + mode;
            Look(root, path, tree);
        } else if (S_ISREG(info.st_mode)) {
            item = std::string("file ") + mode + ReadFile(root + path);
        } else {
            item = std::string("other ") + mode;
        }
    }
    if (d) closedir(d);
}
Tree Snapshot(const std::string& root) {
    Tree tree;
    Look(root, "", tree);
    return tree;
}

// What the user had installed: a file replaced with another mode, a link the archive replaces,
// files and a folder the archive does not name.
void Install(const std::string& out) {
    ASSERT_EQ(system(("mkdir -p '" + out + "/bin' '" + out + "/lib' && cd '" + out +
                      "' && printf 'old readme' > readme.txt && chmod 0640 readme.txt && printf 'old run' > bin/run.sh"
                      " && chmod 0700 bin/run.sh && printf 'v0' > lib/libfoo.so.0 && ln -s libfoo.so.0 lib/libfoo.so"
                      " && printf 'mine' > keep.txt && chmod 0600 keep.txt && chmod 0750 bin")
                         .c_str()),
              0);
}

const char* kPassword = "right";

std::vector<EntryPlan> Release() {
    return {{"readme.txt", "new readme\n", 8, false, 0100644},
            {"bin/run.sh", "#!/bin/sh\necho run\n", 0, false, 0104755}, // never setuid from outside
            {"lib/libfoo.so.1", std::string(3000, 'f'), 8, false, 0100640},
            {"lib/libfoo.so", "libfoo.so.1", 0, false, 0120777},
            {"docs/", "", 0, false, 040755},
            {"docs/secret.txt", "the secret", 8, true, 0100600},
            {"new/deep/plain.txt", "no mode", 0, false, 0}};
}

// The tree a whole extraction of the plans (Release() and more) over Install() leaves under the umask.
Tree Model(const Tree& before, mode_t mask, const std::vector<EntryPlan>& plans = Release()) {
    Tree tree = before;
    auto mode = [mask](uint32_t bits) {
        char text[16];
        snprintf(text, sizeof(text), "%04o ", (unsigned)(bits & ~mask));
        return std::string(text);
    };
    for (const EntryPlan& s : plans) {
        const std::string name = s.Name.back() == '/' ? s.Name.substr(0, s.Name.size() - 1) : s.Name;
        tree[name] = (s.Mode & 0170000) == 0120000 ? "link " + s.Data
                     : s.Name.back() == '/'        ? "dir " + mode(0777)
                                                   : "file " + mode(s.Mode ? s.Mode & 0777 : 0666) + s.Data;
    }
    for (const char* made : {"new", "new/deep"}) tree[made] = "dir " + mode(0777);
    return tree;
}

struct Row {
    std::string Name;
    std::vector<EntryPlan> Plans;
    std::string Password;
    std::vector<std::string> Lines; // empty: extracts whole
    std::string Fifo = "";          // a FIFO installed at this name
};

std::vector<Row> Rows() {
    std::vector<Row> rows = {{"whole", Release(), kPassword, {}},
                             {"no password", Release(), "", {"Refusing entry docs/secret.txt: it is encrypted and no password was given"}},
                             {"wrong password", Release(), "wrong", {"Refusing entry docs/secret.txt: the password is wrong"}}};
    const std::vector<EntryPlan> base = Release();
    for (size_t i = 0; i < base.size(); i++) {
        if (base[i].Name.back() == '/') continue;
        Row method = {"unsupported method at " + base[i].Name, base, kPassword, {}};
        method.Plans[i].Method = i % 2 ? 12 : 14; // bzip2, LZMA
        method.Lines = {"Refusing entry " + base[i].Name + ": its compression method (" +
                        std::to_string(method.Plans[i].Method) + ") is not supported"};
        Row crc = {"CRC failure at " + base[i].Name, base, kPassword, {"Failed to extract " + base[i].Name}};
        crc.Plans[i].BadCrc = true;
        rows.push_back(method);
        rows.push_back(crc);
    }
    // A failure once files have taken their names: the ones placed are put back.
    rows.push_back(
        {"a FIFO at the third file's name",
         base,
         kPassword,
         {"Failed to extract lib/libfoo.so.1: it could not take its name: Operation not supported"},
         "lib/libfoo.so.1"});
    // Nothing is written through a link the archive makes, in either order of the directory.
    std::vector<EntryPlan> through = base;
    through.push_back({"lib/up", "../..", 0, false, 0120777});
    through.push_back({"lib/up/escaped.txt", "out", 0, false, 0100644});
    rows.push_back({"a file below an archive link", through, kPassword,
                    {"Refusing entry lib/up/escaped.txt: an earlier entry puts another kind of file in its way"}});
    std::swap(through[through.size() - 1], through[through.size() - 2]);
    rows.push_back({"a file below an archive link listed later", through, kPassword,
                    {"Refusing entry lib/up: an earlier entry puts another kind of file in its way"}});
    // ...nor through one that was there.
    std::vector<EntryPlan> installed = base;
    installed[3] = {"lib/libfoo.so", "through", 0, false, 0100644};
    rows.push_back({"a file at an installed link", installed, kPassword,
                    {"Refusing entry lib/libfoo.so: a symbolic link or another kind of file is in its way"}});
    // A link's target is at most what the system takes (4095 bytes and its end).
    std::vector<EntryPlan> longest = base;
    longest.push_back({"lib/longest", std::string(4095, 'l'), 0, false, 0120777});
    rows.push_back({"a link target of 4095 bytes", longest, kPassword, {}});
    longest.back().Data += "l";
    rows.push_back({"a link target of 4096 bytes", longest, kPassword,
                    {"Refusing entry lib/longest: its link target is empty or longer than 4095 bytes"}});
    return rows;
}

TEST(UnzipArchive, EveryFailureLeavesTheInstalledTreeAsItWas) {
    TempDir dir;
    const std::string archive = dir.file("a.zip"), box = dir.file("box"), out = box + "/out";
    const mode_t saved = Platform_SetCreationMask(022);
    for (const mode_t mask : {022, 027}) {
        Platform_SetCreationMask(mask);
        for (const Row& row : Rows()) {
            SCOPED_TRACE(row.Name + ", umask " + std::to_string(mask));
            ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
            Install(out);
            if (!row.Fifo.empty()) {
                ASSERT_EQ(mkfifo((out + "/" + row.Fifo).c_str(), 0644), 0);
            }
            const Tree installed = Snapshot(out), before = Snapshot(box);
            ASSERT_TRUE(WriteText(archive, Archive(row.Plans, kPassword)));
            const Outcome run = Extract(archive, out, "*", row.Password.c_str());
            EXPECT_STREQ(run.Error, row.Lines.empty() ? nullptr : "Unzip_Error_Extract");
            EXPECT_EQ(run.Lines, row.Lines);
            if (row.Lines.empty())
                EXPECT_EQ(Snapshot(out), Model(installed, mask, row.Plans));
            else
                EXPECT_EQ(Snapshot(box), before);
        }
    }
    Platform_SetCreationMask(saved);
    // The generator's archive as Python's zipfile reads it: the encrypted entry, the link's target.
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                "sys.stdout.write(z.read(\"docs/secret.txt\", pwd=b\"right\").decode()+\"|\"+"
                                "z.read(\"lib/libfoo.so\").decode())' '" + archive + "'";
    ASSERT_TRUE(WriteText(archive, Archive(Release(), kPassword)));
    std::string seen;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) seen.append(buffer, n);
        pclose(p);
    }
    EXPECT_EQ(seen, "the secret|libfoo.so.1");
}

// The items in which two trees differ, each as "name: one | other", for a short failure line.
std::vector<std::string> Differences(const Tree& one, const Tree& other) {
    std::vector<std::string> found;
    auto shown = [](const Tree& tree, const std::string& name) {
        const auto at = tree.find(name);
        return at == tree.end() ? std::string("none") : at->second.substr(0, 40);
    };
    Tree names = one;
    names.insert(other.begin(), other.end());
    for (const auto& [name, item] : names)
        if (shown(one, name) != shown(other, name) || (one.count(name) && other.count(name) && one.at(name) != other.at(name)))
            found.push_back(name + ": " + shown(one, name) + " | " + shown(other, name));
    return found;
}

// Every name below `root` that a run made for itself and did not give an entry's name.
std::vector<std::string> PrivateNames(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& [name, item] : Snapshot(root))
        if (name.find("unzip-") != std::string::npos) found.push_back(name);
    return found;
}

// The records runs leave in the program's private state folder.
std::vector<std::string> Records() {
    char folder[4096];
    std::vector<std::string> found;
    if (!UnzipOs_RecordFolder(folder, sizeof(folder))) return {"no record folder"};
    for (const auto& [name, item] : Snapshot(folder)) found.push_back(name);
    return found;
}

// A child that runs the extraction traced, stopped before it starts.
pid_t TracedExtraction(const std::string& archive, const std::string& out) {
    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        const Outcome run = Extract(archive, out, "*", kPassword);
        _exit(run.Error ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, (void*)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    return child;
}

// Lets the traced child run to the entry of its `count`th system call from the start (-1: to its
// end), counting the calls it enters in *entered: true when it stopped there, false once it ended
// (its status in *status).
bool RunToCall(pid_t child, int64_t count, int* status, int64_t* entered) {
    *entered = 0;
    bool inside = false;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, status, 0) != child) return false;
        if (WIFEXITED(*status) || WIFSIGNALED(*status)) return false;
        if (!WIFSTOPPED(*status) || WSTOPSIG(*status) != (SIGTRAP | 0x80)) continue;
        inside = !inside;
        if (inside && ++*entered == count) return true;
    }
}

// A run killed as it enters any of its system calls leaves nothing under a private name once a
// later run into the folder has ended: that run removes what the killed one recorded, extracts
// whole, and leaves no record behind. A run that is alive keeps what it made while another runs.
TEST(UnzipArchive, WhatAKilledRunLeftGoesWithTheNextRun) {
    TempDir dir;
    const std::string archive = dir.file("a.zip"), box = dir.file("box"), out = box + "/out";
    // Records of this test's runs alone: the program's own environment, not the C library's.
    const ScopedEnv state({{"XDG_STATE_HOME", dir.file("state").c_str()}});
    ASSERT_EQ(Records(), std::vector<std::string>{});
    ASSERT_TRUE(WriteText(archive, Archive(Release(), kPassword)));
    const mode_t mask = Platform_SetCreationMask(022);
    Install(out);
    const Tree installed = Snapshot(out);
    int status = 0;
    pid_t child = TracedExtraction(archive, out);
    int64_t calls = 0, entered = 0;
    ASSERT_FALSE(RunToCall(child, -1, &status, &calls));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(calls, 20);
    ASSERT_EQ(Snapshot(out), Model(installed, mask));
    // About a hundred kill points spread over the run's calls, the first and the last among them.
    int64_t left = 0;
    const int64_t step = calls / 100 + 1;
    for (int64_t kill = 1; kill <= calls; kill = kill + step > calls && kill < calls ? calls : kill + step) {
        SCOPED_TRACE("killed at call " + std::to_string(kill) + " of " + std::to_string(calls));
        ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
        Install(out);
        child = TracedExtraction(archive, out);
        if (RunToCall(child, kill, &status, &entered)) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        left += !PrivateNames(out).empty();
        const Outcome again = Extract(archive, out, "*", kPassword);
        EXPECT_EQ(again.Error, nullptr) << ::testing::PrintToString(again.Lines);
        EXPECT_EQ(Differences(Snapshot(out), Model(installed, mask)), std::vector<std::string>{});
        EXPECT_EQ(PrivateNames(out), std::vector<std::string>{});
        EXPECT_EQ(Records(), std::vector<std::string>{});
    }
    // The kills did leave private files for the later run to find.
    EXPECT_GT(left, 0);

    // Stopped halfway, a run keeps what it made while another runs and sweeps; then it ends whole.
    ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
    Install(out);
    child = TracedExtraction(archive, out);
    ASSERT_TRUE(RunToCall(child, calls * 3 / 4, &status, &entered));
    const std::vector<std::string> made = PrivateNames(out);
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(Extract(archive, dir.file("other"), "*", kPassword).Error, nullptr);
    EXPECT_EQ(PrivateNames(out), made);
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Differences(Snapshot(out), Model(installed, mask)), std::vector<std::string>{});
    EXPECT_EQ(Records(), std::vector<std::string>{});

    // A killed run's files are known by what it recorded, not by their names: a file of the user's
    // that took such a name afterwards stays.
    ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
    Install(out);
    child = TracedExtraction(archive, out);
    ASSERT_TRUE(RunToCall(child, calls * 3 / 4, &status, &entered));
    ::kill(child, SIGKILL);
    waitpid(child, &status, 0);
    std::vector<std::string> taken;
    for (const std::string& name : PrivateNames(out)) {
        struct stat info;
        if (lstat((out + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Made before the old one goes, so that it cannot be given the old one's inode.
        ASSERT_TRUE(WriteText(out + "/" + name + "-mine", "the user's"));
        ASSERT_EQ(rename((out + "/" + name + "-mine").c_str(), (out + "/" + name).c_str()), 0);
        taken.push_back(name);
    }
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(Extract(archive, out, "*", kPassword).Error, nullptr);
    for (const std::string& name : taken) EXPECT_EQ(ReadFile(out + "/" + name), "the user's") << name;
    Platform_SetCreationMask(mask);
}

// A file the disk has no room for fails the archive naming the entry, the folder and the system's
// words, and leaves the folder as it was.
TEST(UnzipArchive, AFullDiskIsSaidInTheSystemsWords) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    TempDir dir;
    const std::string archive = dir.file("a.zip"), out = dir.file("small");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mount("small", out.c_str(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_TRUE(WriteText(archive, Archive({{"app/small.txt", "small", 0, false, 0100644},
                                            {"app/more.bin", Sample(300000, 5), 0, false, 0100644}},
                                           "")));
    const Outcome run = Extract(archive, out);
    EXPECT_STREQ(run.Error, "Unzip_Error_Extract");
    EXPECT_EQ(run.Lines, std::vector<std::string>{"Failed to extract app/more.bin into " + out +
                                                  ": No space left on device"});
    EXPECT_EQ(Snapshot(out), Tree{});
    umount2(out.c_str(), MNT_DETACH);
}

} // namespace
