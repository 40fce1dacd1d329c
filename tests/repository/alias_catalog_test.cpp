// The alias and the catalogue loaded through their document loaders: from files and from a python
// http.server peer, with the checks of their worker builds, the skipped state and "missing".
#include "repository/alias.h"
#include "repository/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/certs/cert_store.h"
#include "core/runtime/dictionary.h"
#include "core/web/web_get.h"
#include "core/web/web_get_connection.h"
#include "core/web/web_get_request.h"
#include "tests/support/own_connections.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_peer.h"
#include "tests/support/web_get_env.h"

namespace {

// Registered with gtest when the program starts, so its set-up runs before any test in this
// binary; gtest owns the object and the pointer is never read.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

// Each test gets a fresh temp directory, alias, catalogue and null trust store. TearDown undoes
// SetUp in reverse order.
class AliasCatalogTest : public WebGetTest {
  protected:
    TempDir dir;
    Alias* alias = nullptr;
    Catalog* catalog = nullptr;
    CertStoreNull* store = nullptr;
    CertStoreInterface* trust = nullptr;

    // The base set-up runs first. Every ASSERT here ends the test before it starts if a handle
    // cannot be created.
    void SetUp() override {
        WebGetTest::SetUp();
        WebGet_AuthorizeOverride(AllowEveryHost);
        // Connections the loaders open are handed to own_connections. Pass can then drive them
        // with ProcessAll, and TearDown can release whatever is still open.
        ASSERT_EQ(AsyncHTTP_SetWebRequestHandler(own_connections::Add, own_connections::Remove), 1);
        ASSERT_EQ(Alias_Create(&alias), 1);
        ASSERT_EQ(Catalog_Create(&catalog), 1);
        // Documents are parsed only with a trust store to check signed ones against.
        CertStoreNull_Create(&store);
        // The alias and the catalogue share this one interface handle, so it is released once in
        // TearDown, before the store it came from.
        trust = CertStoreNull_GetInterfaceHandle(store);
        Alias_SetCertStoreHandle(alias, trust);
        Catalog_SetCertStoreHandle(catalog, trust);
    }
    void TearDown() override {
        WebGet_AuthorizeOverride(nullptr);
        Alias_Release(&alias);
        Catalog_Release(&catalog);
        CertStoreInterface_Release(&trust);
        CertStoreNull_Release(&store);
        // ReleaseAll is given Pass as its callback. The request handler is unset only after that,
        // so connections that are still open are not left pointing at a handler that has gone.
        own_connections::ReleaseAll(Pass);
        AsyncHTTP_SetWebRequestHandler(nullptr, nullptr);
        WebGetTest::TearDown();
    }
    // One turn of the loop: flush the default event queue, let every tracked connection do its
    // work, then wait briefly so the loop does not spin.
    static void Pass() {
        EventQueue_Flush(nullptr);
        own_connections::ProcessAll();
        Thread_Wait(1);
    }
    // The loop always runs at least one Pass and stops when alive() is false or after 20 seconds.
    // A load that finishes on its first turn costs exactly one Pass; one still alive at the
    // deadline fails the test.
    template <typename Alive> void Wait(Alive alive) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do Pass();
        while (alive() && std::chrono::steady_clock::now() < deadline);
        EXPECT_FALSE(alive()) << "the load never finished";
    }
    std::string File(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its URL is returned. A second call with the same name overwrites it.
        std::ofstream(dir.file(name)) << text;
        return "file://" + dir.file(name);
    }
    // "ok" or the error code, and the alias value.
    std::string LoadAlias(const std::string& url, const char* key) {
        // The key names the member of the document whose string becomes the alias value, so it has
        // to be set before the load starts.
        Alias_SetKey(alias, key);
        // A return of 1 only means the load started; the answer arrives asynchronously, hence the
        // Wait.
        EXPECT_EQ(Alias_Load(alias, url.c_str(), 0), 1);
        Wait([&] { return Alias_IsAlive(alias) != 0; });
        uint32_t code = 0, codeEx = 0;
        Alias_GetLastError(alias, &code, &codeEx);
        // The "?" shows whether GetValue wrote at all. The expected "976 " rows show that a failed
        // load leaves an empty string, so the result is "976 " with nothing after the space.
        char value[ALIAS_VALUE_SIZE] = "?";
        Alias_GetValue(alias, value, sizeof(value));
        return (Alias_IsOk(alias) ? std::string("ok") : std::to_string(code)) + " " + value;
    }
    // Same pattern as LoadAlias with two fields after the status. A failure therefore reads "976"
    // followed by two spaces, and a success reads "ok <id> <metafile>".
    std::string LoadCatalog(const std::string& url) {
        EXPECT_EQ(Catalog_Load(catalog, url.c_str(), 0), 1);
        Wait([&] { return Catalog_IsAlive(catalog) != 0; });
        uint32_t code = 0, codeEx = 0;
        Catalog_GetLastError(catalog, &code, &codeEx);
        char id[CATALOG_TEXT_SIZE] = "?", metafile[CATALOG_TEXT_SIZE] = "?";
        Catalog_GetId(catalog, id, sizeof(id));
        Catalog_GetMetaFile(catalog, metafile, sizeof(metafile));
        return (Catalog_IsOk(catalog) ? std::string("ok") : std::to_string(code)) + " " + id + " " + metafile;
    }
};

TEST_F(AliasCatalogTest, AliasNamesTheRemoteIdOrFailsWithInvalidContent) {
    // Ids as long as a value holds, and one byte longer: refused, never cut to another id.
    const std::string longest(ALIAS_VALUE_SIZE - 1, 'v'), longer(ALIAS_VALUE_SIZE, 'v');
    // The document holds a string id, a number, an object, an id that exactly fills the value
    // buffer (its last byte is the terminator) and one that is a byte too long.
    const std::string document = File("alias.json", R"({"game": "v42", "other": 7, "n": {"x": 1}, "full": ")" +
                                                         longest + R"(", "over": ")" + longer + R"("})");
    // The expected string is named so that the c_str pointer stored in the case table stays valid
    // through the loop.
    const std::string fullResult = "ok " + longest;
    struct Case {
        const char* key;
        const char* result;
    } cases[] = {
        {"game", "ok v42"},
        {"full", fullResult.c_str()},
        {"over", "976 "},
        {"missing", "976 "},
        {"other", "976 "}, // a number is no id
        {"n", "976 "},
    };
    // Each case loads the same file again with a different key, so a failure that follows a
    // success must not keep the earlier value.
    for (const Case& c : cases) EXPECT_EQ(LoadAlias(document, c.key), c.result) << c.key;
    // A document whose top level is an array fails with the same code as a missing key.
    EXPECT_EQ(LoadAlias(File("list.json", "[1, 2]"), "game"), "976 ");
    // For JSON cut off mid-way only the failure is pinned, not its code.
    EXPECT_NE(LoadAlias(File("bad.json", "{\"game\": "), "game").substr(0, 2), "ok");

    // Skipped counts as loaded and ok, and offers no value.
    Alias_SkipLoad(alias);
    EXPECT_EQ(Alias_IsLoadComplete(alias), 1);
    EXPECT_EQ(Alias_IsOk(alias), 1);
    char value[ALIAS_VALUE_SIZE] = "?";
    // With no value, GetValue returns 0 and still overwrites the "?" with an empty string.
    EXPECT_EQ(Alias_GetValue(alias, value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");
}

TEST_F(AliasCatalogTest, CatalogNeedsIdAndMetafile) {
    struct Case {
        std::string document;
        std::string result;
    } cases[] = {
        {R"({"id": "v2", "metafile": "http://h/m.json", "config": {"requests": 4}})", "ok v2 http://h/m.json"},
        {R"({"id": "v2"})", "976  "},
        {R"({"metafile": "m.json"})", "976  "},
        {R"({"id": 2, "metafile": "m.json"})", "976  "},
        // An id or address that does not fit whole is refused, never cut to another.
        {R"({"id": ")" + std::string(CATALOG_ID_SIZE - 1, 'i') + R"(", "metafile": "m"})",
         "ok " + std::string(CATALOG_ID_SIZE - 1, 'i') + " m"},
        {R"({"id": ")" + std::string(CATALOG_ID_SIZE, 'i') + R"(", "metafile": "m"})", "976  "},
        {R"({"id": "v", "metafile": ")" + std::string(CATALOG_TEXT_SIZE - 1, 'm') + R"("})",
         "ok v " + std::string(CATALOG_TEXT_SIZE - 1, 'm')},
        {R"({"id": "v", "metafile": ")" + std::string(CATALOG_TEXT_SIZE, 'm') + R"("})", "976  "},
    };
    int n = 0;
    // n gives each case its own file: c0.json, c1.json and so on. Both id and metafile must be
    // strings; config is optional, since the second-to-last valid case has none.
    for (const Case& c : cases) EXPECT_EQ(LoadCatalog(File("c" + std::to_string(n++) + ".json", c.document)), c.result) << c.document;

    EXPECT_EQ(LoadCatalog(File("cfg.json", R"({"id": "a", "metafile": "b", "config": {"requests": 4}})")), "ok a b");
    Dictionary* config = nullptr;
    // A config object yields a dictionary handle whose "requests" entry reads back as 4.
    ASSERT_EQ(Catalog_GetConfigHandle(catalog, &config), 1);
    int32_t requests = 0;
    EXPECT_EQ(Dictionary_GetInt32ByKey(config, "requests", &requests), 1);
    EXPECT_EQ(requests, 4);
    // A config that is not an object does not fail the load; only the config handle is then
    // refused.
    EXPECT_EQ(LoadCatalog(File("nocfg.json", R"({"id": "a", "metafile": "b", "config": 3})")), "ok a b");
    EXPECT_EQ(Catalog_GetConfigHandle(catalog, &config), 0);

    // The delta flag is on after creation and after every reset.
    uint32_t delta = 0;
    // Delta is cleared first, so reading 1 after the Reset proves that Reset sets it back on.
    Catalog_SetDelta(catalog, 0);
    Catalog_Reset(catalog);
    Catalog_GetDelta(catalog, &delta);
    EXPECT_EQ(delta, 1u);
    // A skipped catalogue reports ok, yet has neither an id nor a data dictionary.
    Catalog_SkipLoad(catalog);
    EXPECT_EQ(Catalog_IsOk(catalog), 1);
    char id[CATALOG_TEXT_SIZE] = "?";
    EXPECT_EQ(Catalog_GetId(catalog, id, sizeof(id)), 0);
    EXPECT_EQ(Catalog_GetDataDictionary(catalog, &config), 0);
}

TEST_F(AliasCatalogTest, MissingIsA404OrAMissingFile) {
    // A separate directory, so the server sees only catalog.json and not the files the fixture
    // writes.
    TempDir served;
    std::ofstream(served.file("catalog.json")) << R"({"id": "v", "metafile": "m"})";
    // The command carries "{port}" where the port goes; Port() reads it back to build the base
    // URL.
    TlsServer server(served.path(), std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "{port}",
                                                             "--bind", "127.0.0.1", "--directory", served.path()});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
    EXPECT_EQ(LoadCatalog(base + "catalog.json"), "ok v m");
    EXPECT_EQ(Catalog_IsMissing(catalog), 0);
    // An HTTP 404 becomes error code 404 with empty fields, and the catalogue counts as missing.
    EXPECT_EQ(LoadCatalog(base + "nothing/catalog.json"), "404  ");
    EXPECT_EQ(Catalog_IsMissing(catalog), 1);
    // A local file that does not exist is also missing; only the three-digit code at the front is
    // compared.
    EXPECT_EQ(LoadCatalog("file://" + dir.file("absent.json")).substr(0, 3), "964");
    EXPECT_EQ(Catalog_IsMissing(catalog), 1);
    // A document that is there but wrong is not missing.
    EXPECT_EQ(LoadCatalog(File("wrong.json", "{}")), "976  ");
    EXPECT_EQ(Catalog_IsMissing(catalog), 0);
}

// The print output of a forward and of its loader, as text.
int64_t Capture(void* user, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    *static_cast<std::string*>(user) += line;
    return 1;
}

// Stores the failing error code where user points, when user is given, and always answers that the
// error is final. The last test reads 976 through it.
int64_t FinalPolicy(AsyncHTTP*, void* user, int32_t, int32_t, uint32_t code, uint32_t, double*) {
    if (user) *static_cast<uint32_t*>(user) = code;
    return ASYNCHTTP_POLICY_FINAL;
}

// A result and its out-values as text.
template <typename... T> std::string Text(T... values) {
    std::ostringstream out;
    ((out << +values << ' '), ...);
    return out.str();
}
// The out-value starts at the sentinel passed in, so a call that never writes it still shows the
// sentinel. A getter that returns 1 and writes 4096 gives "1 4096 ".
template <typename F, typename O, typename V> std::string Get1(F fn, O* object, V value) {
    const int64_t result = fn(object, &value);
    return Text(result, value);
}
// Both out-values start at the same sentinel, so either one left unwritten shows up in the text.
template <typename F, typename O, typename V> std::string Get2(F fn, O* object, V value) {
    V second = value;
    const int64_t result = fn(object, &value, &second);
    return Text(result, value, second);
}
// Dumps into a fresh dictionary and keeps only the call's result, the item count and "errorCode"
// (-1 when absent), so the forward and the loader compare as one line.
template <typename F, typename O> std::string Dump(F fn, O* object) {
    Dictionary* dump = nullptr;
    Dictionary_Create(&dump);
    const int64_t result = fn(object, dump);
    uint32_t count = 0;
    int32_t code = -1;
    Dictionary_ItemGetCount(dump, &count);
    Dictionary_GetInt32ByKey(dump, "errorCode", &code);
    Dictionary_Release(&dump);
    return Text(result, count, code);
}

// Each row: what the document's forward answers, and what its loader answers (for a setter: what
// the loader then reads back).
#define LOADER_FORWARD_ROWS(P, doc, loader, queue, printed)                                                       \
    Row{#P "_IsAlive", Text(P##_IsAlive(doc)), Text(AsyncHTTP_IsAlive(loader))},                                 \
        Row{#P "_GetLastError", Get2(P##_GetLastError, doc, 7u), Get2(AsyncHTTP_GetLastError, loader, 7u)},      \
        Row{#P "_GetErrorCount", Get1(P##_GetErrorCount, doc, 7), Get1(AsyncHTTP_GetErrorCount, loader, 7)},     \
        Row{#P "_GetResumeTime", Get1(P##_GetResumeTime, doc, 7.0), Get1(AsyncHTTP_GetResumeTime, loader, 7.0)}, \
        Row{#P "_SetLimitSize", Text(P##_SetLimitSize(doc, 4096)), Text(1)},                                      \
        Row{#P "_GetLimitSize", Get1(P##_GetLimitSize, doc, 7), Get1(AsyncHTTP_GetLimitSize, loader, 7)},        \
        Row{#P "_SetEventQueueHandle", Text(P##_SetEventQueueHandle(doc, queue)), Text(1)},                       \
        Row{#P "_GetEventQueueHandle", Get1(P##_GetEventQueueHandle, doc, (EventQueue*)nullptr),                 \
            Text(1, queue)},                                                                                                                                        \
        Row{#P "_Dump", Dump(P##_Dump, doc), Dump(AsyncHTTP_Dump, loader)},                                      \
        Row{#P "_GetOverallUsage", Get2(P##_GetOverallUsage, doc, (uint64_t)7),                                  \
            Get2(AsyncHTTP_GetOverallUsage, loader, (uint64_t)7)},                                                \
        Row{#P "_GetMaxBandwidth", Get2(P##_GetMaxBandwidth, doc, 7.0), Get2(AsyncHTTP_GetMaxBandwidth, loader, 7.0)}, \
        Row{#P "_GetCurrentBandwidth", Get2(P##_GetCurrentBandwidth, doc, 7.0),                                  \
            Get2(AsyncHTTP_GetCurrentBandwidth, loader, 7.0)},                                                    \
        Row{#P "_SetLimitBandwidth", Text(P##_SetLimitBandwidth(doc, 2048, 4096)), Text(1)},                     \
        Row{#P "_GetLimitBandwidth", Get2(P##_GetLimitBandwidth, doc, 7), Text(1, 2048, 4096)},                  \
        Row{#P "_GetMeterRWHandle", Get1(P##_GetMeterRWHandle, doc, (MeterRW*)nullptr),                          \
            Get1(AsyncHTTP_GetMeterRWHandle, loader, (MeterRW*)nullptr)},                                         \
        Row{#P "_SetErrorCallback", Text(P##_SetErrorCallback(doc, nullptr, FinalPolicy)), Text(1)},              \
        Row{#P "_SetPrintCallback and _Print",                                                                    \
            [&] {                                                                                                 \
                std::string answer = Text(P##_SetPrintCallback(doc, &printed, Capture));                          \
                answer += Text(P##_Print(doc, "note %d\n", 7));                                                   \
                return answer + printed;                                                                          \
            }(),                                                                                                  \
            [&] {                                                                                                 \
                printed.clear();                                                                                  \
                const std::string answer = Text(1) + Text(AsyncHTTP_Print(loader, "note %d\n", 7));               \
                return answer + printed;                                                                          \
            }()}

TEST_F(AliasCatalogTest, ForwardsAnswerWhatTheLoaderAnswers) {
    // Both documents are loaded first, so each loader has real state (errors, usage, bandwidth)
    // for the forward to report.
    ASSERT_EQ(LoadAlias(File("alias.json", R"({"game": "v1"})"), "game"), "ok v1");
    ASSERT_EQ(LoadCatalog(File("catalog.json", R"({"id": "v", "metafile": "m"})")), "ok v m");
    AsyncHTTP* const aliasLoader = Alias_Loader(alias);
    AsyncHTTP* const catalogLoader = Catalog_Loader(catalog);
    EventQueue* queue = nullptr;
    ASSERT_EQ(EventQueue_Create(&queue), 1);
    // Separate capture strings keep the alias output apart from the catalogue output.
    std::string aliasPrinted, catalogPrinted;
    // name labels a failing row; forward and loader are the two texts that must match.
    struct Row {
        std::string name, forward, loader;
    };
    // In order: each setter before the getter that reads it back.
    const std::vector<Row> rows{
        LOADER_FORWARD_ROWS(Alias, alias, aliasLoader, queue, aliasPrinted),
        LOADER_FORWARD_ROWS(Catalog, catalog, catalogLoader, queue, catalogPrinted),
        Row{"Alias_IsLoadSkipped", Text(Alias_IsLoadSkipped(alias)), Text(0)},
        Row{"Catalog_SetReportError", Text(Catalog_SetReportError(catalog, 0)), Text(1)},
        Row{"Catalog_SetReportError read back", Get1(AsyncHTTP_GetReportError, catalogLoader, 7u), Text(1, 0u)},
    };
    // A braced initializer list is evaluated left to right, so every setter row has already run
    // when the getter row after it was built. Only the comparison happens here.
    for (const Row& row : rows) EXPECT_EQ(row.forward, row.loader) << row.name;
    // The alias forward prints with the ".Alias - " prefix in front of the caller's text.
    EXPECT_NE(aliasPrinted.find(".Alias - note 7\n"), std::string::npos) << aliasPrinted;
    // The 4096 set through the forward is the limit the loader itself holds.
    EXPECT_EQ(Get1(AsyncHTTP_GetLimitSize, aliasLoader, 7), Text(1, 4096));

    // The error callback the forward set is the loader's policy.
    uint32_t failed = 0;
    // Both loaders are detached from the queue before it is released, so neither keeps a handle to
    // a released queue.
    AsyncHTTP_SetEventQueueHandle(aliasLoader, nullptr);
    AsyncHTTP_SetEventQueueHandle(catalogLoader, nullptr);
    EventQueue_Release(&queue);
    Alias_SetErrorCallback(alias, &failed, FinalPolicy);
    // The limits the rows set (4096 bytes, 2048/4096 bandwidth) are set back to 0 before the next
    // load.
    Alias_SetLimitSize(alias, 0);
    Alias_SetLimitBandwidth(alias, 0, 0);
    // The missing key fails the load with 976, and the callback set through the forward saw the
    // same code.
    EXPECT_EQ(LoadAlias(File("alias.json", R"({"game": "v1"})"), "missing"), "976 ");
    EXPECT_EQ(failed, 976u);
    Alias_SkipLoad(alias);
    EXPECT_EQ(Alias_IsLoadSkipped(alias), 1);
    // The loaders still point at capture strings local to this test; the callbacks are cleared
    // before those strings are destroyed.
    AsyncHTTP_SetPrintCallback(aliasLoader, nullptr, nullptr);
    AsyncHTTP_SetPrintCallback(catalogLoader, nullptr, nullptr);
}

TEST_F(AliasCatalogTest, AddRefKeepsAndDeleteEnds) {
    // A second reference keeps the object past one release.
    Alias* second = alias;
    Catalog* other = catalog;
    EXPECT_EQ(Alias_AddRef(alias), 1);
    EXPECT_EQ(Catalog_AddRef(catalog), 1);
    Alias_Release(&second);
    Catalog_Release(&other);
    EXPECT_EQ(Alias_SetKey(alias, "game"), 1);
    EXPECT_EQ(Catalog_IsLoadSkipped(catalog), 0);
    // Delete ends the object whatever its count (the sanitizer sees a leak otherwise) and nulls the handle.
    Alias* ended = nullptr;
    Catalog* endedCatalog = nullptr;
    ASSERT_EQ(Alias_Create(&ended), 1);
    ASSERT_EQ(Catalog_Create(&endedCatalog), 1);
    // Delete returns 1 and nulls the caller's handle, which the next two checks confirm.
    EXPECT_EQ(Alias_Delete(&ended), 1);
    EXPECT_EQ(Catalog_Delete(&endedCatalog), 1);
    EXPECT_EQ(ended, nullptr);
    EXPECT_EQ(endedCatalog, nullptr);
}

} // namespace
