#pragma once

#include <ostream>
#include <string>

#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"

namespace example {

// A lifecycle plug-in that tells when the connector starts and stops, on `out` unless it is null.
class DemoPlugin : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    explicit DemoPlugin(std::ostream* out) : out_(out) {}
    void connectorInitializing() override {}
    void connectorTerminating() override;
    void connectorConfigurationChanging(const std::string& key) override;
    connector::Future<void> preConnectorStarting() override;
    connector::Future<void> connectorStarting() override;
    connector::Future<void> postConnectorStarting() override;
    connector::Future<void> preConnectorStopping() override;
    connector::Future<void> connectorStopping() override;
    std::string getDebugInfo() override;

  private:
    void tell(const char* notification);

    std::ostream* out_;
};

}  // namespace example
