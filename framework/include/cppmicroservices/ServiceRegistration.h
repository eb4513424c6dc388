/*
 * Adds compile-time knowledge of the registered interfaces to the untyped registration handle,
 * which does the work and holds the state.
 */
#ifndef CPPMICROSERVICES_SERVICEREGISTRATION_H
#define CPPMICROSERVICES_SERVICEREGISTRATION_H

#include "cppmicroservices/ServiceRegistrationBase.h"

namespace cppmicroservices {

class BundleContext;

/// A registered service offered under I1 and Interfaces.
template <class I1, class... Interfaces>
class ServiceRegistration : public ServiceRegistrationBase {
  public:
    ServiceRegistration() : ServiceRegistrationBase() {}

    template <class Interface>
    ServiceReference<Interface> GetReference() const {
        // Turns a wrong interface into a compile error: on ServiceRegistration<A, B>,
        // GetReference<C>() does not build.
        static_assert(detail::Contains<Interface, I1, Interfaces...>::value,
                      "Requested interface type not available");
        return this->ServiceRegistrationBase::GetReference(us_service_interface_iid<Interface>());
    }

    // A plain GetReference() lands here, because the template above cannot deduce Interface
    // without arguments.
    ServiceReference<I1> GetReference() const {
        return this->ServiceRegistrationBase::GetReference(us_service_interface_iid<I1>());
    }

    using ServiceRegistrationBase::operator=;

  private:
    friend class BundleContext;

    // Private because nothing here checks that the service really offers I1 and Interfaces.
    ServiceRegistration(const ServiceRegistrationBase& base) : ServiceRegistrationBase(base) {}
};

template <>
class ServiceRegistration<void> : public ServiceRegistrationBase {
  public:
    ServiceRegistration() : ServiceRegistrationBase() {}
    // Public, unlike in the typed template, since no interface is claimed; the inherited
    // GetReference takes an identifier at run time.
    ServiceRegistration(const ServiceRegistrationBase& base) : ServiceRegistrationBase(base) {}

    using ServiceRegistrationBase::operator=;
};

using ServiceRegistrationU = ServiceRegistration<void>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEREGISTRATION_H
