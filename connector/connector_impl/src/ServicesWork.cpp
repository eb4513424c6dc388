// The work that starts and stops the connector's services, on the connector's work queue.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>

#include "ConnectorImpl.hpp"
#include "async/WorkQueue.hpp"
#include "config/ConfigStore.hpp"
#include "config/PublishedContextRoot.hpp"
#include "connector/common/TickManager.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "fl/filesystem/path.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "lifecycle/Lifecycles.hpp"
#include "platform/KeepAlive.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

using detail::lifecycleLog;
using foundation::core::sync::LockGuard;
using foundation::core::sync::Unlocked;
namespace severity = detail::severity;

namespace {

// Environment switches are on only for exactly "true".
bool environmentSwitch(const char* name) {
    // The null test must come first, because strcmp on a null pointer is undefined. An unset
    // variable, "1" and "TRUE" all read as off.
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "true") == 0;
}

std::u16string pluginDirectory() {
    namespace fs = fl::filesystem::detail;
    return fs::concatenate_pathname(
        fs::concatenate_pathname(fs::make_native_form(u"bin"), u"win64"), u"connector_plugins");
}

void runDeferredLoading(us_container::MicroServicesContainer& container) {
    if (environmentSwitch(detail::env::loadAllServices)) {
        container.loadAllServices();
        FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Forced loading of all services";
    } else {
        FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Deferred loading services";
    }
    lifecycle::dispatch::connectorStarted();
}

// The state decides first: a Running start fulfils the promises even if message holds text. In any
// other state each waiter gets a runtime_error, with a fixed text when message is empty so that it
// never carries a blank reason.
void resolveWaiters(std::vector<Promise<void>>& waiters, ConnectorState state,
                    const std::string& message) {
    for (auto& waiter : waiters) {
        if (state == ConnectorState::Running) {
            waiter.setValue();
        } else if (!message.empty()) {
            waiter.setException(std::make_exception_ptr(std::runtime_error(message)));
        } else {
            waiter.setException(
                std::make_exception_ptr(std::runtime_error("Unknown startup error")));
        }
    }
}

// Unregisters the service it was given when it is released, once; a framework already gone
// has nothing left to unregister.
struct ServiceUnregistration {
    ServiceUnregistration() = default;
    ServiceUnregistration(const ServiceUnregistration&) = delete;
    ServiceUnregistration& operator=(const ServiceUnregistration&) = delete;
    ::cppmicroservices::ServiceRegistration<http::ContextRootProvider> registration;
    ~ServiceUnregistration() {
        try {
            registration.Unregister();
        } catch (...) {
        }
    }
};

}  // namespace

void ConnectorImpl::registerContextRootProvider() {
    if (contextRootRegistration_) {
        return;
    }
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        throw std::runtime_error("Invalid CppMicroServices framework");
    }
    auto token = std::make_shared<ServiceUnregistration>();
    token->registration = framework->GetBundleContext().RegisterService<http::ContextRootProvider>(
        std::static_pointer_cast<http::ContextRootProvider>(publishedContextRoot_));
    contextRootRegistration_ = std::move(token);
}

void ConnectorImpl::unregisterContextRootProvider() {
    contextRootRegistration_.reset();
}

void ConnectorImpl::startServicesWork() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    StartOutcome outcome;
    {
        const LockGuard lock(mutex_);
        try {
            if (state_ == ConnectorState::Starting) {
                const auto bundles = configAsUtf8List(detail::config_keys::bundleList);
                const auto profiles = configAsUtf8List(detail::config_keys::connectionProfiles);
                const DeploymentSelection selection = deploymentSelection_;
                const ContainerFactory factory = containerFactory_;
                {
                    // Taken again on every way out, so that the handler below holds it.
                    const Unlocked unlocked(mutex_);
                    if (environmentSwitch(detail::env::forceStartupError)) {
                        throw std::runtime_error("Forced Connector startup error");
                    }
                    // A container still loaded from an earlier start (a stop that found a new
                    // start pending, or a failed unload) is reused: startBundles starts what is
                    // not running.
                    if (!microServices_) {
                        const auto framework = foundation::cppmicroservices::getFramework();
                        if (!framework) {
                            throw std::runtime_error("Invalid CppMicroServices framework");
                        }
                        const auto context = framework->GetBundleContext();
                        microServices_ =
                            factory ? factory(context, pluginDirectory())
                                    : std::make_shared<us_container::MicroServicesContainer>(
                                          context, pluginDirectory());
                    }
                    if (bundles.empty()) {
                        microServices_->startBundles(selection);
                    } else {
                        microServices_->startBundles(bundles);
                    }
                    registerContextRootProvider();
                    lifecycle::dispatch::preConnectorStarting();
                    lifecycle::dispatch::connectorStarting();
                    for (const auto& profile : profiles) {
                        activateConnectionProfile(profile);
                    }
                    lifecycle::dispatch::postConnectorStarting();
                    workQueue_.enqueue(
                        [container = microServices_] { runDeferredLoading(*container); });
                }
                if (state_ == ConnectorState::Starting) {
                    enterState(ConnectorState::Running);
                }
            }
        } catch (...) {
            enterState(ConnectorState::Failed);
            message_ = detail::currentExceptionText();
        }
        outcome = finishStart();
    }
    workQueue_.enqueue([outcome = std::move(outcome)]() mutable {
        resolveWaiters(outcome.waiters, outcome.state, outcome.message);
    });
}

// Turns the state reached into a log record and hands the waiting promises over to the caller. It
// reads state_, message_ and both waiter lists, so mutex_ must be held.
ConnectorImpl::StartOutcome ConnectorImpl::finishStart() {
    switch (state_) {
        case ConnectorState::Running:
            FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Services running";
            break;
        case ConnectorState::Failed:
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Services failed to start: " << message_;
            break;
        default:
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Services stopped while starting: " << static_cast<std::int32_t>(state_);
            // Replaces whatever message_ held, so that the waiters of an interrupted start are
            // told this reason and not the text of an earlier failure.
            message_ = "Services stopped before it fully started.";
            break;
    }
    StartOutcome outcome;
    outcome.state = state_;
    outcome.message = message_;
    outcome.waiters.reserve(blockingWaiters_.size() + asyncWaiters_.size());
    for (auto* list : {&blockingWaiters_, &asyncWaiters_}) {
        for (auto& waiter : *list) {
            outcome.waiters.push_back(std::move(waiter));
        }
        // The moved-from promises must go, or the next start would try to resolve them again.
        list->clear();
    }
    return outcome;
}

void ConnectorImpl::stopServicesWork() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    const LockGuard lock(mutex_);
    try {
        if (state_ == ConnectorState::Stopping) {
            {
                // Taken again on every way out, so that the handler below holds it.
                const Unlocked unlocked(mutex_);
                lifecycle::dispatch::preConnectorStopping();
                lifecycle::dispatch::connectorStopping();
                if (auto server = detail::lookupService<http::HttpServer>()) {
                    for (const auto& profile : server->getProfiles()) {
                        server->destroyProfile(profile.name);
                    }
                }
                unregisterContextRootProvider();
                refreshHostInfo();
                try {
                    if (microServices_) {
                        microServices_->unload();
                    }
                    microServices_.reset();
                } catch (...) {
                    std::cout << "Problem shutting down Connector microservices: "
                              << detail::currentExceptionText() << std::endl;
                    // Its bundles may be half stopped: it must never be destroyed.
                    detail::keepForever(microServices_);
                }
                common::TickManager::destructInstance();
            }
            if (state_ == ConnectorState::Stopping) {
                enterState(ConnectorState::Stopped);
            }
        }
    } catch (...) {
        enterState(ConnectorState::Failed);
        message_ = detail::currentExceptionText();
    }
    switch (state_) {
        case ConnectorState::Stopped:
            FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Services stopped";
            return;
        case ConnectorState::Failed:
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Services failed to stop: " << message_;
            throw std::runtime_error(message_);
        default:
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Services started while stopping: " << static_cast<std::int32_t>(state_);
            throw std::runtime_error("Services started before it fully stopped.");
    }
}

}  // namespace connector
