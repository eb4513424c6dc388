#include "connector/common/SimpleWorkQueue.hpp"

#include <utility>

namespace connector::common {

namespace detail {

// The links of the queue's chains of items.
struct WorkChain {
    static WorkBase* next(const WorkBase& item) noexcept { return item.next_; }
    static void link(WorkBase& item, WorkBase* next) noexcept { item.next_ = next; }

    // Turns the newest-first chain of `incoming` into run order.
    static WorkBase* reversed(WorkBase* head) noexcept {
        WorkBase* result = nullptr;
        while (head != nullptr) {
            WorkBase* const next = head->next_;
            head->next_ = result;
            result = head;
            head = next;
        }
        return result;
    }

    // Destroys a chain first to last; an item's destructor may enqueue elsewhere.
    static void destroy(WorkBase* head) noexcept {
        while (head != nullptr) {
            std::unique_ptr<WorkBase> item(head);
            head = head->next_;
        }
    }
};

}  // namespace detail

namespace {

using detail::WorkBase;
using detail::WorkChain;
using detail::WorkQueueState;
using Clock = WorkQueueState::Clock;
using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;

// What `incoming` holds once the queue is terminated; never run, only compared.
class ClosedMarker final : public WorkBase {
  public:
    void execute() override {}
};

WorkBase* closed() noexcept {
    static ClosedMarker marker;
    return &marker;
}

// Everything enqueued so far, newest first; null when there is nothing, the marker once
// terminated (which stays).
WorkBase* takeIncoming(WorkQueueState& state) noexcept {
    WorkBase* head = state.incoming.load(std::memory_order_acquire);
    while (head != nullptr && head != closed() &&
           !state.incoming.compare_exchange_weak(head, nullptr, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
    }
    return head;
}

// Runs the items of a batch in order, one lock-free claim each. The rest of the batch stays
// where terminate can take it while an item runs.
void runBatch(WorkQueueState& state, WorkBase* head) {
    while (head != nullptr) {
        state.batch.store(WorkChain::next(*head), std::memory_order_seq_cst);
        std::unique_ptr<WorkBase> item(head);
        if (state.incoming.load(std::memory_order_seq_cst) == closed()) {
            // Terminate closed the queue before it looked for the batch, and may have looked
            // before the rest was put back: whatever it did not take is discarded here, before
            // any further item runs.
            item.reset();
            WorkChain::destroy(state.batch.exchange(nullptr, std::memory_order_seq_cst));
            return;
        }
        item->execute();
        item.reset();
        head = state.batch.exchange(nullptr, std::memory_order_seq_cst);
    }
}

// Looks at `incoming` until it holds something or `until` has passed; true when it does. The
// pauses between looks grow: each look takes the cache line of `incoming` away from the
// enqueuing thread, which a worker that looked at every turn would do for every item of a
// stream, while later looks let items gather into batches.
bool pollIncoming(WorkQueueState& state, Clock::time_point until) noexcept {
    constexpr unsigned maxPauses = 16;
    unsigned pauses = 1;
    for (;;) {
        if (state.incoming.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
        for (unsigned i = 0; i < pauses; ++i) {
            connector::detail::cpuRelax();
        }
        if (pauses < maxPauses) {
            pauses *= 2;
        } else if (Clock::now() >= until) {
            return state.incoming.load(std::memory_order_acquire) != nullptr;
        }
    }
}

// Returns once `incoming` holds something. `lastWait` is how long the previous idle spell
// lasted: items often come in bursts, and then the next one arrives sooner than a sleeping
// worker could be woken for it; a spin that found nothing last time would most likely find
// nothing again and only burn the CPU time of the wait.
void awaitIncoming(WorkQueueState& state, Clock::duration& lastWait) {
    const Clock::time_point idleSince = Clock::now();
    if (state.idleSpin > Clock::duration::zero() && lastWait <= state.idleSpin &&
        pollIncoming(state, idleSince + state.idleSpin)) {
        lastWait = Clock::now() - idleSince;
        return;
    }
    UniqueLock lock(state.mutex);
    state.wokenFor = Clock::time_point{};
    for (;;) {
        // Raised before `incoming` is looked at, and an enqueue links its item in before it
        // looks at the flag: one of the two sees the other, so no item is left to a sleeping
        // worker. Raised again after every wake-up: the one that came may be the late call of
        // an enqueue that lowered the flag for an earlier sleep.
        state.workerSleeping.store(true, std::memory_order_seq_cst);
        if (state.incoming.load(std::memory_order_seq_cst) != nullptr) {
            break;
        }
        state.condition.wait(lock);
    }
    state.workerSleeping.store(false, std::memory_order_relaxed);
    const Clock::time_point arrival =
        state.wokenFor == Clock::time_point{} ? Clock::now() : state.wokenFor;
    lastWait = arrival - idleSince;
}

}  // namespace

detail::WorkBase::~WorkBase() = default;

SimpleWorkQueue::SimpleWorkQueue() : SimpleWorkQueue(defaultIdleSpin) {}

SimpleWorkQueue::SimpleWorkQueue(std::chrono::nanoseconds idleSpin)
    : state_(
          std::make_shared<WorkQueueState>(std::chrono::duration_cast<Clock::duration>(idleSpin))) {
}

SimpleWorkQueue::~SimpleWorkQueue() {
    terminate();
}

void SimpleWorkQueue::doCreateThread(UniqueLock& lock) {
    (void)lock;
    if (!state_->workerStarted && !state_->terminated) {
        state_->worker = std::thread(&SimpleWorkQueue::run, state_);
        state_->workerStarted = true;
        state_->workerId = state_->worker.get_id();
    }
    state_->workerSettled.store(true, std::memory_order_release);
}

void SimpleWorkQueue::push(std::unique_ptr<WorkBase> item) {
    WorkQueueState& state = *state_;
    if (!state.workerSettled.load(std::memory_order_acquire)) {
        UniqueLock lock(state_->mutex);
        doCreateThread(lock);
    }
    WorkBase* head = state.incoming.load(std::memory_order_relaxed);
    do {
        if (head == closed()) {
            // No worker will ever take it: discard it now, outside any lock, since a discarded
            // item resolves its future and that may run code that enqueues.
            item.reset();
            return;
        }
        WorkChain::link(*item, head);
    } while (!state.incoming.compare_exchange_weak(head, item.get(), std::memory_order_seq_cst,
                                                   std::memory_order_relaxed));
    // The worker may already have run and destroyed it.
    (void)item.release();
    if (state.workerSleeping.load(std::memory_order_seq_cst) &&
        state.workerSleeping.exchange(false, std::memory_order_seq_cst)) {
        const Clock::time_point linked = Clock::now();
        {
            LockGuard lock(state.mutex);
            state.wokenFor = linked;
        }
        // All: terminate's callers may wait on the same condition for the worker's end.
        state.condition.notify_all();
    }
}

void SimpleWorkQueue::terminate() {
    WorkQueueState& state = *state_;
    WorkBase* pending = nullptr;
    WorkBase* batchRest = nullptr;
    std::thread worker;
    bool awaitWorkerEnd = false;
    {
        LockGuard lock(state.mutex);
        state.terminated = true;
        state.workerSettled.store(true, std::memory_order_release);
        // Closed before the batch is taken: a worker that puts a batch's rest back after this
        // sees the marker and discards the rest itself (see `runBatch`).
        pending = state.incoming.exchange(closed(), std::memory_order_seq_cst);
        if (pending == closed()) {
            pending = nullptr;
        }
        batchRest = state.batch.exchange(nullptr, std::memory_order_seq_cst);
        worker = std::move(state.worker);
        // Another caller holds the thread (or the worker detached itself): still return only
        // once no item can be running.
        awaitWorkerEnd = !worker.joinable() && state.workerStarted && !state.workerExited &&
                         state.workerId != std::this_thread::get_id();
    }
    state.condition.notify_all();
    // Discarded before the running item ends, outside the lock, oldest first: their waiters
    // learn at once that the work will not run, and a discarded item's future may run code
    // that enqueues.
    WorkChain::destroy(batchRest);
    WorkChain::destroy(WorkChain::reversed(pending));
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    } else if (awaitWorkerEnd) {
        UniqueLock lock(state.mutex);
        while (!state.workerExited) {
            state.condition.wait(lock);
        }
    }
}

void SimpleWorkQueue::run(const std::shared_ptr<WorkQueueState>& state) {
    // The first enqueue starts the worker just before it links its item in.
    Clock::duration lastWait = Clock::duration::zero();
    for (;;) {
        WorkBase* const taken = takeIncoming(*state);
        if (taken == closed()) {
            break;
        }
        if (taken == nullptr) {
            awaitIncoming(*state, lastWait);
            continue;
        }
        // Everything enqueued so far in one go: producers and the worker meet on `incoming`
        // once per batch instead of once per item.
        runBatch(*state, WorkChain::reversed(taken));
    }
    {
        LockGuard lock(state->mutex);
        state->workerExited = true;
    }
    state->condition.notify_all();
}

}  // namespace connector::common
