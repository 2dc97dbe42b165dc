/*
 * Exercises GoogleAuthenticator on real files in a test home: the client file checks, the
 * protected token file, the silent sign-in, the browser sign-in with its local listener, and
 * disconnecting. A typical test writes the files, builds an authenticator, and compares the
 * returned credentials or the message with what is left on disk. The browser is replaced by a
 * callback that throws, so the sign-in stops once its address is known, or that sends the listener
 * the requests a redirect would. A fake transport answers the code exchange.
 */
#include "auth/google_authenticator.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth/secure_store.h"
#include "drive/http_transport.h"
#include "core/constants.h"
#include "core/errors.h"
#include "support/expect_message.h"
#include "support/no_secret_service.h"
#include "support/test_home.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using testing::expect_failure;
using testing::read_file;
using testing::write_file;

constexpr const char* CLIENT_ID = "123456789012-pelk.apps.googleusercontent.com";

// The client ID is a parameter so that a test can change the client under a token already saved.
// The default matches the one in sample_credentials().
std::string client_file_json(const std::string& client_id = CLIENT_ID) {
    return R"({"installed":{"client_id":")" + client_id +
           R"(","project_id":"pelk-test","auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
           R"("token_uri":"https://oauth2.googleapis.com/token",)"
           R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
           R"("client_secret":"GOCSPX-segredo","redirect_uris":["http://localhost"]}})";
}

// A complete authorisation: it carries every entry of SCOPES and the client ID of the default
// client file, so a saved copy serves as it is and a test can spoil one property at a time. An
// expired one keeps its refresh token and therefore still counts as connected.
Credentials sample_credentials(bool expired = false) {
    Credentials c;
    c.token = "ya29.acesso";
    c.expiry = Credentials::Clock::now() + (expired ? -1h : 1h);
    c.refresh_token = "1//renovacao";
    c.client_id = CLIENT_ID;
    c.client_secret = "GOCSPX-segredo";
    c.scopes.assign(SCOPES.begin(), SCOPES.end());
    c.id_token = "eyJ.id.token";
    return c;
}

// Stands in for the browser: records the address and stops the sign-in there.
struct BrowserNotOpened {};
// The list is shared by pointer with each opener handed out, so addresses from several
// authenticators gather in one place and the count covers the whole test.
struct RecordingBrowser {
    std::shared_ptr<std::vector<std::string>> urls = std::make_shared<std::vector<std::string>>();
    BrowserOpener opener() {
        auto list = urls;
        return [list](const std::string& url) {
            list->push_back(url);
            // The thrown type is not a PelkError, so reaching the browser cannot be mistaken for
            // one of the sign-in's own failures.
            throw BrowserNotOpened{};
        };
    }
};

// Returns the value still percent-encoded. A missing parameter gives "<absent>", which differs
// from one present but empty. The leading [?&] and the "=" right after the name keep "code" from
// matching "code_challenge=".
std::string query_param(const std::string& url, const std::string& name) {
    std::smatch m;
    const std::regex re("[?&]" + name + "=([^&]*)");
    if (!std::regex_search(url, m, re)) return "<absent>";
    return m[1];
}

std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir, const std::string& reason) {
    std::vector<std::filesystem::path> out;
    const std::regex name("token\\." + reason + "\\.[0-9]{8}_[0-9]{6}\\.bak");
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
    return out;
}

class GoogleAuthenticatorTest : public ::testing::Test {
protected:
    // The order of these members matters: dir is built from home and both file paths from dir, and
    // C++ initialises members in the order of their declaration.
    testing::TestHome home;
    std::filesystem::path dir = home.path("config");
    std::filesystem::path client_file = dir / "credentials.json";
    std::filesystem::path token_file = dir / "token.json";
    RecordingBrowser browser;

    void SetUp() override { write_file(client_file, client_file_json()); }

    // Builds a new authenticator on each call, so nothing is carried over in an object's memory:
    // what a later call knows, it has read from the files.
    GoogleAuthenticator auth() { return GoogleAuthenticator(client_file, token_file, {browser.opener(), nullptr}); }
};

TEST_F(GoogleAuthenticatorTest, ClientFileChecksInOrder) {
    const std::string ok_auth = "https://accounts.google.com/o/oauth2/auth";
    const std::string ok_token = "https://oauth2.googleapis.com/token";
    auto installed = [](const std::string& id, const std::string& auth_uri, const std::string& token_uri) {
        return R"({"installed":{"client_id":")" + id + R"(","auth_uri":")" + auth_uri + R"(","token_uri":")" +
               token_uri + R"("}})";
    };
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string expected;                // the message, or the client ID
    };
    // Some cases break more than one rule to pin the order. "123.example.com" comes with a bad
    // auth_uri as well, and the message must name the client_id. The v2 address on Google's own
    // host is refused too, so a matching host is not enough for auth_uri.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "credentials.json inválido."},
        {"not JSON", "{installed", "credentials.json inválido."},
        {"not UTF-8", "{\"installed\":{\"client_id\":\"\xff\"}}", "credentials.json inválido."},
        {"array", "[]", "Use uma credencial OAuth do tipo Aplicativo para computador."},
        {"web client", R"({"web":{"client_id":"a.apps.googleusercontent.com"}})",
         "Use uma credencial OAuth do tipo Aplicativo para computador."},
        {"installed not an object", R"({"installed":"x"})", "Use uma credencial OAuth do tipo Aplicativo para computador."},
        {"client_id without suffix, before auth_uri", installed("123.example.com", "https://evil/auth", ok_token),
         "O client_id do credentials.json é inválido."},
        {"client_id missing", R"({"installed":{"auth_uri":")" + ok_auth + R"("}})",
         "O client_id do credentials.json é inválido."},
        {"client_id not text", R"({"installed":{"client_id":12}})", "O client_id do credentials.json é inválido."},
        {"documented v2 auth_uri", installed(CLIENT_ID, "https://accounts.google.com/o/oauth2/v2/auth", ok_token),
         "auth_uri inesperado no credentials.json."},
        {"auth_uri over http", installed(CLIENT_ID, "http://accounts.google.com/o/oauth2/auth", ok_token),
         "auth_uri inesperado no credentials.json."},
        {"token_uri elsewhere", installed(CLIENT_ID, ok_auth, "https://attacker.example/token"),
         "token_uri inesperado no credentials.json."},
        {"token_uri missing", installed(CLIENT_ID, ok_auth, ""), "token_uri inesperado no credentials.json."},
        {"valid", installed(CLIENT_ID, ok_auth, ok_token), CLIENT_ID},
        {"Google's own layout", client_file_json(), CLIENT_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so the "missing file" case does not read the client file written by
        // SetUp().
        std::filesystem::remove(client_file);
        if (c.content) write_file(client_file, *c.content);
        try {
            // The returned ID and the exception's text are compared with the same column. A case
            // that should fail but returns an ID therefore fails here, as does a valid one that
            // throws.
            EXPECT_EQ(auth()._configured_client_id(), c.expected);
        } catch (const PelkError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

TEST_F(GoogleAuthenticatorTest, SavedTokenIsProtectedPrivateAndCarriesTheAuthorisedUserForm) {
    auth()._save(sample_credentials());
    const std::string raw = read_file(token_file);
    // The header is the eight characters of the tag and a zero byte. The length 9 is given
    // explicitly because a string built from the literal alone would end before the zero.
    EXPECT_EQ(raw.substr(0, 9), std::string("PELKSEC2\0", 9));
    EXPECT_EQ(raw.find("ya29"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // ordered_json keeps the members as they stand in the file. The plain json type sorts them by
    // key, and the order compared below would be lost.
    const auto data = nlohmann::ordered_json::parse(unprotect_bytes(raw));
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "refresh_token", "token_uri", "client_id", "client_secret",
                                              "scopes", "expiry", "id_token", "pelk_saved_at"}));
    EXPECT_EQ(data["token_uri"], "https://oauth2.googleapis.com/token");
    // The two times end differently: expiry in "Z", pelk_saved_at in "+00:00". Either may carry a
    // fraction, which then has exactly six digits.
    EXPECT_TRUE(std::regex_match(data["expiry"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
    EXPECT_TRUE(std::regex_match(data["pelk_saved_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));

    const Credentials back = auth()._read_token();
    EXPECT_EQ(back.token, "ya29.acesso");
    EXPECT_EQ(back.refresh_token, "1//renovacao");
    EXPECT_EQ(back.client_secret, "GOCSPX-segredo");
    EXPECT_EQ(back.id_token, "eyJ.id.token");
    EXPECT_TRUE(back.has_scopes(SCOPES));
    EXPECT_TRUE(back.valid());
}

TEST_F(GoogleAuthenticatorTest, ValidSavedAuthorisationIsReturnedWithoutBrowserOrRewrite) {
    auth()._save(sample_credentials());
    const std::string before = read_file(token_file);
    // Equal content would not reveal a rewrite with the same bytes; the modification time does.
    const auto mtime = std::filesystem::last_write_time(token_file);
    for (bool interactive : {false, true}) {
        const Credentials c = auth().authenticate(false, interactive);
        EXPECT_EQ(c.token, "ya29.acesso");
        EXPECT_EQ(c.id_token, "eyJ.id.token");
    }
    EXPECT_TRUE(browser.urls->empty());
    EXPECT_EQ(read_file(token_file), before);
    EXPECT_EQ(std::filesystem::last_write_time(token_file), mtime);
}

TEST_F(GoogleAuthenticatorTest, MissingClientFileDoesNotStopASavedAuthorisation) {
    // A client file that is absent is treated differently from one that is present but invalid:
    // the first lets a valid saved token serve silently, the second stops the silent sign-in (see
    // SilentFailuresThatKeepTheTokenFile).
    auth()._save(sample_credentials());
    std::filesystem::remove(client_file);
    EXPECT_EQ(auth().authenticate(false, false).token, "ya29.acesso");
    EXPECT_TRUE(auth().is_connected());
    // Only the browser sign-in needs the file.
    expect_failure([&] { auth().authenticate(true, true); },
                   "Credencial OAuth não encontrada: " + client_file.string() +
                       ". Baixe o JSON de um cliente OAuth Desktop no Google Cloud Console.");
}

TEST_F(GoogleAuthenticatorTest, RandomBytesAreSetAsideAsCorruptedInBothModes) {
    // The explicit length keeps the zero byte and what follows it: three bytes, the zero, the
    // seven letters of "garbage" and 0x7f make 12.
    write_file(token_file, std::string("\x93\x11\xfe\x00garbage\x7f", 12));
    expect_failure([&] { auth().authenticate(false, false); },
                   "A autorização salva está corrompida. Conecte a conta Google novamente.");
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_EQ(set_aside_files(dir, "corrompido").size(), 1u);

    // The first round's file is removed, so the count of one at the end can only come from the
    // second round.
    std::filesystem::remove(set_aside_files(dir, "corrompido").front());
    // This time the header is right and only the rest is damaged. With interaction allowed the
    // corruption is not reported: the file is set aside and the sign-in goes on to the browser.
    write_file(token_file, "PELKSEC2" + std::string(1, '\0') + "lixo");
    EXPECT_THROW(auth().authenticate(false, true), BrowserNotOpened);
    EXPECT_EQ(browser.urls->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_EQ(set_aside_files(dir, "corrompido").size(), 1u);
}

TEST_F(GoogleAuthenticatorTest, TokenTheKeyringCannotOpenNowIsKeptAndReportedPending) {
    testing::NoSecretService no_keyring;
    // Protected under a key this run cannot reach (as the keyring's, while locked at log-on).
    LinuxUserProtector unreachable_key(home.path("elsewhere/store.key"), KeyStorage::key_file);
    const std::string blob = protect_bytes(sample_credentials().to_json().dump(), unreachable_key);
    write_file(token_file, blob);
    EXPECT_EQ(auth().saved_sign_in(), SavedSignIn::PENDING);
    EXPECT_FALSE(auth().is_connected());
    // Neither mode may touch the file. The token may open again once the key can be reached, so
    // setting it aside would lose a good authorisation, and opening the browser would ask for a
    // sign-in that may not be needed.
    for (const bool interactive : {false, true}) {
        SCOPED_TRACE(interactive);
        EXPECT_THROW(auth().authenticate(false, interactive), ProtectionUnavailable);
        EXPECT_EQ(read_file(token_file), blob);
        EXPECT_TRUE(set_aside_files(dir, "corrompido").empty());
    }
    EXPECT_TRUE(browser.urls->empty());
    // Damaged data is still told as such and set aside.
    write_file(token_file, std::string(PROTECTED_FORMAT_TAG) + "curto");
    EXPECT_EQ(auth().saved_sign_in(), SavedSignIn::UNUSABLE);
}

TEST_F(GoogleAuthenticatorTest, UnusableSavedContentIsCorrupted) {
    // The first four are properly protected and fail only when their content is read as
    // credentials; the last is not protected at all. A refresh_token member that is absent counts
    // as damage, while credentials saved by _save() with an empty one are accepted, as
    // IsConnectedAndDisconnect shows.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"JSON array", protect_bytes("[1]")},
        {"no refresh_token member", protect_bytes(R"({"token":"a","client_id":"c","client_secret":"s"})")},
        {"expiry not a time", protect_bytes(R"({"token":"a","refresh_token":"r","client_id":"c",)"
                                            R"("client_secret":"s","expiry":"amanhã"})")},
        {"scopes of the wrong type", protect_bytes(R"({"token":"a","refresh_token":"r","client_id":"c",)"
                                                   R"("client_secret":"s","scopes":7})")},
        {"plain JSON cut short", "  {\"token\": \"a\""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_file(token_file, content);
        // is_connected() has to be asked before authenticate(), which moves the file away:
        // afterwards the answer would be false merely because no file is left.
        EXPECT_FALSE(auth().is_connected());
        EXPECT_TRUE(std::filesystem::exists(token_file)) << "is_connected never sets a file aside";
        expect_failure([&] { auth().authenticate(false, false); },
                       "A autorização salva está corrompida. Conecte a conta Google novamente.");
        EXPECT_FALSE(std::filesystem::exists(token_file));
    }
}

TEST_F(GoogleAuthenticatorTest, PlainJsonFileIsProtectedByIsConnected) {
    // As Google's libraries wrote it, with the ID token beside.
    write_file(token_file, "\n  " + std::string(R"({"token": "ya29.antigo", "refresh_token": "1//antigo", )") +
                               R"("token_uri": "https://oauth2.googleapis.com/token", "client_id": ")" + CLIENT_ID +
                               R"(", "client_secret": "GOCSPX-segredo", "scopes": ["openid", )"
                               R"("https://www.googleapis.com/auth/userinfo.email", )"
                               R"("https://www.googleapis.com/auth/userinfo.profile", )"
                               R"("https://www.googleapis.com/auth/drive"], "universe_domain": "googleapis.com", )"
                               R"("account": "", "expiry": "2099-01-02T03:04:05.678901Z", "id_token": "eyJ.antigo"})");
    // is_connected() alone must convert the file; the header is checked before authenticate() is
    // called. The expiry in 2099 keeps the token valid, so no renewal gets in the way.
    EXPECT_TRUE(auth().is_connected());
    const std::string raw = read_file(token_file);
    ASSERT_EQ(raw.substr(0, 9), std::string("PELKSEC2\0", 9));
    EXPECT_EQ(raw.find("1//antigo"), std::string::npos);
    const Credentials c = auth().authenticate(false, false);
    EXPECT_EQ(c.token, "ya29.antigo");
    EXPECT_EQ(c.refresh_token, "1//antigo");
    EXPECT_EQ(c.id_token, "eyJ.antigo");
    // The fraction is dropped on reading: 03:04:05.678901 in the file comes back as 03:04:05.
    EXPECT_EQ(format_expiry(*c.expiry), "2099-01-02T03:04:05Z");
}

TEST_F(GoogleAuthenticatorTest, ChangedClientIdSetsTheTokenAsideAsClientIdAlterado) {
    auth()._save(sample_credentials());
    // The saved token now belongs to a client other than the configured one. It is set aside under
    // a reason of its own, and the user is told that there is no session, not that the file is
    // corrupted.
    write_file(client_file, client_file_json("999-outro.apps.googleusercontent.com"));
    expect_failure([&] { auth().authenticate(false, false); },
                   "Nenhuma sessão válida do Google foi encontrada. Clique em Conectar conta Google.");
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_EQ(set_aside_files(dir, "client_id_alterado").size(), 1u);
}

// Situations where the saved authorisation cannot serve silently but stays in place.
TEST_F(GoogleAuthenticatorTest, SilentFailuresThatKeepTheTokenFile) {
    struct Case {
        const char* name;
        std::function<void(Credentials&)> change_token;
        std::string client_file_content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"invalid client file", nullptr, "{}",
         "A credencial OAuth do aplicativo e invalida. Configure a credencial Google novamente."},
        {"a scope missing", [](Credentials& c) { c.scopes.pop_back(); }, client_file_json(),
         "A autorização salva não possui todas as permissões necessárias. Conecte a conta Google novamente."},
        {"expired without refresh token",
         [](Credentials& c) {
             // Both changes are needed: an expired token with a refresh token can be renewed, and
             // one without a refresh token still serves until it expires.
             c.expiry = Credentials::Clock::now() - 1h;
             c.refresh_token.clear();
         },
         client_file_json(), "Nenhuma sessão válida do Google foi encontrada. Clique em Conectar conta Google."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials saved = sample_credentials();
        // The first case has no change to make, and calling an empty std::function would throw.
        if (c.change_token) c.change_token(saved);
        auth()._save(saved);
        write_file(client_file, c.client_file_content);
        const std::string before = read_file(token_file);
        expect_failure([&] { auth().authenticate(false, false); }, c.message);
        EXPECT_EQ(read_file(token_file), before);
        EXPECT_TRUE(browser.urls->empty());
    }
    // With interaction allowed the browser sign-in runs instead; an invalid
    // client file then fails with its own message.
    write_file(client_file, "{}");
    expect_failure([&] { auth().authenticate(false, true); },
                   "Use uma credencial OAuth do tipo Aplicativo para computador.");
    write_file(client_file, client_file_json());
    // The token file still holds the last case's credentials, expired and without a refresh token,
    // so only the browser can serve.
    EXPECT_THROW(auth().authenticate(false, true), BrowserNotOpened);
}

TEST_F(GoogleAuthenticatorTest, ForceOpensTheBrowserWithConsentEvenWithAValidToken) {
    auth()._save(sample_credentials());
    const std::string before = read_file(token_file);
    EXPECT_THROW(auth().authenticate(true, true), BrowserNotOpened);
    // The failed forced sign-in left the saved authorisation, which still serves without the browser.
    EXPECT_EQ(auth().authenticate(false, true).token, "ya29.acesso");
    // One address after two sign-ins shows that the second, unforced one was served from the saved
    // token.
    ASSERT_EQ(browser.urls->size(), 1u);
    EXPECT_EQ(read_file(token_file), before);

    const std::string url = browser.urls->front();
    // rfind() with position 0 can match only at the start, so this tests the beginning of the
    // address.
    EXPECT_EQ(url.rfind("https://accounts.google.com/o/oauth2/auth?", 0), 0u) << url;
    EXPECT_EQ(query_param(url, "prompt"), "consent");
    EXPECT_EQ(query_param(url, "access_type"), "offline");
    EXPECT_EQ(query_param(url, "response_type"), "code");
    EXPECT_EQ(query_param(url, "client_id"), CLIENT_ID);
    EXPECT_EQ(query_param(url, "code_challenge_method"), "S256");
    // An S256 challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits,
    // which at 6 bits a character take 43 characters.
    EXPECT_TRUE(std::regex_match(query_param(url, "code_challenge"), std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_TRUE(std::regex_match(query_param(url, "state"), std::regex("[A-Za-z0-9_-]{40,}")));
    // The port is left open in the pattern because the listener's port is not known beforehand.
    // The value is matched in its encoded form, with %3A for a colon and %2F for a slash.
    EXPECT_TRUE(std::regex_match(query_param(url, "redirect_uri"), std::regex("http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2F")));
    EXPECT_EQ(query_param(url, "scope"),
              "openid%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email%20https%3A%2F%2Fwww.googleapis.com%2F"
              "auth%2Fuserinfo.profile%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive");
}

TEST_F(GoogleAuthenticatorTest, WithoutATokenFileTheBrowserAsksToSelectAnAccount) {
    expect_failure([&] { auth().authenticate(false, false); },
                   "Nenhuma sessão válida do Google foi encontrada. Clique em Conectar conta Google.");
    EXPECT_TRUE(browser.urls->empty());
    EXPECT_THROW(auth().authenticate(), BrowserNotOpened);
    ASSERT_EQ(browser.urls->size(), 1u);
    // With nothing saved and no force the prompt is select_account, whereas a forced sign-in asks
    // for consent.
    EXPECT_EQ(query_param(browser.urls->front(), "prompt"), "select_account");
    // Each sign-in has its own state and verifier.
    EXPECT_THROW(auth().authenticate(), BrowserNotOpened);
    ASSERT_EQ(browser.urls->size(), 2u);
    // A repeated state would let the redirect of one sign-in pass in another, and a repeated
    // challenge would mean that the verifier was used twice.
    EXPECT_NE(query_param((*browser.urls)[0], "state"), query_param((*browser.urls)[1], "state"));
    EXPECT_NE(query_param((*browser.urls)[0], "code_challenge"), query_param((*browser.urls)[1], "code_challenge"));
}

TEST_F(GoogleAuthenticatorTest, IsConnectedAndDisconnect) {
    struct Case {
        const char* name;
        std::optional<Credentials> saved;
        bool connected;
    };
    // Either an unexpired token or a refresh token is enough to count as connected. Only the
    // credentials that lack both give false.
    Credentials expired_with_refresh = sample_credentials(true);
    Credentials expired_without_refresh = sample_credentials(true);
    expired_without_refresh.refresh_token.clear();
    Credentials valid_without_refresh = sample_credentials();
    valid_without_refresh.refresh_token.clear();
    const std::vector<Case> cases = {
        {"no token file", std::nullopt, false},
        {"valid", sample_credentials(), true},
        {"expired with refresh token", expired_with_refresh, true},
        {"expired without refresh token", expired_without_refresh, false},
        {"valid without refresh token", valid_without_refresh, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(token_file);
        if (c.saved) auth()._save(*c.saved);
        EXPECT_EQ(auth().is_connected(), c.connected);
        // Asking must neither create nor remove the file, whatever the answer: it exists exactly
        // when the case saved one.
        EXPECT_EQ(std::filesystem::exists(token_file), c.saved.has_value());
    }
    // The last case left a token file for the first call to delete. The second call finds none and
    // must accept that.
    auth().disconnect();
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_NO_THROW(auth().disconnect());
}

// A redirect must carry the state of this sign-in; anything else is refused
// and the wait goes on.
TEST_F(GoogleAuthenticatorTest, ListenerAnswersOnlyTheRedirectWithTheRightState) {
    // The opener waits for each answer before it returns, so the listener has to serve requests
    // while the opener is still running.
    std::vector<int> statuses;
    std::string page;
    auto opener = [&](const std::string& url) {
        std::string redirect = query_param(url, "redirect_uri");
        const std::string state = query_param(url, "state");
        // The match keeps iterators into redirect and no copy of the text, so redirect must
        // outlive it. The pattern wants digits after %3A: the colon of "http" is followed by %2F
        // and is passed over, which leaves the port.
        const std::smatch port = [&] {
            std::smatch m;
            std::regex_search(redirect, m, std::regex("%3A([0-9]+)%2F"));
            return m;
        }();
        httplib::Client client("127.0.0.1", std::stoi(port[1]));
        // The four are a wrong state, no state, a path without parameters, and the right state on
        // the wrong path. Each must get 400 and leave the listener running for the fifth request;
        // a request that gets no answer is recorded as -1.
        for (const std::string& path : {std::string("/?state=errado&code=roubado"), std::string("/?code=sem-state"),
                                        std::string("/favicon.ico"), "/outro?state=" + state + "&code=x"}) {
            auto res = client.Get(path.c_str());
            statuses.push_back(res ? res->status : -1);
        }
        // The state and path are right, so the redirect is accepted with 200 although it reports a
        // refusal. This is what ends the wait, and the sign-in then fails with its own message.
        auto res = client.Get(("/?state=" + state + "&error=access_denied").c_str());
        statuses.push_back(res ? res->status : -1);
        if (res) page = res->body;
    };
    GoogleAuthenticator a(client_file, token_file, {opener, nullptr});
    expect_failure([&] { a.authenticate(); }, "O acesso à conta Google não foi autorizado.");
    EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 400, 200}));
    EXPECT_NE(page.find("Autorização não concluída"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

TEST_F(GoogleAuthenticatorTest, WaitForTheBrowserCanBeAbandonedFromAnotherThread) {
    auto abandon = std::make_shared<SignInAbandon>();
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
    // Returns without sending a redirect, so the sign-in gets past the browser step and stays
    // waiting. The flag is set under the mutex because authenticate() runs on another thread than
    // the test.
    auto opener = [&](const std::string&) {
        std::lock_guard lock(m);
        opened = true;
        cv.notify_all();
    };
    GoogleAuthenticator a(client_file, token_file, {opener, abandon});
    auto result = std::async(std::launch::async, [&] { return a.authenticate(); });
    {
        std::unique_lock lock(m);
        // Waiting for the flag makes sure that abandon() strikes a sign-in already past the
        // browser step, and not one that has yet to start.
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return opened; }));
    }
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the sign-in waits for the redirect";
    abandon->abandon();
    // The bounded wait stands before get(), which has no time limit and would hang the test if
    // abandon() did not wake the sign-in.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    try {
        result.get();
        FAIL() << "an abandoned sign-in returned credentials";
    } catch (const AuthenticationRequired& e) {
        EXPECT_STREQ(e.what(), "A conexão com a conta Google foi cancelada.");
    }
    // Once abandoned, a later sign-in with the same token ends at once, without a browser.
    opened = false;
    EXPECT_THROW(a.authenticate(), AuthenticationRequired);
    EXPECT_FALSE(opened);
}

// Answers the token endpoint with a prepared response and keeps the requests.
class FakeTokenEndpoint : public HttpTransport {
public:
    std::string answer;
    std::vector<HttpRequest> requests;
    HttpResponse perform(const HttpRequest& request) override {
        requests.push_back(request);
        HttpResponse r;
        r.status = 200;
        r.body = answer;
        return r;
    }
};

// The counterpart of query_param() for a form body. The first field has no "?" or "&" before it,
// so the start of the text is accepted as well. The value is returned still encoded.
std::string form_value(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("(?:^|&)" + name + "=([^&]*)"))) return "<absent>";
    return m[1];
}

// The browser step done by hand: the listener gets the redirect with the code.
BrowserOpener consenting_browser(const std::string& code) {
    // The ASSERT_ macros leave the function with a plain return, which works here because the
    // lambda returns nothing. The code goes into the address unchanged, so callers pass it already
    // percent-encoded.
    return [code](const std::string& url) {
        std::smatch m;
        const std::string redirect = query_param(url, "redirect_uri");
        ASSERT_TRUE(std::regex_search(redirect, m, std::regex("%3A([0-9]+)%2F")));
        httplib::Client client("127.0.0.1", std::stoi(m[1]));
        auto res = client.Get(("/?state=" + query_param(url, "state") + "&code=" + code + "&scope=x").c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->body.find("Conta Google conectada"), std::string::npos);
    };
}

TEST_F(GoogleAuthenticatorTest, AnswerWithoutRefreshTokenFailsAndSavesNothing) {
    FakeTokenEndpoint endpoint;
    // All the scopes are granted and the access token is usable; only refresh_token is missing.
    // Saved like this, the authorisation could not be renewed once its 3599 seconds were over.
    endpoint.answer = R"({"access_token":"ya29.novo","expires_in":3599,"token_type":"Bearer","scope":"openid )"
                      R"(https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile )"
                      R"(https://www.googleapis.com/auth/drive"})";
    std::string auth_url;
    auto inner = consenting_browser("4%2F0Acodigo");
    // The opener wraps the consenting browser to keep the address, whose redirect_uri and
    // code_challenge are compared with the exchange below. The endpoint is passed as a plain
    // pointer, so it is declared before the authenticator and outlives it.
    GoogleAuthenticator a(client_file, token_file,
                          {[&](const std::string& url) {
                               auth_url = url;
                               inner(url);
                           },
                           nullptr, &endpoint});
    expect_failure([&] { a.authenticate(); },
                   "O Google não retornou um token de atualização. Revogue o acesso do aplicativo na conta Google e "
                   "conecte novamente.");
    EXPECT_FALSE(std::filesystem::exists(token_file));
    // The code exchange carried the decoded code, the PKCE verifier of the challenge and the same redirect address.
    ASSERT_EQ(endpoint.requests.size(), 1u);
    const std::string body = endpoint.requests.front().body;
    EXPECT_EQ(endpoint.requests.front().url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(form_value(body, "grant_type"), "authorization_code");
    EXPECT_EQ(form_value(body, "code"), "4%2F0Acodigo");  // "4/0Acodigo", encoded once for the form
    EXPECT_EQ(form_value(body, "redirect_uri"), query_param(auth_url, "redirect_uri"));
    EXPECT_EQ(form_value(body, "client_secret"), "GOCSPX-segredo");
    // This is the link PKCE rests on: hashing the verifier sent with the code must give the
    // challenge sent earlier through the browser.
    EXPECT_EQ(code_challenge_s256(form_value(body, "code_verifier")), query_param(auth_url, "code_challenge"));
}

TEST(CredentialsExpiry, FormatAndParse) {
    // The fraction is written only when there is one, and parsing drops it. An expiry that has
    // been saved and read back can therefore be earlier by less than a second, but not later.
    const auto t = Credentials::Clock::from_time_t(1765767845) + std::chrono::microseconds(123456);
    EXPECT_EQ(format_expiry(t), "2025-12-15T03:04:05.123456Z");
    EXPECT_EQ(format_expiry(Credentials::Clock::from_time_t(1765767845)), "2025-12-15T03:04:05Z");
    EXPECT_EQ(parse_expiry("2025-12-15T03:04:05.123456Z"), Credentials::Clock::from_time_t(1765767845));
    // A time without the "Z" is read as UTC too, not as local time.
    EXPECT_EQ(parse_expiry("2025-12-15T03:04:05"), Credentials::Clock::from_time_t(1765767845));
    // Bad text gives an empty result and no exception. "2025-13-15" has the right shape but no
    // such month; the one with slashes has valid numbers in the wrong shape.
    for (const char* bad : {"", "amanhã", "2025-13-15T03:04:05Z", "2025/12/15T03:04:05Z"}) {
        EXPECT_FALSE(parse_expiry(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace pelk
