// The registry task types run through the engine against a preferences store of the test's own:
// keys created, tested, written, read and deleted, with their outcome words, status values, messages
// and error keys; unknown hives; and values one process writes that a second process reads.
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/certs/authenticate.h"
#include "core/certs/build_info.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/oracle_process.h"
#include "tests/support/scoped_env.h"
#include "tests/tasks/data_tasks_fixture.h"

namespace {

// The call runs once while the program starts, before any test in this file.
const bool g_bounded = BoundEveryTest();

// Fixture that keeps the store in the test's own folder and turns authentication off around each
// test.
class RegistryTasksTest : public DataTasksTest {
  protected:
    void SetUp() override {
        // A peer process shares the store through the same directory, which it inherits.
        if (!getenv("QVR_REGISTRY_PEER")) SetBothEnv("XDG_CONFIG_HOME", dir.path().c_str());
        DataTasksTest::SetUp();
        // Authentication stays off for every test here. TearDown turns it back on only after the
        // base teardown, the reverse of this order.
        Authenticate_SetEnabled(0);
    }
    void TearDown() override {
        DataTasksTest::TearDown();
        Authenticate_SetEnabled(1);
    }
};

// Each call to Outcome runs its task again, so one name checked twice can answer differently.
// "exists" gives "exists" before the deletes and "missing" after them, and "read" sees values that
// later tasks wrote.
TEST_F(RegistryTasksTest, KeysAndValuesAreWrittenTestedReadAndDeleted) {
    // Doubled, trailing and backslash separators, a "." segment and a hive in capitals still name
    // the keys that later tasks reach as "Soft/App/Sub" and "Soft/Made". "{Upper:abc}" is expanded
    // before it is stored.
    Tasks(R"(
        "create": {"type": "RegistryKeyCreate", "hive": "USER", "location": "Soft//Made/"},
        "write": {"type": "RegistryKeyWrite", "hive": "user", "location": "Soft\\App\\.\\Sub",
                  "keyValuePairs": {"name": "{Upper:abc}", "count": 12, "flag": true, "whole": 5.0, "neg": -1.5}},
        "exists": {"type": "RegistryKeyExists", "hive": "user", "location": "Soft/App/Sub", "view": ["64", "32"]},
        "absent": {"type": "RegistryKeyExists", "hive": "user", "location": "Soft/None", "view": ["64", "32"]},
        "made": {"type": "RegistryKeyExists", "hive": "user", "location": "Soft/Made", "view": "odd"},
        "read": {"type": "RegistryKeyRead", "hive": "user", "location": "Soft/App/Sub",
                 "keys": ["name", "count", "flag", "whole", "neg", "gone"]},
        "readOne": {"type": "RegistryKeyRead", "hive": "user", "location": "Soft/App/Sub", "key": "name",
                    "view": ["32"]},
        "onlyIfExists": {"type": "RegistryKeyWrite", "hive": "user", "location": "Soft/App/Sub", "onlyIfExists": true,
                         "keyValuePairs": {"name": "kept", "other": "never", "count": 99}},
        "dropValue": {"type": "RegistryKeyDelete", "hive": "user", "location": "Soft/App/Sub", "value": ["count"]},
        "dropKeys": {"type": "RegistryKeyDelete", "hive": "user", "location": ["Soft/App", "Soft/Made"]},
        "dropAgain": {"type": "RegistryKeyDelete", "hive": "user", "location": "Soft/App"},
        "dropStrict": {"type": "RegistryKeyDelete", "hive": "user", "location": "Soft/App", "failIfMissing": true})");
    EXPECT_EQ(Outcome("create"), "success");
    EXPECT_EQ(Outcome("write"), "success");
    EXPECT_EQ(Errors("write"), "");
    EXPECT_EQ(Outcome("exists"), "exists");
    EXPECT_TRUE(Printed("Checking if registry key exists user/Soft/App/Sub (64)"));
    EXPECT_FALSE(Printed("Checking if registry key exists user/Soft/App/Sub (32)")); // found in the first
    EXPECT_EQ(Outcome("absent"), "missing");
    // A key found in no view is checked in every view, down to the last one.
    EXPECT_TRUE(Printed("Checking if registry key exists user/Soft/None (32)"));
    // A single view given as a string, here one of no known name, still finds the key the create
    // made.
    EXPECT_EQ(Outcome("made"), "exists");
    // One missing value ("gone") is enough for "notRead". The values that exist are still
    // returned, and the missing one comes back as "". For "neg", -1.5 loses its fraction to -1,
    // which reads back as 4294967295, the same 32 bits read unsigned.
    EXPECT_EQ(Outcome("read"), "notRead");
    // Numbers are written as whole numbers (a fraction is dropped), booleans as text.
    EXPECT_EQ(Values("read"),
              R"({"name":"ABC","count":12,"flag":"true","whole":5,"neg":4294967295,"gone":""})");
    // A single key that is present gives "read", even when only the "32" view is asked.
    EXPECT_EQ(Outcome("readOne"), "read");
    // The run prints the skip message for a value the key lacks and replaces "name" with "kept",
    // as the next reads show.
    EXPECT_EQ(Outcome("onlyIfExists"), "success");
    EXPECT_TRUE(Printed("Value does not exist, skipping"));
    EXPECT_EQ(Outcome("readOne"), "read");
    EXPECT_EQ(Values("readOne"), R"({"name":"kept"})");
    EXPECT_EQ(Outcome("read"), "notRead");
    EXPECT_EQ(Values("read"), R"({"name":"kept","count":12,"flag":"true","whole":5,"neg":4294967295,"gone":""})");
    // Deleting only the value "count" leaves the key and its other values, and the next read gives
    // "" for it.
    EXPECT_EQ(Outcome("dropValue"), "success");
    EXPECT_EQ(Outcome("read"), "notRead");
    EXPECT_EQ(Values("read"), R"({"name":"kept","count":"","flag":"true","whole":5,"neg":4294967295,"gone":""})");
    // A list of locations erases each one in turn, and with no view given each is printed with
    // "(default)".
    EXPECT_EQ(Outcome("dropKeys"), "success");
    EXPECT_TRUE(Printed("Erasing registry key user/Soft/App (default)"));
    EXPECT_TRUE(Printed("Erasing registry key user/Soft/Made (default)"));
    EXPECT_EQ(Outcome("exists"), "missing");
    EXPECT_EQ(Outcome("made"), "missing");
    // Deleting a key that is already gone still succeeds.
    EXPECT_EQ(Outcome("dropAgain"), "success");
    // With failIfMissing the same delete fails, with the platform's error key.
    EXPECT_EQ(Outcome("dropStrict"), "failure");
    EXPECT_EQ(Errors("dropStrict"), "Platform_Error_AccessInvalid");
}

std::string SelfPath() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the length it returns builds the string, at most one byte
    // short of the buffer. A failed read returns -1 and so gives "".
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, (size_t)length) : "";
}

// A store that cannot be read (a FIFO at its name) fails a write with the system's words and the
// file; a failure that is none of the store's (an unknown hive) tells no reason, not even the one
// a read before it met.
TEST_F(RegistryTasksTest, TheStoresFailuresSayWhyAndNoOtherFailureBorrowsTheirReason) {
    // The store file is expected at <dir>/<company name>/<binary's base name>.json. For a path
    // with no slash, rfind gives npos and npos + 1 is 0, so the whole name is kept.
    const std::string self = SelfPath(), folder = dir.path() + "/" + QVR_BUILD_COMPANY_NAME,
                      file = folder + "/" + self.substr(self.rfind('/') + 1) + ".json";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A FIFO at that name stops the store being used as a file. The folder is made first because
    // mkfifo creates no parents.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    Tasks(R"(
        "write": {"type": "RegistryKeyWrite", "hive": "user", "location": "Soft/X", "key": "a", "value": "b"},
        "exists": {"type": "RegistryKeyExists", "hive": "user", "location": "Soft/X"},
        "create": {"type": "RegistryKeyCreate", "hive": "unknown", "location": "Soft/X"})");
    EXPECT_EQ(Outcome("write"), "failure");
    EXPECT_EQ(Errors("write"), "RegistryKey_Error_Write");
    // The message ends with the system's reason and then the store's file in parentheses.
    EXPECT_TRUE(Printed("Unable to write registry value user/Soft/X/a (default): Operation not supported (" + file +
                        ")"));
    // A key check on the broken store answers "missing" rather than failing.
    EXPECT_EQ(Outcome("exists"), "missing");
    EXPECT_EQ(Outcome("create"), "failure");
    EXPECT_EQ(Errors("create"), "RegistryKey_Error_Create");
    EXPECT_TRUE(Printed("Unable to create registry key unknown/Soft/X (default)"));
    // No colon follows this message, so no reason from the write before it is appended.
    EXPECT_FALSE(Printed("Unable to create registry key unknown/Soft/X (default):"));
}

TEST_F(RegistryTasksTest, UnknownHivesAndMissingArgumentsFailWithTheirKeys) {
    Tasks(R"(
        "create": {"type": "RegistryKeyCreate", "hive": "unknown", "location": "Soft/X"},
        "write": {"type": "RegistryKeyWrite", "hive": "nowhere", "location": "Soft/X", "key": "a", "value": "b"},
        "exists": {"type": "RegistryKeyExists", "hive": "nowhere", "location": "Soft/X"},
        "read": {"type": "RegistryKeyRead", "hive": "nowhere", "location": "Soft/X", "key": "a"},
        "delete": {"type": "RegistryKeyDelete", "hive": "nowhere", "location": "Soft/X"},
        "noHive": {"type": "RegistryKeyCreate", "location": "Soft/X"},
        "noLocation": {"type": "RegistryKeyExists", "hive": "user"},
        "noKeys": {"type": "RegistryKeyRead", "hive": "user", "location": "Soft/X"},
        "noPairs": {"type": "RegistryKeyWrite", "hive": "user", "location": "Soft/X", "key": "a"})");
    // One row per task: its outcome word, its error keys as Errors returns them, and a text that
    // must be printed, or nullptr when no text is checked.
    const struct {
        const char* Task;
        const char* Outcome;
        const char* Errors;
        const char* Message;
    } rows[] = {
        {"create", "failure", "RegistryKey_Error_Create", nullptr},
        {"write", "failure", "RegistryKey_Error_Write", nullptr},
        {"exists", "missing", "", nullptr},
        {"read", "notRead", "", nullptr},
        {"delete", "failure", "RegistryKey_Error_Delete", nullptr},
        {"noHive", "failure", "Task_Error_MissingArg", "\"hive\" argument not defined"},
        {"noLocation", "failure", "Task_Error_MissingArg", "\"location\" argument not defined"},
        {"noKeys", "failure", "Task_Error_MissingArg", "key/keys argument not defined"},
        {"noPairs", "failure", "Task_Error_MissingArg", "key/keyValuePairs argument not defined"},
    };
    for (const auto& row : rows) {
        // Each failure names its task so the broken row can be told apart.
        EXPECT_EQ(Outcome(row.Task), row.Outcome) << row.Task;
        EXPECT_EQ(Errors(row.Task), row.Errors) << row.Task;
        if (row.Message) {
            EXPECT_TRUE(Printed(row.Message)) << row.Task;
        }
    }
}


// Another process reads what this one wrote, and writes a value this one then reads.
TEST_F(RegistryTasksTest, AnotherProcessSeesTheWritesBothWays) {
    // The peer has QVR_REGISTRY_PEER set, so this half runs only in the first process and the peer
    // never starts a third.
    if (getenv("QVR_REGISTRY_PEER")) GTEST_SKIP() << "runs in the first process only";
    Tasks(R"(
        "write": {"type": "RegistryKeyWrite", "hive": "machine", "location": "Shared/Key", "key": "mine",
                  "value": "from first"},
        "read": {"type": "RegistryKeyRead", "hive": "machine", "location": "Shared/Key", "key": "theirs"})");
    // The peer can read "mine" only once this write has succeeded, so a failure here stops the
    // test.
    ASSERT_EQ(Outcome("write"), "success");
    const std::optional<std::string> peer =
        RunOracle("QVR_REGISTRY_PEER=1 " + SelfPath() + " --gtest_filter=RegistryTasksTest.PeerReadsAndWrites", "");
    ASSERT_TRUE(peer.has_value());
    EXPECT_NE(peer->find("peer read {\"mine\":\"from first\"}"), std::string::npos) << *peer;
    // Runs again only after the peer has ended, so "theirs" is there to read.
    EXPECT_EQ(Outcome("read"), "read");
    EXPECT_EQ(Values("read"), R"({"theirs":"from peer"})");
}

// The second process's half of the test above; skipped when run on its own.
TEST_F(RegistryTasksTest, PeerReadsAndWrites) {
    if (!getenv("QVR_REGISTRY_PEER")) GTEST_SKIP() << "runs as the peer of another test";
    Tasks(R"(
        "read": {"type": "RegistryKeyRead", "hive": "machine", "location": "Shared/Key", "key": "mine"},
        "write": {"type": "RegistryKeyWrite", "hive": "machine", "location": "Shared/Key", "key": "theirs",
                  "value": "from peer"})");
    // Fails the peer when the first process's value is not there.
    ASSERT_EQ(Outcome("read"), "read");
    // The first process looks for this line in the peer's output.
    printf("peer read %s\n", Values("read").c_str());
    ASSERT_EQ(Outcome("write"), "success");
}

} // namespace
