// Google sign-in end to end against the Drive + OAuth emulator on loopback.
#if defined(PELK_HAVE_EMULATOR) && __has_include("support/emulator_fixture.h")

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "auth/credentials_token_source.h"
#include "auth/google_authenticator.h"
#include "auth/secure_store.h"
#include "core/constants.h"
#include "core/errors.h"
#include "drive/google_drive_client.h"
#include "support/emulator_fixture.h"
#include "support/expect_message.h"
#include "support/test_home.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using testing::expect_failure;
using testing::read_file;

// Members are built in the order written, so home exists before the two paths taken from it, and
// it is torn down last, after the emulator.
class GoogleSignInEmulatorTest : public ::testing::Test {
protected:
    testing::TestHome home;
    testing::EmulatorFixture drive;
    std::filesystem::path client_file = home.path("config/credentials.json");
    std::filesystem::path token_file = home.path("config/token.json");

    void SetUp() override { drive.write_client_file(client_file); }

    // Each call builds a new authenticator, so what one step leaves for the next travels through
    // token_file and the emulator, not through members of the object. That is what lets a second
    // auth() stand for a later start of the application.
    GoogleAuthenticator auth() { return GoogleAuthenticator(client_file, token_file, {drive.browser(), nullptr}); }

    // Goes through unprotect_bytes before parsing, so it works only on a file saved under this
    // user's protection; anything else throws and fails the test.
    nlohmann::json saved_json() { return nlohmann::json::parse(unprotect_bytes(read_file(token_file))); }

    // A saved authorisation from the emulator whose access token has expired.
    Credentials save_expired_authorisation() {
        // An expiry one hour in the past makes the access token stale from the start, while the
        // refresh token in the same credentials can still be used.
        const Credentials c = drive.credentials(Credentials::Clock::now() - 1h);
        auth()._save(c);
        return c;
    }
};

TEST_F(GoogleSignInEmulatorTest, BrowserSignInEndToEndThenSilentRestore) {
    const Credentials signed_in = auth().authenticate();
    EXPECT_TRUE(signed_in.valid());
    EXPECT_FALSE(signed_in.refresh_token.empty());
    EXPECT_FALSE(signed_in.id_token.empty());
    EXPECT_TRUE(signed_in.has_scopes(SCOPES));
    EXPECT_EQ(signed_in.client_id, drive_emulator::DEFAULT_CLIENT_ID);

    const auto visits = drive.browser_results();
    // ASSERT, not EXPECT, because the next line indexes visits[0] and must not run on an empty
    // list.
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 200) << visits[0].error;
    const auto request = drive->last_authorization_request();
    EXPECT_EQ(request.at("prompt"), "select_account");
    EXPECT_EQ(request.at("access_type"), "offline");
    EXPECT_EQ(request.at("code_challenge_method"), "S256");

    // Saved protected, with the ID token and the save time.
    ASSERT_TRUE(std::filesystem::exists(token_file));
    // The length 9 is given because the tag ends in a NUL byte. Built without it, the string would
    // stop after eight characters and never equal the nine read from the file.
    EXPECT_EQ(read_file(token_file).substr(0, 9), std::string("PELKSEC2\0", 9));
    const auto saved = saved_json();
    EXPECT_EQ(saved["refresh_token"], signed_in.refresh_token);
    EXPECT_EQ(saved["id_token"], signed_in.id_token);

    // The access token works against Drive.
    GoogleDriveClient client(std::make_shared<CredentialsTokenSource>(signed_in));
    EXPECT_EQ(client.account_info().at("email"), "ana@example.com");

    // A later silent restore opens no browser and leaves the file as it is.
    const std::string before = read_file(token_file);
    const Credentials restored = auth().authenticate(false, false);
    EXPECT_EQ(restored.token, signed_in.token);
    // The count is still the one visit of the first sign-in, so the restore added none.
    EXPECT_EQ(drive.browser_results().size(), 1u);
    EXPECT_EQ(read_file(token_file), before);
    EXPECT_TRUE(auth().is_connected());
}

TEST_F(GoogleSignInEmulatorTest, ForceAsksForConsentAndReplacesTheSavedAuthorisation) {
    const Credentials first = auth().authenticate();
    const Credentials second = auth().authenticate(true, true);
    // The ordinary sign-in asks with select_account, as the test above checks; only the forced one
    // has to ask with consent.
    EXPECT_EQ(drive->last_authorization_request().at("prompt"), "consent");
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(saved_json()["token"], second.token);
}

TEST_F(GoogleSignInEmulatorTest, ExpiredAccessTokenIsRefreshedAndTheFileRewritten) {
    const Credentials old = save_expired_authorisation();
    // Read before the refresh, because the refresh rewrites the file. The comparison further down
    // passes only if the stamp tells apart two saves made moments from each other.
    const std::string saved_at = saved_json()["pelk_saved_at"];
    drive->expire_access_tokens();

    const Credentials renewed = auth().authenticate(false, false);
    EXPECT_NE(renewed.token, old.token);
    EXPECT_TRUE(renewed.valid());
    EXPECT_EQ(renewed.refresh_token, old.refresh_token);
    // Empty rather than one visit: the authorisation was written by the helper, so no browser was
    // needed at any point of this test.
    EXPECT_TRUE(drive.browser_results().empty());
    const auto saved = saved_json();
    EXPECT_EQ(saved["token"], renewed.token);
    EXPECT_NE(saved["pelk_saved_at"], saved_at);
    GoogleDriveClient client(std::make_shared<CredentialsTokenSource>(renewed));
    EXPECT_EQ(client.account_info().at("name"), "Ana Souza");
}

TEST_F(GoogleSignInEmulatorTest, RevokedGrantIsSetAsideAsExpired) {
    const Credentials old = save_expired_authorisation();
    // Must be the same refresh token the helper saved, since that is the one the refresh will
    // present.
    drive->revoke_refresh_token(old.refresh_token);
    expect_failure([&] { auth().authenticate(false, false); },
                   "A sessão do Google expirou ou foi revogada. Conecte a conta novamente.");
    EXPECT_FALSE(std::filesystem::exists(token_file));
    bool set_aside = false;
    // The backup's name holds digits that vary from run to run, so the folder is searched by
    // pattern. regex_match needs the whole name to fit: eight digits, an underscore and six digits
    // between the fixed parts.
    for (const auto& e : std::filesystem::directory_iterator(token_file.parent_path()))
        set_aside |= std::regex_match(e.path().filename().string(), std::regex(R"(token\.expirado\.\d{8}_\d{6}\.bak)"));
    EXPECT_TRUE(set_aside);
    EXPECT_FALSE(auth().is_connected());
}

TEST_F(GoogleSignInEmulatorTest, RefreshThatCannotReachGooglePassesThroughAndKeepsTheFile) {
    save_expired_authorisation();
    const std::string before = read_file(token_file);
    drive_emulator::FaultRule drop;
    drop.method = "POST";
    drop.path = "^/token$";
    drop.drop_after_bytes = 0;
    // The rule has to outlast one request, or a retry of the refresh could succeed and the test
    // would no longer see a network failure.
    drop.times = -1;
    drive->add_fault(drop);
    try {
        auth().authenticate(false, false);
        FAIL() << "signed in without reaching Google";
    } catch (const AuthenticationRequired& e) {
        // Handlers are tried in order, so this one stands before the general PelkError; placed
        // after it, a wrongly classified failure could be accepted there.
        FAIL() << "a network failure was taken for a refused authorisation: " << e.what();
    } catch (const PelkError& e) {
        // Google refresh tokens begin with 1//, so finding that text would mean the error message
        // carries the token.
        EXPECT_EQ(std::string(e.what()).find("1//"), std::string::npos);
    }
    // Unlike a revoked grant, a failed connection says nothing about the authorisation, so the
    // file must stay byte for byte and serve the next attempt.
    EXPECT_EQ(read_file(token_file), before);
}

TEST_F(GoogleSignInEmulatorTest, RefusedOrPartialConsentSavesNothing) {
    drive->set_consent(drive_emulator::Consent::Deny);
    expect_failure([&] { auth().authenticate(); }, "O acesso à conta Google não foi autorizado.");
    EXPECT_FALSE(std::filesystem::exists(token_file));

    // Approval has to be restored first; otherwise the second attempt would fail on the refusal
    // and never reach the check of granted scopes.
    drive->set_consent(drive_emulator::Consent::Approve);
    drive->set_withheld_scopes({drive_emulator::DRIVE_SCOPE});
    expect_failure([&] { auth().authenticate(); },
                   "O Google não concedeu todas as permissões necessárias. Conecte a conta novamente e permita o "
                   "acesso ao Google Drive.");
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

}  // namespace
}  // namespace pelk

#endif
