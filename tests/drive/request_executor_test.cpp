#include <gtest/gtest.h>

#include <deque>

#include "core/errors.h"
#include "drive/request_executor.h"

namespace pelk {
namespace {

using std::chrono::milliseconds;

struct ClassifyCase {
    int status;
    std::string reason;
    TransportError error;
    Verdict verdict;
};

class Classifier : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classifier, DecidesWhatToDoWithAnAnswer) {
    const auto& c = GetParam();
    EXPECT_EQ(classify_response(c.status, c.reason, c.error), c.verdict)
        << c.status << " " << c.reason << " " << static_cast<int>(c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classifier,
    ::testing::Values(
        ClassifyCase{200, "", TransportError::NONE, Verdict::SUCCESS},
        ClassifyCase{204, "", TransportError::NONE, Verdict::SUCCESS},
        ClassifyCase{206, "", TransportError::NONE, Verdict::SUCCESS},
        ClassifyCase{308, "", TransportError::NONE, Verdict::SUCCESS},
        ClassifyCase{400, "invalid", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{401, "authError", TransportError::NONE, Verdict::REFRESH_TOKEN},
        ClassifyCase{403, "userRateLimitExceeded", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{403, "rateLimitExceeded", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{403, "storageQuotaExceeded", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{403, "insufficientFilePermissions", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{403, "dailyLimitExceeded", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{404, "notFound", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{408, "", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{416, "", TransportError::NONE, Verdict::FAIL},
        ClassifyCase{429, "rateLimitExceeded", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{500, "backendError", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{502, "", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{503, "", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{504, "", TransportError::NONE, Verdict::RETRY},
        ClassifyCase{0, "", TransportError::CONNECT, Verdict::RETRY},
        ClassifyCase{0, "", TransportError::TIMEOUT, Verdict::RETRY},
        ClassifyCase{206, "", TransportError::DROPPED, Verdict::RETRY},
        ClassifyCase{0, "", TransportError::TLS, Verdict::FAIL},
        ClassifyCase{0, "", TransportError::LOCAL, Verdict::FAIL},
        ClassifyCase{0, "", TransportError::OTHER, Verdict::FAIL}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) {
        std::string name = "status" + std::to_string(info.param.status) + "_" +
                           (info.param.reason.empty() ? std::string("noreason") : info.param.reason) + "_transport" +
                           std::to_string(static_cast<int>(info.param.error));
        return name;
    });

HttpResponse answer(int status, std::string body = {}, HttpHeaders headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

HttpResponse google_error(int status, const std::string& reason, const std::string& message) {
    return answer(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":")" + message +
                              R"(","errors":[{"domain":"global","reason":")" + reason + R"(","message":")" +
                              message + R"("}]}})");
}

class ScriptedTransport : public HttpTransport {
public:
    std::deque<HttpResponse> script;
    std::vector<std::string> authorizations;
    HttpResponse perform(const HttpRequest& request) override {
        authorizations.push_back(find_header(request.headers, "Authorization").value_or(""));
        if (script.empty()) return answer(599);
        auto r = script.front();
        script.pop_front();
        return r;
    }
};

class CountingTokens : public AccessTokenSource {
public:
    int refreshes = 0;
    bool refuse = false;
    std::string access_token() override { return "token-" + std::to_string(refreshes); }
    void refresh() override {
        if (refuse) throw AuthenticationRequired("A sessão do Google expirou ou foi revogada. Conecte a conta novamente.");
        ++refreshes;
    }
};

struct ExecutorFixture : ::testing::Test {
    ScriptedTransport transport;
    CountingTokens tokens;
    std::vector<milliseconds> sleeps;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
    RequestExecutor executor{transport, tokens, RetryPolicy{},
                             ExecutorHooks{[this](milliseconds d) { sleeps.push_back(d); }, [this] { return now; },
                                           [] { return 0.5; }}};
    HttpResponse run() {
        return executor.execute([] {
            HttpRequest r;
            r.url = "http://127.0.0.1:1/drive/v3/about";
            return r;
        });
    }
};

TEST_F(ExecutorFixture, TransientFailuresAreRetriedWithGrowingPausesThenSucceed) {
    HttpResponse dropped;
    dropped.error = TransportError::DROPPED;
    transport.script = {answer(503), google_error(403, "userRateLimitExceeded", "slow down"), answer(429), dropped,
                        answer(500), answer(200, "{}")};
    EXPECT_EQ(run().status, 200);
    // Backoff 2^n seconds plus half a second of jitter.
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(1500), milliseconds(2500), milliseconds(4500),
                                                 milliseconds(8500), milliseconds(16500)}));
}

TEST_F(ExecutorFixture, GivesUpAfterFiveRetriesWithGooglesMessage) {
    for (int i = 0; i < 6; ++i) transport.script.push_back(google_error(503, "backendError", "Backend Error"));
    transport.script.push_back(answer(200));
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.reason(), "backendError");
        EXPECT_STREQ(e.what(), "Backend Error");
    }
    EXPECT_EQ(transport.authorizations.size(), 6u);
    EXPECT_EQ(sleeps.size(), 5u);
}

TEST_F(ExecutorFixture, PermanentFailureSurfacesAtOnce) {
    transport.script = {google_error(404, "notFound", "File not found: abc.")};
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "notFound");
        EXPECT_STREQ(e.what(), "File not found: abc.");
    }
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ExecutorFixture, RetryAfterIsHonouredInSecondsAndAsDate) {
    transport.script = {answer(429, "", {{"Retry-After", "7"}}),
                        answer(503, "", {{"retry-after", "Tue, 14 Nov 2023 22:13:40 GMT"}}), answer(200)};
    run();
    // 1700000000 is 22:13:20 GMT, so the date is 20 s away.
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(7000), milliseconds(20000)}));
}

TEST_F(ExecutorFixture, BackoffIsCappedAtTheMaximum) {
    EXPECT_EQ(executor.retry_delay(10, answer(503)), milliseconds(32000));
    EXPECT_EQ(executor.retry_delay(0, answer(503)), milliseconds(1500));
}

TEST_F(ExecutorFixture, UnauthorizedRefreshesOnceAndRetriesWithTheNewToken) {
    transport.script = {google_error(401, "authError", "Invalid Credentials"), answer(200)};
    EXPECT_EQ(run().status, 200);
    EXPECT_EQ(tokens.refreshes, 1);
    EXPECT_EQ(transport.authorizations, (std::vector<std::string>{"Bearer token-0", "Bearer token-1"}));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ExecutorFixture, SecondUnauthorizedFailsWithGooglesMessage) {
    transport.script = {google_error(401, "authError", "Invalid Credentials"),
                        google_error(401, "authError", "Invalid Credentials"), answer(200)};
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_STREQ(e.what(), "Invalid Credentials");
    }
    EXPECT_EQ(tokens.refreshes, 1);
}

TEST_F(ExecutorFixture, RefusedRefreshReachesTheCallerUnchanged) {
    tokens.refuse = true;
    transport.script = {google_error(401, "authError", "Invalid Credentials"), answer(200)};
    EXPECT_THROW(run(), AuthenticationRequired);
    EXPECT_EQ(transport.authorizations.size(), 1u);
}

TEST_F(ExecutorFixture, TransportFailureAfterRetriesCarriesTheSystemText) {
    for (int i = 0; i < 6; ++i) {
        HttpResponse r;
        r.error = TransportError::CONNECT;
        r.error_message = "Failed to connect to 127.0.0.1 port 1";
        transport.script.push_back(r);
    }
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_NE(std::string(e.what()).find("Failed to connect to 127.0.0.1 port 1"), std::string::npos);
    }
}

TEST(RetryAfterParsing, RejectsGarbage) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);
    EXPECT_FALSE(parse_retry_after("soon", now));
    EXPECT_EQ(parse_retry_after(" 3 ", now), milliseconds(3000));
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), milliseconds(0));
}

}  // namespace
}  // namespace pelk
