#ifndef CPPMICROSERVICES_SRC_SERVICEREGISTRATIONBASEPRIVATE_H
#define CPPMICROSERVICES_SRC_SERVICEREGISTRATIONBASEPRIVATE_H

#include "cppmicroservices/AnyMap.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceProperties.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cppmicroservices {

class BundlePrivate;
class CoreContext;

/// Produces the service object for one using bundle (components are created on demand).
using ServiceFactoryFunction =
    std::function<InterfaceMapConstPtr(const std::shared_ptr<BundlePrivate>& user)>;

/// One registered service: shared by its registration handle, its references and the registry.
class ServiceRegistrationBasePrivate {
  public:
    ServiceRegistrationBasePrivate(std::weak_ptr<CoreContext> core,
                                   std::weak_ptr<BundlePrivate> bundle, long id,
                                   std::vector<std::string> interfaces,
                                   InterfaceMapConstPtr service, ServiceFactoryFunction factory);

    /// Replaces the user part of the properties and recomputes the ranking. Throws
    /// std::runtime_error, changing nothing, when keys differ only in case.
    void SetProperties(const ServiceProperties& props);

    /// Ends the registration's hold on the service object and its users; the caller destroys
    /// the returned object outside every lock.
    InterfaceMapConstPtr Withdraw();

    int Ranking() const;
    std::size_t UseCount(long bundleId) const;

    const std::weak_ptr<CoreContext> core;
    const std::weak_ptr<BundlePrivate> bundle;
    const long id;
    const std::vector<std::string> interfaces;
    const ServiceFactoryFunction factory;
    std::atomic<bool> available{true};
    // Set by the first unregistration, which announces it while the service is still available.
    std::atomic<bool> unregistering{false};

    mutable std::mutex mutex;
    InterfaceMapConstPtr service;  // null once unregistered
    any_map::unordered_any_cimap properties;
    int ranking = 0;
    std::map<long, std::pair<std::weak_ptr<BundlePrivate>, std::size_t>> users;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_SERVICEREGISTRATIONBASEPRIVATE_H
