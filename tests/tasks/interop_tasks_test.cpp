// InteropLoad and InteropUnload through the engine with the bridge's test library: the signature
// check, the options handed to the library, and the notifications in their order.
#include <dlfcn.h>

#include <fstream>

#include "core/formats/interop.h"
#include "tasks/interop_tasks.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/tasks/task_library_fixture.h"
#include "tests/support/source_path.h"

namespace {

// Evaluated during static initialisation, so BoundEveryTest runs before any test in this file
// starts.
const bool g_bounded = BoundEveryTest();

// What the test library records (its PluginState, up to the fields read here).
struct PluginState {
    // Field order and sizes must match the test library's own struct up to OptionValue, because
    // State() reads the library's memory through this type; any mismatch shifts every later field.
    int32_t Loads;
    int32_t Unloads;
    int32_t Overrides;
    char FirstOverride[64];
    char LastOverride[64];
    int32_t Options;
    char Option[320];
    char OptionValue[320];
};

const std::string kPlugin = std::string(INTEROP_PLUGIN_DIR) + "/interop_plugin_full.so";

class InteropTaskTest : public TaskLibraryTest {
  protected:
    // Counts the tasks defined so far, so each call to One gets a new name: t1, t2 and so on.
    int defined = 0;
    void SetUp() override {
        TaskLibraryTest::SetUp();
        // The greeting option "hello {who}" is handed to the library expanded through this macro,
        // which is why the test expects "hello me".
        Workflow_AddMacro(workflow, "who", "me");
        // Each watched notification is recorded in fired as "Category/Name:json", in the order it
        // fires.
        for (const char* name : {"Load", "Unload"}) Watch("Interop", name);
        for (const char* name : {"RegisterTaskHandlers", "UnregisterTaskHandlers"}) Watch("Workflow", name);
    }
    void TearDown() override {
        // Security is switched back on here, so a test that turned it off does not leave it off
        // for the next one.
        WorkflowApp_SetSecurityEnabled(1);
        TaskLibraryTest::TearDown();
    }
    Run One(const std::string& type, const std::string& arguments) {
        const std::string name = "t" + std::to_string(++defined);
        // The comma is added only when there are arguments: One("X", "") defines {"t2": {"type":
        // "X"}}.
        Define("{\"" + name + "\": {\"type\": \"" + type + "\"" + (arguments.empty() ? "" : ", ") + arguments + "}}");
        return RunTask(name.c_str());
    }
    static PluginState* State() {
        // RTLD_NOLOAD finds the library only if the task already loaded it and never loads it
        // anew; the dlclose below drops just the reference this dlopen added.
        void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!module) return nullptr;
        auto* get = reinterpret_cast<PluginState* (*)()>(dlsym(module, "Plugin_State"));
        dlclose(module);
        return get ? get() : nullptr;
    }
    // The fired notifications without their JSON.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        // "Interop/Load:{...}" becomes "Interop/Load"; a name without a colon is kept whole, since
        // find returns npos.
        for (const auto& f : fired) names.push_back(f.substr(0, f.find(':')));
        return names;
    }
};

TEST_F(InteropTaskTest, UncheckedLibraryLoadsTakesOptionsAndUnloads) {
    // With security off, the library loads without the signature check.
    WorkflowApp_SetSecurityEnabled(0);
    // The count is compared to its earlier value, since other libraries may already be loaded.
    const int32_t before = Interop_GetLibraryCount();
    const std::string args = "\"name\": \"plugin\", \"path\": \"" + kPlugin + "\"";
    const Run load = One("InteropLoad", args + ", \"greeting\": \"hello {who}\"");
    ASSERT_TRUE(load.successful) << ::testing::PrintToString(load.errors);
    EXPECT_TRUE(Printed("Loading interop library (" + kPlugin + ") (v"));
    EXPECT_EQ(Interop_GetLibraryCount(), before + 1);
    PluginState* state = State();
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->Option, "plugin.greeting");
    EXPECT_STREQ(state->OptionValue, "hello me");
    // The library's memory may be gone once it is unloaded: nothing of it is read after this.
    ASSERT_TRUE(One("InteropUnload", args).successful);
    const std::string info = "{\"successful\":true,\"name\":\"plugin\",\"path\":\"" + kPlugin + "\"}";
    // The comparison is on exact text, so the differing key order in the two handler notifications
    // is part of what is checked.
    EXPECT_EQ(fired, (std::vector<std::string>{"Interop/Load:" + info,
                                               "Workflow/RegisterTaskHandlers:{\"interop\":\"plugin\",\"canRemote\":false}",
                                               "Workflow/UnregisterTaskHandlers:{\"canRemote\":false,\"interop\":\"plugin\"}",
                                               "Interop/Unload:" + info}));
    // The count is polled, with a bound of 10, rather than read at once, because it may fall only
    // after later passes.
    EXPECT_TRUE(PumpUntil([&] { return Interop_GetLibraryCount() == before; }, 10));
}

// A file the check does not accept (not an executable at all) is never opened as a library.
TEST_F(InteropTaskTest, RefusedLibraryIsNotLoadedButStillAnnounced) {
    TempDir dir;
    { std::ofstream(dir.file("fake.so")) << "not a library"; }
    WorkflowApp_SetSecurityEnabled(1);
    const int32_t before = Interop_GetLibraryCount();
    const Run run = One("InteropLoad", "\"name\": \"fake\", \"path\": \"" + dir.file("fake.so") + "\"");
    EXPECT_EQ(run.errors, std::vector<std::string>{"Interop_Error_Authenticate"});
    EXPECT_EQ(Interop_GetLibraryCount(), before);
    // Even a refused load fires Load and RegisterTaskHandlers, and nothing unregisters afterwards.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Interop/Load", "Workflow/RegisterTaskHandlers"}));
    ASSERT_FALSE(fired.empty());
    EXPECT_NE(fired[0].find("\"successful\":false"), std::string::npos) << fired[0];
}

TEST_F(InteropTaskTest, LoadAndUnloadFailures) {
    WorkflowApp_SetSecurityEnabled(0);
    // A load that fails says why: the loader's words, the refusal of the file, what it lacks.
    TempDir dir;
    Dl_info math = {};
    // dladdr on cos yields the file of the math library: a real shared object that lacks
    // Interop_CreateInstance.
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "cos"), &math), 0);
    const std::pair<std::string, std::string> failures[] = {
        {"/nonexistent/x.so", "/nonexistent/x.so: cannot open shared object file: No such file or directory"},
        {dir.path(), "not a regular file"},
        {math.dli_fname, "Interop_CreateInstance not found"},
    };
    for (const auto& [path, why] : failures) {
        // Cleared each time so Printed matches only this attempt's lines.
        lines.clear();
        EXPECT_EQ(One("InteropLoad", "\"name\": \"x\", \"path\": \"" + path + "\"").errors,
                  std::vector<std::string>{"Interop_Error_Load"});
        EXPECT_TRUE(Printed("Unable to load interop library " + path + ": " + why)) << path;
    }
    fired.clear();
    EXPECT_EQ(One("InteropUnload", "\"name\": \"x\", \"path\": \"/nonexistent/x.so\"").errors,
              std::vector<std::string>{"Interop_Error_Unload"});
    // An unload of a library never loaded still fires both notifications, in the opposite order to
    // a load.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Workflow/UnregisterTaskHandlers", "Interop/Unload"}));
    fired.clear();
    for (const char* type : {"InteropLoad", "InteropUnload"}) {
        lines.clear();
        EXPECT_EQ(One(type, "\"name\": \"x\"").errors, std::vector<std::string>{"Task_Error_MissingArg"}) << type;
        EXPECT_TRUE(Printed("\"path\" argument not defined")) << type;
    }
    // A missing path fails before any notification fires.
    EXPECT_TRUE(fired.empty());
}

} // namespace
