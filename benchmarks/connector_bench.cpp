// The connector as a host meets it: an asynchronous lifecycle over plug-ins that answer late,
// whole start/shutdown cycles, getUrl, and what an idle connector costs in heap and threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "ConnectorImpl.hpp"
#include "ConnectorSupport.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/testing/ResidentMemory.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "lifecycle/Lifecycles.hpp"

namespace {

using namespace std::chrono_literals;
using connector::Future;
using connector::Promise;
using connector::bench::DiscardingCore;
using connector::bench::FrameworkScope;
using connector::bench::Siblings;
using connector::bench::startAndStop;

// Every asynchronous step answers with a future that is already complete, so a benchmark using it
// measures the connector's own work per plug-in and no waiting.
class ReadyPlugin : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override {}
    void connectorConfigurationChanging(const std::string&) override {}
    Future<void> preConnectorStarting() override { return connector::makeReadyFuture(); }
    Future<void> connectorStarting() override { return connector::makeReadyFuture(); }
    Future<void> postConnectorStarting() override { return connector::makeReadyFuture(); }
    Future<void> preConnectorStopping() override { return connector::makeReadyFuture(); }
    Future<void> connectorStopping() override { return connector::makeReadyFuture(); }
    std::string getDebugInfo() override { return {}; }
};

// Answers connectorStarting from a thread of its own, `delay` after being asked.
class LatePlugin : public ReadyPlugin {
  public:
    explicit LatePlugin(std::chrono::milliseconds delay)
        : delay_(delay), thread_([this] { run(); }) {}
    ~LatePlugin() override {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    Future<void> connectorStarting() override {
        Promise<void> promise;
        auto future = promise.getFuture();
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            pending_ = std::move(promise);
            due_ = std::chrono::steady_clock::now() + delay_;
            asked_ = true;
        }
        wake_.notify_one();
        return future;
    }

  private:
    void run() {
        for (;;) {
            Promise<void> promise;
            std::chrono::steady_clock::time_point due;
            {
                foundation::core::sync::UniqueLock lock(mutex_);
                while (!stopping_ && !asked_) {
                    wake_.wait(lock);
                }
                if (!asked_) {
                    return;
                }
                asked_ = false;
                promise = std::move(pending_);
                due = due_;
            }
            std::this_thread::sleep_until(due);
            promise.setValue();
        }
    }

    const std::chrono::milliseconds delay_;
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar wake_;
    Promise<void> pending_ FOUNDATION_GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point due_ FOUNDATION_GUARDED_BY(mutex_);
    bool asked_ FOUNDATION_GUARDED_BY(mutex_) = false;
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// The arguments are passed on as copies, not forwarded: they serve every plug-in, and a moved-from
// value would reach the second one.
template <class Plugin, class... Args>
void registerPlugins(const FrameworkScope& framework, std::int64_t count, Args... args) {
    auto context = framework.context();
    for (std::int64_t i = 0; i < count; ++i) {
        context.RegisterService<connector::lifecycle::ExtendedLifecyclePlugin>(
            std::make_shared<Plugin>(args...));
    }
}

// Wall time of one asynchronous lifecycle; every plug-in answers 10 ms after being asked.
void lifecycleLatePlugins(benchmark::State& state) {
    // Declared first and so destroyed last: the log core keeps its sink while the framework stops.
    // The other benchmarks keep this order too.
    const DiscardingCore core;
    const FrameworkScope framework;
    registerPlugins<LatePlugin>(framework, state.range(0), 10ms);
    for (auto _ : state) {
        connector::lifecycle::dispatch::connectorStarting();
    }
}
// Real time is what counts here, since the calling thread mostly waits and uses little CPU. With
// 256 plug-ins, waiting for each in turn would take about 2560 ms; asked together, they can all
// answer after about 10 ms.
BENCHMARK(lifecycleLatePlugins)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void startShutdownCycle(benchmark::State& state) {
    const DiscardingCore core;
    const FrameworkScope framework;
    const Siblings siblings(framework);
    registerPlugins<ReadyPlugin>(framework, state.range(0));
    // One connector is started and stopped again and again, so the loop measures restarts and not
    // construction.
    auto connector = std::make_shared<connector::ConnectorImpl>();
    startAndStop(*connector);  // the first start of a process is measured on its own
    for (auto _ : state) {
        startAndStop(*connector);
    }
}
// The run with 0 plug-ins gives the base cost, from which the cost per plug-in in the other two
// can be told.
BENCHMARK(startShutdownCycle)
    ->Arg(0)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void getUrl(benchmark::State& state) {
    const DiscardingCore core;
    const FrameworkScope framework;
    const Siblings siblings(framework);
    auto connector = std::make_shared<connector::ConnectorImpl>();
    // Started outside the loop, and the path is built beforehand too, so only the lookup is timed.
    connector->ensureServiceOn();
    const std::string path = "/app/index.html";
    for (auto _ : state) {
        benchmark::DoNotOptimize(connector->getUrl(path));
    }
    connector->shutdown().get();
}
BENCHMARK(getUrl);

// One-shot figures, reported as counters.
void idleConnectorMemory(benchmark::State& state) {
    const DiscardingCore core;
    const FrameworkScope framework;
    const Siblings siblings(framework);
    for (auto _ : state) {
        // Read before the connector exists, so the difference below counts only threads that
        // appeared since. The heap count starts after this call and leaves out its allocations.
        const std::size_t threadsBefore = connector::bench::threadCount();
        const connector::bench::HeapCount heap;
        auto connector = std::make_shared<connector::ConnectorImpl>();
        state.counters["heap_constructed_bytes"] = static_cast<double>(heap.liveBytes());
        connector->ensureServiceOn();
        // Waits until the work queue is flushed, so that the figures describe a connector at rest
        // and not one still busy with its start.
        connector->flushWorkQueue().get();
        state.counters["heap_running_bytes"] = static_cast<double>(heap.liveBytes());
        state.counters["threads_started"] =
            static_cast<double>(connector::bench::threadCount() - threadsBefore);
        connector->shutdown().get();
    }
}
// One pass only: the counters are assigned, not summed, so further passes would just overwrite
// them.
BENCHMARK(idleConnectorMemory)->Iterations(1);

void futureMemory(benchmark::State& state) {
    for (auto _ : state) {
        const connector::bench::HeapCount heap;
        Promise<int> promise;
        auto future = promise.getFuture();
        // Read while both ends are alive and before a value is set, so it shows the bare cost of a
        // promise and its future.
        state.counters["heap_bytes"] = static_cast<double>(heap.liveBytes());
        promise.setValue(1);
        benchmark::DoNotOptimize(future.get());
    }
}
BENCHMARK(futureMemory)->Iterations(1);

// Starting and stopping from ten new threads in turn, after one cycle that pays the process's
// one-time costs: the resident set must not grow with the number of calling threads.
void startFromNewThreads(benchmark::State& state) {
    const DiscardingCore core;
    const FrameworkScope framework;
    const Siblings siblings(framework);
    auto connector = std::make_shared<connector::ConnectorImpl>();
    for (auto _ : state) {
        // Each thread is joined before the next begins, so growth comes from what finished threads
        // leave behind and not from threads running side by side. The baseline is read after this
        // first cycle.
        std::thread([&] { startAndStop(*connector); }).join();
        const std::size_t before = connector::testing::residentBytes();
        for (int i = 0; i < 10; ++i) {
            std::thread([&] { startAndStop(*connector); }).join();
        }
        // Both readings become double before the subtraction, so a resident set that shrank gives
        // a negative figure instead of wrapping around.
        state.counters["rss_growth_bytes"] =
            static_cast<double>(connector::testing::residentBytes()) - static_cast<double>(before);
    }
}
BENCHMARK(startFromNewThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
