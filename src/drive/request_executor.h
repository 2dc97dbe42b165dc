#pragma once
// The one place where Drive requests are tried again: every call of the
// Drive client goes through RequestExecutor, which adds the access token,
// classifies each answer (done, try again after a pause, renew the token
// once, or fail) and paces the retries.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/errors.h"
#include "drive/http_transport.h"

namespace pelk {

// Gives the access token that Drive requests carry. Implemented over the
// credentials of the Google sign-in.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The current access token (renewed first when it has expired).
    virtual std::string access_token() = 0;
    // Called after Drive refused the token (401): renew it now. Fails with
    // AuthenticationRequired when the grant is gone.
    virtual void refresh() = 0;
};

enum class Verdict { SUCCESS, RETRY, REFRESH_TOKEN, FAIL };

// Decides what to do with one answer: `status` is the HTTP status (0 when
// none arrived), `reason` Google's errors[0].reason, `error` the transport failure.
Verdict classify_response(int status, std::string_view reason, TransportError error);

// Google's reason for a failed answer: errors[0].reason, else the gRPC-style
// status, else the empty text.
std::string error_reason(const HttpResponse& response);

// The error raised for an answer that is not retried or ran out of retries:
// Google's own message and reason, or the transport's text.
DriveApiError make_drive_error(const HttpResponse& response);

// True for Drive's "slow down" answers: 429, and 403 with a rate-limit reason.
bool is_rate_limit(int status, std::string_view reason);

// A pause that every client of one sign-in keeps: a rate-limit answer to any
// of them holds back the requests of all until it ends, so that several
// clients at once never send more requests into Drive's limit than one would.
class SharedBackoff {
public:
    // Extends the pause to `until` (a shorter one leaves it as it is).
    void pause_until(std::chrono::system_clock::time_point until) {
        std::lock_guard lock(mutex_);
        if (until > until_) until_ = until;
    }
    std::chrono::system_clock::time_point until() const {
        std::lock_guard lock(mutex_);
        return until_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point until_{};
};

struct RetryPolicy {
    int max_retries = 5;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{32000};
    std::chrono::milliseconds max_jitter{1000};
    // A Retry-After longer than this is cut to it, so a call never hangs for hours.
    std::chrono::milliseconds max_retry_after{300000};
    // Shared by the clients of one task (copies of the policy share it); none:
    // a rate-limit answer pauses only the request that got it.
    std::shared_ptr<SharedBackoff> shared_backoff;
};

// Time and randomness are injected so tests run without real pauses.
struct ExecutorHooks {
    // Default: sleeps on the cancel token, so a cancel ends the wait at once.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<double()> random_fraction;  // in [0, 1), for jitter
};

// Why a request waits before its next try.
enum class RetryCause {
    NO_CONNECTION,  // no answer came back (no network, refused, time-out, dropped)
    BUSY,           // Google answered "later": rate limits, server errors, Retry-After
};

// One pause before a retry, reported before it starts.
struct RetryWait {
    RetryCause cause = RetryCause::BUSY;
    std::chrono::milliseconds delay{0};
    std::chrono::system_clock::time_point until;  // now + delay
    int retry = 1;                                // 1 for the first retry
    int max_retries = 0;
};
using RetryWaitCallback = std::function<void(const RetryWait&)>;

// The status line for a pause: "Sem conexão com o Google Drive; tentando
// novamente…" or "Aguardando o Google Drive até HH:MM:SS…" (local time).
std::string retry_wait_text(const RetryWait& wait);

// Parses Retry-After (delta seconds or an HTTP date) relative to `now`.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                            std::chrono::system_clock::time_point now);

class RequestExecutor {
public:
    // Sends one HTTP request with the access token; used inside an attempt.
    class Sender {
    public:
        virtual ~Sender() = default;
        virtual HttpResponse send(HttpRequest request) = 0;
    };
    // One try: any number of exchanges through the sender; the answer it
    // returns is the one classified. Exceptions pass through unchanged.
    using Attempt = std::function<HttpResponse(Sender&)>;

    // `cancel`: read before every try and slept on between tries; a cancel
    // ends the call with OperationCancelled. `on_wait` hears of every pause.
    RequestExecutor(HttpTransport& transport, AccessTokenSource& tokens, RetryPolicy policy = {},
                    ExecutorHooks hooks = {}, CancelTokenPtr cancel = nullptr, RetryWaitCallback on_wait = nullptr);

    // Runs attempts until one succeeds; throws DriveApiError otherwise, and
    // OperationCancelled once the token is cancelled.
    HttpResponse execute(const Attempt& attempt);
    // The usual case: one request, built afresh for every try.
    HttpResponse execute(const std::function<HttpRequest()>& build);

    // The pause before retry number `retry` (0 for the first): Retry-After when
    // the answer has one, else truncated exponential backoff with jitter.
    std::chrono::milliseconds retry_delay(int retry, const HttpResponse& response);

    const RetryPolicy& policy() const { return policy_; }

private:
    // Sleeps out a shared pause that began after `waited_until` (the end of
    // the last pause this call slept through).
    void _wait_shared_pause(std::chrono::system_clock::time_point& waited_until);

    HttpTransport& transport_;
    AccessTokenSource& tokens_;
    RetryPolicy policy_;
    ExecutorHooks hooks_;
    CancelTokenPtr cancel_;
    RetryWaitCallback on_wait_;
    std::mt19937_64 rng_;
};

}  // namespace pelk
