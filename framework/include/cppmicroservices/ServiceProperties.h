#ifndef CPPMICROSERVICES_SERVICEPROPERTIES_H
#define CPPMICROSERVICES_SERVICEPROPERTIES_H

#include "cppmicroservices/AnyMap.h"

namespace cppmicroservices {

/// Service properties as a bundle passes them. Keys that differ only in case are refused at
/// registration; the registry then looks keys up without regard to case.
using ServiceProperties = std::unordered_map<std::string, Any>;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEPROPERTIES_H
