#include "ConnectorFactoryImpl.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <cppmicroservices/LDAPFilter.h>

#include "foundation/core/diag/stacktrace.hpp"
#include "lifecycle/Lifecycles.hpp"
#include "platform/KeepAlive.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector::detail {

namespace {

constexpr const char* leakingRecord = "Connector did not shutdown successfully, leaking it!";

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
    const std::lock_guard<std::mutex> lock(mutex_);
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
    return connector_;
}

void ConnectorFactoryImpl::startShutdown() {
    try {
        FOUNDATION_TRACE_FUNCTION(lifecycleLog());
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Shutdown starting, called by: " << foundation::core::diag::stacktrace_base();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (shutdownStarted_) {
                return;
            }
            shutdownStarted_ = true;
        }
        lifecycle::dispatch::connectorTerminating();
        std::shared_ptr<ConnectorApi> connector;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            shuttingDownConnector_ = connector_;
            connector = std::move(connector_);
        }
        if (connector) {
            // Never under our lock: the connector's work must not wait for the factory.
            Future<void> future = connector->shutdown();
            const std::lock_guard<std::mutex> lock(mutex_);
            shutdownFuture_ = std::move(future);
        }
    } catch (const std::exception& e) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Exception while shutdownOrLeak: " << e.what() << "\n"
            << foundation::core::diag::stacktrace_base();
        leakConnector();
    }
}

void ConnectorFactoryImpl::shutdownOrLeak(std::uint32_t timeoutMs) {
    std::shared_ptr<ConnectorApi> connector;
    std::shared_ptr<ConnectorApi> shuttingDown;
    try {
        bool started = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            started = shutdownStarted_;
        }
        if (!started) {
            startShutdown();  // virtual: an override is honoured
        }
        Future<void> future;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            future = std::move(shutdownFuture_);
            connector = std::move(connector_);
            shuttingDown = std::move(shuttingDownConnector_);
        }
        if (future.valid() && future.waitFor(std::chrono::milliseconds(timeoutMs))) {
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
}

void ConnectorFactoryImpl::clearShutdown() {
    const std::lock_guard<std::mutex> lock(mutex_);
    shutdownStarted_ = false;
}

void ConnectorFactoryImpl::leakConnector() {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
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
