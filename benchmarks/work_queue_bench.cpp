// The cost of one item through the connector's serial queue, and of a future handed back.

#include <benchmark/benchmark.h>

#include "async/WorkQueue.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace {

void enqueueAndWait(benchmark::State& state) {
    foundation::log::setChannelMask("connector::common::workQueue", 0);
    connector::common::SimpleWorkQueue queue;
    for (auto _ : state) {
        queue.enqueueWithResult([] {}).get();
    }
}
BENCHMARK(enqueueAndWait);

void enqueueBatchThenFlush(benchmark::State& state) {
    foundation::log::setChannelMask("connector::common::workQueue", 0);
    connector::common::SimpleWorkQueue queue;
    const auto batch = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            queue.enqueue([] {});
        }
        queue.enqueueWithResult([] {}).get();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(enqueueBatchThenFlush)->Arg(64)->Arg(1024);

void promiseToFuture(benchmark::State& state) {
    for (auto _ : state) {
        connector::Promise<void> promise;
        auto future = promise.getFuture();
        promise.setValue();
        future.get();
    }
}
BENCHMARK(promiseToFuture);

}  // namespace
