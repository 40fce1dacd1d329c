// Where the build's programs and the test's own sources lie, as absolute paths, found at run time.
// Nothing of the build's folder is compiled in: a compiler cache keyed without that folder then
// serves a build of the same sources in another folder (a fresh clone), and such a cache has the
// compiler write __FILE__ relative to the build folder, where every program of the build lies.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

// The build folder: the folder of the running program, which every program of the build shares.
inline const std::string& BuildFolder() {
    static const std::string folder = [] {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        const std::string path(self, n > 0 ? (size_t)n : 0);
        return path.substr(0, path.rfind('/'));
    }();
    return folder;
}

// A program or module the build made, by its file name; the text lives as long as the program.
inline const char* BuildFile(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> paths;
    std::lock_guard<std::mutex> lock(mutex);
    return paths.try_emplace(name, BuildFolder() + "/" + name).first->second.c_str();
}

// A source file named by __FILE__. Taken once, before any test changes folder: the tests run from the
// build folder, and a suite run again from another folder finds nothing there (its "data missing"
// run).
inline std::string SourcePath(std::string file) {
    if (file.empty() || file[0] == '/') return file;
    static const std::string base = [] {
        char buffer[4096];
        return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string(".");
    }();
    return base + "/" + file;
}

// The folder holding core/, tests/ and the rest of this tree, without a trailing '/', wherever the
// test runs from.
inline std::string SourceTree() {
    const std::string here = __FILE__;
    const std::string file = here[0] == '/' ? here : BuildFolder() + "/" + here;
    return file.substr(0, file.rfind("/tests/support/"));
}

// The build's programs and the source tree under the names the tests use.
#define HOST_PROGRAM BuildFile("quarvelon-host")
#define HOST_TEST_PROGRAM BuildFile("host_test_program")
#define HOST_BENCH_PROGRAM BuildFile("host_bench_program")
#define HOST_START_PROGRAM BuildFile("quarvelon-host")
#define HOST_LIBRARIES_PROGRAM BuildFile("host_libraries_only")
#define HOST_PAINT_PROGRAM BuildFile("quarvelon-host")
#define BARE_WEBKIT_PROGRAM BuildFile("bare_webkit_window")
#define CRASH_HOST_PROGRAM BuildFile("crash_host_program")
#define SKIN_APP_HOST_PROGRAM BuildFile("skin_app_host_program")
#define WORKFLOW_HOST_PROGRAM BuildFile("workflow_host_program")
#define INTEROP_PLUGIN_DIR BuildFolder()
#define QVR_LIBRARY_DIR BuildFolder()
#define HOST_SOURCE_DIR SourceTree()
#define QVR_SOURCE_DIR SourceTree()
#define FIRST_PAINT_SKIN (SourceTree() + "/bench/first_paint_skin")
