#pragma once
// One cancel token per task (a sync pass, a queue run, a cloud task). The
// engine reads it between paths, a transfer's progress callback throws from
// it at the next piece, and a retry wait sleeps on it so a cancel wakes the
// wait at once. Any thread may cancel; cancelling is sticky.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/errors.h"

namespace pelk {

// Shown when a task stops because it was cancelled.
inline constexpr const char* MSG_OPERATION_CANCELLED = "Operação cancelada.";

// Thrown where cancelled work stops; callers that asked for the cancel treat
// it as an orderly end, not as a failure to report.
class OperationCancelled : public PelkError {
public:
    OperationCancelled() : PelkError(MSG_OPERATION_CANCELLED) {}
};

class CancelToken {
public:
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_.store(true);
        }
        woken_.notify_all();
    }

    bool cancelled() const { return cancelled_.load(); }

    void throw_if_cancelled() const {
        if (cancelled()) throw OperationCancelled();
    }

    // Sleeps up to `duration`; returns true at once when the token is (or
    // becomes) cancelled.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(mutex_);
        return woken_.wait_for(lock, duration, [this] { return cancelled_.load(); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    std::atomic<bool> cancelled_{false};
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline CancelTokenPtr make_cancel_token() { return std::make_shared<CancelToken>(); }

}  // namespace pelk
