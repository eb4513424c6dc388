#include "config/DiagnosticReport.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "config/ConfigValues.hpp"
#include "config/Settings.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

// The dumped variables in the dump's order: the start work's switch, then the settings' by
// their dump lines.
std::vector<const char*> dumpedVariables() {
    std::vector<const Setting*> dumped;
    for (const Setting& setting : settings()) {
        if (setting.dumpLine > 0) {
            dumped.push_back(&setting);
        }
    }
    std::sort(dumped.begin(), dumped.end(),
              [](const Setting* a, const Setting* b) { return a->dumpLine < b->dumpLine; });
    std::vector<const char*> names = {env::loadAllServices};
    for (const Setting* setting : dumped) {
        names.push_back(setting->variable);
    }
    return names;
}

}  // namespace

void logEnvironment() {
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Connector Environment Variables ================================";
    static const std::vector<const char*> names = dumpedVariables();
    for (const char* name : names) {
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
        const Setting* setting = findSetting(key);
        if (setting == nullptr || setting->shown == Shown::value) {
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
