// The connector's serial queue: one item and its future back (round trip), and a stream of
// items followed by one that is waited for; beside it boost::asio::io_context with post.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/WorkQueue.hpp"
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

void queueRoundTrip(benchmark::State& state) {
    quietQueue();
    connector::common::SimpleWorkQueue queue;
    for (auto _ : state) {
        queue.enqueueWithResult([] {}).get();
    }
}
BENCHMARK(queueRoundTrip)->UseRealTime();

void asioRoundTrip(benchmark::State& state) {
    AsioWorker worker;
    for (auto _ : state) {
        std::promise<void> done;
        auto future = done.get_future();
        boost::asio::post(worker.context(), [&done] { done.set_value(); });
        future.get();
    }
}
BENCHMARK(asioRoundTrip)->UseRealTime();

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
BENCHMARK(queueStream)->Arg(1024)->UseRealTime();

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
BENCHMARK(asioStream)->Arg(1024)->UseRealTime();

}  // namespace
