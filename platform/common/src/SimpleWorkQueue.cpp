#include "connector/common/SimpleWorkQueue.hpp"

#include <chrono>
#include <utility>

namespace connector::common {

namespace {

constexpr std::chrono::microseconds idleSpinBudget{50};

// Large enough for a work item with a few captured pointers and a promise.
constexpr std::size_t blockSize = 128;
// What one thread, or one queue, keeps at most: 64 KiB.
constexpr std::size_t blockLimit = 512;

struct FreeBlock {
    FreeBlock* next;
};

// A thread's own blocks. Trivially destructible, so that it stays readable after the thread's
// destructors ran; `gone` then sends every request to the allocator.
struct ThreadBlocks {
    FreeBlock* head;
    FreeBlock* tail;
    std::size_t count;
    bool gone;
};

thread_local ThreadBlocks threadBlocks{nullptr, nullptr, 0, false};

void releaseChain(FreeBlock* head) noexcept {
    while (head != nullptr) {
        FreeBlock* const next = head->next;
        ::operator delete(head);
        head = next;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONNECTOR_WORK_BLOCKS_REUSED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONNECTOR_WORK_BLOCKS_REUSED 0
#endif
#endif
#ifndef CONNECTOR_WORK_BLOCKS_REUSED
#define CONNECTOR_WORK_BLOCKS_REUSED 1
#endif

ThreadBlocks* thisThreadBlocks() noexcept {
    // Under the sanitizers every item goes to the allocator, so that they see each use after
    // free, and the leak checker, which stops every thread at exit, meets no blocks in transit.
    if (!CONNECTOR_WORK_BLOCKS_REUSED || threadBlocks.gone) {
        return nullptr;
    }
    struct Owner {
        ~Owner() {
            releaseChain(threadBlocks.head);
            threadBlocks = ThreadBlocks{nullptr, nullptr, 0, true};
        }
    };
    thread_local Owner owner;
    return &threadBlocks;
}

}  // namespace

detail::WorkBase::~WorkBase() = default;

void* detail::WorkBase::operator new(std::size_t size) {
    if (size > blockSize) {
        return ::operator new(size);
    }
    ThreadBlocks* const blocks = thisThreadBlocks();
    if (blocks == nullptr || blocks->head == nullptr) {
        return ::operator new(blockSize);
    }
    FreeBlock* const block = blocks->head;
    blocks->head = block->next;
    if (blocks->head == nullptr) {
        blocks->tail = nullptr;
    }
    --blocks->count;
    return block;
}

void detail::WorkBase::operator delete(void* memory, std::size_t size) noexcept {
    ThreadBlocks* const blocks = size <= blockSize ? thisThreadBlocks() : nullptr;
    if (blocks == nullptr || blocks->count >= blockLimit) {
        ::operator delete(memory);
        return;
    }
    auto* const block = static_cast<FreeBlock*>(memory);
    block->next = blocks->head;
    blocks->head = block;
    if (blocks->tail == nullptr) {
        blocks->tail = block;
    }
    ++blocks->count;
}

detail::RecycledBlocks::~RecycledBlocks() {
    releaseChain(static_cast<FreeBlock*>(head));
}

void detail::RecycledBlocks::takeFromThisThread() noexcept {
    ThreadBlocks* const blocks = thisThreadBlocks();
    if (blocks == nullptr || blocks->head == nullptr || count >= blockLimit) {
        return;
    }
    if (tail != nullptr) {
        static_cast<FreeBlock*>(tail)->next = blocks->head;
    } else {
        head = blocks->head;
    }
    tail = blocks->tail;
    count += blocks->count;
    blocks->head = nullptr;
    blocks->tail = nullptr;
    blocks->count = 0;
}

void detail::RecycledBlocks::giveToThisThread() noexcept {
    if (head == nullptr) {
        return;
    }
    ThreadBlocks* const blocks = thisThreadBlocks();
    if (blocks == nullptr || blocks->head != nullptr) {
        return;
    }
    blocks->head = static_cast<FreeBlock*>(head);
    blocks->tail = static_cast<FreeBlock*>(tail);
    blocks->count = count;
    head = nullptr;
    tail = nullptr;
    count = 0;
}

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
    detail::WorkBase* batchRest = nullptr;
    std::thread worker;
    bool awaitWorkerEnd = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->terminated = true;
        // Set before the batch is taken: a worker that puts a batch's rest back after this
        // sees the flag and discards the rest itself (see `run`).
        state_->discarding.store(true, std::memory_order_seq_cst);
        state_->signalled.store(true, std::memory_order_release);
        discarded.swap(pending_);
        batchRest = state_->batch.exchange(nullptr, std::memory_order_seq_cst);
        worker = std::move(worker_);
        // Another caller holds the thread (or the worker detached itself): still return only
        // once no item can be running.
        awaitWorkerEnd = !worker.joinable() && state_->workerStarted && !state_->workerExited &&
                         state_->workerId != std::this_thread::get_id();
    }
    condition_.notify_all();
    // Discarded before the running item ends, outside the lock: their waiters learn at once that
    // the work will not run, and a discarded item's future may run code that enqueues.
    detail::WorkList::destroyChain(batchRest);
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

namespace {

// Runs the items of a batch in order, one lock-free claim each. The rest of the batch stays
// where terminate can take it while an item runs.
void runBatch(detail::WorkQueueState& state, detail::WorkBase* head) {
    while (head != nullptr) {
        detail::WorkBase* const rest = detail::WorkList::next(*head);
        state.batch.store(rest, std::memory_order_seq_cst);
        std::unique_ptr<detail::WorkBase> item(head);
        if (state.discarding.load(std::memory_order_seq_cst)) {
            // Terminate may have looked for the batch before it was put back: whatever it did
            // not take is discarded here, before any further item runs.
            item.reset();
            detail::WorkList::destroyChain(
                state.batch.exchange(nullptr, std::memory_order_seq_cst));
            return;
        }
        item->execute();
        item.reset();
        head = state.batch.exchange(nullptr, std::memory_order_seq_cst);
    }
}

}  // namespace

void SimpleWorkQueue::run(std::shared_ptr<detail::WorkQueueState> state) {
    for (;;) {
        detail::WorkList taken;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->recycled.takeFromThisThread();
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
            // Everything pending in one acquisition: producers then meet the worker on the
            // mutex once per batch instead of once per item.
            taken.swap(state->pending);
        }
        runBatch(*state, taken.release());
    }
}

}  // namespace connector::common
