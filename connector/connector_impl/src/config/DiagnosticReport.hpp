#pragma once

// What the connector writes about itself: the environment dump and the detailed report.

#include <optional>
#include <string>

#include "connector/ConfigTypes.hpp"

namespace connector::detail {

// One record per connector environment variable, after a heading; "not set" for absent ones.
void logEnvironment();

// "    key=value\n" per entry in the map's order; a withheld setting's line has no value.
std::string renderConfigurationLines(const ConfigMap& config);

// The report text: the plug-ins' debug text, the configuration lines and the container's
// description of its services, or a note that there is no container.
std::string composeDiagnosticReport(const std::string& debugText, const ConfigMap& config,
                                    const std::optional<std::string>& microServicesText);

}  // namespace connector::detail
