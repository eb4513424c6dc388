#ifndef CPPMICROSERVICES_BUNDLECONTEXT_H
#define CPPMICROSERVICES_BUNDLECONTEXT_H

#include "cppmicroservices/AnyMap.h"
#include "cppmicroservices/ListenerFunctors.h"
#include "cppmicroservices/ListenerToken.h"
#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceRegistration.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cppmicroservices {

class Bundle;
class BundleContextPrivate;
template <class S>
class ServiceObjects;

/**
 * A bundle's execution context: registers and looks up services, installs bundles. Valid only
 * while its bundle is started; operations on an invalid context throw std::runtime_error.
 */
class US_Framework_EXPORT BundleContext {
  public:
    /// An invalid context.
    BundleContext();

    bool operator==(const BundleContext& rhs) const;
    bool operator!=(const BundleContext& rhs) const;
    bool operator<(const BundleContext& rhs) const;

    explicit operator bool() const;
    BundleContext& operator=(std::nullptr_t);

    /// A framework configuration property, or an empty Any.
    Any GetProperty(const std::string& key) const;
    AnyMap GetProperties() const;

    Bundle GetBundle() const;
    Bundle GetBundle(long id) const;
    std::vector<Bundle> GetBundles(const std::string& location) const;
    std::vector<Bundle> GetBundles() const;

    /// Registers the service object under every interface id in the map (objectclass lists
    /// them sorted). Throws std::invalid_argument for an empty map or a null service pointer,
    /// std::runtime_error for property keys that differ only in case.
    ServiceRegistrationU RegisterService(const InterfaceMapConstPtr& service,
                                         const ServiceProperties& properties = ServiceProperties());

    /// As above; objectclass lists the interfaces in the order given here.
    template <class I1, class... Interfaces, class Impl>
    ServiceRegistration<I1, Interfaces...> RegisterService(
        const std::shared_ptr<Impl>& impl,
        const ServiceProperties& properties = ServiceProperties()) {
        if (!impl) {
            throw std::invalid_argument("Can't register a null service object as " +
                                        us_service_interface_iid<I1>());
        }
        InterfaceMapConstPtr servicePointers = MakeInterfaceMap<I1, Interfaces...>(impl);
        return RegisterInOrder(
            servicePointers, properties,
            {us_service_interface_iid<I1>(), us_service_interface_iid<Interfaces>()...});
    }

    /// The services registered under clazz that match the LDAP filter (all when empty), by
    /// service.ranking descending then service.id ascending; with clazz empty, every matching
    /// service in registration order. A leading "::" in clazz is ignored.
    /// Throws std::invalid_argument for a malformed filter.
    std::vector<ServiceReferenceU> GetServiceReferences(const std::string& clazz,
                                                        const std::string& filter = std::string());

    template <class S>
    std::vector<ServiceReference<S>> GetServiceReferences(
        const std::string& filter = std::string()) {
        const std::string& clazz = us_service_interface_iid<S>();
        if (clazz.empty()) {
            throw ServiceException("The service interface class has no identifier");
        }
        std::vector<ServiceReference<S>> result;
        for (const auto& ref : GetServiceReferences(clazz, filter)) {
            result.push_back(ServiceReference<S>(ref));
        }
        return result;
    }

    /// The first of GetServiceReferences(clazz), or a false reference.
    ServiceReferenceU GetServiceReference(const std::string& clazz);

    template <class S>
    ServiceReference<S> GetServiceReference() {
        const std::string& clazz = us_service_interface_iid<S>();
        if (clazz.empty()) {
            throw ServiceException("The service interface class has no identifier");
        }
        return ServiceReference<S>(GetServiceReference(clazz));
    }

    /// The service object for the reference's interface, counted as used by this context's
    /// bundle while the returned pointer (or a copy) lives. Empty when the service could not be
    /// created. Throws std::invalid_argument for a false or unregistered reference.
    std::shared_ptr<void> GetService(const ServiceReferenceBase& reference);

    /// As above, the whole interface map.
    InterfaceMapConstPtr GetService(const ServiceReferenceU& reference);

    template <class S>
    std::shared_ptr<S> GetService(const ServiceReference<S>& reference) {
        const ServiceReferenceBase& baseRef = reference;
        return std::static_pointer_cast<S>(GetService(baseRef));
    }

    /// Throws std::invalid_argument for a false or unregistered reference.
    template <class S>
    ServiceObjects<S> GetServiceObjects(const ServiceReference<S>& reference) {
        return ServiceObjects<S>(d, reference);
    }

    /// Calls listener with every later event of a service matching the LDAP filter (every
    /// service when empty), on the thread that causes it, until RemoveListener or until this
    /// context's bundle stops. Throws std::invalid_argument for a malformed filter.
    ListenerToken AddServiceListener(const ServiceListener& listener,
                                     const std::string& filter = std::string());

    /// Removes the listener the token names; a token naming none is ignored.
    void RemoveListener(ListenerToken token);

    /// Installs the bundles whose resources are appended to the shared library at location, or
    /// returns those already installed from it. Throws std::runtime_error naming the file and
    /// the problem when it holds no valid bundle; nothing is installed then.
    std::vector<Bundle> InstallBundles(const std::string& location);

  private:
    friend struct detail::Access;
    friend US_Framework_EXPORT BundleContext MakeBundleContext(BundleContextPrivate* d);

    ServiceRegistrationU RegisterInOrder(const InterfaceMapConstPtr& service,
                                         const ServiceProperties& properties,
                                         std::vector<std::string> interfaces);

    explicit BundleContext(std::shared_ptr<BundleContextPrivate> ctx);

    std::shared_ptr<BundleContextPrivate> d;
};

/// The context for a handle the framework passed to a bundle (invalid for nullptr).
US_Framework_EXPORT BundleContext MakeBundleContext(BundleContextPrivate* d);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLECONTEXT_H
