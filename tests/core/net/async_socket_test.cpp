#include "core/net/async_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/abort_table.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_capture.h"

// A reset is told once, to the first call on the socket that asks; a receive after it finds only
// the end. While armed, a send that took the peer's reset is held, up to two seconds, until a
// receive on the same socket has found that end: the order in which a reset can be lost, made
// whatever the machine's speed.
std::atomic<bool> g_holdReset{false};
std::atomic<int> g_endSeenOn{-1};

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, int)>(dlsym(RTLD_NEXT, "send"));
    const ssize_t sent = next(fd, buffer, length, flags);
    const int error = errno;
    if (sent < 0 && g_holdReset.load() && (error == ECONNRESET || error == EPIPE))
        for (int waited = 0; waited < 2000 && g_endSeenOn.load() != fd; waited++) usleep(1000);
    errno = error;
    return sent;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t, int)>(dlsym(RTLD_NEXT, "recv"));
    const ssize_t got = next(fd, buffer, length, flags);
    const int error = errno;
    if (got == 0 && g_holdReset.load()) g_endSeenOn.store(fd);
    errno = error;
    return got;
}

namespace {

const bool g_bounded = BoundEveryTest(60);
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Descriptors open now; without `reactors`, less the epoll sets and wake-up events of a reactor,
// which the sockets' reactor opens with the first socket that needs it.
int32_t OpenDescriptors(bool reactors = true) {
    int32_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        for (dirent* entry; (entry = readdir(dir));) {
            char target[64] = "";
            const std::string path = "/proc/self/fd/" + std::string(entry->d_name);
            const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
            const std::string kind(target, length > 0 ? (size_t)length : 0);
            count += reactors || (kind != "anon_inode:[eventpoll]" && kind != "anon_inode:[eventfd]");
        }
        closedir(dir);
    }
    return count;
}

// The count once the sockets of earlier tests are gone: their descriptors are closed by cancel
// handlers that may still be pending, Remove waits for those and closes the reactor's own.
int32_t SettledDescriptors(bool reactors = false) {
    EXPECT_EQ(AsyncSocket_Remove(), 1);
    EXPECT_EQ(AsyncSocket_Init(), 1);
    return OpenDescriptors(reactors);
}

// One socket's owner: hooks for each callback and a log of Close and Connect in order.
// The sockets it was attached to point at it: going, it clears their callbacks (which waits for
// running calls), closes them and drops the reference it took, so that a test ended early by a
// failed assertion leaves no socket calling into its frame, nor one open that keeps the module
// from being removed. An owner is declared after what its hooks
// use, so that it goes first.
struct Owner {
    std::function<int32_t()> readSize = [] { return 0; };
    std::function<void(const uint8_t*, int32_t)> read = [](const uint8_t*, int32_t) {};
    std::function<int32_t()> writeSize = [] { return 0; };
    std::function<int32_t(uint8_t*, int32_t)> write = [](uint8_t*, int32_t) { return 0; };
    std::function<void(AsyncSocket*)> accept;
    std::function<void(AsyncSocket*)> onClose = [](AsyncSocket*) {};
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<AsyncSocket*> attached; // under `lock`, each with a reference of this owner's
    std::atomic<int32_t> closes{0};

    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        std::vector<AsyncSocket*> sockets;
        {
            std::lock_guard<std::mutex> guard(lock);
            sockets.swap(attached);
        }
        for (AsyncSocket* socket : sockets) {
            Detach(socket);
            AsyncSocket_Close(socket);
            AsyncSocket_Release(&socket);
        }
    }

    void Note(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(line);
    }
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }

    static int32_t ReadSize(AsyncSocket*, void* user) { return static_cast<Owner*>(user)->readSize(); }
    static void Read(AsyncSocket*, void* user, const uint8_t* data, int32_t length) {
        static_cast<Owner*>(user)->read(data, length);
    }
    static int32_t WriteSize(AsyncSocket*, void* user) { return static_cast<Owner*>(user)->writeSize(); }
    static int32_t Write(AsyncSocket*, void* user, uint8_t* buffer, int32_t capacity) {
        return static_cast<Owner*>(user)->write(buffer, capacity);
    }
    static void Close(AsyncSocket* socket, void* user) {
        static_cast<Owner*>(user)->onClose(socket);
        static_cast<Owner*>(user)->closes++;
        static_cast<Owner*>(user)->Note("close");
    }
    static void Connect(AsyncSocket*, void* user, uint32_t success) {
        static_cast<Owner*>(user)->Note("connect " + std::to_string(success));
    }
    static void Accept(AsyncSocket*, void* user, AsyncSocket* accepted) {
        if (static_cast<Owner*>(user)->accept) static_cast<Owner*>(user)->accept(accepted);
    }

    void Attach(AsyncSocket* socket) {
        AsyncSocket_AddRef(socket);
        {
            std::lock_guard<std::mutex> guard(lock);
            attached.push_back(socket);
        }
        AsyncSocket_SetReadSizeCallback(socket, this, ReadSize);
        AsyncSocket_SetReadCallback(socket, this, Read);
        AsyncSocket_SetWriteSizeCallback(socket, this, WriteSize);
        AsyncSocket_SetWriteCallback(socket, this, Write);
        AsyncSocket_SetCloseCallback(socket, this, Close);
        AsyncSocket_SetConnectCallback(socket, this, Connect);
        AsyncSocket_SetAcceptCallback(socket, this, Accept);
    }
    // As owners must before they let go: clearing waits for running calls.
    static void Detach(AsyncSocket* socket) {
        AsyncSocket_SetReadSizeCallback(socket, nullptr, nullptr);
        AsyncSocket_SetReadCallback(socket, nullptr, nullptr);
        AsyncSocket_SetWriteSizeCallback(socket, nullptr, nullptr);
        AsyncSocket_SetWriteCallback(socket, nullptr, nullptr);
        AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
        AsyncSocket_SetConnectCallback(socket, nullptr, nullptr);
        AsyncSocket_SetAcceptCallback(socket, nullptr, nullptr);
    }
};

// Runs `done` when it goes.
struct AtScopeEnd {
    std::function<void()> done;
    ~AtScopeEnd() { done(); }
};

// A listening socket on 127.0.0.1 with a free port that keeps every accepted socket.
struct Server {
    AsyncSocket* listener = nullptr;
    uint32_t port = 0;
    Owner owner;
    std::mutex lock;
    std::vector<AsyncSocket*> accepted;
    std::function<void(AsyncSocket*)> onAccept = [](AsyncSocket*) {};

    explicit Server(bool keep = true, int32_t backlog = 128) {
        AsyncSocket_Create(&listener);
        EXPECT_EQ(AsyncSocket_Open(listener, 1), 1);
        EXPECT_EQ(AsyncSocket_SetReuse(listener, 1), 1);
        EXPECT_EQ(AsyncSocket_Bind(listener, &kLoopback, 0), 1);
        EXPECT_EQ(AsyncSocket_Listen(listener, backlog), 1);
        uint32_t address = 0;
        EXPECT_EQ(AsyncSocket_GetLocalIP(listener, &address, &port), 1);
        EXPECT_EQ(address, kLoopback);
        owner.accept = [this, keep](AsyncSocket* socket) {
            if (keep) {
                AsyncSocket_AddRef(socket);
                std::lock_guard<std::mutex> guard(lock);
                accepted.push_back(socket);
            }
            onAccept(socket);
        };
        owner.Attach(listener);
        EXPECT_EQ(AsyncSocket_StartAccepting(listener), 1);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return accepted.size();
    }
    AsyncSocket* At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return accepted.at(i);
    }
    ~Server() {
        Owner::Detach(listener);
        AsyncSocket_Close(listener);
        AsyncSocket_Release(&listener);
        for (AsyncSocket* socket : accepted) {
            Owner::Detach(socket);
            AsyncSocket_Close(socket);
            AsyncSocket_Release(&socket);
        }
    }
};

AsyncSocket* Connect(Owner& owner, uint32_t port) {
    AsyncSocket* socket = nullptr;
    AsyncSocket_Create(&socket);
    owner.Attach(socket);
    EXPECT_EQ(AsyncSocket_Open(socket, 1), 1);
    EXPECT_EQ(AsyncSocket_Connect(socket, &kLoopback, port), 1);
    return socket;
}

void Drop(AsyncSocket*& socket) {
    Owner::Detach(socket);
    AsyncSocket_Close(socket);
    AsyncSocket_Release(&socket);
}

// A plain socket, not one of the module's, bound to a free loopback port and listening when
// asked; -1 when the system refuses.
int PlainSocket(bool listening, uint32_t* port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof(local);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || (listening && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(local.sin_port);
    return fd;
}

uint8_t Pattern(uint64_t offset) {
    return (uint8_t)(offset * 131 + (offset >> 13));
}

class AsyncSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(AsyncSocket_Init(), 1); }
    static void TearDownTestSuite() { EXPECT_EQ(AsyncSocket_Remove(), 1); }
};

// 100 MB out and back through an echo server whose buffer holds 64 KB: both sides' reads are
// suspended when their owner has no room, and sends meet full socket buffers.
TEST_F(AsyncSocketTest, EchoesOneHundredMegabytesIntact) {
    constexpr uint64_t kTotal = 100ull << 20;
    constexpr size_t kRing = 65536;
    Server server;
    std::vector<uint8_t> ring(kRing);
    size_t head = 0, used = 0;
    std::mutex ringLock;
    Owner echo;
    echo.readSize = [&] {
        std::lock_guard<std::mutex> guard(ringLock);
        return (int32_t)std::min<size_t>(kRing - used, 32768);
    };
    echo.read = [&](const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(ringLock);
        for (int32_t i = 0; i < length; i++) ring[(head + used + i) % kRing] = data[i];
        used += length;
    };
    echo.writeSize = [&] {
        std::lock_guard<std::mutex> guard(ringLock);
        return (int32_t)used;
    };
    echo.write = [&](uint8_t* buffer, int32_t capacity) {
        std::lock_guard<std::mutex> guard(ringLock);
        const int32_t n = (int32_t)std::min<size_t>(used, capacity);
        for (int32_t i = 0; i < n; i++) buffer[i] = ring[(head + i) % kRing];
        head = (head + n) % kRing;
        used -= n;
        return n;
    };
    server.onAccept = [&](AsyncSocket* socket) {
        echo.Attach(socket);
        AsyncSocket_StartReading(socket);
    };

    std::atomic<uint64_t> sent{0}, received{0}, wrong{0};
    std::atomic<int32_t> readTurn{0};
    Owner client;
    client.writeSize = [&] { return (int32_t)std::min<uint64_t>(kTotal - sent.load(), 1 << 20); };
    client.write = [&](uint8_t* buffer, int32_t capacity) {
        const uint64_t at = sent.load();
        for (int32_t i = 0; i < capacity; i++) buffer[i] = Pattern(at + i);
        sent += capacity;
        return capacity;
    };
    // A slow reader: every seventh pass it takes nothing, which suspends its read source.
    client.readSize = [&] { return ++readTurn % 7 == 0 ? 0 : 1000 + readTurn % 20000; };
    client.read = [&](const uint8_t* data, int32_t length) {
        const uint64_t at = received.load();
        for (int32_t i = 0; i < length; i++)
            if (data[i] != Pattern(at + i)) wrong++;
        received += length;
    };
    AsyncSocket* socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && server.Count() == 1; }));
    AsyncSocket* peer = server.At(0);
    // Bounded, with room for the thread checker, under which the echo runs ten times slower.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (received.load() < kTotal && std::chrono::steady_clock::now() < end && AsyncSocket_IsConnected(socket)) {
        AsyncSocket_StartWriting(socket);
        AsyncSocket_StartReading(socket);
        AsyncSocket_StartWriting(peer);
        AsyncSocket_StartReading(peer);
        std::this_thread::yield();
    }
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_EQ(wrong.load(), 0u);
    uint64_t in = 0, out = 0;
    Owner::Detach(socket);
    ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(socket) && !AsyncSocket_IsReading(socket); }));
    EXPECT_EQ(AsyncSocket_GetOverallUsage(socket, &in, &out), 1);
    EXPECT_EQ(in, kTotal);
    EXPECT_EQ(out, kTotal);
    Owner::Detach(peer);
    Drop(socket);
}

// A refused connect shows as the socket closing, then Connect with 0; the connect's own error is
// kept, and the descriptor is closed once both sources are gone.
TEST_F(AsyncSocketTest, ConnectToClosedPortClosesThenFails) {
    // A port bound but not listening refuses connections for as long as it stays bound.
    uint32_t port = 0;
    const int bound = PlainSocket(false, &port);
    ASSERT_GE(bound, 0);
    const int32_t before = SettledDescriptors();
    Owner owner;
    AsyncSocket* socket = Connect(owner, port);
    ASSERT_TRUE(WaitFor([&] { return owner.Log().size() == 2; }));
    EXPECT_EQ(owner.Log(), (std::vector<std::string>{"close", "connect 0"}));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), (uint32_t)ECONNREFUSED);
    EXPECT_EQ(AsyncSocket_IsOpen(socket), 0);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(false) == before; }));
    Drop(socket);
    close(bound);
}

// A held listener leaves new connections in its queue; started again, it takes them.
TEST_F(AsyncSocketTest, HeldListenerLeavesConnectionsQueued) {
    Server server(true);
    ASSERT_EQ(AsyncSocket_StopAccepting(server.listener), 1);
    AsyncSocket* idle = nullptr;
    AsyncSocket_Create(&idle);
    ASSERT_EQ(AsyncSocket_Open(idle, 1), 1);
    EXPECT_EQ(AsyncSocket_StopAccepting(idle), 0);
    AsyncSocket_Release(&idle);
    Owner owner;
    AsyncSocket* client = Connect(owner, server.port);
    ASSERT_TRUE(WaitFor([&] { return !owner.Log().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Count(), 0u);
    ASSERT_EQ(AsyncSocket_StartAccepting(server.listener), 1);
    EXPECT_TRUE(WaitFor([&] { return server.Count() == 1; }));
    Drop(client);
}

// An owner that stops accepting from its Accept callback gets no further connection in that
// round, though more are queued: the owner's bound holds from the connection that reached it.
TEST_F(AsyncSocketTest, ListenerStoppedFromItsAcceptTakesNoMore) {
    Server server(true);
    ASSERT_EQ(AsyncSocket_StopAccepting(server.listener), 1);
    std::atomic<int32_t> accepts{0};
    server.onAccept = [&](AsyncSocket*) {
        if (accepts.fetch_add(1) == 0) AsyncSocket_StopAccepting(server.listener);
    };
    std::vector<Owner> owners(3);
    std::vector<AsyncSocket*> clients;
    for (Owner& owner : owners) clients.push_back(Connect(owner, server.port));
    for (Owner& owner : owners) ASSERT_TRUE(WaitFor([&] { return !owner.Log().empty(); }));
    ASSERT_EQ(AsyncSocket_StartAccepting(server.listener), 1);
    ASSERT_TRUE(WaitFor([&] { return server.Count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Count(), 1u);
    ASSERT_EQ(AsyncSocket_StartAccepting(server.listener), 1);
    EXPECT_TRUE(WaitFor([&] { return server.Count() == 3; }));
    for (AsyncSocket*& client : clients) Drop(client);
}

// Out of descriptors, a listener whose queue holds connections does not ask again at once (the
// queue stays readable): it waits until one of the sockets' descriptors is closed, takes one
// connection with it, and waits again; its owner's start after the retry time asks once more.
TEST_F(AsyncSocketTest, ListenerOutOfDescriptorsWaitsForOne) {
    // Sockets of earlier tests still being closed would each let the listener take one more.
    SettledDescriptors();
    Server server(true);
    ASSERT_EQ(AsyncSocket_StopAccepting(server.listener), 1);
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        uint32_t unused = 0;
        const int fd = PlainSocket(false, &unused);
        ASSERT_GE(fd, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons((uint16_t)server.port);
        peer.sin_addr.s_addr = kLoopback;
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
        clients.push_back(fd);
    }
    AsyncSocket* spare = nullptr;
    AsyncSocket_Create(&spare);
    ASSERT_EQ(AsyncSocket_Open(spare, 1), 1);
    // No descriptor below the lowest free one is free: with the limit there, none is left.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = (rlim_t)lowest;
    // While no descriptor is left nothing here may report: the sanitizers' runtime needs one to
    // print (and to check a stream's type), so what is seen is judged once the limit is back.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const int64_t started = AsyncSocket_StartAccepting(server.listener);
    const bool starved = WaitFor([&] { return AsyncSocket_IsAcceptStarved(server.listener) == 1; });
    const uint32_t error = AsyncSocket_GetLastError(server.listener);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const size_t acceptedStarved = server.Count();
    // One of ours closed: its descriptor takes one connection, and the listener waits again.
    AsyncSocket_Close(spare);
    AsyncSocket_Release(&spare);
    const bool tookOne = WaitFor([&] { return server.Count() == 1; });
    const bool starvedAgain = WaitFor([&] { return AsyncSocket_IsAcceptStarved(server.listener) == 1; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(starved);
    EXPECT_EQ(error, (uint32_t)EMFILE);
    const auto seconds = [](const rusage& r) {
        return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.5) << "CPU seconds while out of descriptors for 1 s";
    EXPECT_EQ(acceptedStarved, 0u);
    EXPECT_TRUE(tookOne);
    EXPECT_TRUE(starvedAgain);
    // Descriptors freed elsewhere wake nobody: the owner's next start, after the retry time, asks.
    EXPECT_TRUE(WaitFor([&] {
        AsyncSocket_StartAccepting(server.listener);
        return server.Count() == 3;
    }));
    for (const int fd : clients) close(fd);
}

TEST_F(AsyncSocketTest, ThousandConcurrentConnections) {
    constexpr int32_t kCount = 1000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4 * kCount) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kCount + 256);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int32_t before = SettledDescriptors();
    {
        Server server(true, kCount);
        std::vector<Owner> owners(kCount);
        std::vector<AsyncSocket*> sockets;
        for (Owner& owner : owners) sockets.push_back(Connect(owner, server.port));
        EXPECT_TRUE(WaitFor([&] { return server.Count() == (size_t)kCount; }, 20000));
        int32_t connected = 0;
        for (Owner& owner : owners) {
            WaitFor([&] { return !owner.Log().empty(); });
            connected += owner.Log() == std::vector<std::string>{"connect 1"};
        }
        EXPECT_EQ(connected, kCount);
        for (AsyncSocket*& socket : sockets) Drop(socket);
    }
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(false) == before; }));
}

// The peer resets the connection while we are sending, bytes of ours unread in its buffer: one
// Close, a reset or broken-pipe error that the Close callback already finds, and no SIGPIPE, even
// where a send takes the reset and the receive after it finds only the end (g_holdReset). The
// peer is a plain socket that closes with a zero linger.
TEST_F(AsyncSocketTest, PeerResetMidTransfer) {
    uint32_t port = 0;
    const int listener = PlainSocket(true, &port);
    ASSERT_GE(listener, 0);
    std::atomic<uint32_t> errorAtClose{0};
    Owner client;
    client.writeSize = [] { return 32768; };
    client.write = [](uint8_t* buffer, int32_t capacity) {
        memset(buffer, 'x', capacity);
        return capacity;
    };
    client.readSize = [] { return 4096; };
    client.onClose = [&](AsyncSocket* closed) { errorAtClose = AsyncSocket_GetLastError(closed); };
    AsyncSocket* socket = Connect(client, port);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket); }));
    AsyncSocket_StartReading(socket);
    // The transfer runs (the peer takes some), and more of it waits unread when the peer resets.
    char sink[65536];
    ASSERT_TRUE(WaitFor([&] {
        AsyncSocket_StartWriting(socket);
        return recv(peer, sink, sizeof(sink), MSG_DONTWAIT) > 0;
    }));
    int unread = 0;
    ASSERT_TRUE(WaitFor([&] {
        AsyncSocket_StartWriting(socket);
        return ioctl(peer, FIONREAD, &unread) == 0 && unread > 0;
    }));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    g_endSeenOn = -1;
    g_holdReset = true;
    close(peer);
    close(listener);
    ASSERT_TRUE(WaitFor([&] {
        AsyncSocket_StartWriting(socket);
        return client.closes.load() > 0;
    }));
    g_holdReset = false;
    const uint32_t error = AsyncSocket_GetLastError(socket);
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    EXPECT_EQ(errorAtClose.load(), error);
    // Closed once: closing again reports nothing, nor does a pass still running (clearing the
    // callbacks waits for it).
    EXPECT_EQ(AsyncSocket_Close(socket), 1);
    Owner::Detach(socket);
    EXPECT_EQ(client.closes.load(), 1);
    Drop(socket);
}

// Close and release from another thread while a Read callback runs, and Close from inside the
// callback itself: the callback finishes on a live socket and Close is reported once.
TEST_F(AsyncSocketTest, CloseWhileCallbacksRun) {
    for (bool fromCallback : {false, true}) {
        Server server;
        std::atomic<int32_t> inRead{0};
        AsyncSocket* socket = nullptr;
        Owner client;
        client.readSize = [] { return 100; };
        client.read = [&](const uint8_t*, int32_t) {
            inRead = 1;
            if (fromCallback) {
                AsyncSocket_Close(socket);
                AsyncSocket_Release(&socket);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            inRead = 2;
        };
        socket = Connect(client, server.port);
        AsyncSocket* kept = socket;
        AsyncSocket_AddRef(kept);
        ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(kept) && server.Count() == 1; }));
        Owner writer;
        writer.writeSize = [] { return 5; };
        writer.write = [](uint8_t* buffer, int32_t) {
            memcpy(buffer, "hello", 5);
            return 5;
        };
        writer.Attach(server.At(0));
        AsyncSocket_StartReading(kept);
        AsyncSocket_StartWriting(server.At(0));
        ASSERT_TRUE(WaitFor([&] { return inRead.load() >= 1; }));
        if (!fromCallback) {
            std::thread([&] {
                AsyncSocket_Close(socket);
                AsyncSocket_Release(&socket);
            }).join();
        }
        ASSERT_TRUE(WaitFor([&] { return inRead.load() == 2; }));
        EXPECT_EQ(client.closes.load(), 1) << fromCallback;
        Drop(kept);
        EXPECT_EQ(client.closes.load(), 1) << fromCallback;
        Owner::Detach(server.At(0));
    }
}

int32_t Threads() {
    int32_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (readdir(dir)) count++;
        closedir(dir);
    }
    return count;
}

// Init starts no thread and opens nothing: a process that never gives a socket a descriptor's
// events never pays for the reactor. The first connect starts it.
TEST_F(AsyncSocketTest, TheReactorStartsWithTheFirstSocketThatNeedsIt) {
    const int32_t descriptors = SettledDescriptors(true);
    const int32_t threads = Threads();
    AsyncSocket* idle = nullptr;
    ASSERT_EQ(AsyncSocket_Create(&idle), 1);
    ASSERT_EQ(AsyncSocket_Open(idle, 1), 1);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    AsyncSocket_Close(idle);
    AsyncSocket_Release(&idle);
    uint32_t port = 0;
    const int listening = PlainSocket(true, &port);
    ASSERT_GE(listening, 0);
    Owner owner;
    AsyncSocket* socket = Connect(owner, port);
    EXPECT_TRUE(WaitFor([&] { return owner.Log().size() == 1; }));
    EXPECT_EQ(owner.Log(), (std::vector<std::string>{"connect 1"}));
    EXPECT_GT(Threads(), threads);
    Drop(socket);
    close(listening);
}

// Remove waits for every source's cancel handler, even of sockets closed just before.
TEST_F(AsyncSocketTest, RemoveWaitsForPendingSources) {
    const int32_t before = SettledDescriptors(true);
    {
        Server server;
        std::vector<Owner> owners(20);
        std::vector<AsyncSocket*> sockets;
        for (Owner& owner : owners) sockets.push_back(Connect(owner, server.port));
        for (AsyncSocket*& socket : sockets) Drop(socket);
    }
    EXPECT_EQ(AsyncSocket_Remove(), 1);
    // The reactor's own descriptors went with it.
    ASSERT_EQ(AsyncSocket_Init(), 1);
    EXPECT_EQ(OpenDescriptors(), before);
}

// Back-pressure by the owner: a ReadSize of 0 reads nothing and suspends the source until
// StartReading; a WriteSize of 0 sends nothing; StartWriting while a pass is queued adds none,
// while one runs exactly one more.
TEST_F(AsyncSocketTest, OwnerBackPressure) {
    Server server;
    std::atomic<int32_t> readSizeCalls{0}, writeSizeCalls{0}, bytes{0}, received{0}, ready{0};
    std::atomic<bool> wantRead{false}, release{false};
    Owner client;
    // A WriteSize held until released lets go when the test ends early: the owner's going waits
    // for it.
    const AtScopeEnd letGo{[&] { release = true; }};
    client.readSize = [&] {
        readSizeCalls++;
        return wantRead.load() ? 100 : 0;
    };
    client.read = [&](const uint8_t*, int32_t length) { bytes += length; };
    client.writeSize = [&] {
        writeSizeCalls++;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    AsyncSocket* socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && server.Count() == 1; }));

    Owner writer;
    writer.writeSize = [] { return 3; };
    writer.write = [](uint8_t* buffer, int32_t) {
        memcpy(buffer, "abc", 3);
        return 3;
    };
    writer.Attach(server.At(0));
    AsyncSocket_StartWriting(server.At(0));
    AsyncSocket_StartReading(socket);
    ASSERT_TRUE(WaitFor([&] { return readSizeCalls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readSizeCalls.load(), 1);
    EXPECT_EQ(bytes.load(), 0);
    wantRead = true;
    AsyncSocket_StartReading(socket);
    ASSERT_TRUE(WaitFor([&] { return bytes.load() == 3; }));

    for (int i = 0; i < 20; i++) AsyncSocket_StartWriting(socket);
    ASSERT_TRUE(WaitFor([&] { return writeSizeCalls.load() == 1; }));
    EXPECT_EQ(AsyncSocket_IsWriting(socket), 1);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsWriting(socket) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Calls made while the pass was queued add nothing; those that came once it ran, one more.
    EXPECT_GE(writeSizeCalls.load(), 1);
    EXPECT_LE(writeSizeCalls.load(), 2);

    // Bytes that arrive after a running pass looked, with StartWriting called (however often)
    // while it runs, make it run once more and are sent: no wake-up is lost.
    Owner::Detach(server.At(0));
    Owner reader;
    reader.readSize = [] { return 100; };
    reader.read = [&](const uint8_t*, int32_t length) { received += length; };
    reader.Attach(server.At(0));
    AsyncSocket_StartReading(server.At(0));
    release = false;
    writeSizeCalls = 0;
    client.writeSize = [&] {
        // Looked at before the call is counted: bytes made ready once the test sees the call are
        // the next pass's, whatever the threads' pace.
        const int32_t n = ready.load();
        writeSizeCalls++;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return n;
    };
    client.write = [&](uint8_t* buffer, int32_t) {
        memcpy(buffer, "xyz", 3);
        ready = 0;
        return 3;
    };
    AsyncSocket_StartWriting(socket);
    ASSERT_TRUE(WaitFor([&] { return writeSizeCalls.load() == 1; }));
    ready = 3;
    for (int i = 0; i < 20; i++) AsyncSocket_StartWriting(socket);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return received.load() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsWriting(socket) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(writeSizeCalls.load(), 2);
    // The same on the caller's thread: the pass runs here and sends at once.
    ready = 3;
    EXPECT_EQ(AsyncSocket_WriteNow(socket), 1);
    ASSERT_TRUE(WaitFor([&] { return received.load() == 6; }));
    EXPECT_EQ(writeSizeCalls.load(), 3);
    Owner::Detach(server.At(0));
    Drop(socket);
}

// A send that meets a full socket buffer keeps its bytes and goes on by itself once the peer
// reads again: the owner is not asked to start writing anew.
TEST_F(AsyncSocketTest, SendsThatMeetAFullBufferGoOnWhenThereIsRoom) {
    constexpr int64_t kTotal = 48ll << 20;
    Server server;
    AsyncSocket* socket = nullptr;
    std::atomic<int64_t> given{0}, received{0};
    std::atomic<bool> go{false}, intact{true};
    Owner client;
    client.writeSize = [&] { return (int32_t)std::min<int64_t>(kTotal - given.load(), 32768); };
    client.write = [&](uint8_t* buffer, int32_t capacity) {
        const int32_t n = (int32_t)std::min<int64_t>(kTotal - given.load(), capacity);
        for (int32_t i = 0; i < n; i++) buffer[i] = Pattern((uint64_t)given.load() + i);
        given += n;
        // As an owner does when its bytes are taken: ask for the next pass.
        if (given.load() < kTotal) AsyncSocket_StartWriting(socket);
        return n;
    };
    socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && server.Count() == 1; }));
    Owner reader;
    reader.readSize = [&] { return go.load() ? 65536 : 0; };
    reader.read = [&](const uint8_t* data, int32_t length) {
        const int64_t at = received.load();
        for (int32_t i = 0; i < length; i++)
            if (data[i] != Pattern((uint64_t)(at + i))) intact = false;
        received += length;
    };
    reader.Attach(server.At(0));
    AsyncSocket_StartWriting(socket);
    // The buffers fill and the sends stop short of the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(given.load(), kTotal);
    go = true;
    AsyncSocket_StartReading(server.At(0));
    ASSERT_TRUE(WaitFor([&] { return received.load() == kTotal; }, 20000)) << received.load();
    EXPECT_TRUE(intact.load());
    Owner::Detach(server.At(0));
    Drop(socket);
}

// A peer that closes makes the next read pass close the socket, with one Close; a second Close
// calls nothing.
TEST_F(AsyncSocketTest, PeerCloseClosesOnce) {
    Server server;
    Owner client;
    client.readSize = [] { return 100; };
    AsyncSocket* socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && server.Count() == 1; }));
    AsyncSocket_StartReading(socket);
    AsyncSocket_Close(server.At(0));
    ASSERT_TRUE(WaitFor([&] { return client.closes.load() == 1; }));
    EXPECT_EQ(AsyncSocket_IsOpen(socket), 0);
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 0u);
    EXPECT_EQ(AsyncSocket_Close(socket), 1);
    EXPECT_EQ(client.closes.load(), 1);
    Drop(socket);
}

// An accepted socket that the Accept callback did not keep is closed, not left open for good.
TEST_F(AsyncSocketTest, AcceptedSocketNobodyKeptIsClosed) {
    Server server(false);
    Owner client;
    client.readSize = [] { return 100; };
    AsyncSocket* socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket); }));
    AsyncSocket_StartReading(socket);
    ASSERT_TRUE(WaitFor([&] { return client.closes.load() == 1; }));
    Drop(socket);
}

// A Write callback that claims more than it was offered sends only what it was offered.
TEST_F(AsyncSocketTest, WriteClaimingTooMuchIsCut) {
    Server server;
    std::atomic<int32_t> got{0};
    Owner reader;
    reader.readSize = [] { return 32768; };
    reader.read = [&](const uint8_t*, int32_t length) { got += length; };
    server.onAccept = [&](AsyncSocket* s) {
        reader.Attach(s);
        AsyncSocket_StartReading(s);
    };
    std::atomic<bool> once{false};
    Owner client;
    client.writeSize = [&] { return once.exchange(true) ? 0 : 10; };
    client.write = [](uint8_t* buffer, int32_t capacity) {
        memset(buffer, 'z', capacity);
        return capacity + 5000;
    };
    AsyncSocket* socket = Connect(client, server.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && server.Count() == 1; }));
    for (int i = 0; i < 5; i++) {
        AsyncSocket_StartWriting(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WaitFor([&] { return got.load() >= 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(got.load(), 10);
    Owner::Detach(server.At(0));
    Drop(socket);
}

// Bytes left unsent when a connection closes never reach the next peer of the same socket.
TEST_F(AsyncSocketTest, UnsentBytesStayWithTheirConnection) {
    Server stalled; // never reads
    enum Phase { kFill, kQuiet, kNew, kDone };
    std::atomic<int32_t> writes{0}, phase{kFill};
    Owner client;
    client.writeSize = [&] {
        int32_t now = kNew;
        if (phase.compare_exchange_strong(now, kDone)) return 3;
        return now == kFill ? 32768 : 0;
    };
    client.write = [&](uint8_t* buffer, int32_t capacity) {
        writes++;
        if (capacity == 3) {
            memcpy(buffer, "new", 3);
            return 3;
        }
        memset(buffer, 'o', capacity);
        return capacity;
    };
    AsyncSocket* socket = Connect(client, stalled.port);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket); }));
    // Fill until passes stop asking for more: bytes are then waiting in the send buffer.
    int32_t seen = -1, stable = 0;
    while (stable < 50) {
        AsyncSocket_StartWriting(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int32_t now = writes.load();
        stable = now == seen ? stable + 1 : 0;
        seen = now;
    }
    phase = kQuiet;
    ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(socket); }));
    AsyncSocket_Close(socket);

    Server fresh;
    std::string got;
    std::mutex gotLock;
    Owner reader;
    reader.readSize = [] { return 32768; };
    reader.read = [&](const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(gotLock);
        got.append(reinterpret_cast<const char*>(data), length);
    };
    fresh.onAccept = [&](AsyncSocket* s) {
        reader.Attach(s);
        AsyncSocket_StartReading(s);
    };
    ASSERT_EQ(AsyncSocket_Open(socket, 1), 1);
    ASSERT_EQ(AsyncSocket_Connect(socket, &kLoopback, fresh.port), 1);
    ASSERT_TRUE(WaitFor([&] { return AsyncSocket_IsConnected(socket) && fresh.Count() == 1; }));
    for (int i = 0; i < 20; i++) {
        AsyncSocket_StartWriting(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    phase = kNew;
    ASSERT_TRUE(WaitFor([&] {
        AsyncSocket_StartWriting(socket);
        std::lock_guard<std::mutex> guard(gotLock);
        return got.size() >= 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> guard(gotLock);
        EXPECT_EQ(got, "new");
    }
    Owner::Detach(fresh.At(0));
    Drop(socket);
}

// A blocking plain client connected to a loopback port; -1 when the system refuses.
int PlainClient(uint32_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = kLoopback;
    peer.sin_port = htons((uint16_t)port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener that accepts on the polling thread takes a burst of connections, many per report,
// every one on that one thread. The accepted sockets read there too; when their peers close,
// each sees one Close and every descriptor is closed (there, or by a worker when the close could
// wait).
TEST_F(AsyncSocketTest, InlineListenerAcceptsABurstOnOneThread) {
    constexpr size_t kCount = 100;
    const int32_t before = SettledDescriptors();
    {
        Server server;
        Owner reader;
        reader.readSize = [] { return 100; };
        std::mutex threadsLock;
        std::set<std::thread::id> threads;
        server.onAccept = [&](AsyncSocket* accepted) {
            {
                std::lock_guard<std::mutex> guard(threadsLock);
                threads.insert(std::this_thread::get_id());
            }
            reader.Attach(accepted);
            AsyncSocket_SetReadInline(accepted, 1);
            AsyncSocket_StartReading(accepted);
        };
        EXPECT_EQ(AsyncSocket_SetReadInline(server.listener, 1), 1);
        std::vector<int> clients;
        for (size_t i = 0; i < kCount; i++) clients.push_back(PlainClient(server.port));
        EXPECT_EQ(std::count(clients.begin(), clients.end(), -1), 0);
        EXPECT_TRUE(WaitFor([&] { return server.Count() == kCount; }));
        {
            std::lock_guard<std::mutex> guard(threadsLock);
            EXPECT_EQ(threads.size(), 1u);
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
        }
        for (int fd : clients)
            if (fd >= 0) close(fd);
        EXPECT_TRUE(WaitFor([&] { return reader.closes.load() == (int32_t)kCount; }));
        for (size_t i = 0; i < server.Count(); i++) Owner::Detach(server.At(i));
    }
    EXPECT_TRUE(WaitFor([&] { return SettledDescriptors() == before; }));
}

// ReadNow takes the bytes already waiting on the caller's thread and nothing when none wait; a
// peer that has closed is seen as one Close, after which ReadNow does nothing.
TEST_F(AsyncSocketTest, ReadNowTakesWaitingBytesOnTheCallersThread) {
    Server server;
    const int fd = PlainClient(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
    AsyncSocket* accepted = server.At(0);
    std::mutex gotLock;
    std::string got;
    std::set<std::thread::id> threads;
    Owner reader;
    reader.readSize = [] { return 100; };
    reader.read = [&](const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(gotLock);
        got.append(reinterpret_cast<const char*>(data), (size_t)length);
        threads.insert(std::this_thread::get_id());
    };
    reader.Attach(accepted);
    EXPECT_EQ(AsyncSocket_ReadNow(accepted), 0);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_TRUE(WaitFor([&] { return AsyncSocket_ReadNow(accepted) == 1; }));
    {
        std::lock_guard<std::mutex> guard(gotLock);
        EXPECT_EQ(got, "hello");
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_EQ(reader.closes.load(), 0);
    close(fd);
    EXPECT_TRUE(WaitFor([&] {
        AsyncSocket_ReadNow(accepted);
        return reader.closes.load() == 1;
    }));
    EXPECT_EQ(AsyncSocket_ReadNow(accepted), 0);
    EXPECT_EQ(reader.closes.load(), 1);
    Owner::Detach(accepted);
}

// Reads start small and grow once they fill their buffer, up to a bound: a megabyte already
// waiting arrives intact in pieces that grow past the first size and never pass the bound.
TEST_F(AsyncSocketTest, ReadsGrowWhileTheyFillTheirBufferUpToABound) {
    constexpr size_t kTotal = 1 << 20;
    Server server;
    const int fd = PlainClient(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
    AsyncSocket* accepted = server.At(0);
    std::mutex gotLock;
    std::string got;
    std::vector<int32_t> sizes;
    Owner reader;
    reader.readSize = [] { return 1 << 20; };
    reader.read = [&](const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(gotLock);
        got.append(reinterpret_cast<const char*>(data), (size_t)length);
        sizes.push_back(length);
    };
    reader.Attach(accepted);
    std::string sent(kTotal, 0);
    for (size_t i = 0; i < kTotal; i++) sent[i] = (char)Pattern(i);
    std::thread sender([&] {
        for (size_t done = 0; done < kTotal;) {
            const ssize_t n = send(fd, sent.data() + done, kTotal - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += (size_t)n;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AsyncSocket_StartReading(accepted);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(gotLock);
        return got.size() == kTotal;
    }));
    sender.join();
    Owner::Detach(accepted);
    close(fd);
    std::lock_guard<std::mutex> guard(gotLock);
    EXPECT_TRUE(got == sent);
    ASSERT_FALSE(sizes.empty());
    const int32_t largest = *std::max_element(sizes.begin(), sizes.end());
    EXPECT_GT(largest, sizes.front());
    EXPECT_LE(largest, 131072);
}

// Reusing the address lets no second listener share the port (the port reuse option would).
TEST_F(AsyncSocketTest, ReusingTheAddressSharesNoPort) {
    AsyncSocket* first = nullptr;
    AsyncSocket* second = nullptr;
    ASSERT_EQ(AsyncSocket_Create(&first), 1);
    ASSERT_EQ(AsyncSocket_Create(&second), 1);
    uint32_t address = 0, port = 0;
    ASSERT_EQ(AsyncSocket_Open(first, 1), 1);
    EXPECT_EQ(AsyncSocket_SetReuseAddress(first, 1), 1);
    ASSERT_EQ(AsyncSocket_Bind(first, &kLoopback, 0), 1);
    ASSERT_EQ(AsyncSocket_Listen(first, 5), 1);
    ASSERT_EQ(AsyncSocket_GetLocalIP(first, &address, &port), 1);
    ASSERT_EQ(AsyncSocket_Open(second, 1), 1);
    EXPECT_EQ(AsyncSocket_SetReuseAddress(second, 1), 1);
    EXPECT_EQ(AsyncSocket_Bind(second, &kLoopback, port), 0);
    AsyncSocket_Close(first);
    AsyncSocket_Close(second);
    AsyncSocket_Release(&first);
    AsyncSocket_Release(&second);
}

// Calls on a socket without a descriptor answer 0 and change nothing.
TEST_F(AsyncSocketTest, WithoutDescriptorEverythingFails) {
    AsyncSocket* socket = nullptr;
    ASSERT_EQ(AsyncSocket_Create(&socket), 1);
    uint32_t address = 7, port = 7;
    const std::vector<std::pair<const char*, std::function<int64_t()>>> calls = {
        {"Connect", [&] { return AsyncSocket_Connect(socket, &kLoopback, 80); }},
        {"Bind", [&] { return AsyncSocket_Bind(socket, &kLoopback, 0); }},
        {"Listen", [&] { return AsyncSocket_Listen(socket, 5); }},
        {"Shutdown", [&] { return AsyncSocket_Shutdown(socket, SHUT_RDWR); }},
        {"SetReuse", [&] { return AsyncSocket_SetReuse(socket, 1); }},
        {"SetReuseAddress", [&] { return AsyncSocket_SetReuseAddress(socket, 1); }},
        {"SetLinger", [&] { return AsyncSocket_SetLinger(socket, 1, 5); }},
        {"SetKeepAlive", [&] { return AsyncSocket_SetKeepAlive(socket, 1, 60); }},
        {"SetNagel", [&] { return AsyncSocket_SetNagel(socket, 0); }},
        {"GetIP", [&] { return AsyncSocket_GetIP(socket, &address, &port); }},
        {"GetRemoteIP", [&] { return AsyncSocket_GetRemoteIP(socket, &address, &port); }},
        {"GetLocalIP", [&] { return AsyncSocket_GetLocalIP(socket, &address, &port); }},
        {"IsOpen", [&] { return AsyncSocket_IsOpen(socket); }},
        {"IsConnected", [&] { return AsyncSocket_IsConnected(socket); }},
        {"ReadNow", [&] { return AsyncSocket_ReadNow(socket); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), 0) << name;
        EXPECT_EQ(AsyncSocket_GetLastError(socket), 0u) << name;
    }
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(port, 0u);
    AsyncSocket_Release(&socket);
}

// Options take effect on the descriptor; a failing option records its error and closes.
TEST_F(AsyncSocketTest, OptionsAndTheirFailure) {
    Owner owner;
    AsyncSocket* socket = nullptr;
    AsyncSocket_Create(&socket);
    owner.Attach(socket);
    ASSERT_EQ(AsyncSocket_Open(socket, 1), 1);
    EXPECT_EQ(AsyncSocket_SetNagel(socket, 0), 1);
    EXPECT_EQ(AsyncSocket_SetKeepAlive(socket, 1, 75), 1);
    EXPECT_EQ(AsyncSocket_SetLinger(socket, 1, 65536 + 9), 1);
    AsyncSocket_Close(socket);
    owner.closes = 0;

    ASSERT_EQ(AsyncSocket_Open(socket, 2), 1); // UDP has no Nagle switch
    EXPECT_EQ(AsyncSocket_SetNagel(socket, 1), 0);
    EXPECT_EQ(AsyncSocket_IsOpen(socket), 0);
    EXPECT_EQ(owner.closes.load(), 1);
    EXPECT_EQ(AsyncSocket_GetLastError(socket), (uint32_t)ENOPROTOOPT);
    Drop(socket);
}

// A socket let go while it holds a descriptor that no dispatcher owns closes it.
TEST_F(AsyncSocketTest, ReleasingAnOpenSocketClosesItsDescriptor) {
    const int32_t before = SettledDescriptors();
    for (bool bound : {false, true}) {
        AsyncSocket* socket = nullptr;
        AsyncSocket_Create(&socket);
        ASSERT_EQ(AsyncSocket_Open(socket, 1), 1);
        if (bound) {
            ASSERT_EQ(AsyncSocket_Bind(socket, &kLoopback, 0), 1);
        }
        EXPECT_EQ(OpenDescriptors(), before + 1);
        AsyncSocket_Release(&socket);
        EXPECT_EQ(OpenDescriptors(), before) << bound;
    }
}

TEST_F(AsyncSocketTest, UnknownProtocolsAreRejected) {
    LogCapture capture;
    AsyncSocket* socket = nullptr;
    AsyncSocket_Create(&socket);
    for (int32_t code : {0, 7, 8, 9, 11, -1}) {
        capture.Clear();
        EXPECT_EQ(AsyncSocket_Open(socket, code), 0) << code;
        EXPECT_EQ(AsyncSocket_GetLastError(socket), 22u) << code;
        EXPECT_EQ(AsyncSocket_IsOpen(socket), 0) << code;
        EXPECT_NE(capture.Text().find("Unknown socket protocol '" + std::to_string(code) + "'\n"), std::string::npos)
            << capture.Text();
    }
    for (int32_t code : {1, 2, 5, 6}) {
        EXPECT_EQ(AsyncSocket_Open(socket, code), 1) << code;
        AsyncSocket_Close(socket);
    }
    AsyncSocket_Release(&socket);
}

TEST(AsyncSocketAbort, OpeningAnOpenSocketStops) {
    ExpectAborts({{[] {
                       AsyncSocket* socket = nullptr;
                       AsyncSocket_Create(&socket);
                       AsyncSocket_Open(socket, 1);
                       AsyncSocket_Open(socket, 2);
                   },
                   "Attempted to open an in-use socket \\([0-9]+, 2\\)"},
                  {[] {
                       uint32_t bogus[16] = {};
                       AsyncSocket_Close(reinterpret_cast<AsyncSocket*>(bogus));
                   },
                   ClassMismatch(ASYNC_SOCKET_CLASS_ID, 0)}});
}

// Outside Init and Remove no socket starts a reactor (one started then would never be stopped).
TEST(AsyncSocketAbort, AConnectAfterRemoveStops) {
    ExpectAborts({{[] {
                       AsyncSocket_Init();
                       AsyncSocket_Remove();
                       uint32_t port = 0;
                       const int listening = PlainSocket(true, &port);
                       Owner owner;
                       Connect(owner, port);
                       close(listening);
                   },
                   "Unable to create (read|write) source"}});
}

} // namespace
