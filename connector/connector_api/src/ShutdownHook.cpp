// The exit hook that the connector registers with the C runtime and the usm registry.

#include <atomic>
#include <memory>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/ShutdownHook.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector {

namespace {

std::atomic<std::uint32_t> joinTimeoutMs{defaultJoinShutdownTimeoutMs};
std::atomic<bool> joined{false};
// The factory the hook used, never released (reachable, so leak checkers stay quiet).
std::atomic<std::shared_ptr<detail::ConnectorFactory>*> keptAtExit{nullptr};

// The framework may keep the factory's interface name in a function-local static. Made here, at
// load time, it outlives every run of the hook; made by the first run during exit, it would be
// destroyed before the next run (the hook is registered many times) read it.
[[maybe_unused]] const bool factoryNameMade =
    (us_service_interface_iid<detail::ConnectorFactory>(), true);

}  // namespace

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
        auto context = framework->GetBundleContext();
        const auto reference = context.GetServiceReference<detail::ConnectorFactory>();
        if (!reference || joined.exchange(true)) {
            return;
        }
        if (const auto factory = context.GetService(reference)) {
            factory->shutdownOrLeak(joinTimeoutMs.load());
            // Kept for the rest of the process: releasing the last use now would have the
            // component runtime deactivate the factory while the process is ending.
            keptAtExit.store(new std::shared_ptr<detail::ConnectorFactory>(factory));
        }
    } catch (...) {
        // At exit there is nobody left to tell.
    }
}

}  // namespace connector
