#ifndef CPPMICROSERVICES_SERVICEEVENT_H
#define CPPMICROSERVICES_SERVICEEVENT_H

#include "cppmicroservices/ServiceReference.h"

#include <cstdint>
#include <ostream>

namespace cppmicroservices {

/**
 * A change of a service registration, as service listeners hear of it. SERVICE_UNREGISTERING
 * comes while the service is still registered, so a listener may still use the reference.
 */
class US_Framework_EXPORT ServiceEvent {
  public:
    enum Type : std::uint32_t {
        SERVICE_REGISTERED = 0x00000001,
        SERVICE_MODIFIED = 0x00000002,
        SERVICE_UNREGISTERING = 0x00000004,
        SERVICE_MODIFIED_ENDMATCH = 0x00000008
    };

    /// An invalid event.
    ServiceEvent();
    ServiceEvent(Type type, const ServiceReferenceBase& reference);

    explicit operator bool() const;

    ServiceReferenceU GetServiceReference() const;

    template <class S>
    ServiceReference<S> GetServiceReference() const {
        return GetServiceReference();
    }

    Type GetType() const;

  private:
    Type type;
    ServiceReferenceU reference;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const ServiceEvent::Type& type);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEEVENT_H
