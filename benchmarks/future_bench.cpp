// Promise and future: resolved on one thread, handed to another thread, and with a continuation;
// beside them std::promise and Boost.Thread's futures.

#define BOOST_THREAD_VERSION 4
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <boost/thread/future.hpp>

#include "connector/Future.hpp"

namespace {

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

// Hands each promise to a resolving thread through one spinning slot (the same for every
// library), then blocks in the library's own get.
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
            set(mine);
        }
    }
    static void set(connector::Promise<int>& promise) { promise.setValue(1); }
    static void set(std::promise<int>& promise) { promise.set_value(1); }
    static void set(boost::promise<int>& promise) { promise.set_value(1); }

    PromiseT idleStorage_;
    PromiseT* const idle_ = &idleStorage_;
    std::atomic<PromiseT*> slot_{&idleStorage_};
    std::thread thread_;
};

template <class PromiseT>
void acrossThreads(benchmark::State& state) {
    Resolver<PromiseT> resolver;
    for (auto _ : state) {
        PromiseT promise;
        auto future = [&] {
            if constexpr (std::is_same_v<PromiseT, connector::Promise<int>>) {
                return promise.getFuture();
            } else {
                return promise.get_future();
            }
        }();
        resolver.hand(&promise);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK_TEMPLATE(acrossThreads, connector::Promise<int>)
    ->Name("connectorAcrossThreads")
    ->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, std::promise<int>)->Name("stdAcrossThreads")->UseRealTime();
BENCHMARK_TEMPLATE(acrossThreads, boost::promise<int>)->Name("boostAcrossThreads")->UseRealTime();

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
