// The content manifest loaded through its document loader from files: generated manifests read
// back against Python's reading of them, defaults and cuts, the manifests it refuses and with which
// error, reloads, saving, and the unpadded piece lengths.
#include "repository/meta_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/certs/cert_store.h"
#include "core/crypto/hash.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_request.h"
#include "repository/file_list.h"
#include "repository/padding.h"
#include "repository/digest_table.h"
#include "tests/support/abort_hook.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_process.h"
#include "tests/support/own_connections.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_get_env.h"

namespace {

// Registers the network environment once for the whole test program. The pointer is kept only so
// that the call runs during static initialisation.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

// What one load ended with: the loader's last error pair, and whether the loader reports success.
struct Result {
    uint32_t Code = 0, CodeEx = 0;
    bool Ok = false;
};

// One small manifest: files given as (name, size, pad or -1), a piece size and digests.
std::string Manifest(const std::vector<std::tuple<std::string, int64_t, int64_t>>& files, int pieces,
                     const std::string& extra = "", int pieceSize = 4) {
    std::ostringstream text;
    text << "{\"files\":[";
    for (size_t i = 0; i < files.size(); i++) {
        const auto& [name, size, pad] = files[i];
        text << (i ? "," : "") << "{\"name\":\"" << name << "\",\"size\":" << size;
        // A pad of -1 leaves the "pad" key out of the entry. The rows that do this give their
        // padding as top-level ranges through extra instead.
        if (pad != -1) text << ",\"pad\":" << pad;
        text << "}";
    }
    text << "],\"pieces\":{\"size\":" << pieceSize << ",\"digests\":[";
    // Every digest is the same fixed string. These tests vary only the number of digests, never
    // their values.
    for (int i = 0; i < pieces; i++) text << (i ? "," : "") << "\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"";
    // extra is placed after the pieces object, inside the top-level object, so it must begin with
    // a comma, for example ",\"pad\":[...]".
    text << "]}" << extra << "}";
    return text.str();
}

// A link entry and a 4-byte file in one 4-byte piece, the file first when asked.
std::string Linked(const std::string& link, const std::string& file, bool fileFirst = false) {
    // The link entry carries attr 8 and a link target but no size, so the 4-byte file alone fills
    // the one piece.
    const std::string l = "{\"name\":\"" + link + "\",\"attr\":8,\"link\":\"t\"}";
    const std::string f = "{\"name\":\"" + file + "\",\"size\":4}";
    return "{\"files\":[" + (fileFirst ? f + "," + l : l + "," + f) +
           "],\"pieces\":{\"size\":4,\"digests\":[\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"]}}";
}

// Gives each test a fresh MetaFile whose loader uses a null cert store and the test's own
// connection hooks. Loads are asynchronous, and the tests drive them forward by calling Pass.
class MetaFileTest : public WebGetTest {
  protected:
    void SetUp() override {
        WebGetTest::SetUp();
        // The connection hooks are installed before the manifest and its loader are made. TearDown
        // clears them only after the remaining connections have been released.
        ASSERT_EQ(AsyncHTTP_SetWebRequestHandler(own_connections::Add, own_connections::Remove), 1);
        CertStoreNull_Create(&store);
        trust = CertStoreNull_GetInterfaceHandle(store);
        ASSERT_EQ(MetaFile_Create(&manifest), 1);
        // Every load goes through the loader that MetaFile_Loader hands out, so the trust store is
        // set on it here. A manifest made again later needs this same call.
        AsyncHTTP_SetCertStoreHandle(MetaFile_Loader(manifest), trust);
    }
    void TearDown() override {
        MetaFile_Release(&manifest);
        CertStoreInterface_Release(&trust);
        CertStoreNull_Release(&store);
        // Connections still held are pumped with Pass and released before the hooks are cleared
        // below.
        own_connections::ReleaseAll(Pass);
        AsyncHTTP_SetWebRequestHandler(nullptr, nullptr);
        WebGetTest::TearDown();
    }
    // One turn of the work: flush pending events, let the owned connections run, then yield with
    // Thread_Wait(1).
    static void Pass() {
        EventQueue_Flush(nullptr);
        own_connections::ProcessAll();
        Thread_Wait(1);
    }
    Result LoadUrl(const std::string& url) {
        // Starts the load, then pumps Pass until the loader is no longer alive or 20 seconds have
        // passed. A load still running at the deadline fails the expectation below instead of
        // hanging the test.
        EXPECT_EQ(MetaFile_Load(manifest, url.c_str(), 0), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do Pass();
        while (AsyncHTTP_IsAlive(MetaFile_Loader(manifest)) && std::chrono::steady_clock::now() < deadline);
        EXPECT_FALSE(AsyncHTTP_IsAlive(MetaFile_Loader(manifest))) << "the load never finished";
        Result r;
        AsyncHTTP_GetLastError(MetaFile_Loader(manifest), &r.Code, &r.CodeEx);
        r.Ok = AsyncHTTP_IsOk(MetaFile_Loader(manifest)) != 0;
        return r;
    }
    Result Load(const std::string& text) {
        // Each load writes its own file (m1.json, m2.json, and so on), so no load reads a file
        // left behind by an earlier one.
        const std::string path = dir.file("m" + std::to_string(++loads) + ".json");
        std::ofstream(path, std::ios::binary) << text;
        return LoadUrl("file://" + path);
    }
    uint32_t FileCount() {
        FileList* list = nullptr;
        uint32_t count = 0;
        MetaFile_GetFileListHandle(manifest, &list);
        FileList_GetCount(list, &count);
        return count;
    }
    // "name offset size padding" of every file, in order.
    std::vector<std::string> Files() {
        FileList* list = nullptr;
        MetaFile_GetFileListHandle(manifest, &list);
        std::vector<std::string> out;
        FileListMember* m = nullptr;
        for (FileList_MemberGetFirst(list, &m); m; FileList_MemberGetNext(list, m, &m)) {
            char name[256];
            uint64_t offset = 0, size = 0;
            int64_t pad = 0;
            FileList_MemberGetName(list, m, name, sizeof(name));
            FileList_MemberGetOffset(list, m, &offset);
            FileList_MemberGetSize(list, m, &size);
            FileList_MemberGetPadding(list, m, &pad);
            // Builds the same "name offset size padding" shape that the generated-manifest test
            // reads from the oracle's "file " lines.
            out.push_back(std::string(name) + " " + std::to_string(offset) + " " + std::to_string(size) + " " +
                          std::to_string(pad));
        }
        return out;
    }
    // Gives one entry per piece, for indexes 0 up to the piece total minus 1. An index past the
    // end stops the program, as the last test in this file shows.
    std::vector<uint32_t> Unpadded() {
        PieceList* pieces = nullptr;
        int32_t total = 0;
        MetaFile_GetPieceListHandle(manifest, &pieces);
        PieceList_GetPieceTotal(pieces, &total);
        std::vector<uint32_t> out;
        for (int32_t i = 0; i < total; i++) {
            uint32_t length = 0;
            MetFile_GetUnpaddedPieceLength(manifest, i, &length);
            out.push_back(length);
        }
        return out;
    }
    TempDir dir;
    int loads = 0;
    CertStoreNull* store = nullptr;
    CertStoreInterface* trust = nullptr;
    MetaFile* manifest = nullptr;
};

TEST_F(MetaFileTest, GeneratedManifestsReadAsPythonReadsThem) {
    // For each mode, the Python script writes a manifest to path and prints, as lines tagged "file
    // ", "piece " and "total ", what it reads from it. The loaded manifest must give the same
    // lines.
    for (const char* mode : {"own", "list"}) {
        SCOPED_TRACE(mode);
        const std::string path = dir.file(std::string("gen-") + mode + ".json");
        const auto expected = RunOracle(
            "/usr/bin/python3 " + WEBGET_TEST_SOURCE_DIR() + "/manifest_peer.py " + path + " " + mode, "");
        ASSERT_TRUE(expected.has_value());
        const Result r = LoadUrl("file://" + path);
        ASSERT_TRUE(r.Ok) << r.Code << "/" << r.CodeEx;
        std::vector<std::string> files, pieces;
        std::string total;
        std::istringstream lines(*expected);
        for (std::string line; std::getline(lines, line);) {
            // rfind with a start position of 0 tests for a prefix only. The prefix is removed
            // before the text is compared.
            if (line.rfind("file ", 0) == 0) files.push_back(line.substr(5));
            if (line.rfind("piece ", 0) == 0) pieces.push_back(line.substr(6));
            if (line.rfind("total ", 0) == 0) total = line.substr(6);
        }
        EXPECT_EQ(Files(), files);
        FileListIndex* index = nullptr;
        FileList* list = nullptr;
        MetaFile_GetFileListIndexHandle(manifest, &index);
        MetaFile_GetFileListHandle(manifest, &list);
        uint64_t length = 0, padding = 0;
        FileList_IndexGetTotalLength(index, &length);
        FileList_IndexGetTotalPadding(index, &padding);
        // The "total " line holds two numbers: the summed file length, then the summed padding.
        EXPECT_EQ(std::to_string(length) + " " + std::to_string(padding), total);
        // Every file is found by its name (any case); by its first byte a file that starts there
        // (an empty one ahead of it, if any); a non-empty one by its last byte.
        for (const std::string& f : files) {
            std::istringstream parts(f);
            std::string name;
            uint64_t offset = 0, size = 0;
            parts >> name >> offset >> size;
            // The name is looked up in upper case, so the index must match names whatever their
            // case.
            std::string upper = name;
            for (char& c : upper) c = (char)toupper((unsigned char)c);
            FileListMember* m = nullptr;
            // at starts at 1, so the check shows that the lookup wrote the offset even when that
            // offset is 0.
            uint64_t at = 1;
            EXPECT_EQ(FileList_IndexFindByName(index, upper.c_str(), &m, &at), 1) << name;
            EXPECT_EQ(at, offset) << name;
            ASSERT_EQ(FileList_IndexFindByOffset(index, offset, &m, &at), 1) << name;
            EXPECT_EQ(at, offset) << name;
            // An empty file has no last byte, so only its first-byte lookup is checked. For a
            // non-empty file, the last-byte lookup must land on that same file, checked by name.
            if (size == 0) continue;
            ASSERT_EQ(FileList_IndexFindByOffset(index, offset + size - 1, &m, &at), 1) << name;
            EXPECT_EQ(FileList_MemberGetNamePtr(list, m), name);
        }
        PieceList* pieceList = nullptr;
        MetaFile_GetPieceListHandle(manifest, &pieceList);
        const std::vector<uint32_t> unpadded = Unpadded();
        std::vector<std::string> got;
        for (size_t i = 0; i < unpadded.size(); i++) {
            char hex[41];
            PieceList_GetDigestStringByIndex(pieceList, (int32_t)i, hex, sizeof(hex));
            // Each piece becomes "hex unpadded-length", which is the shape of the oracle's "piece
            // " lines.
            got.push_back(std::string(hex) + " " + std::to_string(unpadded[i]));
        }
        EXPECT_EQ(got, pieces);
        char id[64];
        EXPECT_EQ(MetaFile_GetId(manifest, id, sizeof(id)), 1);
        EXPECT_EQ(std::string(id), std::string("generated-") + mode);
        const HashInterface* algorithm = nullptr;
        ASSERT_EQ(MetaFile_GetAlgorithm(manifest, &algorithm), 1);
        // Generated manifests name SHA256 and a write alignment of 1, unlike the fallbacks the
        // next test shows.
        EXPECT_STREQ(algorithm->Name, "SHA256");
        uint32_t writeAlign = 0;
        MetaFile_GetWriteAlign(manifest, &writeAlign);
        EXPECT_EQ(writeAlign, 1u);
        Padding* pad = nullptr;
        // Only the "list" mode manifest yields a padding handle; "own" yields none.
        EXPECT_EQ(MetaFile_GetPaddingHandle(manifest, &pad), std::string(mode) == "list" ? 1 : 0);
    }
}

TEST_F(MetaFileTest, DefaultsAndCuts) {
    const std::string id(200, 'i');
    const std::string algorithm(400, 'a');
    // The keys "Files" and "ID" are capitalised, no piece size is given, and writeAlign is a
    // string. The load still succeeds and reads the file and the ID, so key case is ignored and
    // missing or unusable values fall back.
    ASSERT_TRUE(Load("{\"Files\":[{\"name\":\"x\",\"size\":4194304}],\"pieces\":{\"digests\":"
                     "[\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"]},\"ID\":\"" + id + "\",\"writeAlign\":\"yes\"}")
                    .Ok);
    char buffer[300];
    ASSERT_EQ(MetaFile_GetId(manifest, buffer, sizeof(buffer)), 1);
    // The 200-character ID comes back cut to its first 133 characters, even though the buffer
    // holds 300.
    EXPECT_EQ(std::string(buffer), id.substr(0, 133));
    PieceList* pieces = nullptr;
    MetaFile_GetPieceListHandle(manifest, &pieces);
    uint32_t length = 0, hashPadding = 0, writeAlign = 1;
    PieceList_GetPieceLength(pieces, &length);
    PieceList_GetHashPadding(pieces, &hashPadding);
    MetaFile_GetWriteAlign(manifest, &writeAlign);
    // With no piece size given, the piece length comes out as 4194304, which here equals the one
    // file's size. Piece 0 therefore ends at byte 4194303.
    EXPECT_EQ(length, 4194304u);
    EXPECT_EQ(PieceList_GetEndOffset(pieces, 0), 4194303u);
    EXPECT_EQ(hashPadding, 1u);
    // The string "yes" for writeAlign yields 0, and the missing algorithm yields SHA1.
    EXPECT_EQ(writeAlign, 0u);
    const HashInterface* record = nullptr;
    ASSERT_EQ(MetaFile_GetAlgorithm(manifest, &record), 1);
    EXPECT_STREQ(record->Name, "SHA1");
    EXPECT_EQ(Unpadded(), std::vector<uint32_t>{4194304});
    Dictionary* dump = nullptr;
    Dictionary_Create(&dump);
    MetaFile_Dump(manifest, dump);
    int64_t total = 0;
    // The dump writes the total length under the "totalLength" key, and it matches the one file.
    EXPECT_EQ(Dictionary_GetInt64ByKey(dump, "totalLength", &total), 1);
    EXPECT_EQ(total, 4194304);
    Dictionary_Release(&dump);
    // The second load holds only an over-long algorithm name and succeeds. Afterwards neither an
    // algorithm nor the earlier ID can be had: the earlier values are gone, and the long name is
    // not taken as an algorithm.
    ASSERT_TRUE(Load("{\"algorithm\":\"" + algorithm + "\"}").Ok);
    EXPECT_EQ(MetaFile_GetAlgorithm(manifest, &record), 0);
    EXPECT_EQ(MetaFile_GetId(manifest, buffer, sizeof(buffer)), 0);
}

TEST_F(MetaFileTest, UnpaddedLengthsFollowThePadRanges) {
    // Pieces of 4: "a" 0..5, ranges 6..9 and 10..10, "b" 11..12, range 13..15.
    ASSERT_TRUE(Load(Manifest({{"a", 6, -1}, {"b", 2, -1}}, 4,
                              ",\"pad\":[{\"offset\":6,\"size\":4},{\"offset\":10,\"size\":1},"
                              "{\"offset\":13,\"size\":3}]"))
                    .Ok);
    // Pieces are 0..3, 4..7, 8..11 and 12..15. They hold a's bytes 0..3 (4), a's bytes 4..5 (2),
    // b's byte 11 after the ranges (1), and b's byte 12 (1).
    EXPECT_EQ(Unpadded(), (std::vector<uint32_t>{4, 2, 1, 1}));
    // The ranges that follow a file add up to its padding. a gets 4 + 1 = 5, which puts b at 6 + 5
    // = 11, and b gets 3.
    EXPECT_EQ(Files(), (std::vector<std::string>{"a 0 6 5", "b 11 2 3"}));
}

TEST_F(MetaFileTest, UnpaddedLengthsAreTheFileBytesOfEachPiece) {
    using Files = std::vector<std::tuple<std::string, int64_t, int64_t>>;
    struct Case {
        const char* Name;
        Files List;
        int Pieces;
        std::string Extra;
        std::vector<uint32_t> Lengths;
    } cases[] = {
        // "a" 0..5, own pad 6..7, "b" 8..10, own pad 11.
        {"own pad", {{"a", 6, 2}, {"b", 3, 1}}, 3, "", {4, 2, 3}},
        // An empty file between; the last file's pad runs past the last piece.
        {"own pad, empty file", {{"a", 9, 3}, {"e", 0, 0}, {"b", 1, 5}}, 4, "", {4, 4, 1, 1}},
        // "a" 0..2, range 3, "b" 4..8, range 9..11.
        {"pad ranges", {{"a", 3, -1}, {"b", 5, -1}}, 3,
         ",\"pad\":[{\"offset\":3,\"size\":1},{\"offset\":9,\"size\":3}]", {3, 4, 1}},
        // "a" 0..4, range 5..6, "b" 7..8, range 9: the stream ends inside the last piece.
        {"last piece partial", {{"a", 5, -1}, {"b", 2, -1}}, 3,
         ",\"pad\":[{\"offset\":5,\"size\":2},{\"offset\":9,\"size\":1}]", {4, 2, 1}},
        {"no padding", {{"a", 5, -1}, {"b", 3, -1}}, 2, "", {4, 4}},
    };
    // Traced for "own pad, empty file": a spans 0..8 with its pad up to 11, and e and b both start
    // at 12. The pieces 0..3 and 4..7 hold 4 file bytes each, 8..11 holds a's byte 8, and 12..15
    // holds b's byte 12, giving 4, 4, 1, 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(Load(Manifest(c.List, c.Pieces, c.Extra)).Ok);
        const std::vector<uint32_t> lengths = Unpadded();
        EXPECT_EQ(lengths, c.Lengths);
        FileListIndex* index = nullptr;
        MetaFile_GetFileListIndexHandle(manifest, &index);
        uint64_t total = 0, sum = 0;
        FileList_IndexGetTotalLength(index, &total);
        for (uint32_t length : lengths) sum += length;
        // The unpadded lengths must add up to the index's total length, so that total counts file
        // bytes and not padding.
        EXPECT_EQ(sum, total);
    }
}

TEST_F(MetaFileTest, RefusedManifests) {
    // Some row numbers: "piece not filled" has a 6-byte file with pad 1, making 7 bytes against
    // two 4-byte pieces (8). "padded stream filled" makes exactly 8 and loads, while the same
    // stream with a third piece is refused. Names differing only in case load, but one path
    // spelled two ways, or names equal up to a NUL, are refused like one name given twice.
    const struct {
        const char* What;
        std::string Text;
        uint32_t Code, CodeEx;
    } cases[] = {
        {"sound", Manifest({{"a", 6, 2}, {"e", 0, -1}}, 2), 0, 0},
        {"piece past the stream", Manifest({{"a", 4, 0}}, 2), 976, 0},
        {"piece not filled", Manifest({{"a", 6, 1}}, 2), 976, 0},
        {"file past the last piece", Manifest({{"a", 4, 0}, {"b", 1, 3}}, 1), 976, 0},
        {"file without pieces", Manifest({{"a", 1, 3}}, 0), 976, 0},
        {"negative padding", Manifest({{"a", 4, -4}, {"b", 4, 0}}, 1), 976, 0},
        {"padding past 2^31 - 1", Manifest({{"a", 4, 2147483648}}, 1), 976, 0},
        {"piece size 0", Manifest({{"a", 4, 0}}, 1, "", 0), 976, 0},
        {"ranges out of order",
         Manifest({{"a", 2, -1}}, 1, ",\"pad\":[{\"offset\":3,\"size\":1},{\"offset\":2,\"size\":1}]"), 976, 0},
        {"range past 2^31 - 1", Manifest({{"a", 2, -1}}, 1, ",\"pad\":[{\"offset\":2,\"size\":-2}]"), 976, 0},
        {"no range after a file", Manifest({{"a", 2, -1}, {"b", 2, -1}}, 1, ",\"pad\":[{\"offset\":0,\"size\":2}]"),
         976, 0},
        {"file without a name", "{\"files\":[{\"size\":0}]}", 976, 0},
        {"one whole piece past the padded stream",
         Manifest({{"a", 4, -1}}, 3, ",\"pad\":[{\"offset\":4,\"size\":4}]"), 976, 0},
        {"padded stream filled", Manifest({{"a", 4, -1}}, 2, ",\"pad\":[{\"offset\":4,\"size\":4}]"), 0, 0},
        {"one name twice", Manifest({{"a", 4, 0}, {"a", 4, 0}}, 2), 976, 0},
        {"one path in two spellings", Manifest({{"d/a", 4, 0}, {"d//./a", 4, 0}}, 2), 976, 0},
        {"names equal once cut at NUL", Manifest({{"a\\u0000x", 4, 0}, {"a", 4, 0}}, 2), 976, 0},
        {"names that differ in case", Manifest({{"a", 4, 0}, {"A", 4, 0}}, 2), 0, 0},
        {"file below a link", Linked("l", "l/x.txt"), 976, 0},
        {"file below a link listed first", Linked("l", "l/x.txt", true), 976, 0},
        {"file deep below a link", Linked("l", "./l/d/x.txt"), 976, 0},
        {"file beside a link", Linked("l", "lx/l"), 0, 0},
        {"digests of two lengths",
         "{\"pieces\":{\"digests\":[\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\",\"AAECAwQFBgcICQoLDA0ODxAREg==\"]}}", 987, 11},
        {"digest of 66 bytes", "{\"pieces\":{\"digests\":[\"" + std::string(88, 'A') + "\"]}}", 987, 11},
        {"truncated", Manifest({{"a", 4, 0}}, 1).substr(0, 30), 987, 0},
    };
    // Each text is written to its own file and loaded. The code must match the row, where 0 means
    // the manifest loaded. CodeEx is checked only where the row gives a non-zero value.
    for (const auto& c : cases) {
        const Result r = Load(c.Text);
        EXPECT_EQ(r.Code, c.Code) << c.What;
        if (c.CodeEx) {
            EXPECT_EQ(r.CodeEx, c.CodeEx) << c.What;
        }
    }
    // With the loader's limit set to 20, the same sound manifest now ends with 959 instead of
    // loading.
    AsyncHTTP_SetLimitSize(MetaFile_Loader(manifest), 20);
    EXPECT_EQ(Load(Manifest({{"a", 4, 0}}, 1)).Code, 959u);
}

TEST_F(MetaFileTest, NamesAnInstallationCannotActOnAreRefusedWhereAsked) {
    const struct {
        std::string Names[2];
        const char* Printed; // the line naming the entry; empty for a sound manifest
    } cases[] = {
        {{"a", "d/b"}, ""},
        {{"a", "a.quarvpartial"}, "File name refused, reserved for the installation's copies (a.quarvpartial)"},
        {{"a", "d/a.quarvpartial~"}, "File name refused, reserved for the installation's copies (d/a.quarvpartial~)"},
        {{"a", "a.part"}, "File name refused, reserved for the installation's copies (a.part)"},
        {{"a", "a.quarvpartial.txt"}, ""},
        // A folder under a copy's name would take the place of that file's copy.
        {{"a", "a.quarvpartial/x"}, "File name refused, reserved for the installation's copies (a.quarvpartial/x)"},
        {{"a", "a.quarvpartial~/x"}, "File name refused, reserved for the installation's copies (a.quarvpartial~/x)"},
        {{"a", "d/b.quarvpartial/c/x"},
         "File name refused, reserved for the installation's copies (d/b.quarvpartial/c/x)"},
        {{"a", "../x"}, "File name refused, empty, \".\" or \"..\" component (../x)"},
        {{"a", "d/./x"}, "File name refused, empty, \".\" or \"..\" component (d/./x)"},
        {{"a", "."}, "File name refused, empty, \".\" or \"..\" component (.)"},
        {{"a", "d//x"}, "File name refused, empty, \".\" or \"..\" component (d//x)"},
        {{"a", "d/"}, "File name refused, empty, \".\" or \"..\" component (d/)"},
        {{"a", "/etc/x"}, "File name refused, absolute (/etc/x)"},
        {{"a", "d\\\\x"}, "File name refused, backslash (d\\x)"},
        {{"a", ""}, "File name refused, empty or too long ()"},
        {{"x", "x/y"}, "File name refused, a file is also a folder (x) (x/y)"},
        {{"x/y/z", "x/y"}, "File name refused, a file is also a folder (x/y) (x/y/z)"},
    };
    const std::string digest = "\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Names[0] + " " + c.Names[1]);
        // Two 2-byte files fill one 4-byte piece, so only the names can make this load fail.
        const std::string text = "{\"files\":[{\"name\":\"" + c.Names[0] + "\",\"size\":2},{\"name\":\"" +
                                 c.Names[1] + "\",\"size\":2}],\"pieces\":{\"size\":4,\"digests\":[" + digest + "]}}";
        // Off by default: the storages hold each name to their rule as they act on it.
        MetaFile_SetNameCheck(manifest, 0, nullptr);
        EXPECT_EQ(Load(text).Code, 0u);
        // Only the "a.part" row passes ".part" as the copies suffix, which shows that the suffix
        // refused is the one passed in.
        const bool custom = c.Names[1] == "a.part";
        MetaFile_SetNameCheck(manifest, 1, custom ? ".part" : ".quarvpartial");
        LogCapture log;
        const Result r = Load(text);
        // A row with a printed line must end with 976 and log that line. The other rows must load:
        // the suffix itself, the suffix followed by "~", and folders with those names are refused,
        // but a longer extension such as ".quarvpartial.txt" is not.
        EXPECT_EQ(r.Code, c.Printed[0] ? 976u : 0u);
        if (c.Printed[0]) {
            EXPECT_NE(log.Text().find(c.Printed), std::string::npos) << log.Text();
        }
        // A manifest listing the refused name alone is held to the same rule (but for a folder,
        // which takes a second name).
        if (!c.Printed[0] || std::string(c.Printed).find("also a folder") != std::string::npos) continue;
        log.Clear();
        const std::string alone = "{\"files\":[{\"name\":\"" + c.Names[1] +
                                  "\",\"size\":4}],\"pieces\":{\"size\":4,\"digests\":[" + digest + "]}}";
        // The lone entry is given size 4 so that it fills the single 4-byte piece by itself.
        EXPECT_EQ(Load(alone).Code, 976u);
        EXPECT_NE(log.Text().find(c.Printed), std::string::npos) << log.Text();
    }
}

TEST_F(MetaFileTest, EveryLoadStartsFromEmptyTables) {
    const std::string good = Manifest({{"a", 4, 0}, {"b", 3, 1}}, 2);
    ASSERT_TRUE(Load(good).Ok);
    const std::vector<std::string> first = Files();
    // Files scanned before the digest that stops the load.
    EXPECT_EQ(Load("{\"files\":[{\"name\":\"x\",\"size\":1},{\"name\":\"y\"}],\"pieces\":{\"digests\":[\"#\"]}}").Code,
              987u);
    // The good manifest loads again with the same files and lengths 4 and 3, so nothing from the
    // failed load (x or y) and no second copy of a or b carries over.
    ASSERT_TRUE(Load(good).Ok);
    EXPECT_EQ(Files(), first);
    EXPECT_EQ(Unpadded(), (std::vector<uint32_t>{4, 3}));
    // MetaFile_Reset empties the file list even when no load is running.
    MetaFile_Reset(manifest);
    EXPECT_EQ(FileCount(), 0u);
}

TEST_F(MetaFileTest, MissingLocalManifestIsFine) {
    const Result r = LoadUrl("file://" + dir.file("absent.json"));
    EXPECT_EQ(r.Code, 964u);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(MetaFile_IsOkLocal(manifest), 1);
    Load("{\"files\":");
    EXPECT_EQ(MetaFile_IsOkLocal(manifest), 0);
}

TEST_F(MetaFileTest, ReportErrorIsTheLoadersAndOutlivesALoad) {
    uint32_t report = 0;
    // The loader starts with report-error set to 1. MetaFile_SetReportError writes to the loader,
    // and the 0 it sets remains after a failed load has run.
    AsyncHTTP_GetReportError(MetaFile_Loader(manifest), &report);
    EXPECT_EQ(report, 1u);
    EXPECT_EQ(MetaFile_SetReportError(manifest, 0), 1);
    EXPECT_EQ(LoadUrl("file://" + dir.file("absent.json")).Code, 964u);
    AsyncHTTP_GetReportError(MetaFile_Loader(manifest), &report);
    EXPECT_EQ(report, 0u);
}

TEST_F(MetaFileTest, SaveWritesTheReceivedDocument) {
    const std::string text = Manifest({{"a", 4, 0}}, 1);
    // Keep-original is set before the load, because Save writes the bytes that were received, not
    // the tables.
    AsyncHTTP_SetKeepOriginal(MetaFile_Loader(manifest), 1);
    ASSERT_TRUE(Load(text).Ok);
    // The algorithm is set after the load and before Save. The digest read afterwards must equal
    // Hash_QuickString's SHA256 of the manifest text, which is also the saved file's content.
    ASSERT_EQ(AsyncHTTP_SetHashAlgorithm(MetaFile_Loader(manifest), "SHA256"), 1);
    const std::string path = dir.file("saved.json");
    ASSERT_EQ(AsyncHTTP_Save(MetaFile_Loader(manifest), path.c_str()), 1);
    // This deadline also bounds the wait in the second half of the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AsyncHTTP_IsSaveComplete(MetaFile_Loader(manifest)) &&
           std::chrono::steady_clock::now() < deadline)
        Pass();
    ASSERT_TRUE(AsyncHTTP_IsOk(MetaFile_Loader(manifest)));
    EXPECT_EQ(ReadFile(path), text);
    char digest[80], expected[80];
    AsyncHTTP_GetDigest(MetaFile_Loader(manifest), digest, sizeof(digest));
    const HashInterface* sha256 = nullptr;
    Hash_InterfaceFromName("SHA256", &sha256);
    Hash_QuickString(sha256, text.data(), (int32_t)text.size(), 0, expected, sizeof(expected));
    EXPECT_STREQ(digest, expected);

    // Without the received bytes there is nothing to write: the tables are never written back.
    MetaFile_Release(&manifest);
    ASSERT_EQ(MetaFile_Create(&manifest), 1);
    AsyncHTTP_SetCertStoreHandle(MetaFile_Loader(manifest), trust);
    ASSERT_TRUE(Load(text).Ok);
    // Save is accepted with 1, but the loader then finishes with 962.
    ASSERT_EQ(AsyncHTTP_Save(MetaFile_Loader(manifest), dir.file("other.json").c_str()), 1);
    // Waits while the loader is alive, using what is left of the same deadline.
    while (AsyncHTTP_IsAlive(MetaFile_Loader(manifest)) && std::chrono::steady_clock::now() < deadline)
        Pass();
    uint32_t code = 0, codeEx = 0;
    AsyncHTTP_GetLastError(MetaFile_Loader(manifest), &code, &codeEx);
    EXPECT_EQ(code, 962u);
}

// Printed lines gathered as text.
int64_t CapturePrint(void* user, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // A line longer than 511 characters is cut by vsnprintf before being appended to the
    // std::string that user points at.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    *static_cast<std::string*>(user) += line;
    return 1;
}

// The SetErrorCallback row resets this before its load, so the count covers that one load only.
int32_t g_errorCalls = 0;
// The error policy that counts its calls and gives every failure up (5).
int64_t CountError(AsyncHTTP*, void*, int32_t, int32_t, uint32_t, uint32_t, double*) {
    g_errorCalls++;
    return 5;
}

// The loader's state and settings read and set through the manifest, after a load and a save: each
// row's call through the manifest gives the text its call on the loader gives.
TEST_F(MetaFileTest, LoaderStateAndSettingsAreTheLoaders) {
    // Each row compares text from a MetaFile_ call with text from the matching AsyncHTTP_ call on
    // this same loader. Where the loader's value is already known from the setup above, a fixed
    // text is used instead.
    AsyncHTTP* loader = MetaFile_Loader(manifest);
    const std::string text = Manifest({{"a", 4, 0}}, 1);
    ASSERT_EQ(MetaFile_SetKeepOriginal(manifest, 1), 1);
    ASSERT_TRUE(Load(text).Ok);
    ASSERT_EQ(MetaFile_SetHashAlgorithm(manifest, "SHA256"), 1);
    const std::string path = dir.file("forwarded.json");
    ASSERT_EQ(MetaFile_Save(manifest, path.c_str()), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AsyncHTTP_IsSaveComplete(loader) && std::chrono::steady_clock::now() < deadline) Pass();
    EXPECT_EQ(ReadFile(path), text);
    std::string printed;
    EventQueue* queue = nullptr;
    EventQueue_Create(&queue);
    const std::string sha1(40, 'a');
    // Joins its values with a space after each one, so a result and its out-arguments compare as a
    // single string.
    const auto str = [](auto... values) {
        std::ostringstream out;
        ((out << values << ' '), ...);
        return out.str();
    };
    // A setter's result, then what is read after it.
    const auto after = [&](int64_t result, auto read) { return str(result) + read(); };
    // A getter's result and its out-arguments, which start apart on the two sides.
    const auto one = [&](auto getter, auto* owner, auto value) {
        // The out-argument starts at different values on the two sides (7 against 8, -1 against
        // -2), so a forwarder that never writes it fails the row.
        const int64_t result = getter(owner, &value);
        return str(result, value);
    };
    const auto two = [&](auto getter, auto* owner, auto first, auto second) {
        const int64_t result = getter(owner, &first, &second);
        return str(result, first, second);
    };
    const auto buffer = [&](auto getter, auto* owner) {
        char out[160] = {};
        const int64_t result = getter(owner, out, (int32_t)sizeof(out));
        return str(result, out);
    };
    const auto callback = [&](auto getter, auto* owner) {
        void* user = nullptr;
        ClassPrintCallback call = nullptr;
        const int64_t result = getter(owner, &user, &call);
        // Prints the user pointer and whether the callback is CapturePrint, rather than the raw
        // function pointer.
        return str(result, user, call == CapturePrint);
    };
    const auto print = [&](auto printer) {
        printed.clear();
        printer();
        return printed;
    };
    const auto named = [&] {
        // Prints through the loader and looks for ".Named - x" in what CapturePrint gathered, so
        // this works only while that callback is set.
        return str(print([&] { AsyncHTTP_Print(loader, "x"); }).find(".Named - x") != std::string::npos);
    };
    struct Row {
        const char* name;
        std::function<std::string()> manifestAnswer, loaderAnswer;
    };
    // Rows run in order and depend on earlier rows. SetDigest, SetLimitSize and
    // SetEventQueueHandle are read back by the rows after them, and Print, PrintTabbed,
    // SetPrintIdentifier and VerboseLog reach printed only after the SetPrintCallback row.
    const Row rows[] = {
        {"IsAlive", [&] { return str(MetaFile_IsAlive(manifest)); },
         [&] { return str(AsyncHTTP_IsAlive(loader)); }},
        {"IsLoadComplete", [&] { return str(MetaFile_IsLoadComplete(manifest)); },
         [&] { return str(AsyncHTTP_IsLoadComplete(loader)); }},
        {"IsSaveComplete", [&] { return str(MetaFile_IsSaveComplete(manifest)); }, [&] { return str(1); }},
        {"IsOk", [&] { return str(MetaFile_IsOk(manifest)); }, [&] { return str(1); }},
        {"GetLastError", [&] { return two(MetaFile_GetLastError, manifest, 7u, 7u); },
         [&] { return two(AsyncHTTP_GetLastError, loader, 8u, 8u); }},
        {"GetErrorCount", [&] { return one(MetaFile_GetErrorCount, manifest, int32_t{-1}); },
         [&] { return one(AsyncHTTP_GetErrorCount, loader, int32_t{-2}); }},
        {"GetResumeTime", [&] { return one(MetaFile_GetResumeTime, manifest, -1.0); },
         [&] { return one(AsyncHTTP_GetResumeTime, loader, -2.0); }},
        {"GetReportError", [&] { return one(MetaFile_GetReportError, manifest, 9u); },
         [&] { return one(AsyncHTTP_GetReportError, loader, 8u); }},
        {"GetKeepOriginal", [&] { return one(MetaFile_GetKeepOriginal, manifest, 9u); },
         [&] { return str(1, 1); }},
        {"GetHashAlgorithm", [&] { return buffer(MetaFile_GetHashAlgorithm, manifest); },
         [&] { return str(1, "SHA256"); }},
        {"GetDigest", [&] { return buffer(MetaFile_GetDigest, manifest); },
         [&] { return buffer(AsyncHTTP_GetDigest, loader); }},
        {"SetDigest",
         [&] {
             // The digest set through the manifest is read back from the loader. The fixed side
             // expects 1, then 1 and the 40 'a' characters.
             return after(MetaFile_SetDigest(manifest, sha1.c_str()),
                          [&] { return buffer(AsyncHTTP_GetDigest, loader); });
         },
         [&] { return str(1) + str(1, sha1); }},
        {"SetLimitSize",
         [&] {
             return after(MetaFile_SetLimitSize(manifest, 77),
                          [&] { return one(AsyncHTTP_GetLimitSize, loader, 0); });
         },
         [&] { return str(1) + str(1, 77); }},
        {"GetLimitSize", [&] { return one(MetaFile_GetLimitSize, manifest, -1); },
         [&] { return one(AsyncHTTP_GetLimitSize, loader, -2); }},
        {"SetEventQueueHandle",
         [&] {
             return after(MetaFile_SetEventQueueHandle(manifest, queue),
                          [&] { return one(AsyncHTTP_GetEventQueueHandle, loader, (EventQueue*)nullptr); });
         },
         [&] { return str(1) + str(1, queue); }},
        {"GetEventQueueHandle",
         [&] { return one(MetaFile_GetEventQueueHandle, manifest, (EventQueue*)nullptr); },
         [&] { return str(1, queue); }},
        {"SetCertStoreHandle", [&] { return str(MetaFile_SetCertStoreHandle(manifest, trust)); },
         [&] { return str(AsyncHTTP_SetCertStoreHandle(loader, trust)); }},
        {"GetOverallUsage", [&] { return two(MetaFile_GetOverallUsage, manifest, uint64_t{7}, uint64_t{7}); },
         [&] { return two(AsyncHTTP_GetOverallUsage, loader, uint64_t{8}, uint64_t{8}); }},
        {"GetMaxBandwidth", [&] { return two(MetaFile_GetMaxBandwidth, manifest, -7.0, -7.0); },
         [&] { return two(AsyncHTTP_GetMaxBandwidth, loader, -8.0, -8.0); }},
        {"GetCurrentBandwidth", [&] { return two(MetaFile_GetCurrentBandwidth, manifest, -7.0, -7.0); },
         [&] { return two(AsyncHTTP_GetCurrentBandwidth, loader, -8.0, -8.0); }},
        {"SetLimitBandwidth",
         [&] {
             // The two limits set through the manifest must read back from the loader as 100000
             // and 200000.
             return after(MetaFile_SetLimitBandwidth(manifest, 100000, 200000),
                          [&] { return two(AsyncHTTP_GetLimitBandwidth, loader, 0, 0); });
         },
         [&] { return str(1) + str(1, 100000, 200000); }},
        {"GetLimitBandwidth", [&] { return two(MetaFile_GetLimitBandwidth, manifest, -7, -7); },
         [&] { return two(AsyncHTTP_GetLimitBandwidth, loader, -8, -8); }},
        {"GetMeterRWHandle", [&] { return one(MetaFile_GetMeterRWHandle, manifest, (MeterRW*)nullptr); },
         [&] { return one(AsyncHTTP_GetMeterRWHandle, loader, (MeterRW*)nullptr); }},
        {"SetPrintCallback",
         [&] {
             return after(MetaFile_SetPrintCallback(manifest, &printed, CapturePrint),
                          [&] { return callback(AsyncHTTP_GetPrintCallback, loader); });
         },
         [&] { return str(1) + str(1, static_cast<void*>(&printed), true); }},
        {"GetPrintCallback", [&] { return callback(MetaFile_GetPrintCallback, manifest); },
         [&] { return callback(AsyncHTTP_GetPrintCallback, loader); }},
        {"Print", [&] { return print([&] { MetaFile_Print(manifest, "n=%d", 5); }); },
         [&] { return print([&] { AsyncHTTP_Print(loader, "n=%d", 5); }); }},
        {"PrintTabbed", [&] { return print([&] { MetaFile_PrintTabbed(manifest, 1, "n=%d", 6); }); },
         [&] { return print([&] { AsyncHTTP_PrintTabbed(loader, 1, "n=%d", 6); }); }},
        {"SetPrintIdentifier", [&] { return after(MetaFile_SetPrintIdentifier(manifest, "Named"), named); },
         [&] { return str(1) + str(true); }},
        {"SetVerbose",
         [&] {
             return after(MetaFile_SetVerbose(manifest, 3),
                          [&] { return one(AsyncHTTP_GetVerbose, loader, 0u); });
         },
         [&] { return str(1) + str(1, 3); }},
        {"GetVerbose", [&] { return one(MetaFile_GetVerbose, manifest, 9u); },
         [&] { return one(AsyncHTTP_GetVerbose, loader, 8u); }},
        {"VerboseLog",
         [&] {
             // Both sides log at levels 2 and 9 after an earlier row set verbose to 3, so they
             // must filter alike.
             return print([&] {
                 MetaFile_VerboseLog(manifest, 2, "shown");
                 MetaFile_VerboseLog(manifest, 9, "hidden");
             });
         },
         [&] {
             return print([&] {
                 AsyncHTTP_VerboseLog(loader, 2, "shown");
                 AsyncHTTP_VerboseLog(loader, 9, "hidden");
             });
         }},
        {"SetErrorCallback",
         [&] {
             // The queue set by an earlier row is cleared first. Loading the missing file must
             // then call CountError exactly once, and the setter must give 1.
             g_errorCalls = 0;
             MetaFile_SetEventQueueHandle(manifest, nullptr);
             const int64_t result = MetaFile_SetErrorCallback(manifest, nullptr, CountError);
             LoadUrl("file://" + dir.file("absent.json"));
             return str(result, g_errorCalls);
         },
         [&] { return str(1, 1); }},
    };
    for (const Row& row : rows) {
        // The manifest side runs before the loader side, so a setter row has already changed the
        // loader when its fixed answer is compared.
        const std::string answer = row.manifestAnswer();
        EXPECT_EQ(answer, row.loaderAnswer()) << row.name;
    }
    // The callback points at the local printed string, so it is cleared before that string goes
    // out of scope.
    MetaFile_SetPrintCallback(manifest, nullptr, nullptr);
    EventQueue_Release(&queue);
}

TEST_F(MetaFileTest, UnpaddedLengthIndexOutOfRangeStops) {
    ASSERT_TRUE(Load(Manifest({{"a", 4, 0}}, 1)).Ok);
    // Asking for index 1 of a one-piece manifest must stop the program with the assertion text
    // that AbortRegex matches. The hook is installed inside the death test's own block.
    EXPECT_DEATH(
        {
            InstallTestAbortHook();
            uint32_t length = 0;
            MetFile_GetUnpaddedPieceLength(manifest, 1, &length);
        },
        AbortRegex("Assertion failed (Index >= 0 && Index < MetaFile->PieceLengthArraySize)\nIndex out of range (1)"));
}

} // namespace
