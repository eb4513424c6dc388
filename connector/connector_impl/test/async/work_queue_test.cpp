/*
 * Tests SimpleWorkQueue through what a caller can observe: the order in which items run, the
 * outcome of their futures and the records on the queue's log channel. Gates hold the worker
 * inside an item so that a test can look at the queue while later items are still pending. Waiting
 * on the future of a last, empty item serves as a flush, after which data written by the worker
 * can be read without a lock. The expected record texts are spelled out here, so changing the
 * queue's wording means changing these tests too.
 */
#include "async/WorkQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connector/testing/LogCapture.hpp"
#include "connector/testing/Threads.hpp"
#include "foundation/log/diagnostic_logger.hpp"
#include "platform/Logging.hpp"

namespace connector::test {
namespace {

using namespace std::chrono_literals;
using common::SimpleWorkQueue;
using connector::testing::Gate;
using connector::testing::Threads;
using ::testing::HasSubstr;

constexpr const char* kChannel = "connector::common::workQueue";
constexpr int kProgress = foundation::log::severity::progress;
constexpr int kException = foundation::log::severity::exception;
constexpr int kError = foundation::log::severity::error;

// Function objects with a name that the records can show.
struct NamedJob {
    void operator()() const {}
};
struct OtherNamedJob {
    void operator()() const {}
};

std::string typeName(const std::type_info& type) {
    return connector::detail::readableTypeName(type);
}

// The text of the std::runtime_error that `get` throws.
std::string failureOf(Future<void>& future) {
    // Both fallback texts differ from the messages the tests expect, so a wrong exception type or
    // a missing failure shows up in the comparison instead of ending the test.
    try {
        future.get();
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (...) {
        return "<not a runtime_error>";
    }
    return "<no failure>";
}

// Captures log records and gives the queue's channel the default mask for each test. The mask is
// set in the logging library, not in the fixture, so the earlier value is saved first and put back
// afterwards; otherwise a test that changes it would affect later ones.
class WorkQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        savedMask_ = foundation::log::getChannelMask(kChannel);
        foundation::log::setChannelMask(kChannel, foundation::log::default_mask);
    }
    void TearDown() override { foundation::log::setChannelMask(kChannel, savedMask_); }

    std::vector<std::string> records(int severity) const {
        return log.messages(kChannel, severity);
    }

    testing::LogCapture log;

  private:
    std::uint32_t savedMask_ = 0;
};

// --- order -----------------------------------------------------------------------------------

TEST_F(WorkQueue, RunsItemsInEnqueueOrderWhateverTheirKind) {
    SimpleWorkQueue queue;
    std::vector<int> ran;  // touched by the worker only, read after the flush
    std::vector<Future<void>> results;
    for (int i = 0; i < 20; ++i) {
        // Every third item, starting with 0, returns a future: 7 of the 20 (0, 3, up to 18), with
        // 13 plain items between them.
        if (i % 3 == 0) {
            results.push_back(queue.enqueueWithResult([&ran, i] { ran.push_back(i); }));
        } else {
            queue.enqueue([&ran, i] { ran.push_back(i); });
        }
    }
    // Items run in order, so once this empty one has finished the worker no longer touches the
    // vector.
    queue.enqueueWithResult([] {}).get();

    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(ran, expected);
    for (auto& result : results) {
        // No waiting is needed after the flush: each of these futures must already be complete.
        EXPECT_TRUE(result.waitFor(0ms));
        EXPECT_NO_THROW(result.get());
    }
}

TEST_F(WorkQueue, DoNothingFlushCompletesOnlyAfterEveryEarlierItem) {
    SimpleWorkQueue queue;
    Gate gate;
    std::atomic<bool> earlierDone{false};
    queue.enqueue([&] {
        gate.pass();
        earlierDone = true;
    });
    Future<void> flushed = queue.enqueueWithResult([] {});
    EXPECT_FALSE(flushed.waitFor(0ms)) << "the earlier item is still blocked";

    gate.open();
    flushed.get();
    EXPECT_TRUE(earlierDone);
}

// --- failures --------------------------------------------------------------------------------

struct JobError : std::runtime_error {
    JobError() : std::runtime_error("job failed") {}
};

TEST_F(WorkQueue, ResultWorkHandsTheVeryExceptionOfItsFunctionToGet) {
    // The exception_ptr keeps the exception object alive, so the address taken below stays valid
    // after the handler ends.
    const std::exception_ptr thrown = std::make_exception_ptr(JobError());
    const JobError* original = nullptr;
    try {
        std::rethrow_exception(thrown);
    } catch (const JobError& error) {
        original = &error;
    }

    SimpleWorkQueue queue;
    Future<void> future = queue.enqueueWithResult([thrown] { std::rethrow_exception(thrown); });
    try {
        future.get();
        FAIL() << "get returned";
    } catch (const JobError& error) {
        // Equal addresses show that the future passes on the same exception object, not a copy or
        // a wrapper.
        EXPECT_EQ(&error, original);
    }
    // The exception reaches the caller through the future, so just the short error is recorded,
    // without the exception text that failing plain work gets.
    EXPECT_THAT(records(kError), ::testing::ElementsAre("Error executing function"));
    EXPECT_THAT(records(kException), ::testing::IsEmpty());
}

TEST_F(WorkQueue, FailingWorkIsLoggedAndTheQueueGoesOn) {
    SimpleWorkQueue queue;
    queue.enqueue([] { throw JobError(); });
    // An int is not derived from std::exception, so this covers the queue's handling of arbitrary
    // thrown types.
    queue.enqueue([] { throw 17; });
    bool later = false;
    // Shows that the worker survived both failures, and waits until their records have been
    // written.
    queue.enqueueWithResult([&] { later = true; }).get();
    EXPECT_TRUE(later);

    std::vector<std::pair<int, std::string>> failures;
    for (const auto& record : log.records()) {
        if (record.channel == kChannel && record.severity != kProgress) {
            failures.emplace_back(record.severity, record.message);
        }
    }
    // Two failing items with two records each: an error first, then the exception text.
    ASSERT_EQ(failures.size(), 4u);
    EXPECT_EQ(failures[0], std::make_pair(kError, std::string("Error executing function")));
    EXPECT_EQ(failures[1].first, kException);
    EXPECT_THAT(failures[1].second, ::testing::StartsWith("Exception caught: "));
    EXPECT_THAT(failures[1].second, HasSubstr("job failed"));
    EXPECT_EQ(failures[2], std::make_pair(kError, std::string("Error executing function")));
    EXPECT_EQ(failures[3].first, kException);
    // The thrown int has no message to look for, so the prefix alone is checked.
    EXPECT_THAT(failures[3].second, ::testing::StartsWith("Exception caught: "));
}

// --- progress records ------------------------------------------------------------------------

TEST_F(WorkQueue, ExecutingRecordNamesTheFunctionTypeOnlyWhileProgressIsEnabled) {
    struct Case {
        const char* name;
        std::uint32_t mask;
        bool expectRecords;
    };
    // The second mask clears the progress bit and leaves the rest of the default mask alone.
    const Case cases[] = {
        {"progress enabled", foundation::log::default_mask, true},
        {"progress disabled",
         foundation::log::default_mask & ~static_cast<std::uint32_t>(kProgress), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture spans both cases, so records of the previous one must go first.
        log.clear();
        foundation::log::setChannelMask(kChannel, c.mask);
        SimpleWorkQueue queue;
        queue.enqueue(NamedJob{});
        // Waiting for the second item also covers the first, so both records exist when they are
        // checked.
        queue.enqueueWithResult(OtherNamedJob{}).get();

        if (c.expectRecords) {
            EXPECT_THAT(
                records(kProgress),
                ::testing::ElementsAre("Executing function " + typeName(typeid(NamedJob)),
                                       "Executing function " + typeName(typeid(OtherNamedJob))));
            EXPECT_THAT(typeName(typeid(NamedJob)), HasSubstr("NamedJob"));
        } else {
            EXPECT_FALSE(log.containsPrefix("Executing function "));
        }
    }
}

// --- cancelled results -----------------------------------------------------------------------

TEST_F(WorkQueue, CancelledResultIsNeitherAnErrorWhenRunNorWhenDiscarded) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "run");
        log.clear();
        bool ran = false;
        // Declared outside the block so that it outlives the queue; the checks below run after the
        // queue has been destroyed.
        Future<void> future;
        {
            SimpleWorkQueue queue;
            Gate gate;
            queue.enqueue([&] { gate.pass(); });
            future = queue.enqueueWithResult([&] { ran = true; });
            // The gate is still closed, so the item is cancelled while pending, before the worker
            // can reach it.
            future.cancel();
            if (discard) {
                // Nothing can run before the gate opens, and the item is dropped here.
                Threads terminator;
                terminator.start([&] { queue.terminate(); });
                // Pending or refused, the probe fails only once terminate has begun.
                queue.enqueueWithResult(NamedJob{}).wait();
                // Termination has begun by now, so the worker finishes the blocked item and does
                // not go on to the cancelled one.
                gate.open();
            } else {
                gate.open();
                // The flush makes sure that the cancelled item has had its turn.
                queue.enqueueWithResult([] {}).get();
            }
        }
        // Cancelling affects the future, not the function: unless the item is discarded, it still
        // runs.
        EXPECT_EQ(ran, !discard);
        EXPECT_EQ(failureOf(future), "Future has been cancelled.");
        if (discard) {
            EXPECT_THAT(records(kError),
                        ::testing::ElementsAre("Work not executed" + typeName(typeid(NamedJob))))
                << "only the probe";
        } else {
            EXPECT_THAT(records(kError), ::testing::IsEmpty());
        }
    }
}

// --- discarded items --------------------------------------------------------------------------

// How a result item comes to be discarded: pending behind a blocked item when the queue is
// stopped, or enqueued after that.
enum class Discard { terminate, destructor, enqueuedAfterTerminate };

TEST_F(WorkQueue, DiscardedResultWorkFailsItsFutureAtOnceAndNamesItsFunction) {
    struct Case {
        const char* name;
        Discard discard;
    };
    const Case cases[] = {
        {"pending at terminate", Discard::terminate},
        {"pending at destruction", Discard::destructor},
        {"enqueued after terminate", Discard::enqueuedAfterTerminate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Held by pointer so that one case can destroy the queue from another thread while an item
        // is running.
        auto queue = std::make_unique<SimpleWorkQueue>();
        Threads stopper;
        Gate gate;
        std::atomic<bool> blockedDone{false};
        bool ran = false;
        Future<void> discarded;
        if (c.discard == Discard::enqueuedAfterTerminate) {
            queue->terminate();
            discarded = queue->enqueueWithResult(NamedJob{});
            EXPECT_TRUE(discarded.waitFor(0ms)) << "refused before enqueue returned";
        } else {
            // Signals that the worker is inside the blocking item.
            std::promise<void> running;
            queue->enqueue([&] {
                running.set_value();
                gate.pass();
                blockedDone = true;
            });
            discarded = queue->enqueueWithResult(NamedJob{});
            queue->enqueue([&] { ran = true; });
            // Without this wait the stop could come before the blocking item starts, and that item
            // would be discarded as well.
            running.get_future().get();
            if (c.discard == Discard::terminate) {
                stopper.start([&] { queue->terminate(); });
            } else {
                // The destructor has to wait for the running item, so it needs a thread of its own
                // while this one holds the gate.
                stopper.start([&] { queue.reset(); });
            }
        }

        // Failed while the running item still blocks.
        EXPECT_EQ(failureOf(discarded), "Work not executed");
        // Had the future failed only after the running item ended, this flag would be set.
        EXPECT_FALSE(blockedDone);
        EXPECT_THAT(records(kError),
                    ::testing::ElementsAre("Work not executed" + typeName(typeid(NamedJob))));
        // Lets the running item end, so that the stopping thread can finish and be joined.
        gate.open();
        stopper.joinAll();
        // Destroys the queue, if that has not happened yet, before the flag is read and before the
        // locals its items refer to go away.
        queue.reset();
        EXPECT_FALSE(ran);
    }
}

}  // namespace
}  // namespace connector::test
