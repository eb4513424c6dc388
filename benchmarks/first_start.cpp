// The first start of a process, which pays every one-time cost (unwinder tables, the first
// stack trace, the first framework lookups), then later starts of the same connector.
// Prints one JSON object: milliseconds from startAsync to Running.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "BenchSupport.hpp"
#include "ConnectorSupport.hpp"

namespace {

double startToRunningMs(connector::ConnectorImpl& connector) {
    const auto begin = std::chrono::steady_clock::now();
    connector.startAsync().get();
    const auto end = std::chrono::steady_clock::now();
    if (!connector.isRunning()) {
        throw std::runtime_error("connector did not reach Running");
    }
    return std::chrono::duration<double, std::milli>(end - begin).count();
}

int run() {
    const connector::bench::DiscardingCore core;
    const connector::bench::FrameworkScope framework;
    const connector::bench::Siblings siblings(framework);
    auto connector = std::make_shared<connector::ConnectorImpl>();

    const double first = startToRunningMs(*connector);
    connector->shutdown().get();
    std::vector<double> later;
    for (int i = 0; i < 51; ++i) {
        later.push_back(startToRunningMs(*connector));
        connector->shutdown().get();
    }
    std::sort(later.begin(), later.end());
    std::printf("{\"first_start_ms\": %.4f, \"later_start_median_ms\": %.4f}\n", first,
                later[later.size() / 2]);
    return 0;
}

}  // namespace

// A benchmark that cannot start says why on stderr and fails, rather than ending in terminate.
int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "first_start: %s\n", error.what());
        return 1;
    }
}
