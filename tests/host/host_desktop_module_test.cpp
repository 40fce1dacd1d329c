// The host executable's modules. The desktop module: a run without a window loads neither the
// toolkit, nor the browser engine, nor the module; a run that needs a window and cannot load the
// module ends with an error naming the module and why, never a crash. (Windowed runs that load it
// are the desktop tests' own, on a display of theirs.) The proxy script module: loaded only when a
// network's proxy is chosen by a script, and said by name when it cannot be. Nor does a run without a
// window load the secret store's library (the credential store module's, see its own tests) or the
// service manager's library with the cryptography and compression libraries it brings (sleep
// prevention asks the login manager through GIO, which every run has).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/certs/build_info.h"
#include "tests/host/host_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/source_path.h"
#include "tests/support/tls_peer.h"

namespace {

constexpr const char* kModule = "quarvelon-host-desktop.so";
constexpr const char* kProxyModule = "quarvelon-host-proxy-script.so";
constexpr const char* kCredentialModule = "quarvelon-host-credentials.so";

class HostDesktopModule : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.Write("app.yaml", "name: \"desktop-module-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n");
        folder_.Write("wf.yaml", "apply: {type: Log, message: \"ran\"}\n");
        folder_.Write("main.json", "{\"windows\": []}\n");
    }

    // A copy of the executable alone in a folder of its own, with `module` (if any) beside it under
    // the name `as`.
    std::string CopyAlone(const std::string& module, const char* as = kModule) const {
        const std::string folder = folder_.Dir() + "/program";
        mkdir(folder.c_str(), 0700);
        const std::string program = folder + "/quarvelon-host";
        std::string command = "cp '" + std::string(HOST_PROGRAM) + "' '" + program + "'";
        if (!module.empty()) command += " && cp '" + module + "' '" + folder + "/" + as + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return program;
    }

    // Every shared object the dynamic loader opened for the run, from its own record of them.
    std::string LoadedObjects(const std::vector<std::string>& args, const std::vector<std::string>& more = {}) const {
        const std::string record = folder_.Dir() + "/loaded";
        std::vector<std::string> env = Env(more);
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

    std::vector<std::string> Env(const std::vector<std::string>& more) const {
        std::vector<std::string> env = folder_.Env();
        env.insert(env.end(), more.begin(), more.end());
        return env;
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
                                "libgdk_pixbuf-2.0.so", "libgstreamer-1.0.so", "libsecret-1.so", kModule, kProxyModule,
                                kCredentialModule})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " was loaded";
#ifndef __SANITIZE_ADDRESS__
    // The checking build links the script engine for its leak checker (see the build), and with it
    // the system's journal library and the cryptography and compression libraries below them.
    for (const char* library : {"libjavascriptcoregtk", "libicuuc.so", "libsystemd.so", "libgcrypt.so", "liblz4.so",
                                "libzstd.so"})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " was loaded";
#endif
}

TEST_F(HostDesktopModule, AWindowlessRunWithoutTheModuleStillRuns) {
    const HostRun run = RunHost({CopyAlone(""), "--skin=" + folder_.Skin(), "--wfselfupdate"}, folder_.Env());
    EXPECT_EQ(run.Code, 0) << run.Text;
    EXPECT_EQ(run.Text.find(kModule), std::string::npos) << run.Text;
    EXPECT_EQ(run.Text.find(kProxyModule), std::string::npos) << run.Text;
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

// A peer on 127.0.0.1 that serves the proxy script at /wpad.dat and answers a file's request by
// how it came: "proxied" through it as a proxy (the absolute URL), "direct" otherwise.
constexpr char kProxyPeer[] = R"PY(
import http.server, sys
port = int(sys.argv[1])
script = 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }' % port
class Peer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/wpad.dat': body = script
        elif self.path.startswith('http://'): body = 'proxied'
        else: body = 'direct'
        body = body.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print(self.path, flush=True)
# The file's own address is 127.0.0.2: the web client never puts 127.0.0.1 behind a proxy.
import threading
far = http.server.ThreadingHTTPServer(('127.0.0.2', port), Peer)
threading.Thread(target=far.serve_forever, daemon=True).start()
http.server.ThreadingHTTPServer(('127.0.0.1', port), Peer).serve_forever()
)PY";

// The desktop's settings (a keyfile in the private config home) naming the peer's script, and a
// workflow downloading a file of the peer.
class HostProxyScriptModule : public HostDesktopModule {
  protected:
    void SetUp() override {
        HostDesktopModule::SetUp();
        std::ofstream(folder_.Dir() + "/peer.py") << kProxyPeer;
        peer_ = std::make_unique<TlsServer>(folder_.Dir(),
                                            std::vector<std::string>{"/usr/bin/python3", folder_.Dir() + "/peer.py", "{port}"});
        ASSERT_TRUE(peer_->Running());
        const std::string origin = "http://127.0.0.1:" + std::to_string(peer_->Port());
        folder_.Write("app.yaml", "name: \"desktop-module-test\"\nselfUpdateWorkflow: \"wf.yaml\"\n"
                                  "hostnameWhitelist: \"127.0.0.2\"\n");
        for (const char* folder : {"/config", "/config/glib-2.0", "/config/glib-2.0/settings"})
            mkdir((folder_.Dir() + folder).c_str(), 0700);
        std::ofstream(folder_.Dir() + "/config/glib-2.0/settings/keyfile")
            << "[system/proxy]\nmode='auto'\nautoconfig-url='" << origin << "/wpad.dat'\nignore-hosts=@as []\n";
        folder_.Write("wf.yaml", "apply: {type: Download, url: \"http://127.0.0.2:" + std::to_string(peer_->Port()) +
                                     "/file.txt\", outputPath: \"" +
                                     Output() + "\"}\n");
    }
    std::string Output() const { return folder_.Dir() + "/file.txt"; }
    // This build's version with its last character changed: the same length.
    static std::string OtherVersion() {
        std::string other = QVR_BUILD_FILE_VERSION;
        other.back() = other.back() == 'x' ? 'y' : 'x';
        return other;
    }
    std::string Downloaded() const {
        std::ifstream in(Output());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ScopedEnv noProxy_{{"http_proxy", nullptr}, {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                       {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr}, {"ALL_PROXY", nullptr},
                       {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
    const std::vector<std::string> settings_{"GSETTINGS_BACKEND=keyfile"};
    std::unique_ptr<TlsServer> peer_;
};

TEST_F(HostProxyScriptModule, AScriptIsRunByTheModuleLoadedOnItsFirstUse) {
    // The leak checker's stop of every thread at the exit faults on the engine's threads; leaks of
    // the host's own code are the other rows'.
    const std::string sanitizer = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0";
    const ScopedEnv noLeakCheck{{"ASAN_OPTIONS", sanitizer.c_str()}};
    const std::string loaded = LoadedObjects({HOST_PROGRAM, "--skin=" + folder_.Skin(), "--wfselfupdate"}, settings_);
    EXPECT_EQ(Downloaded(), "proxied") << peer_->Output();
    EXPECT_NE(loaded.find(kProxyModule), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find(kModule), std::string::npos) << loaded;
}

TEST_F(HostProxyScriptModule, AScriptWithoutAUsableModuleIsAnErrorNamingIt) {
    const struct {
        const char* Name;
        std::string Module; // copied beside the program under the module's name; empty: none
        std::string Reason;
    } cases[] = {
        {"missing", "", "cannot open shared object file: No such file or directory"},
        {"not a shared object", folder_.Dir() + "/not-a-module", "file too short"},
        {"another library", "/lib/x86_64-linux-gnu/libz.so.1", "is not of this program's build (no entry"},
        {"another build", folder_.Dir() + "/other-build.so",
         std::string("is not of this program's build (") + OtherVersion() + ", expected " + QVR_BUILD_FILE_VERSION + ")"},
    };
    std::ofstream(folder_.Dir() + "/not-a-module") << "not a module\n";
    // The real module with its version text changed in place: a module of another build.
    std::ifstream in(std::string(HOST_PROGRAM).substr(0, std::string(HOST_PROGRAM).rfind('/') + 1) + kProxyModule);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string version = std::string(QVR_BUILD_FILE_VERSION) + '\0';
    const size_t at = bytes.find(version);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, version.size(), OtherVersion() + '\0');
    std::ofstream(folder_.Dir() + "/other-build.so") << bytes;
    for (const auto& c : cases) {
        const std::string program = CopyAlone(c.Module, kProxyModule);
        const std::string module = folder_.Dir() + "/program/" + kProxyModule;
        const HostRun run = RunHost({program, "--skin=" + folder_.Skin(), "--wfselfupdate"}, Env(settings_));
        // The script's use ends there: the system's settings (no proxy) answer, as for a script that throws.
        EXPECT_EQ(run.Code, 0) << c.Name << "\n" << run.Text;
        EXPECT_EQ(Downloaded(), "direct") << c.Name << "\n" << peer_->Output();
        const size_t line = run.Text.find("ERROR - ");
        ASSERT_NE(line, std::string::npos) << c.Name << "\n" << run.Text;
        const std::string said = run.Text.substr(line, run.Text.find('\n', line) - line);
        EXPECT_NE(said.find("proxy script module " + module), std::string::npos) << c.Name << "\n" << run.Text;
        EXPECT_NE(said.find(c.Reason), std::string::npos) << c.Name << "\n" << run.Text;
        std::remove(module.c_str());
        std::remove(Output().c_str());
    }
}

} // namespace
