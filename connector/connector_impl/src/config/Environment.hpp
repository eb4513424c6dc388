#pragma once

// The configuration as the process environment sets it, and the default deployment selection.

#include "config/DiagnosticReport.hpp"
#include "connector/ConfigTypes.hpp"

namespace connector::detail {

// The environment variables of the connector.
namespace env {
inline constexpr char restNimbexEnabled[] = "QX_CONNECTOR_REST_NIMBEX_ENABLED";
inline constexpr char reusePort[] = "QX_CONNECTOR_REUSE_PORT";
inline constexpr char port[] = "QX_CONNECTOR_PORT";
inline constexpr char securePort[] = "QX_CONNECTOR_SECURE_PORT";
inline constexpr char bundleList[] = "QX_CONNECTOR_BUNDLELIST";
inline constexpr char connectionProfiles[] = "QX_CONNECTOR_CONNECTION_PROFILES";
inline constexpr char contextRoot[] = "QX_CONNECTOR_CONTEXT_ROOT";
inline constexpr char apiKey[] = "QXAPIKEY";
inline constexpr char certFile[] = "QX_CERTFILE";
inline constexpr char pkeyFile[] = "QX_PKEYFILE";
// Read by the start work, listed in the environment dump all the same.
inline constexpr char loadAllServices[] = "QX_CONNECTOR_LOAD_ALL_SERVICES";
}  // namespace env

// All fourteen keys: the defaults, overridden by every variable that is set (an empty value
// included). Writes the environment dump first. A port variable that is not a number throws
// std::invalid_argument "invalid stoi argument", one outside 0..65535 std::out_of_range
// "stoi argument out of range"; either is logged first, with the variable and its value. A
// context root holding a character that a URL path cannot carry raw is logged (severity 256)
// and left empty, as an invalid API key is.
ConfigMap buildConfigFromEnvironment();

// environment=desktop, profile=nimbex, application=nimbex, each with the flag clear.
DeploymentSelection buildDefaultDeploymentSelection();

}  // namespace connector::detail
