// The connector's serial queue: one item and its future back (round trip), a stream of items
// followed by one that is waited for, and isolated items some time apart; beside it
// boost::asio::io_context with post and, for the isolated items, a queue whose worker sleeps at
// once. Every benchmark counts the CPU time of all threads of the process (the worker's spin
// included) beside the wall time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/WorkQueue.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace {

// Every item would otherwise write an "Executing function" record.
void quietQueue() {
    foundation::log::setChannelMask("connector::common::workQueue", 0);
}

// An io_context run by one thread of its own, as the obvious replacement of the queue.
class AsioWorker {
  public:
    AsioWorker() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~AsioWorker() {
        guard_.reset();
        thread_.join();
    }
    boost::asio::io_context& context() { return context_; }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The plainest serial queue: a mutex, a condition variable and a worker that sleeps as soon as
// it finds nothing; what an isolated item costs at the least.
class SleepingQueue {
  public:
    SleepingQueue() : thread_([this] { run(); }) {}
    ~SleepingQueue() {
        {
            foundation::core::sync::LockGuard lock(mutex_);
            stopped_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> function) {
        {
            foundation::core::sync::LockGuard lock(mutex_);
            items_.push_back(std::move(function));
        }
        condition_.notify_all();
    }

  private:
    void run() {
        foundation::core::sync::UniqueLock lock(mutex_);
        for (;;) {
            while (!stopped_ && items_.empty()) {
                condition_.wait(lock);
            }
            if (items_.empty()) {
                return;
            }
            std::function<void()> item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            item();
            lock.lock();
        }
    }

    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar condition_;
    std::deque<std::function<void()>> items_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopped_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// Benchmarks whose CPU column is the CPU time of every thread of the process per iteration.
#define QUEUE_BENCHMARK(name) BENCHMARK(name)->MeasureProcessCPUTime()->UseRealTime()

void queueRoundTrip(benchmark::State& state) {
    quietQueue();
    connector::common::SimpleWorkQueue queue;
    for (auto _ : state) {
        queue.enqueueWithResult([] {}).get();
    }
}
QUEUE_BENCHMARK(queueRoundTrip);

void asioRoundTrip(benchmark::State& state) {
    AsioWorker worker;
    for (auto _ : state) {
        std::promise<void> done;
        auto future = done.get_future();
        boost::asio::post(worker.context(), [&done] { done.set_value(); });
        future.get();
    }
}
QUEUE_BENCHMARK(asioRoundTrip);

void queueStream(benchmark::State& state) {
    quietQueue();
    connector::common::SimpleWorkQueue queue;
    const auto batch = state.range(0);
    std::int64_t ran = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            queue.enqueue([&ran] { ++ran; });
        }
        queue.enqueueWithResult([] {}).get();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * batch);
}
QUEUE_BENCHMARK(queueStream)->Arg(1024);

void asioStream(benchmark::State& state) {
    AsioWorker worker;
    const auto batch = state.range(0);
    std::int64_t ran = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            boost::asio::post(worker.context(), [&ran] { ++ran; });
        }
        std::promise<void> done;
        auto future = done.get_future();
        boost::asio::post(worker.context(), [&done] { done.set_value(); });
        future.get();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * batch);
}
QUEUE_BENCHMARK(asioStream)->Arg(1024);

// One item every `range(0)` microseconds (the producer sleeps in between; the kernel's timer
// slack adds up to 50 µs): per iteration, the wall time, the CPU time that one isolated item
// costs the process, and as `latency_us` how long the item waited to run.
template <class Post, class Flush>
void isolatedItems(benchmark::State& state, Post&& post, Flush&& flush) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::microseconds gap(state.range(0));
    Clock::duration waited{};  // the worker's, read after the flush
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        post([&waited, sent] { waited += Clock::now() - sent; });
        std::this_thread::sleep_for(gap);
    }
    flush();
    state.counters["latency_us"] = std::chrono::duration<double, std::micro>(waited).count() /
                                   static_cast<double>(state.iterations());
}

void queueIsolated(benchmark::State& state) {
    quietQueue();
    connector::common::SimpleWorkQueue queue;
    isolatedItems(
        state, [&queue](auto function) { queue.enqueue(std::move(function)); },
        [&queue] { queue.enqueueWithResult([] {}).get(); });
}
QUEUE_BENCHMARK(queueIsolated)->Arg(100)->Arg(1000);

void asioIsolated(benchmark::State& state) {
    AsioWorker worker;
    isolatedItems(
        state,
        [&worker](auto function) { boost::asio::post(worker.context(), std::move(function)); },
        [&worker] {
            std::promise<void> done;
            boost::asio::post(worker.context(), [&done] { done.set_value(); });
            done.get_future().get();
        });
}
QUEUE_BENCHMARK(asioIsolated)->Arg(100)->Arg(1000);

void sleepingQueueIsolated(benchmark::State& state) {
    SleepingQueue queue;
    isolatedItems(
        state, [&queue](auto function) { queue.post(std::move(function)); },
        [&queue] {
            std::promise<void> done;
            queue.post([&done] { done.set_value(); });
            done.get_future().get();
        });
}
QUEUE_BENCHMARK(sleepingQueueIsolated)->Arg(100)->Arg(1000);

}  // namespace
