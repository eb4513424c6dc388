/*
 * Writes the connector's environment variables to the log and builds the text of its diagnostic
 * report. The two are independent: logEnvironment reads the process environment directly, while
 * composeDiagnosticReport works only on the texts and the map handed to it.
 */
#include "config/DiagnosticReport.hpp"

#include <cstdlib>

#include "config/ConfigStore.hpp"
#include "config/Environment.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

void logEnvironment() {
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Connector Environment Variables ================================";
    // The API key's variable, which the configuration build also reads, is not in this list, so
    // its value stays out of the dump.
    for (const char* name : {env::loadAllServices, env::bundleList, env::restNimbexEnabled,
                             env::reusePort, env::port, env::connectionProfiles, env::securePort,
                             env::contextRoot, env::certFile, env::pkeyFile}) {
        // Read when its record is due, not shared with the configuration build.
        const char* value = std::getenv(name);
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << name << " = " << (value != nullptr ? value : "not set");
    }
}

std::string renderConfigurationLines(const ConfigMap& config) {
    std::string lines;
    for (const auto& [key, value] : config) {
        lines += "    " + key + "=";
        if (key != config_keys::apiKey) {
            lines += configValueToString(value);
        }
        lines += "\n";
    }
    return lines;
}

std::string composeDiagnosticReport(const std::string& debugText, const ConfigMap& config,
                                    const std::optional<std::string>& microServicesText) {
    // The note appears only when the optional is absent; an empty text leaves the section blank.
    return debugText + "\nConfiguration: \n" + renderConfigurationLines(config) +
           "\nMicroServices: \n" +
           microServicesText.value_or("    No MicroServicesContainer service!");
}

}  // namespace connector::detail
