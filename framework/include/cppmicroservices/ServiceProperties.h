#ifndef CPPMICROSERVICES_SERVICEPROPERTIES_H
#define CPPMICROSERVICES_SERVICEPROPERTIES_H

#include "cppmicroservices/Any.h"
#include "cppmicroservices/AnyMap.h"

namespace cppmicroservices {

/// Service properties: a hash map with case-insensitive keys.
using ServiceProperties = any_map::unordered_any_cimap;

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEPROPERTIES_H
