/*
 * Exercises the stages a storage request runs on its buffer: taking a leading header into flags,
 * gzip and zlib inflation, the two encoders, and AES decryption of a container. Each test fills a
 * request through the Request helper, sets starting flags, runs one stage, then checks the return
 * code, the flags left set and the buffer content. The AES containers are built by running python3
 * and openssl through RunOracle, with bytes passed across the pipes as hexadecimal text, so those
 * tools must be on the paths used. The death tests install the abort hook before they expect an
 * assertion message.
 */
#include "repository/storage_request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "tests/support/abort_hook.h"
#include "tests/support/hex.h"
#include "tests/support/oracle_process.h"

namespace {

// A request whose buffer holds the given content.
struct Request {
    // Owned by this wrapper from Create to the destructor's Release.
    StorageRequest* request = nullptr;
    // Create and Alloc must both succeed before Load can get a pointer into the buffer. The flags
    // are set last, after Load has set the content length.
    explicit Request(const Bytes& content, uint32_t flags) {
        EXPECT_EQ(StorageRequest_Create(&request), 1);
        EXPECT_EQ(StorageRequest_Alloc(request), 1);
        Load(content);
        StorageRequest_SetFlags(request, flags);
    }
    ~Request() { StorageRequest_Release(&request); }
    // Writes at offset 0, so the content must fit the allocated buffer. The pointer is released at
    // once because buffer pointers are counted, and a reset with one still out aborts.
    void Load(const Bytes& content) {
        uint8_t* p = nullptr;
        ASSERT_EQ(StorageRequest_GetPointerAt(request, 0, &p), 1);
        // An empty content skips memcpy, so a possibly null data pointer is never passed.
        if (!content.empty()) memcpy(p, content.data(), content.size());
        StorageRequest_ReleasePointer(request, &p);
        StorageRequest_SetContentLength(request, (uint32_t)content.size());
    }
    // Copies only the content length, not the whole allocated buffer.
    Bytes Content() {
        uint32_t length = 0;
        StorageRequest_GetContentLength(request, &length);
        uint8_t* p = nullptr;
        StorageRequest_GetPointerAt(request, 0, &p);
        Bytes out(p, p + length);
        StorageRequest_ReleasePointer(request, &p);
        return out;
    }
    // Only bits 1, 2, 4 and 8 are probed, so any higher flag bit is not seen. For example, flags
    // 2|8 read back as 10.
    uint32_t Flags() {
        uint32_t flags = 0;
        for (uint32_t bit : {1u, 2u, 4u, 8u})
            if (StorageRequest_HasFlag(request, bit)) flags |= bit;
        return flags;
    }
};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The request starts with flags 0, so the 5 read back must come from the header, and only the
// bytes after it remain.
TEST(StorageRequestHeader, DeltaHeaderGivesFlagsAndSourceWindow) {
    Request r(FromHex("6e2b3b6100050000000702" "41424344"), 0);
    EXPECT_EQ(StorageRequest_HeaderRemove(r.request), 1);
    EXPECT_EQ(r.Flags(), 5u);
    EXPECT_EQ(r.Content(), Text("ABCD"));
    // The decoder holds the window; a delta without its own piece fields keeps it.
    StorageRequest_SetContentLength(r.request, 0);
    r.Load(FromHex("0000000000010201" "41" "0214" "00"));
    int32_t index = -1, count = -1;
    // The second buffer is a bare delta, so the 7 and 2 expected here are the window the header
    // set.
    EXPECT_EQ(StorageRequest_VCDiffLoad(r.request, &index, &count), 1);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(count, 2);
}

TEST(StorageRequestHeader, OnlyAWholeHeaderIsTaken) {
    const struct {
        const char* hex;
        int64_t found;
        uint32_t flags;
        const char* rest;
    } rows[] = {
        {"6e2b3b610003" "5859", 1, 3, "5859"},
        {"6e2b3b610002", 1, 2, ""},
        {"6e2b3b61000500000007", 0, 9, "6e2b3b61000500000007"}, // announces 11 bytes, has 10
        {"6e2b3b6100", 0, 9, "6e2b3b6100"},
        {"6e2b3b620003", 0, 9, "6e2b3b620003"},
    };
    for (const auto& row : rows) {
        // The starting flags 9 match no header in the table, so a row can tell whether its flags
        // were replaced. A found of 0 must leave both the flags and the bytes as they were.
        Request r(FromHex(row.hex), 9);
        EXPECT_EQ(StorageRequest_HeaderRemove(r.request), row.found) << row.hex;
        EXPECT_EQ(r.Flags(), row.flags) << row.hex;
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(ToHex(r.Content()), row.rest) << row.hex;
    }
}

TEST(StorageRequestGZip, InflatesGzipAndZlibAndReportsZlibErrors) {
    const Bytes plain = Text(std::string(3000, 'q') + "tail");
    // Window bits of 15+16 give a gzip wrapper and 15 a zlib wrapper, so one inflate stage is
    // checked against both.
    for (int bits : {15 + 16, 15}) {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // 3004 highly repetitive bytes compress far below 4096, and the Z_STREAM_END assert
        // catches the case where they do not.
        Bytes packed(4096);
        z.next_in = const_cast<uint8_t*>(plain.data());
        z.avail_in = (uInt)plain.size();
        z.next_out = packed.data();
        z.avail_out = (uInt)packed.size();
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        packed.resize(z.total_out);
        deflateEnd(&z);

        // The request starts with flags 1|2 and must end with only 1, so inflating clears bit 2.
        Request r(packed, 3);
        EXPECT_EQ(StorageRequest_GZipInflate(r.request), Z_OK);
        EXPECT_EQ(r.Content(), plain);
        EXPECT_EQ(r.Flags(), 1u);
        // A second pass with the flag cleared leaves the content alone.
        EXPECT_EQ(StorageRequest_GZipInflate(r.request), Z_OK);
        EXPECT_EQ(r.Content(), plain);

        // Half the stream ends early: inflate answers Z_BUF_ERROR and leaves both the flags and
        // the content untouched.
        Bytes cut(packed.begin(), packed.begin() + (long)packed.size() / 2);
        Request broken(cut, 2);
        EXPECT_EQ(StorageRequest_GZipInflate(broken.request), Z_BUF_ERROR);
        EXPECT_EQ(broken.Flags(), 2u);
        EXPECT_EQ(broken.Content(), cut);
    }
    // Bytes with no valid zlib or gzip header give Z_DATA_ERROR instead.
    Request garbage(Text("not compressed at all"), 2);
    EXPECT_EQ(StorageRequest_GZipInflate(garbage.request), Z_DATA_ERROR);
}

TEST(StorageRequestEncoders, PassOnlyDataAlreadyEncoded) {
    // With flags 2|8 both encoders pass the data through.
    Request r(Text("x"), 2 | 8);
    // Starts as non-null so the test can see the encoder write null on success.
    const char* reason = "unset";
    EXPECT_EQ(StorageRequest_GZipDeflate(r.request, &reason), 1);
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(StorageRequest_AESEncrypt(r.request, &reason), 1);
    // With only flag 1 set, both encoders refuse and give a reason.
    StorageRequest_SetFlags(r.request, 1);
    EXPECT_EQ(StorageRequest_GZipDeflate(r.request, &reason), 0);
    EXPECT_STREQ(reason, "GZip deflate not implemeted");
    EXPECT_EQ(StorageRequest_AESEncrypt(r.request, &reason), 0);
    EXPECT_STREQ(reason, "AES encrypt not implemeted");
}

// ---- Encrypted containers, built with Python's PBKDF2 and openssl's AES-256-CBC ----

std::string Shell(const std::string& command) {
    // Empty standard input. If the command fails, the expectation fails and empty text is used.
    auto out = RunOracle(command, "");
    EXPECT_TRUE(out.has_value()) << command;
    std::string text = out.value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// PBKDF2-HMAC-SHA1 with a 32-byte output, the key size for AES-256. The password is spliced
// unescaped into a Python bytes literal, so it must not hold quotes or backslashes.
Bytes Pbkdf2(const std::string& password, const Bytes& salt, int iterations) {
    return FromHex(Shell("/usr/bin/python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1', b'" + password +
                         "', bytes.fromhex('" + ToHex(salt) + "'), " + std::to_string(iterations) +
                         ", 32).hex())\""));
}

// Bytes in and out of a pipe of outside tools, carried as hexadecimal text.
std::string Unhex(const Bytes& data) {
    // Returns a command prefix ending in a pipe. kHex is the matching suffix that turns the output
    // back into hex.
    return "/usr/bin/python3 -c \"import sys;sys.stdout.buffer.write(bytes.fromhex('" + ToHex(data) + "'))\" | ";
}
const char* kHex = " | /usr/bin/python3 -c \"import sys;print(sys.stdin.buffer.read().hex())\"";

Bytes OpensslCbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // -nopad means the plain input must already be whole 16-byte blocks. Only the first 16 bytes
    // of the IV are passed.
    return FromHex(Shell(Unhex(plain) + "openssl enc -aes-256-cbc -nopad -K " + ToHex(key) + " -iv " +
                         ToHex(Bytes(iv.begin(), iv.begin() + 16)) + kHex));
}

Bytes Digest(const std::string& name, const Bytes& data) {
    // -r prints the digest before the input name, and cut keeps just the digest.
    return FromHex(Shell(Unhex(data) + "openssl dgst -" + name + " -r | cut -d' ' -f1"));
}

// Big-endian in `bytes` bytes, and higher bits are dropped. For example, Be(1000, 2) gives 03 E8.
Bytes Be(uint32_t value, int bytes) {
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back((uint8_t)(value >> (8 * i)));
    return out;
}

struct ContainerParts {
    Bytes Salt = FromHex("0011223344556677");
    Bytes IV = FromHex("000102030405060708090a0b0c0d0e0f");
    int Iterations = 1000;
    Bytes Plain = Text("piece bytes that are not a whole number of blocks");
    std::string CheckHash = "SHA256";
    std::string ContainerHash = "SHA1";

    // The container up to its end; `signedPart` gets the part its digest covers.
    Bytes Build(const std::string& password, Bytes* signedPart = nullptr) const {
        const Bytes key = Pbkdf2(password, Salt, Iterations);
        const Bytes checkPlain = Text("key check block!key check block!");
        const Bytes check = OpensslCbc(key, IV, checkPlain);
        // The outer % 16 makes the pad 0 when the plain text is already whole blocks. The 49-byte
        // Plain gets 15, for a 64-byte payload.
        const uint32_t pad = (16 - Plain.size() % 16) % 16;
        Bytes padded = Plain;
        // Pad bytes are 0xAA rather than their count, so the decryptor must drop them by the pad
        // field.
        padded.resize(Plain.size() + pad, 0xAA);
        const Bytes payload = OpensslCbc(key, IV, padded);
        // Layout: iterations (2), salt length (2) and salt, IV length (2) and IV, check length (2)
        // and check, hash name length (1) and name, digest of the plain check block, pad count
        // (1), payload length (4) and payload.
        const Bytes head = Cat({Be(Iterations, 2), Be((uint32_t)Salt.size(), 2), Salt, Be((uint32_t)IV.size(), 2), IV,
                                Be((uint32_t)check.size(), 2), check, Be((uint32_t)CheckHash.size(), 1),
                                Text(CheckHash), Digest(CheckHash, checkPlain), Be(pad, 1),
                                Be((uint32_t)payload.size(), 4), payload});
        if (signedPart) *signedPart = head;
        // The container digest covers everything in head and follows it with its own name length
        // and name.
        return Cat({head, Be((uint32_t)ContainerHash.size(), 1), Text(ContainerHash), Digest(ContainerHash, head)});
    }
};

int32_t Decrypt(Request& r, const std::string& password) {
    // 256 is the key size in bits, and it must be a multiple of AES_BLOCKSIZE (see the death
    // test).
    return StorageRequest_AESDecrypt(r.request, 256, password.data(), (uint32_t)password.size());
}

TEST(StorageRequestAES, DecryptsAContainerOfOutsideTools) {
    ContainerParts parts;
    // Starts with flags 8|2. Success leaves only 2, so decryption clears bit 8.
    Request r(parts.Build("secret"), 8 | 2);
    EXPECT_EQ(Decrypt(r, "secret"), 0);
    EXPECT_EQ(r.Content(), parts.Plain);
    EXPECT_EQ(r.Flags(), 2u);
}

TEST(StorageRequestAES, WrongPasswordAndCorruptContainerAreTold) {
    ContainerParts parts;
    const Bytes container = parts.Build("secret");
    Request wrong(container, 8);
    // A wrong password answers 8 and leaves the content and flags unchanged.
    EXPECT_EQ(Decrypt(wrong, "Secret"), 8);
    EXPECT_EQ(wrong.Content(), container);
    EXPECT_EQ(wrong.Flags(), 8u);

    Bytes flipped = container;
    // Byte 60 lies inside the check block, which runs from offset 32 to 63 (2+2+8+2+16+2 = 32),
    // and this corruption answers 7.
    flipped[60] ^= 1;
    Request corrupt(flipped, 8);
    EXPECT_EQ(Decrypt(corrupt, "secret"), 7);

    // Without flag 8 the request is not decrypted: the answer is 0 and the content is unchanged.
    Request plain(Text("plain"), 1);
    EXPECT_EQ(Decrypt(plain, "secret"), 0);
    EXPECT_EQ(plain.Content(), Text("plain"));
}

TEST(StorageRequestAES, MalformedContainersAnswerSix) {
    ContainerParts parts;
    Bytes signedPart;
    const Bytes good = parts.Build("pw", &signedPart);
    // Offsets into the container: salt length 2, IV length 12, check length 30, check hash
    // name 65, then the trailing pad count and the payload length.
    auto with = [&](size_t at, const Bytes& bytes) {
        Bytes out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + (long)at);
        return out;
    };
    // Offset 103 of the pad count: the digest of the check block ends there, with 32 bytes for
    // SHA256.
    const size_t padAt = 2 + 2 + 8 + 2 + 16 + 2 + 32 + 1 + 6 + 32;
    // Confirms the offsets before any row writes over them: pad count, payload length and the
    // 64-byte payload close the signed part.
    ASSERT_EQ(signedPart.size(), padAt + 1 + 4 + 64);
    const struct {
        const char* what;
        Bytes container;
    } rows[] = {
        {"cut inside the container digest", Bytes(good.begin(), good.end() - 1)},
        {"salt past the end", with(2, Be(0xFFFF, 2))},
        {"IV of 321 bytes", with(12, Be(321, 2))},
        {"IV shorter than a block", with(12, Be(8, 2))},
        {"check block not whole blocks", with(30, Be(31, 2))},
        {"unknown check hash", with(65, Text("SHA257"))},
        {"payload length not whole blocks", with(padAt + 1, Be(65, 4))},
        {"trailing pad above payload", with(padAt, Be(255, 1)) },
        {"payload past the end", with(padAt + 1, Be(0xFFFFFFF0u, 4))},
        {"empty", Bytes()},
    };
    for (const auto& row : rows) {
        Request r(row.container, 8);
        // Every malformed row answers 6, whichever field is wrong.
        EXPECT_EQ(Decrypt(r, "pw"), 6) << row.what;
    }
    // The rows differ from a sound container only where they say.
    Request sound(good, 8);
    EXPECT_EQ(Decrypt(sound, "pw"), 0);
}

TEST(StorageRequestAESDeath, BitsMustBeWholeBlocks) {
    // Installed before EXPECT_DEATH so the aborting child prints the message AbortRegex matches.
    InstallTestAbortHook();
    EXPECT_DEATH(
        {
            Request r(Text("x"), 8);
            StorageRequest_AESDecrypt(r.request, 250, "p", 1);
        },
        AbortRegex("Assertion failed (Bits % AES_BLOCKSIZE == 0)\nBits must be a multiple of AES_BLOCKSIZE"));
}

} // namespace
