/*
 * Ties each lifecycle name to the plug-in method it runs and to its flags for the dispatch
 * templates. Methods that return nothing or text run one after another through callLifecycle;
 * those that return a future go through callAsyncLifecycle, which waits for them all. The
 * templates match the name given here against the start triggers of a plug-in, so a changed string
 * changes which plug-ins are called.
 */
#include "lifecycle/Lifecycles.hpp"

#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/lifecycle/LifecyclePlugin.hpp"
#include "lifecycle/LifecycleDispatch.hpp"
#include "lifecycle/PluginsInUse.hpp"

namespace connector::lifecycle::dispatch {

namespace {

using Extended = ExtendedLifecyclePlugin;

// Serves the starting and stopping lifecycles of the extended plug-in type, which differ only in
// name, member pointer and `propagate`. The future returned by the member goes back to the
// dispatch, which waits on it.
template <class Operation>
void extendedAsync(const char* name, Operation operation, const std::string& filter,
                   bool propagate) {
    callAsyncLifecycle<Extended>(
        name, [operation](Extended& plugin) { return (plugin.*operation)(); }, filter, true,
        propagate);
}

}  // namespace

void connectorInitializing(const std::string& filter) {
    callLifecycle<Extended>(
        "connectorInitializing", [](Extended& plugin) { plugin.connectorInitializing(); }, filter,
        true);
}

void connectorConfigurationChanging(const std::string& key, const std::string& filter) {
    // Capturing `key` by reference is sound because callLifecycle makes all its calls before it
    // returns.
    callLifecycle<Extended>(
        "connectorConfigurationChanging",
        [&key](Extended& plugin) { plugin.connectorConfigurationChanging(key); }, filter, true);
}

void connectorTerminating(const std::string& filter) {
    // With progress logging off, callLifecycle also drops the record of a plug-in that throws, so
    // such a failure leaves no trace here.
    callLifecycle<Extended>(
        "connectorTerminating", [](Extended& plugin) { plugin.connectorTerminating(); }, filter,
        false);
    // The last lifecycle a plug-in hears of: it need not stay in use any longer.
    releasePluginsInUse();
}

std::string getDebugInfo(const std::string& filter) {
    std::string collected;
    callLifecycle<Extended>(
        "getDebugInfo",
        [&collected](Extended& plugin) {
            const std::string info = plugin.getDebugInfo();
            // Answers "a", "" and "b" give "a\nb\n". A plug-in that throws adds nothing, since its
            // text is appended only after its call has returned.
            if (!info.empty()) {
                collected += info;
                collected += '\n';
            }
        },
        filter, true);
    return collected;
}

void preConnectorStarting(const std::string& filter) {
    // With `propagate` set, a failed service discovery is rethrown as well, not just the failure
    // of a plug-in.
    extendedAsync("preConnectorStarting", &Extended::preConnectorStarting, filter, true);
}

void connectorStarting(const std::string& filter) {
    extendedAsync("connectorStarting", &Extended::connectorStarting, filter, true);
}

void postConnectorStarting(const std::string& filter) {
    extendedAsync("postConnectorStarting", &Extended::postConnectorStarting, filter, true);
}

void connectorStarted(const std::string& filter) {
    callAsyncLifecycle<LifecyclePlugin>(
        "connectorStarted", [](LifecyclePlugin& plugin) { return plugin.connectorStarted(); },
        filter, true, false);
}

void preConnectorStopping(const std::string& filter) {
    // Without `propagate`, even a failed service discovery is logged and swallowed, so the caller
    // carries on with stopping.
    extendedAsync("preConnectorStopping", &Extended::preConnectorStopping, filter, false);
}

void connectorStopping(const std::string& filter) {
    extendedAsync("connectorStopping", &Extended::connectorStopping, filter, false);
}

}  // namespace connector::lifecycle::dispatch
