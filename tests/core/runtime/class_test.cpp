/*
 * Tests the class runtime: reference counting that ends in a delete callback, the aborts raised
 * for programming errors, the instance-id table with its override and miss hooks, instance-id
 * generation within a process and across a fork, and prefixed line printing with a cached verbose
 * level. Objects are Widgets whose first member is the Class header, so a Widget pointer is what
 * the class functions receive. Each test runs between Class_Init and Class_Remove, so the
 * runtime's global state is set up fresh every time.
 */
#include "core/runtime/class.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/log.h"
#include "core/runtime/string_print.h"
#include "tests/support/abort_table.h"

namespace {

// The header comes first so that a Widget address is also the address of its header; Deleted
// points at a counter owned by the test.
struct Widget {
    Class Header;
    int32_t* Deleted;
};

// Counts the deletion and clears the caller's handle without freeing anything, since test widgets
// live on the stack or in a global.
int64_t Widget_Delete(void** handle) {
    (*static_cast<Widget*>(*handle)->Deleted)++;
    *handle = nullptr;
    return 1;
}

// Class_Init aborts when called twice, as a case below shows, so every test must pair it with
// Class_Remove.
class ClassTest : public ::testing::Test {
  protected:
    void SetUp() override { Class_Init(); }
    void TearDown() override { Class_Remove(); }
};

TEST_F(ClassTest, ReleaseDropsReferencesAndDeletesAtZero) {
    int32_t deleted = 0;
    // The widget starts with one reference and Widget_Delete as its callback; the AddRef below
    // takes it to two.
    Widget widget = {{{}, 0x1234, 1, Widget_Delete}, &deleted};
    Widget* first = &widget;
    EXPECT_EQ(Class_AddRef(first), first);
    EXPECT_FALSE(Class_HasOneRef(first));
    Widget* second = first;
    // Going from two references to one returns the count left, 1, and clears only the handle that
    // was released, not the object.
    EXPECT_EQ(Class_Release(&second), 1u);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(deleted, 0);
    EXPECT_TRUE(Class_HasOneRef(first));
    // The last release reaches zero, runs the callback exactly once and returns 0.
    EXPECT_EQ(Class_Release(&first), 0u);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(deleted, 1);
    // Null handles are accepted: Release returns 0 and AddRef returns null.
    Widget* none = nullptr;
    EXPECT_EQ(Class_Release(&none), 0u);
    EXPECT_EQ(Class_AddRef(nullptr), nullptr);
    // The delete callback can be replaced.
    ClassDeleteFunc fn = Widget_Delete;
    // The widget memory is still valid after its deletion, so its callback can still be replaced
    // and read back.
    EXPECT_EQ(Class_SetDeleteCallback(&widget, nullptr), 1);
    EXPECT_EQ(Class_GetDeleteCallback(&widget, &fn), 1);
    EXPECT_EQ(fn, nullptr);
}

// A global, so the captureless lambdas passed to ExpectAborts can reach it.
Widget g_widget = {};

TEST_F(ClassTest, ProgrammingErrorsAbortWithTheirTexts) {
    // One reference and a zero-filled callback: the release below reaches zero and aborts, naming
    // the instance id "abc" in brackets.
    g_widget.Header.RefCount = 1;
    String_Print(g_widget.Header.InstanceId, sizeof(g_widget.Header.InstanceId), "abc");
    ExpectAborts({
        {[] {
             Widget* handle = &g_widget;
             Class_Release(&handle);
         },
         AbortRegex("Assertion failed (FALSE)\nClass delete function pointer is null [abc]")},
        // The place named is the caller's.
        {[] { Class_ReleaseInt(nullptr, "here.cpp", 7); }, "ABORT - Pointer is NULL\n \\(here.cpp/7\\)"},
        {[] { Class_Init(); },
         AbortRegex("Assertion failed (GlobalClass == NULL)\nClass already initialized")},
        {[] {
             // With the class id changed, the check against 0x1234 aborts with the pointer as 16
             // uppercase digits and both ids as 8 lowercase digits.
             g_widget.Header.ClassId = 0xABCD;
             CLASS_CHECK(&g_widget, 0x1234);
         },
         "ABORT - Class mismatch pointer \\(0x[0-9A-F]{16}: expected 0x00001234 but was 0x0000abcd\\)\n"},
        {[] { CLASS_CHECK(static_cast<Widget*>(nullptr), 0x1234); }, AbortRegex("Pointer is NULL\n")},
    });
}

TEST_F(ClassTest, InstanceTableTracksByIdText) {
    Widget a = {}, b = {};
    // Generated ids are 32 lowercase hexadecimal characters, and two in a row differ.
    Class_GenerateInstanceIdReal(&a);
    Class_GenerateInstanceIdReal(&b);
    const std::string idA = a.Header.InstanceId;
    ASSERT_EQ(idA.size(), 32u);
    EXPECT_EQ(idA.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(idA, std::string(b.Header.InstanceId));

    EXPECT_EQ(Class_TrackInstance(&a, a.Header.InstanceId, nullptr), 1);
    EXPECT_EQ(Class_TrackInstance(&b, b.Header.InstanceId, nullptr), 1);
    EXPECT_EQ(Class_ConvertFromInstanceId(idA.c_str()), &a);
    EXPECT_EQ(Class_ConvertFromInstanceId(b.Header.InstanceId), &b);
    EXPECT_EQ(Class_ConvertToInstanceId(&a), a.Header.InstanceId);
    EXPECT_EQ(Class_ConvertFromInstanceId(nullptr), nullptr);
    // A text that is not in the table gives null, the same as a null text.
    EXPECT_EQ(Class_ConvertFromInstanceId("0123"), nullptr);
    EXPECT_EQ(Class_UntrackInstance(&a), 1);
    EXPECT_EQ(Class_ConvertFromInstanceId(idA.c_str()), nullptr);
    // The hook is installed inside the death block because the block runs in a child; the second
    // untrack of the same object aborts.
    EXPECT_DEATH(
        {
            InstallTestAbortHook();
            Class_UntrackInstance(&a);
        },
        AbortRegex("Unable to remove instance from class instance hash table"));
    EXPECT_EQ(Class_UntrackInstance(&b), 1);
}

// Ids of one process share its prefix and differ by their count; a forked child's first id has a
// prefix of its own, so two processes never hand out the same id even with the same count.
TEST_F(ClassTest, IdsAreUniqueInTheProcessAndAcrossAFork) {
    std::set<std::string> seen;
    std::string prefix;
    // Ten thousand ids share the first id's 16-character prefix and are all distinct.
    for (int i = 0; i < 10000; i++) {
        Widget w = {};
        Class_GenerateInstanceIdReal(&w);
        const std::string id = w.Header.InstanceId;
        ASSERT_EQ(id.size(), 32u) << id;
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        if (prefix.empty()) prefix = id.substr(0, 16);
        EXPECT_EQ(id.substr(0, 16), prefix) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Widget w = {};
        Class_GenerateInstanceIdReal(&w);
        const ssize_t written = write(pipe_[1], w.Header.InstanceId, 32);
        // _exit skips the test framework's exit handlers in the child; the exit status reports
        // whether all 32 characters were written.
        _exit(written == 32 ? 0 : 1);
    }
    // The parent closes its write end so that the read loop sees end of file if the child dies
    // early.
    close(pipe_[1]);
    char text[33] = {};
    ssize_t got = 0;
    // A pipe read can return fewer bytes than asked, so the loop accumulates until 32 arrive or
    // the read fails.
    while (got < 32) {
        const ssize_t n = read(pipe_[0], text + got, (size_t)(32 - got));
        if (n <= 0) break;
        got += n;
    }
    close(pipe_[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, 32);
    EXPECT_NE(std::string(text).substr(0, 16), prefix) << text;
    // The fork leaves the parent's prefix unchanged.
    Widget after = {};
    Class_GenerateInstanceIdReal(&after);
    EXPECT_EQ(std::string(after.Header.InstanceId).substr(0, 16), prefix);
    EXPECT_TRUE(seen.insert(text).second);
}

// Written by the track override and returned by address from the lookup override, so the test can
// see the hooks really ran.
void* g_hookObject = nullptr;

TEST_F(ClassTest, OverrideHooksReplaceTheLocalTable) {
    Widget w = {};
    Class_GenerateInstanceIdReal(&w);
    // Each override's return value is passed straight through, as the 7, the 5 and "hooked" below
    // show.
    Class_TrackInstanceOverride([](void* object, const char*, void*) -> int64_t {
        g_hookObject = object;
        return 7;
    });
    Class_ConvertFromInstanceIdOverride([](const char*) -> void* { return &g_hookObject; });
    Class_ConvertToInstanceIdOverride([](void*) -> const char* { return "hooked"; });
    Class_UntrackInstanceOverride([](void*) -> int64_t { return 5; });
    EXPECT_EQ(Class_TrackInstance(&w, w.Header.InstanceId, nullptr), 7);
    EXPECT_EQ(g_hookObject, &w);
    EXPECT_EQ(Class_ConvertFromInstanceId(w.Header.InstanceId), &g_hookObject);
    EXPECT_STREQ(Class_ConvertToInstanceId(&w), "hooked");
    EXPECT_EQ(Class_UntrackInstance(&w), 5);
    // Passing null restores the local table, which the final lookup relies on.
    Class_TrackInstanceOverride(nullptr);
    Class_ConvertFromInstanceIdOverride(nullptr);
    Class_ConvertToInstanceIdOverride(nullptr);
    Class_UntrackInstanceOverride(nullptr);
    // The local table never saw the object.
    EXPECT_EQ(Class_ConvertFromInstanceId(w.Header.InstanceId), nullptr);
}

// The miss hook hears only ids the table does not hold, and what it answers is the answer.
std::string g_missed;
TEST_F(ClassTest, TheMissHookIsAskedOnlyForIdsTheTableLacks) {
    Widget held = {};
    Class_GenerateInstanceIdReal(&held);
    Class_TrackInstance(&held, held.Header.InstanceId, nullptr);
    Widget gone = {};
    Class_GenerateInstanceIdReal(&gone);
    g_missed.clear();
    // The hook records the text it is asked about, so the test can tell whether it ran.
    Class_SetInstanceMissHook([](const char* text) -> void* {
        g_missed = text;
        return &g_hookObject;
    });
    EXPECT_EQ(Class_ConvertFromInstanceId(held.Header.InstanceId), &held);
    EXPECT_TRUE(g_missed.empty());
    EXPECT_EQ(Class_ConvertFromInstanceId(gone.Header.InstanceId), &g_hookObject);
    EXPECT_EQ(g_missed, gone.Header.InstanceId);
    Class_SetInstanceMissHook(nullptr);
    // With the hook removed, an untracked id looks up as null again.
    EXPECT_EQ(Class_ConvertFromInstanceId(gone.Header.InstanceId), nullptr);
    Class_UntrackInstance(&held);
}

std::vector<std::string> g_lines;
// Formats each line the printer emits into a 1024-byte buffer and keeps it for comparison.
int64_t CaptureLine(void*, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    String_VPrint(line, sizeof(line), format, args);
    va_end(args);
    g_lines.push_back(line);
    return 1;
}

TEST_F(ClassTest, PrintSplitsLinesAndBuildsThePrefix) {
    Widget w = {};
    // Only the first eight characters of the id appear in the prefix, as in "Widget.01234567".
    String_Print(w.Header.InstanceId, sizeof(w.Header.InstanceId), "0123456789abcdef");
    ClassPrint print = {};
    ClassPrint_Prepare(&print, &w, "Widget", CaptureLine);
    EXPECT_EQ(print.PrintUser, &w);
    const std::string indent(80, ' ');
    // clang-format off
    struct Case {
        const char* identifier;
        int32_t indent;
        const char* text;
        std::vector<std::string> lines;
    } const cases[] = {
        {nullptr, 0, "a\r\n\r\nb\n", {"Widget.01234567 - a\n", "Widget.01234567 - b\n"}},
        {nullptr, 1, "abc", {"Widget.01234567 -     abc\n"}}, {nullptr, 0, "", {"Widget.01234567 - \n"}},
        // The indent stops at 80 spaces.
        {"main", 30, "x\ny",
         {"Widget.01234567.main - " + indent + "x\n", "Widget.01234567.main - " + indent + "y\n"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        g_lines.clear();
        print.Identifier = c.identifier;
        // Each indent level adds four spaces, capped at 80. Empty lines and the CR of CRLF are
        // dropped, yet empty text still gives one line. An identifier, when set, joins the prefix
        // after a dot.
        ClassPrint_Print(&print, c.indent, "%s", c.text);
        EXPECT_EQ(g_lines, c.lines) << c.text;
    }
    // Without an instance id the address stands in, as eight hexadecimal digits.
    Widget anonymous = {};
    ClassPrint plain = {};
    ClassPrint_Prepare(&plain, &anonymous, "Widget", CaptureLine);
    g_lines.clear();
    ClassPrint_Print(&plain, 0, "z");
    char expected[64];
    // The address is cut to 32 bits for the eight-digit form.
    String_Print(expected, sizeof(expected), "Widget.%08x - z\n", (uint32_t)(uintptr_t)&anonymous);
    EXPECT_EQ(g_lines, (std::vector<std::string>{expected}));
}

TEST_F(ClassTest, VerboseLevelComesFromTheFilterOnce) {
    Widget w = {};
    ClassPrint print = {}, other = {};
    ClassPrint_Prepare(&print, &w, "Widget", CaptureLine);
    ClassPrint_Prepare(&other, &w, "Widget", CaptureLine);
    // "2Wid*" gives level 2 to names matching Wid*, so levels 1 and 2 are on and level 3 is off.
    Log_SetVerboseFilter("2Wid*");
    EXPECT_TRUE(ClassPrint_IsVerboseLevel(&print, 1));
    EXPECT_TRUE(ClassPrint_IsVerboseLevel(&print, 2));
    EXPECT_FALSE(ClassPrint_IsVerboseLevel(&print, 3));
    // The answer is cached with the object.
    Log_SetVerboseFilter("!Widget");
    // print keeps its earlier answer despite the new filter, while other, asked for the first
    // time, reads the new filter and is off.
    EXPECT_TRUE(ClassPrint_IsVerboseLevel(&print, 2));
    EXPECT_FALSE(ClassPrint_IsVerboseLevel(&other, 1));
    // The filter is global, so it is reset before the next test.
    Log_SetVerboseFilter(nullptr);
}

} // namespace
