// Records: a masked one must cost one relaxed load and a branch (no lock, no message building),
// a disabled trace scope about as much; beside them what a user would otherwise pick.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "BenchSupport.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace {

namespace logging = boost::log;
using connector::bench::DiscardingCore;
using foundation::log::severity::progress;

// Makes the logger directly, outside spdlog's registry, over a sink that drops what it gets, so
// `level` alone decides whether a call ends at the level test or goes on to format its message.
std::shared_ptr<spdlog::logger> spdlogDiscarding(spdlog::level::level_enum level) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(level);
    return logger;
}

void maskedRecord(benchmark::State& state) {
    foundation::log::basic_diagnostic_logger logger("bench::disabled");
    // The mask goes by channel name, so each benchmark here that sets one uses a name of its own.
    // With mask 0 no severity bit can match, and `text` and 42 should never be streamed.
    foundation::log::setChannelMask("bench::disabled", 0);
    const std::string text = "never built";
    for (auto _ : state) {
        FOUNDATION_LOG(logger, progress) << text << 42;
    }
}
BENCHMARK(maskedRecord);

// The floor: an integer test that the optimiser cannot fold away.
void integerTest(benchmark::State& state) {
    std::atomic<int> mask{0};
    int count = 0;
    for (auto _ : state) {
        // 0 & progress is 0 whatever bit progress has, so the branch is never taken and count
        // stays 0: a pass costs the load, the test and the jump.
        if ((mask.load(std::memory_order_relaxed) & progress) != 0) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(integerTest);

void boostLogRejectedRecord(benchmark::State& state) {
    const DiscardingCore core(false);
    logging::sources::severity_logger_mt<int> logger;
    const std::string text = "never built";
    for (auto _ : state) {
        // BOOST_LOG_SEV evaluates the streamed operands only once the core has opened a record, so
        // a rejection skips the formatting but still pays for asking the core.
        BOOST_LOG_SEV(logger, progress) << text << 42;
    }
}
BENCHMARK(boostLogRejectedRecord);

void spdlogDisabledLevel(benchmark::State& state) {
    const auto logger = spdlogDiscarding(spdlog::level::off);
    const std::string text = "never built";
    for (auto _ : state) {
        // info ranks below off, so the call returns after the level test and "{}{}" is not
        // formatted.
        logger->info("{}{}", text, 42);
    }
}
BENCHMARK(spdlogDisabledLevel);

void enabledRecordDiscarded(benchmark::State& state) {
    const DiscardingCore core(true);
    foundation::log::basic_diagnostic_logger logger("bench::enabled");
    foundation::log::setChannelMask("bench::enabled", foundation::log::default_mask);
    const std::string text = "a record of ";
    for (auto _ : state) {
        // Builds "a record of 42", the same message as the Boost.Log and spdlog benchmarks below,
        // so that the three figures compare like with like.
        FOUNDATION_LOG(logger, progress) << text << 42;
    }
}
BENCHMARK(enabledRecordDiscarded);

void boostLogRecordDiscarded(benchmark::State& state) {
    const DiscardingCore core(true);
    logging::sources::severity_logger_mt<int> logger;
    const std::string text = "a record of ";
    for (auto _ : state) {
        BOOST_LOG_SEV(logger, progress) << text << 42;
    }
}
BENCHMARK(boostLogRecordDiscarded);

void spdlogRecordDiscarded(benchmark::State& state) {
    // trace is the lowest level, so info passes: the message is formatted and handed to the sink,
    // which takes its mutex before dropping it.
    const auto logger = spdlogDiscarding(spdlog::level::trace);
    const std::string text = "a record of ";
    for (auto _ : state) {
        logger->info("{}{}", text, 42);
    }
}
BENCHMARK(spdlogRecordDiscarded);

void disabledTraceScope(benchmark::State& state) {
    foundation::log::basic_diagnostic_logger logger("bench::trace");
    foundation::log::setChannelMask("bench::trace", foundation::log::default_mask);
    for (auto _ : state) {
        FOUNDATION_TRACE_FUNCTION(logger);
        // Makes the compiler assume that all memory is read and written here, so it cannot merge
        // or drop stores across passes of an otherwise empty loop.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(disabledTraceScope);

void enabledTraceScopeDiscarded(benchmark::State& state) {
    const DiscardingCore core(true);
    foundation::log::basic_diagnostic_logger logger("bench::trace_on");
    // Sets all sixteen low bits, where disabledTraceScope keeps the default mask; the trace macro
    // and the loop are the same in both.
    foundation::log::setChannelMask("bench::trace_on", 0xFFFF);
    for (auto _ : state) {
        FOUNDATION_TRACE_FUNCTION(logger);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(enabledTraceScopeDiscarded);

}  // namespace
