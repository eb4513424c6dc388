#include "connector/common/SimpleWorkQueue.hpp"

#include <utility>

namespace connector::common {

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
    std::list<std::unique_ptr<detail::WorkBase>> discarded;
    std::thread worker;
    bool awaitWorkerEnd = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->terminated = true;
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
            state->condition.wait(lock,
                                  [&] { return state->terminated || !state->pending.empty(); });
            if (state->terminated) {
                state->workerExited = true;
                lock.unlock();
                state->condition.notify_all();
                return;
            }
            item = std::move(state->pending.front());
            state->pending.pop_front();
        }
        item->execute();
        item.reset();
    }
}

}  // namespace connector::common
