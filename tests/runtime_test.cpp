// build_drive: sign-in joined to the Drive client.
#include <gtest/gtest.h>

#if __has_include("support/emulator_fixture.h")

#include "auth/oauth_credentials.h"
#include "core/constants.h"
#include "core/errors.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk {
namespace {

AppConfig config_in(const testing::TestHome& home, testing::EmulatorFixture& drive) {
    AppConfig config;
    config.credentials_path = home.path("credentials.json").string();
    drive.write_client_file(config.credentials_path);
    config.chunk_size_mb = 2;
    return config;
}

TEST(BuildDrive, SignsInSilentlyFromTheSavedAuthorisationAndReachesDrive) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    const auto config = config_in(home, drive);
    build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));

    const auto client = build_drive(config, false, false);
    EXPECT_EQ(client->chunk_size(), 2 * 1048576);
    EXPECT_EQ(client->account_info().at("email"), "ana@example.com");
    // An access token that Drive stops accepting is renewed with the refresh token.
    drive->expire_access_tokens();
    EXPECT_EQ(client->account_info().at("name"), "Ana Souza");
}

TEST(BuildDrive, WithoutASavedAuthorisationSilentSignInFails) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    EXPECT_THROW(build_drive(config_in(home, drive), false, false), AuthenticationRequired);
}

}  // namespace
}  // namespace pelk

#endif
