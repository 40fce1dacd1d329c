// The storage's state folder of a test program: one of its own, made as the program starts and
// removed as it ends, so that no run reads another's records and nothing is left in the user's own
// state folder. The records' paths, found by the identity of what they are for.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "repository/linux/storage_file_os.h"
#include "repository/storage_state.h"

struct TestStateFolder {
    std::string Path;
    pid_t Owner = getpid();
    bool Made = false;
    TestStateFolder() {
        // A child the program starts of itself (a run to be killed) keeps its parent's, so that
        // the parent's next run finds what the child left.
        if (const char* inherited = getenv("QVR_TEST_STATE_FOLDER")) {
            Path = inherited;
        } else {
            char made[] = "/tmp/qvr-state-XXXXXX";
            if (mkdtemp(made)) Path = made, Made = true;
            setenv("QVR_TEST_STATE_FOLDER", Path.c_str(), 1);
        }
        StorageFileOS_SetStateFolder(Path.c_str());
    }
    ~TestStateFolder() {
        std::error_code ignored;
        // A forked child that ends leaves the parent's folder alone.
        if (Made && getpid() == Owner) std::filesystem::remove_all(Path, ignored);
    }
};
inline TestStateFolder g_testStateFolder;

// The record of `path` (as the storage or the repository holds it) with its suffix.
inline std::string StateRecordPath(const std::string& path, const char* suffix) {
    char name[96] = "", full[4096] = "";
    StorageState_Name(path.c_str(), suffix, name, (int32_t)sizeof(name));
    StorageState_Path(name, full, (int32_t)sizeof(full));
    return full;
}
// The record of copies of the installation folder `local` (no '/' at its end).
inline std::string CopiesRecordOf(const std::string& local) {
    return StateRecordPath(local + "/", ".copies");
}
// The repository's status record of the manifest at `manifest`.
inline std::string StateRecordOf(const std::string& manifest) {
    return StateRecordPath(manifest, ".state");
}
// The first entry of a record of copies of the installation folder `local`: its identity.
inline std::string CopiesRecordHead(const std::string& local) {
    const int fd = open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char identity[STORAGE_STATE_IDENTITY_SIZE] = "";
    if (fd >= 0) StorageState_Identity(fd, identity, (int32_t)sizeof(identity));
    if (fd >= 0) close(fd);
    return std::string(identity) + '\0';
}
// Whether the record of copies at `path` names nothing: there is none, or it holds the folder's
// identity alone, as a completed run leaves it.
inline bool RecordNamesNothing(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, (size_t)got);
    close(fd);
    return !bytes.empty() && bytes.find('\0') == bytes.size() - 1;
}
