/*
 * Runs a Drive request until it succeeds, fails for good or uses up its retries. Each round of
 * execute() waits out any pause shared with other clients, runs the attempt with a sender that
 * adds the access token, and lets classify_response() choose what follows. A 401 leads to one
 * token refresh, a passing failure to a delay and another try, and anything else to a
 * DriveApiError. The attempt is called anew each round, so it must be repeatable. Cancellation is
 * checked before each round and after each wait.
 */
#include "drive/request_executor.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/logging.h"
#include "drive/network_messages.h"

namespace pelk {

namespace {

// TLS, LOCAL and OTHER are left out, so a refused certificate or a local failure is reported at
// the first try.
bool is_transient_transport(TransportError error) {
    switch (error) {
        case TransportError::CONNECT:
        case TransportError::TIMEOUT:
        case TransportError::DROPPED: return true;
        default: return false;
    }
}

// The pointer refers into body, so the caller must keep the parsed value in a variable while using
// it. An "error" that is plain text and not an object gives null, as does a body that is not JSON.
const nlohmann::json* error_object(const nlohmann::json& body) {
    if (!body.is_object()) return nullptr;
    auto it = body.find("error");
    if (it == body.end() || !it->is_object()) return nullptr;
    return &*it;
}

nlohmann::json parse_body(const std::string& body) {
    // The last argument turns exceptions off: an empty or malformed body yields a discarded value,
    // for which is_object() is false. An HTML error page therefore just has no reason.
    return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace

bool is_rate_limit(int status, std::string_view reason) {
    // A 403 may also mean missing permission, which waiting does not cure, so it counts only with
    // one of these two reasons. A 429 needs none.
    return status == 429 || (status == 403 && (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded"));
}

Verdict classify_response(int status, std::string_view reason, TransportError error) {
    // The transport error comes first because the status can look fine without a full answer: a
    // 200 whose body broke off must be retried, not accepted.
    if (error != TransportError::NONE) return is_transient_transport(error) ? Verdict::RETRY : Verdict::FAIL;
    // Includes 3xx, so the 308 of an unfinished resumable upload reaches the caller as a normal
    // answer.
    if (status >= 200 && status < 400) return Verdict::SUCCESS;
    if (status == 401) return Verdict::REFRESH_TOKEN;
    if (status == 408 || status >= 500 || is_rate_limit(status, reason)) return Verdict::RETRY;
    return Verdict::FAIL;
}

std::string error_reason(const HttpResponse& response) {
    const auto body = parse_body(response.body);
    const auto* err = error_object(body);
    if (!err) return {};
    auto errors = err->find("errors");
    // The first entry's "reason" is preferred since is_rate_limit() compares with those names. The
    // broader "status" text is used only when no such reason is found, and an empty string when
    // neither exists.
    if (errors != err->end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object()) {
        auto r = (*errors)[0].find("reason");
        if (r != (*errors)[0].end() && r->is_string()) return r->get<std::string>();
    }
    auto s = err->find("status");
    if (s != err->end() && s->is_string()) return s->get<std::string>();
    return {};
}

DriveApiError make_drive_error(const HttpResponse& response) {
    if (response.error != TransportError::NONE) {
        get_logger("drive.client")->warn("Drive request got no answer: {}", response.error_message);
        const std::string reason =
            response.error_text.empty() ? std::string(network_messages::OTHER_FAILURE) : response.error_text;
        // Status 0 marks that no usable HTTP answer came. The reason texts carry no full stop, so
        // it is added here.
        return DriveApiError(0, "transportError", std::string(network_messages::DRIVE_UNREACHABLE) + reason + ".");
    }
    std::string message;
    const auto body = parse_body(response.body);
    if (const auto* err = error_object(body)) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    // Covers bodies without a readable message, so the error text is never empty: a bare 502 reads
    // "HTTP 502".
    if (message.empty()) message = "HTTP " + std::to_string(response.status);
    return DriveApiError(response.status, error_reason(response), message);
}

// Accepts both forms of the header, a number of seconds or a date. "120" gives 120000 ms, "-5"
// gives 0, and text that fits neither form gives nullopt, which sends retry_delay() to its own
// calculation.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                            std::chrono::system_clock::time_point now) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole text must be digits. Without the end check, "12x" would pass as 12 seconds.
    if (ec == std::errc() && ptr == value.data() + value.size())
        return std::chrono::milliseconds(std::max(0LL, seconds) * 1000);
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", always in English.
    std::tm tm{};
    std::istringstream in{std::string(value)};
    // Day and month names are read by the stream's locale, so the classic one keeps "Nov" readable
    // whatever locale the program runs in.
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
    // Text left over after the date also makes the value invalid.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    namespace chr = std::chrono;
    // std::tm counts years from 1900 and months from 0, so 94 and 10 stand for November 1994.
    const chr::year_month_day date{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                   chr::day(static_cast<unsigned>(tm.tm_mday))};
    // Reading the fields does not check them together, so a date like 31 February is caught here.
    if (!date.ok()) return std::nullopt;
    // Built directly as UTC, since the header's time is GMT. Going through local time would shift
    // the wait by the machine's offset.
    const auto when =
        chr::sys_days(date) + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
    const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
    // A date already past means no wait rather than a negative one.
    return std::max(delta, std::chrono::milliseconds(0));
}

std::string retry_wait_text(const RetryWait& wait) {
    if (wait.cause == RetryCause::NO_CONNECTION) return network_messages::RETRY_NO_CONNECTION;
    // Shown in local time because the user compares it with their own clock.
    const std::tm tm = local_time(std::chrono::system_clock::to_time_t(wait.until));
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    return std::string(network_messages::RETRY_WAITING_UNTIL) + clock + "…";
}

RequestExecutor::RequestExecutor(HttpTransport& transport, AccessTokenSource& tokens, RetryPolicy policy,
                                 ExecutorHooks hooks, CancelTokenPtr cancel, RetryWaitCallback on_wait)
    : transport_(transport), tokens_(tokens), policy_(policy), hooks_(std::move(hooks)), cancel_(std::move(cancel)),
      on_wait_(std::move(on_wait)), rng_(std::random_device{}()) {
    if (!hooks_.sleep) {
        // Waits on the cancel token where there is one, so a cancel can cut a long delay short.
        // The token is captured by value and stays alive with the hook.
        hooks_.sleep = [cancel = cancel_](std::chrono::milliseconds d) {
            if (cancel) cancel->wait_for(d);
            else std::this_thread::sleep_for(d);
        };
    }
    if (!hooks_.now) hooks_.now = [] { return std::chrono::system_clock::now(); };
    if (!hooks_.random_fraction)
        hooks_.random_fraction = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); };
}

// retry counts from 0. A readable Retry-After wins, limited to max_retry_after; otherwise the
// delay doubles each time. With a first delay of 1000 ms, retry 3 gives 8000 ms plus jitter.
std::chrono::milliseconds RequestExecutor::retry_delay(int retry, const HttpResponse& response) {
    if (auto header = find_header(response.headers, "Retry-After")) {
        if (auto wait = parse_retry_after(*header, hooks_.now())) return std::min(*wait, policy_.max_retry_after);
    }
    const double base = static_cast<double>(policy_.first_delay.count()) * std::pow(2.0, retry);
    const double jitter = static_cast<double>(policy_.max_jitter.count()) * hooks_.random_fraction();
    // The limit applies after the jitter, so max_delay is a true upper bound. It is taken while
    // still in floating point, before a huge power could overflow the integer.
    const double capped = std::min(base + jitter, static_cast<double>(policy_.max_delay.count()));
    return std::chrono::milliseconds(static_cast<long long>(capped));
}

namespace {

class TokenSender : public RequestExecutor::Sender {
public:
    TokenSender(HttpTransport& transport, AccessTokenSource& tokens) : transport_(transport), tokens_(tokens) {}
    // Takes the request by value and adds the header to that copy. The token is asked for at each
    // send, so a try after refresh() picks up the new one.
    HttpResponse send(HttpRequest request) override {
        request.headers.emplace_back("Authorization", "Bearer " + tokens_.access_token());
        return transport_.perform(request);
    }

private:
    HttpTransport& transport_;
    AccessTokenSource& tokens_;
};

}  // namespace

// waited_until is the end of the latest pause this request has already sat through. It belongs to
// one execute() call and is updated here and after a rate limit.
void RequestExecutor::_wait_shared_pause(std::chrono::system_clock::time_point& waited_until) {
    if (!policy_.shared_backoff) return;
    // Sleeps once per pause: a clock that a test holds still cannot keep it here.
    for (;;) {
        // Read again after each sleep because another client may have extended the pause
        // meanwhile. After waiting until 12:00:05, a new end of 12:00:09 causes a second wait,
        // while an unchanged one returns.
        const auto until = policy_.shared_backoff->until();
        if (until <= waited_until) return;
        const auto now = hooks_.now();
        if (until <= now) return;
        // Rounded up, so 1.2 ms becomes 2 ms and the sleep does not end just before the pause
        // does.
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (on_wait_) {
            RetryWait wait;
            wait.cause = RetryCause::BUSY;
            wait.delay = delay;
            wait.until = until;
            wait.retry = 0;  // another request's pause, not a retry of this one
            wait.max_retries = policy_.max_retries;
            on_wait_(wait);
        }
        hooks_.sleep(delay);
        // The sleep may have ended early because of a cancel, which must not be taken for the end
        // of the pause.
        if (cancel_) cancel_->throw_if_cancelled();
        waited_until = until;
    }
}

// The attempt gets the sender and not a finished request, so it decides what to send on each
// round.
HttpResponse RequestExecutor::execute(const Attempt& attempt) {
    TokenSender sender(transport_, tokens_);
    int retries = 0;
    bool refreshed = false;
    // Starts at the clock's epoch, so a pause set by another client before this call is still
    // respected.
    std::chrono::system_clock::time_point waited_until{};
    for (;;) {
        if (cancel_) cancel_->throw_if_cancelled();
        _wait_shared_pause(waited_until);
        HttpResponse response = attempt(sender);
        const std::string reason = error_reason(response);
        switch (classify_response(response.status, reason, response.error)) {
            case Verdict::SUCCESS: return response;
            case Verdict::REFRESH_TOKEN:
                // One refresh per call, and it does not use up a retry. A second 401 means the new
                // token was refused too, so it is thrown instead of looping.
                if (!refreshed) {
                    refreshed = true;
                    tokens_.refresh();
                    continue;
                }
                throw make_drive_error(response);
            case Verdict::RETRY:
                // Counts repeats, not tries: with max_retries at 3 a request is sent up to 4
                // times, plus once more if the token was refreshed.
                if (retries < policy_.max_retries) {
                    const auto delay = retry_delay(retries, response);
                    // Fixed once, so the shared pause and the time shown to the user agree.
                    const auto until = hooks_.now() + delay;
                    // Drive's "slow down" holds every client of the task back, not only this one.
                    if (policy_.shared_backoff && response.error == TransportError::NONE &&
                        is_rate_limit(response.status, reason)) {
                        policy_.shared_backoff->pause_until(until);
                        // This request is about to sleep for that same pause below. Noting it
                        // keeps _wait_shared_pause() from waiting for it again, while a later end
                        // set by another client still holds.
                        waited_until = until;
                    }
                    get_logger("drive.client")
                        ->warn("Drive request failed transiently ({}), retry {}/{} in {} ms",
                               response.error != TransportError::NONE ? response.error_message
                                                                      : "HTTP " + std::to_string(response.status),
                               retries + 1, policy_.max_retries, delay.count());
                    // Called before the sleep so that the status line is visible while the request
                    // waits. retry is counted from 1 here, unlike the argument of retry_delay().
                    if (on_wait_) {
                        RetryWait wait;
                        wait.cause = response.error != TransportError::NONE ? RetryCause::NO_CONNECTION
                                                                            : RetryCause::BUSY;
                        wait.delay = delay;
                        wait.until = until;
                        wait.retry = retries + 1;
                        wait.max_retries = policy_.max_retries;
                        on_wait_(wait);
                    }
                    hooks_.sleep(delay);
                    if (cancel_) cancel_->throw_if_cancelled();
                    ++retries;
                    continue;
                }
                throw make_drive_error(response);
            case Verdict::FAIL: throw make_drive_error(response);
        }
    }
}

HttpResponse RequestExecutor::execute(const std::function<HttpRequest()>& build) {
    // build runs again on each try, so a request that depends on current state, such as an upload
    // position, can be made afresh.
    return execute([&](Sender& sender) { return sender.send(build()); });
}

}  // namespace pelk
