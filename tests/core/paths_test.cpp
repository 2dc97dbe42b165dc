/*
 * Checks where the program keeps its configuration, data, logs and resources by pointing
 * environment variables into a TestHome tree and then asking the path functions. Each test builds
 * its TestHome first, since the expected paths lie under it. Variables are changed before the call
 * under test, so the answers must follow the environment as it is at call time and not a value
 * remembered from an earlier test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "core/paths.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;

TEST(Paths, XdgDirectoriesAreCreatedWithTheirFiles) {
    pelk::testing::TestHome home;
    EXPECT_EQ(config_dir(), home.path("home/.config/Pelk Drive"));
    EXPECT_EQ(data_dir(), home.path("home/.local/share/Pelk Drive"));
    EXPECT_EQ(log_dir(), home.path("home/.local/state/Pelk Drive/log"));
    for (const auto& d : {config_dir(), data_dir(), log_dir()}) EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(config_file(), config_dir() / "config.json");
    EXPECT_EQ(token_file(), config_dir() / "token.json");
    EXPECT_EQ(account_cache_file(), config_dir() / "account_cache.bin");
    EXPECT_EQ(database_file(), data_dir() / "pelk_drive.db");
    EXPECT_EQ(lock_file(), data_dir() / "pelk_drive.lock");
}

// They hold the token and the key that decrypts it: the owner's alone,
// whatever the umask.
TEST(Paths, OwnFoldersAreCreatedForTheOwnerAlone) {
    pelk::testing::TestHome home;
    // With no umask bits to strip permissions, a folder made with the default mode would end up
    // open to everyone, so owner_all can only come from the mode the code asks for.
    const mode_t saved = ::umask(0);
    ::setenv("XDG_STATE_HOME", home.path("new/state").c_str(), 1);
    // The calls run while the umask is still 0. The state folder itself is listed because
    // log_dir() has to create that parent too.
    const fs::path dirs[] = {config_dir(), data_dir(), log_dir(), home.path("new/state")};
    ::umask(saved);
    for (const auto& d : dirs) EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
}

TEST(Paths, UnsetOrRelativeXdgFallsBackToHome) {
    pelk::testing::TestHome home;
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(config_dir(), home.path("home/.config/Pelk Drive"));
    EXPECT_EQ(data_dir(), home.path("home/.local/share/Pelk Drive"));
}

TEST(Paths, UncreatableDirectoryFailsWithTheSystemError) {
    pelk::testing::TestHome home;
    // A regular file stands where the parent folder should be, so nothing can be created below it.
    pelk::testing::write_file(home.path("blocker"), "file, not folder");
    ::setenv("XDG_DATA_HOME", home.path("blocker").c_str(), 1);
    EXPECT_THROW(data_dir(), fs::filesystem_error);
}

TEST(Paths, DefaultCredentialsPreferTheResourceFile) {
    pelk::testing::TestHome home;
    ::setenv("PELKDRIVE_APP_ROOT", home.path("app").c_str(), 1);
    EXPECT_EQ(application_root(), home.path("app"));
    EXPECT_EQ(icon_file(), home.path("app/resources/pelk-drive.ico"));
    EXPECT_EQ(default_credentials_file(), config_dir() / "credentials.json");
    pelk::testing::write_file(home.path("app/resources/google_credentials.json"), "{}");
    // The same call gave the config path a moment ago; the file's existence is looked up on each
    // call.
    EXPECT_EQ(default_credentials_file(), home.path("app/resources/google_credentials.json"));
    ::unsetenv("PELKDRIVE_APP_ROOT");
}

TEST(Paths, ExpandUser) {
    pelk::testing::TestHome home;
    EXPECT_EQ(expand_user("~"), home.path("home"));
    EXPECT_EQ(expand_user("~/Drive/x"), home.path("home/Drive/x"));
    EXPECT_EQ(expand_user("/abs/~x"), fs::path("/abs/~x"));
    // An unknown user leaves the path unchanged instead of failing.
    EXPECT_EQ(expand_user("~no_such_user_pelk/x"), fs::path("~no_such_user_pelk/x"));
}
