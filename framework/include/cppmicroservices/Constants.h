/*
 * Gives the framework and its bundles one spelling for the property keys and fixed values found on
 * bundles and services. The strings are inline variables, which needs C++17, so the header can be
 * included in many source files without duplicate definitions at link time.
 */
#ifndef CPPMICROSERVICES_CONSTANTS_H
#define CPPMICROSERVICES_CONSTANTS_H

#include <string>

namespace cppmicroservices {
namespace Constants {

// Well-known property keys and values.
inline const std::string SYSTEM_BUNDLE_LOCATION = "System Bundle";
inline const std::string SYSTEM_BUNDLE_SYMBOLICNAME = "system_bundle";
inline const std::string BUNDLE_SYMBOLICNAME = "bundle.symbolic_name";
inline const std::string BUNDLE_ACTIVATOR = "bundle.activator";
inline const std::string OBJECTCLASS = "objectclass";
inline const std::string SERVICE_ID = "service.id";
inline const std::string SERVICE_RANKING = "service.ranking";
inline const std::string SERVICE_SCOPE = "service.scope";
inline const std::string SCOPE_SINGLETON = "singleton";
inline const std::string SCOPE_BUNDLE = "bundle";
inline const std::string SCOPE_PROTOTYPE = "prototype";

}  // namespace Constants
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_CONSTANTS_H
