#include "ConnectorImpl.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "async/WorkQueue.hpp"
#include "config/ConfigStore.hpp"
#include "config/DiagnosticReport.hpp"
#include "config/Environment.hpp"
#include "config/PublishedContextRoot.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "foundation/core/diag/stacktrace.hpp"
#include "foundation/usm/usm.hpp"
#include "lifecycle/Lifecycles.hpp"
#include "platform/Logging.hpp"
#include "platform/ShutdownJoiner.hpp"

namespace connector {

using detail::lifecycleLog;
using foundation::core::sync::LockGuard;
namespace severity = detail::severity;

ConnectorImpl::ConnectorImpl()
    : config_(detail::buildConfigFromEnvironment()),
      deploymentSelection_(detail::buildDefaultDeploymentSelection()),
      publishedContextRoot_(std::make_shared<detail::PublishedContextRoot>()) {
    {
        const LockGuard lock(mutex_);
        publishContextRoot();
    }
    if (foundation::usm::isRequiredContextActive()) {
        try {
            detail::registerUsmShutdownJoiner();
        } catch (...) {
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Error registering usm shutdown joiner";
        }
    }
    std::atexit(&joinShutdownOrLeak);
}

ConnectorImpl::~ConnectorImpl() {
    workQueue_.terminate();
    unregisterContextRootProvider();
    // Breaks the futures handed out for a start that will never come.
    asyncWaiters_.clear();
}

// Callers hold mutex_. The future is taken before the promise moves into the list, and the
// returned reference lasts only until the list next grows or is emptied.
Promise<void>& ConnectorImpl::addWaiter(std::vector<Promise<void>>& waiters, Future<void>& future) {
    Promise<void> promise;
    future = promise.getFuture();
    waiters.push_back(std::move(promise));
    return waiters.back();
}

// The strict start: Starting, Running and Stopping are refused through the future, not by a throw.
// Failed answers with the stored reason, and a shutdown is needed before another start.
Future<void> ConnectorImpl::startAsync() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    const LockGuard lock(mutex_);
    if (state_ == ConnectorState::Failed) {
        return makeExceptionalFuture(std::runtime_error(message_));
    }
    if (state_ != ConnectorState::Stopped) {
        return makeExceptionalFuture(std::runtime_error("Can't start, Connector is not stopped."));
    }
    Future<void> future;
    addWaiter(asyncWaiters_, future);
    doStart();
    return future;
}

// Must not be called on the work queue's thread unless the connector is Running or Failed: the
// start it waits for needs that thread, so the wait would last the whole time-out.
void ConnectorImpl::ensureServiceOn() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    Future<void> future;
    std::chrono::milliseconds timeout;
    {
        const LockGuard lock(mutex_);
        if (state_ == ConnectorState::Running) {
            return;
        }
        if (state_ == ConnectorState::Failed) {
            throw std::runtime_error(message_);
        }
        addWaiter(blockingWaiters_, future);
        // While Stopping, this queues a new start and moves the state to Starting; a start already
        // under way is just joined.
        if (state_ != ConnectorState::Starting) {
            doStart();
        }
        // Copied because the wait happens without the lock, which the start work needs in order to
        // finish.
        timeout = ensureServiceOnTimeout_;
    }
    if (!future.waitFor(timeout)) {
        // The waiter stays listed; a later start work resolves it unobserved.
        throw std::runtime_error(
            "Connector did not start in 10 minutes -- possible startup deadlock or other issue "
            "blocking startup.");
    }
    // Rethrows the reason when the start failed.
    future.get();
}

// Unlike startAsync, this accepts Starting and Stopping: Starting adds a waiter to the running
// start, while Stopped and Stopping also queue a new one.
Future<void> ConnectorImpl::ensureServiceOnAsync() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    const LockGuard lock(mutex_);
    switch (state_) {
        case ConnectorState::Running:
            return makeReadyFuture();
        case ConnectorState::Failed:
            return makeExceptionalFuture(std::runtime_error(message_));
        default:
            break;
    }
    Future<void> future;
    addWaiter(asyncWaiters_, future);
    if (state_ != ConnectorState::Starting) {
        doStart();
    }
    return future;
}

// Begins no start itself. Even in Failed the future stays pending until a later start ends, and it
// then carries that start's error if it did not reach Running.
Future<void> ConnectorImpl::waitForRunning() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    const LockGuard lock(mutex_);
    if (state_ == ConnectorState::Running) {
        return makeReadyFuture();
    }
    Future<void> future;
    addWaiter(asyncWaiters_, future);
    return future;
}

ConnectorState ConnectorImpl::getState() {
    const LockGuard lock(mutex_);
    return state_;
}

bool ConnectorImpl::isRunning() {
    return getState() == ConnectorState::Running;
}

void ConnectorImpl::doStart() {
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "doStart called by: " << foundation::core::diag::stacktrace_base();
    // Taken first, so that a connector not owned by a shared pointer is refused unchanged.
    const std::weak_ptr<ConnectorImpl> weak = shared_from_this();
    // State change and queueing happen under the caller's lock, so the start work cannot collect
    // the waiters before the caller has released it.
    enterState(ConnectorState::Starting);
    message_.clear();
    workQueue_.enqueue([weak] {
        if (const auto self = weak.lock()) {
            self->runStartWork();
        }
    });
}

void ConnectorImpl::runStartWork() {
    try {
        startServicesWork();
        logDiagnosticReport();
        // Exit handlers run in reverse order of registration, so registering again makes the hook
        // run before handlers that were added during the start.
        std::atexit(&joinShutdownOrLeak);
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Error in Connector startup: " << detail::currentExceptionText();
    }
}

// Only Stopped returns at once; a repeated call while Stopping queues another stop. The future
// covers the whole item, including the reset of configuration and deployment selection in
// runStopWork.
Future<void> ConnectorImpl::shutdown() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    std::weak_ptr<ConnectorImpl> weak;
    {
        const LockGuard lock(mutex_);
        if (state_ == ConnectorState::Stopped) {
            return makeReadyFuture();
        }
        // Taken before the state changes, so that an unowned connector is refused unchanged.
        weak = shared_from_this();
        enterState(ConnectorState::Stopping);
    }
    return workQueue_.enqueueWithResult([weak] {
        if (const auto self = weak.lock()) {
            self->runStopWork();
        }
    });
}

void ConnectorImpl::runStopWork() {
    stopServicesWork();
    // The environment wins again after every stop; the store is replaced before the selection.
    auto config = detail::buildConfigFromEnvironment();
    {
        const LockGuard lock(mutex_);
        config_ = std::move(config);
        publishContextRoot();
    }
    auto selection = detail::buildDefaultDeploymentSelection();
    {
        const LockGuard lock(mutex_);
        deploymentSelection_ = std::move(selection);
    }
}

// The name is copied into the item, since the caller's string may be gone when it runs. The state
// is not checked here.
Future<void> ConnectorImpl::startConnectionProfile(const std::string& name) {
    const std::weak_ptr<ConnectorImpl> weak = shared_from_this();
    return workQueue_.enqueueWithResult([weak, name] {
        if (const auto self = weak.lock()) {
            self->activateConnectionProfile(name);
        }
    });
}

Future<void> ConnectorImpl::stopConnectionProfile(const std::string& name) {
    const std::weak_ptr<ConnectorImpl> weak = shared_from_this();
    return workQueue_.enqueueWithResult([weak, name] {
        if (const auto self = weak.lock()) {
            self->destroyConnectionProfile(name);
        }
    });
}

// Waits for what is queued ahead of it, not for what those items add. With a start queued and then
// a flush, the start's waiter resolution lands behind the flush, so the flush may finish before
// the startAsync future.
Future<void> ConnectorImpl::flushWorkQueue() {
    return workQueue_.enqueueWithResult([] {});
}

// Affects later calls; an ensureServiceOn already waiting keeps the value it copied.
void ConnectorImpl::setEnsureServiceOnTimeout(std::chrono::milliseconds timeout) {
    const LockGuard lock(mutex_);
    ensureServiceOnTimeout_ = timeout;
}

void ConnectorImpl::setContainerFactory(ContainerFactory factory) {
    const LockGuard lock(mutex_);
    containerFactory_ = std::move(factory);
}

void ConnectorImpl::setStateObserver(StateObserver observer) {
    const LockGuard lock(mutex_);
    stateObserver_ = std::move(observer);
}

// The observer also hears unchanged states: a second shutdown while stopping reports Stopping to
// Stopping.
void ConnectorImpl::enterState(ConnectorState next) {
    const ConnectorState previous = state_;
    state_ = next;
    if (stateObserver_) {
        stateObserver_(previous, next);
    }
}

// Configuration

void ConnectorImpl::setConfig(const std::string& key, ConfigValue value) {
    detail::logSettingConfig(key, value);
    bool keyCleared = false;
    try {
        const LockGuard lock(mutex_);
        const bool hadKey = key == detail::config_keys::apiKey && !configAsText(key).empty();
        try {
            detail::storeConfigValue(config_, key, std::move(value));
            publishContextRoot();
        } catch (...) {
            // A refused API key clears the stored one: plug-ins must stop using it too.
            keyCleared = hadKey && configAsText(key).empty();
            throw;
        }
    } catch (...) {
        if (keyCleared) {
            lifecycle::dispatch::connectorConfigurationChanging(key);
        }
        throw;
    }
    lifecycle::dispatch::connectorConfigurationChanging(key);
}

ConfigValue ConnectorImpl::getConfig(const std::string& key) {
    const LockGuard lock(mutex_);
    const auto found = config_.find(key);
    if (found == config_.end()) {
        throw std::runtime_error("Unknown Connector config key: " + key);
    }
    return found->second;
}

ConfigMap ConnectorImpl::getAllConfig() {
    const LockGuard lock(mutex_);
    return config_;
}

// The copy is made before locking and, being declared before the lock, takes the old selection
// with it to be destroyed after the unlock.
void ConnectorImpl::setDeploymentSelection(const DeploymentSelection& selection) {
    DeploymentSelection copy = selection;
    const LockGuard lock(mutex_);
    deploymentSelection_.swap(copy);
}

// The typed readers use config_ directly because getConfig would take the mutex their callers
// already hold.
std::uint16_t ConnectorImpl::configAsUInt16(const std::string& key) const {
    return detail::configAsUInt16(config_, key);
}

std::u16string ConnectorImpl::configAsText(const std::string& key) const {
    return detail::configAsText(config_, key);
}

std::string ConnectorImpl::configAsUtf8(const std::string& key) const {
    return detail::configAsUtf8(config_, key);
}

std::vector<std::string> ConnectorImpl::configAsUtf8List(const std::string& key) const {
    return detail::configAsUtf8List(config_, key);
}

// Diagnostic report

std::string ConnectorImpl::buildDiagnosticReport() {
    std::optional<std::string> services;
    if (microServices_) {
        services = microServices_->getMicroServicesString();
    }
    // The configuration is copied first and its lock released, so gathering the debug information
    // does not hold up other callers.
    const ConfigMap config = getAllConfig();
    const std::string debugInfo = lifecycle::dispatch::getDebugInfo();
    return detail::composeDiagnosticReport(debugInfo, config, services);
}

void ConnectorImpl::logDiagnosticReport() {
    FOUNDATION_LOG(detail::lifecycleDetailLog(), severity::progress)
        << "Detailed Connector information:\n"
        << buildDiagnosticReport();
}

}  // namespace connector
