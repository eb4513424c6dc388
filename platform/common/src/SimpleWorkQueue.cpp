#include "connector/common/SimpleWorkQueue.hpp"

#include <chrono>
#include <utility>

namespace connector::common {

namespace {

constexpr std::chrono::microseconds idleSpinBudget{50};

}  // namespace

detail::WorkBase::~WorkBase() = default;

SimpleWorkQueue::SimpleWorkQueue()
    : state_(std::make_shared<detail::WorkQueueState>()),
      mutex_(state_->mutex),
      condition_(state_->condition),
      pending_(state_->pending) {}

SimpleWorkQueue::~SimpleWorkQueue() {
    terminate();
}

void SimpleWorkQueue::doCreateThread(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    if (!state_->workerStarted && !state_->terminated) {
        worker_ = std::thread(&SimpleWorkQueue::run, state_);
        state_->workerStarted = true;
        state_->workerId = worker_.get_id();
    }
}

void SimpleWorkQueue::terminate() {
    detail::WorkList discarded;
    std::thread worker;
    bool awaitWorkerEnd = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->terminated = true;
        state_->signalled.store(true, std::memory_order_release);
        discarded.swap(pending_);
        worker = std::move(worker_);
        // Another caller holds the thread (or the worker detached itself): still return only
        // once no item can be running.
        awaitWorkerEnd = !worker.joinable() && state_->workerStarted && !state_->workerExited &&
                         state_->workerId != std::this_thread::get_id();
    }
    condition_.notify_all();
    // Discarded before the running item ends, outside the lock: their waiters learn at once that
    // the work will not run, and a discarded item's future may run code that enqueues.
    discarded.clear();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    } else if (awaitWorkerEnd) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return state_->workerExited; });
    }
}

void SimpleWorkQueue::run(std::shared_ptr<detail::WorkQueueState> state) {
    for (;;) {
        std::unique_ptr<detail::WorkBase> item;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (!state->terminated && state->pending.empty()) {
                // Items often come in bursts: the next one usually arrives sooner than a
                // sleeping worker could be woken for it.
                state->signalled.store(false, std::memory_order_relaxed);
                lock.unlock();
                connector::detail::spinBriefly(
                    [&] { return state->signalled.load(std::memory_order_acquire); },
                    idleSpinBudget);
                lock.lock();
            }
            state->workerWaiting = true;
            state->condition.wait(lock,
                                  [&] { return state->terminated || !state->pending.empty(); });
            state->workerWaiting = false;
            if (state->terminated) {
                state->workerExited = true;
                lock.unlock();
                state->condition.notify_all();
                return;
            }
            item = state->pending.pop_front();
        }
        item->execute();
        item.reset();
    }
}

}  // namespace connector::common
