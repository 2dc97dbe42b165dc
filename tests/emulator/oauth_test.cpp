// OAuth: the consent redirect, the token endpoint, refresh, revoke, the ID
// token, and the bearer check of Drive calls.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "conformance.h"

using namespace conformance;

namespace {

// Walks the OAuth code flow with PKCE, from the consent redirect to calls made with the resulting
// token. auth_params builds a valid consent request, code_for sends it and takes the code out of
// the redirect, and exchange_form with token trades that code for tokens. Error tables start from
// these valid forms and change one entry per row, so a failure has a single cause. VERIFIER ties
// the two halves together: its hash goes into the consent request and the plain value into the
// exchange.
const std::string VERIFIER = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";
// Responses are compared with this string as a whole, so the order of the scopes matters as well
// as their presence.
const std::string SCOPES =
    "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile "
    "https://www.googleapis.com/auth/drive";

std::string b64url(const std::string& raw) {
    // Base64 turns three bytes into four characters, rounded up, and EVP_EncodeBlock also writes a
    // closing zero byte, hence the extra 1. For 32 bytes that is 11 * 4 + 1 = 45.
    std::string out((raw.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    // The returned length leaves out the closing zero byte, so this cuts it off.
    out.resize(static_cast<std::size_t>(n));
    // Swaps the two characters that have a special meaning in URLs for their URL-safe forms; the
    // padding is then dropped.
    for (auto& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string b64url_decode(std::string s) {
    // Undoes the URL-safe alphabet and restores the padding, because EVP_DecodeBlock needs the
    // standard alphabet and a length divisible by four.
    for (auto& c : s) c = c == '-' ? '+' : (c == '_' ? '/' : c);
    while (s.size() % 4) s += '=';
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    // EVP_DecodeBlock returns -1 for invalid input, which becomes an empty string here instead of
    // a huge size.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// The S256 method hashes the verifier and encodes the 32 raw bytes, not their hex form, which
// gives 43 characters without padding.
std::string challenge(const std::string& verifier) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
    return b64url(std::string(reinterpret_cast<char*>(md), sizeof md));
}

std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    // A URL without a query yields an empty map, so later lookups give empty strings and the
    // comparisons fail cleanly.
    if (q == std::string::npos) return out;
    httplib::Params p;
    // Parsing also undoes the percent-encoding, so a code comes back with its plain slash. The
    // function lives in httplib's internal namespace, so a library update may affect it.
    httplib::detail::parse_query_text(url.substr(q + 1), p);
    // Params can hold a key more than once; the last value seen is kept.
    for (const auto& [k, v] : p) out[k] = v;
    return out;
}

class OAuth : public EmulatorTest {
protected:
    // Returns a fresh map per call, so a test can change or erase an entry without affecting
    // others.
    std::map<std::string, std::string> auth_params() {
        return {{"client_id", drive_emulator::DEFAULT_CLIENT_ID},
                {"redirect_uri", "http://127.0.0.1:4567/"},
                {"response_type", "code"},
                {"scope", SCOPES},
                {"state", "st-123"},
                {"code_challenge", challenge(VERIFIER)},
                {"code_challenge_method", "S256"},
                {"access_type", "offline"},
                {"prompt", "consent"}};
    }
    httplib::Result authorize(const std::map<std::string, std::string>& params,
                              const std::string& path = "/o/oauth2/v2/auth") {
        // Callers inspect the 302 and its Location header, so the client must not follow
        // redirects.
        return http.Get(with_query(path, params).c_str());
    }
    std::string code_for(const std::map<std::string, std::string>& params) {
        auto r = authorize(params);
        // ASSERT cannot be used in a function that returns a value. EXPECT records the failure and
        // the early return avoids reading a missing response.
        EXPECT_TRUE(r);
        if (!r) return "";
        EXPECT_EQ(r->status, 302) << r->body;
        return query_of(r->get_header_value("Location"))["code"];
    }
    httplib::Result token(const std::map<std::string, std::string>& form) {
        httplib::Params p(form.begin(), form.end());
        // Posting Params form-encodes the values, so callers pass them in plain form.
        return http.Post("/token", p);
    }
    // The redirect address and the verifier must agree with those in auth_params, or the exchange
    // is refused.
    std::map<std::string, std::string> exchange_form(const std::string& code) {
        return {{"grant_type", "authorization_code"},
                {"code", code},
                {"code_verifier", VERIFIER},
                {"client_id", drive_emulator::DEFAULT_CLIENT_ID},
                {"client_secret", drive_emulator::DEFAULT_CLIENT_SECRET},
                {"redirect_uri", "http://127.0.0.1:4567/"}};
    }
};

TEST_F(OAuth, ConsentRedirectsWithCodeStateAndScopeOnBothPaths) {
    for (std::string path : {"/o/oauth2/auth", "/o/oauth2/v2/auth"}) {
        auto r = authorize(auth_params(), path);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 302) << path << r->body;
        auto location = r->get_header_value("Location");
        // The original port and path must be kept, with the answer added as a query.
        EXPECT_EQ(location.rfind("http://127.0.0.1:4567/?", 0), 0u) << location;
        auto q = query_of(location);
        EXPECT_EQ(q["state"], "st-123");
        EXPECT_EQ(q["code"].rfind("4/", 0), 0u) << "real codes carry a slash";
        EXPECT_EQ(q["scope"], SCOPES);
    }
    // The emulator remembers the latest consent request, here the one sent to the second path.
    EXPECT_EQ(drive->last_authorization_request()["prompt"], "consent");
}

TEST_F(OAuth, DenialRedirectsWithAccessDenied) {
    drive->set_consent(drive_emulator::Consent::Deny);
    auto r = authorize(auth_params());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302);
    auto q = query_of(r->get_header_value("Location"));
    EXPECT_EQ(q["error"], "access_denied");
    EXPECT_EQ(q["state"], "st-123");
    // count looks without inserting, unlike the index operator used above.
    EXPECT_FALSE(q.count("code"));
}

TEST_F(OAuth, AuthorisationRequestChecksTable) {
    struct Case {
        std::string key, value;  // value "" removes the parameter
        int status;
        std::string error;  // in the page or in the redirect
    };
    // Most faults are shown on an error page, which is why the name of the error is sought in the
    // body. The unsupported response type is the row that is reported back through the redirect.
    std::vector<Case> cases = {
        {"client_id", "unknown.apps.googleusercontent.com", 401, "invalid_client"},
        {"redirect_uri", "http://evil.example.com/", 400, "redirect_uri_mismatch"},
        {"redirect_uri", "urn:ietf:wg:oauth:2.0:oob", 400, "redirect_uri_mismatch"},
        {"code_challenge", "", 400, "invalid_request"},
        {"code_challenge_method", "plain", 400, "invalid_request"},
        {"scope", "", 400, "invalid_request"},
        {"scope", "openid https://www.googleapis.com/auth/unknown", 400, "invalid_scope"},
        {"state", "", 400, "invalid_request"},
        {"response_type", "token", 302, "unsupported_response_type"},
    };
    for (const auto& c : cases) {
        // Starting again from valid parameters keeps one row's change out of the next.
        auto p = auth_params();
        if (c.value.empty()) p.erase(c.key);
        else p[c.key] = c.value;
        auto r = authorize(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.key << "=" << c.value;
        if (c.status == 302) {
            EXPECT_EQ(query_of(r->get_header_value("Location"))["error"], c.error);
        } else {
            EXPECT_NE(r->body.find(c.error), std::string::npos) << c.key;
        }
    }
    // Other loopback forms are accepted.
    for (std::string uri : {"http://localhost:8080", "http://[::1]:9000/cb", "http://127.0.0.1:1/x"}) {
        auto p = auth_params();
        p["redirect_uri"] = uri;
        auto r = authorize(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302) << uri;
    }
}

TEST_F(OAuth, CodeExchangeGivesTokensWithIdToken) {
    auto r = token(exchange_form(code_for(auth_params())));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = body_json(r);
    EXPECT_EQ(j["token_type"], "Bearer");
    // Json treats 3599 and 3599.0 as equal, so the integer type is checked separately.
    EXPECT_TRUE(j["expires_in"].is_number_integer());
    EXPECT_EQ(j["expires_in"], 3599);
    EXPECT_EQ(j["scope"], SCOPES);
    EXPECT_FALSE(j["access_token"].get<std::string>().empty());
    EXPECT_FALSE(j["refresh_token"].get<std::string>().empty());
    auto parts = j["id_token"].get<std::string>();
    // An ID token is three parts joined by dots. If there is one dot or none, both searches give
    // the same result and the next check stops the test.
    auto d1 = parts.find('.'), d2 = parts.rfind('.');
    ASSERT_NE(d1, d2);
    auto header = Json::parse(b64url_decode(parts.substr(0, d1)));
    // The length leaves out both dots: with dots at 3 and 8, this takes four characters starting
    // at 4.
    auto claims = Json::parse(b64url_decode(parts.substr(d1 + 1, d2 - d1 - 1)));
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_EQ(claims["iss"], "https://accounts.google.com");
    EXPECT_EQ(claims["aud"], drive_emulator::DEFAULT_CLIENT_ID);
    EXPECT_EQ(claims["email"], "ana@example.com");
    EXPECT_EQ(claims["email_verified"], true);
    EXPECT_GT(claims["exp"].get<long long>(), claims["iat"].get<long long>());
    // The access token works on Drive.
    auto about = http.Get("/drive/v3/about?fields=user",
                          {{"Authorization", "Bearer " + j["access_token"].get<std::string>()}});
    ASSERT_TRUE(about);
    EXPECT_EQ(about->status, 200);
    EXPECT_EQ(r->get_header_value("Cache-Control").find("no-store") != std::string::npos, true);
}

TEST_F(OAuth, CodeExchangeErrorsTable) {
    struct Case {
        std::string key, value;
        int status;
        std::string error;
    };
    std::vector<Case> cases = {
        {"code_verifier", "wrong-verifier-0123456789-abcdefghijklmnopqrstuvwxyz", 400, "invalid_grant"},
        {"code_verifier", "", 400, "invalid_grant"},
        {"client_secret", "GOCSPX-wrong", 401, "invalid_client"},
        {"client_id", "other.apps.googleusercontent.com", 401, "invalid_client"},
        {"redirect_uri", "http://127.0.0.1:9999/", 400, "redirect_uri_mismatch"},
        {"code", "4/0Anot-a-code", 400, "invalid_grant"},
        {"grant_type", "password", 400, "unsupported_grant_type"},
    };
    for (const auto& c : cases) {
        // A code can be spent once, so each row gets a new one; otherwise a used code could be the
        // reason for the refusal.
        auto form = exchange_form(code_for(auth_params()));
        if (c.value.empty()) form.erase(c.key);
        else form[c.key] = c.value;
        auto r = token(form);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.key;
        auto j = body_json(r);
        EXPECT_EQ(j["error"], c.error) << c.key;
        // The short error code is shared by several causes, so a description must come with it.
        EXPECT_TRUE(j.contains("error_description")) << c.key;
    }
}

TEST_F(OAuth, CodeIsUsableOnceAndAnEncodedCodeIsMalformed) {
    auto code = code_for(auth_params());
    ASSERT_EQ(token(exchange_form(code))->status, 200);
    // The form is identical to the one that has just succeeded, so the earlier use is the sole
    // reason for refusal.
    auto again = token(exchange_form(code));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(body_json(again)["error"], "invalid_grant");
    // Encoding here and again in the form post leaves the server with "4%2F" where "4/" should be.
    // The description tells this mistake apart from a spent code.
    auto encoded = token(exchange_form(encode(code_for(auth_params()))));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(body_json(encoded)["error"], "invalid_grant");
    EXPECT_EQ(body_json(encoded)["error_description"], "Malformed auth code.");
}

TEST_F(OAuth, RefreshGivesANewAccessTokenUntilRevoked) {
    auto t = drive.tokens();
    std::map<std::string, std::string> form = {{"grant_type", "refresh_token"},
                                               {"refresh_token", t.refresh_token},
                                               {"client_id", drive_emulator::DEFAULT_CLIENT_ID},
                                               {"client_secret", drive_emulator::DEFAULT_CLIENT_SECRET}};
    auto r = token(form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto j = body_json(r);
    // No new refresh token is sent, so a client has to keep the one it already holds.
    EXPECT_FALSE(j.contains("refresh_token"));
    EXPECT_NE(j["access_token"], t.access_token);
    EXPECT_TRUE(j.contains("id_token"));
    drive->revoke_refresh_token(t.refresh_token);
    // The same form is sent again; the revocation in between is what changes the outcome.
    auto r2 = token(form);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 400);
    EXPECT_EQ(body_json(r2)["error"], "invalid_grant");
    EXPECT_EQ(body_json(r2)["error_description"], "Token has been expired or revoked.");
}

TEST_F(OAuth, RevokeEndpointRevokesTheGrant) {
    auto t = drive.tokens();
    // The access token is what gets revoked, but the grant behind it ends, so the refresh token
    // below stops working too.
    auto r = http.Post(("/revoke?token=" + encode(t.access_token)).c_str(), "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto form = token({{"grant_type", "refresh_token"},
                       {"refresh_token", t.refresh_token},
                       {"client_id", drive_emulator::DEFAULT_CLIENT_ID},
                       {"client_secret", drive_emulator::DEFAULT_CLIENT_SECRET}});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 400);
    // The token now goes in the form body instead of the query, and the 400 shows that a grant
    // already revoked is reported as an error.
    auto again = http.Post("/revoke", httplib::Params{{"token", t.refresh_token}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
}

TEST_F(OAuth, DriveCallsNeedAValidBearerToken) {
    auto t = drive.tokens();
    // This token is valid but lacks the Drive scope, which must give 403. A missing or unknown
    // token gives 401, so a client can tell a scope problem from a sign-in problem.
    auto limited = drive->issue_tokens({"openid", drive_emulator::EMAIL_SCOPE});
    struct Case {
        std::string header;
        int status;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"", 401, "authError"},
        {"Bearer ya29.unknown", 401, "authError"},
        {"Bearer " + limited.access_token, 403, "insufficientPermissions"},
        {"Bearer " + t.access_token, 200, ""},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        // The first row sends no Authorization header at all, not an empty one.
        if (!c.header.empty()) h.insert({"Authorization", c.header});
        auto r = http.Get("/drive/v3/files", h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.header;
        if (c.status == 401) {
            auto j = body_json(r);
            EXPECT_EQ(j["error"]["status"], "UNAUTHENTICATED");
            EXPECT_EQ(j["error"]["errors"][0]["location"], "Authorization");
            EXPECT_EQ(j["error"]["errors"][0]["locationType"], "header");
        }
        if (!c.reason.empty()) {
            EXPECT_EQ(reason_of(r), c.reason);
        }
    }
    drive->expire_access_tokens();
    auto expired = http.Get("/drive/v3/files", {{"Authorization", "Bearer " + t.access_token}});
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    // Tokens are fetched again because t has just expired. This one travels as a query parameter
    // and is accepted without a header.
    auto query_token = http.Get(("/drive/v3/files?access_token=" + drive.tokens().access_token).c_str());
    ASSERT_TRUE(query_token);
    EXPECT_EQ(query_token->status, 200);
}

TEST_F(OAuth, ShortTokenLifetimeExpiresTokens) {
    // Set before the token is issued. With a lifetime of zero the token has expired by the time it
    // is used.
    drive->set_access_token_lifetime(0);
    auto t = drive->issue_tokens();
    EXPECT_EQ(t.expires_in, 0);
    auto r = http.Get("/drive/v3/files", {{"Authorization", "Bearer " + t.access_token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
}

TEST_F(OAuth, WithheldScopesAreLeftOutOfTheGrant) {
    // The request still asks for the full set of scopes, and the exchange still answers with a
    // grant, now without Drive. A client has to read the returned scope instead of assuming that
    // it got what it asked for.
    drive->set_withheld_scopes({drive_emulator::DRIVE_SCOPE});
    auto r = token(exchange_form(code_for(auth_params())));
    ASSERT_TRUE(r);
    EXPECT_EQ(body_json(r)["scope"],
              "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile");
}

TEST_F(OAuth, FixtureBrowserCompletesTheFlowAgainstALoopbackListener) {
    // Stands in for the program's redirect listener.
    httplib::Server listener;
    std::string got_query;
    listener.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        got_query = req.target;
        res.set_content("<p>Pode fechar esta aba.</p>", "text/html; charset=utf-8");
    });
    // Binding comes first because the chosen port is needed for the redirect address.
    int port = listener.bind_to_any_port("127.0.0.1");
    std::thread t([&] { listener.listen_after_bind(); });
    auto p = auth_params();
    p["redirect_uri"] = "http://127.0.0.1:" + std::to_string(port);
    auto url = std::string(std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")) + with_query("/o/oauth2/auth", p);
    drive.browser()(url);
    auto results = drive.browser_results();
    // The server thread is stopped and joined before the first ASSERT: a failed ASSERT leaves the
    // function, and destroying a thread that was not joined ends the process. The join also makes
    // it safe to read got_query here.
    listener.stop();
    t.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, 200) << results[0].error;
    EXPECT_NE(results[0].body.find("Pode fechar"), std::string::npos);
    // req.target keeps the query as it was sent, so the slash in the code is still seen
    // percent-encoded.
    EXPECT_NE(got_query.find("code=4%2F"), std::string::npos) << "sent percent-encoded: " << got_query;
    // A URL that is not the emulator's is never visited.
    auto outside = drive.open_authorization_url("https://accounts.google.com/o/oauth2/auth?x=1");
    // Status 0 together with an error text means that no request was made.
    EXPECT_EQ(outside.status, 0);
    EXPECT_FALSE(outside.error.empty());
}

// Google's libraries check ID tokens with the v1 list (PEM certificates by
// key ID); others use the v3 JWK set. Both must hold the signing key.
TEST_F(OAuth, IdTokensVerifyWithTheV1CertificatesAndTheV3Keys) {
    const auto id_token = drive.tokens().id_token;
    const auto d1 = id_token.find('.'), d2 = id_token.rfind('.');
    ASSERT_NE(d1, d2);
    // The key ID in the token's header selects the certificate to verify with.
    const auto kid = Json::parse(b64url_decode(id_token.substr(0, d1)))["kid"].get<std::string>();

    auto v1 = http.Get("/oauth2/v1/certs");
    ASSERT_TRUE(v1);
    ASSERT_EQ(v1->status, 200);
    EXPECT_EQ(v1->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    auto certs = body_json(v1);
    ASSERT_TRUE(certs.contains(kid)) << v1->body;
    const auto pem = certs[kid].get<std::string>();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // The memory BIO reads from pem without copying it, so pem has to outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // Returns a reference of its own, so the certificate can be freed before the key is used.
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    ASSERT_NE(key, nullptr);

    // The signature covers the header and payload exactly as sent, still encoded, with the dot
    // between them but not the second one.
    const std::string signed_part = id_token.substr(0, d2);
    const std::string signature = b64url_decode(id_token.substr(d2 + 1));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // These calls report failure as zero or a negative number, so the result is compared with 1
    // and not just tested for truth.
    const bool verified =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(verified) << "the ID token's signature checks out against the v1 certificate";

    // Starting from null makes OpenSSL allocate the number, which this test then has to free.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    // Written out as big-endian bytes without leading zeros, the same form that a JWK uses for its
    // modulus, so the two can be compared directly.
    std::string modulus(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
    BN_free(n);
    EVP_PKEY_free(key);
    auto v3 = body_json(http.Get("/oauth2/v3/certs"));
    ASSERT_EQ(v3["keys"].size(), 1u);
    EXPECT_EQ(v3["keys"][0]["kid"], kid);
    EXPECT_EQ(b64url_decode(v3["keys"][0]["n"].get<std::string>()), modulus);
}

TEST_F(OAuth, ClientFileCarriesGoogleEndpointsAndTheClient) {
    auto path = home.path("credentials.json");
    // The file names Google's own endpoints and not the emulator's. It therefore looks like a real
    // client file, and the redirection to the emulator is left to the environment variable.
    drive.write_client_file(path);
    auto j = Json::parse(pelk::testing::read_file(path));
    EXPECT_EQ(j["installed"]["client_id"], drive_emulator::DEFAULT_CLIENT_ID);
    EXPECT_EQ(j["installed"]["client_secret"], drive_emulator::DEFAULT_CLIENT_SECRET);
    EXPECT_EQ(j["installed"]["auth_uri"], "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(j["installed"]["token_uri"], "https://oauth2.googleapis.com/token");
}

TEST_F(OAuth, FixtureSetsTheEndpointVariable) {
    // Building a string from a null pointer is undefined, so the variable is checked before it is
    // compared.
    ASSERT_NE(std::getenv("PELKDRIVE_GOOGLE_ENDPOINT"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")), drive.base_url());
}

}  // namespace
