#include "chain/ContextRoot.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceInterface.h>

#include "chain/ServiceListening.hpp"
#include "common/Logging.hpp"
#include "connector/http/UrlPath.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::http::server {

using foundation::core::sync::LockGuard;
using foundation::core::sync::Mutex;

// The provider in use is published as a plain pointer, which a request reads with one load.
// Every provider ever published is held until the source goes, so that a request that loaded
// one just before it was unregistered still calls a live object. The connector registers one
// object per connector for its whole life, so the list stays as short as the connectors made.
struct ContextRootSource::Tracked {
    std::atomic<ContextRootProvider*> current{nullptr};

    // Each listing takes a ticket first; one that ends after a later listing was applied is
    // dropped, so a listing taken before an unregistration cannot bring the provider back.
    std::atomic<std::uint64_t> tickets{0};

    Mutex mutex;
    std::uint64_t applied FOUNDATION_GUARDED_BY(mutex) = 0;
    std::vector<std::shared_ptr<ContextRootProvider>> held FOUNDATION_GUARDED_BY(mutex);
    cppmicroservices::ServiceReference<ContextRootProvider> reference FOUNDATION_GUARDED_BY(mutex);
    std::string refused FOUNDATION_GUARDED_BY(mutex);  // the last root said to be refused

    void use(std::uint64_t ticket,
             const cppmicroservices::ServiceReference<ContextRootProvider>& candidate,
             const std::shared_ptr<ContextRootProvider>& provider) FOUNDATION_EXCLUDES(mutex) {
        const LockGuard lock(mutex);
        if (ticket < applied) {
            return;
        }
        applied = ticket;
        reference = candidate;
        if (provider) {
            bool known = false;
            for (const auto& one : held) {
                known = known || one == provider;
            }
            if (!known) {
                held.push_back(provider);
            }
        }
        current.store(provider.get(), std::memory_order_release);
    }

    // The highest ranked provider registered in `context` but `leaving`, or none.
    void pick(cppmicroservices::BundleContext context,
              const cppmicroservices::ServiceReference<ContextRootProvider>& leaving) {
        const std::uint64_t ticket = tickets.fetch_add(1, std::memory_order_relaxed) + 1;
        for (const auto& candidate : context.GetServiceReferences<ContextRootProvider>()) {
            if (candidate == leaving) {
                continue;
            }
            if (auto provider = context.GetService(candidate)) {
                use(ticket, candidate, provider);
                return;
            }
        }
        use(ticket, {}, nullptr);
    }

    void onEvent(const cppmicroservices::BundleContext& context,
                 const cppmicroservices::ServiceEvent& event) FOUNDATION_EXCLUDES(mutex) {
        const cppmicroservices::ServiceReference<ContextRootProvider> changed(
            event.GetServiceReference());
        bool inUse = false;
        {
            const LockGuard lock(mutex);
            inUse = reference && changed == reference;
        }
        try {
            if (event.GetType() == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING) {
                // Announced before the registration goes, so a listing still holds it.
                if (inUse) {
                    pick(context, changed);
                }
            } else {
                // A new provider, or a ranking changed.
                pick(context, cppmicroservices::ServiceReference<ContextRootProvider>());
            }
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Following the context root provider failed: " << e.what();
        }
    }
};

ContextRootSource::ContextRootSource(cppmicroservices::BundleContext context)
    : tracked_(std::make_shared<Tracked>()) {
    if (!context) {
        return;
    }
    try {
        auto tracked = tracked_;
        token_ = context.AddServiceListener(
            [tracked, context](const cppmicroservices::ServiceEvent& event) {
                tracked->onEvent(context, event);
            },
            interfaceFilter<ContextRootProvider>());
        context_ = context;
        tracked_->pick(context, cppmicroservices::ServiceReference<ContextRootProvider>());
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Following the context root provider failed: " << e.what();
    }
}

ContextRootSource::ContextRootSource(const std::shared_ptr<ContextRootProvider>& provider)
    : tracked_(std::make_shared<Tracked>()) {
    tracked_->use(0, cppmicroservices::ServiceReference<ContextRootProvider>(), provider);
}

ContextRootSource::~ContextRootSource() {
    removeListener(context_, std::move(token_));
}

std::string ContextRootSource::get() const noexcept {
    ContextRootProvider* provider = tracked_->current.load(std::memory_order_acquire);
    if (!provider) {
        return {};
    }
    try {
        return provider->contextRoot();
    } catch (...) {
        // The provider promises not to throw; only allocation can get here.
        return {};
    }
}

bool ContextRootSource::accepts(const std::string& root) const {
    if (findNonContextRootCharacter(root) == std::string::npos) {
        return true;
    }
    {
        // Only a refused root takes the lock: those requests are answered 404 anyway.
        const LockGuard lock(tracked_->mutex);
        if (tracked_->refused == root) {
            return false;
        }
        tracked_->refused = root;
    }
    FOUNDATION_LOG(serverLog(), severity::survived)
        << "Context root '" << root << "' holds a character outside " << kContextRootCharacters
        << ": nothing is served under it";
    return false;
}

}  // namespace connector::http::server
