#include "connector/common/SimpleWorkQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "connector/testing/Threads.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::common {
namespace {

using namespace std::chrono_literals;
using connector::testing::Gate;
using connector::testing::Threads;

// What an item of these tests does when it runs, and what it reports when the queue destroys it
// without running it.
struct Job {
    std::function<void()> run;
    std::function<void()> discarded;
};

Job toJob(Job job) {
    return job;
}

template <class F>
Job toJob(F function) {
    return Job{std::move(function), nullptr};
}

class TestItem final : public detail::WorkBase {
  public:
    explicit TestItem(Job job) : job_(std::move(job)) {}
    ~TestItem() override {
        if (!ran_ && job_.discarded) {
            job_.discarded();
        }
    }
    void execute() override {
        ran_ = true;
        job_.run();
    }

  private:
    Job job_;
    bool ran_ = false;
};

}  // namespace

// The enqueue operation is defined by the code that queues work, with its own items.
template <class F>
void SimpleWorkQueue::enqueue(F&& function) {
    push(std::make_unique<TestItem>(toJob(std::forward<F>(function))));
}

namespace {

// A bound on waits that only a fault makes long: the test fails instead of hanging.
constexpr auto kHang = 60s;

// Lets a fixed number of threads go on together, round after round.
class Barrier {
  public:
    explicit Barrier(int parties) : parties_(parties) {}
    void arriveAndWait() {
        foundation::core::sync::UniqueLock lock(mutex_);
        const int generation = generation_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++generation_;
            condition_.notify_all();
            return;
        }
        while (generation_ == generation) {
            condition_.wait(lock);
        }
    }

  private:
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar condition_;
    const int parties_;
    int arrived_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    int generation_ FOUNDATION_GUARDED_BY(mutex_) = 0;
};

bool ready(std::future<void>& future) {
    return future.wait_for(kHang) == std::future_status::ready;
}

void flush(SimpleWorkQueue& queue) {
    std::promise<void> done;
    std::future<void> flushed = done.get_future();
    queue.enqueue([&done] { done.set_value(); });
    ASSERT_TRUE(ready(flushed)) << "the queue stopped running items";
}

// The idle worker's two ways of waiting: every test of the worker's wake-up runs with both.
struct IdleCase {
    const char* name;
    std::chrono::nanoseconds spin;
};
const IdleCase kIdleCases[] = {
    {"sleeps at once", 0ns},
    {"spins first", SimpleWorkQueue::defaultIdleSpin},
    {"spins long", 1s},
};

// --- order and the worker thread --------------------------------------------------------------

TEST(SimpleWorkQueue, RunsItemsInEnqueueOrderOnOneWorkerThreadWhetherIdleOrBusy) {
    for (const auto& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        SimpleWorkQueue queue(c.spin);
        std::vector<int> ran;  // worker only, read after the flush
        std::vector<std::thread::id> threads;
        for (int i = 0; i < 60; ++i) {
            queue.enqueue([&ran, &threads, i] {
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
            if (i % 3 == 0) {
                // Lets the worker fall idle, so that the next item must find or wake it.
                flush(queue);
            }
        }
        flush(queue);

        ASSERT_EQ(ran.size(), 60u);
        for (int i = 0; i < 60; ++i) {
            EXPECT_EQ(ran[i], i);
            EXPECT_EQ(threads[i], threads[0]);
        }
        EXPECT_NE(threads[0], std::this_thread::get_id());
    }
}

TEST(SimpleWorkQueue, ItemEnqueuedByARunningItemRunsAfterEveryItemAlreadyPending) {
    SimpleWorkQueue queue;
    Gate gate;
    std::vector<std::string> ran;  // worker only
    std::promise<void> nestedRan;
    queue.enqueue([&] {
        gate.pass();
        ran.emplace_back("first");
        queue.enqueue([&] {
            ran.emplace_back("nested");
            nestedRan.set_value();
        });
    });
    queue.enqueue([&] { ran.emplace_back("second"); });
    queue.enqueue([&] { ran.emplace_back("third"); });
    gate.open();

    std::future<void> nested = nestedRan.get_future();
    ASSERT_TRUE(ready(nested));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "nested"}));
}

TEST(SimpleWorkQueue, ConcurrentProducersKeepTheirOwnOrderAndLoseNoItem) {
    constexpr int kProducers = 8;
    constexpr int kItems = 2000;
    for (const auto& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        SimpleWorkQueue queue(c.spin);
        std::vector<std::vector<int>> ran(kProducers);  // worker only
        {
            Gate start;
            Threads producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.start([&, p] {
                    start.pass();
                    for (int i = 0; i < kItems; ++i) {
                        queue.enqueue([&ran, p, i] { ran[p].push_back(i); });
                    }
                });
            }
            start.open();
        }
        flush(queue);
        for (int p = 0; p < kProducers; ++p) {
            ASSERT_EQ(ran[p].size(), static_cast<std::size_t>(kItems)) << "producer " << p;
            for (int i = 0; i < kItems; ++i) {
                ASSERT_EQ(ran[p][i], i) << "producer " << p;
            }
        }
    }
}

// The worker falls idle after every round, and all producers then enqueue at the same moment:
// an item linked in while the worker goes to sleep must still wake it.
TEST(SimpleWorkQueue, ProducersReleasedTogetherWakeTheIdleWorkerEveryRound) {
    constexpr int kProducers = 8;
    constexpr int kRounds = 300;
    for (const auto& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        SimpleWorkQueue queue(c.spin);
        std::vector<std::promise<void>> roundDone(kRounds);
        std::vector<std::vector<int>> ran(kProducers);  // worker only
        int ranTotal = 0;                               // worker only
        Barrier barrier(kProducers + 1);
        Threads producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.start([&, p] {
                for (int r = 0; r < kRounds; ++r) {
                    barrier.arriveAndWait();
                    queue.enqueue([&, p, r] {
                        ran[p].push_back(r);
                        if (++ranTotal == (r + 1) * kProducers) {
                            roundDone[r].set_value();
                        }
                    });
                }
            });
        }
        for (int r = 0; r < kRounds; ++r) {
            barrier.arriveAndWait();
            std::future<void> done = roundDone[r].get_future();
            ASSERT_TRUE(ready(done)) << "round " << r << ": an item waits for a sleeping worker";
        }
        producers.joinAll();
        for (int p = 0; p < kProducers; ++p) {
            ASSERT_EQ(ran[p].size(), static_cast<std::size_t>(kRounds));
            for (int r = 0; r < kRounds; ++r) {
                ASSERT_EQ(ran[p][r], r) << "producer " << p;
            }
        }
    }
}

// One item at a time, each waited for: the worker falls idle and is woken for every item, and
// an enqueue that woke it once must not leave it deaf to the next.
TEST(SimpleWorkQueue, WorkerWokenForEveryItemOfAStreamOfRoundTrips) {
    constexpr int kRoundTrips = 10000;
    for (const auto& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        SimpleWorkQueue queue(c.spin);
        for (int i = 0; i < kRoundTrips; ++i) {
            std::promise<void> ran;
            std::future<void> done = ran.get_future();
            queue.enqueue([&ran] { ran.set_value(); });
            ASSERT_TRUE(ready(done)) << "round trip " << i << ": the worker was not woken";
        }
    }
}

// --- termination -----------------------------------------------------------------------------

// How the queue is stopped while its first item blocks and more items wait behind it.
enum class Stopper { terminate, destructor, severalThreads };

void PrintTo(Stopper stopper, std::ostream* out) {
    *out << (stopper == Stopper::terminate    ? "terminate"
             : stopper == Stopper::destructor ? "destructor"
                                              : "severalThreads");
}

// The second value holds the worker in an earlier item until every item is queued, so that the
// worker takes the running item and the ones to discard together.
class SimpleWorkQueueTermination : public ::testing::TestWithParam<std::tuple<Stopper, bool>> {
  protected:
    Stopper stopper() const { return std::get<0>(GetParam()); }
    bool takenTogether() const { return std::get<1>(GetParam()); }
};

TEST_P(SimpleWorkQueueTermination, DiscardsPendingItemsAndReturnsOnlyAfterTheRunningOne) {
    auto queue = std::make_unique<SimpleWorkQueue>();
    std::atomic<bool> blockedDone{false};
    std::atomic<bool> discardedRan{false};
    std::atomic<int> returnedEarly{0};
    std::atomic<int> discardedCount{0};
    Threads stoppers;
    Gate gate;
    Gate allQueued;

    if (takenTogether()) {
        queue->enqueue([&] { allQueued.pass(); });
    }
    std::promise<void> running;
    queue->enqueue([&] {
        running.set_value();
        gate.pass();
        blockedDone = true;
    });
    std::promise<void> firstDiscarded;
    queue->enqueue(Job{[&] { discardedRan = true; },
                       [&] {
                           ++discardedCount;
                           firstDiscarded.set_value();
                       }});
    queue->enqueue(Job{[&] { discardedRan = true; }, [&] { ++discardedCount; }});
    allQueued.open();
    running.get_future().get();

    auto stopped = [&] {
        if (!blockedDone) {
            ++returnedEarly;
        }
    };
    switch (stopper()) {
        case Stopper::terminate:
            stoppers.start([&] {
                queue->terminate();
                stopped();
            });
            break;
        case Stopper::destructor:
            stoppers.start([&] {
                queue.reset();
                stopped();
            });
            break;
        case Stopper::severalThreads:
            for (int i = 0; i < 4; ++i) {
                stoppers.start([&] {
                    queue->terminate();
                    stopped();
                });
            }
            break;
    }

    // Discarded at once, while the running item still blocks.
    std::future<void> discarded = firstDiscarded.get_future();
    ASSERT_TRUE(ready(discarded));
    EXPECT_FALSE(blockedDone);
    gate.open();
    stoppers.joinAll();

    EXPECT_TRUE(blockedDone);
    EXPECT_FALSE(discardedRan);
    EXPECT_EQ(discardedCount, 2);
    EXPECT_EQ(returnedEarly, 0);

    if (queue) {
        // Idempotent, and later work is dropped at once, on the enqueuing thread.
        queue->terminate();
        queue->terminate();
        bool lateRan = false;
        std::thread::id discardedOn;
        queue->enqueue(
            Job{[&] { lateRan = true; }, [&] { discardedOn = std::this_thread::get_id(); }});
        EXPECT_EQ(discardedOn, std::this_thread::get_id());
        queue.reset();
        EXPECT_FALSE(lateRan);
    }
}

INSTANTIATE_TEST_SUITE_P(Stoppers, SimpleWorkQueueTermination,
                         ::testing::Combine(::testing::Values(Stopper::terminate,
                                                              Stopper::destructor,
                                                              Stopper::severalThreads),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Stopper, bool>>& row) {
                             std::string name = "Unknown";
                             switch (std::get<0>(row.param)) {
                                 case Stopper::terminate:
                                     name = "Terminate";
                                     break;
                                 case Stopper::destructor:
                                     name = "Destructor";
                                     break;
                                 case Stopper::severalThreads:
                                     name = "SeveralThreads";
                                     break;
                             }
                             return name +
                                    (std::get<1>(row.param) ? "TakenTogether" : "QueuedBehind");
                         });

// The connector destroys itself (and with it the queue) from inside one of its own items.
TEST(SimpleWorkQueue, ItemMayTerminateItsOwnQueueOrDestroyItsOwner) {
    for (const bool destroyOwner : {true, false}) {
        SCOPED_TRACE(destroyOwner ? "owner destroyed" : "terminate called");
        struct Owner {
            SimpleWorkQueue queue;
        };
        auto owner = std::make_unique<Owner>();
        Gate gate;
        // Signals once the worker has destroyed the item's function; the deleter owns the promise
        // so that the test may end while set_value is still returning.
        auto itemGone = std::make_shared<std::promise<void>>();
        std::future<void> gone = itemGone->get_future();
        std::shared_ptr<void> token(nullptr, [itemGone](void*) { itemGone->set_value(); });
        itemGone.reset();
        std::atomic<bool> laterRan{false};
        std::atomic<bool> discarded{false};
        bool discardedSeenInItem = false;

        owner->queue.enqueue([&, token = std::move(token)] {
            gate.pass();
            if (destroyOwner) {
                owner.reset();
            } else {
                owner->queue.terminate();
            }
            // Already discarded, on this very thread.
            discardedSeenInItem = discarded;
        });
        owner->queue.enqueue(Job{[&] { laterRan = true; }, [&] { discarded = true; }});
        owner->queue.enqueue([&] { laterRan = true; });
        gate.open();

        ASSERT_TRUE(ready(gone));
        EXPECT_TRUE(discardedSeenInItem);
        EXPECT_FALSE(laterRan);
        owner.reset();  // for the terminate row: the destructor waits for the worker's end
    }
}

TEST(SimpleWorkQueue, TerminatedBeforeAnyItemDiscardsEveryItemOnTheEnqueuingThread) {
    SimpleWorkQueue queue;
    queue.terminate();
    bool ran = false;
    std::thread::id discardedOn;
    queue.enqueue(Job{[&] { ran = true; }, [&] { discardedOn = std::this_thread::get_id(); }});
    EXPECT_EQ(discardedOn, std::this_thread::get_id());
    EXPECT_FALSE(ran);
}

// Set by a discarded item of the test below on the thread that discards it.
thread_local bool discardedOnThisThread = false;

// Producers go on while terminate runs: every item runs or is discarded exactly once, none runs
// after terminate has returned, and one enqueued after that is discarded before enqueue returns.
TEST(SimpleWorkQueue, TerminateAmidProducersRunsOrDiscardsEveryItemOnceAndRunsNoneAfter) {
    constexpr int kProducers = 8;
    constexpr int kItems = 3000;
    for (const auto& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        SimpleWorkQueue queue(c.spin);
        std::atomic<int> ran{0};
        std::atomic<int> discarded{0};
        std::atomic<bool> terminated{false};
        std::atomic<int> ranAfterTerminate{0};
        std::atomic<int> keptAfterTerminate{0};
        std::promise<void> someRan;
        Gate start;
        Threads producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.start([&] {
                start.pass();
                for (int i = 0; i < kItems; ++i) {
                    const bool late = terminated;
                    discardedOnThisThread = false;
                    queue.enqueue(Job{[&] {
                                          if (terminated) {
                                              ++ranAfterTerminate;
                                          }
                                          if (++ran == 100) {
                                              someRan.set_value();
                                          }
                                      },
                                      [&] {
                                          ++discarded;
                                          discardedOnThisThread = true;
                                      }});
                    if (late && !discardedOnThisThread) {
                        ++keptAfterTerminate;
                    }
                }
            });
        }
        start.open();
        std::future<void> running = someRan.get_future();
        ASSERT_TRUE(ready(running));
        queue.terminate();
        terminated = true;
        producers.joinAll();

        EXPECT_EQ(ran + discarded, kProducers * kItems);
        EXPECT_EQ(ranAfterTerminate, 0);
        EXPECT_EQ(keptAfterTerminate, 0);
    }
}

}  // namespace
}  // namespace connector::common
