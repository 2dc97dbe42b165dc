#pragma once
// The few threads that carry out the transfers of one sync pass at once.
// Each worker talks to Drive through a client of its own (an HTTP client
// serves one thread), made on the worker's first job from the pass's
// factory, so every worker shares the pass's sign-in.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drive/drive_gateway.h"

namespace pelk {

// Builds one more Drive client on the sign-in of a pass.
using DriveFactory = std::function<std::shared_ptr<DriveGateway>()>;

class TransferPool {
public:
    // Gives the worker's client, made on first use; throws what the factory
    // threw (every call of that worker, as its jobs fail alike).
    using ClientGetter = std::function<DriveGateway&()>;
    // A job runs on a worker and must not throw.
    using Job = std::function<void(const ClientGetter&)>;

    TransferPool(int workers, DriveFactory factory);
    // Waits for the jobs that run; jobs still queued are dropped.
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Queues a job; blocks while as many jobs as there are workers already
    // wait, so the caller stays close to what the workers do.
    void submit(Job job);
    // Returns once every job submitted so far has finished.
    void wait_idle();
    int workers() const { return workers_; }

private:
    void _work();

    const int workers_;
    DriveFactory factory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace pelk
