// What bundles keep with the process across a restart: taken once, by name, on any thread.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/detail/RestartKeep.hpp"

namespace connector::detail {
namespace {

TEST(RestartKeep, KeptBytesAreTakenOnceByTheirName) {
    struct Step {
        const char* label;
        const char* keep;  // nullptr: take instead
        const char* name;
        std::string bytes;  // kept, or expected from the take
    };
    const std::string binary("a\0b\xff", 4);
    const Step steps[] = {
        {"nothing kept yet", nullptr, "test.a", ""},
        {"keep", "keep", "test.a", "first"},
        {"another name holds nothing", nullptr, "test.b", ""},
        {"a later keep replaces it", "keep", "test.a", binary},
        {"taken as kept", nullptr, "test.a", binary},
        {"taken once", nullptr, "test.a", ""},
    };
    for (const auto& step : steps) {
        if (step.keep) {
            keepForRestart(step.name, step.bytes);
        } else {
            EXPECT_EQ(takeKeptForRestart(step.name), step.bytes) << step.label;
        }
    }
}

TEST(RestartKeep, ThreadsKeepAndTakeWithoutLosingBytes) {
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::vector<std::future<int>> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [t] {
            const std::string name = "test.thread." + std::to_string(t);
            int taken = 0;
            for (int round = 0; round < rounds; ++round) {
                keepForRestart(name, std::to_string(round));
                taken += takeKeptForRestart(name) == std::to_string(round) ? 1 : 0;
            }
            return taken;
        }));
    }
    for (auto& worker : workers) {
        EXPECT_EQ(worker.get(), rounds);
    }
}

}  // namespace
}  // namespace connector::detail
