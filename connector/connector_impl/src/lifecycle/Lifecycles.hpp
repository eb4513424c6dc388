#pragma once

#include <string>

namespace connector::lifecycle::dispatch {

// One entry point per lifecycle, with the lifecycle's own flags. `filter` empty calls every
// selected plug-in; otherwise only the one whose dynamic type name equals it.

// Synchronous, on the calling thread.
void connectorInitializing(const std::string& filter = {});
void connectorConfigurationChanging(const std::string& key, const std::string& filter = {});
void connectorTerminating(const std::string& filter = {});
// Each plug-in's non-empty answer followed by a line feed, in calling order.
std::string getDebugInfo(const std::string& filter = {});

// Asynchronous: return once every plug-in future has completed. The three starting lifecycles
// rethrow a plug-in failure; the others only log it.
void preConnectorStarting(const std::string& filter = {});
void connectorStarting(const std::string& filter = {});
void postConnectorStarting(const std::string& filter = {});
void connectorStarted(const std::string& filter = {});
void preConnectorStopping(const std::string& filter = {});
void connectorStopping(const std::string& filter = {});

}  // namespace connector::lifecycle::dispatch
