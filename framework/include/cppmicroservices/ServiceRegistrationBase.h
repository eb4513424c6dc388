#ifndef CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H
#define CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H

#include "cppmicroservices/ServiceProperties.h"
#include "cppmicroservices/ServiceReference.h"

#include <cstddef>
#include <memory>
#include <string>

namespace cppmicroservices {

class ServiceRegistrationBasePrivate;

/**
 * The registering bundle's handle on a registered service: update its properties or
 * unregister it. Prefer the typed ServiceRegistration.
 */
class US_Framework_EXPORT ServiceRegistrationBase {
  public:
    /// An invalid registration.
    ServiceRegistrationBase();
    ServiceRegistrationBase(const ServiceRegistrationBase& reg);
    ServiceRegistrationBase(ServiceRegistrationBase&& reg) noexcept;
    ServiceRegistrationBase& operator=(const ServiceRegistrationBase& reg);
    ServiceRegistrationBase& operator=(ServiceRegistrationBase&& reg) noexcept;
    ~ServiceRegistrationBase();

    /// False when invalid or once unregistered.
    explicit operator bool() const;

    ServiceRegistrationBase& operator=(std::nullptr_t);

    /// A reference bound to interfaceId (empty: the first registered interface).
    /// Throws std::logic_error when invalid or unregistered.
    ServiceReferenceBase GetReference(const std::string& interfaceId = std::string()) const;

    /// Replaces the properties; objectclass, service.id and service.scope stay the registry's.
    /// Throws std::logic_error when invalid or unregistered.
    void SetProperties(const ServiceProperties& properties);
    void SetProperties(ServiceProperties&& properties);

    /// Throws std::logic_error when invalid or already unregistered.
    void Unregister();

    bool operator<(const ServiceRegistrationBase& o) const;
    bool operator==(const ServiceRegistrationBase& registration) const;

  private:
    friend struct detail::Access;

    explicit ServiceRegistrationBase(std::shared_ptr<ServiceRegistrationBasePrivate> reg);

    std::shared_ptr<ServiceRegistrationBasePrivate> d;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEREGISTRATIONBASE_H
