/*
 * Runs a CredentialsTokenSource holding expired credentials against a fake transport, so a renewal
 * happens without a network. One test follows the path that works: the first access_token() posts
 * the refresh grant and the next call reuses the new token. The other walks a table of failing
 * answers and checks which exception type and which text each becomes. Test and source share the
 * endpoint through a shared_ptr, so the answer is filled in before a token is asked for and the
 * recorded requests are read afterwards.
 */
#include "auth/credentials_token_source.h"

#include <gtest/gtest.h>

#include "auth/auth_messages.h"
#include "drive/http_transport.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// Answers the token endpoint with one prepared response and keeps the request.
class FakeTokenEndpoint : public HttpTransport {
public:
    HttpResponse answer;
    std::vector<HttpRequest> requests;
    HttpResponse perform(const HttpRequest& request) override {
        requests.push_back(request);
        return answer;
    }
};

// The expiry lies an hour in the past, so the first access_token() has to renew. The slashes in
// the refresh token show whether the form is percent-encoded: "1//r" must be sent as "1%2F%2Fr".
Credentials expired_credentials() {
    Credentials c;
    c.token = "velho";
    c.expiry = Credentials::Clock::now() - 1h;
    c.refresh_token = "1//r";
    c.client_id = "id.apps.googleusercontent.com";
    c.client_secret = "GOCSPX-s";
    c.scopes.emplace_back("openid");
    return c;
}

TEST(CredentialsTokenSource, RenewsAnExpiredTokenBeforeUse) {
    auto endpoint = std::make_shared<FakeTokenEndpoint>();
    endpoint->answer.status = 200;
    // The 3599 seconds put the new expiry almost an hour ahead, which lets the second
    // access_token() call answer without a request. The scope is one text with a space between
    // entries and must come back as two scopes.
    endpoint->answer.body = R"({"access_token":"novo","expires_in":3599,"token_type":"Bearer",)"
                            R"("scope":"openid https://www.googleapis.com/auth/drive"})";
    CredentialsTokenSource source(expired_credentials(), endpoint);
    EXPECT_EQ(source.access_token(), "novo");
    EXPECT_EQ(source.access_token(), "novo");
    ASSERT_EQ(endpoint->requests.size(), 1u) << "a valid token is not renewed again";
    const auto& request = endpoint->requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body,
              "grant_type=refresh_token&refresh_token=1%2F%2Fr&client_id=id.apps.googleusercontent.com&client_secret=GOCSPX-s");
    EXPECT_TRUE(source.credentials().valid());
    EXPECT_EQ(source.credentials().refresh_token, "1//r") << "kept when the answer brings none";
    EXPECT_EQ(source.credentials().scopes, (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/drive"}));
}

// How each answer of the token endpoint ends a renewal.
TEST(CredentialsTokenSource, RenewalFailures) {
    struct Case {
        const char* name;
        int status;
        TransportError error;
        std::string body;
        bool refused;  // RefreshRefused, else another PelkError
        std::string message;
    };
    // A 4xx status with an error body is not enough for a refusal: 429 has both, as 400 and 401
    // do, yet must end as a plain PelkError, so that a passing limit is not reported as an expired
    // session.
    const std::vector<Case> cases = {
        {"revoked grant", 400, TransportError::NONE,
         R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", true,
         auth_messages::SESSION_EXPIRED},
        {"unknown client", 401, TransportError::NONE, R"({"error":"invalid_client"})", true,
         auth_messages::SESSION_EXPIRED},
        // The library's English text stays in the log; the user reads the Portuguese one.
        {"no network", 0, TransportError::CONNECT, "", false,
         "Não foi possível contatar o Google (a conexão com o servidor foi recusada)."},
        {"server error", 503, TransportError::NONE, "", false, "O Google não respondeu à autorização agora (HTTP 503)."},
        {"rate limited", 429, TransportError::NONE, R"({"error":"rate_limit"})", false,
         "O Google não respondeu à autorização agora (HTTP 429)."},
        {"200 without a token", 200, TransportError::NONE, R"({"expires_in":3599})", false,
         "O Google enviou uma resposta de autorização inválida."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = std::make_shared<FakeTokenEndpoint>();
        endpoint->answer.status = c.status;
        endpoint->answer.error = c.error;
        if (c.error != TransportError::NONE) {
            endpoint->answer.error_message = "Failed to connect to oauth2.googleapis.com port 443";
            endpoint->answer.error_text = "a conexão com o servidor foi recusada";
        }
        endpoint->answer.body = c.body;
        CredentialsTokenSource source(expired_credentials(), endpoint);
        // The RefreshRefused handler has to stand first: it is a PelkError too, and the general
        // handler would otherwise take both kinds.
        try {
            source.access_token();
            ADD_FAILURE() << "renewed";
        } catch (const RefreshRefused& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const PelkError& e) {
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(std::string(e.what()).find("1//r"), std::string::npos);
        }
        EXPECT_EQ(source.credentials().token, "velho") << "a failed renewal leaves the credentials as they were";
    }
}

}  // namespace
}  // namespace pelk
