#pragma once
// One cancel token per task (a sync pass, a queue run, a cloud task). The
// engine reads it between paths, a transfer's progress callback throws from
// it at the next piece, and a retry wait sleeps on it so a cancel wakes the
// wait at once. Any thread may cancel; cancelling is sticky.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Sets the token and runs every hook once, on the calling thread.
    void cancel() {
        std::map<std::uint64_t, std::function<void()>> hooks;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_.exchange(true)) return;
            hooks.swap(hooks_);
            running_hooks_ = true;
        }
        woken_.notify_all();
        for (auto& [id, hook] : hooks) hook();
        {
            std::lock_guard lock(mutex_);
            running_hooks_ = false;
        }
        hooks_done_.notify_all();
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

    // While the returned guard lives, a cancel runs `hook` (at once, on this
    // thread, when the token is cancelled already). For waits that a flag
    // cannot reach: a browser sign-in, another object's own stop. The guard's
    // destructor waits for a hook that is running, so what the hook touches
    // may go away right after it.
    class Hook {
    public:
        Hook() = default;
        Hook(const CancelToken* token, std::uint64_t id) : token_(token), id_(id) {}
        Hook(Hook&& other) noexcept : token_(std::exchange(other.token_, nullptr)), id_(other.id_) {}
        Hook& operator=(Hook&& other) noexcept {
            if (this != &other) {
                release();
                token_ = std::exchange(other.token_, nullptr);
                id_ = other.id_;
            }
            return *this;
        }
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook() { release(); }

    private:
        void release() {
            if (!token_) return;
            std::unique_lock lock(token_->mutex_);
            token_->hooks_.erase(id_);
            token_->hooks_done_.wait(lock, [this] { return !token_->running_hooks_; });
            token_ = nullptr;
        }
        const CancelToken* token_ = nullptr;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Hook on_cancel(std::function<void()> hook) const {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load()) {
                const std::uint64_t id = ++last_hook_id_;
                hooks_.emplace(id, std::move(hook));
                return Hook(this, id);
            }
        }
        hook();
        return Hook();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    mutable std::condition_variable hooks_done_;
    std::atomic<bool> cancelled_{false};
    mutable std::map<std::uint64_t, std::function<void()>> hooks_;
    mutable std::uint64_t last_hook_id_ = 0;
    mutable bool running_hooks_ = false;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline CancelTokenPtr make_cancel_token() { return std::make_shared<CancelToken>(); }

}  // namespace pelk
