// The host executable's desktop module: a run without a window loads neither the toolkit, nor the
// browser engine, nor the module; a run that needs a window and cannot load the module ends with an
// error naming the module and why, never a crash. (Windowed runs that load it are the desktop
// tests' own, on a display of theirs.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/source_path.h"

namespace {

constexpr const char* kModule = "quarvelon-host-desktop.so";

class HostDesktopModule : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.Write("app.yaml", "name: \"desktop-module-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        folder_.Write("wf.yaml", "apply: {type: Log, message: \"ran\"}\n");
        folder_.Write("main.json", "{\"windows\": []}\n");
    }

    // A copy of the executable alone in a folder of its own, with `module` (if any) beside it under
    // the module's name.
    std::string CopyAlone(const std::string& module) const {
        const std::string folder = folder_.Dir() + "/program";
        mkdir(folder.c_str(), 0700);
        const std::string program = folder + "/quarvelon-host";
        std::string command = "cp '" + std::string(HOST_PROGRAM) + "' '" + program + "'";
        if (!module.empty()) command += " && cp '" + module + "' '" + folder + "/" + kModule + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return program;
    }

    // Every shared object the dynamic loader opened for the run, from its own record of them.
    std::string LoadedObjects(const std::vector<std::string>& args) const {
        const std::string record = folder_.Dir() + "/loaded";
        std::vector<std::string> env = folder_.Env();
        env.push_back("LD_DEBUG=files");
        env.push_back("LD_DEBUG_OUTPUT=" + record);
        const HostRun run = RunHost(args, env);
        EXPECT_EQ(run.Code, 0) << run.Text;
        std::string text;
        DIR* dir = opendir(folder_.Dir().c_str());
        for (dirent* entry; dir && (entry = readdir(dir));)
            if (std::string(entry->d_name).rfind("loaded.", 0) == 0) {
                std::ifstream in(folder_.Dir() + "/" + entry->d_name);
                text += std::string(std::istreambuf_iterator<char>(in), {});
            }
        if (dir) closedir(dir);
        return text;
    }

    // No display anywhere in the environment the program inherits.
    ScopedEnv noDisplay_{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"WAYLAND_SOCKET", nullptr},
                         {"GDK_BACKEND", nullptr}};
    HostFolder folder_;
};

TEST_F(HostDesktopModule, AWindowlessRunLoadsNoToolkitNoEngineAndNoModule) {
    const std::string loaded = LoadedObjects({HOST_PROGRAM, "--skin=" + folder_.Skin(), "--wfselfupdate"});
    ASSERT_NE(loaded.find("file=libglib-2.0.so"), std::string::npos) << "no record of the loader:\n" << loaded;
    for (const char* library : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libnotify.so",
                                "libgdk_pixbuf-2.0.so", "libgstreamer-1.0.so", kModule})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " was loaded";
}

TEST_F(HostDesktopModule, AWindowlessRunWithoutTheModuleStillRuns) {
    const HostRun run = RunHost({CopyAlone(""), "--skin=" + folder_.Skin(), "--wfselfupdate"}, folder_.Env());
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_EQ(run.Text.find(kModule), std::string::npos) << run.Text;
}

TEST_F(HostDesktopModule, AWindowWithoutAUsableModuleIsAnErrorNamingIt) {
    const struct {
        const char* Name;
        std::string Module; // copied beside the program under the module's name; empty: none
        std::string Reason;
    } cases[] = {
        {"missing", "", "cannot open shared object file: No such file or directory"},
        {"not a shared object", folder_.Skin() + "/app.yaml", "file too short"},
        {"another library", "/lib/x86_64-linux-gnu/libz.so.1", "is not of this program's build (no entry"},
    };
    for (const auto& c : cases) {
        const std::string program = CopyAlone(c.Module);
        const std::string module = folder_.Dir() + "/program/" + kModule;
        const HostRun run = RunHost({program, "--skin=" + folder_.Skin()}, folder_.Env());
        EXPECT_EQ(run.Code, 1) << c.Name << "\n" << run.Text;
        const size_t named = run.Text.find("ERROR - ");
        EXPECT_NE(run.Text.find(module), std::string::npos) << c.Name << "\n" << run.Text;
        EXPECT_NE(run.Text.find(c.Reason), std::string::npos) << c.Name << "\n" << run.Text;
        EXPECT_NE(named, std::string::npos) << c.Name << "\n" << run.Text;
        std::remove(module.c_str());
    }
}

} // namespace
