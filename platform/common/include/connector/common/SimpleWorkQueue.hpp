#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "connector/Future.hpp"

namespace connector::common {

namespace detail {

// One queued unit of work; always destroyed through this base.
class WorkBase {
  public:
    virtual ~WorkBase();
    virtual void execute() = 0;
};

// What the queue shares with its worker thread. The worker holds its own reference, so the
// queue may be destroyed from inside one of its items (the item's owner going away there).
struct WorkQueueState {
    std::mutex mutex;
    std::condition_variable condition;
    std::list<std::unique_ptr<WorkBase>> pending;
    bool terminated = false;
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
    std::list<std::unique_ptr<detail::WorkBase>>& pending_;
    std::thread worker_;
};

}  // namespace connector::common
