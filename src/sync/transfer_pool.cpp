#include "sync/transfer_pool.h"

#include <algorithm>
#include <stdexcept>

namespace pelk {

TransferPool::TransferPool(int workers, DriveFactory factory)
    : workers_(std::max(1, workers)), factory_(std::move(factory)) {}

TransferPool::~TransferPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

void TransferPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < static_cast<std::size_t>(workers_); });
    // A worker is started only when the ones there are all busy: a pass with
    // one transfer builds one client. Started before the job is queued, so a
    // job is never queued without a worker to take it.
    if (threads_.size() < static_cast<std::size_t>(workers_) && running_ + queue_.size() + 1 > threads_.size())
        threads_.emplace_back([this] { _work(); });
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

void TransferPool::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TransferPool::_work() {
    std::shared_ptr<DriveGateway> drive;
    std::exception_ptr no_client;
    const ClientGetter client = [&]() -> DriveGateway& {
        if (!drive && !no_client) {
            try {
                drive = factory_();
                if (!drive) throw std::logic_error("no Drive client for a transfer worker");
            } catch (...) {
                no_client = std::current_exception();
            }
        }
        if (no_client) std::rethrow_exception(no_client);
        return *drive;
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        changed_.notify_all();  // room in the queue
        job(client);
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}

}  // namespace pelk
