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
    if (!worker_.joinable() && !state_->terminated) {
        worker_ = std::thread(&SimpleWorkQueue::run, state_);
    }
}

void SimpleWorkQueue::terminate() {
    std::list<std::unique_ptr<detail::WorkBase>> discarded;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->terminated = true;
        discarded.swap(pending_);
        worker = std::move(worker_);
    }
    condition_.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
    // Destroyed outside the lock: a discarded item resolves its future, which may run code.
    discarded.clear();
}

void SimpleWorkQueue::run(std::shared_ptr<detail::WorkQueueState> state) {
    for (;;) {
        std::unique_ptr<detail::WorkBase> item;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->condition.wait(lock,
                                  [&] { return state->terminated || !state->pending.empty(); });
            if (state->terminated) {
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
