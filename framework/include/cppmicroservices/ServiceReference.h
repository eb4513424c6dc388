#ifndef CPPMICROSERVICES_SERVICEREFERENCE_H
#define CPPMICROSERVICES_SERVICEREFERENCE_H

#include "cppmicroservices/ServiceInterface.h"
#include "cppmicroservices/ServiceReferenceBase.h"

namespace cppmicroservices {

/**
 * A reference to a service offered under interface S. Converting from a reference bound to
 * another interface yields a false reference unless the service is also registered under S.
 */
template <class S>
class ServiceReference : public ServiceReferenceBase {
  public:
    using ServiceType = S;

    ServiceReference() : ServiceReferenceBase() {}
    ServiceReference(const ServiceReference&) = default;
    ServiceReference& operator=(const ServiceReference&) = default;

    ServiceReference(const ServiceReferenceBase& base) : ServiceReferenceBase(base) { Rebind(); }

    using ServiceReferenceBase::operator=;

    ServiceReference& operator=(const ServiceReferenceBase& reference) {
        ServiceReferenceBase::operator=(reference);
        Rebind();
        return *this;
    }

    using ServiceReferenceBase::operator==;
    using ServiceReferenceBase::Hash;

  private:
    void Rebind() {
        const std::string& id = us_service_interface_iid<S>();
        if (GetInterfaceId() != id) {
            if (IsConvertibleTo(id)) {
                SetInterfaceId(id);
            } else {
                ServiceReferenceBase::operator=(nullptr);
            }
        }
    }
};

/// A reference not bound to a particular interface type.
template <>
class ServiceReference<void> : public ServiceReferenceBase {
  public:
    using ServiceType = void;

    ServiceReference() : ServiceReferenceBase() {}
    ServiceReference(const ServiceReference&) = default;
    ServiceReference& operator=(const ServiceReference&) = default;
    ServiceReference(const ServiceReferenceBase& base) : ServiceReferenceBase(base) {}

    using ServiceReferenceBase::operator=;
    using ServiceReferenceBase::operator==;
    using ServiceReferenceBase::Hash;
};

using ServiceReferenceU = ServiceReference<void>;

}  // namespace cppmicroservices

namespace std {
template <class S>
struct hash<cppmicroservices::ServiceReference<S>> {
    std::size_t operator()(const cppmicroservices::ServiceReference<S>& arg) const {
        return arg.Hash();
    }
};
}  // namespace std

#endif  // CPPMICROSERVICES_SERVICEREFERENCE_H
