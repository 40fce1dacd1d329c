// The host's switch filters, the restart arguments and the hand-over text a second instance sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "core/runtime/command_line.h"
#include "core/runtime/debug.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/thread.h"
#include "skin/skin_app.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/dictionary_text.h"
#include "workflow/workflow_app.h"

namespace {

// Expects 1, meaning every kept switch fit the buffer, and hands back the text the call wrote so
// cases can compare it directly.
std::string RestartArguments(const char* commandLine) {
    char buffer[HOST_RESTART_ARGUMENTS_SIZE];
    EXPECT_EQ(Host_BuildRestartArguments(commandLine, buffer, sizeof(buffer)), 1);
    return buffer;
}

// The buffer has one byte past the channel's maximum for the terminator. The `expected` result
// lets a case assert that nothing is sent, and the test then still checks that the reported length
// matches the buffer.
std::string HandOver(const std::string& commandLine, int64_t expected = 1) {
    char buffer[HOST_HANDOVER_MAX_LENGTH + 1];
    // Starts at a value no case produces, so the check below fails unless the call writes the
    // length on success and on refusal alike. A refusal must report 0 with an empty buffer.
    uint32_t length = 99;
    EXPECT_EQ(Host_BuildCommandLineParams(commandLine.c_str(), buffer, sizeof(buffer), &length), expected)
        << commandLine;
    EXPECT_EQ(length, std::string(buffer).size());
    return buffer;
}

TEST(Host, SwitchFilters) {
    // Names are matched whole and by case. "Skin" is kept while "skin" is removed. "wfworker"
    // stays in a hand-over but is not passed to a restarted copy, while "wfworkers" is passed.
    for (const char* name : {"cef", "cefversion", "skinserver", "crashautosend", "crashid", "crashreport",
                             "crashsession", "devtools", "disablesecurity", "elevated", "ie", "sslkeylogfile", "skin"})
        EXPECT_EQ(Host_ShouldRemoveSwitch(name), 1) << name;
    for (const char* name : {"open", "verbose", "Skin", "wfworker", ""}) EXPECT_EQ(Host_ShouldRemoveSwitch(name), 0) << name;
    for (const char* name : {"debugfileid", "wfselfupdate", "wfendpoint", "wfworker"})
        EXPECT_EQ(Host_ShouldPassToChildRestart(name), 0) << name;
    for (const char* name : {"verbose", "elevated", "skin", "debug", "wfworkers"})
        EXPECT_EQ(Host_ShouldPassToChildRestart(name), 1) << name;
}

TEST(Host, RestartOfAWorkerKeepsOnlyWhatACopyMayInherit) {
    struct Case {
        const char* commandLine;
        const char* expected;
    } const cases[] = {
        {"/opt/host --wfworker --wfendpoint=http://127.0.0.1:9/x --debugfileid=worker --verbose=Workflow:3",
         "--verbose=Workflow:3"},
        {"/opt/host --wfselfupdate --skin=\"/a b/app.bundle\" --verbose", "--skin=\"/a b/app.bundle\" --verbose"},
        {"/opt/host", ""},
        // The program path is never an argument of its own copy.
        {"--verbose=1 --wfworker", ""},
    };
    // The first word of the command line is the program and is dropped even when it looks like a
    // switch, as the last case shows.
    for (const Case& c : cases) EXPECT_EQ(RestartArguments(c.commandLine), c.expected) << c.commandLine;
    // A field that does not fit is left out whole, never cut into a different switch.
    char small[16];
    // "--custom=abcdefghij" is 19 characters and cannot fit 16 bytes, so it is skipped while
    // "--verbose=1" (11) still fits. The 0 result reports that something was dropped.
    EXPECT_EQ(Host_BuildRestartArguments("/opt/host --custom=abcdefghij --verbose=1", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "--verbose=1");
}

TEST(Host, ElevatedSwitchIsNeverDoubled) {
    struct Case {
        const char* arguments;
        const char* expected;
    } const cases[] = {
        {"", " --elevated"},
        {" --verbose=1", " --verbose=1 --elevated"},
        {" --elevated", " --elevated"},
        {" --verbose=1 --elevated --skin=x", " --verbose=1 --elevated --skin=x"},
        {" --elevatedness", " --elevatedness --elevated"},
    };
    // " --elevatedness" gains the switch, so only a whole " --elevated" field counts as already
    // present.
    for (const Case& c : cases) {
        char buffer[HOST_RESTART_ARGUMENTS_SIZE];
        snprintf(buffer, sizeof(buffer), "%s", c.arguments);
        EXPECT_EQ(Host_AddElevatedSwitch(buffer, sizeof(buffer)), 1);
        EXPECT_STREQ(buffer, c.expected);
    }
    // Fifteen characters plus the terminator fill all 16 bytes, leaving no room for " --elevated"
    // (11 characters). The call returns 0 and leaves the text as it was.
    char full[16] = " --verbose=1234";
    EXPECT_EQ(Host_AddElevatedSwitch(full, sizeof(full)), 0);
    EXPECT_STREQ(full, " --verbose=1234");
}

TEST(Host, HandOverCarriesWhatTheFiltersKeep) {
    EXPECT_EQ(HandOver("/opt/host --open=\"demo://x?a=1\" --verbose=Workflow:3 --skin=/s --devserver=http://d/ "
                       "--debuginterop --custom=\"a b\""),
              "{\"args\":[\"--open=\\\"demo://x?a=1\\\"\",\"--custom=\\\"a b\\\"\"]}");
    // A field the running instance could not read is left out; the others still go.
    EXPECT_EQ(HandOver("/opt/host --open=de\x80mo --name=\xc3\xa9t\xc3\xa9 --path=\xed\xa0\x80"),
              "{\"args\":[\"--name=\\u00E9t\\u00E9\"]}");
    // Every switch here is filtered out, so there is nothing to hand over and the call returns 0
    // with empty text.
    EXPECT_EQ(HandOver("/opt/host --wfworker --crashreport", 0), "");
    EXPECT_EQ(HandOver("/opt/host", 0), "");
    // A text longer than the channel takes is not sent cut short: nothing is sent.
    EXPECT_EQ(HandOver("/opt/host --open=" + std::string(4080, 'a'), 0), "");
    // The 20 extra characters are the wrapping: `{"args":["` (10), `--open=` (7) and `"]}` (3).
    EXPECT_EQ(HandOver("/opt/host --open=" + std::string(4000, 'a')).size(), 4000u + 20u);
}

TEST(Host, ReceivedTextsThatAreNotAHandOverAreRefused) {
    // The workflow app is set up before the skin app and removed after it.
    ASSERT_EQ(WorkflowApp_Init("host_test.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
    ASSERT_EQ(SkinApp_Init(), 1);
    for (const char* text : {"", "not json", "{\"args\": [", "\"--open\""})
        EXPECT_EQ(SkinApp_OnNewInstanceDataReceived(nullptr, text), 0) << text;
    // Only a JSON object with an "args" array is accepted. The sender may be null.
    EXPECT_EQ(SkinApp_OnNewInstanceDataReceived(nullptr, "{\"args\": [\"--open=x\"]}"), 1);
    SkinApp_Remove();
    uint32_t code = 0;
    WorkflowApp_Remove(&code);
}

// Filled by OnNewCommandLine, one JSON text per NewCommandLine notification, in arrival order.
std::vector<std::string> g_opened;

int64_t OnNewCommandLine(void*, const char*, const char*, const char*, Dictionary* info) {
    g_opened.push_back("{" + DictionaryAsJson(info) + "}");
    return 1;
}

TEST(Host, OpenedUrlsReachThePageAndOnlyTheFirstTheCommandLine) {
    char program[] = "/opt/host";
    char verbose[] = "--verbose=1";
    char* argv[] = {program, verbose, nullptr};
    // Gives the process a command line of "/opt/host --verbose=1". The first opened URL is
    // appended to it as --open, as checked below.
    Arguments_Init(2, argv);
    ASSERT_EQ(WorkflowApp_Init("host_test.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
    ASSERT_EQ(SkinApp_Init(), 1);
    NotificationCenter_AddObserver("SkinApp", "NewCommandLine", nullptr, OnNewCommandLine);
    EXPECT_EQ(Host_OpenURL("demo://first?a=1"), 1);
    EXPECT_EQ(Host_OpenURL("demo://second"), 1);
    // Both notifications arrive asynchronously. Each step flushes the event queue, delivers
    // pending notifications and waits briefly, until two have been recorded.
    StepUntil([] { return g_opened.size() >= 2; },
              [] {
                  EventQueue_Flush(nullptr);
                  NotificationCenter_Process();
                  Thread_Wait(1);
              });
    const char* commandLine = nullptr;
    CommandLine_Get(&commandLine);
    EXPECT_STREQ(commandLine, "/opt/host --verbose=1 --open=\"demo://first?a=1\"");
    ASSERT_EQ(g_opened.size(), 2u);
    EXPECT_EQ(g_opened[0], "{\"args\":[\"--open=\\\"demo://first?a=1\\\"\"]}");
    EXPECT_EQ(g_opened[1], "{\"args\":[\"--open=\\\"demo://second\\\"\"]}");
    // The observer is removed before the apps, so no later notification reaches the global vector.
    NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", nullptr, OnNewCommandLine);
    SkinApp_Remove();
    uint32_t code = 0;
    WorkflowApp_Remove(&code);
    Arguments_Remove();
}

// A shutdown request from a signal handler wakes the main thread at once: a windowless loop asleep
// until it is signalled sees it now, not at its next time-out.
TEST(Host, AShutdownRequestWakesTheMainThread) {
    ASSERT_EQ(Thread_Init(), 1);
    // Drains any wake-ups already pending. This way the 1 from the wait below can only come from
    // the shutdown request.
    while (Thread_Wait(0)) {
    }
    EXPECT_EQ(Host_SignalShutdown(0), 1);
    EXPECT_EQ(Thread_Wait(10000), 1);
    // Taking the request consumes it. A second request, made through the console-control path,
    // must wake the thread again.
    EXPECT_EQ(Host_TakeShutdownRequest(), 1);
    EXPECT_EQ(Host_ConsoleControlOverride(), 1);
    EXPECT_EQ(Thread_Wait(10000), 1);
    EXPECT_EQ(Host_TakeShutdownRequest(), 1);
    EXPECT_EQ(Host_ShutdownSignal(), 0);
    EXPECT_EQ(Thread_Remove(), 1);
}

} // namespace
