#pragma once

// Not API: the state that one connector::Promise shares with its connector::Future, and how a
// waiter waits for it. Included by connector/Future.hpp, which holds the contract; include that.
//
// The life of one state. `status_` (FutureStatus) says what the result is, `settled_` whether
// waiters on other threads may look at it yet:
//
//              setValue, setException,                 continuation returns
//              ~Promise (pending)                      (or none is attached)
//   pending ---------------------------> resolved ---------------------------> settled
//      |                                 the continuation runs here, on the    waiters wake
//      | cancel                          resolving thread, outside the mutex
//      v
//   cancelled: settled at once; no continuation ever runs, a later resolution is ignored
//
//   attach (`then`) on a resolved or settled state runs the continuation at once on the
//   attaching thread: the state is resolved, not settled, until it returns.
//
// Who calls what, from which thread:
//   resolveWith*, abandon  the promise's thread (any thread, at most one resolution wins). The
//                          continuation runs inside this call, and it returns after the waiters
//                          were woken.
//   attach, cancel         the future's owner, any thread. attach runs an already-resolved
//                          state's continuation inside the call.
//   get, wait, waitUntil   any thread, any number at once; each holds its own owning reference
//                          while it waits. They return once the state is settled. On a thread
//                          that is running one of this state's continuations (the continuation
//                          taking its own result, or a `then` nested in it) resolved is enough,
//                          since settled would mean waiting for itself. A continuation that
//                          blocks until another thread has waited on the same state deadlocks.
//   isResolved             any thread: resolved or cancelled, whatever a continuation is doing.
//
// Every member below `mutex_` is guarded by it (the clang build checks it). `settled_` is atomic
// only so that a spinning waiter may read it without the mutex; it is written under the mutex, and
// a waiter that saw it set takes the mutex before it returns.

#include "foundation/core/sync/mutex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

namespace connector {

enum class FutureStatus : std::int32_t { pending = 0, value = 1, exception = 2, cancelled = 3 };

template <class T>
class Future;

namespace detail {

// Holds the outcome once resolved: nothing for a void value, otherwise the exception or the value.
template <class T>
class ResultStorage {
  public:
    void storeError(std::exception_ptr error) {
        slot_ = std::make_unique<Slot>(std::in_place_index<0>, std::move(error));
    }
    void storeValue(T value) {
        slot_ = std::make_unique<Slot>(std::in_place_index<1>, std::move(value));
    }
    std::exception_ptr error() const { return std::get<0>(*slot_); }
    T takeValue() { return std::move(std::get<1>(*slot_)); }
    void clear() noexcept { slot_.reset(); }

  private:
    using Slot = std::variant<std::exception_ptr, T>;
    std::unique_ptr<Slot> slot_;
};

template <>
class ResultStorage<void> {
  public:
    void storeError(std::exception_ptr error) {
        slot_ = std::make_unique<std::exception_ptr>(std::move(error));
    }
    void storeValue() {}
    std::exception_ptr error() const { return *slot_; }
    void takeValue() {}
    void clear() noexcept { slot_.reset(); }

  private:
    std::unique_ptr<std::exception_ptr> slot_;
};

template <class T>
class ContinuationBase {
  public:
    virtual ~ContinuationBase() = default;
    virtual void invoke(Future<T>&& future) = 0;
};

template <class T, class F>
class Continuation final : public ContinuationBase<T> {
  public:
    explicit Continuation(F function) : function_(std::move(function)) {}
    void invoke(Future<T>&& future) override { function_(std::move(future)); }

  private:
    F function_;
};

// Lets a sibling hyper-thread run while spinning.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a waiter spins before it sleeps on the condition variable. Waking a sleeping thread
// costs it several microseconds (far more on a loaded machine), more than an answer from a thread
// that is already running takes, so a waiter looks first; but every microsecond it looks is CPU
// spent for nothing when the answer comes late, and in a desktop application that is battery.
//
// The budget adapts between `minBudget` and `maxBudget`, after what the last waits saw (an
// answer's time is counted from the start of the wait to the moment the state was settled):
//   - an answer that the spin caught after t raises the budget to 2t (a catch never lowers it);
//   - an answer that came after the spin gave up, but within `maxBudget`, doubles the budget: a
//     longer spin would have caught it;
//   - an answer (or a time-out) later than `maxBudget` halves it: spinning did not help.
// So a wait spins at most `maxBudget`, and in a run of late answers the budget falls to
// `minBudget` within a few waits: `minBudget` is what a late answer costs, chosen to cover a
// hand-off between two running threads (about 1 microsecond on the machine of BENCHMARKS.md). One
// policy per process (per shared library where symbols are hidden); updates are relaxed, a lost one
// only delays the adaptation, and a budget that does not change is not written.
class SpinPolicy {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds minBudget{2'000};
    static constexpr std::chrono::nanoseconds maxBudget{20'000};

    std::chrono::nanoseconds budget() const noexcept {
        return std::chrono::nanoseconds(budgetNs_.load(std::memory_order_relaxed));
    }

    void caughtAfter(std::chrono::nanoseconds waited) noexcept {
        const auto current = budget();
        const auto wanted = std::min(maxBudget, 2 * waited);
        if (wanted > current) {
            store(wanted);
        }
    }

    void answeredLateAfter(std::chrono::nanoseconds waited) noexcept {
        const auto current = budget();
        const auto next = waited <= maxBudget ? std::min(maxBudget, 2 * current)
                                              : std::max(minBudget, current / 2);
        if (next != current) {
            store(next);
        }
    }

  private:
    void store(std::chrono::nanoseconds budget) noexcept {
        budgetNs_.store(budget.count(), std::memory_order_relaxed);
    }

    std::atomic<std::int64_t> budgetNs_{minBudget.count()};
};

inline SpinPolicy futureSpinPolicy;

// Spins until `done()` or until the clock passes `until`; true when done. `now` is the time of
// the last look at the clock: at the catch, or when it gave up.
template <class Done>
bool spinUntil(Done&& done, SpinPolicy::Clock::time_point until,
               SpinPolicy::Clock::time_point& now) {
    // About half a microsecond of pauses between two readings of the clock.
    constexpr int probesPerReading = 16;
    for (;;) {
        for (int i = 0; i < probesPerReading; ++i) {
            if (done()) {
                now = SpinPolicy::Clock::now();
                return true;
            }
            cpuRelax();
        }
        now = SpinPolicy::Clock::now();
        if (now >= until) {
            return done();
        }
    }
}

// Spins until `done()` or until `budget` has passed; true when done. For other waits of the
// project that spin before they sleep (the work queue's worker).
template <class Done>
bool spinBriefly(Done&& done, std::chrono::nanoseconds budget) {
    SpinPolicy::Clock::time_point now;
    return spinUntil(std::forward<Done>(done), SpinPolicy::Clock::now() + budget, now);
}

inline constexpr const char* futureInvalidText = "Future state isn't valid!";
inline constexpr const char* promiseInvalidText = "Promise state isn't valid!";

// The state shared by one promise and its future. Always lives in a shared owner and keeps a
// weak reference to itself so that it can hand out futures on itself.
template <class T>
class SharedFutureState {
  public:
    using Clock = SpinPolicy::Clock;

    static std::shared_ptr<SharedFutureState> create() {
        std::shared_ptr<SharedFutureState> state(new SharedFutureState);
        state->self_ = state;
        return state;
    }

    // A state resolved from the start, for answers that need no producer.
    static std::shared_ptr<SharedFutureState> createResolved(std::exception_ptr error = nullptr) {
        std::shared_ptr<SharedFutureState> state(new SharedFutureState(std::move(error)));
        state->self_ = state;
        return state;
    }

    ~SharedFutureState() {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            result_.clear();
            continuation_.reset();
        }
    }

    SharedFutureState(const SharedFutureState&) = delete;
    SharedFutureState& operator=(const SharedFutureState&) = delete;

    Future<T> retrieveFuture() {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (futureRetrieved_) {
            throw std::runtime_error("Promise already returned a future.");
        }
        Future<T> future{std::shared_ptr<SharedFutureState>(self_)};
        futureRetrieved_ = true;
        return future;
    }

    template <class... V>
    void resolveWithValue(V&&... value) {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (!admitResolution()) {
            return;
        }
        result_.storeValue(std::forward<V>(value)...);
        status_ = FutureStatus::value;
        notifyCompletion(lock);
    }

    void resolveWithException(std::exception_ptr error) {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (!admitResolution()) {
            return;
        }
        result_.storeError(std::move(error));
        status_ = FutureStatus::exception;
        notifyCompletion(lock);
    }

    // What a promise's destructor does: a pending state fails, and waiters always wake.
    void abandon() {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (isPending()) {
            result_.storeError(std::make_exception_ptr(
                std::runtime_error("Promise destroyed before it provided a value.")));
            status_ = FutureStatus::exception;
        }
        notifyCompletion(lock);
    }

    bool isResolved() {
        const foundation::core::sync::LockGuard lock(mutex_);
        return !isPending();
    }

    T get() {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (resultRetrieved_ || continuation_) {
            throw std::runtime_error(
                "Future already returned it's value or has an associated continuation.");
        }
        resultRetrieved_ = true;
        awaitSettled(lock, Clock::time_point::max());
        switch (status_) {
            case FutureStatus::value:
                return result_.takeValue();
            case FutureStatus::exception:
                std::rethrow_exception(result_.error());
            case FutureStatus::cancelled:
                throw std::runtime_error("Future has been cancelled.");
            default:
                throw std::runtime_error("Invalid Future state reached.");
        }
    }

    void wait() {
        foundation::core::sync::UniqueLock lock(mutex_);
        awaitSettled(lock, Clock::time_point::max());
    }

    bool waitUntil(Clock::time_point deadline) {
        foundation::core::sync::UniqueLock lock(mutex_);
        return awaitSettled(lock, deadline);
    }

    void attach(std::unique_ptr<ContinuationBase<T>> continuation) {
        foundation::core::sync::UniqueLock lock(mutex_);
        if (resultRetrieved_ || continuation_) {
            throw std::runtime_error(
                "Future already returned it's value or has an associated continuation.");
        }
        continuation_ = std::move(continuation);
        if (isPending()) {
            return;
        }
        // Already resolved: the continuation runs now, on the attaching thread.
        notifyCompletion(lock);
    }

    void cancel() {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            if (!isPending()) {
                return;
            }
            status_ = FutureStatus::cancelled;
            settle();
        }
        condition_.notify_all();
    }

  private:
    // One per continuation running on this state, on the stack of the thread running it; more
    // than one when a continuation attaches another (nested, same thread) or hands its future
    // to a thread that attaches one while it still runs.
    struct Run {
        std::thread::id thread;
        Run* next;
    };

    // Ends a run: the continuation and its future are gone by now. Settles the state when no
    // other run is left, and wakes the waiters; also when the continuation threw.
    class EndOfRun {
      public:
        EndOfRun(SharedFutureState& state, Run& run) noexcept : state_(state), run_(run) {}
        EndOfRun(const EndOfRun&) = delete;
        EndOfRun& operator=(const EndOfRun&) = delete;
        ~EndOfRun() {
            {
                const foundation::core::sync::LockGuard lock(state_.mutex_);
                Run** link = &state_.runs_;
                while (*link != &run_) {
                    link = &(*link)->next;
                }
                *link = run_.next;
                state_.settleIfIdle();
            }
            state_.condition_.notify_all();
        }

      private:
        SharedFutureState& state_;
        Run& run_;
    };

    SharedFutureState() = default;

    // Resolved from the start, before any other thread can see it.
    explicit SharedFutureState(std::exception_ptr error)
        : status_(error ? FutureStatus::exception : FutureStatus::value), settled_(true) {
        if (error) {
            result_.storeError(std::move(error));
        }
    }

    bool isPending() const FOUNDATION_REQUIRES(mutex_) { return status_ == FutureStatus::pending; }

    // With the mutex held. Only a sleeping waiter needs to know when: a spinning one sees it.
    void settle() FOUNDATION_REQUIRES(mutex_) {
        if (sleepers_ != 0) {
            settledAt_ = Clock::now();
        }
        settled_.store(true, std::memory_order_release);
    }

    // With the mutex held.
    void settleIfIdle() FOUNDATION_REQUIRES(mutex_) {
        if (!isPending() && runs_ == nullptr) {
            settle();
        }
    }

    // With the mutex held: whether a waiter on this thread may return now.
    bool observable() const FOUNDATION_REQUIRES(mutex_) {
        if (settled_.load(std::memory_order_relaxed)) {
            return true;
        }
        if (isPending()) {
            return false;
        }
        const auto self = std::this_thread::get_id();
        for (const Run* run = runs_; run != nullptr; run = run->next) {
            if (run->thread == self) {
                return true;
            }
        }
        return false;
    }

    // Entered and left with the mutex held. True once observable; false when `deadline` passed
    // first. Spins for the policy's budget (never past the deadline), then sleeps; tells the
    // policy how long the answer took, by the time the state was settled rather than by when
    // the sleeper was woken (a wake-up may take longer than the spin).
    bool awaitSettled(foundation::core::sync::UniqueLock& lock, Clock::time_point deadline)
        FOUNDATION_REQUIRES(mutex_) {
        if (observable()) {
            return true;
        }
        const Clock::time_point start = Clock::now();
        if (start >= deadline) {
            return false;
        }
        SpinPolicy& policy = futureSpinPolicy;
        const std::chrono::nanoseconds budget = policy.budget();
        const Clock::time_point spinEnd = deadline - start > budget ? start + budget : deadline;
        Clock::time_point now;
        bool caught = false;
        {
            const foundation::core::sync::Unlocked unlocked(mutex_);
            caught = spinUntil([this] { return settled_.load(std::memory_order_acquire); }, spinEnd,
                               now);
        }
        if (caught) {
            policy.caughtAfter(now - start);
        }
        bool timedOut = false;
        while (!observable() && !timedOut) {
            ++sleepers_;
            if (deadline == Clock::time_point::max()) {
                condition_.wait(lock);
            } else {
                timedOut = condition_.wait_until(lock, deadline) == std::cv_status::timeout &&
                           !observable();
            }
            --sleepers_;
        }
        if (caught) {
            return true;
        }
        if (timedOut) {
            // A time-out within the longest spin says nothing about the answer.
            if (deadline - start > SpinPolicy::maxBudget) {
                policy.answeredLateAfter(deadline - start);
            }
            return false;
        }
        policy.answeredLateAfter((settledAt_ > start ? settledAt_ : Clock::now()) - start);
        return true;
    }

    // Whether a promise may resolve now; a cancelled state silently ignores it.
    bool admitResolution() const FOUNDATION_REQUIRES(mutex_) {
        if (isPending()) {
            return true;
        }
        if (status_ == FutureStatus::cancelled) {
            return false;
        }
        throw std::runtime_error("Promise already resolved.");
    }

    // Entered with the mutex held; always leaves it released. A continuation runs here, outside
    // the mutex; the waiters wake only after it has returned and been destroyed, so they observe
    // its effects.
    // Not checked by the analysis: it cannot follow a scoped lock handed in by reference and
    // released here, and taking the mutex again only to hand it back would cost every resolution
    // a lock.
    void notifyCompletion(foundation::core::sync::UniqueLock& lock)
        FOUNDATION_REQUIRES(mutex_) FOUNDATION_NO_THREAD_SAFETY_ANALYSIS {
        const bool completed = status_ == FutureStatus::value || status_ == FutureStatus::exception;
        if (!continuation_ || !completed) {
            settleIfIdle();
            lock.unlock();
            condition_.notify_all();
            return;
        }
        std::unique_ptr<ContinuationBase<T>> taken = std::move(continuation_);
        futureRetrieved_ = false;
        resultRetrieved_ = false;
        Run run{std::this_thread::get_id(), runs_};
        runs_ = &run;
        settled_.store(false, std::memory_order_relaxed);
        lock.unlock();
        // Destroyed in reverse: the future, then the continuation, then the end of the run, so
        // a throwing continuation still leaves no waiter asleep.
        const EndOfRun end(*this, run);
        const std::unique_ptr<ContinuationBase<T>> continuation = std::move(taken);
        Future<T> future{std::shared_ptr<SharedFutureState>(self_)};
        continuation->invoke(std::move(future));
    }

    std::weak_ptr<SharedFutureState> self_;
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar condition_;
    ResultStorage<T> result_ FOUNDATION_GUARDED_BY(mutex_);
    std::unique_ptr<ContinuationBase<T>> continuation_ FOUNDATION_GUARDED_BY(mutex_);
    Run* runs_ FOUNDATION_GUARDED_BY(mutex_) = nullptr;
    // When the state was last settled while a waiter slept, and how many sleep now.
    Clock::time_point settledAt_ FOUNDATION_GUARDED_BY(mutex_);
    std::uint32_t sleepers_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    FutureStatus status_ FOUNDATION_GUARDED_BY(mutex_) = FutureStatus::pending;
    std::atomic<bool> settled_{false};
    bool futureRetrieved_ FOUNDATION_GUARDED_BY(mutex_) = false;
    bool resultRetrieved_ FOUNDATION_GUARDED_BY(mutex_) = false;
};

}  // namespace detail
}  // namespace connector
