#pragma once

// A one-shot asynchronous result: a Promise resolves it once, with a value or an exception; its
// Future waits for it, takes it, or attaches a continuation. Both are move-only handles on one
// shared state (detail/FutureState.hpp, which also names its statuses in FutureStatus); the
// state lives while any handle or running call holds it. Calls on one state may come from any
// threads at once; a handle must not be moved or destroyed while another thread uses it.
//
// What happens before what, for one state:
//   1. Everything the resolving thread did before setValue or setException (or before the
//      promise's destruction broke it) happens before the continuation starts and before any
//      waiter (get, wait, waitFor returning true) returns.
//   2. The continuation runs once, on the resolving thread, inside setValue, setException or the
//      promise's destructor (on the attaching thread, inside `then`, when the state is already
//      resolved), and never under the state's lock. Everything it does, the destruction of what
//      it captured included, happens before any waiter on another thread returns: a waiter that
//      arrives while it runs waits for it too, however it waits (spinning, asleep, with a
//      time-out, in get).
//   3. On the thread that runs the continuation, the state counts as resolved: the continuation
//      may take its result with get, and wait or waitFor return at once there. It must not block
//      until another thread has waited on the same state: that thread waits for it.
//   4. setValue and setException return after the continuation has returned and the waiters
//      have been woken.
//   5. cancel on a pending state wakes the waiters at once: get throws, no continuation runs, and
//      a later resolution is ignored without error.
// A waiter first spins for a short, adaptive time (bounded, see detail::SpinPolicy), then
// sleeps on the state's condition variable.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "connector/detail/FutureState.hpp"

namespace connector {

template <class T>
class Future;
template <class T>
class Promise;

// The reading side of an asynchronous result. Move-only; dropping it neither cancels nor resolves.
// Every operation but valid() of a default-constructed or moved-from future throws "Future state
// isn't valid!".
template <class T>
class Future {
  public:
    using State = detail::SharedFutureState<T>;

    Future() noexcept : valid_(false) {}
    explicit Future(std::shared_ptr<State> state) noexcept
        : state_(std::move(state)), valid_(state_ != nullptr) {}
    Future(Future&& other) noexcept
        : state_(std::move(other.state_)), valid_(other.valid_.exchange(false)) {}
    Future& operator=(Future&& other) noexcept {
        if (this != &other) {
            valid_.exchange(false);
            state_ = std::move(other.state_);
            valid_.store(other.valid_.exchange(false));
        }
        return *this;
    }
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;
    ~Future() {
        valid_.exchange(false);
        state_.reset();
    }

    bool valid() const noexcept { return valid_.load(); }

    // Waits without time-out, then returns the value (moved out of the state) or rethrows the
    // stored exception; a cancelled state throws "Future has been cancelled.". Once per state:
    // a second get, or get once a continuation is attached, throws at once.
    T get() { return requireState()->get(); }

    // Waits without time-out until the state is resolved or cancelled; marks nothing.
    void wait() { requireState()->wait(); }

    // True once the state is resolved or cancelled, false when `timeout` (counted from the call)
    // passed first; zero only looks. Marks nothing.
    bool waitFor(std::chrono::seconds timeout) { return waitForDuration(timeout); }
    bool waitFor(std::chrono::milliseconds timeout) { return waitForDuration(timeout); }

    // Runs `continuation(Future<T>&&)` once the state holds a value or an exception (at once, on
    // this thread, when it already does); the future it is given may take the result with get.
    // `get` on this future is refused until then, and a second `then` always. What the
    // continuation throws reaches the thread that resolved the promise.
    template <class F>
    void then(F&& continuation) {
        using Stored = detail::Continuation<T, std::decay_t<F>>;
        requireState()->attach(std::make_unique<Stored>(std::forward<F>(continuation)));
    }

    // A pending state becomes cancelled and its waiters wake; a resolved one is left alone.
    void cancel() { requireState()->cancel(); }

  private:
    // The caller's own owning reference keeps the state alive while it sleeps.
    std::shared_ptr<State> requireState() const {
        std::shared_ptr<State> state = valid_.load() ? state_ : nullptr;
        if (!state) {
            throw std::runtime_error(detail::futureInvalidText);
        }
        return state;
    }

    template <class Duration>
    bool waitForDuration(Duration timeout) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        // Saturate, so that a huge time-out means "no deadline" instead of overflowing.
        const auto headroom = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
        const Clock::time_point deadline =
            timeout >= headroom ? Clock::time_point::max()
                                : now + std::chrono::duration_cast<Clock::duration>(timeout);
        return requireState()->waitUntil(deadline);
    }

    std::shared_ptr<State> state_;
    std::atomic<bool> valid_;
};

// The writing side of an asynchronous result. Move-only; resolved at most once. Destroying (or
// assigning over) a promise that is still pending fails its future with "Promise destroyed
// before it provided a value."; every operation of a moved-from promise throws "Promise state
// isn't valid!".
template <class T>
class Promise {
  public:
    using State = detail::SharedFutureState<T>;

    Promise() : state_(State::create()), valid_(true) {}
    Promise(Promise&& other) noexcept
        : state_(std::move(other.state_)), valid_(other.valid_.exchange(false)) {}
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            valid_.store(other.valid_.exchange(false));
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { release(); }

    // Once: a second call throws "Promise already returned a future.".
    Future<T> getFuture() { return requireState()->retrieveFuture(); }

    // Resolve the state and run its continuation on this thread before returning. A state that
    // is already resolved throws "Promise already resolved."; a cancelled one ignores the call.
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void setValue() {
        requireState()->resolveWithValue();
    }

    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void setValue(U value) {
        requireState()->resolveWithValue(std::move(value));
    }

    // An empty pointer is refused: `get` could not rethrow it.
    void setException(std::exception_ptr error) {
        const auto state = requireState();
        if (!error) {
            throw std::invalid_argument("Promise exception must not be empty.");
        }
        state->resolveWithException(std::move(error));
    }

    // Stores the exception being handled; meant for a catch-all handler.
    void setException() { setException(std::current_exception()); }

    // Resolved or cancelled, whether or not a continuation is still running.
    bool isResolved() const { return requireState()->isResolved(); }

  private:
    std::shared_ptr<State> requireState() const {
        std::shared_ptr<State> state = valid_.load() ? state_ : nullptr;
        if (!state) {
            throw std::runtime_error(detail::promiseInvalidText);
        }
        return state;
    }

    void release() noexcept {
        if (!valid_.exchange(false)) {
            state_.reset();
            return;
        }
        std::shared_ptr<State> state = std::move(state_);
        try {
            state->abandon();
        } catch (...) {
            // A continuation's failure has nowhere to go from a destructor.
        }
    }

    std::shared_ptr<State> state_;
    std::atomic<bool> valid_;
};

inline Future<void> makeReadyFuture() {
    return Future<void>(detail::SharedFutureState<void>::createResolved());
}

// The error type is not carried over: the future fails with a runtime_error of the same text.
inline Future<void> makeExceptionalFuture(const std::exception& error) {
    return Future<void>(detail::SharedFutureState<void>::createResolved(
        std::make_exception_ptr(std::runtime_error(error.what()))));
}

}  // namespace connector
