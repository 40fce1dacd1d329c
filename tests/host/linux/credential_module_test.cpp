// The host executable's stand-ins for the credential store module: the module is loaded on the first
// call; one that cannot be loaded is said once, naming its file and why, and every call then answers
// as a locked or absent store does. This program holds the stand-ins as the executable does and runs
// a copy of itself from a folder of its own, with the module (or something else) beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>

#include "core/certs/build_info.h"
#include "core/linux/gui/platform_keychain.h"
#include "core/runtime/dictionary.h"
#include "tests/host/host_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kModule = "quarvelon-host-credentials.so";
constexpr const char* kChild = "QVR_CREDENTIAL_MODULE_CHILD";

// Whether the module beside this program is loaded.
const char* Loaded() {
    void* module = dlopen(BuildFile(kModule), RTLD_NOW | RTLD_NOLOAD);
    if (module) dlclose(module);
    return module ? "loaded" : "not loaded";
}

// In the copy: every function once, each answer printed, then whether the module came in and what
// the log said.
TEST(CredentialModuleChild, CallsEveryFunction) {
    if (!getenv(kChild)) GTEST_SKIP() << "run by the other rows in a copy of this program";
    LogCapture log;
    printf("module %s at the start\n", Loaded());
    char user[16] = "keep", password[16] = "keep";
    printf("set %d\n", (int)Platform_SetCredential("target", "ann", "secret"));
    printf("get %d '%s' '%s'\n", (int)Platform_GetCredential("target", user, sizeof user, password, sizeof password),
           user, password);
    printf("set web %d\n", (int)Platform_SetWebCredential(2, "example.org", nullptr, "ann", "secret"));
    // A value the answer must clear, whatever it is.
    int notADictionary = 0;
    Dictionary* const untouched = reinterpret_cast<Dictionary*>(&notADictionary);
    Dictionary* found = untouched;
    const int64_t foundWeb = Platform_FindWebCredential(2, "example.org", nullptr, &found);
    printf("find web %d %s\n", (int)foundWeb, found == untouched ? "untouched" : found ? "found" : "null");
    if (found && found != untouched) Dictionary_Release(&found);
    strcpy(user, "keep");
    strcpy(password, "keep");
    printf("get web %d '%s' '%s'\n",
           (int)Platform_GetWebCredential(2, "example.org", nullptr, user, sizeof user, password, sizeof password),
           user, password);
    printf("module %s\n", Loaded());
    printf("%s", log.Text().c_str());
}

// This build's version with its last character changed: the same length.
std::string OtherVersion() {
    std::string other = QVR_BUILD_FILE_VERSION;
    other.back() = other.back() == 'x' ? 'y' : 'x';
    return other;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CredentialModule : public ::testing::Test {
  protected:
    // A copy of this program in a folder of its own with `module` (if any) beside it under the
    // module's name, run through every function; what it printed.
    HostRun RunCopy(const std::string& module) {
        const std::string folder = dir_.file("program");
        mkdir(folder.c_str(), 0700);
        std::string command = "cp '" + std::string(BuildFile("host_linux_credential_module_test")) + "' '" +
                              folder + "/program'";
        if (!module.empty()) command += " && cp '" + module + "' '" + Module() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // No session bus: the real module's store answers no at once.
        HostRun run = RunHost({folder + "/program", "--gtest_filter=CredentialModuleChild.*"},
                              {std::string(kChild) + "=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.file("none")});
        std::remove(Module().c_str());
        return run;
    }
    std::string Module() const { return dir_.file("program/") + kModule; }
    TempDir dir_;
};

// What a store that answers no gives: nothing stored, nothing found, the generic answer's buffers
// emptied and the web answer's left as they were.
constexpr const char* kNoStore = "set 0\nget 0 '' ''\nset web 0\nfind web 0 null\nget web 0 'keep' 'keep'\n";

TEST_F(CredentialModule, WithoutAUsableModuleEveryCallAnswersNoAndTheModuleIsNamedOnce) {
    std::ofstream(dir_.file("not-a-module")) << "not a module\n";
    // The real module with its version text changed in place: a module of another build.
    std::string bytes = ReadAll(BuildFile(kModule));
    const std::string version = std::string(QVR_BUILD_FILE_VERSION) + '\0';
    const size_t at = bytes.find(version);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, version.size(), OtherVersion() + '\0');
    std::ofstream(dir_.file("other-build.so"), std::ios::binary) << bytes;
    const struct {
        const char* Name;
        std::string Module; // copied beside the program under the module's name; empty: none
        std::string Said;   // the one error line, after "ERROR - "
    } cases[] = {
        {"missing", "",
         "Unable to load the credential store module " + Module() +
             ": " + Module() + ": cannot open shared object file: No such file or directory"},
        {"not a shared object", dir_.file("not-a-module"),
         "Unable to load the credential store module " + Module() + ": " + Module() + ": file too short"},
        {"another library", "/lib/x86_64-linux-gnu/libz.so.1",
         "The credential store module " + Module() + " is not of this program's build (no entry, expected " +
             QVR_BUILD_FILE_VERSION + ")"},
        {"another build", dir_.file("other-build.so"),
         "The credential store module " + Module() + " is not of this program's build (" + OtherVersion() +
             ", expected " + QVR_BUILD_FILE_VERSION + ")"},
    };
    for (const auto& c : cases) {
        const HostRun run = RunCopy(c.Module);
        EXPECT_EQ(run.Code, 0) << c.Name << "\n" << run.Text;
        EXPECT_NE(run.Text.find(std::string("module not loaded at the start\n") + kNoStore), std::string::npos)
            << c.Name << "\n" << run.Text;
        const size_t line = run.Text.find("ERROR - ");
        ASSERT_NE(line, std::string::npos) << c.Name << "\n" << run.Text;
        EXPECT_EQ(run.Text.substr(line + 8, run.Text.find('\n', line) - line - 8), c.Said) << c.Name;
        // Said once for the five calls.
        EXPECT_EQ(run.Text.find("ERROR - ", line + 1), std::string::npos) << c.Name << "\n" << run.Text;
    }
}

TEST_F(CredentialModule, TheRealModuleIsLoadedOnTheFirstCallAndAsksTheStore) {
    const HostRun run = RunCopy(BuildFile(kModule));
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_NE(run.Text.find(std::string("module not loaded at the start\n") + kNoStore + "module loaded\n"),
              std::string::npos)
        << run.Text;
    EXPECT_EQ(run.Text.find("ERROR - "), std::string::npos) << run.Text;
}

} // namespace
