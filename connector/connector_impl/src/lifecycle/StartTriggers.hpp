#pragma once

#include <string>
#include <vector>

namespace cppmicroservices {
class ServiceReferenceBase;
}

namespace connector::lifecycle {

// The lifecycles named in the plug-in's service property
// "qx" -> embeddedConnector.startTriggers.lifecycles; empty when absent or malformed.
std::vector<std::string> getStartTriggers(
    const ::cppmicroservices::ServiceReferenceBase& reference);

// Whether the dispatch calls this plug-in for `lifecycle`: a plug-in already in use, or one
// without triggers, takes part in every lifecycle; any other only in those it names.
bool isPluginSelected(const std::string& lifecycle,
                      const ::cppmicroservices::ServiceReferenceBase& reference, bool logProgress);

}  // namespace connector::lifecycle
