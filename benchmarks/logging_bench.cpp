// A disabled severity must cost one relaxed load and a branch: no lock, no message building.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/log/diagnostic_logger.hpp"

namespace {

void disabledRecord(benchmark::State& state) {
    foundation::log::basic_diagnostic_logger logger("bench::disabled");
    foundation::log::setChannelMask("bench::disabled", 0);
    const std::string text = "never built";
    for (auto _ : state) {
        FOUNDATION_LOG(logger, foundation::log::severity::progress) << text << 42;
    }
}
BENCHMARK(disabledRecord);

void disabledTraceScope(benchmark::State& state) {
    foundation::log::basic_diagnostic_logger logger("bench::trace");
    foundation::log::setChannelMask("bench::trace", foundation::log::default_mask);
    for (auto _ : state) {
        FOUNDATION_TRACE_FUNCTION(logger);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(disabledTraceScope);

}  // namespace
