#ifndef CPPMICROSERVICES_LISTENERFUNCTORS_H
#define CPPMICROSERVICES_LISTENERFUNCTORS_H

#include "cppmicroservices/FrameworkExport.h"

#include <functional>

namespace cppmicroservices {

class ServiceEvent;

/// Called with every service event whose service matches the listener's filter.
using ServiceListener = std::function<void(const ServiceEvent&)>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_LISTENERFUNCTORS_H
