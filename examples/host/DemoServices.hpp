#pragma once

#include <string>

#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"

namespace example {

// A lifecycle plug-in that tells on the console when the connector starts and stops.
class DemoPlugin : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override;
    void connectorConfigurationChanging(const std::string& key) override;
    connector::Future<void> preConnectorStarting() override;
    connector::Future<void> connectorStarting() override;
    connector::Future<void> postConnectorStarting() override;
    connector::Future<void> preConnectorStopping() override;
    connector::Future<void> connectorStopping() override;
    std::string getDebugInfo() override;
};

}  // namespace example
