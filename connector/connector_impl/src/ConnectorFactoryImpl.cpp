#include "ConnectorFactoryImpl.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/LDAPFilter.h>

#include "connector/ShutdownHook.hpp"
#include "foundation/core/diag/stacktrace.hpp"
#include "lifecycle/Lifecycles.hpp"
#include "platform/KeepAlive.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector::detail {

namespace {

constexpr const char* leakingRecord = "Connector did not shutdown successfully, leaking it!";

// The framework's service object for `self`, if `self` is a registered factory; empty
// otherwise (a factory made outside the framework, or no framework).
std::shared_ptr<ConnectorFactory> lookupOwnService(const ConnectorFactory* self) {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        return {};
    }
    auto context = framework->GetBundleContext();
    for (const auto& reference : context.GetServiceReferences<ConnectorFactory>()) {
        // The factory whose getConnector runs is in use; asking for an unused one would
        // create it.
        if (reference.GetUsingBundles().empty()) {
            continue;
        }
        if (auto service = context.GetService(reference); service.get() == self) {
            return service;
        }
    }
    return {};
}

}  // namespace

ConnectorFactoryImpl::ConnectorFactoryImpl() {
    try {
        lifecycle::dispatch::connectorInitializing();
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::exception)
            << "Exception caught: " << currentExceptionText();
    }
}

ConnectorFactoryImpl::~ConnectorFactoryImpl() {
    leakConnector();
}

std::shared_ptr<ConnectorApi> ConnectorFactoryImpl::getConnector() {
    std::shared_ptr<ConnectorApi> connector;
    bool hold = false;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (shutdownStarted_) {
            throw std::runtime_error("Connector has been shutdown and can no longer be used.");
        }
        if (!connector_) {
            FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Constructing Connector";
            // The component runtime constructs the connector during this lookup, under our lock.
            connector_ = lookupServiceObject<ConnectorApi>(::cppmicroservices::LDAPFilter());
            if (!connector_) {
                FOUNDATION_LOG(lifecycleLog(), severity::error) << "Connector is not in registry.";
                throw std::runtime_error("Connector is not in registry.");
            }
        }
        connector = connector_;
        hold = !ownServiceHeld_ && !holdingOwnService_;
        holdingOwnService_ = holdingOwnService_ || hold;
    }
    // Outside our lock: getting our own service takes the component runtime's lock, which
    // holds while it destroys this factory, and the destructor takes ours.
    if (hold) {
        holdOwnService();
    }
    return connector;
}

// A delayed component nobody uses may be deactivated by the component runtime, and a service
// nobody uses is a slow, fragile path through the framework while the process ends. So while
// it holds a connector the factory uses its own service, kept where the exit hook finds it.
void ConnectorFactoryImpl::holdOwnService() {
    std::shared_ptr<ConnectorFactory> service;  // an unkept one is released after the lock
    try {
        service = lookupOwnService(this);
    } catch (const std::exception& e) {
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Cannot keep the connector factory in use: " << e.what();
    }
    const foundation::core::sync::LockGuard lock(mutex_);
    holdingOwnService_ = false;
    if (service && !ownServiceHeld_ && (connector_ || shuttingDownConnector_)) {
        detail::holdFactoryForExit(service);
        ownServiceHeld_ = true;
    }
}

std::shared_ptr<ConnectorFactory> ConnectorFactoryImpl::takeOwnService() {
    const foundation::core::sync::LockGuard lock(mutex_);
    if (!ownServiceHeld_ || connector_ || shuttingDownConnector_) {
        return nullptr;
    }
    ownServiceHeld_ = false;
    return detail::releaseFactoryForExit(this);
}

void ConnectorFactoryImpl::startShutdown() {
    try {
        FOUNDATION_TRACE_FUNCTION(lifecycleLog());
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Shutdown starting, called by: " << foundation::core::diag::stacktrace_base();
        std::shared_ptr<ConnectorApi> connector;
        {
            // The connector is taken in the step that decides the shutdown: a shutdownOrLeak
            // running meanwhile then never takes one whose shutdown was not called.
            const foundation::core::sync::LockGuard lock(mutex_);
            if (shutdownStarted_) {
                return;
            }
            shutdownStarted_ = true;
            starting_ = true;
            startingThread_ = std::this_thread::get_id();
            shuttingDownConnector_ = connector_;
            connector = std::move(connector_);
        }
        const StartingDone done(*this);
        lifecycle::dispatch::connectorTerminating();
        if (connector) {
            // Never under our lock: the connector's work must not wait for the factory.
            Future<void> future = connector->shutdown();
            const foundation::core::sync::LockGuard lock(mutex_);
            shutdownFuture_ = std::move(future);
        }
    } catch (const std::exception& e) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Exception while shutdownOrLeak: " << e.what() << "\n"
            << foundation::core::diag::stacktrace_base();
        leakConnector();
    }
}

ConnectorFactoryImpl::StartingDone::~StartingDone() {
    {
        const foundation::core::sync::LockGuard lock(factory_.mutex_);
        factory_.starting_ = false;
        factory_.startingThread_ = std::thread::id();
    }
    factory_.startingDone_.notify_all();
}

void ConnectorFactoryImpl::shutdownOrLeak(std::uint32_t timeoutMs) {
    // Released last, after the factory has let its connector go (the release may end the
    // component).
    std::shared_ptr<ConnectorFactory> ownService;
    std::shared_ptr<ConnectorApi> connector;
    std::shared_ptr<ConnectorApi> shuttingDown;
    try {
        bool started = false;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            started = shutdownStarted_;
        }
        if (!started) {
            startShutdown();  // virtual: an override is honoured
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Future<void> future;
        {
            // A startShutdown of another thread may still be on its way to the future (one of
            // this thread, from a plug-in hearing of the termination, cannot be waited for).
            foundation::core::sync::UniqueLock lock(mutex_);
            if (startingThread_ != std::this_thread::get_id()) {
                while (starting_) {
                    if (startingDone_.wait_until(lock, deadline) == std::cv_status::timeout) {
                        break;
                    }
                }
            }
            future = std::move(shutdownFuture_);
            connector = std::move(connector_);
            shuttingDown = std::move(shuttingDownConnector_);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (future.valid() && future.waitFor(std::max(left, std::chrono::milliseconds::zero()))) {
            future.get();
            connector.reset();
            shuttingDown.reset();
        }
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Error while shutting down Connector: " << currentExceptionText();
    }
    if (connector || shuttingDown) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << leakingRecord;
        keepForever(connector ? connector : shuttingDown);
    }
    connector.reset();
    shuttingDown.reset();
    ownService = takeOwnService();
}

void ConnectorFactoryImpl::clearShutdown() {
    const foundation::core::sync::LockGuard lock(mutex_);
    shutdownStarted_ = false;
}

void ConnectorFactoryImpl::leakConnector() {
    try {
        const foundation::core::sync::LockGuard lock(mutex_);
        shutdownStarted_ = true;
        if (connector_ || shuttingDownConnector_) {
            FOUNDATION_LOG(lifecycleLog(), severity::survived) << leakingRecord;
            keepForever(connector_ ? connector_ : shuttingDownConnector_);
        }
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << leakingRecord;
    }
}

}  // namespace connector::detail
