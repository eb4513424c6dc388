/*
 * Checks what callers can observe of Promise and Future: how a state is ended by a value, an
 * exception, cancellation or the loss of its promise, who may take the result, and when waits
 * return. A typical case makes a promise, takes its future, acts on one of them, and checks the
 * outcome through get, waitFor or the exact error text. Threaded cases line up their threads with
 * Latch, and plain locals written by another thread are read only after that thread is joined.
 * Later cases hold a continuation open with BlockedContinuation while Waiter records whether a
 * wait returned before it ended. The last two drive SpinPolicy, including the shared
 * futureSpinPolicy instance that waits feed.
 */
#include "connector/Future.hpp"
#include "foundation/core/sync/mutex.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace connector {
namespace {

using namespace std::chrono_literals;

// These texts must match the library's messages character for character, since the tests tell one
// refusal from another by text alone. runtimeErrorText returns a std::string, so EXPECT_EQ against
// these pointers compares characters and not addresses.
constexpr const char* kFutureInvalid = "Future state isn't valid!";
constexpr const char* kPromiseInvalid = "Promise state isn't valid!";
constexpr const char* kAlreadyResolved = "Promise already resolved.";
constexpr const char* kAlreadyRetrieved = "Promise already returned a future.";
constexpr const char* kAlreadyTaken =
    "Future already returned it's value or has an associated continuation.";
constexpr const char* kCancelled = "Future has been cancelled.";
constexpr const char* kAbandoned = "Promise destroyed before it provided a value.";

// Counts arrivals; `wait` returns once `expected` threads have arrived.
class Latch {
  public:
    // At most `expected` calls to arrive may follow: the counter is unsigned, so one call too many
    // would wrap it from 0 to a huge number and later waits would block.
    explicit Latch(std::size_t expected) : remaining_(expected) {}
    // Never waits for the other arrivals, so a thread can announce itself and go straight on to
    // the call under test. Only the arrival that brings the count to 0 notifies.
    void arrive() {
        foundation::core::sync::LockGuard lock(mutex_);
        if (--remaining_ == 0) {
            condition_.notify_all();
        }
    }
    void wait() {
        foundation::core::sync::UniqueLock lock(mutex_);
        // The loop covers spurious wakeups, and a caller that comes after the last arrival finds 0
        // and returns without sleeping.
        while (remaining_ != 0) {
            condition_.wait(lock);
        }
    }

  private:
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar condition_;
    std::size_t remaining_ FOUNDATION_GUARDED_BY(mutex_);
};

// The message of the std::runtime_error that `action` throws; fails the test on anything else.
std::string runtimeErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        // typeid on the reference gives the dynamic type, so a derived class such as CustomError
        // lands in this handler but still fails the check. The failure is not fatal, and the text
        // is returned anyway.
        EXPECT_EQ(typeid(error), typeid(std::runtime_error));
        return error.what();
    } catch (...) {
        ADD_FAILURE() << "not a std::runtime_error";
        // The bracketed markers match none of the expected texts, so the caller's own comparison
        // fails too and shows which way the action ended.
        return "<other exception>";
    }
    ADD_FAILURE() << "nothing thrown";
    return "<nothing thrown>";
}

// Derives from std::runtime_error and carries a number, so a test can see whether an exception
// kept its dynamic type and its content or was reduced to its text.
struct CustomError : std::runtime_error {
    explicit CustomError(int value) : std::runtime_error("custom"), code(value) {}
    int code;
};

// --- resolving and taking the result -------------------------------------------------------

TEST(Future, VoidValueReachesGetAndEveryWaitForm) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    EXPECT_TRUE(future.valid());
    EXPECT_FALSE(promise.isResolved());
    // A zero timeout only polls, so this asks for the pending state without blocking the test on a
    // promise that nobody has resolved yet.
    EXPECT_FALSE(future.waitFor(0ms));

    promise.setValue();

    EXPECT_TRUE(promise.isResolved());
    EXPECT_TRUE(future.waitFor(0s));
    EXPECT_TRUE(future.waitFor(0ms));
    future.wait();
    EXPECT_NO_THROW(future.get());
    // This differs from std::future, where get leaves the future invalid. Here validity only says
    // that a state is attached, and a second get is refused by a separate error.
    EXPECT_TRUE(future.valid()) << "get does not invalidate";
}

TEST(Future, ValueCarryingFutureMovesItsValueOut) {
    Promise<std::string> text;
    Future<std::string> textFuture = text.getFuture();
    text.setValue(std::string(100, 'x'));
    EXPECT_EQ(textFuture.get(), std::string(100, 'x'));

    // A unique_ptr cannot be copied, so this half compiles only if the value is moved the whole
    // way from setValue through the state and out of get.
    Promise<std::unique_ptr<int>> moveOnly;
    Future<std::unique_ptr<int>> moveOnlyFuture = moveOnly.getFuture();
    moveOnly.setValue(std::make_unique<int>(7));
    std::unique_ptr<int> value = moveOnlyFuture.get();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);
}

TEST(Future, StoredExceptionIsRethrownAsTheSameObject) {
    const std::exception_ptr stored = std::make_exception_ptr(CustomError(42));
    const CustomError* original = nullptr;
    // Rethrowing is the only way to reach the object behind an exception_ptr. The address stays
    // good after the handler because `stored` keeps the object alive, and the comparison below
    // relies on rethrow_exception not copying it, as under the Itanium C++ ABI.
    try {
        std::rethrow_exception(stored);
    } catch (const CustomError& error) {
        original = &error;
    }

    Promise<std::string> promise;
    Future<std::string> future = promise.getFuture();
    promise.setException(stored);
    try {
        future.get();
        // Reached only if get returns normally. FAIL records the failure and leaves the test
        // function at once.
        FAIL() << "get returned";
    } catch (const CustomError& error) {
        EXPECT_EQ(&error, original);
        EXPECT_EQ(error.code, 42);
    }
}

TEST(Future, SetExceptionWithoutArgumentStoresTheExceptionBeingHandled) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    try {
        throw CustomError(5);
    } catch (...) {
        // The form without an argument must be called inside a handler, because it picks up the
        // exception currently being handled.
        promise.setException();
    }
    EXPECT_THROW(future.get(), CustomError);
}

TEST(Future, SecondGetIsRefusedAfterAValueOrAnException) {
    struct Case {
        const char* name;
        std::function<void(Promise<void>&)> resolve;
    };
    const std::vector<Case> cases = {
        {"value", [](Promise<void>& p) { p.setValue(); }},
        {"exception",
         [](Promise<void>& p) { p.setException(std::make_exception_ptr(CustomError(1))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Promise<void> promise;
        Future<void> future = promise.getFuture();
        c.resolve(promise);
        // The first get returns in the value case and throws CustomError in the exception case.
        // Both count as taking the result, so the throw is swallowed and the second get is judged
        // alike for both.
        try {
            future.get();
        } catch (const CustomError&) {
        }
        EXPECT_EQ(runtimeErrorText([&] { future.get(); }), kAlreadyTaken);
        EXPECT_TRUE(future.waitFor(0ms)) << "the refusal leaves the state as it was";
    }
}

TEST(Future, ConcurrentGetsLetExactlyOneTakeTheValue) {
    Promise<std::string> promise;
    Future<std::string> future = promise.getFuture();
    std::atomic<int> values{0};
    std::atomic<int> refusals{0};
    // Two arrivals show that both takers are running, not that they are already inside get. The
    // expected tally of one value and one refusal holds for either order, so no finer timing is
    // needed.
    Latch started(2);
    auto taker = [&] {
        started.arrive();
        try {
            EXPECT_EQ(future.get(), "v");
            ++values;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), kAlreadyTaken);
            ++refusals;
        }
    };
    std::thread first(taker);
    std::thread second(taker);
    started.wait();
    promise.setValue("v");
    first.join();
    second.join();
    EXPECT_EQ(values, 1);
    EXPECT_EQ(refusals, 1);
}

// --- misuse of the promise -----------------------------------------------------------------

TEST(Promise, SecondResolutionIsRefusedAndTheFirstResultStays) {
    struct Case {
        const char* name;
        bool firstIsValue;
        bool secondIsValue;
    };
    // The four rows are the full set of value and exception pairs, so a refusal that covered only
    // one kind of second resolution would show up.
    const Case cases[] = {{"value then value", true, true},
                          {"value then exception", true, false},
                          {"exception then value", false, true},
                          {"exception then exception", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Promise<std::string> promise;
        Future<std::string> future = promise.getFuture();
        // Stores the text as a value or as the message of a runtime_error, so the checks below can
        // tell from "first" or "second" which resolution the state kept.
        auto resolve = [&](bool withValue, const char* text) {
            if (withValue) {
                promise.setValue(text);
            } else {
                promise.setException(std::make_exception_ptr(std::runtime_error(text)));
            }
        };
        resolve(c.firstIsValue, "first");
        EXPECT_EQ(runtimeErrorText([&] { resolve(c.secondIsValue, "second"); }), kAlreadyResolved);
        if (c.firstIsValue) {
            EXPECT_EQ(future.get(), "first");
        } else {
            EXPECT_EQ(runtimeErrorText([&] { future.get(); }), "first");
        }
    }
}

TEST(Promise, ConcurrentResolutionsLetExactlyOneWin) {
    constexpr int kThreads = 8;
    Promise<int> promise;
    Future<int> future = promise.getFuture();
    std::atomic<int> winners{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // `i` is copied because the loop changes it while earlier threads run. Of the eight
        // threads, 0, 2, 4 and 6 offer a value and 1, 3, 5 and 7 offer an exception, so both kinds
        // compete for the same state.
        threads.emplace_back([&, i] {
            try {
                if (i % 2 == 0) {
                    promise.setValue(i);
                } else {
                    promise.setException(std::make_exception_ptr(CustomError(i)));
                }
                ++winners;
            } catch (const std::runtime_error& error) {
                // CustomError is also a runtime_error, but setException stores it and does not
                // throw it, so what arrives here should be the refusal.
                EXPECT_STREQ(error.what(), kAlreadyResolved);
                ++refused;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refused, kThreads - 1);
    // Only readiness is checked, since the winner may have been a value or an exception and get
    // would end differently for each.
    EXPECT_TRUE(future.waitFor(0ms));
}

TEST(Promise, GetFutureTwiceIsRefused) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    EXPECT_EQ(runtimeErrorText([&] { promise.getFuture(); }), kAlreadyRetrieved);
    promise.setValue();
    EXPECT_NO_THROW(future.get()) << "the first future still works";
}

TEST(Promise, EmptyExceptionIsRefusedAndLeavesTheStatePending) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    // std::invalid_argument is a logic_error, not a runtime_error, so runtimeErrorText would
    // report it as the wrong type. The later setValue shows that the refused call did not use up
    // the promise.
    EXPECT_THROW(promise.setException(std::exception_ptr()), std::invalid_argument);
    EXPECT_FALSE(promise.isResolved());
    promise.setValue();
    EXPECT_NO_THROW(future.get());
}

// Every way out of `pending` wakes all sleepers: wait, both waitFor forms and one get.
TEST(Future, ManyWaitersAllWakeWhateverEndsThePendingState) {
    struct Case {
        const char* name;
        // The promise is handed over in its unique_ptr so that a case can destroy it, which is one
        // of the endings tested.
        std::function<void(std::unique_ptr<Promise<void>>&, Future<void>&)> end;
        std::string taken;  // what the sleeping get ends with
    };
    const std::vector<Case> cases = {
        {"value", [](auto& p, auto&) { p->setValue(); }, "<nothing thrown>"},
        {"exception",
         [](auto& p, auto&) { p->setException(std::make_exception_ptr(std::runtime_error("e"))); },
         "e"},
        {"promise destroyed", [](auto& p, auto&) { p.reset(); }, kAbandoned},
        {"cancel", [](auto&, auto& f) { f.cancel(); }, kCancelled},
    };
    constexpr int kWaiters = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto promise = std::make_unique<Promise<void>>();
        Future<void> future = promise->getFuture();
        // Seven arrivals are needed: the six waiters and the one getter.
        Latch started(kWaiters + 1);
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        waiters.reserve(kWaiters);
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                started.arrive();
                // For i from 0 to 5 this gives wait to threads 0 and 3, waitFor in seconds to 1
                // and 4, and waitFor in milliseconds to 2 and 5, so each form has two sleepers.
                if (i % 3 == 0) {
                    future.wait();
                } else if (i % 3 == 1) {
                    // Adding such a duration to the current time would overflow the clock's range.
                    // A deadline that wrapped into the past would end the wait early with false,
                    // so the expected true also covers that limit.
                    EXPECT_TRUE(future.waitFor(std::chrono::seconds::max()));
                } else {
                    EXPECT_TRUE(future.waitFor(std::chrono::milliseconds::max()));
                }
                ++woken;
            });
        }
        std::string taken;
        std::thread getter([&] {
            started.arrive();
            try {
                future.get();
                taken = "<nothing thrown>";
            } catch (const std::runtime_error& error) {
                taken = error.what();
            }
        });
        // Guarantees that the threads run, not that they sleep. One that reaches its wait after
        // the state has ended must return as well, so the checks hold either way.
        started.wait();

        c.end(promise, future);

        for (auto& t : waiters) {
            t.join();
        }
        getter.join();
        // Reading the count after the joins means a sleeper that was missed shows up as a hang in
        // join, not as a smaller number.
        EXPECT_EQ(woken, kWaiters);
        EXPECT_EQ(taken, c.taken);
    }
}

TEST(Promise, ResolvedThenDestroyedKeepsTheResult) {
    // Starts without a state and receives one by move assignment, so the future can outlive the
    // promise in the inner scope. Destroying a promise that is already resolved must not replace
    // the result with the abandoned error.
    Future<std::string> future;
    {
        Promise<std::string> promise;
        future = promise.getFuture();
        promise.setValue("kept");
    }
    EXPECT_EQ(future.get(), "kept");
}

TEST(Promise, DroppingTheFutureNeitherCancelsNorResolves) {
    Promise<void> promise;
    // The returned future is a temporary and dies at the end of this statement, so the promise is
    // resolved below with no future left.
    promise.getFuture();
    EXPECT_FALSE(promise.isResolved());
    EXPECT_NO_THROW(promise.setValue());
    EXPECT_TRUE(promise.isResolved());
}

// --- validity ------------------------------------------------------------------------------

TEST(Future, InvalidFutureRefusesEveryOperation) {
    // `source` is invalid because its state moved to `target`, and `defaulted` because it never
    // had one. Both must give the same refusal, while `target` has to go on working with the same
    // promise.
    Promise<void> promise;
    Future<void> source = promise.getFuture();
    Future<void> target = std::move(source);
    Future<void> defaulted;

    const std::vector<std::pair<const char*, std::function<void(Future<void>&)>>> operations = {
        {"get", [](Future<void>& f) { f.get(); }},
        {"wait", [](Future<void>& f) { f.wait(); }},
        {"waitFor seconds", [](Future<void>& f) { f.waitFor(0s); }},
        {"waitFor milliseconds", [](Future<void>& f) { f.waitFor(0ms); }},
        {"then", [](Future<void>& f) { f.then([](Future<void>&&) {}); }},
        {"cancel", [](Future<void>& f) { f.cancel(); }},
    };
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from future is what this test checks.
    for (Future<void>* invalid : {&source, &defaulted}) {
        EXPECT_FALSE(invalid->valid());
        for (const auto& entry : operations) {
            SCOPED_TRACE(entry.first);
            EXPECT_EQ(runtimeErrorText([&] { entry.second(*invalid); }), kFutureInvalid);
        }
    }

    EXPECT_TRUE(target.valid());
    promise.setValue();
    EXPECT_NO_THROW(target.get());
}

TEST(Future, MoveAssignmentTakesTheStateAndLeavesTheSourceInvalid) {
    Promise<int> first;
    Promise<int> second;
    Future<int> future = first.getFuture();
    Future<int> other = second.getFuture();
    future = std::move(other);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from future is what this test checks.
    EXPECT_FALSE(other.valid());
    ASSERT_TRUE(future.valid());
    // Resolving the second promise and reading 2 shows that the assignment brought the other state
    // along and did not merely keep the old one valid.
    second.setValue(2);
    EXPECT_EQ(future.get(), 2);
    EXPECT_NO_THROW(first.setValue(1)) << "the dropped future resolved nothing";
}

TEST(Promise, MovedFromPromiseRefusesEveryOperationAndItsDestructionDoesNothing) {
    // The unique_ptr lets the test destroy the moved-from promise at a chosen moment, while
    // `target` still holds the pending state.
    auto source = std::make_unique<Promise<void>>();
    Promise<void> target = std::move(*source);

    const std::vector<std::pair<const char*, std::function<void(Promise<void>&)>>> operations = {
        {"getFuture", [](Promise<void>& p) { p.getFuture(); }},
        {"setValue", [](Promise<void>& p) { p.setValue(); }},
        {"setException",
         [](Promise<void>& p) { p.setException(std::make_exception_ptr(CustomError(0))); }},
        {"setException of the current exception",
         [](Promise<void>& p) {
             try {
                 // An exception must be in flight here, so that the refusal can only be about the
                 // promise and not about having nothing to store.
                 throw CustomError(0);
             } catch (...) {
                 p.setException();
             }
         }},
        {"isResolved", [](Promise<void>& p) { p.isResolved(); }},
    };
    for (const auto& entry : operations) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(runtimeErrorText([&] { entry.second(*source); }), kPromiseInvalid);
    }

    Future<void> future = target.getFuture();
    // Runs the destructor of the moved-from promise. If it still reached the state, the future
    // would turn ready with the abandoned error, and the poll below would return true.
    source.reset();
    EXPECT_FALSE(future.waitFor(0ms)) << "the moved-from promise abandoned nothing";
    target.setValue();
    EXPECT_NO_THROW(future.get());
}

// --- waiting -------------------------------------------------------------------------------

TEST(Future, WaitForReportsReadinessWithoutMarkingAnything) {
    struct Case {
        const char* name;
        std::function<void(Promise<void>&, Future<void>&)> prepare;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"pending", [](Promise<void>&, Future<void>&) {}, false},
        {"value", [](Promise<void>& p, Future<void>&) { p.setValue(); }, true},
        {"exception",
         [](Promise<void>& p, Future<void>&) {
             p.setException(std::make_exception_ptr(CustomError(0)));
         },
         true},
        {"cancelled", [](Promise<void>&, Future<void>& f) { f.cancel(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Promise<void> promise;
        Future<void> future = promise.getFuture();
        // One preparation is followed by several polls, so a waitFor that altered the state would
        // make a later answer differ from the first.
        c.prepare(promise, future);
        EXPECT_EQ(future.waitFor(0s), c.ready);
        EXPECT_EQ(future.waitFor(0ms), c.ready);
        EXPECT_EQ(future.waitFor(1ms), c.ready);
        EXPECT_EQ(future.waitFor(-5s), c.ready) << "a deadline in the past";
        // The unbounded forms are asked only of ended states. On the pending one nothing would
        // ever resolve the promise, and the test would never return.
        if (c.ready) {
            EXPECT_TRUE(future.waitFor(std::chrono::seconds::max()));
            EXPECT_TRUE(future.waitFor(std::chrono::milliseconds::max()));
        }
    }
}

TEST(Future, WaitForWakesWhenAnotherThreadResolves) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    Latch started(1);
    bool ready = false;
    std::thread waiter([&] {
        started.arrive();
        // An hour is far longer than the test should take, so in practice a true result comes from
        // the wakeup and not from the limit.
        ready = future.waitFor(std::chrono::seconds(3600));
    });
    started.wait();
    promise.setValue();
    waiter.join();
    EXPECT_TRUE(ready);
    EXPECT_NO_THROW(future.get());
}

// --- ready-made futures --------------------------------------------------------------------

TEST(Future, ReadyFutureHoldsItsValue) {
    Future<void> future = makeReadyFuture();
    EXPECT_TRUE(future.valid());
    EXPECT_TRUE(future.waitFor(0ms));
    EXPECT_NO_THROW(future.get());
    EXPECT_EQ(runtimeErrorText([&] { future.get(); }), kAlreadyTaken);
}

TEST(Future, ExceptionalFutureFailsWithARuntimeErrorOfTheSameText) {
    const std::vector<std::pair<const char*, std::exception_ptr>> cases = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("runtime text"))},
        {"logic_error", std::make_exception_ptr(std::logic_error("logic text"))},
        {"invalid_argument", std::make_exception_ptr(std::invalid_argument("argument text"))},
        {"out_of_range", std::make_exception_ptr(std::out_of_range("range text"))},
        {"derived runtime_error", std::make_exception_ptr(CustomError(3))},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc())},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        try {
            // Rethrowing and catching by std::exception hands makeExceptionalFuture a reference
            // whose static type is the base class, so it can go by what() alone.
            std::rethrow_exception(error);
        } catch (const std::exception& given) {
            Future<void> future = makeExceptionalFuture(given);
            EXPECT_TRUE(future.waitFor(0ms));
            // runtimeErrorText also insists on the exact type, so even CustomError must come back
            // as a plain std::runtime_error with the text "custom". The text is compared with
            // given.what() because the wording of bad_alloc depends on the standard library.
            EXPECT_EQ(runtimeErrorText([&] { future.get(); }), std::string(given.what()));
        }
    }
}

// --- cancellation --------------------------------------------------------------------------

TEST(Future, CancelledStateIgnoresResolutionAndFailsGet) {
    Promise<std::string> promise;
    Future<std::string> future = promise.getFuture();
    future.cancel();
    EXPECT_TRUE(promise.isResolved()) << "a cancelled state counts as resolved";
    // Cancellation is the one ending after which a late resolution is ignored quietly. After a
    // value or an exception the same call throws the already resolved error.
    EXPECT_NO_THROW(promise.setValue("late"));
    EXPECT_NO_THROW(promise.setException(std::make_exception_ptr(CustomError(0))));
    EXPECT_NO_THROW(future.cancel()) << "cancelling twice";
    EXPECT_EQ(runtimeErrorText([&] { future.get(); }), kCancelled);
}

TEST(Future, CancelWakesASleepingGet) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    Latch started(1);
    std::string taken;
    std::thread getter([&] {
        started.arrive();
        taken = runtimeErrorText([&] { future.get(); });
    });
    // Cancel may arrive before the getter has gone to sleep or after it. Both orders have to end
    // in the cancelled error, so the test needs no delay here.
    started.wait();
    future.cancel();
    getter.join();
    EXPECT_EQ(taken, kCancelled);
}

TEST(Future, CancelLeavesAResolvedStateAlone) {
    Promise<int> promise;
    Future<int> future = promise.getFuture();
    promise.setValue(9);
    // On a state that already has a result, cancel neither throws nor discards the value, so get
    // still returns 9.
    future.cancel();
    EXPECT_EQ(future.get(), 9);
}

// --- continuations -------------------------------------------------------------------------

TEST(FutureThen, RunsOnTheResolvingThreadWithAFutureThatYieldsTheResult) {
    Promise<std::string> promise;
    Future<std::string> future = promise.getFuture();
    std::thread::id ranOn;
    std::string seen;
    future.then([&](Future<std::string>&& resolved) {
        ranOn = std::this_thread::get_id();
        seen = resolved.get();
    });
    EXPECT_TRUE(seen.empty()) << "nothing runs while pending";
    // Attaching a continuation claims the result at once, so get on the outer future is refused
    // even though the promise is still pending.
    EXPECT_EQ(runtimeErrorText([&] { future.get(); }), kAlreadyTaken);

    std::thread::id resolver;
    // The temporary thread is joined within the same statement. The continuation runs inside
    // setValue, so once join returns the plain locals it wrote can be read here.
    std::thread([&] {
        resolver = std::this_thread::get_id();
        promise.setValue("result");
    }).join();

    EXPECT_EQ(ranOn, resolver);
    EXPECT_EQ(seen, "result");
}

TEST(FutureThen, RunsAtOnceWhenAlreadyResolved) {
    struct Case {
        const char* name;
        std::function<Future<void>()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ready", [] { return makeReadyFuture(); }, "value"},
        {"exceptional", [] { return makeExceptionalFuture(std::logic_error("failed")); }, "failed"},
        {"abandoned", [] { return Promise<void>().getFuture(); }, kAbandoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Future<void> future = c.make();
        std::string seen;
        std::thread::id ranOn;
        future.then([&](Future<void>&& resolved) {
            ranOn = std::this_thread::get_id();
            try {
                resolved.get();
                seen = "value";
            } catch (const std::runtime_error& error) {
                seen = error.what();
            }
        });
        // On an ended state, then runs the continuation on the calling thread before it returns,
        // so the locals are filled in without any join.
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(runtimeErrorText([&] { future.get(); }), kAlreadyTaken);
    }
}

TEST(FutureThen, RunsWhenThePromiseIsDestroyedUnresolved) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<Promise<std::string>>&)> drop;
    };
    // Assigning a new promise over the old one gives up the old state just as the destructor does,
    // so both rows expect the same abandoned error.
    const std::vector<Case> cases = {
        {"destroyed", [](auto& p) { p.reset(); }},
        {"assigned over", [](auto& p) { *p = Promise<std::string>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto promise = std::make_unique<Promise<std::string>>();
        Future<std::string> future = promise->getFuture();
        // The shared_ptr is moved into the continuation, which becomes its only owner. `watch`
        // therefore expires exactly when the stored continuation is destroyed.
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = token;
        int runs = 0;
        std::thread::id ranOn;
        std::string seen;
        future.then([&, token = std::move(token)](Future<std::string>&& resolved) {
            ++runs;
            ranOn = std::this_thread::get_id();
            seen = runtimeErrorText([&] { resolved.get(); });
        });
        EXPECT_EQ(runs, 0);

        // The drop happens on a separate thread so that its id differs from the test's own, which
        // makes the thread check below meaningful.
        std::thread([&] { c.drop(promise); }).join();

        EXPECT_EQ(runs, 1);
        EXPECT_NE(ranOn, std::this_thread::get_id()) << "runs on the thread that dropped it";
        EXPECT_EQ(seen, kAbandoned);
        EXPECT_TRUE(watch.expired()) << "the continuation is freed once it has run";
        EXPECT_TRUE(future.waitFor(0ms));
        // In the assigned-over case this destroys the replacement promise, and in the other the
        // pointer is already null. Neither may run the continuation again.
        promise.reset();
        EXPECT_EQ(runs, 1);
    }
}

TEST(FutureThen, IsRefusedAfterGetOrASecondThen) {
    Future<void> taken = makeReadyFuture();
    taken.get();
    EXPECT_EQ(runtimeErrorText([&] { taken.then([](Future<void>&&) {}); }), kAlreadyTaken);

    Promise<void> promise;
    Future<void> twice = promise.getFuture();
    int runs = 0;
    twice.then([&](Future<void>&&) { ++runs; });
    // The refused continuation would add 10, so a final count of 1 shows that it was dropped and
    // that the first one ran exactly once.
    EXPECT_EQ(runtimeErrorText([&] { twice.then([&](Future<void>&&) { runs += 10; }); }),
              kAlreadyTaken);
    promise.setValue();
    EXPECT_EQ(runs, 1);
}

TEST(FutureThen, CancelledStateNeverRunsTheContinuationAndFreesIt) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    {
        Promise<void> promise;
        Future<void> future = promise.getFuture();
        future.then([&ran, token = std::move(token)](Future<void>&&) { ran = true; });
        future.cancel();
        // A resolution after the cancel is ignored, and so must not start the continuation. The
        // continuation is not released at this point either, but only when the promise and the
        // future leave the scope.
        promise.setValue();
        EXPECT_FALSE(watch.expired()) << "the state still holds it";
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "freed with the state";
}

TEST(FutureThen, ThrowingContinuationReachesTheResolverAndStillWakesWaiters) {
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    future.then([](Future<void>&&) { throw CustomError(8); });
    Latch started(1);
    std::thread waiter([&] {
        started.arrive();
        future.wait();
    });
    started.wait();
    // The continuation runs inside setValue, so its exception comes out of that call. The value is
    // stored all the same: the waiter wakes, and a second setValue is refused as already resolved.
    EXPECT_THROW(promise.setValue(), CustomError);
    waiter.join();
    EXPECT_TRUE(future.waitFor(0ms));
    EXPECT_EQ(runtimeErrorText([&] { promise.setValue(); }), kAlreadyResolved);
}

// --- waiters and a running continuation ----------------------------------------------------

// Whether thread `tid` of this process sleeps in the kernel: for a waiter, on the state's
// condition variable (or its mutex), since a wait does nothing else that sleeps.
bool sleepsInTheKernel(long tid) {
    // The kernel lists each thread of the process under its id. If the thread has gone, the file
    // cannot be opened, the text stays empty and the answer is false.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is searched for. In "412 (a) b) S 1" the state letter is two places after the final
    // parenthesis.
    const auto name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() &&
           (stat[name + 2] == 'S' || stat[name + 2] == 'D');
}

// A thread that waits on a future in one of the ways below, and records whether the continuation
// had finished when its wait returned.
class Waiter {
  public:
    // `continuationDone` is captured by reference and must outlive the thread. The id is published
    // before the wait begins, so an id other than 0 means that the thread is at, or about to
    // enter, its wait.
    Waiter(std::function<void()> wait, const std::atomic<bool>& continuationDone)
        : thread_([this, wait = std::move(wait), &continuationDone] {
              tid_.store(static_cast<long>(::syscall(SYS_gettid)));
              wait();
              // Read straight after the wait and before `returned_` is set, so whoever sees
              // `returned_` as true also sees the final value of this flag.
              sawContinuationDone_.store(continuationDone.load());
              returned_.store(true);
          }) {}
    // Blocks until the wait has ended, so a Waiter is declared after the future and the flag it
    // uses and is destroyed before them.
    ~Waiter() { join(); }
    // The thread holds `this`, so a copy or a move would leave it writing to the wrong object.
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Returns once the waiter has returned or is asleep inside its wait: from then on, a wait
    // that returns early has certainly done so.
    void untilAsleepOrReturned() const {
        for (;;) {
            const long tid = tid_.load();
            // If the thread ends between the two tests, its stat file is gone and the second gives
            // false. The next turn then sees `returned_`, so the loop still finishes.
            if (returned_.load() || (tid != 0 && sleepsInTheKernel(tid))) {
                return;
            }
            std::this_thread::yield();
        }
    }
    bool returned() const { return returned_.load(); }
    // Stays false until the wait has returned, so the answer means something only after join or
    // once returned gives true.
    bool sawContinuationDone() const { return sawContinuationDone_.load(); }
    void join() {
        // Tests call join themselves to read the result, and the destructor calls it again. The
        // check turns the second call into a no-op.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<long> tid_{0};
    std::atomic<bool> returned_{false};
    std::atomic<bool> sawContinuationDone_{false};
    // Must stay the last member: members are initialised in declaration order, and the thread
    // starts writing to the atomics above as soon as it is constructed.
    std::thread thread_;
};

struct WaitForm {
    const char* name;
    std::function<void(Future<int>&)> wait;
    // get is refused while a continuation is attached, so it can only come once it runs.
    bool beforeTheContinuationRuns;
};

const std::vector<WaitForm>& waitForms() {
    // The get form expects 7, so tests that use this table have to resolve their promise with 7.
    static const std::vector<WaitForm> forms = {
        {"wait", [](Future<int>& f) { f.wait(); }, true},
        {"waitFor", [](Future<int>& f) { EXPECT_TRUE(f.waitFor(std::chrono::seconds(600))); },
         true},
        // The continuation leaves the result, so the outer future may take it.
        {"get", [](Future<int>& f) { EXPECT_EQ(f.get(), 7); }, false},
    };
    return forms;
}

// A continuation that blocks until the test opens `gate`: the state is resolved, and the
// continuation still running, for exactly as long as the test wants.
struct BlockedContinuation {
    Latch started{1};
    Latch gate{1};
    std::atomic<bool> done{false};

    // The continuation holds `this`, so the object must live until it has run. It also blocks the
    // thread it runs on, so the promise must be resolved on a thread other than the one that opens
    // the gate.
    void attachTo(Future<int>& future) {
        future.then([this](Future<int>&&) {
            started.arrive();
            gate.wait();
            // Set last, so a wait that ends while the continuation is still held at the gate finds
            // false here.
            done.store(true);
        });
    }
};

TEST(FutureThen, AWaiterArrivingWhileTheContinuationRunsReturnsOnlyAfterIt) {
    for (const auto& form : waitForms()) {
        SCOPED_TRACE(form.name);
        Promise<int> promise;
        Future<int> future = promise.getFuture();
        BlockedContinuation continuation;
        continuation.attachTo(future);
        // setValue does not return until the continuation does, and that waits for the gate.
        // Calling it on this thread would leave nobody to open the gate.
        std::thread resolver([&] { promise.setValue(7); });
        continuation.started.wait();

        // The timed forms, on this thread: certain, since only this thread opens the gate.
        EXPECT_TRUE(promise.isResolved());
        // isResolved and waitFor disagree on purpose here: the result is in place, but a waiter on
        // another thread is not let through until the continuation has returned.
        EXPECT_FALSE(future.waitFor(0ms)) << "ready while the continuation runs";
        EXPECT_FALSE(future.waitFor(1ms)) << "ready while the continuation runs";

        Waiter waiter([&] { form.wait(future); }, continuation.done);
        // Without this step the gate could open before the waiter had reached its wait, and a wait
        // that returns too early would go unnoticed.
        waiter.untilAsleepOrReturned();
        EXPECT_FALSE(waiter.returned()) << "returned while the continuation was still running";
        continuation.gate.arrive();
        waiter.join();
        resolver.join();
        EXPECT_TRUE(waiter.sawContinuationDone());
        // Readiness outlasts a get, so this holds for the form that took the value as well.
        EXPECT_TRUE(future.waitFor(0ms));
    }
}

TEST(FutureThen, AWaiterAsleepWhenThePromiseResolvesWakesOnlyAfterTheContinuation) {
    for (const auto& form : waitForms()) {
        // A get issued before the continuation starts is refused and never sleeps, so that form
        // has nothing to show here.
        if (!form.beforeTheContinuationRuns) {
            continue;
        }
        SCOPED_TRACE(form.name);
        Promise<int> promise;
        Future<int> future = promise.getFuture();
        BlockedContinuation continuation;
        continuation.attachTo(future);
        Waiter waiter([&] { form.wait(future); }, continuation.done);
        waiter.untilAsleepOrReturned();
        // Confirms that the waiter is asleep on a pending state, so what follows tests a wakeup
        // and not a late arrival. If it has already returned, the rest would prove nothing.
        ASSERT_FALSE(waiter.returned());

        std::thread resolver([&] { promise.setValue(7); });
        continuation.started.wait();
        EXPECT_FALSE(future.waitFor(0ms)) << "ready while the continuation runs";
        continuation.gate.arrive();
        waiter.join();
        resolver.join();
        EXPECT_TRUE(waiter.sawContinuationDone());
    }
}

// The waiter spins when the promise resolves, and the continuation runs a little longer than
// the spin: the spin must not take the resolution for the end.
TEST(FutureThen, AWaiterSpinningWhenThePromiseResolvesReturnsOnlyAfterTheContinuation) {
    // Whether the waiter is still spinning at the moment of resolution is a matter of timing, so
    // the attempt is repeated and the early returns are added up.
    constexpr int rounds = 200;
    int early = 0;
    for (int round = 0; round < rounds; ++round) {
        Promise<int> promise;
        Future<int> future = promise.getFuture();
        std::atomic<bool> done{false};
        future.then([&](Future<int>&&) {
            const auto until = std::chrono::steady_clock::now() + 50us;
            // A busy loop keeps the continuation close to 50 microseconds, whereas a sleep could
            // last much longer and miss the short window after the spin.
            while (std::chrono::steady_clock::now() < until) {
            }
            done.store(true);
        });
        std::atomic<bool> waiting{false};
        bool sawDone = false;
        std::thread waiter([&] {
            waiting.store(true);
            future.wait();
            sawDone = done.load();
        });
        // Spinning here, not sleeping, lets setValue follow within moments of the waiter entering
        // its wait.
        while (!waiting.load()) {
        }
        promise.setValue(7);
        waiter.join();
        early += sawDone ? 0 : 1;
    }
    EXPECT_EQ(early, 0) << "waits that returned while the continuation still ran";
}

TEST(FutureThen, TheContinuationsOwnThreadSeesTheStateResolved) {
    Promise<int> promise;
    Future<int> future = promise.getFuture();
    int seen = 0;
    std::atomic<bool> done{false};
    future.then([&](Future<int>&& resolved) {
        // Waiters on other threads are held off at this point, but the thread running the
        // continuation must see the state as ready. Otherwise the wait below would block on its
        // own completion.
        EXPECT_TRUE(resolved.waitFor(0ms));
        resolved.wait();
        // A continuation attached from inside runs at once, nested, on this thread.
        resolved.then([&](Future<int>&& inner) {
            EXPECT_TRUE(inner.waitFor(0ms));
            seen = inner.get();
        });
        EXPECT_EQ(seen, 5) << "the nested continuation ran before then returned";
        // Set only after the nested continuation has finished. If the end of the nested one
        // released the waiter, it could get away while this flag was still false.
        done.store(true);
    });
    // Another thread waits for both: the outer continuation's end settles the state, not the
    // nested one's.
    Waiter waiter([&] { future.wait(); }, done);
    // Both continuations run inside this call on the test's own thread, so `seen` needs no
    // synchronisation.
    promise.setValue(5);
    waiter.join();
    EXPECT_EQ(seen, 5);
    EXPECT_TRUE(waiter.sawContinuationDone());
}

TEST(FutureThen, AContinuationAttachedToAResolvedStateHoldsOffOtherWaitersUntilItReturns) {
    Future<void> ready = makeReadyFuture();
    Latch started(1);
    Latch gate(1);
    std::atomic<bool> done{false};
    // On a state that is already resolved, then runs the continuation on the caller. This one
    // waits for the gate, so it needs a thread of its own.
    std::thread attacher([&] {
        ready.then([&](Future<void>&&) {
            started.arrive();
            gate.wait();
            done.store(true);
        });
    });
    started.wait();
    // The state was ready before then was called, and for other threads it stops being ready while
    // the continuation runs.
    EXPECT_FALSE(ready.waitFor(0ms)) << "ready while the continuation runs";
    gate.arrive();
    attacher.join();
    EXPECT_TRUE(ready.waitFor(0ms));
    EXPECT_TRUE(done.load());
}

// --- the spin before a waiter sleeps --------------------------------------------------------

TEST(SpinPolicy, LateAnswersShrinkTheSpinAndAnswersSoonAfterItGrowIt) {
    using std::chrono::microseconds;
    detail::SpinPolicy policy;
    const auto least = detail::SpinPolicy::minBudget;
    const auto most = detail::SpinPolicy::maxBudget;
    EXPECT_EQ(policy.budget(), least) << "a new policy spins least";

    // The budget becomes twice the time the answer took. Afterwards a catch at 1 microsecond would
    // suggest less and leaves it alone, and a catch at `most` would suggest 2 * most and is
    // capped.
    policy.caughtAfter(least);
    EXPECT_EQ(policy.budget(), 2 * least) << "twice what the caught answer took";
    policy.caughtAfter(microseconds(1));
    EXPECT_EQ(policy.budget(), 2 * least) << "a quick catch does not shrink it";
    policy.caughtAfter(most);
    EXPECT_EQ(policy.budget(), most) << "never past the most";

    // Each late answer lowers the budget by a step and not to the floor at once. Twenty are enough
    // to get from the most to the least, and further ones leave it there.
    for (int i = 0; i < 20; ++i) {
        policy.answeredLateAfter(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(policy.budget(), least) << "late answers bring it down to the least";

    // A late answer counts against spinning only if it lay beyond the largest budget. One at
    // exactly `most` was within reach, so the budget doubles from its least instead of shrinking.
    policy.answeredLateAfter(most);
    EXPECT_EQ(policy.budget(), 2 * least) << "an answer a longer spin would have caught";
    for (int i = 0; i < 20; ++i) {
        // Half of `most` is within reach too, so repeated answers keep raising the budget until
        // the cap holds it.
        policy.answeredLateAfter(most / 2);
    }
    EXPECT_EQ(policy.budget(), most);
}

TEST(SpinPolicy, WaitsFollowTheProcessPolicy) {
    // Answers caught soon raise the budget; waits that end far later than any spin (here: time
    // out, so that nothing depends on another thread's timing) bring it down to the least.
    detail::futureSpinPolicy.caughtAfter(detail::SpinPolicy::maxBudget);
    ASSERT_EQ(detail::futureSpinPolicy.budget(), detail::SpinPolicy::maxBudget);
    Promise<void> promise;
    Future<void> future = promise.getFuture();
    for (int i = 0; i < 20; ++i) {
        // The promise is never resolved, so each wait times out after 1 ms and counts as a late
        // answer. Twenty of them bring the budget from the most to the least, as in the test
        // above.
        EXPECT_FALSE(future.waitFor(1ms));
    }
    EXPECT_EQ(detail::futureSpinPolicy.budget(), detail::SpinPolicy::minBudget);
}

}  // namespace
}  // namespace connector
