// The handler pool on its own: its bound, its queue and its minimum of threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "TestSupport.hpp"
#include "chain/HandlerPool.hpp"
#include "connector/testing/Threads.hpp"

namespace connector::http::server::test {
namespace {

using connector::testing::Gate;

// Posts `count` jobs that each report having begun and then wait for `gate`; waits until all
// have begun.
void occupy(HandlerPool& pool, int count, Gate& gate) {
    std::vector<std::promise<void>> begun(static_cast<std::size_t>(count));
    for (auto& promise : begun) {
        ASSERT_TRUE(pool.post([&promise, &gate] {
            promise.set_value();
            gate.pass();
        }));
    }
    for (auto& promise : begun) {
        promise.get_future().wait();
    }
}

TEST(HandlerPool, RefusesOnlyWhenEveryThreadIsBusyAndTheQueueIsFull) {
    struct Row {
        const char* label;
        int maxThreads;
        int maxQueued;
    };
    const std::vector<Row> rows = {
        {"one thread, no queue", 1, 0},
        {"two threads, a queue of one", 2, 1},
        {"three threads, a queue of three", 3, 3},
    };
    for (const auto& row : rows) {
        HandlerPoolLimits limits;
        limits.minThreads = 0;
        limits.maxThreads = row.maxThreads;
        limits.maxQueued = row.maxQueued;
        Gate gate;
        HandlerPool pool(limits);
        const OpenOnExit opens{gate};
        occupy(pool, row.maxThreads, gate);
        std::atomic<int> queuedRan{0};
        std::promise<void> allQueuedRan;
        for (int i = 0; i < row.maxQueued; ++i) {
            EXPECT_TRUE(pool.post([&] {
                if (++queuedRan == row.maxQueued) {
                    allQueuedRan.set_value();
                }
            })) << row.label;
        }
        bool refusedRan = false;
        EXPECT_FALSE(pool.post([&refusedRan] { refusedRan = true; })) << row.label;
        EXPECT_EQ(pool.busy(), row.maxThreads) << row.label;
        EXPECT_EQ(pool.threads(), row.maxThreads) << row.label;

        gate.open();
        if (row.maxQueued > 0) {
            allQueuedRan.get_future().wait();
        }
        pool.stop();
        EXPECT_EQ(queuedRan.load(), row.maxQueued) << row.label;
        EXPECT_FALSE(refusedRan) << row.label;
    }
}

TEST(HandlerPool, ThreadsAboveTheMinimumEndWhenIdle) {
    HandlerPoolLimits limits;
    limits.minThreads = 2;
    limits.maxThreads = 5;
    limits.idle = std::chrono::milliseconds(1);
    Gate first;
    Gate second;
    HandlerPool pool(limits);
    const OpenOnExit opensFirst{first};
    const OpenOnExit opensSecond{second};
    EXPECT_EQ(pool.threads(), 2) << "the minimum is there before any job";
    occupy(pool, 5, first);
    EXPECT_EQ(pool.threads(), 5);
    first.open();
    EXPECT_TRUE(pool.waitForThreads(2, std::chrono::seconds(60)));
    EXPECT_EQ(pool.threads(), 2) << "the minimum stays";

    // Ended threads leave room for new ones.
    occupy(pool, 5, second);
    EXPECT_EQ(pool.threads(), 5);
    second.open();
    pool.stop();
}

}  // namespace
}  // namespace connector::http::server::test
