#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace connector {

enum class FutureStatus : std::int32_t { pending = 0, value = 1, exception = 2, cancelled = 3 };

template <class T>
class Future;
template <class T>
class Promise;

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

// Spins until `done()` or until `budget` has passed; true when done. Waking a sleeping thread
// takes several microseconds, more than most answers take to arrive, so waiters look first.
template <class Done>
bool spinBriefly(Done&& done, std::chrono::nanoseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
    }
}

inline constexpr std::chrono::microseconds futureSpinBudget{20};

inline constexpr const char* futureInvalidText = "Future state isn't valid!";
inline constexpr const char* promiseInvalidText = "Promise state isn't valid!";

// The state shared by one promise and its future. Always lives in a shared owner and keeps a
// weak reference to itself so that it can hand out futures on itself.
template <class T>
class SharedFutureState {
  public:
    static std::shared_ptr<SharedFutureState> create() {
        std::shared_ptr<SharedFutureState> state(new SharedFutureState);
        state->self_ = state;
        return state;
    }

    // A state resolved from the start, for answers that need no producer.
    static std::shared_ptr<SharedFutureState> createResolved(std::exception_ptr error = nullptr) {
        auto state = create();
        if (error) {
            state->result_.storeError(std::move(error));
            state->status_ = static_cast<std::int32_t>(FutureStatus::exception);
        } else {
            state->status_ = static_cast<std::int32_t>(FutureStatus::value);
        }
        return state;
    }

    ~SharedFutureState() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_.clear();
        }
        continuation_.reset();
    }

    SharedFutureState(const SharedFutureState&) = delete;
    SharedFutureState& operator=(const SharedFutureState&) = delete;

    Future<T> retrieveFuture() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (futureRetrieved_) {
            throw std::runtime_error("Promise already returned a future.");
        }
        Future<T> future{std::shared_ptr<SharedFutureState>(self_)};
        futureRetrieved_ = true;
        return future;
    }

    template <class... V>
    void resolveWithValue(V&&... value) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!admitResolution()) {
            return;
        }
        result_.storeValue(std::forward<V>(value)...);
        status_ = static_cast<std::int32_t>(FutureStatus::value);
        notifyCompletion(lock);
    }

    void resolveWithException(std::exception_ptr error) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!admitResolution()) {
            return;
        }
        result_.storeError(std::move(error));
        status_ = static_cast<std::int32_t>(FutureStatus::exception);
        notifyCompletion(lock);
    }

    // What a promise's destructor does: a pending state fails, and waiters always wake.
    void abandon() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (isPending()) {
            result_.storeError(std::make_exception_ptr(
                std::runtime_error("Promise destroyed before it provided a value.")));
            status_ = static_cast<std::int32_t>(FutureStatus::exception);
        }
        notifyCompletion(lock);
    }

    bool isResolved() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !isPending();
    }

    T get() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (resultRetrieved_ || continuation_) {
            throw std::runtime_error(
                "Future already returned it's value or has an associated continuation.");
        }
        resultRetrieved_ = true;
        awaitResolution(lock);
        switch (status_.load(std::memory_order_relaxed)) {
            case static_cast<std::int32_t>(FutureStatus::value):
                return result_.takeValue();
            case static_cast<std::int32_t>(FutureStatus::exception):
                std::rethrow_exception(result_.error());
            case static_cast<std::int32_t>(FutureStatus::cancelled):
                throw std::runtime_error("Future has been cancelled.");
            default:
                throw std::runtime_error("Invalid Future state reached.");
        }
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        awaitResolution(lock);
    }

    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_until(lock, deadline, [this] { return !isPending(); });
    }

    void attach(std::unique_ptr<ContinuationBase<T>> continuation) {
        std::unique_lock<std::mutex> lock(mutex_);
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
            std::lock_guard<std::mutex> lock(mutex_);
            if (!isPending()) {
                return;
            }
            status_ = static_cast<std::int32_t>(FutureStatus::cancelled);
        }
        condition_.notify_all();
    }

  private:
    SharedFutureState() = default;

    bool isPending() const {
        return status_.load(std::memory_order_acquire) ==
               static_cast<std::int32_t>(FutureStatus::pending);
    }

    // Entered and left with the mutex held.
    void awaitResolution(std::unique_lock<std::mutex>& lock) {
        if (isPending()) {
            lock.unlock();
            spinBriefly([this] { return !isPending(); }, futureSpinBudget);
            lock.lock();
        }
        condition_.wait(lock, [this] { return !isPending(); });
    }

    // Whether a promise may resolve now; a cancelled state silently ignores it.
    bool admitResolution() const {
        if (isPending()) {
            return true;
        }
        if (status_ == static_cast<std::int32_t>(FutureStatus::cancelled)) {
            return false;
        }
        throw std::runtime_error("Promise already resolved.");
    }

    // Entered with the mutex held; always leaves it released. Waiters wake only after a
    // continuation has returned, so they observe its effects.
    void notifyCompletion(std::unique_lock<std::mutex>& lock) {
        const bool completed = status_ == static_cast<std::int32_t>(FutureStatus::value) ||
                               status_ == static_cast<std::int32_t>(FutureStatus::exception);
        if (continuation_ && completed) {
            std::unique_ptr<ContinuationBase<T>> continuation = std::move(continuation_);
            futureRetrieved_ = false;
            resultRetrieved_ = false;
            lock.unlock();
            // The state is resolved whatever the continuation does: a throwing one must still
            // leave no waiter asleep.
            const WakeWaiters wake{condition_};
            {
                Future<T> future{std::shared_ptr<SharedFutureState>(self_)};
                continuation->invoke(std::move(future));
            }
            continuation.reset();
        } else {
            lock.unlock();
            condition_.notify_all();
        }
    }

    struct WakeWaiters {
        std::condition_variable& condition;
        ~WakeWaiters() { condition.notify_all(); }
    };

    std::weak_ptr<SharedFutureState> self_;
    std::mutex mutex_;
    std::condition_variable condition_;
    ResultStorage<T> result_;
    std::unique_ptr<ContinuationBase<T>> continuation_;
    // Written under the mutex only; atomic so that a spinning waiter may read it without.
    std::atomic<std::int32_t> status_{static_cast<std::int32_t>(FutureStatus::pending)};
    bool futureRetrieved_ = false;
    bool resultRetrieved_ = false;
};

}  // namespace detail

// The reading side of an asynchronous result. Move-only; dropping it neither cancels nor resolves.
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

    T get() { return requireState()->get(); }

    void wait() { requireState()->wait(); }

    bool waitFor(std::chrono::seconds timeout) { return waitForDuration(timeout); }
    bool waitFor(std::chrono::milliseconds timeout) { return waitForDuration(timeout); }

    // Runs `continuation(Future<T>&&)` once the state holds a value or an exception (at once when
    // it already does); `get` on this future is refused from then on.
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

// The writing side of an asynchronous result. Move-only; resolved at most once.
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

    Future<T> getFuture() { return requireState()->retrieveFuture(); }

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
