#pragma once
// What the platform watchers share: a core that reads the system's change
// notices runs on a thread that owns it jointly with the watcher object.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/file_watcher.h"

namespace pelk {

// Set once by the thread when it is about to end; others wait for it.
class FinishLatch {
public:
    void mark() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return finished_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
};

// Core: setup() (throws when the folder cannot be watched), run() (returns
// after marking core.finished), request_stop() (any thread), watched().
template <class Core>
class ThreadedWatcher final : public FileWatcher {
public:
    explicit ThreadedWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    ~ThreadedWatcher() override {
        stop();
        // The loop wakes on the stop request at once; it is waited for, never
        // left running behind its owner.
        if (thread_.joinable()) thread_.join();
    }

    void start() override {
        if (started_) return;
        core_->setup();
        started_ = true;
        thread_ = std::thread([core = core_] { core->run(); });
    }

    void stop() override { core_->request_stop(); }

    bool wait(std::chrono::milliseconds timeout) override {
        if (!thread_.joinable()) return true;
        if (!core_->finished.wait(timeout)) return false;
        thread_.join();
        return true;
    }

    std::size_t watched_folder_count() const override { return started_ ? core_->watched() : 0; }

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace pelk
