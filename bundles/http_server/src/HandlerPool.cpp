/*
 * Runs posted jobs on a set of threads that grows on demand up to maxThreads and shrinks back to
 * minThreads when idle. post() queues a job and either starts a thread or wakes one, and run() is
 * the loop each thread takes jobs from. The queue, the thread maps and the counters are shared
 * under mutex_, while jobs run and threads are joined without it. A thread that ends on its own
 * parks its handle in ended_, to be joined by the next post() or by stop().
 */
#include "HandlerPool.hpp"

#include <algorithm>
#include <utility>

namespace connector::http::server {

using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;

namespace {

// maxThreads is settled first because std::clamp needs its lower bound not above its upper one.
// Limits of maxThreads 0 and minThreads 4 become 1 and 1.
HandlerPoolLimits clamped(HandlerPoolLimits limits) {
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

// Callers hold mutex_, which guards nextId_ and workers_.
void HandlerPool::start() {
    const std::uint64_t id = nextId_++;
    // The thread takes the lock before it looks itself up, so it is found.
    workers_.emplace(id, std::thread([this, id] { run(id); }));
}

bool HandlerPool::post(std::function<void()> job) {
    // Done before locking, because joinEnded() takes mutex_ itself.
    joinEnded();
    LockGuard lock(mutex_);
    if (stopping_) {
        return false;
    }
    // Idle threads still count as idle until they wake, so jobs already waiting are set against
    // them: a new job has a thread to itself only while waiting < idle_. With both of two allowed
    // threads busy, maxQueued 1 and one job waiting, 1 - 0 >= 1 and the job is refused.
    const auto waiting = static_cast<int>(jobs_.size());
    const bool canStart = static_cast<int>(workers_.size()) < limits_.maxThreads;
    // Idle threads take the waiting jobs first; what is left over waits in the queue.
    if (waiting >= idle_ && !canStart && waiting - idle_ >= limits_.maxQueued) {
        return false;
    }
    jobs_.push_back(std::move(job));
    if (waiting >= idle_ && canStart) {
        start();
    } else {
        wake_.notify_one();
    }
    return true;
}

int HandlerPool::busy() const {
    LockGuard lock(mutex_);
    return busy_;
}

int HandlerPool::threads() const {
    LockGuard lock(mutex_);
    return static_cast<int>(workers_.size());
}

// Jobs not yet begun are dropped, while running ones are waited for. Handles are moved out under
// the lock but joined after it, since the threads need mutex_ to see stopping_ and leave. A second
// call finds no handles left to join.
void HandlerPool::stop() {
    std::deque<std::function<void()>> dropped;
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

void HandlerPool::joinEnded() {
    std::vector<std::thread> ended;
    {
        LockGuard lock(mutex_);
        ended.swap(ended_);
    }
    for (auto& worker : ended) {
        worker.join();
    }
}

void HandlerPool::run(std::uint64_t id) {
    UniqueLock lock(mutex_);
    while (true) {
        while (jobs_.empty() && !stopping_) {
            ++idle_;
            const auto woken = wake_.wait_for(lock, limits_.idle);
            --idle_;
            // The wait may time out just as a job is posted or the pool is stopped, so both are
            // looked at again under the lock before the thread gives itself up.
            if (woken == std::cv_status::timeout && jobs_.empty() && !stopping_ &&
                static_cast<int>(workers_.size()) > limits_.minThreads) {
                // Ends itself; whoever comes next joins it.
                const auto self = workers_.find(id);
                // A thread cannot join itself, so it hands over its handle. Leaving workers_ at
                // the same moment frees its place under maxThreads.
                ended_.push_back(std::move(self->second));
                workers_.erase(self);
                return;
            }
        }
        if (stopping_) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        lock.unlock();
        job();
        // Destroys the job and whatever it captured while the lock is still released, and before
        // the thread stops counting as busy.
        job = nullptr;
        lock.lock();
        --busy_;
    }
}

}  // namespace connector::http::server
