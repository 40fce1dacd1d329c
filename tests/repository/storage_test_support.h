// What the storage tests share: manifests made from file contents (digests by openssl), requests
// over them, running a storage operation to its completion while pumping the event queue and the
// notification centre, and the password prompt seen from the user's side.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/base64.h"
#include "core/formats/json.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/time.h"
#include "repository/meta_file.h"
#include "repository/storage.h"
#include "repository/storage_request.h"
#include "tests/repository/state_folder.h"
#include "tests/repository/test_storage_backend.h"
#include "tests/support/hex.h"
#include "tests/support/oracle_process.h"

// Copies the string's characters byte for byte, with no terminating zero.
inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in the order given; an empty list gives empty bytes.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A JSON object read into a dictionary; `d` is the object's own dictionary.
struct JsonDocument {
    // Owned here and released by the destructor; `d` points into this tree and must not be used
    // after the document is gone.
    Dictionary* root = nullptr;
    Dictionary* d = nullptr;
    // A load failure only records a test failure, so the object is still built and `d` may stay
    // null.
    explicit JsonDocument(const std::string& text) {
        Dictionary_Create(&root);
        JSON* json = nullptr;
        JSON_Create(&json);
        JSON_SetDictionaryHandle(json, root);
        EXPECT_EQ(JSON_LoadBuffer(json, text.data(), (uint32_t)text.size()), 1) << text;
        // The parser's target is cleared before the parser is released, so `root` stays owned by
        // this object alone.
        JSON_SetDictionaryHandle(json, nullptr);
        JSON_Release(&json);
        DictionaryItem* item = nullptr;
        // `d` is the first item of `root` and stays null when the loaded root has no item, so
        // callers check it before use.
        Dictionary_ItemGetFirst(root, &item);
        if (item) Dictionary_ItemGetDictionaryHandle(root, item, &d);
    }
    ~JsonDocument() { Dictionary_Release(&root); }
};

// Bytes through an outside tool, carried as hexadecimal text.
inline Bytes Through(const std::string& command, const Bytes& input) {
    const std::string in(input.begin(), input.end());
    // The tool's output is piped through Python's hex printer, so binary output reaches the test
    // as text and FromHex turns it back into bytes.
    auto out = RunOracle(command + " | /usr/bin/python3 -c \"import sys;print(sys.stdin.buffer.read().hex())\"", in);
    EXPECT_TRUE(out.has_value()) << command;
    // When the command fails, an expectation fails and the result is empty bytes.
    std::string hex = out.value_or("");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    return FromHex(hex);
}

inline Bytes Sha1(const Bytes& data) {
    // Yields the 20-byte raw SHA-1 digest.
    return Through("openssl dgst -sha1 -binary", data);
}

inline Bytes Gzip(const Bytes& data) {
    // `-n` leaves the name and timestamp out of the gzip header, so the same input always gives
    // the same output.
    return Through("gzip -c -n", data);
}

// A manifest over whole files, each padded up to a piece boundary; Stream is the padded content.
struct TestManifest {
    MetaFile* meta = nullptr;
    Bytes Stream;
    // Parallel to Stream: true at each file byte, false at each padding byte, which is how Data
    // drops padding.
    std::vector<bool> IsData;
    // One digest per piece of Stream, in piece order, as written into the manifest.
    std::vector<Bytes> Digests;
    uint32_t PieceSize;

    // `fields`: further members of each file's object, in order (",\"mtime\":5"), where given.
    TestManifest(const std::vector<std::pair<std::string, Bytes>>& files, uint32_t pieceSize,
                 bool hashPadding = true, const std::string& id = "m1", const std::vector<std::string>& fields = {})
        : PieceSize(pieceSize) {
        std::string json = "{\"id\":\"" + id + "\",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
            const Bytes& data = files[i].second;
            // Pads each file to the next multiple of pieceSize. For example, with pieceSize 16 a
            // 20-byte file gets (16 - 4) % 16 = 12 bytes, a 32-byte file gets 16 % 16 = 0, and an
            // empty file gets 0 and adds nothing to Stream.
            const uint32_t pad = (uint32_t)((pieceSize - data.size() % pieceSize) % pieceSize);
            // A file's extra fields are pasted in raw, so each must begin with its own comma;
            // files past the end of `fields` get none.
            json += std::string(i ? "," : "") + "{\"name\":\"" + files[i].first +
                    "\",\"size\":" + std::to_string(data.size()) + ",\"pad\":" + std::to_string(pad) +
                    (i < fields.size() ? fields[i] : "") + "}";
            Stream.insert(Stream.end(), data.begin(), data.end());
            Stream.insert(Stream.end(), pad, 0);
            IsData.insert(IsData.end(), data.size(), true);
            IsData.insert(IsData.end(), pad, false);
        }
        json += "],\"pieces\":{\"size\":" + std::to_string(pieceSize) +
                ",\"hashPadding\":" + (hashPadding ? "true" : "false") + ",\"digests\":[";
        // Stream's length is a whole number of pieces, because each file plus its pad is, so Slice
        // never runs past the end. Each piece holds at least one file byte, because a pad is
        // always shorter than a piece.
        for (size_t start = 0, i = 0; start < Stream.size(); start += pieceSize, ++i) {
            // With hashPadding the digest covers the whole piece; without it, only the file bytes
            // in that piece.
            Digests.push_back(Sha1(hashPadding ? Slice(start, pieceSize) : Data(start, pieceSize)));
            // 64 characters is ample for the base64 text of a 20-byte digest, which is 28
            // characters.
            char text[64];
            uint32_t written = 0;
            Base64_Encode(Digests.back().data(), (int32_t)Digests.back().size(), text, sizeof(text), &written);
            json += std::string(i ? "," : "") + "\"" + std::string(text, written) + "\"";
        }
        json += "]}}";
        // The static initialiser runs EventQueue_Init once per process, the first time any
        // manifest is built.
        static const bool queue = EventQueue_Init() == 1;
        (void)queue;
        EXPECT_EQ(MetaFile_Create(&meta), 1);
        JSON* parser = nullptr;
        JSON_Create(&parser);
        // The parser hands each JSON value to the meta file through its callback; WorkerBuild then
        // builds the manifest from those values, and only its return value is checked.
        JSON_SetValueCallback(parser, meta, MetaFile_ValueCallback);
        EXPECT_EQ(JSON_LoadBuffer(parser, json.data(), (uint32_t)json.size()), 1) << json;
        JSON_Release(&parser);
        uint32_t code = 0, codeEx = 0;
        EXPECT_EQ(MetaFile_WorkerBuild(nullptr, meta, &code, &codeEx), 1) << json;
    }
    ~TestManifest() { MetaFile_Release(&meta); }

    // Not bounds-checked: start + length must lie within Stream.
    Bytes Slice(size_t start, size_t length) const {
        return Bytes(Stream.begin() + (long)start, Stream.begin() + (long)(start + length));
    }
    // The file bytes of a stretch of the stream, padding left out.
    Bytes Data(size_t start, size_t length) const {
        Bytes out;
        // Stops at the end of Stream, so a stretch that runs past the end is cut short instead of
        // overrunning.
        for (size_t i = start; i < start + length && i < Stream.size(); ++i)
            if (IsData[i]) out.push_back(Stream[i]);
        return out;
    }
    Bytes Unpadded() const { return Data(0, Stream.size()); }
};

struct Request {
    StorageRequest* request = nullptr;
    // `meta` may be null; indexes are added in the order given, then Alloc sizes the request's
    // buffer.
    Request(MetaFile* meta, std::initializer_list<int32_t> indexes) {
        EXPECT_EQ(StorageRequest_Create(&request), 1);
        if (meta) StorageRequest_SetMetaFileHandle(request, meta);
        for (int32_t index : indexes) EXPECT_EQ(StorageRequest_IndexAdd(request, index), 1) << index;
        EXPECT_EQ(StorageRequest_Alloc(request), 1);
    }
    ~Request() { StorageRequest_Release(&request); }
    // Writes from the start of the buffer, so the content must fit the allocation. The ASSERT
    // returns early from this void function when no pointer is available.
    void Load(const Bytes& content, uint32_t flags) {
        uint8_t* p = nullptr;
        ASSERT_EQ(StorageRequest_GetPointerAt(request, 0, &p), 1);
        if (!content.empty()) memcpy(p, content.data(), content.size());
        StorageRequest_ReleasePointer(request, &p);
        StorageRequest_SetContentLength(request, (uint32_t)content.size());
        StorageRequest_SetFlags(request, flags);
    }
    Bytes Content() const {
        uint32_t length = 0;
        StorageRequest_GetContentLength(request, &length);
        uint8_t* p = nullptr;
        // Gives empty bytes when the buffer cannot be reached; otherwise copies exactly the
        // content length.
        if (!StorageRequest_GetPointerAt(request, 0, &p)) return {};
        Bytes out(p, p + length);
        StorageRequest_ReleasePointer(request, &p);
        return out;
    }
};

// Runs the event queue and the notification centre until the condition holds or time is up.
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 20) {
    const double end = Time_GetCurrent() + seconds;
    for (;;) {
        // Each turn flushes the queue and processes notifications before testing, so even a
        // condition that is already true gets one full turn.
        EventQueue_Flush(nullptr);
        NotificationCenter_Process();
        if (done()) return true;
        // The deadline is checked after the condition, so work that finishes on the last turn
        // still counts as done.
        if (Time_GetCurrent() > end) return false;
        usleep(200);
    }
}

struct Outcome {
    void* Slot = nullptr;
    uint32_t Code = 12345;
    uint32_t Extended = 12345;
    bool Done = false;
    int Calls = 0;
};

// Counts every call, so RunChain can require exactly one completion per operation.
inline void RecordOutcome(Storage*, void* user, void* slot, uint32_t code, uint32_t extended) {
    Outcome* o = static_cast<Outcome*>(user);
    o->Slot = slot;
    o->Code = code;
    o->Extended = extended;
    o->Done = true;
    o->Calls++;
}

// Starts an operation with a callback of its own and waits for its completion; `onPump` runs on
// every turn until it answers true.
inline Outcome RunChain(const std::function<int64_t(StorageCallback, void*)>& start,
                        std::function<bool()> onPump = nullptr) {
    Outcome outcome;
    // `start` must return 1 and pass the callback and user pointer through to the operation it
    // starts.
    EXPECT_EQ(start(RecordOutcome, &outcome), 1);
    // With no onPump there is nothing to run, so it counts as already done. Once onPump answers
    // true, it is no longer called.
    bool pumped = !onPump;
    EXPECT_TRUE(PumpUntil([&] {
        if (!pumped) pumped = onPump();
        return outcome.Done;
    }));
    EXPECT_EQ(outcome.Calls, 1);
    return outcome;
}

inline Outcome RunGet(Storage* storage, StorageRequest* request, OffsetCache* cache = nullptr,
                      std::function<bool()> onPump = nullptr) {
    return RunChain([&](StorageCallback cb, void* user) { return Storage_Get(storage, request, cache, user, cb); },
                    std::move(onPump));
}

// The user's side of the password prompt: sees each request and answers it.
struct PromptWatcher {
    std::string Requester, Filter, Host, Password;
    // Observes Challenge/Request for as long as the watcher exists; the destructor removes the
    // same registration.
    PromptWatcher() { NotificationCenter_AddObserver("Challenge", "Request", this, Seen); }
    ~PromptWatcher() { NotificationCenter_RemoveObserver("Challenge", "Request", this, Seen); }
    static int64_t Seen(void* user, const char*, const char*, const char* instance, Dictionary* info) {
        PromptWatcher* w = static_cast<PromptWatcher*>(user);
        w->Requester = instance;
        const char* text = nullptr;
        // A missing key or a null string is recorded as empty text.
        w->Filter = Dictionary_GetStringPtrByKey(info, "filter", &text) && text ? text : "";
        w->Host = Dictionary_GetStringPtrByKey(info, "host", &text) && text ? text : "";
        w->Password = Dictionary_GetStringPtrByKey(info, "password", &text) && text ? text : "";
        return 1;
    }
    // Fires the response at the instance that asked last, then forgets it, so a second Answer
    // before a new request goes to an empty instance name.
    void Answer(bool cancel, const std::string& password) {
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        Dictionary_SetBooleanByKey(d, "cancel", cancel ? 1 : 0);
        Dictionary_SetStringByKey(d, "password", password.c_str());
        NotificationCenter_Fire("Challenge", "Response", Requester.c_str(), d);
        Dictionary_Release(&d);
        Requester.clear();
    }
};

// An encrypted-piece container of the plain bytes, made with Python's PBKDF2 and openssl's
// AES-256-CBC: iterations, salt, IV, key check block, check digest, trailing pad, payload and the
// container's own digest.
inline Bytes BuildContainer(const std::string& password, const Bytes& plain) {
    // Big-endian in `bytes` bytes; higher bits that do not fit are dropped. For example, be(1000,
    // 2) gives 0x03 0xE8.
    auto be = [](uint32_t value, int bytes) {
        Bytes out;
        for (int i = bytes - 1; i >= 0; --i) out.push_back((uint8_t)(value >> (8 * i)));
        return out;
    };
    const Bytes salt = FromHex("0011223344556677");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const int iterations = 1000;
    // PBKDF2-HMAC-SHA1 over the password with 1000 iterations, giving a 32-byte AES-256 key. The
    // password is pasted inside a Python bytes literal, so it must not contain a quote or a
    // backslash.
    const Bytes key = Through("/usr/bin/python3 -c \"import hashlib,sys;sys.stdout.buffer.write(hashlib.pbkdf2_hmac("
                              "'sha1', b'" + password + "', bytes.fromhex('" + ToHex(salt) + "'), " +
                                  std::to_string(iterations) + ", 32))\"",
                              {});
    auto cbc = [&](const Bytes& data) {
        // `-nopad` makes openssl encrypt exactly the bytes given, so every input must be a
        // multiple of 16 bytes.
        return Through("openssl enc -aes-256-cbc -nopad -K " + ToHex(key) + " -iv " + ToHex(iv), data);
    };
    // 32 bytes, two whole AES blocks, so it needs no padding.
    const Bytes checkPlain = Text("key check block!key check block!");
    // For example, a 20-byte plain text gets 12 bytes of 0xAA, reaching 32; a plain text that is
    // already a multiple of 16 gets 0.
    const uint32_t pad = (uint32_t)((16 - plain.size() % 16) % 16);
    Bytes padded = plain;
    padded.resize(plain.size() + pad, 0xAA);
    const Bytes check = cbc(checkPlain);
    const Bytes payload = cbc(padded);
    const Bytes head = Cat({be(iterations, 2), be((uint32_t)salt.size(), 2), salt, be((uint32_t)iv.size(), 2), iv,
                            be((uint32_t)check.size(), 2), check, be(4, 1), Text("SHA1"), Sha1(checkPlain),
                            be(pad, 1), be((uint32_t)payload.size(), 4), payload});
    // The trailer's digest covers the whole head, payload included.
    return Cat({head, be(4, 1), Text("SHA1"), Sha1(head)});
}

// Copies of the test backend's row that differ only by name, registered under the four type names.
struct NamedTestRows {
    StorageInterface Rows[4];
    NamedTestRows() {
        const char* names[] = {"StorageFile", "StorageFilePiece", "StorageHTTP", "StorageHTTPPiece"};
        const char* types[] = {"file", "filePiece", "http", "httpPiece"};
        for (int i = 0; i < 4; ++i) {
            // Each row is a full copy of the test row with only Name changed, so all four types
            // create TestStorageBackend instances.
            Rows[i] = *TestStorageInterface();
            Rows[i].Name = names[i];
            // Registers the address of a member, so these rows must outlive every storage that
            // uses them; TestRows keeps them in a static object for that reason.
            Storage_RegisterInterface(types[i], &Rows[i]);
        }
    }
};
inline NamedTestRows& TestRows() {
    // Built once per process, so the four types are registered once, on first use.
    static NamedTestRows rows;
    return rows;
}

// A storage bound to the test backend under a type name, with the given flags.
inline TestStorageBackend* BindTestBackend(Storage* storage, const char* type, uint32_t flags) {
    // Makes sure the four type names are registered before configuring.
    TestRows();
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    Dictionary_SetStringByKey(d, "type", type);
    EXPECT_EQ(Storage_Configure(storage, nullptr, d, nullptr), 1);
    Dictionary_Release(&d);
    Storage_SetFlags(storage, flags);
    void* instance = nullptr;
    // Treats the instance as a TestStorageBackend, so `type` must be one of the names registered
    // by TestRows.
    Storage_GetInterfaceHandle(storage, &instance);
    // Discards the log of the Configure call just made, so a test sees only the calls that follow.
    TestStorageBackend::Of(instance)->TakeCalls();
    return TestStorageBackend::Of(instance);
}
