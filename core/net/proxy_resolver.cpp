// Proxy discovery and lookup: the auto-config thread looks once for a PAC script (switches, the
// system's URL, DHCP, DNS "wpad" names); lookups answer from the switch, the script or the system.
// The thread starts with the first lookup: a run that fetches nothing (a workflow of local tasks)
// asks the desktop's settings and the system bus nothing, and has no thread to wait for at its end.
#include "core/net/proxy_resolver.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/formats/url.h"
#include "core/linux/platform_network.h"
#include "core/net/dns.h"
#include "core/net/socket.h"
#include "core/platform/memory_stream.h"
#include "core/runtime/class.h"
#include "core/runtime/command_line.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_request.h"

// The single resolver record, reached only through GlobalProxyResolver. Lookups report pending
// until Done is 1, so Script is never read while discovery may still rewrite it.
struct ProxyResolver {
    Class Header;
    Thread* AutoConfigThread;
    // Done is 0 while discovery may still store a script. It is set to 1 by the thread when
    // AutoConfig returns, or by StartDiscovery when the thread cannot begin.
    std::atomic<uint32_t> Done;
    // Holds the fetched script followed by one zero byte, so the used length counts that byte. It
    // is created by Init, rewritten by each successful fetch and released by Remove.
    MemoryStream* Script;
    // Set by Remove before it joins: every wait of the thread checks it.
    std::atomic<uint32_t> Exit;
    // Whether the first lookup has started the thread (under g_startLock).
    bool Started;
};

namespace {

constexpr uint32_t kDnsPort = 53;
constexpr uint32_t kDnsReadTimeoutMs = 500;
constexpr uint32_t kDnsConnectTimeoutMs = 2000;
// Used as both the question's type and its class, so that one query can bring back the A, CNAME
// and TXT records that the answer walk looks at.
constexpr uint16_t kQueryAny = 255;
// Datagrams read while waiting for the answer to one query: the server's socket cannot keep a
// query open with a stream of wrong answers.
constexpr int32_t kDnsReadsMax = 16;
// A script fetch that has not finished in this time has failed.
constexpr double kFetchLimitSeconds = 30.0;
constexpr int32_t kHostNameMax = 120;

// Null before Init and after Remove. The thread's helpers load it on each call rather than keep
// the pointer, and StoreScript does nothing while it is null.
std::atomic<ProxyResolver*> GlobalProxyResolver{nullptr};

// Orders the first lookup's start of the thread with Remove's join of it.
std::mutex g_startLock;

// Guards g_hasOverride and g_override: tests may set them from any thread while the discovery
// thread copies them through Discovery.
std::mutex g_overrideLock;
bool g_hasOverride = false;
ProxyResolverDiscovery g_override{};

// False when there is no resolver, so a helper called outside the thread, such as a test walking
// an answer, never stops early.
bool ExitAsked() {
    ProxyResolver* resolver = GlobalProxyResolver.load();
    return resolver && resolver->Exit.load();
}

// Copies the override under the lock so that the caller works on a snapshot. When no override is
// set, out is left untouched, which is why callers zero it first.
bool Discovery(ProxyResolverDiscovery* out) {
    std::lock_guard<std::mutex> hold(g_overrideLock);
    if (g_hasOverride) *out = g_override;
    return g_hasOverride;
}

// Discard and rewind come first so that an earlier, longer script leaves nothing behind. Then the
// body and one zero byte are written: a 200-byte body writes 201 bytes.
void StoreScript(const uint8_t* body, uint32_t length) {
    ProxyResolver* resolver = GlobalProxyResolver.load();
    if (!resolver || !resolver->Script) return;
    MemoryStream_DiscardAll(resolver->Script);
    MemoryStream_Seek(resolver->Script, 0, SEEK_ORIGIN_BEGIN);
    MemoryStream_Size(resolver->Script, (int32_t)length + 1, 0, 0);
    uint32_t written = 0;
    MemoryStream_Write(resolver->Script, body, length, &written);
    const uint8_t end = 0;
    MemoryStream_Write(resolver->Script, &end, 1, &written);
}

// Drives the connection on this thread until the request is done, the exit is asked or the time
// runs out; a blocking wait would hold the thread past Remove.
bool WaitForFetch(WebGetConnection* connection, WebGetRequest* request) {
    // The connection is bound to this thread because both Process and the event-queue flush below
    // run here.
    WebGetConnection_SetThreadId(connection, Thread_GetCurrentId());
    // The deadline is fixed once: a fetch begun at time t is abandoned after t + 30 s, even if it
    // is still receiving data.
    const double deadline = Time_GetCurrent() + kFetchLimitSeconds;
    WebGetConnection_Process(connection);
    while (!WebGetRequest_IsDone(request)) {
        if (ExitAsked() || Time_GetCurrent() > deadline) return false;
        if (EventQueue* queue = Thread_GetCurrentEventQueueHandle()) {
            EventQueue_Flush(queue);
            EventQueue_Release(&queue);
        }
        // Checked again after the flush, so that a request finished by it costs no further 10 ms
        // wait.
        if (WebGetRequest_IsDone(request)) break;
        Thread_Wait(10);
        WebGetConnection_Process(connection);
    }
    // Finishing is not enough: only a request the connection reports as ok counts as fetched.
    return WebGetRequest_IsOk(request) != 0;
}

// Adapts RetrieveWPadFromURL to the fetch-callback shape; the user pointer is ignored.
int64_t FetchForWalk(void*, const char* url, const char* label) {
    return ProxyResolver_RetrieveWPadFromURL(url, label);
}

bool HasDot(const char* text) {
    return strchr(text, '.') != nullptr;
}

// The thread's steps; each returns when the thread should finish.
void AutoConfig() {
    char value[PROXY_RESOLVER_URL_SIZE] = "";
    // With the "proxy" switch set, no script is looked for, because every lookup answers straight
    // from the switch.
    if (CommandLine_GetFieldByName(nullptr, "proxy", value, PROXY_RESOLVER_SWITCH_SIZE)) {
        Log_Debug("Internet proxy set using the command line\n");
        return;
    }
    // An explicit script URL ends discovery whether or not its fetch succeeds: neither the
    // system's URL nor auto-detection is tried after it.
    if (CommandLine_GetFieldByName(nullptr, "proxy-wpad", value, sizeof(value))) {
        ProxyResolver_RetrieveWPadFromURL(value, "Command Line");
        return;
    }
    // The system's URL ends discovery only when its fetch works; otherwise auto-detection may
    // still run.
    if (Platform_ProxyGetWpadURL(value, sizeof(value)) && value[0] && ProxyResolver_RetrieveWPadFromURL(value, "System"))
        return;
    uint32_t autoDetect = 0;
    Platform_ProxyGetAutoDetect(&autoDetect);
    // Without auto-detect turned on, neither DHCP nor DNS is tried.
    if (!autoDetect) return;
    Log_Debug("Internet proxy set to auto-detect\n");

    ProxyResolverDiscovery discovery{};
    const bool overridden = Discovery(&discovery);
    // DHCP: the first adapter that gives a URL decides; a failed fetch ends the walk.
    for (int32_t index = 0; !ExitAsked(); index++) {
        PlatformAdapterInfo adapter;
        if (!Socket_AdapterGetByIndex(index, &adapter)) break;
        // When the override's AnyAdapter is set, adapter flags are ignored. Otherwise an adapter
        // must be up, valid and have TypeBit set.
        const bool eligible = (overridden && discovery.AnyAdapter) || (adapter.Up && adapter.Valid && adapter.TypeBit);
        if (!eligible) continue;
        if (Platform_ProxyGetWpadURLFromDHCP(&adapter, value, sizeof(value)) && value[0]) {
            if (ProxyResolver_RetrieveWPadFromURL(value, "DHCP")) return;
            break;
        }
    }
    if (ExitAsked()) return;

    // DNS: wpad.<host name>, then shorter by one label while a dot is left.
    uint32_t servers[2] = {0, 0};
    char first[64] = "", second[64] = "";
    char host[SOCKET_MACHINE_NAME_SIZE] = "";
    // An override replaces the servers and the host name together, including any of its fields
    // that are empty.
    if (overridden) {
        String_CopyLength(first, discovery.FirstServer, sizeof(first));
        String_CopyLength(second, discovery.SecondServer, sizeof(second));
        String_CopyLength(host, discovery.HostName, sizeof(host));
    } else {
        Platform_GetDNS(first, sizeof(first), second, sizeof(second));
        Socket_GetLocalMachineName(host, sizeof(host));
    }
    // An empty server text leaves its slot at 0, and RetrieveWPadFromDNS returns 0 for that slot
    // without sending anything.
    if (first[0]) String_ConvertToIP(first, &servers[0], nullptr);
    if (second[0]) String_ConvertToIP(second, &servers[1], nullptr);
    // A host name without a dot gives no domain to try, so the DNS step is skipped.
    if (!host[0] || !HasDot(host)) return;
    const char* rest = host;
    // Worked example: host "pc.lab.example.com" tries wpad.pc.lab.example.com, then
    // wpad.lab.example.com, then wpad.example.com, each on both servers. It stops there because
    // the next rest, "com", has no dot.
    for (;;) {
        char name[kHostNameMax + 1];
        String_Print(name, sizeof(name), "wpad.%s", rest);
        if (ProxyResolver_RetrieveWPadFromDNS(&servers[0], name)) return;
        if (ExitAsked()) return;
        if (ProxyResolver_RetrieveWPadFromDNS(&servers[1], name)) return;
        if (ExitAsked() || !HasDot(rest)) return;
        rest = strchr(rest, '.') + 1;
        if (!HasDot(rest)) return;
    }
}

} // namespace

namespace {

// Starts the discovery once, unless the resolver is being removed. Without its thread there is no
// script to wait for: lookups answer from the switch and the system at once.
void StartDiscovery(ProxyResolver* resolver) {
    // The lock makes the check of Started and Exit plus the thread's creation a single step
    // against Remove's read of AutoConfigThread. Remove therefore either sees the thread or has
    // already stopped it from starting.
    std::lock_guard<std::mutex> hold(g_startLock);
    if (resolver->Started || resolver->Exit.load()) return;
    resolver->Started = true;
    // On failure Done is set at once, so lookups fall through to the switch and the system instead
    // of staying pending.
    if (!Thread_Begin(&resolver->AutoConfigThread, resolver, ProxyResolver_AutoConfigThread)) {
        Log_Warning("Unable to start the proxy discovery: proxies are taken from the system settings\n");
        resolver->Done.store(1);
    }
}

} // namespace

// Done is stored only after AutoConfig returns, so a lookup never reads the script while a fetch
// is rewriting it.
uint32_t ProxyResolver_AutoConfigThread(void* parameter) {
    ProxyResolver* resolver = static_cast<ProxyResolver*>(parameter);
    AutoConfig();
    resolver->Done.store(1);
    return 0;
}

// Later steps see the change: the thread copies the override when auto-detection begins, and each
// DNS query reads the port again.
int64_t ProxyResolver_SetDiscoveryOverride(const ProxyResolverDiscovery* discovery) {
    std::lock_guard<std::mutex> hold(g_overrideLock);
    g_hasOverride = discovery != nullptr;
    if (discovery) g_override = *discovery;
    return 1;
}

// A second Init while a resolver exists returns 1 and keeps that resolver. No thread starts here;
// the first lookup starts it.
int64_t ProxyResolver_Init() {
    if (GlobalProxyResolver.load()) return 1;
    ProxyResolver* resolver = static_cast<ProxyResolver*>(Memory_AllocZero(sizeof(ProxyResolver)));
    resolver->Header.ClassId = PROXY_RESOLVER_CLASS_ID;
    resolver->Header.RefCount = 1;
    if (!MemoryStream_Create(&resolver->Script)) {
        Memory_Free(resolver, sizeof(ProxyResolver));
        return 0;
    }
    // Published before the platform override is installed, so the first lookup arriving through
    // the platform already finds the resolver.
    GlobalProxyResolver.store(resolver);
    Platform_ProxyGetForURLOverride(ProxyResolver_GetProxyForURL);
    return 1;
}

// The order matters. The override goes first, so no new lookups arrive through the platform. Exit
// is set before the locked read, so StartDiscovery can no longer begin a thread. The record is
// unpublished only after the join, because the thread's helpers load it.
int64_t ProxyResolver_Remove() {
    ProxyResolver* resolver = GlobalProxyResolver.load();
    if (!resolver) return 1;
    CLASS_CHECK(resolver, PROXY_RESOLVER_CLASS_ID);
    Platform_ProxyGetForURLOverride(nullptr);
    resolver->Exit.store(1);
    Thread* started = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_startLock);
        started = resolver->AutoConfigThread;
    }
    if (started) {
        Thread_SignalExit(Thread_GetId(resolver->AutoConfigThread));
        Thread_Join(-1, &resolver->AutoConfigThread);
    }
    GlobalProxyResolver.store(nullptr);
    MemoryStream_Release(&resolver->Script);
    Memory_Free(resolver, sizeof(ProxyResolver));
    return 1;
}

int64_t ProxyResolver_GetProxyForURL(const char* url, char* list, int32_t size, int32_t* pending) {
    ASSERT_POINTER(pending);
    *pending = 0;
    ASSERT_POINTER(list);
    if (size > 0) list[0] = 0;
    ProxyResolver* resolver = GlobalProxyResolver.load();
    // A null URL or a size below 1 returns 1 with nothing written, and does not start discovery.
    if (!resolver || !url || size < 1) return 1;
    CLASS_CHECK(resolver, PROXY_RESOLVER_CLASS_ID);
    StartDiscovery(resolver);
    uint32_t finished = 1;
    // Succeeds only when Done is already 1, storing 1 again. Any other value means discovery is
    // still running, so the lookup is pending.
    if (!resolver->Done.compare_exchange_strong(finished, 1)) {
        *pending = 1;
        return 1;
    }
    char value[PROXY_RESOLVER_SWITCH_SIZE] = "";
    if (CommandLine_GetFieldByName(nullptr, "proxy", value, sizeof(value))) {
        String_CopyLength(list, value, size);
        // Example: the switch "a:80,b:81" comes back as "a:80;b:81".
        for (char* at = list; *at; at++)
            if (*at == ',') *at = ';';
        return 1;
    }
    // An empty stream means no script was stored. The length handed to the platform includes the
    // trailing zero byte.
    if (MemoryStream_GetUsed(resolver->Script) > 0) {
        uint8_t* script = nullptr;
        if (MemoryStream_GetPointer(resolver->Script, &script) && script) {
            const int64_t answered = Platform_ProxyGetForURLWithScript(
                reinterpret_cast<const char*>(script), MemoryStream_GetUsed(resolver->Script), url, list, size);
            MemoryStream_ReleasePointer(resolver->Script, &script);
            // When the script gives no answer, the lookup falls through to the system settings.
            if (answered) return 1;
        }
    }
    Platform_ProxyGetByProtocol(URL_CompareProtocol(url, "https") ? "https" : "http", list, size);
    return 1;
}

int64_t ProxyResolver_RetrieveWPadFromURL(const char* url, const char* label) {
    if (!url || !url[0]) return 0;
    WebGetRequest* request = nullptr;
    WebGetConnection* connection = nullptr;
    if (!WebGetRequest_Create(&request)) return 0;
    if (!WebGetConnection_Create(&connection)) {
        WebGetRequest_Release(&request);
        return 0;
    }
    WebGetRequest_SetURL(request, url);
    WebGetRequest_SetRequireAuthorization(request, 0);
    WebGetRequest_SetLimitBodySize(request, PROXY_RESOLVER_SCRIPT_MAX);
    WebGetConnection_SetAllowProxy(connection, 0);
    WebGetConnection_SetAllowProxyLoopback(connection, 0);
    WebGetConnection_SetAllowAuthentication(connection, 0);
    WebGetConnection_RequestAdd(connection, request);
    Log_Debug("Retrieving wpad script from url - %s (%s)\n", url, label ? label : "");
    int64_t result = 0;
    if (WaitForFetch(connection, request)) {
        uint8_t* body = nullptr;
        uint32_t length = 0;
        // The length is checked again here, so a body over the limit is never stored, whatever the
        // request's own limit let through.
        if (WebGetRequest_GetBufferPtr(request, &body, &length) && length <= PROXY_RESOLVER_SCRIPT_MAX) {
            Log_Debug("Internet proxy retrieved wpad from url (%s)\n", url);
            StoreScript(body, length);
            int32_t level = 0;
            // The whole script is dumped only at verbose level 7 or higher for "ProxyResolver".
            if (Log_GetVerboseLevel("ProxyResolver", &level) && level >= 7) Log_PrintBinary(1, 1, body, (int32_t)length);
            result = 1;
        }
    }
    // The connection and request are closed and released on every path, whether the fetch
    // succeeded or not.
    WebGetConnection_Close(connection);
    WebGetRequest_Release(&request);
    WebGetConnection_Release(&connection);
    return result;
}

int64_t ProxyResolver_WalkWPadAnswer(const uint8_t* message, int32_t length, const char* name,
                                     ProxyResolverFetchFunc fetch, void* user) {
    // Null or empty input returns 0 without calling fetch.
    if (!message || length < 1 || !name || !fetch) return 0;
    DNS* dns = nullptr;
    if (!DNS_Create(&dns)) return 0;
    int64_t result = 0;
    DNSResource* record = nullptr;
    if (DNS_Decode(dns, message, length) && DNS_HeaderGetANCount(dns) > 0) {
        // Records are tried in answer order. The walk stops at the first fetch that returns
        // nonzero, or when exit is asked.
        for (DNS_AnswerGetFirst(dns, &record); record && !ExitAsked(); DNS_AnswerGetNext(dns, record, &record)) {
            const uint16_t type = DNS_ResourceGetType(dns, record);
            char text[PROXY_RESOLVER_DNS_TEXT_MAX + 1] = "";
            DNS_ResourceGetString(dns, record, text, sizeof(text));
            char url[PROXY_RESOLVER_URL_SIZE] = "";
            if (type == DNS_TYPE_A || type == DNS_TYPE_CNAME) {
                // The record's own address is not used: the script lives at the name asked for.
                String_Print(url, sizeof(url), "http://%s/wpad.dat", name);
            } else if (type == DNS_TYPE_TXT) {
                const char* service = nullptr;
                const char* wpad = nullptr;
                if (String_FindStringWithoutCase(text, "service:", &service) && service &&
                    String_FindStringWithoutCase(service + 8, "wpad:", &wpad) && wpad) {
                    const char* at = wpad + 5;
                    while (*at == '!') at++;
                    String_CopyLength(url, at, sizeof(url));
                }
            }
            // Records of other types, and TXT records lacking either marker, give no URL and are
            // passed over.
            if (!url[0]) continue;
            result = fetch(user, url, "DNS");
            if (result) break;
        }
    }
    DNS_Release(&dns);
    return result;
}

int64_t ProxyResolver_RetrieveWPadFromDNS(const uint32_t* server, const char* name) {
    // A zero server address means there is no server in that slot: 0 is returned before any socket
    // is made.
    if (!server || !*server || !name || !name[0]) return 0;
    ProxyResolverDiscovery discovery{};
    // The override's port is used only when an override is set and its port is nonzero, which lets
    // a test point the query at a local server.
    const uint32_t port = Discovery(&discovery) && discovery.Port ? discovery.Port : kDnsPort;
    Socket* socket = nullptr;
    if (!Socket_Create(&socket)) return 0;
    uint8_t buffer[PROXY_RESOLVER_DNS_BUFFER] = {};
    int32_t received = 0;
    bool answered = false;
    if (Socket_Open(socket, SOCKET_PROTOCOL_UDP)) {
        Socket_SetBlocking(socket, 1);
        Socket_SetTimeout(socket, kDnsReadTimeoutMs, kDnsConnectTimeoutMs, kDnsConnectTimeoutMs);
        DNS* dns = nullptr;
        int32_t length = 0;
        DNSQuestion* question = nullptr;
        // Each step runs only if the one before it succeeded. Any failure leaves built false and
        // nothing is sent, and dns is released either way.
        const bool built = Socket_Connect(socket, server, port) && DNS_Create(&dns) && DNS_HeaderSetRD(dns, 1) &&
                           DNS_QuestionAdd(dns, &question) && DNS_QuestionSetName(dns, question, name) &&
                           DNS_QuestionSetType(dns, question, kQueryAny) &&
                           DNS_QuestionSetClass(dns, question, kQueryAny) &&
                           DNS_Encode(dns, buffer, sizeof(buffer), &length);
        if (dns) DNS_Release(&dns);
        uint32_t count = 0;
        // The first two bytes of the encoded message are its ID. They are saved because the reads
        // below overwrite buffer.
        const uint8_t id[2] = {buffer[0], buffer[1]};
        if (built && !ExitAsked() && Socket_Write(socket, buffer, (uint32_t)length, &count) &&
            count == (uint32_t)length) {
            // Only a response under the query's ID answers it; any other datagram (another ID, a
            // query) is dropped and the wait goes on, within the one read time-out.
            const double deadline = Time_GetCurrent() + kDnsReadTimeoutMs / 1000.0;
            for (int32_t tries = 0; tries < kDnsReadsMax && !ExitAsked(); tries++) {
                uint32_t got = 0;
                if (!Socket_Read(socket, buffer, sizeof(buffer), &got)) break;
                // Requiring three bytes ensures the flags byte exists. Its top bit marks a
                // response, so a query echoed back is not taken as the answer.
                if (got >= 3 && buffer[0] == id[0] && buffer[1] == id[1] && (buffer[2] & 0x80)) {
                    received = (int32_t)got;
                    answered = true;
                    break;
                }
                // Checked only after a datagram that was not the answer. A read that fails or
                // times out ends the loop immediately.
                if (Time_GetCurrent() >= deadline) break;
            }
        }
        Socket_Close(socket);
    }
    Socket_Release(&socket);
    if (!answered) return 0;
    // The walk sees only the bytes received, and FetchForWalk hands each URL it finds to
    // RetrieveWPadFromURL.
    return ProxyResolver_WalkWPadAnswer(buffer, received, name, FetchForWalk, nullptr);
}
