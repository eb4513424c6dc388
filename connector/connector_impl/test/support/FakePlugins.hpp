#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/lifecycle/LifecyclePlugin.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::test {

// Events in the order they happened, shared by fakes that must be ordered against each other.
class EventLog {
  public:
    void add(std::string event) {
        const foundation::core::sync::LockGuard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return events_;
    }

  private:
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> events_ FOUNDATION_GUARDED_BY(mutex_);
};

// A lifecycle that a test holds open: the plug-in's future stays pending until release()
// (unlike testing::Gate, which blocks a thread, this hands the plug-in a pending future).
class HeldLifecycle {
  public:
    // Signals waitReached, then hands out the pending future. A std::promise can be set only once
    // and a second set_value throws, so one Gate serves one lifecycle call.
    Future<void> enter() {
        reached_.set_value();
        return promise_.getFuture();
    }
    // Blocks without a time limit until enter() has run; if the lifecycle is never called, or a
    // failure set for it wins over the gate, the wait does not end.
    void waitReached() { reachedFuture_.wait(); }
    void release() { promise_.setValue(); }
    // Ends the wait like release(), but the plug-in's future then carries a std::runtime_error
    // with `message`. Call one or the other, once.
    void fail(const std::string& message) {
        promise_.setException(std::make_exception_ptr(std::runtime_error(message)));
    }

  private:
    std::promise<void> reached_;
    // Built from reached_, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_future<void> reachedFuture_ = reached_.get_future().share();
    Promise<void> promise_;
};

// An extended plug-in that records each lifecycle it hears of, answers with a ready future
// unless a gate or a failure is set for that lifecycle.
class RecordingPlugin : public lifecycle::ExtendedLifecyclePlugin {
  public:
    explicit RecordingPlugin(std::string name, EventLog* events = nullptr)
        : name_(std::move(name)), events_(events) {}

    void connectorInitializing() override { sync("connectorInitializing"); }
    void connectorTerminating() override { sync("connectorTerminating"); }
    void connectorConfigurationChanging(const std::string& key) override {
        sync("connectorConfigurationChanging " + key);
    }
    Future<void> preConnectorStarting() override { return async("preConnectorStarting"); }
    Future<void> connectorStarting() override { return async("connectorStarting"); }
    Future<void> postConnectorStarting() override { return async("postConnectorStarting"); }
    Future<void> preConnectorStopping() override { return async("preConnectorStopping"); }
    Future<void> connectorStopping() override { return async("connectorStopping"); }
    std::string getDebugInfo() override {
        sync("getDebugInfo");
        const foundation::core::sync::LockGuard lock(mutex_);
        return debugInfo;
    }

    // Lifecycle name -> gate held open by the test.
    void gate(const std::string& lifecycle, HeldLifecycle* gate) {
        const foundation::core::sync::LockGuard lock(mutex_);
        gates_[lifecycle] = gate;
    }
    // Lifecycle name -> the operation throws (`inFuture` false) or its future fails.
    void failOn(const std::string& lifecycle, std::string message, bool inFuture) {
        const foundation::core::sync::LockGuard lock(mutex_);
        failures_[lifecycle] = {std::move(message), inFuture};
    }
    // The lifecycle answers normally again.
    void clearFailure(const std::string& lifecycle) {
        const foundation::core::sync::LockGuard lock(mutex_);
        failures_.erase(lifecycle);
    }
    std::vector<std::string> calls() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return calls_;
    }

    std::string debugInfo;

  private:
    void note(const std::string& call) {
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            calls_.push_back(call);
        }
        if (events_ != nullptr) {
            events_->add(name_ + " " + call);
        }
    }
    void sync(const std::string& call) {
        note(call);
        const foundation::core::sync::LockGuard lock(mutex_);
        const auto found = failures_.find(call);
        if (found != failures_.end()) {
            throw std::runtime_error(found->second.first);
        }
    }
    Future<void> async(const std::string& call) {
        note(call);
        HeldLifecycle* gate = nullptr;
        std::optional<std::pair<std::string, bool>> failure;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            if (const auto g = gates_.find(call); g != gates_.end()) {
                gate = g->second;
            }
            if (const auto f = failures_.find(call); f != failures_.end()) {
                failure = f->second;
            }
        }
        if (failure && !failure->second) {
            throw std::runtime_error(failure->first);
        }
        if (failure) {
            return makeExceptionalFuture(std::runtime_error(failure->first));
        }
        if (gate != nullptr) {
            return gate->enter();
        }
        return makeReadyFuture();
    }

    std::string name_;
    EventLog* events_;
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> calls_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, HeldLifecycle*> gates_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, std::pair<std::string, bool>> failures_ FOUNDATION_GUARDED_BY(mutex_);
};

// Calls `onCall` first in the lifecycles below, then answers as a recording plug-in does.
class HookedPlugin : public RecordingPlugin {
  public:
    HookedPlugin(std::string name, std::function<void()> onCall)
        : RecordingPlugin(std::move(name)), onCall_(std::move(onCall)) {}
    void connectorInitializing() override {
        // The hook runs before anything is recorded, so calls() does not show this lifecycle yet,
        // and a hook that throws keeps it from being recorded. The hook must not be empty: calling
        // an empty std::function throws.
        onCall_();
        RecordingPlugin::connectorInitializing();
    }
    void connectorTerminating() override {
        onCall_();
        RecordingPlugin::connectorTerminating();
    }
    Future<void> connectorStarting() override {
        onCall_();
        return RecordingPlugin::connectorStarting();
    }
    Future<void> connectorStopping() override {
        onCall_();
        return RecordingPlugin::connectorStopping();
    }

  private:
    std::function<void()> onCall_;
};

class StartedPlugin : public lifecycle::LifecyclePlugin {
  public:
    explicit StartedPlugin(EventLog* events = nullptr) : events_(events) {}
    Future<void> connectorStarted() override {
        if (events_ != nullptr) {
            events_->add("connectorStarted");
        }
        ++count;
        std::pair<std::string, bool> failure;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            failure = failure_;
        }
        if (failure.first.empty()) {
            return makeReadyFuture();
        }
        if (!failure.second) {
            throw std::runtime_error(failure.first);
        }
        return makeExceptionalFuture(std::runtime_error(failure.first));
    }
    // connectorStarted throws `message` (`inFuture` false) or its future fails; an empty
    // message makes it answer normally again.
    void failWith(std::string message, bool inFuture) {
        const foundation::core::sync::LockGuard lock(mutex_);
        failure_ = {std::move(message), inFuture};
    }
    std::atomic<int> count{0};

  private:
    EventLog* events_;
    foundation::core::sync::Mutex mutex_;
    std::pair<std::string, bool> failure_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::test
