#ifndef CPPMICROSERVICES_SERVICEREFERENCEBASE_H
#define CPPMICROSERVICES_SERVICEREFERENCEBASE_H

#include "cppmicroservices/Any.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cppmicroservices {

class Bundle;
class ServiceRegistrationBasePrivate;
namespace detail {
struct Access;
}

/**
 * A reference to a registered service, bound to one of its interface identifiers. Prefer the
 * typed ServiceReference<S>.
 */
class US_Framework_EXPORT ServiceReferenceBase {
  public:
    ServiceReferenceBase(const ServiceReferenceBase& ref);
    ServiceReferenceBase& operator=(const ServiceReferenceBase& reference);
    ~ServiceReferenceBase();

    /// False when default-constructed or once the service has been unregistered.
    explicit operator bool() const;

    ServiceReferenceBase& operator=(std::nullptr_t);

    /// The property under key (case-insensitive); still answers after unregistration.
    Any GetProperty(const std::string& key) const;

    void GetPropertyKeys(std::vector<std::string>& keys) const;
    std::vector<std::string> GetPropertyKeys() const;

    /// The registering bundle; an invalid bundle once unregistered.
    Bundle GetBundle() const;

    /// The bundles whose use count of this service is above zero now.
    std::vector<Bundle> GetUsingBundles() const;

    std::string GetInterfaceId() const;

    bool IsConvertibleTo(const std::string& interfaceid) const;

    /// Lower ranking orders first; on equal ranking the higher service id orders first.
    bool operator<(const ServiceReferenceBase& reference) const;

    bool operator==(const ServiceReferenceBase& reference) const;

  private:
    friend struct detail::Access;
    template <class S>
    friend class ServiceReference;
    friend struct ::std::hash<ServiceReferenceBase>;

    ServiceReferenceBase();
    ServiceReferenceBase(std::shared_ptr<ServiceRegistrationBasePrivate> reg,
                         std::string interfaceId);

    std::size_t Hash() const;
    void SetInterfaceId(const std::string& interfaceId);

    std::shared_ptr<ServiceRegistrationBasePrivate> reg;
    std::string interfaceId;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os,
                                             const ServiceReferenceBase& serviceRef);

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::ServiceReferenceBase> {
    std::size_t operator()(const cppmicroservices::ServiceReferenceBase& arg) const {
        return arg.Hash();
    }
};
}  // namespace std

#endif  // CPPMICROSERVICES_SERVICEREFERENCEBASE_H
