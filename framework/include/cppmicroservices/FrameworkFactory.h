/*
 * Makes framework instances from a configuration given as a hash map, as an ordered map or not at
 * all. The factory has no data members of its own. Framework is only declared here, so code that
 * calls NewFramework must also include Framework.h.
 */
#ifndef CPPMICROSERVICES_FRAMEWORKFACTORY_H
#define CPPMICROSERVICES_FRAMEWORKFACTORY_H

#include "cppmicroservices/Any.h"
#include "cppmicroservices/FrameworkConfig.h"

#include <map>
#include <ostream>
#include <string>
#include <unordered_map>

namespace cppmicroservices {

class Framework;

using FrameworkConfiguration = std::unordered_map<std::string, Any>;

class US_Framework_EXPORT FrameworkFactory {
  public:
    /// A new framework; diagnostics go to logger (std::cerr when null).
    Framework NewFramework(const FrameworkConfiguration& configuration,
                           std::ostream* logger = nullptr);
    Framework NewFramework();
    Framework NewFramework(const std::map<std::string, Any>& configuration,
                           std::ostream* logger = nullptr);
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORKFACTORY_H
