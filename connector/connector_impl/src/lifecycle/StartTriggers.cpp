/*
 * Decides whether a plug-in takes part in a lifecycle, from its use by other bundles and the
 * trigger list in its service properties. The list is read afresh on each check and nothing is
 * cached. An empty list counts as no restriction, so a property of the wrong shape widens the
 * selection rather than narrowing it.
 */
#include "lifecycle/StartTriggers.hpp"

#include <algorithm>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/ServiceReference.h>

#include "platform/Logging.hpp"

namespace connector::lifecycle {

namespace {

// Never destroyed: selection may still run on a leaked connector's worker at exit.
foundation::log::basic_diagnostic_logger& selectionLog() {
    static auto& logger = *new foundation::log::basic_diagnostic_logger("connector::lifecycle");
    return logger;
}

}  // namespace

std::vector<std::string> getStartTriggers(
    const ::cppmicroservices::ServiceReferenceBase& reference) {
    if (!reference) {
        return {};
    }
    const ::cppmicroservices::Any qx = reference.GetProperty("qx");
    const auto* settings = ::cppmicroservices::any_cast<::cppmicroservices::AnyMap>(&qx);
    if (settings == nullptr) {
        return {};
    }
    // The default argument makes a missing key come back as an empty Any, which the cast below
    // turns into null.
    const ::cppmicroservices::Any lifecycles = settings->AtCompoundKey(
        "embeddedConnector.startTriggers.lifecycles", ::cppmicroservices::Any());
    const auto* list =
        ::cppmicroservices::any_cast<std::vector<::cppmicroservices::Any>>(&lifecycles);
    if (list == nullptr) {
        return {};
    }
    std::vector<std::string> triggers;
    triggers.reserve(list->size());
    for (const auto& element : *list) {
        // An element that is not a string is converted to text and keeps its place rather than
        // voiding the list.
        triggers.push_back(element.ToStringNoExcept());
    }
    return triggers;
}

bool isPluginSelected(const std::string& lifecycle,
                      const ::cppmicroservices::ServiceReferenceBase& reference, bool logProgress) {
    // Use is checked before the triggers. A plug-in naming only "connectorStarting" is skipped for
    // "preConnectorStarting", but once called and kept in use it is also called for
    // "postConnectorStarting".
    if (!reference.GetUsingBundles().empty()) {
        return true;
    }
    const auto triggers = getStartTriggers(reference);
    if (triggers.empty() ||
        std::find(triggers.begin(), triggers.end(), lifecycle) != triggers.end()) {
        return true;
    }
    if (logProgress) {
        FOUNDATION_LOG(selectionLog(), detail::severity::progress)
            << "Skipping plugin " << reference.GetProperty("service.name").ToStringNoExcept()
            << " for lifecycle " << lifecycle;
    }
    return false;
}

}  // namespace connector::lifecycle
