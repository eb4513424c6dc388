#pragma once

#include <string>

#include "connector/Future.hpp"

namespace connector::lifecycle {

// A plug-in told at every point of the connector's life. The asynchronous operations may run
// concurrently with the other plug-ins of the same lifecycle; the connector waits for all of
// them. Every operation may throw.
class ExtendedLifecyclePlugin {
  public:
    virtual ~ExtendedLifecyclePlugin();

    virtual void connectorInitializing() = 0;
    virtual void connectorTerminating() = 0;
    virtual void connectorConfigurationChanging(const std::string& key) = 0;
    virtual Future<void> preConnectorStarting() = 0;
    virtual Future<void> connectorStarting() = 0;
    virtual Future<void> postConnectorStarting() = 0;
    virtual Future<void> preConnectorStopping() = 0;
    virtual Future<void> connectorStopping() = 0;
    virtual std::string getDebugInfo() = 0;
    // Not sent by this connector.
    virtual Future<void> postConnectorStopping() { return makeReadyFuture(); }
};

}  // namespace connector::lifecycle
