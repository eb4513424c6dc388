#pragma once

// The work items of the connector's serial queue and the queue's enqueue operations: the members
// of the common library's queue that this module defines (the library queues, runs and discards).

#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "connector/common/SimpleWorkQueue.hpp"
#include "platform/Logging.hpp"

namespace connector::common::detail {

namespace log = connector::detail;

// A record that cannot be built must not keep the function from running.
template <class F>
void logExecuting() noexcept {
    try {
        FOUNDATION_LOG(log::workQueueLog(), log::severity::progress)
            << "Executing function " << log::readableTypeName(typeid(F));
    } catch (...) {
    }
}

inline void logCaughtException() {
    FOUNDATION_LOG(log::workQueueLog(), log::severity::exception)
        << "Exception caught: " << log::currentExceptionText();
}

// A function run for its effect; its failure ends in the log.
template <class F>
class Work final : public WorkBase {
  public:
    explicit Work(F function) : function_(std::move(function)) {}

    void execute() override {
        logExecuting<F>();
        try {
            function_();
        } catch (...) {
            FOUNDATION_LOG(log::workQueueLog(), log::severity::error) << "Error executing function";
            logCaughtException();
        }
    }

  private:
    F function_;
};

// A function whose completion, or failure, reaches a future.
template <class F>
class ResultWork final : public WorkBase {
  public:
    explicit ResultWork(F function) : function_(std::move(function)) {}

    ~ResultWork() override {
        try {
            if (!promise_.isResolved()) {
                FOUNDATION_LOG(log::workQueueLog(), log::severity::error)
                    << "Work not executed" << log::readableTypeName(typeid(F));
                promise_.setException(
                    std::make_exception_ptr(std::runtime_error("Work not executed")));
            }
        } catch (...) {
            FOUNDATION_LOG(log::workQueueLog(), log::severity::error)
                << "Error setting promise exception";
            logCaughtException();
        }
    }

    Future<void> getFuture() { return promise_.getFuture(); }

    void execute() override {
        logExecuting<F>();
        try {
            callAndResolve(promise_);
        } catch (...) {
            FOUNDATION_LOG(log::workQueueLog(), log::severity::error) << "Error executing function";
            try {
                promise_.setException();
            } catch (...) {
                logCaughtException();
            }
        }
    }

  private:
    // Only the function's own exception leaves this wrapper.
    void callAndResolve(Promise<void>& promise) {
        function_();
        try {
            promise.setValue();
        } catch (...) {
            FOUNDATION_LOG(log::workQueueLog(), log::severity::error)
                << "Error setting promise value";
            logCaughtException();
        }
    }

    Promise<void> promise_;
    F function_;
};

}  // namespace connector::common::detail

namespace connector::common {

template <class F>
void SimpleWorkQueue::enqueue(F&& function) {
    push(std::make_unique<detail::Work<std::decay_t<F>>>(std::forward<F>(function)));
}

template <class F>
Future<void> SimpleWorkQueue::enqueueWithResult(F&& function) {
    auto item = std::make_unique<detail::ResultWork<std::decay_t<F>>>(std::forward<F>(function));
    Future<void> future = item->getFuture();
    push(std::move(item));
    return future;
}

}  // namespace connector::common
