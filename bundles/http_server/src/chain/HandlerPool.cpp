/*
 * Queues callables and runs them on worker threads that are started on demand and retire when
 * idle. One mutex guards the queue, the thread handles and the busy count, and the callables
 * themselves run with it released. A thread cannot join itself, so a retiring one leaves its
 * handle in ended_ for a later post or stop to join.
 */
#include "chain/HandlerPool.hpp"

#include <algorithm>
#include <utility>

namespace connector::http::server {

using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;

namespace {

HandlerPoolLimits clamped(HandlerPoolLimits limits) {
    // Settled first because it bounds minThreads: a minimum of 5 with a maximum of 0 becomes 1 and
    // 1.
    limits.maxThreads = std::max(1, limits.maxThreads);
    limits.minThreads = std::clamp(limits.minThreads, 0, limits.maxThreads);
    limits.maxQueued = std::max(0, limits.maxQueued);
    return limits;
}

}  // namespace

HandlerPool::HandlerPool(const HandlerPoolLimits& limits) : limits_(clamped(limits)) {
    LockGuard lock(mutex_);
    for (int i = 0; i < limits_.minThreads; ++i) {
        start();
    }
}

HandlerPool::~HandlerPool() {
    stop();
}

void HandlerPool::start() {
    const std::uint64_t id = nextId_++;
    // The thread takes the lock before it looks itself up, so it is found.
    workers_.emplace(id, std::thread([this, id] { run(id); }));
}

bool HandlerPool::post(std::function<void()> job, std::function<void()> then) {
    std::vector<std::thread> ended;  // joined outside the lock
    const bool taken = [&] {
        LockGuard lock(mutex_);
        ended.swap(ended_);
        if (stopping_) {
            return false;
        }
        const auto waiting = static_cast<int>(jobs_.size());
        const auto workers = static_cast<int>(workers_.size());
        const bool canStart = workers < limits_.maxThreads;
        // Threads not running a job take the waiting ones first; what is left over is the queue.
        const int free = workers - busy_;
        // With 4 of 4 threads started, 3 busy and maxQueued 2, free is 1: a job is taken while 2
        // wait (2 - 1 = 1) and refused while 3 wait.
        if (waiting >= free && !canStart && waiting - free >= limits_.maxQueued) {
            return false;
        }
        jobs_.emplace_back(std::move(job), std::move(then));
        // A new thread needs no wake-up, since run looks at the queue before it waits.
        if (waiting >= free && canStart) {
            start();
        } else {
            wake_.notify_one();
        }
        return true;
    }();
    for (auto& worker : ended) {
        worker.join();
    }
    return taken;
}

int HandlerPool::busy() const {
    LockGuard lock(mutex_);
    return busy_;
}

int HandlerPool::threads() const {
    LockGuard lock(mutex_);
    return static_cast<int>(workers_.size());
}

bool HandlerPool::waitForThreads(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueLock lock(mutex_);
    while (static_cast<int>(workers_.size()) > count) {
        if (threadEnded_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return static_cast<int>(workers_.size()) <= count;
        }
    }
    return true;
}

// Handles are moved out under the lock but joined without it, because a worker needs the mutex to
// finish. Not to be called from a job, whose thread would then join itself.
void HandlerPool::stop() {
    std::deque<std::pair<std::function<void()>, std::function<void()>>> dropped;
    std::vector<std::thread> threads;
    {
        LockGuard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        for (auto& [id, worker] : workers_) {
            threads.push_back(std::move(worker));
        }
        workers_.clear();
        for (auto& worker : ended_) {
            threads.push_back(std::move(worker));
        }
        ended_.clear();
    }
    wake_.notify_all();
    for (auto& worker : threads) {
        worker.join();
    }
}

void HandlerPool::run(std::uint64_t id) {
    UniqueLock lock(mutex_);
    while (true) {
        while (jobs_.empty() && !stopping_) {
            // The checks after a timeout run under the lock, so of 3 idle threads with a minimum
            // of 2 only one retires. Testing stopping_ also keeps the look-up of id valid, as stop
            // empties workers_.
            const auto woken = wake_.wait_for(lock, limits_.idle);
            if (woken == std::cv_status::timeout && jobs_.empty() && !stopping_ &&
                static_cast<int>(workers_.size()) > limits_.minThreads) {
                // Ends itself; whoever comes next joins it.
                const auto self = workers_.find(id);
                ended_.push_back(std::move(self->second));
                workers_.erase(self);
                threadEnded_.notify_all();
                return;
            }
        }
        if (stopping_) {
            return;
        }
        auto [job, then] = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        lock.unlock();
        job();
        // Frees what the job captured before the lock is retaken and before `then` runs.
        job = nullptr;
        lock.lock();
        // Lowered before `then`: with one thread and maxQueued 0, a post made from `then` finds
        // free at 1 and is taken, where a count still at 1 would refuse it.
        --busy_;
        if (then) {
            lock.unlock();
            then();
            then = nullptr;
            lock.lock();
        }
    }
}

}  // namespace connector::http::server
