// Tests of the HTTP connection against real peers on 127.0.0.1: a scripted Python peer (exact
// request bytes, malformed and cut-short answers), nginx (keep-alive, ranges, gzip), openssl
// s_server (TLS 1.2, and TLS 1.0 and 1.1 serving files), tinyproxy and squid (absolute URIs and
// CONNECT); "file" URLs against a temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/hash.h"
#include "core/net/async_socket.h"
#include "core/net/socket.h"
#include "core/linux/platform_error.h"
#include "core/linux/platform_network.h"
#include "core/net/tls1.h"
#include "core/platform/async_file.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/io_worker.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/thread.h"
#include "core/web/web_get.h"
#include "core/web/web_get_cache.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_header.h"
#include "core/web/web_get_request.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_peer.h"
#include "tests/support/web_get_env.h"

namespace {

// Adds one step to the shared network set-up: the TLS ciphers are switched on once, before any
// suite starts its peers or opens a connection.
class ConnectionEnvironment : public WebGetNetEnvironment {
  public:
    void SetUp() override {
        WebGetNetEnvironment::SetUp();
        TLS1_CiphersEnable(1); // the engine's configuration enables them in the program
    }
};

// Registration hands ownership of the environment to gtest, which runs its SetUp before the first
// test. The pointer is kept only so that registration happens during static initialization.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ConnectionEnvironment);

// Folder of the test sources, where the scripted peer's Python script is looked up.
std::string SourceDir() {
    return WEBGET_TEST_SOURCE_DIR();
}

// The peers, each started once for the whole program.
struct Peers {
    // Working folder of every peer: configurations, logs, the key pair and the served files are
    // all written into it.
    TempDir Dir;
    // Each one is a child process started in Dir with its "{port}" argument filled in. Port()
    // gives the port it listens on and Running() tells whether it is still up.
    std::unique_ptr<TlsServer> Script, Nginx, Tls, Proxy, Squid, Tls10, Tls11;
    // Trusts the TLS peer's certificate; the client's trust cache may hold it until the end.
    std::unique_ptr<TrustSet> Trust;
    // File that the scripted peer appends one line per request to. It is passed as the script's
    // second argument, and Requests() parses it.
    std::string Log() const { return Dir.file("requests.log"); }

    // The order of steps matters. The key pair must exist before Tls, Tls10 and Tls11 start, and
    // tinyproxy's configuration needs Tls->Port(), so Tls is started before Proxy is configured.
    Peers() {
        Script = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/web_get_connection_peer.py", "{port}",
                                                 Log()});
        chmod(Dir.path().c_str(), 0711); // nginx's workers run as another user
        // Byte i of the file is 'a' + (i*7)%26, so a range taken at the wrong offset shows. For
        // example, byte 1000 is 'a' + 7000%26 = 'a' + 6 = 'g'.
        std::string big(300000, 'n');
        for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + (i * 7) % 26);
        std::ofstream(Dir.file("big.txt"), std::ios::binary) << big;
        // At launch sed replaces PORT with the chosen port. The log format puts nginx's connection
        // number first, which NginxKeepAliveRangesAndGzip uses to tell which requests shared a
        // socket. With gzip on for text/plain over 10 bytes, big.txt comes back compressed. Every
        // temporary path points into Dir.
        std::ofstream(Dir.file("nginx.tmpl"))
            << "worker_processes 1; pid " << Dir.file("nginx.pid") << "; error_log " << Dir.file("nginx.err")
            << ";\nevents { worker_connections 64; }\nhttp {\n  log_format conn '$connection $request $status';\n"
            << "  access_log " << Dir.file("access.log") << " conn;\n"
            << "  client_body_temp_path " << Dir.path() << "; proxy_temp_path " << Dir.path()
            << "; fastcgi_temp_path " << Dir.path() << "; uwsgi_temp_path " << Dir.path()
            << "; scgi_temp_path " << Dir.path() << ";\n  gzip on; gzip_types text/plain; gzip_min_length 10;\n"
            << "  types { text/plain txt; }\n  server { listen 127.0.0.1:PORT; root " << Dir.path() << "; }\n}\n";
        // Because of exec, the child process is nginx itself, and "daemon off" keeps it in the
        // foreground, so the TlsServer tracks the server and not a shell that has already exited.
        Nginx = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"sh", "-c",
                                                 "sed s/PORT/{port}/ nginx.tmpl > nginx.conf && exec nginx -c " +
                                                     Dir.file("nginx.conf") + " -g 'daemon off;'"});
        // One self-signed certificate names localhost in its subject alternative name. It is
        // written as PEM for the servers and also converted to DER for the client's trust set.
        const std::string pki = "openssl req -x509 -newkey rsa:2048 -nodes -subj "
                                "/CN=localhost -addext subjectAltName=DNS:localhost -days 2 -keyout tls.key "
                                "-out tls.pem 2>/dev/null && openssl x509 -in tls.pem -outform DER -out tls.der";
        // The command runs in Dir, so tls.key, tls.pem and tls.der land where the servers and the
        // trust set look for them.
        RunOracle("cd '" + Dir.path() + "' && " + pki, "", 30);
        // The trust set is built from the DER bytes of that one certificate, so only peers
        // presenting it pass verification.
        Trust = std::make_unique<TrustSet>(std::vector<std::string>{ReadFile(Dir.file("tls.der"))});
        Tls = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                                 "tls.pem", "-key", "tls.key", "-cipher", "DEFAULT@SECLEVEL=0", "-max_protocol", "TLSv1.2", "-WWW", "-quiet"});
        // ConnectPort lets tinyproxy tunnel only to the TLS peer's port, which is why Tls must
        // already have its port here.
        std::ofstream(Dir.file("tinyproxy.tmpl"))
            << "Port PORT\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nConnectPort "
            << Tls->Port() << "\nLogLevel Info\n";
        // -d keeps tinyproxy in the foreground under the exec'd shell, as with nginx.
        Proxy = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"sh", "-c",
                                                 "sed s/PORT/{port}/ tinyproxy.tmpl > tinyproxy.conf && exec "
                                                 "tinyproxy -d -c " +
                                                     Dir.file("tinyproxy.conf")});
        // Run as root, squid drops to its own user: its logs go to a folder of that user's.
        mkdir(Dir.file("squid").c_str(), 0700);
        // Only root may give the folder away. Run as another user, the 0700 folder already belongs
        // to whoever runs squid.
        if (geteuid() == 0) {
            // If no "proxy" account exists, the folder keeps its owner. The result of chown is not
            // checked.
            if (const passwd* user = getpwnam("proxy")) chown(Dir.file("squid").c_str(), user->pw_uid, user->pw_gid);
        }
        const std::string squid = Dir.file("squid");
        std::ofstream(Dir.file("squid.tmpl"))
            << "http_port 127.0.0.1:PORT\npid_filename " << squid << "/squid.pid\ncache_log " << squid
            << "/cache.log\naccess_log stdio:" << squid << "/access.log\ncoredump_dir " << squid
            << "\ncache deny all\ncache_mem 4 MB\nnetdb_filename none\npinger_enable off\n"
               "visible_hostname localhost\nshutdown_lifetime 0 seconds\nacl local src 127.0.0.1\n"
               "http_access allow local\nhttp_access deny all\n";
        // -N keeps squid in the foreground, so the exec'd process is squid itself.
        Squid = std::make_unique<TlsServer>(
            Dir.path(), std::vector<std::string>{"sh", "-c",
                                                 "sed s/PORT/{port}/ squid.tmpl > squid.conf && exec squid -N -f " +
                                                     Dir.file("squid.conf")},
            30);
        // Old protocol versions. With -HTTP the server sends a file that holds the whole answer,
        // then ends the connection.
        std::ofstream(Dir.file("big.http"), std::ios::binary)
            << "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\nContent-Length: " << big.size() << "\r\n\r\n"
            << big;
        // Both servers share the TLS peer's certificate and key, and each one allows only its own
        // protocol version. With -HTTP, a request for /big.http gets that file's bytes as the
        // whole answer, status line and headers included.
        for (auto [server, version] : {std::pair{&Tls10, "-tls1"}, std::pair{&Tls11, "-tls1_1"}})
            *server = std::make_unique<TlsServer>(
                Dir.path(), std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                                     "tls.pem", "-key", "tls.key", "-cipher", "DEFAULT@SECLEVEL=0",
                                                     version, "-HTTP", "-quiet"});
    }
    // Reads the whole access log on each call. Squid writes lines after answering, so callers poll
    // it.
    std::string SquidLog() const { return ReadFile(Dir.file("squid/access.log")); }
};

// Created by the first SetUpTestSuite and deleted by TearDownTestSuite. Every test reaches the
// peers through it.
Peers* g_peers = nullptr;


// Every logged request of the scripted peer: (connection number, bytes).
std::vector<std::pair<int, std::string>> Requests() {
    // The result is empty when the log does not exist yet or holds no lines.
    std::vector<std::pair<int, std::string>> out;
    std::ifstream in(g_peers->Log());
    std::string line;
    while (std::getline(in, line)) {
        // The connection number is the integer after the line's first ':'. std::stoi skips leading
        // spaces and stops at the first non-digit.
        auto conn = std::stoi(line.substr(line.find(':') + 1));
        // The raw request starts after the "raw" key and its opening quote, which together are 8
        // characters.
        auto raw = line.substr(line.find("\"raw\": \"") + 8);
        // Drops the two characters that close the line after the raw text.
        raw.resize(raw.size() - 2);
        std::string text;
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] != '\\') {
                text += raw[i];
                continue;
            }
            const char e = raw[++i];
            text += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
        }
        out.emplace_back(conn, text);
    }
    return out;
}

// Done is false when the deadline passed first. Extended is the second value of
// WebGetRequest_GetLastError, such as the OS error of a file URL.
struct Outcome {
    bool Done;
    int32_t Error;
    int32_t Http;
    std::string Body;
    int32_t Extended = 0;
};

// Peers start once per suite. Each test gets a fresh connection with the proxy off, and TearDown
// releases it.
class WebGetConnectionTest : public WebGetTest {
  protected:
    static void SetUpTestSuite() {
        if (!g_peers) g_peers = new Peers();
    }
    static void TearDownTestSuite() {
        delete g_peers;
        g_peers = nullptr;
    }
    void SetUp() override {
        WebGetTest::SetUp();
        // Every test needs the scripted peer. Tests that use another peer check that one
        // themselves.
        ASSERT_TRUE(g_peers->Script->Running());
        ASSERT_EQ(WebGetConnection_Create(&connection), 1);
        WebGetConnection_SetAllowProxy(connection, 0);
    }
    void TearDown() override {
        WebGetConnection_Release(&connection);
        WebGetTest::TearDown();
    }
    std::string Url(const std::string& path, const char* host = "127.0.0.1") {
        return "http://" + std::string(host) + ":" + std::to_string(g_peers->Script->Port()) + path;
    }
    // Every request is built with authorization not required. The caller owns the request and must
    // release it.
    WebGetRequest* Make(const std::string& url) {
        WebGetRequest* request = nullptr;
        WebGetRequest_Create(&request);
        WebGetRequest_SetRequireAuthorization(request, 0);
        WebGetRequest_SetURL(request, url.c_str());
        return request;
    }
    // Runs passes until the request is Done or the bound passes.
    Outcome Run(WebGetRequest* request, int seconds = 10) {
        // One pass flushes the event queue, delivers notifications and then lets the connection
        // work. The wait comes only after a pass that left the request unfinished.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!WebGetRequest_IsDone(request) && std::chrono::steady_clock::now() < deadline) {
            EventQueue_Flush(nullptr);
            NotificationCenter_Process();
            WebGetConnection_Process(connection);
            if (!WebGetRequest_IsDone(request)) Thread_Wait(1);
        }
        // Extended keeps its default of 0 here, and GetLastError fills it next.
        Outcome out{WebGetRequest_IsDone(request) != 0, 0, 0, {}};
        WebGetRequest_GetLastError(request, &out.Error, &out.Extended);
        WebGetRequest_GetHTTPCode(request, &out.Http);
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        WebGetRequest_GetBufferPtr(request, &bytes, &length);
        // The body is copied out of the request's buffer, so it outlives the request once the
        // caller releases it.
        out.Body.assign(reinterpret_cast<char*>(bytes), length);
        return out;
    }
    // Queues a fresh request, runs it and releases it. Only the copied Outcome remains.
    Outcome Fetch(const std::string& url, int seconds = 10) {
        WebGetRequest* request = Make(url);
        WebGetConnection_RequestAdd(connection, request);
        Outcome out = Run(request, seconds);
        WebGetRequest_Release(&request);
        return out;
    }
    WebGetConnection* connection = nullptr;
};

TEST_F(WebGetConnectionTest, RequestBytesAndHeaderOrder) {
    char agent[WEBGET_AGENT_SIZE];
    // The library's own user agent goes into the expected bytes, so the comparison stays exact.
    WebGet_GetUserAgent(agent, sizeof(agent));
    const std::string port = std::to_string(g_peers->Script->Port());
    struct Case {
        std::string Url;
        uint32_t Type;
        std::string Expected;
    } cases[] = {
        {Url("/hello"), WEBGET_REQUEST_TYPE_GET,
         "GET /hello HTTP/1.1\r\nX-Mine: 1\r\nHost: 127.0.0.1:" + port + "\r\nUser-Agent: " + agent +
             "\r\nAccept: */*\r\nAccept-Language: en-us\r\nAccept-Encoding: gzip\r\n\r\n"},
        {Url("/hello", "127.0.0.2"), WEBGET_REQUEST_TYPE_GET,
         "GET /hello HTTP/1.1\r\nX-Mine: 1\r\nHost: 127.0.0.2:" + port + "\r\nUser-Agent: " + agent +
             "\r\nPragma: akamai-x-cache-on, akamai-x-get-request-id\r\nX-LDebug: 1\r\nAccept: */*\r\n"
             "Accept-Language: en-us\r\nAccept-Encoding: gzip\r\n\r\n"},
        {Url("/echo?a=1", "localhost"), WEBGET_REQUEST_TYPE_POST,
         "POST /echo HTTP/1.1\r\nX-Mine: 1\r\nHost: localhost:" + port + "\r\nUser-Agent: " + agent +
             "\r\nAccept: */*\r\nAccept-Language: en-us\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 3\r\n\r\na=1"},
    };
    for (const Case& c : cases) {
        // Each case starts on a socket of its own.
        WebGetConnection_Close(connection);
        WebGetRequest* request = Make(c.Url);
        WebGetRequest_SetType(request, c.Type);
        char* block = nullptr;
        int32_t capacity = 0;
        // The request's header block is edited in place before the request is queued.
        WebGetRequest_GetHeader(request, &block, &capacity);
        WebGet_HeaderSet(block, capacity, "X-Mine", "1", 0);
        WebGetConnection_RequestAdd(connection, request);
        const Outcome out = Run(request);
        WebGetRequest_Release(&request);
        EXPECT_TRUE(out.Done && out.Error == 0 && out.Http == 200) << c.Url << " " << out.Error;
        // The peer logs one line per request, so the last line belongs to this case.
        const auto log = Requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().second, c.Expected);
    }
}

// A Start callback that answers 0 holds the request in Start until its owner lets it go.
TEST_F(WebGetConnectionTest, HeldRequestGoesOnWhenStarted) {
    WebGetRequest* request = Make(Url("/hello"));
    // Returning 0 from the Start callback is what holds the request.
    WebGetRequest_SetStartCallback(request, nullptr, nullptr, [](WebGetRequest*, void*) -> int64_t { return 0; });
    WebGetConnection_RequestAdd(connection, request);
    // Twenty passes without waiting. The request must still be in the Start phase after them.
    for (int i = 0; i < 20; i++) WebGetConnection_Process(connection), EventQueue_Flush(nullptr);
    int32_t phase = -1;
    WebGetRequest_GetPhase(request, &phase);
    EXPECT_EQ(phase, (int32_t)WEBGET_PHASE_START);
    // Lets the held request go on; it then runs to its answer like any other.
    EXPECT_EQ(WebGetRequest_Start(request), 1);
    const Outcome out = Run(request);
    EXPECT_TRUE(out.Done && out.Error == 0) << out.Error;
    EXPECT_EQ(out.Body, "hello");
    WebGetRequest_Release(&request);
}

// Three requests, one of them a POST, share one connection number, and a chunked answer afterwards
// decodes to "abcde".
TEST_F(WebGetConnectionTest, PersistentSocketIsReused) {
    const size_t before = Requests().size();
    for (const char* path : {"/hello", "/echo", "/hello"}) {
        const Outcome out = Fetch(Url(path));
        EXPECT_EQ(out.Body, std::string(path) == "/hello" ? "hello" : "ok");
    }
    const auto log = Requests();
    ASSERT_EQ(log.size(), before + 3);
    EXPECT_EQ(log[before].first, log[before + 2].first);
    EXPECT_EQ(log[before + 1].first, log[before + 2].first);
    EXPECT_EQ(Fetch(Url("/chunked")).Body, "abcde");
}

TEST_F(WebGetConnectionTest, BadAnswersEndWithTheirError) {
    WebGetConnection_SetTimeout(connection, 0); // no time-out: only the answer itself may end it
    // A reset may reach the connection as the end of the stream just before its error does.
    struct Case {
        const char* Path;
        // Or is a second error accepted when either one can arrive first. 0 means only Error is
        // accepted.
        int32_t Error, Or;
    } cases[] = {
        {"/cut-header", WEBGET_ERROR_HEADER_INCOMPLETE, 0},
        {"/endless-header", WEBGET_ERROR_HEADER_LIMIT, 0},
        {"/short", WEBGET_ERROR_UNDERFLOW, 0},
        {"/reset", WEBGET_ERROR_SOCKET, WEBGET_ERROR_UNDERFLOW},
        {"/auth", WEBGET_ERROR_AUTH_REQUEST_CANCEL, 0}, // no credential broker runs here
        {"/loop/0", WEBGET_ERROR_REDIRECT_LIMIT, 0},
        {"/loopc/0", WEBGET_ERROR_REDIRECT_LIMIT, 0},
        {"/bad-chunk", WEBGET_ERROR_CHUNKED_SIZE, 0},
        {"/chunk-term", WEBGET_ERROR_CHUNKED, 0},
        {"/cut-chunked", WEBGET_ERROR_UNDERFLOW, 0},
        {"/bad-gzip", WEBGET_ERROR_COMPRESSION, 0},
        {"/bad-length", WEBGET_ERROR_UNEXPECTED_LENGTH, 0},
    };
    for (const Case& c : cases) {
        const Outcome out = Fetch(Url(c.Path));
        EXPECT_TRUE(out.Done) << c.Path;
        EXPECT_TRUE(out.Error == c.Error || (c.Or && out.Error == c.Or)) << c.Path << " " << out.Error;
    }
    // Nothing listens there.
    const uint32_t closed = TlsFreePort();
    // A connection refused at once ends with the connect error, not with a time-out.
    const Outcome refused = Fetch("http://127.0.0.1:" + std::to_string(closed) + "/");
    EXPECT_EQ(refused.Error, WEBGET_ERROR_CONNECT);
}

// Results the client owes exactly, seen on the wire: what it sent and how the answer ended.
TEST_F(WebGetConnectionTest, ExactResultsOnTheWire) {
    const std::string hundred(100, 'b');
    // Points into hundred, which lives until the end of the test, past every use of the cases.
    const char* kHundredBs = hundred.c_str();
    struct Case {
        const char* Path;
        int64_t Start, End;
        uint32_t Limit;
        int32_t Error, Http; // Http 0: none read
        const char* Body;    // null: not looked at
        size_t Requests;     // requests the peer saw
        // Sent must appear in the last request the peer saw; an empty Sent always matches, since
        // find("") is 0. An empty NotSent is not looked at.
        const char* Sent;
        const char* NotSent;
    } cases[] = {
        {"/ranged", 100, 0, 0, 0, 206, "range", 1, "\r\nRange: bytes=100-\r\n", "Accept-Encoding"},
        {"/hdr/8190", 0, 0, 0, 0, 200, "ok", 1, "\r\nAccept-Encoding: gzip\r\n", "Range"},
        {"/hdr/8191", 0, 0, 0, WEBGET_ERROR_HEADER_LIMIT, 0, "", 1, "", ""},
        {"/body150", 0, 0, 100, WEBGET_ERROR_SIZE_LIMIT, 200, kHundredBs, 1, "", ""},
        // Four redirects are followed; the fifth fails.
        {"/loop/0", 0, 0, 0, WEBGET_ERROR_REDIRECT_LIMIT, 302, nullptr, 5, "GET /loop/4 HTTP/1.1\r\n", ""},
    };
    for (const Case& c : cases) {
        const size_t before = Requests().size();
        WebGetRequest* request = Make(Url(c.Path));
        // A start and end of 0 send no Range line, as the /hdr/8190 case shows. A start of 100
        // with end 0 sends the open range "bytes=100-". A limit of 0 puts no bound on the body.
        WebGetRequest_SetByteRange(request, c.Start, c.End);
        WebGetRequest_SetLimitBodySize(request, c.Limit);
        WebGetConnection_RequestAdd(connection, request);
        const Outcome out = Run(request);
        WebGetRequest_Release(&request);
        EXPECT_TRUE(out.Done) << c.Path;
        EXPECT_EQ(out.Error, c.Error) << c.Path;
        EXPECT_EQ(out.Http, c.Http) << c.Path;
        if (c.Body) {
            EXPECT_EQ(out.Body, c.Body) << c.Path;
        }
        const auto log = Requests();
        // The count proves how many requests went out. In the /loop/0 case that is 5: the first
        // request and four redirects, the last of which asks for /loop/4.
        ASSERT_EQ(log.size(), before + c.Requests) << c.Path;
        const std::string& sent = log.back().second;
        EXPECT_NE(sent.find(c.Sent), std::string::npos) << c.Path;
        if (c.NotSent[0]) {
            EXPECT_EQ(sent.find(c.NotSent), std::string::npos) << c.Path;
        }
        // Closing between cases keeps one case's socket and leftovers from reaching the next.
        WebGetConnection_Close(connection);
    }
}

// A download that fails part-way into a resumed file leaves the file a true prefix of the entity:
// the bytes it had, then only bytes that arrived, each at its place.
TEST_F(WebGetConnectionTest, FailedResumeLeavesAPrefix) {
    std::string entity;
    // The entity repeats the alphabet, so entity[10] is 'k'. The file already holds its first 10
    // bytes.
    for (int i = 0; i < 100; i++) entity += (char)('a' + i % 26);
    TempDir dir;
    const std::string path = dir.file("resume.bin");
    std::ofstream(path, std::ios::binary) << entity.substr(0, 10);
    WebGetRequest* request = Make(Url("/resume-reset"));
    WebGetRequest_SetOutputFilename(request, path.c_str());
    WebGetRequest_SetFillBodyCallbackFileOutput(request);
    WebGetRequest_SetAllowResume(request, 1);
    // The resumed range starts where the file ends, and the peer cuts the connection part-way
    // through its answer.
    WebGetRequest_SetByteRange(request, 10, 0);
    WebGetConnection_SetTimeout(connection, 0);
    WebGetConnection_RequestAdd(connection, request);
    const Outcome out = Run(request);
    WebGetRequest_Release(&request);
    EXPECT_TRUE(out.Done);
    EXPECT_TRUE(out.Error == WEBGET_ERROR_SOCKET || out.Error == WEBGET_ERROR_UNDERFLOW) << out.Error;
    const std::string kept = ReadFile(path);
    // At least the 10 bytes already there must remain. The upper bound of 50 limits how much the
    // peer's cut answer may have added.
    EXPECT_GE(kept.size(), 10u);
    EXPECT_LE(kept.size(), 50u);
    // Equality with the entity's prefix shows that each byte that arrived was written at its own
    // offset, after the existing ones.
    EXPECT_EQ(kept, entity.substr(0, kept.size()));
}

// A post body many times the buffers goes out whole, through full socket buffers, to a peer
// that reads it slowly; the socket is kept for the next request.
TEST_F(WebGetConnectionTest, LargePostArrivesWhole) {
    std::string body(12 << 20, '\0');
    // Mixing in i >> 11 keeps 2048-byte blocks from repeating. Byte 0 is 0, while byte 2048 is
    // (2048*131 + 1) & 0xFF = 1.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)((i * 131 + (i >> 11)) & 0xFF);
    const HashInterface* sha256 = nullptr;
    ASSERT_EQ(Hash_InterfaceFromName("SHA256", &sha256), 1);
    char digest[80];
    // The digest is written as text into digest, and the /count answer is expected to be the
    // length, a space, then the same text.
    ASSERT_EQ(Hash_QuickString(sha256, body.data(), (int32_t)body.size(), 0, digest, sizeof(digest)), 1);
    const size_t before = Requests().size();
    WebGetRequest* request = Make(Url("/count"));
    WebGetRequest_SetType(request, WEBGET_REQUEST_TYPE_POST);
    WebGetRequest_SetPostPtr(request, body.data(), (uint32_t)body.size());
    WebGetConnection_RequestAdd(connection, request);
    // A longer bound than the default 10 seconds, for 12 MiB through full socket buffers.
    const Outcome out = Run(request, 30);
    WebGetRequest_Release(&request);
    EXPECT_TRUE(out.Done);
    EXPECT_EQ(out.Error, 0);
    EXPECT_EQ(out.Body, std::to_string(body.size()) + " " + digest);
    EXPECT_EQ(Fetch(Url("/hello")).Body, "hello");
    const auto log = Requests();
    ASSERT_EQ(log.size(), before + 2);
    // The same connection number for the post and the next request shows that the socket was kept
    // after the large body.
    EXPECT_EQ(log[before].first, log[before + 1].first);
}

TEST_F(WebGetConnectionTest, BodyEndsAsTheAnswerSays) {
    // An answer that ends at the close of the connection is read whole: 5000 bytes of 'y'.
    EXPECT_EQ(Fetch(Url("/until-close")).Body, std::string(5000, 'y'));
    WebGetRequest* head = Make(Url("/head-only"));
    WebGetRequest_SetType(head, WEBGET_REQUEST_TYPE_HEAD);
    WebGetConnection_RequestAdd(connection, head);
    const Outcome out = Run(head);
    WebGetRequest_Release(&head);
    // A HEAD request ends after the answer's header, with no body read.
    EXPECT_TRUE(out.Done && out.Error == 0 && out.Http == 200 && out.Body.empty());
}

TEST_F(WebGetConnectionTest, BytesPastTheBodyAreNeverTheNextAnswer) {
    const size_t before = Requests().size();
    EXPECT_EQ(Fetch(Url("/stray")).Body, "hello");
    const Outcome next = Fetch(Url("/hello"));
    EXPECT_EQ(next.Body, "hello");
    const auto log = Requests();
    ASSERT_EQ(log.size(), before + 2);
    // Different connection numbers show that the connection dropped the socket that had bytes past
    // the body, so they were never parsed as the next answer.
    EXPECT_NE(log[before].first, log[before + 1].first);
}

// With no redirect callback, the connection follows each redirect itself. Three hops give a depth
// of 3 and four requests in all.
TEST_F(WebGetConnectionTest, RedirectsWithoutCallbackGoOnHere) {
    const size_t before = Requests().size();
    WebGetRequest* request = Make(Url("/hop/0"));
    WebGetConnection_RequestAdd(connection, request);
    const Outcome out = Run(request);
    uint32_t depth = 0;
    WebGetRequest_GetRedirectionDepth(request, &depth);
    WebGetRequest_Release(&request);
    EXPECT_EQ(out.Body, "arrived");
    EXPECT_EQ(depth, 3u);
    const auto log = Requests();
    ASSERT_EQ(log.size(), before + 4);
    EXPECT_EQ(log[before].first, log[before + 3].first); // one socket throughout
}

// An end of 0 means "to the last byte", and ranges are inclusive: 10-19 gives 10 bytes, and 90-0
// gives bytes 90 to 99. A start past the size of 100 gives status 416 with no error and an empty
// body.
TEST_F(WebGetConnectionTest, FileURLs) {
    TempDir dir;
    std::string data(100, 0);
    for (int i = 0; i < 100; i++) data[i] = (char)i;
    std::ofstream(dir.file("data.bin"), std::ios::binary) << data;
    const std::string url = "file://" + dir.file("data.bin");
    struct Case {
        int64_t Start, End;
        int32_t Http, Error;
        std::string Range, Body;
    } cases[] = {
        {0, 0, 200, 0, "", data},
        {10, 19, 206, 0, "bytes 10-19/100", data.substr(10, 10)},
        {90, 0, 206, 0, "bytes 90-99/100", data.substr(90)},
        {200, 0, 416, 0, "", ""},
    };
    for (const Case& c : cases) {
        WebGetRequest* request = Make(url);
        WebGetRequest_SetByteRange(request, c.Start, c.End);
        WebGetConnection_RequestAdd(connection, request);
        const Outcome out = Run(request);
        char* header = nullptr;
        int32_t capacity = 0;
        // The response header is read before the request is released. range starts empty, so a
        // case that expects "" matches when no Content-Range reaches it.
        WebGetRequest_GetResponseHeader(request, &header, &capacity);
        char range[64] = "";
        WebGet_HeaderGetByName(header, "Content-Range", range, sizeof(range));
        WebGetRequest_Release(&request);
        EXPECT_TRUE(out.Done) << c.Start;
        EXPECT_EQ(out.Http, c.Http) << c.Start;
        EXPECT_EQ(out.Error, c.Error) << c.Start;
        EXPECT_EQ(range, c.Range) << c.Start;
        EXPECT_EQ(out.Body, c.Body) << c.Start;
    }
    // A missing file ends with the OS error class.
    EXPECT_EQ(Fetch("file://" + dir.file("missing.bin")).Error, WEBGET_ERROR_OS);
}

// Only a regular file is read from a "file" URL, and the open never waits: a FIFO (whose open
// would wait for a writer), a socket, a device (endless bytes) and a folder are refused at once.
// A link to a file is followed, as local callers expect.
TEST_F(WebGetConnectionTest, FileURLsReadOnlyRegularFilesWithoutWaiting) {
    TempDir dir;
    std::ofstream(dir.file("data.txt"), std::ios::binary) << "data";
    ASSERT_EQ(symlink(dir.file("data.txt").c_str(), dir.file("link.txt").c_str()), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    // Binding to a path creates the socket node in the folder. Nothing listens on it, and it is
    // never accepted on.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The copy is bounded by sun_path, so a long temporary path is cut short instead of
    // overflowing.
    String_CopyLength(address.sun_path, dir.file("socket").c_str(), (int32_t)sizeof(address.sun_path));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A reader stuck in the FIFO's open is let go after a while, so that a wait fails the test
    // instead of hanging it.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    // Waits up to 5 seconds for the test to finish. After that it keeps trying to open the FIFO
    // for writing without blocking, every 20 ms, up to 100 times. Such an open succeeds only while
    // a reader is waiting, and closing the writer at once lets that reader's open return.
    std::thread release([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_for(guard, std::chrono::seconds(5), [&] { return finished; })) return;
        for (int i = 0; i < 100; i++) {
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                close(writer);
                return;
            }
            changed.wait_for(guard, std::chrono::milliseconds(20));
        }
    });
    // A node that is not a regular file gives ENOTSUP offset by the platform's errno base. A
    // folder gives EISDIR instead.
    const int32_t notFile = PLATFORM_ERROR_ERRNO_BASE + ENOTSUP;
    struct Case {
        std::string Path;
        int32_t Error, Extended;
        std::string Body;
    } const cases[] = {
        {dir.file("link.txt"), 0, 0, "data"},
        {fifo, WEBGET_ERROR_OS, notFile, ""},
        {dir.file("socket"), WEBGET_ERROR_OS, notFile, ""},
        {"/dev/zero", WEBGET_ERROR_OS, notFile, ""},
        {dir.file("folder"), WEBGET_ERROR_OS, PLATFORM_ERROR_ERRNO_BASE + EISDIR, ""},
    };
    for (const Case& c : cases) {
        const Outcome out = Fetch("file://" + c.Path);
        EXPECT_TRUE(out.Done) << c.Path;
        EXPECT_EQ(out.Error, c.Error) << c.Path;
        EXPECT_EQ(out.Extended, c.Extended) << c.Path;
        EXPECT_EQ(out.Body, c.Body) << c.Path;
    }
    {
        // finished is set under the lock, so the thread's wait predicate cannot miss it.
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    changed.notify_all();
    // Joined before the listener is closed, so the thread never outlives the locals it captures.
    release.join();
    close(listener);
}

// Two requests share one store, and both reach the peer. The second one must carry the conditional
// If-Modified-Since line exactly as shown. The peer's new answer then replaces the stored "stale"
// body, and a plain request afterwards shows that the connection still works.
TEST_F(WebGetConnectionTest, RevalidationAnswerIsUsedOnce) {
    WebGetCacheStore* store = nullptr;
    ASSERT_EQ(WebGetCacheStore_Create(&store), 1);
    const size_t before = Requests().size();
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; i++) {
        WebGetRequest* request = Make(Url("/reval"));
        WebGetRequest_SetCacheStoreHandle(request, store);
        WebGetConnection_RequestAdd(connection, request);
        bodies.push_back(Run(request).Body);
        WebGetRequest_Release(&request);
    }
    EXPECT_EQ(Fetch(Url("/hello")).Body, "hello");
    WebGetCacheStore_Release(&store);
    EXPECT_EQ(bodies, (std::vector<std::string>{"stale", "fresh"}));
    const auto log = Requests();
    ASSERT_EQ(log.size(), before + 3);
    EXPECT_NE(log[before + 1].second.find("If-Modified-Since: Mon, 30 Nov 2026 10:00:00 GMT\r\n"), std::string::npos);
}

TEST_F(WebGetConnectionTest, NginxKeepAliveRangesAndGzip) {
    ASSERT_TRUE(g_peers->Nginx->Running());
    const std::string base = "http://127.0.0.1:" + std::to_string(g_peers->Nginx->Port()) + "/big.txt";
    const std::string big = ReadFile(g_peers->Dir.file("big.txt"));
    // The log's size before this test, so only the lines this test adds are counted.
    const size_t logged = ReadFile(g_peers->Dir.file("access.log")).size();
    EXPECT_TRUE(Fetch(base).Body == big); // gzip-encoded by nginx, decoded here
    WebGetRequest* request = Make(base);
    WebGetRequest_SetByteRange(request, 1000, 1999);
    WebGetConnection_RequestAdd(connection, request);
    const Outcome ranged = Run(request);
    WebGetRequest_Release(&request);
    EXPECT_EQ(ranged.Http, 206);
    EXPECT_TRUE(ranged.Body == big.substr(1000, 1000));
    // The plain, ranged and plain requests give three /big.txt lines.
    EXPECT_TRUE(Fetch(base).Body == big);
    // nginx writes a request's line after its answer went out: wait (bounded) for this test's three.
    std::vector<std::string> conns;
    // Each step rereads the whole log and recounts from the saved offset, so lines written between
    // steps are picked up. Nginx's first field is its connection number.
    StepUntil([&] { return conns.size() >= 3; },
              [&] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  const std::string access = ReadFile(g_peers->Dir.file("access.log"));
                  conns.clear();
                  for (size_t at = std::min(logged, access.size()); at < access.size();) {
                      // When the last line has no newline, find gives npos, and min keeps end at
                      // the log's size.
                      const size_t end = std::min(access.find('\n', at), access.size());
                      const std::string line = access.substr(at, end - at);
                      if (line.find(" /big.txt ") != std::string::npos) conns.push_back(line.substr(0, line.find(' ')));
                      at = end + 1;
                  }
              },
              20);
    ASSERT_GE(conns.size(), 3u);
    // Only the last two are compared: the ranged answer and the fetch after it.
    EXPECT_EQ(conns[conns.size() - 1], conns[conns.size() - 2]); // the gzip answer was chunked: not kept
}

TEST_F(WebGetConnectionTest, TlsDirectAndThroughProxy) {
    ASSERT_TRUE(g_peers->Tls->Running());
    // Trust in the self-signed certificate comes from this store, and the host localhost matches
    // the certificate's name.
    WebGetConnection_SetCertStoreHandle(connection, g_peers->Trust->Interface);
    const std::string url = "https://localhost:" + std::to_string(g_peers->Tls->Port()) + "/big.txt";
    const std::string big = ReadFile(g_peers->Dir.file("big.txt"));
    EXPECT_TRUE(Fetch(url).Body == big);
    ASSERT_TRUE(g_peers->Proxy->Running());
    WebGetConnection_SetAllowProxy(connection, 1);
    // https through a proxy goes by CONNECT, which tinyproxy allows to the TLS peer's port.
    WebGetConnection_SetProxyURL(connection, ("http://127.0.0.1:" + std::to_string(g_peers->Proxy->Port()) + "/").c_str());
    const Outcome tunnelled = Fetch(url);
    EXPECT_EQ(tunnelled.Error, 0);
    EXPECT_TRUE(tunnelled.Body == big);
    WebGetConnection_Close(connection);
    // The trust store is dropped again before the connection is released in TearDown.
    WebGetConnection_SetCertStoreHandle(connection, nullptr);
}

// Both fixed proxies: a plain request goes with its absolute URI, an https one through CONNECT.
TEST_F(WebGetConnectionTest, FixedProxiesTunnelAndForward) {
    const std::string big = ReadFile(g_peers->Dir.file("big.txt"));
    const std::string tlsPort = std::to_string(g_peers->Tls->Port());
    const std::string secure = "https://localhost:" + tlsPort + "/big.txt";
    const std::string plain = Url("/hello");
    struct Case {
        const char* Name;
        TlsServer* Proxy;
    } cases[] = {{"tinyproxy", g_peers->Proxy.get()}, {"squid", g_peers->Squid.get()}};
    for (const Case& c : cases) {
        ASSERT_TRUE(c.Proxy->Running()) << c.Name << c.Proxy->Output();
        // Each proxy gets a new connection, so no socket or setting from the previous case carries
        // over.
        WebGetConnection_Release(&connection);
        WebGetConnection_Create(&connection);
        WebGetConnection_SetCertStoreHandle(connection, g_peers->Trust->Interface);
        WebGetConnection_SetAllowProxy(connection, 1);
        WebGetConnection_SetProxyURL(connection, ("http://127.0.0.1:" + std::to_string(c.Proxy->Port()) + "/").c_str());
        const Outcome forwarded = Fetch(plain);
        EXPECT_EQ(forwarded.Error, 0) << c.Name;
        EXPECT_EQ(forwarded.Body, "hello") << c.Name;
        // tinyproxy takes no CONNECT on a connection that carried a forwarded request.
        WebGetConnection_Close(connection);
        const Outcome tunnelled = Fetch(secure);
        EXPECT_EQ(tunnelled.Error, 0) << c.Name;
        EXPECT_TRUE(tunnelled.Body == big) << c.Name << " " << tunnelled.Body.size();
        WebGetConnection_Close(connection);
        WebGetConnection_SetCertStoreHandle(connection, nullptr);
    }
    // squid logs the request lines as it was given them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 seconds, since squid writes a line only after the tunnel ends.
    while (g_peers->SquidLog().find("CONNECT") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = g_peers->SquidLog();
    // The forwarded request line carries the whole URL, and CONNECT names the host and port.
    EXPECT_NE(log.find(" GET " + plain + " "), std::string::npos) << log;
    EXPECT_NE(log.find(" CONNECT localhost:" + tlsPort + " "), std::string::npos) << log;
}

TEST_F(WebGetConnectionTest, OldTlsVersionsServeFiles) {
    const std::string big = ReadFile(g_peers->Dir.file("big.txt"));
    struct Case {
        const char* Name;
        TlsServer* Server;
    } cases[] = {{"TLS 1.0", g_peers->Tls10.get()}, {"TLS 1.1", g_peers->Tls11.get()}};
    // Both old servers present the same certificate, so one trust store serves both cases.
    WebGetConnection_SetCertStoreHandle(connection, g_peers->Trust->Interface);
    for (const Case& c : cases) {
        ASSERT_TRUE(c.Server->Running()) << c.Name;
        // The -HTTP server sends big.http as the whole answer, so the body must equal big exactly,
        // as its Content-Length says.
        const Outcome out = Fetch("https://localhost:" + std::to_string(c.Server->Port()) + "/big.http");
        EXPECT_EQ(out.Error, 0) << c.Name;
        EXPECT_EQ(out.Http, 200) << c.Name;
        EXPECT_TRUE(out.Body == big) << c.Name << " " << out.Body.size();
        WebGetConnection_Close(connection);
    }
    WebGetConnection_SetCertStoreHandle(connection, nullptr);
}

TEST_F(WebGetConnectionTest, PlainRequestThroughProxyCarriesTheWholeURL) {
    // The scripted peer stands in as the proxy: it logs the request line it is given.
    WebGetConnection_SetAllowProxy(connection, 1);
    WebGetConnection_SetProxyURL(connection, Url("/").c_str());
    const std::string target = Url("/hello", "127.0.0.2");
    EXPECT_EQ(Fetch(target).Body, "hello");
    const auto log = Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().second.substr(0, log.back().second.find("\r\n")), "GET " + target + " HTTP/1.1");
}

} // namespace

namespace {

// Counts how often each connection callback ran.
struct RedirectSeen {
    int Redirects = 0, Dones = 0;
};

TEST_F(WebGetConnectionTest, RedirectCallbackTakesTheRequestAway) {
    RedirectSeen seen;
    // Returning 1 takes the redirected request away from the connection, which then stops handling
    // it.
    WebGetConnection_SetRedirectCallback(connection, &seen, [](WebGetConnection*, void* user, WebGetRequest*) -> int64_t {
        static_cast<RedirectSeen*>(user)->Redirects++;
        return 1;
    });
    WebGetConnection_SetDoneCallback(connection, &seen, [](WebGetConnection*, void* user, WebGetRequest*) -> int64_t {
        static_cast<RedirectSeen*>(user)->Dones++;
        return 1;
    });
    WebGetRequest* request = Make(Url("/hop/0"));
    WebGetConnection_RequestAdd(connection, request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t phase = 0;
    // Passes run without waiting until the request's phase reaches Redirected.
    while (phase != WEBGET_PHASE_REDIRECTED && std::chrono::steady_clock::now() < deadline) {
        EventQueue_Flush(nullptr);
        WebGetConnection_Process(connection);
        WebGetRequest_GetPhase(request, &phase);
    }
    char url[256] = "";
    WebGetRequest_GetURL(request, url, sizeof(url));
    WebGetRequest_Release(&request);
    EXPECT_EQ(phase, WEBGET_PHASE_REDIRECTED);
    // The request's URL has already moved on to the next hop, which is never fetched here.
    EXPECT_EQ(std::string(url), Url("/hop/1"));
    EXPECT_EQ(seen.Redirects, 1);
    EXPECT_EQ(seen.Dones, 1);
    // The taken request counts once as done and leaves nothing pending on the connection.
    EXPECT_EQ(WebGetConnection_RequestPending(connection), 0);
    // Clearing the callbacks keeps the connection, which TearDown releases later, from holding a
    // pointer to seen after it is gone.
    WebGetConnection_SetRedirectCallback(connection, nullptr, nullptr);
    WebGetConnection_SetDoneCallback(connection, nullptr, nullptr);
}

TEST_F(WebGetConnectionTest, CommittedCacheEntryAnswersWithoutTheNetwork) {
    WebGetCacheStore* store = nullptr;
    ASSERT_EQ(WebGetCacheStore_Create(&store), 1);
    const size_t before = Requests().size();
    std::vector<std::pair<std::string, int64_t>> got;
    for (int i = 0; i < 2; i++) {
        WebGetRequest* request = Make(Url("/hello"));
        WebGetRequest_SetCacheStoreHandle(request, store);
        WebGetConnection_RequestAdd(connection, request);
        // The second request is answered from the store: it reports a cached response, and the
        // peer saw only the first request.
        const std::string body = Run(request).Body;
        got.emplace_back(body, WebGetRequest_IsCachedResponse(request));
        WebGetRequest_Release(&request);
    }
    WebGetCacheStore_Release(&store);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"hello", 0}, {"hello", 1}}));
    EXPECT_EQ(Requests().size(), before + 1);
}

// The file is rewritten with big's first 1000 bytes before each case, and the download resumes at
// byte 1000. Nginx honours the range, so the file becomes big whole.
TEST_F(WebGetConnectionTest, ResumeAddsToTheFileOrLeavesIt) {
    ASSERT_TRUE(g_peers->Nginx->Running());
    const std::string big = ReadFile(g_peers->Dir.file("big.txt"));
    TempDir dir;
    struct Case {
        std::string Url;
        int32_t Error;
        std::string Expected;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(g_peers->Nginx->Port()) + "/big.txt", 0, big},
        // The peer ignores the range and answers 200: the part already there must stay as it was.
        {Url("/short"), WEBGET_ERROR_RANGE_NOT_SUPPORTED, big.substr(0, 1000)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("resume.bin");
        std::ofstream(path, std::ios::binary) << big.substr(0, 1000);
        WebGetRequest* request = Make(c.Url);
        WebGetRequest_SetOutputFilename(request, path.c_str());
        WebGetRequest_SetFillBodyCallbackFileOutput(request);
        WebGetRequest_SetAllowResume(request, 1);
        WebGetRequest_SetByteRange(request, 1000, 0);
        WebGetConnection_RequestAdd(connection, request);
        const Outcome out = Run(request);
        WebGetRequest_Release(&request);
        EXPECT_EQ(out.Error, c.Error) << c.Url;
        EXPECT_TRUE(ReadFile(path) == c.Expected) << c.Url << " " << ReadFile(path).size();
    }
}

} // namespace

namespace {

// Read by ListedProxies; each case sets it before its connection is created.
std::string g_proxyList;

// Stands in for the platform's proxy lookup: it ignores the URL, sets state to 0, and writes the
// list. snprintf cuts the list at size.
int64_t ListedProxies(const char*, char* buffer, int32_t size, int32_t* state) {
    *state = 0;
    snprintf(buffer, (size_t)size, "%s", g_proxyList.c_str());
    return 1;
}

// A list with a closed proxy first fails over to the working one. A closed proxy alone ends with
// the connect error. An empty list goes direct.
TEST_F(WebGetConnectionTest, ProxyFailOver) {
    // The scripted peer also answers absolute-URI requests, so it serves as the working proxy.
    const std::string closed = "PROXY 127.0.0.1:" + std::to_string(TlsFreePort());
    const std::string working = "PROXY 127.0.0.1:" + std::to_string(g_peers->Script->Port());
    struct Case {
        std::string List;
        int32_t Error;
        std::string Body;
    } cases[] = {
        {closed + ";" + working, 0, "hello"},
        {working, 0, "hello"},
        {closed, WEBGET_ERROR_CONNECT, ""},
        {"", 0, "hello"}, // direct
    };
    // The lookup is replaced for this test only and put back at its end, so later tests use the
    // platform's own.
    Platform_ProxyGetForURLOverride(ListedProxies);
    WebGetConnection_SetAllowProxy(connection, 1);
    for (const Case& c : cases) {
        g_proxyList = c.List;
        // A new connection per case, so no socket or proxy choice from the previous case is kept.
        WebGetConnection_Release(&connection);
        WebGetConnection_Create(&connection);
        const Outcome out = Fetch(Url("/hello", "127.0.0.2"));
        EXPECT_EQ(out.Error, c.Error) << c.List;
        EXPECT_EQ(out.Body, c.Body) << c.List;
    }
    Platform_ProxyGetForURLOverride(nullptr);
}

} // namespace
