#ifndef CPPMICROSERVICES_SRC_SERVICEREGISTRY_H
#define CPPMICROSERVICES_SRC_SERVICEREGISTRY_H

#include "ServiceRegistrationBasePrivate.h"
#include "cppmicroservices/LDAPFilter.h"
#include "cppmicroservices/ListenerFunctors.h"
#include "cppmicroservices/ListenerToken.h"
#include "cppmicroservices/ServiceEvent.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceProperties.h"
#include "cppmicroservices/ServiceReference.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cppmicroservices {

class BundlePrivate;
class CoreContext;

/// The services of one framework and the listeners that hear of their changes.
class ServiceRegistry {
  public:
    std::shared_ptr<ServiceRegistrationBasePrivate> Register(
        const std::shared_ptr<CoreContext>& core, const std::shared_ptr<BundlePrivate>& bundle,
        std::vector<std::string> interfaces, InterfaceMapConstPtr service,
        ServiceFactoryFunction factory, const ServiceProperties& properties);

    /// Throws std::logic_error when already unregistered.
    void Unregister(const std::shared_ptr<ServiceRegistrationBasePrivate>& reg);

    /// Available services under clazz matching filter, best first; every service in
    /// registration order when clazz is empty.
    std::vector<ServiceReferenceU> Find(const std::string& clazz, const LDAPFilter& filter) const;

    /// Unregisters every service that bundle registered.
    void UnregisterAll(const BundlePrivate* bundle);

    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> Snapshot() const;

    /// The service object for user, counted as used until the result is released; null when the
    /// service is gone or could not be produced.
    static InterfaceMapConstPtr Acquire(CoreContext& core,
                                        const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
                                        const std::shared_ptr<BundlePrivate>& user);

    /// Acquire, narrowed to one interface.
    static std::shared_ptr<void> AcquireInterface(
        CoreContext& core, const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
        const std::shared_ptr<BundlePrivate>& user, const std::string& interfaceId);

    /// Service listeners, by the bundle whose context added them.
    ListenerTokenId AddListener(long bundleId, ServiceListener listener, const LDAPFilter& filter);
    void RemoveListener(ListenerTokenId id);
    void RemoveListeners(long bundleId);

    /// Calls the matching listeners, without any lock held; a listener's exception is logged.
    void Notify(ServiceEvent::Type type,
                const std::shared_ptr<ServiceRegistrationBasePrivate>& reg);

  private:
    struct Listener {
        ListenerTokenId id;
        long bundleId;
        LDAPFilter filter;
        ServiceListener listener;
    };

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> registrations;
    long nextId = 1;

    std::mutex listenersMutex;
    std::vector<Listener> listeners;
    ListenerTokenId nextListenerId = 1;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_SERVICEREGISTRY_H
