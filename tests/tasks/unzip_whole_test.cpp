// Extraction over an installed tree is whole or leaves it as it was: archives generated here with
// every method, password case, link and a failure at each entry in turn; after each the tree is
// compared, bytes, modes and links, with what it was or with the model of a whole extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "tasks/unzip_archive.h"
#include "tests/support/temp_dir.h"

namespace {

// Appends `value` little-endian in `bytes` bytes, low byte first, and drops the higher bits;
// Put(out, 0x1234, 2) appends 0x34 then 0x12.
void Put(std::string& out, uint64_t value, int32_t bytes) {
    for (int32_t i = 0; i < bytes; i++) out += (char)(value >> (8 * i));
}

// Raw deflate, with no zlib header or trailer because the window bits are negative. The buffer is
// sized by deflateBound, so the single Z_FINISH call has room for the whole stream, and the buffer
// is then cut to total_out.
std::string Deflated(const std::string& data) {
    z_stream s = {};
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = (Bytef*)data.data(), s.avail_in = (uInt)data.size();
    s.next_out = (Bytef*)out.data(), s.avail_out = (uInt)out.size();
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// An entry as the generator writes it. Mode 0: made where there are no Unix modes.
struct Spec {
    std::string Name, Data;
    uint16_t Method; // 0 stored, 8 deflated, anything else written as stored bytes
    bool Encrypt;
    // Unix st_mode bits. They go into the upper half of the central record's external attributes,
    // and a nonzero value also marks the entry as made on Unix.
    uint32_t Mode;
    // Flips the lowest bit of the recorded CRC, so the stored data no longer matches it while its
    // size and bytes stay right.
    bool BadCrc = false;
};

// Traditional zip encryption, written from the format's description (Python's zipfile reads it).
struct Cipher {
    // The three keys start from the format's fixed values, and every byte passed to Update changes
    // them.
    uint32_t Key[3] = {0x12345678u, 0x23456789u, 0x34567890u};
    // Mixes one byte into the keys through zlib's CRC-32 table. Key[1] takes the low byte of the
    // new Key[0], and Key[2] takes the top byte of the new Key[1], so the three updates must run
    // in this order.
    void Update(uint8_t c) {
        const z_crc_t* table = get_crc_table();
        Key[0] = table[(Key[0] ^ c) & 0xff] ^ (Key[0] >> 8);
        Key[1] = (Key[1] + (Key[0] & 0xff)) * 134775813u + 1;
        Key[2] = table[(Key[2] ^ (Key[1] >> 24)) & 0xff] ^ (Key[2] >> 8);
    }
    // Feeds the password bytes one by one; an empty password leaves the starting keys as they are.
    explicit Cipher(const std::string& password) {
        for (char c : password) Update((uint8_t)c);
    }
    // Each plain byte is XORed with a byte derived from Key[2], and then the plain byte, not the
    // cipher byte, updates the keys. The stream therefore depends on every earlier byte, which is
    // why each entry needs a fresh Cipher.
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

// Builds the whole archive in memory. For each spec it adds a local header, the name and the body
// to `out`, and a matching central record to `central`. The central directory and the end record
// are then appended after the last body.
std::string Archive(const std::vector<Spec>& specs, const std::string& password) {
    std::string out, central;
    for (const Spec& s : specs) {
        // The CRC covers the uncompressed data, whatever the method; BadCrc makes it off by one
        // bit.
        const uint32_t crc = (uint32_t)crc32(0, (const Bytef*)s.Data.data(), (uInt)s.Data.size()) ^ (s.BadCrc ? 1 : 0);
        // Any method other than 8 keeps the data raw, so methods 12 and 14 label stored bytes and
        // differ only in the header.
        std::string body = s.Method == 8 ? Deflated(s.Data) : s.Data;
        // Twelve bytes go in front of the body: eleven filler bytes and the CRC's top byte as the
        // check byte. They are encrypted together with the body by a cipher fresh from the
        // password.
        if (s.Encrypt) body = Cipher(password).Encrypt(std::string(11, '\x5a') + (char)(crc >> 24) + body);
        std::string fixed;
        // Fields shared by the local header and the central record: flag bit 0 for encryption,
        // method, a fixed time/date, CRC, the body's size including the 12-byte prefix, the data's
        // size, the name's length, and no extra field.
        Put(fixed, s.Encrypt ? 1 : 0, 2), Put(fixed, s.Method, 2), Put(fixed, 0x58210000, 4), Put(fixed, crc, 4);
        Put(fixed, body.size(), 4), Put(fixed, s.Data.size(), 4), Put(fixed, s.Name.size(), 2), Put(fixed, 0, 2);
        // A made-by high byte of 3 marks Unix, as create_system=3 does in Python, so the reader
        // takes the mode from the external attributes; Mode 0 leaves it at 0.
        Put(central, 0x02014b50, 4), Put(central, s.Mode ? 0x031e : 0x001e, 2), Put(central, 20, 2);
        central += fixed;
        Put(central, 0, 2), Put(central, 0, 2), Put(central, 0, 2), Put(central, (uint64_t)s.Mode << 16, 4);
        // Recorded before the local header is appended below, so it is this entry's offset in
        // `out`.
        Put(central, out.size(), 4);
        central += s.Name;
        Put(out, 0x04034b50, 4), Put(out, 20, 2);
        out += fixed + s.Name + body;
    }
    const size_t start = out.size();
    out += central;
    // The end record holds the entry count twice, then the central directory's size and its start
    // offset, which is the length of everything before it.
    Put(out, 0x06054b50, 4), Put(out, 0, 4), Put(out, specs.size(), 2), Put(out, specs.size(), 2);
    Put(out, central.size(), 4), Put(out, start, 4), Put(out, 0, 2);
    return out;
}

// Reads the whole file in binary; a file that cannot be opened reads as empty.
std::string Read(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) out.append(buffer, n);
        fclose(f);
    }
    return out;
}

// Every item below `root`: its kind and permission bits, and its bytes or link target.
using Tree = std::map<std::string, std::string>;
// Keys are paths relative to `root` without the leading "/". Values hold the kind, the mode
// including the set-ID and sticky bits, and the file bytes or the link target. lstat keeps links
// from being followed, so a link records only its target, and an item lstat fails on is skipped.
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
            // readlink does not NUL-terminate, so only the returned length is kept.
            item = "link " + std::string(target, n > 0 ? (size_t)n : 0);
        } else if (S_ISDIR(info.st_mode)) {
            item = std::string("dir ") + mode;
            Look(root, path, tree);
        } else if (S_ISREG(info.st_mode)) {
            item = std::string("file ") + mode + Read(root + path);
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

// Error is the key that Unzip_Extract returns, nullptr when extraction succeeds; Lines is every
// line the job printed.
struct Outcome {
    const char* Error;
    std::vector<std::string> Lines;
};
// The printf-style line callback: `user` is the Outcome, longer lines are cut at 4095 characters,
// and each call returns 1.
int64_t Collect(void* user, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<Outcome*>(user)->Lines.push_back(line);
    return 1;
}
Outcome Extract(const std::string& archive, const std::string& out, const std::string& password) {
    Outcome run = {nullptr, {}};
    // Pattern "*" selects every entry. The job keeps c_str pointers, so the strings outlive the
    // call, which runs to its end before returning. An empty password is passed as "", which the
    // "no password" row expects to be refused as no password.
    UnzipJob job = {archive.c_str(), "*", out.c_str(), password.c_str(), &run, nullptr, nullptr, Collect, nullptr, 0};
    run.Error = Unzip_Extract(&job);
    return run;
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

// Every generated archive is encrypted with this password; rows vary only the password given to
// the extraction.
const char* kPassword = "right";

std::vector<Spec> Release() {
    // run.sh carries the set-user-ID bit, and Model keeps only the 0777 bits. The link entry's
    // data is its target. The Mode 0 entry's two parent folders exist only because the extraction
    // makes them.
    return {{"readme.txt", "new readme\n", 8, false, 0100644},
            {"bin/run.sh", "#!/bin/sh\necho run\n", 0, false, 0104755}, // never setuid from outside
            {"lib/libfoo.so.1", std::string(3000, 'f'), 8, false, 0100640},
            {"lib/libfoo.so", "libfoo.so.1", 0, false, 0120777},
            {"docs/", "", 0, false, 040755},
            {"docs/secret.txt", "the secret", 8, true, 0100600},
            {"new/deep/plain.txt", "no mode", 0, false, 0}};
}

// The tree a whole extraction of Release() over Install() leaves under the umask.
Tree Model(const Tree& before, mode_t mask) {
    // Starts from the installed tree, so keep.txt, lib/libfoo.so.0 and bin with its 0750 stay as
    // they were.
    Tree tree = before;
    auto mode = [mask](uint32_t bits) {
        char text[16];
        snprintf(text, sizeof(text), "%04o ", (unsigned)(bits & ~mask));
        return std::string(text);
    };
    for (const Spec& s : Release()) {
        const std::string name = s.Name.back() == '/' ? s.Name.substr(0, s.Name.size() - 1) : s.Name;
        // A folder entry gets 0777 under the umask whatever its own mode, and a file gets its own
        // permission bits, or 0666 for Mode 0. Under umask 027, run.sh gives 0755 & ~027 = 0750.
        tree[name] = (s.Mode & 0170000) == 0120000 ? "link " + s.Data
                     : s.Name.back() == '/'        ? "dir " + mode(0777)
                                                   : "file " + mode(s.Mode ? s.Mode & 0777 : 0666) + s.Data;
    }
    // Made for new/deep/plain.txt, with no entry of their own.
    for (const char* made : {"new", "new/deep"}) tree[made] = "dir " + mode(0777);
    return tree;
}

struct Row {
    std::string Name;
    std::vector<Spec> Specs;
    std::string Password;
    // The exact list of printed lines, so a whole extraction prints nothing at all.
    std::vector<std::string> Lines; // empty: extracts whole
    std::string Fifo = "";          // a FIFO installed at this name
};

std::vector<Row> Rows() {
    std::vector<Row> rows = {{"whole", Release(), kPassword, {}},
                             {"no password", Release(), "", {"Refusing entry docs/secret.txt: it is encrypted and no password was given"}},
                             {"wrong password", Release(), "wrong", {"Refusing entry docs/secret.txt: the password is wrong"}}};
    const std::vector<Spec> base = Release();
    for (size_t i = 0; i < base.size(); i++) {
        // Only the docs/ folder entry is skipped; each of the six others gets a method row and a
        // CRC row.
        if (base[i].Name.back() == '/') continue;
        Row method = {"unsupported method at " + base[i].Name, base, kPassword, {}};
        // Index 1 (bin/run.sh) gets 12, index 2 (lib/libfoo.so.1) gets 14.
        method.Specs[i].Method = i % 2 ? 12 : 14; // bzip2, LZMA
        method.Lines = {"Refusing entry " + base[i].Name + ": its compression method (" +
                        std::to_string(method.Specs[i].Method) + ") is not supported"};
        // The expected failure line is the entry's name alone.
        Row crc = {"CRC failure at " + base[i].Name, base, kPassword, {"Failed to extract " + base[i].Name}};
        crc.Specs[i].BadCrc = true;
        rows.push_back(method);
        rows.push_back(crc);
    }
    // A failure once files have taken their names: the ones placed are put back.
    rows.push_back({"a FIFO at the third file's name", base, kPassword,
                    {"Failed to extract lib/libfoo.so.1: it could not take its name"}, "lib/libfoo.so.1"});
    // Nothing is written through a link the archive makes, in either order of the directory.
    std::vector<Spec> through = base;
    // A link two levels up, then a file below it.
    through.push_back({"lib/up", "../..", 0, false, 0120777});
    through.push_back({"lib/up/escaped.txt", "out", 0, false, 0100644});
    rows.push_back({"a file below an archive link", through, kPassword,
                    {"Refusing entry lib/up/escaped.txt: an earlier entry puts another kind of file in its way"}});
    // Swaps the last two entries so the file comes first, and the refusal then names the link.
    std::swap(through[through.size() - 1], through[through.size() - 2]);
    rows.push_back({"a file below an archive link listed later", through, kPassword,
                    {"Refusing entry lib/up: an earlier entry puts another kind of file in its way"}});
    // ...nor through one that was there.
    std::vector<Spec> installed = base;
    // Index 3 is the link entry lib/libfoo.so; as a plain file it meets the link that Install put
    // there.
    installed[3] = {"lib/libfoo.so", "through", 0, false, 0100644};
    rows.push_back({"a file at an installed link", installed, kPassword,
                    {"Refusing entry lib/libfoo.so: a symbolic link or another kind of file is in its way"}});
    return rows;
}

TEST(UnzipWhole, EveryFailureLeavesTheInstalledTreeAsItWas) {
    TempDir dir;
    const std::string archive = dir.file("a.zip"), box = dir.file("box"), out = box + "/out";
    // Sets 022 and keeps the caller's umask, which is put back once every row has run.
    const mode_t saved = umask(022);
    for (const mode_t mask : {022, 027}) {
        umask(mask);
        for (const Row& row : Rows()) {
            SCOPED_TRACE(row.Name + ", umask " + std::to_string(mask));
            // Each row starts from a freshly installed tree.
            ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
            Install(out);
            if (!row.Fifo.empty()) {
                ASSERT_EQ(mkfifo((out + "/" + row.Fifo).c_str(), 0644), 0);
            }
            // The parent is snapshotted as well, so a failure must leave nothing beside the output
            // folder either.
            const Tree installed = Snapshot(out), before = Snapshot(box);
            ASSERT_TRUE(WriteText(archive, Archive(row.Specs, kPassword)));
            const Outcome run = Extract(archive, out, row.Password);
            // EXPECT_STREQ takes two nullptrs as equal, so success must return nullptr.
            EXPECT_STREQ(run.Error, row.Lines.empty() ? nullptr : "Unzip_Error_Extract");
            EXPECT_EQ(run.Lines, row.Lines);
            // A whole run is compared with the model, and a failed one with the parent exactly as
            // it was.
            if (row.Lines.empty())
                EXPECT_EQ(Snapshot(out), Model(installed, mask));
            else
                EXPECT_EQ(Snapshot(box), before);
        }
    }
    umask(saved);
    // The generator's archive as Python's zipfile reads it: the encrypted entry, the link's target.
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                "sys.stdout.write(z.read(\"docs/secret.txt\", pwd=b\"right\").decode()+\"|\"+"
                                "z.read(\"lib/libfoo.so\").decode())' '" + archive + "'";
    // Rewritten from Release() so that Python checks the generator's own output rather than the
    // last row's archive.
    ASSERT_TRUE(WriteText(archive, Archive(Release(), kPassword)));
    std::string seen;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) seen.append(buffer, n);
        pclose(p);
    }
    // Python must decrypt the entry with the same password and read the link's data as its target.
    EXPECT_EQ(seen, "the secret|libfoo.so.1");
}

} // namespace
