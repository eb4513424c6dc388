#pragma once

// The serial work queue of the connector's common library.
//
// Who defines what: this library defines the queue itself (the worker thread, `push`,
// `terminate`, `doCreateThread`, construction and destruction; src/SimpleWorkQueue.cpp). The
// module that queues work defines the work items (`detail::Work`, `detail::ResultWork`) and the
// enqueue operations `enqueue` and `enqueueWithResult`, as inline templates in its
// connector/connector_impl/src/async/WorkQueue.hpp; code that enqueues includes that header.
//
// Threading: enqueue from any thread, the worker included. Once the worker runs, an enqueue
// takes no lock (the item is linked in with one compare-and-swap) and makes a system call only
// when the worker sleeps. Items of one thread run in that thread's order; items of different
// threads in the order in which their links landed.
//
// Idle worker: it looks for work for a moment before it sleeps, but only while items have been
// coming closer together than that moment; items that come one at a time find it asleep, so that
// they cost about what a queue that sleeps at once costs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "connector/Future.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::common {

namespace detail {

// One queued unit of work; always destroyed through this base. Linked into the queue itself,
// so that queueing an item allocates nothing beyond the item.
class WorkBase {
  public:
    virtual ~WorkBase();
    virtual void execute() = 0;

  private:
    friend struct WorkChain;
    WorkBase* next_ = nullptr;
};

// What the queue shares with its worker thread. The worker holds its own reference, so the
// queue may be destroyed from inside one of its items (the item's owner going away there).
struct WorkQueueState {
    using Clock = std::chrono::steady_clock;

    explicit WorkQueueState(Clock::duration spin) : idleSpin(spin) {}

    // Each of the three groups below on a cache line of its own: an enqueue reads the flags and
    // writes `incoming`, the worker writes `batch` once per item, and neither should take the
    // other's line away for it.
    static constexpr std::size_t cacheLine = 64;

    // Items enqueued and not yet taken by the worker, newest first; a marker once terminated,
    // so that an enqueue and terminate meet on this one word and later items are refused.
    alignas(cacheLine) std::atomic<WorkBase*> incoming{nullptr};

    // Raised by the worker, under the mutex, before it sleeps; the enqueue that lowers it wakes
    // the worker.
    alignas(cacheLine) std::atomic<bool> workerSleeping{false};
    // The worker runs or never will: enqueue needs the mutex only until then.
    std::atomic<bool> workerSettled{false};
    const Clock::duration idleSpin;

    // What the worker took and has not started yet, oldest first. The worker claims items from
    // it one by one without a lock; terminate takes whatever is left, so that it can discard the
    // rest of a batch before the running item ends.
    alignas(cacheLine) std::atomic<WorkBase*> batch{nullptr};

    foundation::core::sync::Mutex mutex;
    foundation::core::sync::CondVar condition;
    std::thread worker FOUNDATION_GUARDED_BY(mutex);
    std::thread::id workerId FOUNDATION_GUARDED_BY(mutex);
    bool workerStarted FOUNDATION_GUARDED_BY(mutex) = false;
    bool workerExited FOUNDATION_GUARDED_BY(mutex) = false;
    bool terminated FOUNDATION_GUARDED_BY(mutex) = false;
    // When the enqueue that woke the sleeping worker had linked its item in: how long the
    // worker really waited, without the time it took to wake.
    Clock::time_point wokenFor FOUNDATION_GUARDED_BY(mutex);
};

}  // namespace detail

// A queue of work items run one after another, in enqueue order, by one worker thread that the
// first enqueue starts.
//
// `terminate` DISCARDS the items still pending (their owner is going away, so they could only
// find it gone) and stops the worker after the item it is running. A discarded item with a
// result fails its future with "Work not executed", before the running item has ended. Items
// enqueued after `terminate` are discarded at once, so that nobody waits for work that can no
// longer run.
class SimpleWorkQueue {
  public:
    // How long an idle worker looks for the next item before it sleeps, while items have come
    // that close together.
    static constexpr std::chrono::microseconds defaultIdleSpin{20};

    SimpleWorkQueue();
    // `idleSpin` zero: the idle worker sleeps at once.
    explicit SimpleWorkQueue(std::chrono::nanoseconds idleSpin);
    // Terminates.
    ~SimpleWorkQueue();
    SimpleWorkQueue(const SimpleWorkQueue&) = delete;
    SimpleWorkQueue& operator=(const SimpleWorkQueue&) = delete;

    // Queues `function` (callable with no arguments) to run after every item already pending.
    template <class F>
    void enqueue(F&& function);

    // As `enqueue`; the future completes when the function has run (with its exception, if it
    // threw) or fails with "Work not executed" when the item is discarded.
    template <class F>
    Future<void> enqueueWithResult(F&& function);

    // Idempotent and callable from any thread. From any other thread it returns once the worker
    // has ended; from the worker itself (an item destroying the queue's owner) the worker ends
    // after that item.
    void terminate();

  private:
    // Queues an item, or destroys it at once after `terminate`. Starts the worker the first
    // time; if that fails, the item is destroyed and the exception reaches the caller.
    void push(std::unique_ptr<detail::WorkBase> item);

    // Starts the worker the first time.
    void doCreateThread(foundation::core::sync::UniqueLock& lock)
        FOUNDATION_REQUIRES(state_->mutex);

    static void run(const std::shared_ptr<detail::WorkQueueState>& state);

    const std::shared_ptr<detail::WorkQueueState> state_;
};

}  // namespace connector::common
