// A check's read of the installed manifest taken over by the sync after it: only while the file is
// the one read, unchanged in identity, size and times, and only by the same repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "repository/repository.h"
#include "tests/repository/repository_test_support.h"

namespace {

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetNetEnvironment);

class RepositoryHandOverTest : public RepositoryFixture {
  protected:
    std::string LocalId() {
        char id[REPOSITORY_REMOTE_ID_SIZE] = {};
        Repository_GetLocalId(repo, id, (int32_t)sizeof(id));
        return id;
    }
};

TEST_F(RepositoryHandOverTest, TheSyncTakesTheChecksManifestOnlyWhileTheFileIsUnchanged) {
    const std::string manifest = "state/local.json";
    const struct Row {
        const char* name;
        std::string before; // run before the check, as it reads the manifest
        std::string between; // run between the check and the sync
        const char* sync;    // the sync's repository name
        bool handed;         // the check kept its read
        bool taken;          // the sync took it
        const char* localId; // the installed id the sync's refresh finds
    } rows[] = {
        {"unchanged", "", "", "game", true, true, "v"},
        {"touched", "", "touch -m " + Root() + "/" + manifest, "game", true, false, "v"},
        // The same size and modification time, other bytes: only the change time tells.
        {"rewritten, its time put back", "",
         "touch -r " + Root() + "/" + manifest + " " + Root() + "/time && cp " + Root() + "/other.json " + Root() +
             "/" + manifest + " && touch -m -r " + Root() + "/time " + Root() + "/" + manifest,
         "game", true, false, "w"},
        {"rewritten in place", "", "cp " + Root() + "/other.json " + Root() + "/" + manifest, "game", true, false, "w"},
        {"replaced", "",
         "cp " + Root() + "/other.json " + Root() + "/new.json && mv " + Root() + "/new.json " + Root() + "/" +
             manifest,
         "game", true, false, "w"},
        {"another repository", "", "", "other", true, false, "v"},
        // Times ahead of the clock cannot vouch for the bytes.
        {"dated ahead", "touch -m -d '+1 hour' " + Root() + "/" + manifest, "", "game", false, false, "v"},
    };
    Version("v", {{"a.bin", Content(300, 1)}, {"b/c.bin", Content(70, 2)}});
    WriteManifest(Root() + "/remote", "w", Root() + "/other.json", {}, pieceSize);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        repositoryName = "game";
        Shell("rm -rf " + Root() + "/local " + Root() + "/state");
        NewRepository();
        Configure(manifest);
        ASSERT_TRUE(Run(REPOSITORY_ACTION_SYNC)) << printed.Text;
        ASSERT_EQ(Errors(), 0u) << printed.Text;
        // A change younger than the file clock's tick is not taken on trust: the install settles.
        usleep(200000);
        if (!row.before.empty()) {
            ASSERT_EQ(Shell(row.before), 0);
        }

        NewRepository();
        Configure(manifest);
        ASSERT_TRUE(Refreshed(0)) << printed.Text;
        EXPECT_EQ(Repository_HandOverInstalled(repo), row.handed ? 1 : 0);
        if (!row.between.empty()) {
            ASSERT_EQ(Shell(row.between), 0);
            usleep(200000);
        }

        repositoryName = row.sync;
        NewRepository();
        printed.Text.clear();
        Configure(manifest);
        ASSERT_TRUE(Refreshed(1)) << printed.Text;
        EXPECT_EQ(printed.Text.find("Local metafile taken from the check before (" + Root() + "/" + manifest + ")") !=
                      std::string::npos,
                  row.taken)
            << printed.Text;
        EXPECT_EQ(LocalId(), row.localId);
        Repository_SetSync(repo, 1);
        ASSERT_TRUE(Pump([&] { return !(Actions() & REPOSITORY_ACTION_SYNC) && !(State() & REPOSITORY_STATEFLAG_ALIVE); }));
        EXPECT_EQ(Errors(), 0u) << printed.Text;
        EXPECT_TRUE(Same());
    }
}

} // namespace
