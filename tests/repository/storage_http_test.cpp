// The HTTP storage backends through the storage front against real peers on 127.0.0.1: nginx
// (its access log names the Range of every request) serving the content's files and piece files,
// and Python's http.server, which ignores Range.
#include "repository/storage_http.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/sha1.h"
#include "core/formats/base64.h"
#include "core/formats/json.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/meter_rw.h"
#include "core/web/web_get_pool.h"
#include "repository/meta_file.h"
#include "repository/offset_cache.h"
#include "repository/storage.h"
#include "repository/storage_request.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/printed_lines.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tls_peer.h"
#include "tests/support/web_get_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

std::string Bytes(size_t n, uint32_t seed) {
    std::string out(n, 0);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = (char)(seed >> 16);
    }
    return out;
}

std::string Sha1(const std::string& data, bool hex) {
    SHA1* sha = nullptr;
    SHA1_Create(&sha);
    SHA1_Process(sha, data.data(), (uint32_t)data.size());
    SHA1_Generate(sha);
    uint8_t digest[20];
    SHA1_GetDigest(sha, digest, 20);
    char text[64];
    if (hex) {
        SHA1_GetString(sha, 0, text, sizeof(text));
    } else {
        uint32_t written = 0;
        Base64_Encode(digest, 20, text, sizeof(text), &written);
        text[written] = 0;
    }
    SHA1_Release(&sha);
    return text;
}

// Files c (16 bytes), a (40) and b (8) in 16-byte pieces: piece 0 is all of c, pieces 1 and 2 the
// start and middle of a, piece 3 the end of a and all of b.
const std::string kC = Bytes(16, 1), kA = Bytes(40, 2), kB = Bytes(8, 3);
const std::string kStream = kC + kA + kB;

// Files x, y and z of 32 bytes, two 16-byte pieces each.
std::string ThreeFile(const std::string& name) { return Bytes(32, 40 + (uint32_t)name[0]); }

std::string ThreeManifestText() {
    std::string digests;
    for (const char* name : {"x", "y", "z"})
        for (size_t i = 0; i < 32; i += 16) digests += (digests.empty() ? "\"" : ",\"") + Sha1(ThreeFile(name).substr(i, 16), false) + "\"";
    return R"({"id":"m3","files":[{"name":"x","size":32},{"name":"y","size":32},{"name":"z","size":32}],)"
           R"("pieces":{"size":16,"digests":[)" + digests + "]}}";
}

std::string ManifestText(const std::string& cName = "c") {
    std::string digests;
    for (size_t i = 0; i < kStream.size(); i += 16) digests += (i ? ",\"" : "\"") + Sha1(kStream.substr(i, 16), false) + "\"";
    return R"({"id":"m1","files":[{"name":")" + cName +
           R"(","size":16},{"name":"a","size":40},{"name":"b","size":8}],"pieces":{"size":16,"digests":[)" + digests + "]}}";
}

// A scripted peer: "/drop/<name>" announces 16 bytes, sends 5 and closes; "/slow/<name>" logs
// the request to slow.log and, the first time, sends 5 of the file's bytes and holds the
// connection until the client closes it, later times the whole file; "/hold/<name>" always holds.
// "/afterfail/<name>" answers c with 404 and holds the requests of the other files until the file
// "gofail" exists (at once when it does); "/afterfail500/<name>" alike, the held ones then answered 500.
// Each request of the modes below is logged to modes.log: "/wrongfirst/<name>" answers its first
// request with the file's bytes inverted (a whole answer of the right length), later ones honour
// the range; "/rangefirst/<name>" honours the first range and answers later ones with the whole
// file; "/chunkedshort/<name>" sends 30 bytes of the file, chunked (no length to hold it to);
// "/twowhole/<name>" honours the first range, then sends the head and 5 bytes of a whole answer,
// takes the next request, answers it whole once the file "go" exists and ends the first one once
// the client has closed the second (it has taken that answer in by then).
const char* const kScripted = R"PY(
import os, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
slow = 0
counts = {}
held = []
failed = False
def serve(c, data, path):
    body = open("www/" + path.split("/", 2)[2], "rb").read()
    ranges = [l for l in data.split(b"\r\n") if l.lower().startswith(b"range: bytes=")]
    if ranges:
        a, b = (int(x) for x in ranges[0].split(b"=")[1].split(b"-"))
        part = body[a:b + 1]
        c.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % (a, a + len(part) - 1, len(body), len(part)) + part)
    else:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    c.close()
def answer(c, data, path):
    mode, name = path[1:].split("/", 1)
    body = open("www/" + name, "rb").read()
    counts[path] = counts.get(path, 0) + 1
    first = counts[path] == 1
    with open("modes.log", "a") as log: log.write(path + "\n")
    ranges = [l for l in data.split(b"\r\n") if l.lower().startswith(b"range: bytes=")]
    if mode == "twowhole" and counts[path] == 2:
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        c.sendall(head + body[:5])
        c2, _ = s.accept(); c2.recv(4096)
        with open("modes.log", "a") as log: log.write(path + "\n")
        for _ in range(1000):
            if os.path.exists("go"): break
            time.sleep(0.01)
        try:
            c2.sendall(head + body); c2.settimeout(10); c2.recv(1)
        except OSError: pass
        c2.close()
        c.sendall(body[5:])
    elif mode == "chunkedshort":
        part = body[:30]
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                  % (len(part), part))
    elif ranges and (mode in ("rangefirst", "twowhole")) == first:
        a, b = (int(x) for x in ranges[0].split(b"=")[1].split(b"-"))
        part = body[a:b + 1]
        c.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % (a, a + len(part) - 1, len(body), len(part)) + part)
    else:
        if mode == "wrongfirst" and first: body = bytes(255 - x for x in body)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
while True:
    c, _ = s.accept(); data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(4096)
        if not more: break
        data += more
    path = data.split(b" ")[1].decode() if data.count(b" ") > 1 else "/"
    if path.startswith(("/afterfail/", "/afterfail500/")):
        with open("modes.log", "a") as log: log.write(path + "\n")
        if path.endswith("/c"):
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); c.close()
            failed = True
        else:
            held.append((c, data, path))
        if held and (failed or os.path.exists("gofail")):
            for _ in range(1000):
                if os.path.exists("gofail"): break
                time.sleep(0.01)
            for h in held:
                if h[2].startswith("/afterfail/"): serve(*h)
                else: h[0].sendall(b"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); h[0].close()
            held = []
            failed = False
        continue
    if path.startswith(("/wrongfirst/", "/rangefirst/", "/chunkedshort/", "/twowhole/")):
        answer(c, data, path)
    elif path.startswith("/slow/") or path.startswith("/hold/"):
        body = open("www/" + path[6:], "rb").read()
        with open("slow.log", "a") as log: log.write(path + "\n")
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        slow += path.startswith("/slow/")
        if slow == 1 or path.startswith("/hold/"):
            c.sendall(head + body[:5]); c.settimeout(10)
            try: c.recv(1)
            except OSError: pass
        else:
            c.sendall(head + body)
    else:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nhello")
    c.close()
)PY";

struct Peers {
    TempDir Dir;
    std::unique_ptr<TlsServer> Nginx, Python, Scripted;
    Peers() {
        chmod(Dir.path().c_str(), 0711); // nginx's workers run as another user
        mkdir(Dir.file("www").c_str(), 0755);
        mkdir(Dir.file("www/bad").c_str(), 0755);
        mkdir(Dir.file("www/long").c_str(), 0755);
        mkdir(Dir.file("www/pieces").c_str(), 0755);
        mkdir(Dir.file("www/longpieces").c_str(), 0755);
        auto put = [&](const std::string& name, const std::string& data) {
            std::ofstream(Dir.file("www/" + name), std::ios::binary) << data;
            chmod(Dir.file("www/" + name).c_str(), 0644);
        };
        mkdir(Dir.file("www/once").c_str(), 0755);
        mkdir(Dir.file("www/three").c_str(), 0755);
        for (const char* name : {"x", "y", "z"}) put(std::string("three/") + name, ThreeFile(name));
        mkdir(Dir.file("install").c_str(), 0700);
        put("once/a", kA);
        put("once/b", kB);
        put("c", kC);
        put("a", kA);
        put("b", kB);
        put("bad/c", Bytes(16, 9));
        put("long/a", kA);
        put("long/b", kB + "more");
        mkdir(Dir.file("www/short").c_str(), 0755);
        put("short/a", kA.substr(0, 30));
        for (size_t i = 0; i < kStream.size(); i += 16)
            put("pieces/" + Sha1(kStream.substr(i, 16), true) + ".quarvpiece", kStream.substr(i, 16));
        put("longpieces/" + Sha1(kStream.substr(0, 16), true) + ".quarvpiece", Bytes(65536, 4));
        std::ofstream(Dir.file("nginx.tmpl"))
            << "worker_processes 1; pid " << Dir.file("nginx.pid") << "; error_log " << Dir.file("nginx.err")
            << ";\nevents { worker_connections 64; }\nhttp {\n  log_format r '$request_uri [$http_range]';\n"
            << "  access_log " << Dir.file("access.log") << " r;\n"
            << "  client_body_temp_path " << Dir.path() << "; proxy_temp_path " << Dir.path()
            << "; fastcgi_temp_path " << Dir.path() << "; uwsgi_temp_path " << Dir.path()
            << "; scgi_temp_path " << Dir.path() << ";\n  types { }\n"
            << "  server { listen 127.0.0.1:PORT; root " << Dir.file("www")
            << "; location /fail/ { return 500; } }\n}\n";
        Nginx = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"sh", "-c",
                                                 "sed s/PORT/{port}/ nginx.tmpl > nginx.conf && exec nginx -c " +
                                                     Dir.file("nginx.conf") + " -g 'daemon off;'"});
        Python = std::make_unique<TlsServer>(
            Dir.file("www"),
            std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "{port}"});
        Scripted = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"/usr/bin/python3", "-c", kScripted, "{port}"});
    }
    std::string ScriptedUrl(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(Scripted->Port()) + path;
    }
    std::string NginxUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(Nginx->Port()) + path; }
    std::string PythonUrl(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(Python->Port()) + path;
    }
    std::vector<std::string> Log() {
        std::vector<std::string> out;
        std::ifstream in(Dir.file("access.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // nginx writes its line after the answer has gone out: wait (bounded) for `count` lines.
    std::vector<std::string> LogOf(size_t count) {
        auto log = Log();
        StepUntil([&] { return log.size() >= count; },
                  [&] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      log = Log();
                  },
                  20);
        return log;
    }
};

Peers* g_peers = nullptr;

struct Result {
    bool done = false;
    uint32_t code = 0, codeEx = 0;
};

void OnComplete(Storage*, void* user, void*, uint32_t code, uint32_t codeEx) {
    auto* r = static_cast<Result*>(user);
    r->done = true;
    r->code = code;
    r->codeEx = codeEx;
}

std::string& Printed() {
    static std::string text;
    return text;
}

int64_t KeepPrinted(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Requests print from the connections' threads as well as from the test's.
    std::lock_guard<std::mutex> hold(PrintedLinesLock());
    Printed() += line;
    return 1;
}

class StorageHTTPTest : public WebGetTest {
  public:
    static void SetUpTestSuite() {
        if (!g_peers) g_peers = new Peers();
    }
    static void TearDownTestSuite() {
        delete g_peers;
        g_peers = nullptr;
    }
    void SetUp() override {
        WebGetTest::SetUp();
        ASSERT_TRUE(g_peers->Nginx->Running());
        ASSERT_TRUE(g_peers->Python->Running());
        ASSERT_TRUE(g_peers->Scripted->Running());
        WebGet_AuthorizeOverride(AllowEveryHost);
        ASSERT_EQ(WebGetPool_Init(), 1);
        Printed().clear();
        LoadManifest(ManifestText());
    }
    void TearDown() override {
        for (StorageRequest*& r : requests) StorageRequest_Release(&r);
        if (storage) {
            Storage_Shutdown(storage);
            Storage_Release(&storage);
        }
        if (manifest) MetaFile_Release(&manifest);
        WebGetPool_Remove();
        WebGetTest::TearDown();
    }
    void LoadManifest(const std::string& text) {
        if (manifest) MetaFile_Release(&manifest);
        MetaFile_Create(&manifest);
        JSON* json = nullptr;
        JSON_Create(&json);
        JSON_SetValueCallback(json, manifest, MetaFile_ValueCallback);
        ASSERT_EQ(JSON_LoadBuffer(json, text.data(), (uint32_t)text.size()), 1);
        JSON_Release(&json);
        uint32_t code = 0, codeEx = 0;
        ASSERT_EQ(MetaFile_WorkerBuild(nullptr, manifest, &code, &codeEx), 1);
    }
    // Configures a storage from "key=value" pairs, spooling in the peers' "install" folder unless
    // they say otherwise; the result of Storage_Configure.
    int64_t Configure(const std::vector<std::pair<std::string, std::string>>& pairs) {
        if (storage) Storage_Release(&storage);
        Storage_Create(&storage);
        Storage_SetPrintCallback(storage, nullptr, KeepPrinted);
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        Dictionary_SetStringByKey(d, "spool", g_peers->Dir.file("install").c_str());
        for (auto& [k, v] : pairs) Dictionary_SetStringByKey(d, k.c_str(), v.c_str());
        const int64_t ok = Storage_Configure(storage, nullptr, d, nullptr);
        Dictionary_Release(&d);
        return ok;
    }
    StorageRequest* Request(std::vector<int32_t> indexes, uint32_t allowVCDiff = 0) {
        StorageRequest* r = nullptr;
        StorageRequest_Create(&r);
        StorageRequest_SetMetaFileHandle(r, manifest);
        for (int32_t i : indexes) EXPECT_EQ(StorageRequest_IndexAdd(r, i), 1);
        StorageRequest_SetAllowVCDiff(r, allowVCDiff);
        EXPECT_EQ(StorageRequest_Alloc(r), 1);
        requests.push_back(r);
        return r;
    }
    template <typename Cond> bool Pump(Cond cond, int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            EventQueue_Flush(nullptr);
            WebGetPool_Process();
            Thread_Wait(1);
        }
    }
    Result Get(StorageRequest* r) {
        Result result;
        EXPECT_EQ(Storage_Get(storage, r, nullptr, &result, OnComplete), 1);
        EXPECT_TRUE(Pump([&] { return result.done; })) << "no completion";
        return result;
    }
    static std::string Content(StorageRequest* r) {
        uint32_t length = 0;
        StorageRequest_GetContentLength(r, &length);
        uint8_t* p = nullptr;
        StorageRequest_GetPointerAt(r, 0, &p);
        std::string out(reinterpret_cast<char*>(p), length);
        StorageRequest_ReleasePointer(r, &p);
        return out;
    }
    // The files this process holds open in the peers' "install" folder (where it spools).
    static std::vector<std::string> Spools() {
        const std::string install = g_peers->Dir.file("install") + "/";
        std::vector<std::string> found;
        for (int fd = 0; fd < 1024; fd++) {
            char link[4096];
            const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
            if (n > 0 && std::string(link, (size_t)n).rfind(install, 0) == 0) found.push_back(std::string(link, (size_t)n));
        }
        return found;
    }
    static bool Untouched(StorageRequest* r) {
        uint32_t size = 0;
        StorageRequest_AllocSize(r, &size);
        uint8_t* p = nullptr;
        StorageRequest_GetPointerAt(r, 0, &p);
        bool zero = true;
        for (uint32_t i = 0; i < size; i++) zero = zero && p[i] == 0;
        StorageRequest_ReleasePointer(r, &p);
        return zero;
    }

    Storage* storage = nullptr;
    MetaFile* manifest = nullptr;
    std::vector<StorageRequest*> requests;
};

TEST_F(StorageHTTPTest, RangesAskForExactlyTheMemberBytesAndNoneForWholeFiles) {
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->NginxUrl("/")}}), 1);
    const size_t before = g_peers->Log().size();
    StorageRequest* r = Request({0, 1, 2, 3});
    const Result result = Get(r);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(Content(r), kStream);
    auto log = g_peers->LogOf(before + 5);
    log.erase(log.begin(), log.begin() + (long)before);
    // The members are asked side by side: in any order.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"/a [bytes=0-15]", "/a [bytes=16-31]", "/a [bytes=32-39]", "/b [-]",
                                             "/c [-]"}));
    uint64_t read = 0, written = 0;
    MeterRW* meter = nullptr;
    Storage_GetMeterRWHandle(storage, &meter);
    MeterRW_GetOverallUsage(meter, &read, &written);
    EXPECT_GE(read, kStream.size());
    char id[STORAGE_IDENTIFIER_SIZE];
    Storage_GetIdentifier(storage, id, sizeof(id));
    EXPECT_EQ(std::string(id), g_peers->NginxUrl("/"));
}

// A request's members are asked side by side, those a cache served not at all, and none after one
// that failed.
TEST_F(StorageHTTPTest, MembersAreAskedSideBySideUpToTheFirstFailure) {
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->NginxUrl("/")}}), 1);
    OffsetCache* cache = nullptr;
    OffsetCache_Create(&cache);
    OffsetCache_SetSize(cache, 1 << 16);
    Result first, second;
    const size_t start = g_peers->Log().size();
    ASSERT_EQ(Storage_Get(storage, Request({1, 2}), cache, &first, OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return first.done; }));
    ASSERT_EQ(first.code, 0u) << Printed();
    size_t before = g_peers->LogOf(start + 2).size();
    StorageRequest* all = Request({0, 1, 2, 3});
    ASSERT_EQ(Storage_Get(storage, all, cache, &second, OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return second.done; }));
    OffsetCache_Release(&cache);
    EXPECT_EQ(second.code, 0u) << Printed();
    EXPECT_EQ(Content(all), kStream);
    auto log = g_peers->LogOf(before + 3);
    log.erase(log.begin(), log.begin() + (long)before);
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"/a [bytes=32-39]", "/b [-]", "/c [-]"}));

    // "missing" has no file: each of the four members asked at once fails, and none of them takes
    // the fifth (b); a walk in turn would have stopped at the first. The next Get's line follows.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->NginxUrl("/missing/")}}), 1);
    before += log.size();
    EXPECT_EQ(Get(Request({0, 1, 2, 3})).code, 404u);
    EXPECT_EQ(Get(Request({0})).code, 404u);
    log = g_peers->LogOf(before + 5);
    log.resize(before + 5);
    log.erase(log.begin(), log.begin() + (long)before);
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"/missing/a [bytes=0-15]", "/missing/a [bytes=16-31]",
                                             "/missing/a [bytes=32-39]", "/missing/c [-]", "/missing/c [-]"}));
}

// A member that fails ends its walk: the other slots end the members they hold and take no more,
// and the failure stays the storage's last error although those end well after it. The peer
// answers them only once the failure has been printed, so it comes first by construction.
TEST_F(StorageHTTPTest, AFailedMemberEndsTheWalkAndStaysTheLastError) {
    auto asked = [&](const std::string& path) {
        const std::string log = ReadFile(g_peers->Dir.file("modes.log"));
        size_t count = 0;
        for (size_t at = log.find(path + "\n"); at != std::string::npos; at = log.find(path + "\n", at + 1)) count++;
        return count;
    };
    auto printed = [](const std::string& line) {
        std::lock_guard<std::mutex> hold(PrintedLinesLock());
        return Printed().find(line) != std::string::npos;
    };
    unlink(g_peers->Dir.file("gofail").c_str());
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/afterfail/")}}), 1);
    Result result;
    ASSERT_EQ(Storage_Get(storage, Request({0, 1, 2, 3}), nullptr, &result, OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return printed("Request failed (c) (404)"); })) << Printed();
    std::ofstream(g_peers->Dir.file("gofail")) << "go";
    ASSERT_TRUE(Pump([&] { return result.done; }));
    EXPECT_EQ(result.code, 404u);
    EXPECT_EQ(asked("/afterfail/a"), 3u);
    EXPECT_EQ(asked("/afterfail/b"), 0u);
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    Storage_Dump(storage, d);
    int32_t last = -1;
    Dictionary_GetInt32ByKey(d, "lastError", &last);
    Dictionary_Release(&d);
    EXPECT_EQ(last, 404);

    // A member whose request cannot be made (its name leaves the base) ends the walk alike.
    LoadManifest(ManifestText("../c"));
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/afterfail/")}}), 1);
    EXPECT_EQ(Get(Request({0, 1, 2, 3})).code, (uint32_t)WEBGET_ERROR_INVALID_CONTENT);
    EXPECT_EQ(asked("/afterfail/a"), 6u);
    EXPECT_EQ(asked("/afterfail/b"), 0u);
}

// A walk whose members fail one after another ends with the first failure: the peer fails c at
// once and answers the members it holds with 500 only once that failure has been printed.
TEST_F(StorageHTTPTest, AWalkEndsWithItsFirstFailure) {
    auto printed = [](const std::string& line) {
        std::lock_guard<std::mutex> hold(PrintedLinesLock());
        return Printed().find(line) != std::string::npos;
    };
    unlink(g_peers->Dir.file("gofail").c_str());
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/afterfail500/")}}), 1);
    Result result;
    ASSERT_EQ(Storage_Get(storage, Request({0, 1, 2, 3}), nullptr, &result, OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return printed("Request failed (c) (404)"); })) << Printed();
    std::ofstream(g_peers->Dir.file("gofail")) << "go";
    ASSERT_TRUE(Pump([&] { return result.done; }));
    EXPECT_TRUE(printed("Request failed (a) (500)")) << Printed();
    EXPECT_EQ(result.code, 404u);
}

TEST_F(StorageHTTPTest, FailuresCompleteWithTheirCodeAndWriteNothing) {
    const struct {
        std::string url;
        int32_t piece;
        uint32_t code;
    } rows[] = {
        // A whole file needs no Range, so the server that ignores it serves it.
        {g_peers->PythonUrl("/"), 0, 0},
        // A member asked by range is cut from the whole file the server sent instead.
        {g_peers->PythonUrl("/"), 2, 0},
        // ... whose length must be the manifest's size of the file.
        {g_peers->PythonUrl("/short/"), 2, WEBGET_ERROR_UNEXPECTED_LENGTH},
        {g_peers->NginxUrl("/missing/"), 0, 404},
        {g_peers->NginxUrl("/fail/"), 1, 500},
        {g_peers->NginxUrl("/long/"), 3, WEBGET_ERROR_SIZE_LIMIT},
        {g_peers->NginxUrl("/bad/"), 0, WEBGET_ERROR_HASH_FAILURE},
        {g_peers->ScriptedUrl("/drop/"), 0, WEBGET_ERROR_UNDERFLOW},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(Configure({{"type", "http"}, {"url", row.url}}), 1);
        StorageRequest* r = Request({row.piece});
        const Result result = Get(r);
        EXPECT_EQ(result.code, row.code) << row.url << " " << row.piece;
        if (row.code == WEBGET_ERROR_UNEXPECTED_LENGTH) {
            EXPECT_NE(Printed().find("Whole answer of 30 bytes for a file of 40 (" + row.url + "a)"), std::string::npos)
                << Printed();
        }
        if (row.code == 0) {
            EXPECT_EQ(Content(r), kStream.substr(16 * (size_t)row.piece, 16));
        } else if (row.code != WEBGET_ERROR_HASH_FAILURE && row.code != WEBGET_ERROR_SIZE_LIMIT &&
                   row.code != WEBGET_ERROR_UNDERFLOW) {
            EXPECT_TRUE(Untouched(r)) << row.url << " " << row.piece;
        }
        Dictionary* d = nullptr;
        Dictionary_Create(&d);
        Storage_Dump(storage, d);
        int32_t last = -1;
        Dictionary_GetInt32ByKey(d, "lastError", &last);
        // The digest is checked after the transfer, which itself went well.
        EXPECT_EQ((uint32_t)last, row.code == WEBGET_ERROR_HASH_FAILURE ? 0 : row.code);
        Dictionary_Release(&d);
    }
}

// From a server that ignores Range, the members of a file asked at once in separate requests are
// cut from one whole answer, and one asked after it came is cut from what was kept of it, until
// every byte of the file was handed out: a member asked after that is asked again.
TEST_F(StorageHTTPTest, AServerThatIgnoresRangeSendsEachFileOnce) {
    auto gets = [&](const std::string& path) {
        const std::string out = g_peers->Python->Output(), line = "\"GET " + path + " HTTP/1.1\" 200";
        size_t count = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) count++;
        return count;
    };
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->PythonUrl("/once/")}}), 1);
    std::vector<StorageRequest*> pieces{Request({1}), Request({2})};
    Result results[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(Storage_Get(storage, pieces[i], nullptr, &results[i], OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return results[0].done && results[1].done; }));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(results[i].code, 0u) << i << Printed();
        EXPECT_EQ(Content(pieces[i]), kStream.substr(16 * (size_t)(i + 1), 16)) << i;
    }
    StorageRequest* later = Request({3});
    EXPECT_EQ(Get(later).code, 0u);
    EXPECT_EQ(Content(later), kStream.substr(48, 16));
    // Python prints its line once the answer went out.
    EXPECT_TRUE(StepUntil([&] { return gets("/once/b") == 1; }, [] { Thread_Wait(10); }, 20));
    EXPECT_EQ(gets("/once/a"), 1u) << g_peers->Python->Output();
    EXPECT_EQ(gets("/once/b"), 1u);
    StorageRequest* again = Request({2});
    EXPECT_EQ(Get(again).code, 0u);
    EXPECT_EQ(Content(again), kStream.substr(32, 16));
    EXPECT_TRUE(StepUntil([&] { return gets("/once/a") == 2; }, [] { Thread_Wait(10); }, 20))
        << g_peers->Python->Output();

    // A whole answer of another size fails the member that asked, and those that waited for it
    // ask on their own and fail alike.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->PythonUrl("/short/")}}), 1);
    pieces = {Request({1}), Request({2})};
    Result failed[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(Storage_Get(storage, pieces[i], nullptr, &failed[i], OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return failed[0].done && failed[1].done; }));
    for (int i = 0; i < 2; i++) EXPECT_EQ(failed[i].code, (uint32_t)WEBGET_ERROR_UNEXPECTED_LENGTH) << i;
}

// Three files asked by range at once from a server that ignores Range: each has its own whole
// answer, asked for once, the members of each cut from it. Both Gets file every member before any
// answer comes in.
TEST_F(StorageHTTPTest, ThreeFilesAskedAtOnceEachComeWholeOnce) {
    auto gets = [&](const std::string& path) {
        const std::string out = g_peers->Python->Output(), line = "\"GET " + path + " HTTP/1.1\" 200";
        size_t count = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) count++;
        return count;
    };
    LoadManifest(ThreeManifestText());
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->PythonUrl("/three/")}}), 1);
    std::vector<StorageRequest*> both{Request({0, 1, 2, 3}), Request({4, 5})};
    Result results[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(Storage_Get(storage, both[i], nullptr, &results[i], OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return results[0].done && results[1].done; }));
    EXPECT_EQ(results[0].code, 0u) << Printed();
    EXPECT_EQ(results[1].code, 0u) << Printed();
    EXPECT_EQ(Content(both[0]), ThreeFile("x") + ThreeFile("y"));
    EXPECT_EQ(Content(both[1]), ThreeFile("z"));
    // Python prints its line once the answer went out.
    EXPECT_TRUE(StepUntil([&] { return gets("/three/z") >= 1; }, [] { Thread_Wait(10); }, 20));
    for (const char* name : {"x", "y", "z"})
        EXPECT_EQ(gets(std::string("/three/") + name), 1u) << name << g_peers->Python->Output();
}

// A server may honour a range on one request and not on the next, and a whole answer may be
// wrong: each request takes either kind of answer, content cut from a whole answer that fails its
// digest is asked of the server again, and a whole answer cut short without a length to say so
// delivers nothing.
TEST_F(StorageHTTPTest, EachRequestTakesEitherAnswerAndAWrongWholeAnswerIsAskedAgain) {
    auto asked = [&](const std::string& path) {
        const std::string log = ReadFile(g_peers->Dir.file("modes.log"));
        size_t count = 0;
        for (size_t at = log.find(path + "\n"); at != std::string::npos; at = log.find(path + "\n", at + 1)) count++;
        return count;
    };
    // Inverted bytes first: both members cut from them fail their digest, and the one asked again
    // is fetched again (a range now), not cut from the same spool.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/wrongfirst/")}}), 1);
    std::vector<StorageRequest*> pieces{Request({1}), Request({2})};
    Result failed[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(Storage_Get(storage, pieces[i], nullptr, &failed[i], OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return failed[0].done && failed[1].done; }));
    for (int i = 0; i < 2; i++) EXPECT_EQ(failed[i].code, (uint32_t)WEBGET_ERROR_HASH_FAILURE) << i << Printed();
    EXPECT_EQ(asked("/wrongfirst/a"), 1u);
    StorageRequest* again = Request({1});
    EXPECT_EQ(Get(again).code, 0u) << Printed();
    EXPECT_EQ(Content(again), kStream.substr(16, 16));
    EXPECT_EQ(asked("/wrongfirst/a"), 2u);

    // The first range honoured, the next answered whole: that answer serves, and is kept for the
    // member asked after it.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/rangefirst/")}}), 1);
    for (int32_t piece : {1, 2, 3}) {
        StorageRequest* r = Request({piece});
        EXPECT_EQ(Get(r).code, 0u) << piece << Printed();
        EXPECT_EQ(Content(r), kStream.substr(16 * (size_t)piece, 16)) << piece;
    }
    EXPECT_EQ(asked("/rangefirst/a"), 2u);

    // Two requests in flight answered whole at once: the one whose answer came second waits for
    // the first and is cut from it.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/twowhole/")}}), 1);
    EXPECT_EQ(Get(Request({1})).code, 0u) << Printed();
    EXPECT_TRUE(Spools().empty()); // the storage before let go of its spools
    std::vector<StorageRequest*> both{Request({2}), Request({3})};
    Result whole[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(Storage_Get(storage, both[i], nullptr, &whole[i], OnComplete), 1);
    ASSERT_TRUE(Pump([&] { return !Spools().empty(); })) << Printed();
    std::ofstream(g_peers->Dir.file("go")) << "";
    ASSERT_TRUE(Pump([&] { return whole[0].done && whole[1].done; }));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(whole[i].code, 0u) << i << Printed();
        EXPECT_EQ(Content(both[i]), kStream.substr(16 * (size_t)(i + 2), 16)) << i;
    }
    EXPECT_EQ(asked("/twowhole/a"), 3u);

    // 30 bytes of a 40-byte file, chunked: the member that would lie within them is not served
    // from what came.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/chunkedshort/")}}), 1);
    StorageRequest* cut = Request({1});
    EXPECT_EQ(Get(cut).code, (uint32_t)WEBGET_ERROR_UNEXPECTED_LENGTH) << Printed();
    EXPECT_NE(Printed().find("Whole answer ended at 30 of 40 bytes (" + g_peers->ScriptedUrl("/chunkedshort/a") + ")"),
              std::string::npos)
        << Printed();
}

// A whole answer is spooled in the folder the storage is given (the installation's), in a file
// without a name, never in the temporary folder, and nothing of it is left there.
TEST_F(StorageHTTPTest, AWholeAnswerIsSpooledWithoutANameWhereTheStorageIsTold) {
    const std::string install = g_peers->Dir.file("install");
    ScopedEnv env({{"TMPDIR", "/nonexistent/temporary"}});
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->PythonUrl("/")}}), 1);
    StorageRequest* r = Request({2});
    EXPECT_EQ(Get(r).code, 0u) << Printed();
    EXPECT_EQ(Content(r), kStream.substr(32, 16));

    // Held half-sent: the spool is open, an unnamed file of the install folder.
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/hold/")}}), 1);
    Result held;
    Storage_Get(storage, Request({1}), nullptr, &held, OnComplete);
    auto spools = [] { return Spools(); };
    ASSERT_TRUE(Pump([&] { return !spools().empty(); })) << Printed();
    EXPECT_NE(spools()[0].find(" (deleted)"), std::string::npos) << spools()[0];
    EXPECT_FALSE(held.done);
    Storage_Shutdown(storage);
    ASSERT_TRUE(Pump([&] { return held.done; }));
    EXPECT_TRUE(spools().empty());
    DIR* dir = opendir(install.c_str());
    ASSERT_NE(dir, nullptr);
    size_t entries = 0;
    while (dirent* e = readdir(dir)) entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..") ? 1 : 0;
    closedir(dir);
    EXPECT_EQ(entries, 0u);
}

TEST_F(StorageHTTPTest, ManifestNamesCannotLeaveTheBaseUrl) {
    const struct {
        const char* name;
        uint32_t code;
    } rows[] = {
        {"../c", WEBGET_ERROR_INVALID_CONTENT},
        {"/c", WEBGET_ERROR_INVALID_CONTENT},
        {"x/../../c", WEBGET_ERROR_INVALID_CONTENT},
        // Backslashes as the JSON text escapes them.
        {"x\\\\..\\\\..\\\\c", WEBGET_ERROR_INVALID_CONTENT},
        // Its colon is sent escaped: a name below the base, which nginx does not have.
        {"http://127.0.0.1/c", 404},
        {"dir/../c?x#y", WEBGET_ERROR_INVALID_CONTENT},
        {"c#y", 404},
    };
    for (const auto& row : rows) {
        LoadManifest(ManifestText(row.name));
        ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->NginxUrl("/bad/")}}), 1);
        EXPECT_EQ(Get(Request({0})).code, row.code) << row.name;
    }
}

TEST_F(StorageHTTPTest, PieceUrlsFromTemplates) {
    const std::string digest = Sha1(kStream.substr(32, 16), true);
    ASSERT_EQ(Configure({{"type", "cdn"}, {"url", g_peers->NginxUrl("/pieces/")}, {"source", ""}}), 1);
    StorageRequest* r = Request({2}, 1);
    EXPECT_EQ(Get(r).code, 0u);
    EXPECT_EQ(Content(r), kStream.substr(32, 16));
    ASSERT_EQ(Configure({{"type", "cdn"}, {"url", g_peers->NginxUrl("/longpieces/")}, {"source", ""}}), 1);
    EXPECT_EQ(Get(Request({0})).code, (uint32_t)WEBGET_ERROR_SIZE_LIMIT);

    // A delta is asked for only when VCDIFF is allowed and a source is named.
    const size_t before = g_peers->Log().size();
    ASSERT_EQ(Configure({{"type", "cdn"}, {"baseUrl", g_peers->NginxUrl("/")}, {"source", "old"}}), 1);
    EXPECT_EQ(Get(Request({2}, 1)).code, 404u);
    EXPECT_EQ(Get(Request({2}, 0)).code, 404u);
    auto log = g_peers->LogOf(before + 2);
    log.erase(log.begin(), log.begin() + (long)before);
    EXPECT_EQ(log, (std::vector<std::string>{"/old/" + digest + ".quarvdelta [-]", "/m1/" + digest + ".quarvpiece [-]"}));
}

TEST_F(StorageHTTPTest, ConfigurationNeedsItsKeys) {
    EXPECT_EQ(Configure({{"type", "http"}}), 0);
    EXPECT_NE(Printed().find("Configuration dictionary missing url"), std::string::npos) << Printed();
    EXPECT_EQ(Configure({{"type", "cdn"}, {"source", ""}}), 0);
    EXPECT_NE(Printed().find("Configuration dictionary missing baseUrl"), std::string::npos);
    EXPECT_EQ(Configure({{"type", "cdn"}, {"baseUrl", "http://127.0.0.1/"}}), 0);
    EXPECT_NE(Printed().find("Configuration dictionary missing source"), std::string::npos);
    // Whatever "flags" says, whole-file content is stored padded.
    uint32_t flags = 99;
    EXPECT_EQ(Configure({{"type", "http"}, {"url", "http://127.0.0.1/"}, {"flags", "gzip"}}), 1);
    Storage_GetFlags(storage, &flags);
    EXPECT_EQ(flags, 1u);
}

TEST_F(StorageHTTPTest, OperationsOtherThanGetAreNotSupported) {
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->NginxUrl("/")}}), 1);
    Result result;
    Storage_Exists(storage, Request({0}), &result, OnComplete);
    ASSERT_TRUE(Pump([&] { return result.done; }));
    EXPECT_EQ(result.code, 501u);
}

TEST_F(StorageHTTPTest, ShutdownEndsTransfersInFlightOnce) {
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/hold/")}}), 1);
    Result result;
    int calls = 0;
    struct Counted {
        Result* r;
        int* calls;
    } counted{&result, &calls};
    Storage_Get(storage, Request({0}), nullptr, &counted, [](Storage*, void* user, void*, uint32_t code, uint32_t ex) {
        auto* c = static_cast<Counted*>(user);
        (*c->calls)++;
        OnComplete(nullptr, c->r, nullptr, code, ex);
    });
    // Shut down while the peer holds the answer half-sent.
    const std::string log = g_peers->Dir.file("slow.log");
    ASSERT_TRUE(Pump([&] { return ReadFile(log).find("/hold/c\n") != std::string::npos; }));
    Pump([] { return false; }, 100);
    EXPECT_FALSE(result.done);
    Storage_Shutdown(storage);
    ASSERT_TRUE(Pump([&] { return result.done; }));
    EXPECT_EQ(result.code, (uint32_t)WEBGET_ERROR_STORAGE);
    EXPECT_EQ(result.codeEx, 1u);
    Pump([] { return false; }, 200);
    EXPECT_EQ(calls, 1);
}

TEST_F(StorageHTTPTest, PauseAndResumeStartTransfersOver) {
    ASSERT_EQ(Configure({{"type", "http"}, {"url", g_peers->ScriptedUrl("/slow/")}}), 1);
    StorageRequest* r = Request({0});
    Result result;
    Storage_Get(storage, r, nullptr, &result, OnComplete);
    // The first answer stops after 5 bytes; the pause drops it.
    const std::string log = g_peers->Dir.file("slow.log");
    ASSERT_TRUE(Pump([&] { return ReadFile(log).find("/slow/c\n") != std::string::npos; }));
    const std::string before = ReadFile(log);
    Pump([] { return false; }, 100);
    Storage_SetActive(storage, 0);
    Pump([] { return false; }, 200);
    EXPECT_FALSE(result.done);
    EXPECT_EQ(ReadFile(log), before);
    Storage_SetActive(storage, 1);
    ASSERT_TRUE(Pump([&] { return result.done; }));
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(Content(r), kC);
    EXPECT_EQ(ReadFile(log), before + "/slow/c\n");
}

} // namespace

namespace {

// Each backend prints under its own class name, through the callback and identifier given, and
// logs verbosely only once made verbose.
TEST(StorageHTTPPrint, PrintsUnderItsClassNameAndLogsOnceVerbose) {
    struct Row {
        const StorageInterface* row;
        const char* className;
    };
    for (const Row& row : {Row{&StorageHTTP_Interface, "StorageHTTP"}, Row{&StorageHTTPPiece_Interface, "StorageHTTPPiece"}}) {
        void* instance = nullptr;
        ASSERT_EQ(row.row->Create(&instance), 1);
        auto* backend = static_cast<StorageHTTP*>(instance);
        std::vector<std::string> lines;
        EXPECT_EQ(StorageHTTP_SetPrintCallback(backend, &lines, KeepLine), 1);
        EXPECT_EQ(StorageHTTP_SetPrintIdentifier(backend, "mirror-7"), 1);
        EXPECT_EQ(StorageHTTP_Print(backend, "fetched %d", 12), 1);
        EXPECT_EQ(StorageHTTP_SetVerbose(backend, 0), 1);
        EXPECT_EQ(StorageHTTP_VerboseLog(backend, 0, "quiet"), 0);
        EXPECT_EQ(StorageHTTP_SetVerbose(backend, 1), 1);
        EXPECT_EQ(StorageHTTP_VerboseLog(backend, 0, "loud"), 1);
        ASSERT_EQ(lines.size(), 2u) << row.className;
        EXPECT_NE(lines[0].find(row.className), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("mirror-7"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("fetched 12"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("loud"), std::string::npos) << lines[1];
        EXPECT_EQ(row.row->Release(&instance), 1);
    }
}

} // namespace
