#pragma once

// The configuration as the process environment sets it, and the default deployment selection.

#include "config/Settings.hpp"
#include "connector/ConfigTypes.hpp"

namespace connector::detail {

// All fourteen keys: each setting's default, overridden by its variable when that is set (an
// empty value included), row by row in the table's order. Reads every variable first, then
// writes the environment dump. A port variable that is not a number throws
// std::invalid_argument "invalid stoi argument", one outside 0..65535 std::out_of_range
// "stoi argument out of range"; either is logged first, with the variable and its value. A
// context root holding a character that a URL path cannot carry raw is logged (severity 256)
// and left empty, as an invalid API key is.
ConfigMap buildConfigFromEnvironment();

// environment=desktop, profile=nimbex, application=nimbex, each with the flag clear.
DeploymentSelection buildDefaultDeploymentSelection();

}  // namespace connector::detail
