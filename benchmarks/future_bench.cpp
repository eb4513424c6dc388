// Promise and future: resolved on one thread, handed to another thread, answered late, and with
// a continuation; beside them std::promise and Boost.Thread's futures.
//
// Wall time alone hides what a waiter's spin costs: the figures across threads are also
// measured as process CPU time (all threads: the waiter's spin, the resolver, the wake-ups),
// under the same name with "/process_time". The one-thread figures need no second run: with a
// single thread the CPU column already is the process's. The counter `waiter_cpu` is the CPU
// time of the waiting thread alone per operation (in seconds, so "2u" is 2 microseconds): the part
// of the process figure that the waiter's spin decides, without the noise of the other threads'
// sleeps.

#define BOOST_THREAD_VERSION 4
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <ctime>

#include <boost/thread/future.hpp>

#include "connector/Future.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace {

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reports the CPU time that the calling (waiting) thread spent from construction to destruction
// as `waiter_cpu` per iteration.
class WaiterCpu {
  public:
    explicit WaiterCpu(benchmark::State& state) : state_(state), start_(threadCpuSeconds()) {}
    ~WaiterCpu() {
        state_.counters["waiter_cpu"] =
            benchmark::Counter(threadCpuSeconds() - start_, benchmark::Counter::kAvgIterations);
    }
    WaiterCpu(const WaiterCpu&) = delete;
    WaiterCpu& operator=(const WaiterCpu&) = delete;

  private:
    benchmark::State& state_;
    const double start_;
};

void connectorOneThread(benchmark::State& state) {
    for (auto _ : state) {
        connector::Promise<int> promise;
        auto future = promise.getFuture();
        promise.setValue(1);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK(connectorOneThread);

void stdOneThread(benchmark::State& state) {
    for (auto _ : state) {
        std::promise<int> promise;
        auto future = promise.get_future();
        promise.set_value(1);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK(stdOneThread);

void boostOneThread(benchmark::State& state) {
    for (auto _ : state) {
        boost::promise<int> promise;
        auto future = promise.get_future();
        promise.set_value(1);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK(boostOneThread);

template <class PromiseT>
auto futureOf(PromiseT& promise) {
    if constexpr (std::is_same_v<PromiseT, connector::Promise<int>>) {
        return promise.getFuture();
    } else {
        return promise.get_future();
    }
}

void resolve(connector::Promise<int>& promise) {
    promise.setValue(1);
}
void resolve(std::promise<int>& promise) {
    promise.set_value(1);
}
void resolve(boost::promise<int>& promise) {
    promise.set_value(1);
}

// Hands each promise to a resolving thread through one spinning slot (the same for every
// library), then blocks in the library's own get. The answer comes at once: this is the latency
// of the future itself. The resolver spins on its slot all the time, so process CPU time is at
// least the wall time for every library; what a library adds beyond it is its own.
template <class PromiseT>
class Resolver {
  public:
    Resolver() : thread_([this] { run(); }) {}
    ~Resolver() {
        hand(nullptr);
        thread_.join();
    }
    void hand(PromiseT* promise) {
        while (slot_.load(std::memory_order_acquire) != idle_) {
        }
        slot_.store(promise, std::memory_order_release);
    }

  private:
    void run() {
        for (;;) {
            PromiseT* promise;
            while ((promise = slot_.load(std::memory_order_acquire)) == idle_) {
            }
            if (promise == nullptr) {
                return;
            }
            PromiseT mine = std::move(*promise);
            slot_.store(idle_, std::memory_order_release);
            resolve(mine);
        }
    }

    PromiseT idleStorage_;
    PromiseT* const idle_ = &idleStorage_;
    std::atomic<PromiseT*> slot_{&idleStorage_};
    std::thread thread_;
};

template <class PromiseT>
void acrossThreads(benchmark::State& state) {
    Resolver<PromiseT> resolver;
    const WaiterCpu waiter(state);
    for (auto _ : state) {
        PromiseT promise;
        auto future = futureOf(promise);
        resolver.hand(&promise);
        benchmark::DoNotOptimize(future.get());
    }
}
// Wall time only: the names the report reads.
BENCHMARK_TEMPLATE(acrossThreads, connector::Promise<int>)
    ->Name("connectorAcrossThreads")
    ->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, std::promise<int>)->Name("stdAcrossThreads")->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, boost::promise<int>)->Name("boostAcrossThreads")->UseRealTime();
// The same with process CPU time beside the wall time.
BENCHMARK_TEMPLATE(acrossThreads, connector::Promise<int>)
    ->Name("connectorAcrossThreads")
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, std::promise<int>)
    ->Name("stdAcrossThreads")
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, boost::promise<int>)
    ->Name("boostAcrossThreads")
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Hands each promise to a resolving thread that sleeps until it is given one, sleeps the
// argument's microseconds more and then resolves it: a get answered late, after any spin of the
// waiter has given up. Nothing spins but the library's own waiter, so the process CPU time per
// get is the library's cost of a late answer plus the same hand-off and sleeps for everyone.
template <class PromiseT>
class LateResolver {
  public:
    explicit LateResolver(std::chrono::microseconds delay)
        : delay_(delay), thread_([this] { run(); }) {}
    ~LateResolver() {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            stopping_ = true;
        }
        condition_.notify_one();
        thread_.join();
    }
    void hand(PromiseT& promise) {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            slot_ = &promise;
        }
        condition_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            PromiseT mine;
            {
                foundation::core::sync::UniqueLock lock(mutex_);
                while (!stopping_ && slot_ == nullptr) {
                    condition_.wait(lock);
                }
                if (stopping_) {
                    return;
                }
                mine = std::move(*slot_);
                slot_ = nullptr;
            }
            std::this_thread::sleep_for(delay_);
            resolve(mine);
        }
    }

    const std::chrono::microseconds delay_;
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar condition_;
    PromiseT* slot_ FOUNDATION_GUARDED_BY(mutex_) = nullptr;
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

template <class PromiseT>
void lateAnswer(benchmark::State& state) {
    LateResolver<PromiseT> resolver(std::chrono::microseconds(state.range(0)));
    const WaiterCpu waiter(state);
    for (auto _ : state) {
        PromiseT promise;
        auto future = futureOf(promise);
        resolver.hand(promise);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK_TEMPLATE(lateAnswer, connector::Promise<int>)
    ->Name("connectorLateAnswer")
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(lateAnswer, std::promise<int>)
    ->Name("stdLateAnswer")
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(lateAnswer, boost::promise<int>)
    ->Name("boostLateAnswer")
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void connectorThen(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        connector::Promise<int> promise;
        auto future = promise.getFuture();
        future.then([&sum](connector::Future<int>&& done) { sum += done.get(); });
        promise.setValue(1);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(connectorThen);

// Boost's continuation runs on the resolving thread too (launch::sync), and gives a future.
void boostThen(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        boost::promise<int> promise;
        auto future = promise.get_future();
        auto next = future.then(boost::launch::sync,
                                [&sum](boost::future<int> done) { sum += done.get(); });
        promise.set_value(1);
        next.get();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(boostThen);

}  // namespace
