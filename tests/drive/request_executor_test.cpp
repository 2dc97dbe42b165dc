/*
 * Drives the request executor with scripted answers and checks what it sends, how long it pauses
 * and what error the caller gets. Most executor tests go through a fixture whose sleep is only
 * recorded, whose clock stands still and whose jitter is fixed, so pauses can be compared to the
 * millisecond. A scripted transport hands out prepared responses in order and notes the
 * authorization header of each try, while a counting token source shows when a refresh took place.
 * The cancel and shared backoff tests use real threads and real time instead, and the curl
 * transport is tried against loopback sockets.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "drive/request_executor.h"

namespace pelk {
namespace {

using std::chrono::milliseconds;

// One row of the decision table: the first three fields are the input to classify_response, the
// last is the verdict it must give.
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

// The rows pin two rules that are easy to break. A transport error outweighs the status: 206 with
// NONE is a success, but 206 with DROPPED is retried. For 403 the reason decides: both rate limit
// reasons are retried, while quota, permission and daily limit reasons fail at once.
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
        // GoogleTest accepts only letters, digits and underscores here and needs unique names. An
        // empty reason therefore becomes "noreason", and the transport number keeps apart rows
        // that share status and reason, such as the five with status 0.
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

// Builds the JSON error body with the reason inside the errors array and the message both there
// and at the top level. The strings are pasted in without escaping, so pass no quotes or
// backslashes.
HttpResponse google_error(int status, const std::string& reason, const std::string& message) {
    return answer(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":")" + message +
                              R"(","errors":[{"domain":"global","reason":")" + reason + R"(","message":")" +
                              message + R"("}]}})");
}

// Replays prepared responses instead of using the network. The request is looked at only for its
// Authorization header.
class ScriptedTransport : public HttpTransport {
public:
    // Consumed from the front, one entry per try, so entries left over at the end were never asked
    // for.
    std::deque<HttpResponse> script;
    // Gets one entry per call to perform, empty if the header is missing, so its size is also the
    // number of tries that were sent.
    std::vector<std::string> authorizations;
    HttpResponse perform(const HttpRequest& request) override {
        authorizations.push_back(find_header(request.headers, "Authorization").value_or(""));
        // A try beyond the end of the script gets a status that no test scripts, rather than
        // reading from an empty deque.
        if (script.empty()) return answer(599);
        auto r = script.front();
        script.pop_front();
        return r;
    }
};

// The token text carries the number of refreshes so far, so a recorded header such as "Bearer
// token-1" proves that the request was built after the first refresh.
class CountingTokens : public AccessTokenSource {
public:
    int refreshes = 0;
    bool refuse = false;
    std::string access_token() override { return "token-" + std::to_string(refreshes); }
    void refresh() override {
        // Thrown before the counter moves, so a refused refresh leaves both the count and the
        // token as they were.
        if (refuse) throw AuthenticationRequired("A sessão do Google expirou ou foi revogada. Conecte a conta novamente.");
        ++refreshes;
    }
};

// Joins the executor to the two fakes. Tests fill the script, call run() and then look at sleeps,
// the recorded headers and the refresh count.
struct ExecutorFixture : ::testing::Test {
    ScriptedTransport transport;
    CountingTokens tokens;
    std::vector<milliseconds> sleeps;
    // Stands still during a test, so a Retry-After date always gives the same distance.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
    // Declared after transport, tokens, sleeps and now because members are built in that order and
    // the executor is set up from them. The hooks record a pause instead of sleeping, return the
    // fixed time and give a constant 0.5 for the jitter.
    RequestExecutor executor{transport, tokens, RetryPolicy{},
                             ExecutorHooks{[this](milliseconds d) { sleeps.push_back(d); }, [this] { return now; },
                                           [] { return 0.5; }}};
    HttpResponse run() {
        // The executor takes a function that builds the request, not a finished request. The URL
        // is never contacted, since the scripted transport ignores it.
        return executor.execute([] {
            HttpRequest r;
            r.url = "http://127.0.0.1:1/drive/v3/about";
            return r;
        });
    }
};

// Status errors, a rate limit reported as 403 and a dropped connection all count towards the same
// series of retries, so the pause keeps doubling when the kind of failure changes.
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
    // A success waits behind the six failures. It would be returned if the executor made one try
    // too many, and then FAIL() would trip.
    transport.script.push_back(answer(200));
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.reason(), "backendError");
        EXPECT_STREQ(e.what(), "Backend Error");
    }
    // Six requests are the first try plus five retries. There are only five pauses because none
    // follows the last failure.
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

// The server's wish replaces the computed backoff and gets no jitter: 7 seconds give exactly 7000
// ms, not 7500. The second header is in lower case, so the lookup must ignore case.
TEST_F(ExecutorFixture, RetryAfterIsHonouredInSecondsAndAsDate) {
    transport.script = {answer(429, "", {{"Retry-After", "7"}}),
                        answer(503, "", {{"retry-after", "Tue, 14 Nov 2023 22:13:40 GMT"}}), answer(200)};
    run();
    // 1700000000 is 22:13:20 GMT, so the date is 20 s away.
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(7000), milliseconds(20000)}));
}

TEST_F(ExecutorFixture, BackoffIsCappedAtTheMaximum) {
    // Doubling one second ten times would give 1024 seconds. The result is exactly 32000 ms, so
    // the cap also covers the jitter.
    EXPECT_EQ(executor.retry_delay(10, answer(503)), milliseconds(32000));
    EXPECT_EQ(executor.retry_delay(0, answer(503)), milliseconds(1500));
}

// A 401 leads to a refresh and an immediate new try without a pause. The token has to be fetched
// again for that try, which the change from token-0 to token-1 shows.
TEST_F(ExecutorFixture, UnauthorizedRefreshesOnceAndRetriesWithTheNewToken) {
    transport.script = {google_error(401, "authError", "Invalid Credentials"), answer(200)};
    EXPECT_EQ(run().status, 200);
    EXPECT_EQ(tokens.refreshes, 1);
    EXPECT_EQ(transport.authorizations, (std::vector<std::string>{"Bearer token-0", "Bearer token-1"}));
    EXPECT_TRUE(sleeps.empty());
}

// Only one refresh is allowed per call. The 200 at the end of the script would be reached if a
// second 401 led to another refresh.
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

// The exception from refresh() must come out with its own type, not wrapped in a DriveApiError,
// and the rejected request must not be sent again.
TEST_F(ExecutorFixture, RefusedRefreshReachesTheCallerUnchanged) {
    tokens.refuse = true;
    transport.script = {google_error(401, "authError", "Invalid Credentials"), answer(200)};
    EXPECT_THROW(run(), AuthenticationRequired);
    EXPECT_EQ(transport.authorizations.size(), 1u);
}

TEST_F(ExecutorFixture, TransportFailureAfterRetriesIsToldInPortugueseAndOnlyTheLogKeepsTheSystemText) {
    // Six equal failures use up the first try and all five retries, so the last one becomes the
    // error the caller sees.
    for (int i = 0; i < 6; ++i) {
        HttpResponse r;
        r.error = TransportError::CONNECT;
        r.error_message = "Failed to connect to 127.0.0.1 port 1";
        r.error_text = transport_failure_text(CURLE_COULDNT_CONNECT);
        transport.script.push_back(r);
    }
    try {
        run();
        FAIL() << "no error";
    } catch (const DriveApiError& e) {
        // Status 0 means that no HTTP answer came. The message is built from error_text with a
        // fixed lead-in, and the English error_message must not show up in it.
        EXPECT_EQ(e.status(), 0);
        EXPECT_STREQ(e.what(), "Falha de comunicação com o Google Drive: a conexão com o servidor foi recusada.");
    }
}

// The last row stands for codes without a text of their own: they get a general sentence with the
// number, here 1 for CURLE_UNSUPPORTED_PROTOCOL.
TEST(TransportFailureText, CommonLibcurlFailuresReadInPortuguese) {
    const std::pair<CURLcode, const char*> cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, "o endereço do servidor não foi encontrado (verifique a conexão com a internet)"},
        {CURLE_COULDNT_CONNECT, "a conexão com o servidor foi recusada"},
        {CURLE_OPERATION_TIMEDOUT, "o servidor demorou demais para responder"},
        {CURLE_SSL_CONNECT_ERROR, "não foi possível estabelecer uma conexão segura com o servidor"},
        {CURLE_PEER_FAILED_VERIFICATION, "o certificado do servidor não pôde ser verificado"},
        {CURLE_SEND_ERROR, "a conexão caiu durante a transferência"},
        {CURLE_RECV_ERROR, "a conexão caiu durante a transferência"},
        {CURLE_PARTIAL_FILE, "a resposta do servidor chegou incompleta"},
        {CURLE_GOT_NOTHING, "o servidor encerrou a conexão sem responder"},
        {CURLE_UNSUPPORTED_PROTOCOL, "falha de rede (código 1)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(transport_failure_text(code), text) << code;
}

// A loopback port on which nothing listens, and one that accepts but never answers.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so bind picks a free one and getsockname reads it back. After the
    // close nothing listens there, and a connection attempt is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(CurlTransportFailures, RefusedAndSilentServersGivePortugueseTextsAndKeepTheLibraryText) {
    HttpSettings settings;
    settings.connect_timeout_seconds = 5;
    // Bounds how long the silent server can hold up the test. The connect timeout does not come
    // into play there, because that connection is established.
    settings.stall_seconds = 1;
    CurlTransport transport(settings);
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    HttpResponse r = transport.perform(refused);
    EXPECT_EQ(r.error, TransportError::CONNECT);
    EXPECT_EQ(r.error_text, "a conexão com o servidor foi recusada");
    EXPECT_FALSE(r.error_message.empty());

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The test never calls accept. The kernel completes the handshake for a listening socket by
    // itself, so the client connects, sends its request and then waits for an answer that does not
    // come.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    HttpRequest silent;
    silent.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    r = transport.perform(silent);
    ::close(listener);
    EXPECT_EQ(r.error, TransportError::TIMEOUT);
    EXPECT_EQ(r.error_text, "o servidor demorou demais para responder");
}

// A lost connection gets a text without an end time, while a busy server gets one that names the
// time at which the wait ends.
TEST(RetryWaitText, SaysWhyAndUntilWhen) {
    RetryWait offline;
    offline.cause = RetryCause::NO_CONNECTION;
    EXPECT_EQ(retry_wait_text(offline), "Sem conexão com o Google Drive; tentando novamente…");
    std::tm at{};
    at.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December.
    at.tm_mon = 11;
    at.tm_mday = 15;
    at.tm_hour = 14;
    at.tm_min = 3;
    at.tm_sec = 27;
    // Lets mktime work out whether daylight saving time applies. The time is given as local time
    // and expected back as local time, so the test does not depend on the time zone of the
    // machine.
    at.tm_isdst = -1;
    RetryWait busy;
    busy.cause = RetryCause::BUSY;
    busy.until = std::chrono::system_clock::from_time_t(std::mktime(&at));
    EXPECT_EQ(retry_wait_text(busy), "Aguardando o Google Drive até 14:03:27…");
}

TEST_F(ExecutorFixture, EveryPauseIsAnnouncedWithItsCauseAndEnd) {
    std::vector<RetryWait> waits;
    // Built separately because the fixture's executor has no listener for waits. It shares the
    // fakes and the recorded sleeps, and the nullptr means it runs without a cancel token.
    RequestExecutor announcing{transport, tokens, RetryPolicy{},
                               ExecutorHooks{[this](milliseconds d) { sleeps.push_back(d); }, [this] { return now; },
                                             [] { return 0.5; }},
                               nullptr, [&](const RetryWait& w) { waits.push_back(w); }};
    HttpResponse dropped;
    dropped.error = TransportError::DROPPED;
    transport.script = {answer(429, "", {{"Retry-After", "120"}}), dropped, answer(200)};
    announcing.execute([] { return HttpRequest{}; });
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].cause, RetryCause::BUSY);
    // A wait asked for by the server is not cut to the 32 second cap that limits the computed
    // backoff.
    EXPECT_EQ(waits[0].delay, milliseconds(120000));
    EXPECT_EQ(waits[0].until, now + std::chrono::seconds(120));
    // Retries are counted from 1, and the count goes on when the cause changes from BUSY to
    // NO_CONNECTION.
    EXPECT_EQ(waits[0].retry, 1);
    EXPECT_EQ(waits[1].cause, RetryCause::NO_CONNECTION);
    EXPECT_EQ(waits[1].retry, 2);
}

TEST(ExecutorCancel, ACancelEndsARetryWaitAtOnceAndNoFurtherTryIsMade) {
    ScriptedTransport transport;
    CountingTokens tokens;
    transport.script = {answer(429, "", {{"Retry-After", "300"}}), answer(200)};
    auto cancel = make_cancel_token();
    std::promise<void> waiting;
    // Empty hooks leave the executor with its real waiting, which is what the cancel must
    // interrupt. The listener may fire only once, since a second set_value on the same promise
    // would throw.
    RequestExecutor executor{transport, tokens, RetryPolicy{}, ExecutorHooks{}, cancel,
                             [&](const RetryWait&) { waiting.set_value(); }};
    // A future from std::async blocks in its destructor until the thread is done. Being declared
    // after the executor, it is destroyed first, so the thread cannot outlive the objects it uses.
    auto running = std::async(std::launch::async, [&] { executor.execute([] { return HttpRequest{}; }); });
    waiting.get_future().wait();
    const auto asked = std::chrono::steady_clock::now();
    // Sent only once the pause has been announced, so the first request has already been answered.
    // Without the cancel the wait would last 300 seconds.
    cancel->cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    // get() rethrows here what execute threw on the other thread.
    EXPECT_THROW(running.get(), OperationCancelled);
    EXPECT_EQ(transport.authorizations.size(), 1u);
    // A cancelled token stops the next call before it sends anything.
    EXPECT_THROW(executor.execute([] { return HttpRequest{}; }), OperationCancelled);
    EXPECT_EQ(transport.authorizations.size(), 1u);
}

// Drive answers one request of four busy clients of one task with a
// failure that asks to wait. A rate limit holds every client back until the
// pause is over, then all of them go on; any other failure pauses only the
// request that got it.
struct PauseCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    int status;
    const char* reason;
    bool pauses_everyone;
};

class SharedBackoffTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(SharedBackoffTest, OnlyARateLimitPausesEveryClientOfTheTask) {
    const PauseCase& c = GetParam();
    using clock = std::chrono::steady_clock;
    // State shared by the four clients. The mutex guards it while they run; the test reads it
    // without the lock only after joining them.
    struct Server {
        explicit Server(const PauseCase& pc) : c(pc) {}
        const PauseCase& c;
        std::mutex mutex;
        int served = 0;
        std::optional<clock::time_point> refused_at;
        std::vector<clock::time_point> after_refusal;  // arrival of every request after it
    } server(c);
    class Client : public HttpTransport {
    public:
        explicit Client(Server& s) : s_(s) {}
        HttpResponse perform(const HttpRequest&) override {
            std::lock_guard lock(s_.mutex);
            const auto now = clock::now();
            // Checked before refused_at is set below, so the refused request itself is not counted
            // among those that came after it.
            if (s_.refused_at) s_.after_refusal.push_back(now);
            // The counter passes 8 only once, so exactly one request is refused, and by then the
            // clients are already sending.
            if (++s_.served == 8) {
                s_.refused_at = now;
                return google_error(s_.c.status, s_.c.reason, "slow down");
            }
            return answer(200, "{}");
        }

    private:
        Server& s_;
    };

    RetryPolicy policy;
    policy.first_delay = milliseconds(1000);  // the first pause: exactly one second
    policy.max_jitter = milliseconds(0);
    // Every executor gets a policy that points to this one object. It is the link through which a
    // rate limit seen by one client can hold back the others, as each has its own transport and
    // tokens.
    policy.shared_backoff = std::make_shared<SharedBackoff>();
    const auto start = clock::now();
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            Client transport(server);
            CountingTokens tokens;
            RequestExecutor executor{transport, tokens, policy};
            // Traffic goes on for 1.5 seconds. The refusal comes within the first few rounds, so a
            // pause of one second leaves time to see the clients resume.
            while (clock::now() - start < milliseconds(1500)) {
                try {
                    // No hooks are passed, so pauses take real time. A client that is held back
                    // stays inside this call until its pause is over.
                    executor.execute([] { return HttpRequest{}; });
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole program, so
                    // it is counted here and checked after the join.
                    ++failures;
                }
                std::this_thread::sleep_for(milliseconds(2));
            }
        });
    }
    for (auto& w : workers) w.join();

    ASSERT_TRUE(server.refused_at);
    const auto paused_from = *server.refused_at + milliseconds(50);  // a request already on its way may land
    // The window stops 50 ms short of the full second, so small timing differences at the end do
    // not count. With a refusal at 10 ms, arrivals between 60 and 960 ms are "during" and those
    // from 1010 ms on are "after".
    const auto paused_to = *server.refused_at + milliseconds(950);
    int during = 0, after = 0;
    for (const auto& t : server.after_refusal) {
        if (t > paused_from && t < paused_to) ++during;
        if (t >= *server.refused_at + milliseconds(1000)) ++after;
    }
    if (c.pauses_everyone) {
        EXPECT_EQ(during, 0) << "requests sent while Drive asked to wait";
    } else {
        // The other three clients rest 2 ms between requests and could send up to about 450 each
        // in this window, so more than 10 is a low bar that a slow machine can still meet.
        EXPECT_GT(during, 10) << "the other clients waited for another request's failure";
    }
    // With four clients, more than four requests means that at least one of them sent a second one
    // after the pause.
    EXPECT_GT(after, 4) << "the clients go on after the pause";
    EXPECT_EQ(failures.load(), 0);
}

// The first two rows differ only in status, so a rate limit must pause everyone whether it comes
// as 429 or as 403. Neither carries a Retry-After header, so the pause comes from first_delay.
INSTANTIATE_TEST_SUITE_P(Answers, SharedBackoffTest,
                         ::testing::Values(PauseCase{"TooManyRequests", 429, "rateLimitExceeded", true},
                                           PauseCase{"RateLimitExceeded", 403, "rateLimitExceeded", true},
                                           PauseCase{"ServerError", 503, "backendError", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Text that is neither a number nor a date gives no value, which is different from a wait of zero.
// Spaces around a number are ignored. The date lies 13 minutes and 20 seconds before now and gives
// 0, not a negative wait.
TEST(RetryAfterParsing, RejectsGarbage) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);
    EXPECT_FALSE(parse_retry_after("soon", now));
    EXPECT_EQ(parse_retry_after(" 3 ", now), milliseconds(3000));
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), milliseconds(0));
}

}  // namespace
}  // namespace pelk
