// The exit hook that the connector registers with the C runtime and the usm registry.

#include <atomic>
#include <memory>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/ShutdownHook.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector {

namespace {

std::atomic<std::uint32_t> joinTimeoutMs{defaultJoinShutdownTimeoutMs};
std::atomic<bool> joined{false};

// The framework may keep the factory's interface name in a function-local static. Made here, at
// load time, it outlives every run of the hook; made by the first run during exit, it would be
// destroyed before the next run (the hook is registered many times) read it.
[[maybe_unused]] const bool factoryNameMade =
    (us_service_interface_iid<detail::ConnectorFactory>(), true);

// Factories' service objects held while they hold a connector. Never destroyed, so nothing
// held is released during exit, and reachable, so leak checkers stay quiet.
struct HeldFactories {
    foundation::core::sync::Mutex mutex;
    std::vector<std::shared_ptr<detail::ConnectorFactory>> services FOUNDATION_GUARDED_BY(mutex);
};

HeldFactories& heldFactories() {
    static auto* instance = new HeldFactories;
    return *instance;
}

std::shared_ptr<detail::ConnectorFactory> firstHeldFactory() {
    auto& held = heldFactories();
    const foundation::core::sync::LockGuard lock(held.mutex);
    return held.services.empty() ? nullptr : held.services.front();
}

// The factory the hook used, never released: releasing a service while the process ends would
// have the framework work on state that may already be gone.
std::atomic<std::shared_ptr<detail::ConnectorFactory>*> keptAtExit{nullptr};

}  // namespace

namespace detail {

void holdFactoryForExit(std::shared_ptr<ConnectorFactory> service) {
    if (!service) {
        return;
    }
    auto& held = heldFactories();
    const foundation::core::sync::LockGuard lock(held.mutex);
    held.services.push_back(std::move(service));
}

std::shared_ptr<ConnectorFactory> releaseFactoryForExit(const ConnectorFactory* factory) {
    auto& held = heldFactories();
    const foundation::core::sync::LockGuard lock(held.mutex);
    for (auto it = held.services.begin(); it != held.services.end(); ++it) {
        if (it->get() == factory) {
            auto service = std::move(*it);
            held.services.erase(it);
            return service;
        }
    }
    return nullptr;
}

}  // namespace detail

void setJoinShutdownTimeout(std::uint32_t timeoutMs) {
    joinTimeoutMs.store(timeoutMs);
}

std::uint32_t getJoinShutdownTimeout() {
    return joinTimeoutMs.load();
}

// Registered once per connector construction and start, so it runs many times at exit: only
// the first call that finds a running framework with a factory does anything.
void joinShutdownOrLeak() {
    try {
        const auto framework = foundation::cppmicroservices::getFramework();
        if (!framework || framework->GetState() != ::cppmicroservices::Bundle::STATE_ACTIVE) {
            return;
        }
        // The factory that handed out the running connector, as it holds itself: asking the
        // framework for a service nobody uses while the process ends can meet framework state
        // that is already destroyed. Only without one is the framework asked (a host's own
        // factory).
        auto factory = firstHeldFactory();
        if (!factory) {
            auto context = framework->GetBundleContext();
            const auto reference = context.GetServiceReference<detail::ConnectorFactory>();
            if (!reference || joined.load()) {
                return;
            }
            factory = context.GetService(reference);
        }
        if (!factory || joined.exchange(true)) {
            return;
        }
        factory->shutdownOrLeak(joinTimeoutMs.load());
        keptAtExit.store(new std::shared_ptr<detail::ConnectorFactory>(std::move(factory)));
    } catch (...) {
        // At exit there is nobody left to tell.
    }
}

}  // namespace connector
