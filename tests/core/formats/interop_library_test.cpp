// Tests of interop libraries loaded from files: registration, host services and options,
// instances, callbacks, unload, and the libraries that lack an entry point or fail to start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/formats/crc.h"
#include "core/formats/interop.h"
#include "core/formats/interop_request.h"
#include "core/platform/memory_stream.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/thread.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/source_path.h"

// Counts the calls the test libraries make back into this program; the safe-file test reads it
// before and after loading to tell whether any library code ran, so a refused file must leave it
// unchanged and the one accepted load raises it by one.
std::atomic<int32_t> g_constructed{0};
extern "C" void InteropPlugin_Constructed() {
    g_constructed++;
}

// The test libraries call these back in this program: keep them linked in and exported.
__attribute__((used)) static void* const kForPlugins[] = {
    reinterpret_cast<void*>(InteropPlugin_Constructed),
    reinterpret_cast<void*>(ApiGen_GetMethod),        reinterpret_cast<void*>(ApiGen_GetInt32),
    reinterpret_cast<void*>(ApiGen_GetStringPtr),     reinterpret_cast<void*>(CRC_Update),
    reinterpret_cast<void*>(Interop_GetCallbackById), reinterpret_cast<void*>(Interop_RaiseCallback),
};

namespace {

// Read only through the pointer that the library's Plugin_State returns, so its fields, their
// order and their sizes must match the library's own record; the library writes it while it loads,
// takes options and overrides, releases objects and unloads.
struct PluginState {
    int32_t Loads;
    int32_t Unloads;
    int32_t Overrides;
    char FirstOverride[64];
    char LastOverride[64];
    int32_t Options;
    char Option[320];
    char OptionValue[320];
    std::atomic<int32_t> Releases;
    std::atomic<int32_t> Processes;
};

// For example "full" gives INTEROP_PLUGIN_DIR followed by "/interop_plugin_full.so".
std::string PluginPath(const char* variant) {
    return std::string(INTEROP_PLUGIN_DIR) + "/interop_plugin_" + variant + ".so";
}

bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD yields a handle only for a file already in the process and never loads one; the
    // dlclose gives back the reference this look-up added.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

class InteropEnvironment : public ::testing::Environment {
  public:
    // Runs once for the whole program, so the thread module and event queue exist before each
    // test's Interop_Init and outlive its Interop_Remove.
    void SetUp() override {
        ASSERT_EQ(Thread_Init(), 1);
        ASSERT_EQ(EventQueue_Init(), 1);
    }
    void TearDown() override {
        EventQueue_Remove();
        Thread_Remove();
    }
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

class InteropLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Interop_Init(), 1); }
    void TearDown() override {
        // Instances still alive from a failed test are dropped first, so that Interop_Remove can
        // succeed and the next test starts with no library.
        Interop_RemoveInstancesActiveInRequester(nullptr);
        EXPECT_EQ(Interop_Remove(), 1);
    }

    // Runs passes until no library is left (unload threads end on their own time).
    static bool PassUntilUnloaded() {
        // Each step runs one pass and sleeps 10 ms, giving the unload threads time to end.
        return StepUntil([] { return Interop_GetLibraryCount() == 0; },
                         [] {
                             Interop_Process();
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         });
    }

    std::string Invoke(const char* id, const char* request) {
        MemoryStream* out = nullptr;
        MemoryStream_Create(&out);
        MemoryStream_SetAutoGrow(out, 1);
        // The reply goes into an auto-growing stream, so a reply of any length fits.
        Interop_DispatchInvokeJSON(id, request, out);
        uint8_t* bytes = nullptr;
        MemoryStream_GetPointer(out, &bytes);
        uint64_t length = 0;
        MemoryStream_Length(out, &length);
        // Built from the stream's length, so the reply need not end in a zero byte.
        std::string text(reinterpret_cast<char*>(bytes), (size_t)length);
        MemoryStream_ReleasePointer(out, &bytes);
        MemoryStream_Release(&out);
        return text;
    }

    LogCapture log;
};

std::string g_delivered;
// Appends every text handed to the page, in order, so the test can compare all that was delivered
// at once.
int64_t Deliver(void*, InteropExecuteCallback*, const char* text, void*) {
    g_delivered += text;
    return 1;
}

TEST_F(InteropLibraryTest, LoadedLibraryServesInstancesCallbacksAndUnloads) {
    const std::string path = PluginPath("full");
    // The test keeps its own reference, so that the library's record survives its unload.
    void* self = dlopen(path.c_str(), RTLD_LAZY);
    ASSERT_NE(self, nullptr);
    // The state belongs to the library, so the test's own dlopen lets it be read after the interop
    // layer unloads its reference.
    auto* state = reinterpret_cast<PluginState* (*)()>(dlsym(self, "Plugin_State"))();

    Dictionary* config = nullptr;
    Dictionary_Create(&config);
    // The backslash separates dictionary levels; the library is expected to receive exactly one
    // option, named by the whole path, with the value "alpha".
    Dictionary_SetStringByPath(config, "store\\name", "alpha");
    Interop_SetConfigHandle(config);
    InteropLibrary* lib = Interop_LoadLibrary(path.c_str());
    ASSERT_NE(lib, nullptr);
    // Options reach the library only during its load, so the handle is cleared and freed at once.
    Interop_SetConfigHandle(nullptr);
    Dictionary_Release(&config);
    EXPECT_EQ(state->Overrides, 22);
    EXPECT_STREQ(state->FirstOverride, "Debug_Print");
    EXPECT_STREQ(state->LastOverride, "Interop_GenerateInstanceId");
    EXPECT_EQ(state->Loads, 1);
    EXPECT_EQ(state->Options, 1);
    EXPECT_STREQ(state->Option, "store\\name");
    EXPECT_STREQ(state->OptionValue, "alpha");

    char id[40] = "";
    ASSERT_EQ(Interop_DispatchCreateInstance("Plugin.Counter", id, sizeof(id), nullptr, nullptr, nullptr), 1);
    // The second call returns 5 rather than 3, which shows that the instance keeps its sum between
    // calls.
    EXPECT_EQ(Invoke(id, R"({"method":"add","amount":2})"), R"({"returnValue":2})");
    EXPECT_EQ(Invoke(id, R"({"method":"add","amount":3})"), R"({"returnValue":5})");

    InteropExecuteCallback* page = nullptr;
    Interop_AddExecuteCallback(&page, nullptr, Deliver);
    InteropCallback* callback = nullptr;
    Interop_AddCallback("page-callback", nullptr, Interop_Execute, &callback);
    // The callback's data arrives only on the next Interop_Process, so the buffer is cleared
    // before the call and checked after the pass.
    g_delivered.clear();
    EXPECT_EQ(Invoke(id, R"({"method":"notify","callbackId":"page-callback"})"), R"({"returnValue":true})");
    Interop_Process();
    EXPECT_EQ(g_delivered, R"([{"value":5}])");
    Interop_ReleaseCallback(&callback);
    Interop_RemoveExecuteCallback(&page);

    // A second load is a second reference: two unload requests, and no instance alive.
    EXPECT_EQ(Interop_LoadLibrary(path.c_str()), lib);
    // This drops one of the two references; after a pass the record remains and Unload has not
    // run.
    EXPECT_EQ(Interop_FreeLibraryByName(path.c_str()), 1);
    Interop_Process();
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    EXPECT_EQ(state->Unloads, 0);
    EXPECT_EQ(Interop_DispatchReleaseInstance(id), 1);
    // With the instance released first, dropping the last reference lets the unload run on a later
    // pass.
    EXPECT_EQ(Interop_FreeLibrary(lib), 1);
    EXPECT_TRUE(PassUntilUnloaded());
    EXPECT_EQ(state->Releases, 1);
    EXPECT_EQ(state->Unloads, 1);
    // The record is gone, so there is no name left to free.
    EXPECT_EQ(Interop_FreeLibraryByName(path.c_str()), 0);
    dlclose(self);
    // Only after the test's own reference is closed does the file leave the process.
    EXPECT_FALSE(IsLoaded(path));
}

TEST_F(InteropLibraryTest, LibraryChosenIdSharedByTwoCreations) {
    const std::string path = PluginPath("full");
    void* self = dlopen(path.c_str(), RTLD_LAZY);
    auto* state = reinterpret_cast<PluginState* (*)()>(dlsym(self, "Plugin_State"))();
    // Taken as a baseline, since the counter lives in the library and holds whatever earlier loads
    // in this process left there.
    const int32_t releases = state->Releases;
    ASSERT_NE(Interop_LoadLibrary(path.c_str()), nullptr);
    char first[40] = "";
    char second[40] = "";
    ASSERT_EQ(Interop_DispatchCreateInstance("Plugin.Fixed", first, sizeof(first), nullptr, nullptr, nullptr),
              1);
    ASSERT_EQ(
        Interop_DispatchCreateInstance("Plugin.Fixed", second, sizeof(second), nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(second, "plugin-fixed");
    // The second object the library made is released at once, not leaked; the first is kept.
    EXPECT_EQ(state->Releases, releases + 1);
    EXPECT_NE(log.Text().find("User context pointer doesn't match last instance (plugin-fixed)"),
              std::string::npos);
    // Both creations share the one id, so it is released twice; the library frees its kept object
    // only after the pass.
    Interop_DispatchReleaseInstance(first);
    Interop_DispatchReleaseInstance(first);
    Interop_Process();
    EXPECT_EQ(state->Releases, releases + 2);
    dlclose(self);
}

TEST_F(InteropLibraryTest, RefusedLibrariesAreReportedAndClosed) {
    // variant, the line that names the reason, the reason the caller is told
    const char* cases[][3] = {
        {"no_create", "Failed to load interop: Interop_CreateInstance not found.", "Interop_CreateInstance not found"},
        {"no_override", "Failed to load interop: Interop_SetOverride not found.", "Interop_SetOverride not found"},
        {"no_option", "Failed to load interop: Interop_SetOption not found.", "Interop_SetOption not found"},
        {"no_load", "Failed to load interop: Interop_Load not found.", "Interop_Load not found"},
        {"no_unload", "Failed to load interop: Interop_Unload not found.", "Interop_Unload not found"},
        {"load_fails", "Failed to load interop: Interop_Load failed. (", "Interop_Load failed"},
        {"missing", "Unable to load library (", ": cannot open shared object file: No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string path = PluginPath(c[0]);
        log.Clear();
        // Prefilled with "x" so that a reason left unwritten shows up.
        char why[600] = "x";
        EXPECT_EQ(Interop_LoadLibrary(path.c_str(), why, (int32_t)sizeof(why)), nullptr) << c[0];
        // Only the missing file's reason begins with its path, as the loader's error text does;
        // the other reasons are the bare text.
        EXPECT_EQ(why, std::string(strcmp(c[0], "missing") ? "" : path.c_str()) + c[2]);
        const std::string text = log.Text();
        EXPECT_NE(text.find(c[1]), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to load interop (" + path + ")"), std::string::npos) << text;
        EXPECT_EQ(Interop_GetLibraryCount(), 0);
        // Each refused library is closed again, not left loaded.
        EXPECT_FALSE(IsLoaded(path)) << c[0];
    }
    log.Clear();
    // An empty path is refused with an empty name in the log line.
    EXPECT_EQ(Interop_LoadLibrary(""), nullptr);
    EXPECT_NE(log.Text().find("Failed to load interop ()"), std::string::npos);
}

TEST_F(InteropLibraryTest, OnlyAnAbsolutePathToASafeFileIsLoadedAndNothingRunsBefore) {
    TempDir dir;
    const std::string image = ReadFile(PluginPath("full"));
    ASSERT_FALSE(image.empty());
    const std::string copy = dir.file("copy.so"), open = dir.file("open.so");
    ASSERT_TRUE(WriteText(copy, image, 0755));
    ASSERT_TRUE(WriteText(open, image, 0755));
    // 0757 adds write permission for other users, the only difference from the copy.
    ASSERT_EQ(chmod(open.c_str(), 0757), 0);
    const char* home = getenv("HOME");
    const std::string savedHome = home ? home : "";
    char* savedCwd = getcwd(nullptr, 0);
    ASSERT_NE(savedCwd, nullptr);
    SetBothEnv("HOME", dir.path().c_str());
    // With HOME and the working directory both set to the folder, each relative form below would
    // reach the real copy if it were resolved, so its refusal comes from the path's form and not
    // from a missing file.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int32_t constructed = g_constructed;
    // path, the reason logged
    const std::pair<std::string, const char*> refused[] = {
        {"copy.so", "not an absolute path"},
        {"./copy.so", "not an absolute path"},
        {"~/copy.so", "not an absolute path"},
        {open, "writable by other users"},
    };
    for (const auto& [path, why] : refused) {
        log.Clear();
        EXPECT_EQ(Interop_LoadLibrary(path.c_str()), nullptr) << path;
        const std::string text = log.Text();
        EXPECT_NE(text.find("Unable to load library (" + path + ") (" + why + ")"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to load interop (" + path + ")"), std::string::npos) << text;
    }
    EXPECT_EQ(chdir(savedCwd), 0);
    free(savedCwd);
    // HOME is put back only if it was set before, and unset otherwise.
    home ? SetBothEnv("HOME", savedHome.c_str()) : SetBothEnv("HOME", nullptr);
    // No constructor of a refused file ran.
    EXPECT_EQ(g_constructed, constructed);
    EXPECT_EQ(Interop_GetLibraryCount(), 0);
    InteropLibrary* lib = Interop_LoadLibrary(copy.c_str());
    ASSERT_NE(lib, nullptr);
    // The copy is loaded once, raising the count by one.
    EXPECT_EQ(g_constructed, constructed + 1);
    EXPECT_TRUE(IsLoaded(copy));
    EXPECT_EQ(Interop_FreeLibrary(lib), 1);
    EXPECT_TRUE(PassUntilUnloaded());
    // After the unload passes, the copy is no longer in the process.
    EXPECT_FALSE(IsLoaded(copy));
}

} // namespace
