// CertStoreLoad through the engine: documents from files and from a python http.server on
// loopback become key-set or thumbprint stores in the workflow's table; bad documents add none.
#include <fstream>
#include <memory>

#include "core/certs/cert_store.h"
#include "core/web/web_get.h"
#include "tasks/cert_store_task.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_peer.h"
#include "tests/support/web_get_env.h"
#include "tests/tasks/task_library_fixture.h"
#include "workflow/task_request.h"

namespace {

// Evaluated during static initialization, before any test in this file runs; the stored value is
// never read afterwards.
const bool g_bounded = BoundEveryTest();

// Base64 of 32 bytes: a SHA-256 thumbprint.
const char kThumb[] = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

// Each test loads documents through CertStoreLoad tasks, then looks the result up by name in the
// workflow's certificate store table.
class CertStoreTaskTest : public TaskLibraryTest {
  protected:
    TempDir dir;
    // Counts Load calls so that each call defines its own task name: the first is t1, the second
    // t2.
    int defined = 0;
    void SetUp() override {
        TaskLibraryTest::SetUp();
        // Lets the loopback URLs below be fetched; TearDown puts back nullptr so the override does
        // not leak into later tests.
        WebGet_AuthorizeOverride(AllowEveryHost);
        // A fetch that fails is retried, so a tiny delay unit lets the unreachable-port case end
        // within Load's wait of 20; TearDown restores 15.
        TaskRequest_SetRetryDelayUnit(0.001);
    }
    void TearDown() override {
        TaskLibraryTest::TearDown();
        WebGet_AuthorizeOverride(nullptr);
        TaskRequest_SetRetryDelayUnit(15);
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
        return "file://" + dir.file(name);
    }
    // The URL and name are pasted into the JSON definition unescaped, so neither may contain a
    // double quote or backslash.
    Run Load(const std::string& url, const std::string& name = "store") {
        const std::string task = "t" + std::to_string(++defined);
        Define("{\"" + task + "\": {\"type\": \"CertStoreLoad\", \"authenticate\": false, \"url\": \"" + url +
               "\", \"name\": \"" + name + "\"}}");
        return RunTask(task.c_str(), 20);
    }
    // Yields nullptr when the workflow has no table or the name is absent; a non-null handle must
    // be given back with CertStoreInterface_Release, as Has does.
    CertStoreInterface* Store(const char* name) {
        CertStoreTable* table = nullptr;
        Workflow_GetCertStoreTableHandle(workflow, &table);
        CertStoreInterface* store = nullptr;
        if (table) CertStoreTable_GetInterfaceHandle(table, name, &store);
        return store;
    }
    bool Has(const char* name) {
        CertStoreInterface* store = Store(name);
        const bool found = store != nullptr;
        if (store) CertStoreInterface_Release(&store);
        return found;
    }
};

// An empty key list still makes a key-set store; with no "keys" member, one value that is a
// thumbprint is enough and the value that is not base64 is passed over.
TEST_F(CertStoreTaskTest, DocumentsBecomeKeySetOrThumbprintStores) {
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {R"({"keys": []})", "Add JWKS certificate store (store)"},
        {R"({"keys": [{"kty": "RSA"}], "a": "ignored"})", "Add JWKS certificate store (store)"},
        {std::string(R"({"a": ")") + kThumb + R"(", "b": "not base64!"})", "Add thumbprint certificate store (store)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Cleared per case so Printed sees only this run's lines; each case also gets its own
        // file, d0.json to d2.json.
        lines.clear();
        const Run run = Load(Write("d" + std::to_string(n++) + ".json", c.text));
        EXPECT_TRUE(run.successful) << c.text << ::testing::PrintToString(run.errors);
        EXPECT_TRUE(Printed(c.line)) << c.text;
        EXPECT_TRUE(Has("store")) << c.text;
    }
}

TEST_F(CertStoreTaskTest, SecondLoadUnderTheSameNameReplacesTheStore) {
    ASSERT_TRUE(Load(Write("a.json", R"({"keys": []})"), "Same").successful);
    CertStoreInterface* first = Store("Same");
    ASSERT_NE(first, nullptr);
    // Loaded as "same" but looked up as "Same": the test expects the lowercase load to replace the
    // store held under the other spelling.
    ASSERT_TRUE(Load(Write("b.json", std::string(R"({"x": ")") + kThumb + "\"}"), "same").successful);
    CertStoreInterface* second = Store("Same");
    EXPECT_NE(second, first);
    // first is released only after the comparison, so its address cannot be reused by second while
    // the two are compared.
    CertStoreInterface_Release(&first);
    if (second) CertStoreInterface_Release(&second);
}

// The cases are a document with no thumbprint value, unparsable text, an empty file and a free
// port with nothing listening.
TEST_F(CertStoreTaskTest, FailuresAddNoStore) {
    const struct {
        std::string url;
        const char* key;
    } cases[] = {
        {Write("none.json", R"({"a": "@@@", "b": 5})"), "CertStore_Error_Load"},
        {Write("bad.json", "this is not json {"), "Json_Error"},
        {Write("empty.json", ""), "Json_Error"},
        {"http://127.0.0.1:" + std::to_string(TlsFreePort()) + "/store.json", "WebGet_Error"},
    };
    for (const auto& c : cases) {
        const Run run = Load(c.url);
        EXPECT_TRUE(run.ended && !run.successful) << c.url;
        ASSERT_FALSE(run.errors.empty()) << c.url;
        // rfind(key, 0) == 0 is a prefix test: the last error must start with the expected key.
        EXPECT_EQ(run.errors.back().rfind(c.key, 0), 0u) << c.url << " " << run.errors.back();
        EXPECT_FALSE(Has("store")) << c.url;
    }
    // Only the first case, whose values are neither thumbprints nor key sets, prints this message.
    EXPECT_TRUE(Printed("Unable to load certificate store store: no value of the document is a thumbprint"));
    lines.clear();
    // Defined without a name; the run must end with the missing-argument error alone.
    Define(R"({"noName": {"type": "CertStoreLoad", "url": "file:///x"}})");
    EXPECT_EQ(RunTask("noName").errors, std::vector<std::string>{"Task_Error_MissingArg"});
    EXPECT_TRUE(Printed("\"name\" argument not defined"));
}

TEST_F(CertStoreTaskTest, LoadsByUrlFromAnHttpPeer) {
    std::ofstream(dir.file("jwks.json")) << R"({"keys": [{"kty": "EC"}]})";
    // The python server serves dir's files over plain HTTP; server.Port() then gives the port the
    // URL must use.
    TlsServer server(dir.path(), {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "{port}"});
    ASSERT_TRUE(server.Running());
    const Run run = Load("http://127.0.0.1:" + std::to_string(server.Port()) + "/jwks.json", "web");
    EXPECT_TRUE(run.successful) << ::testing::PrintToString(run.errors);
    EXPECT_TRUE(Printed("Add JWKS certificate store (web)"));
    EXPECT_TRUE(Has("web"));
}

// Released with its workflow while it waits to retry, the task and its run leave nothing behind
// once the engine is removed (the sanitizer's leak check at exit sees every block).
TEST_F(CertStoreTaskTest, ReleasedWhileWaitingToRetryLeavesNothing) {
    // A long delay unit keeps the task in its retry wait when the test returns, so teardown
    // releases it mid-wait.
    TaskRequest_SetRetryDelayUnit(60);
    Define("{\"waits\": {\"type\": \"CertStoreLoad\", \"authenticate\": false, \"name\": \"s\", \"url\": "
           "\"http://127.0.0.1:" + std::to_string(TlsFreePort()) + "/store.json\"}}");
    Start("waits");
    // Waits up to 20 for the retry message; the test then ends with the task still pending.
    ASSERT_TRUE(PumpUntil([&] { return Printed("Waiting for retry"); }, 20));
}

} // namespace
