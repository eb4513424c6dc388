/*
 * Holds the service objects of called plug-ins in one map, keyed by service id and shared by the
 * dispatching threads and a service listener. keepPluginInUse fills the map and registers the
 * listener with the framework in use; onServiceEvent takes out a service that is being
 * unregistered, and releasePluginsInUse empties the map. Objects leaving the map are first moved
 * into locals declared before the lock, so they are destroyed once the mutex is free.
 */
#include "lifecycle/PluginsInUse.hpp"

#include <map>
#include <utility>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceReference.h>

#include "foundation/core/sync/mutex.hpp"

namespace connector::lifecycle {

namespace {

// The reference is stored beside the object so that the sweep in keepPluginInUse can tell whether
// the service is still registered.
struct Kept {
    ::cppmicroservices::ServiceReferenceU reference;
    // A shared_ptr<void> still runs the deleter of the original type, so plug-ins of different
    // interfaces fit in one map.
    std::shared_ptr<void> object;
};

// Never destroyed: a leaked connector's worker may still dispatch at exit.
struct PluginsInUse {
    foundation::core::sync::Mutex mutex;
    // The framework the objects came from.
    ::cppmicroservices::BundleContext context FOUNDATION_GUARDED_BY(mutex);
    ::cppmicroservices::ListenerToken token FOUNDATION_GUARDED_BY(mutex);
    std::map<long, Kept> kept FOUNDATION_GUARDED_BY(mutex);  // by service id
};

PluginsInUse& plugins() {
    static auto& instance = *new PluginsInUse;
    return instance;
}

bool serviceId(const ::cppmicroservices::ServiceReferenceBase& reference, long& id) {
    const auto value = reference.GetProperty("service.id");
    // The pointer form of any_cast gives null for a missing property or another type instead of
    // throwing; the caller then leaves the service alone.
    const auto* number = ::cppmicroservices::any_cast<long>(&value);
    if (number == nullptr) {
        return false;
    }
    id = *number;
    return true;
}

void onServiceEvent(const ::cppmicroservices::ServiceEvent& event) {
    long id = 0;
    if (event.GetType() != ::cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING ||
        !serviceId(event.GetServiceReference(), id)) {
        return;
    }
    Kept gone;  // destroyed after the lock: a plug-in's destructor may do anything
    auto& p = plugins();
    const foundation::core::sync::LockGuard lock(p.mutex);
    const auto found = p.kept.find(id);
    if (found != p.kept.end()) {
        gone = std::move(found->second);
        p.kept.erase(found);
    }
}

}  // namespace

void keepPluginInUse(::cppmicroservices::BundleContext& context,
                     const ::cppmicroservices::ServiceReferenceBase& reference,
                     std::shared_ptr<void> object) {
    long id = 0;
    if (!object || !serviceId(reference, id)) {
        return;
    }
    auto& p = plugins();
    // Declared ahead of the locks below, so whatever ends up here is destroyed after the last of
    // them is released.
    std::map<long, Kept> dropped;
    ::cppmicroservices::BundleContext oldContext;
    ::cppmicroservices::ListenerToken oldToken;
    bool listen = false;
    {
        const foundation::core::sync::LockGuard lock(p.mutex);
        // On the very first call the stored context is still default-constructed, so this branch
        // also does the initial setup, with an empty old token and nothing to drop.
        if (p.context != context) {
            // Another framework: what the old one handed out is let go.
            dropped.swap(p.kept);
            oldContext = std::exchange(p.context, context);
            oldToken = std::move(p.token);
            listen = true;
        } else {
            // A missing token for the same framework means that an earlier registration failed or
            // that another thread has not stored its token yet, so it is tried again.
            listen = !p.token;
        }
    }
    if (oldToken) {
        try {
            oldContext.RemoveListener(std::move(oldToken));
        } catch (...) {
            // A stopped framework has dropped its listeners itself.
        }
    }
    if (listen) {
        // Adding and removing listeners happens without the mutex, because onServiceEvent takes
        // the same one.
        auto token = context.AddServiceListener(&onServiceEvent);
        const foundation::core::sync::LockGuard lock(p.mutex);
        // The mutex was free in the meantime, so another thread may have switched frameworks or
        // stored its own token; neither may be overwritten.
        if (p.context == context && !p.token) {
            p.token = std::move(token);
        }
    }
    const foundation::core::sync::LockGuard lock(p.mutex);
    // The first object kept for an id stays; a repeated dispatch to the same service changes
    // nothing.
    if (p.kept.find(id) == p.kept.end()) {
        p.kept.emplace(id,
                       Kept{::cppmicroservices::ServiceReferenceU(reference), std::move(object)});
    }
    // A service unregistered before the listener was there is let go here.
    for (auto it = p.kept.begin(); it != p.kept.end();) {
        if (!it->second.reference) {
            // The iterator moves on before extract unlinks its node, so the loop never steps from
            // a removed element.
            dropped.insert(p.kept.extract(it++));
        } else {
            ++it;
        }
    }
}

void releasePluginsInUse() {
    std::map<long, Kept> released;
    auto& p = plugins();
    const foundation::core::sync::LockGuard lock(p.mutex);
    // Only the objects go. Context and token stay, so plug-ins kept later from the same framework
    // need no new listener.
    released.swap(p.kept);
}

}  // namespace connector::lifecycle
