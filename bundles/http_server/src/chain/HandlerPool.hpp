#pragma once

// The threads that run the chain: application code that may block, kept off the I/O threads.
// A bounded number of threads and a bounded queue, so that a flood of requests meets a refusal
// rather than unbounded memory, and a pool that shrinks back to its minimum when idle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/sync/mutex.hpp"

namespace connector::http::server {

struct HandlerPoolLimits {
    int minThreads = 2;                     // kept while idle; at most maxThreads
    int maxThreads = 64;                    // started as jobs need them
    int maxQueued = 64;                     // jobs waiting while every thread is busy
    std::chrono::milliseconds idle{60000};  // a thread above the minimum ends after this idle
};

class HandlerPool {
  public:
    explicit HandlerPool(const HandlerPoolLimits& limits);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Queues `job`, and `then` to run after it once its thread counts as free again (so that
    // what `then` hands on never sees the thread still busy); false, and neither is run, when
    // every thread is busy and the queue holds its bound, or once the pool stops.
    bool post(std::function<void()> job, std::function<void()> then = {});
    // Threads running a job now.
    int busy() const;
    // Threads started and not ended.
    int threads() const;
    // Waits until at most `count` threads are left, or `timeout` has passed; whether they are.
    bool waitForThreads(int count, std::chrono::milliseconds timeout);
    // Drops the jobs not begun and waits for the running ones.
    void stop();

  private:
    void start() FOUNDATION_REQUIRES(mutex_);
    void run(std::uint64_t id);

    const HandlerPoolLimits limits_;
    mutable foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar wake_;
    foundation::core::sync::CondVar threadEnded_;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs_
        FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::uint64_t, std::thread> workers_ FOUNDATION_GUARDED_BY(mutex_);
    // Threads that ended for idleness, joined by the next caller.
    std::vector<std::thread> ended_ FOUNDATION_GUARDED_BY(mutex_);
    std::uint64_t nextId_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    int busy_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
};

}  // namespace connector::http::server
