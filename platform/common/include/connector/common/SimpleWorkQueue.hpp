#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "connector/Future.hpp"

namespace connector::common {

namespace detail {

// One queued unit of work; always destroyed through this base. Linked into the queue itself,
// so that queueing an item allocates nothing beyond the item.
class WorkBase {
  public:
    virtual ~WorkBase();
    virtual void execute() = 0;

    // Small items reuse the memory of finished ones, kept per thread: a stream of items then
    // costs no trip through the allocator, which items freed on another thread make slow.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size) noexcept;
    static void* operator new(std::size_t size, std::align_val_t alignment) {
        return ::operator new(size, alignment);
    }
    // The unsized form: clang builds without sized deallocation unless told otherwise.
    static void operator delete(void* memory, std::size_t /*size*/,
                                std::align_val_t alignment) noexcept {
        ::operator delete(memory, alignment);
    }

  private:
    friend class WorkList;
    WorkBase* next_ = nullptr;
};

// Items in enqueue order; owns them.
class WorkList {
  public:
    WorkList() = default;
    ~WorkList() { clear(); }
    WorkList(const WorkList&) = delete;
    WorkList& operator=(const WorkList&) = delete;

    bool empty() const noexcept { return head_ == nullptr; }

    void push_back(std::unique_ptr<WorkBase> item) noexcept {
        WorkBase* const raw = item.release();
        raw->next_ = nullptr;
        if (tail_ != nullptr) {
            tail_->next_ = raw;
        } else {
            head_ = raw;
        }
        tail_ = raw;
    }

    std::unique_ptr<WorkBase> pop_front() noexcept {
        std::unique_ptr<WorkBase> item(head_);
        head_ = head_->next_;
        if (head_ == nullptr) {
            tail_ = nullptr;
        }
        return item;
    }

    // Hands the items over as a chain linked first to last; the list is empty afterwards.
    WorkBase* release() noexcept {
        WorkBase* const head = head_;
        head_ = nullptr;
        tail_ = nullptr;
        return head;
    }

    // The item linked after `item`, so that a released chain can be run item by item.
    static WorkBase* next(const WorkBase& item) noexcept { return item.next_; }

    // Destroys a chain first to last; an item's destructor may enqueue elsewhere.
    static void destroyChain(WorkBase* head) noexcept {
        while (head != nullptr) {
            std::unique_ptr<WorkBase> item(head);
            head = head->next_;
        }
    }

    void swap(WorkList& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
    }

    // Destroys the items first to last; an item's destructor may enqueue elsewhere.
    void clear() noexcept {
        while (!empty()) {
            pop_front().reset();
        }
    }

  private:
    WorkBase* head_ = nullptr;
    WorkBase* tail_ = nullptr;
};

// Memory of finished items on its way from the worker, which frees them, back to the threads
// that enqueue; guarded by the queue's mutex.
struct RecycledBlocks {
    RecycledBlocks() = default;
    ~RecycledBlocks();
    RecycledBlocks(const RecycledBlocks&) = delete;
    RecycledBlocks& operator=(const RecycledBlocks&) = delete;

    // The worker hands over what its thread has kept.
    void takeFromThisThread() noexcept;
    // An enqueuing thread whose own store is empty takes everything.
    void giveToThisThread() noexcept;

    void* head = nullptr;
    void* tail = nullptr;
    std::size_t count = 0;
};

// What the queue shares with its worker thread. The worker holds its own reference, so the
// queue may be destroyed from inside one of its items (the item's owner going away there).
struct WorkQueueState {
    std::mutex mutex;
    std::condition_variable condition;
    WorkList pending;
    RecycledBlocks recycled;
    // What the worker took from `pending` in one go and has not started yet. The worker claims
    // items from it without the mutex; terminate takes whatever is left, so that it can discard
    // the batch before the running item ends.
    std::atomic<WorkBase*> batch{nullptr};
    bool terminated = false;
    // `terminated` for the worker between the items of a batch, where it holds no mutex.
    std::atomic<bool> discarding{false};
    // Set (under the mutex) by every enqueue and by terminate, so that an idle worker can look
    // for work for a moment without the mutex before it sleeps.
    std::atomic<bool> signalled{false};
    // The worker sleeps on the condition: only then does an enqueue pay for waking it.
    bool workerWaiting = false;
    bool workerStarted = false;
    bool workerExited = false;
    std::thread::id workerId;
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
    SimpleWorkQueue();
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
    template <class Item>
    void push(std::unique_ptr<Item> item);

    // Starts the worker the first time; called with the queue's lock held.
    void doCreateThread(std::unique_lock<std::mutex>& lock);

    static void run(std::shared_ptr<detail::WorkQueueState> state);

    std::shared_ptr<detail::WorkQueueState> state_;
    std::mutex& mutex_;
    std::condition_variable& condition_;
    detail::WorkList& pending_;
    std::thread worker_;
};

}  // namespace connector::common
