#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector/http/HttpServer.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/security/v1/NonceService.hpp"

namespace example {

// Stands in for the HTTP server bundle: every started profile "listens" on its port.
class DemoHttpServer : public connector::http::HttpServer {
  public:
    std::vector<connector::http::InterfaceRecord> getInterfaces(bool includeAll) override;
    std::vector<connector::http::ConnectionProfile> getProfiles() override;
    connector::http::ConnectionProfile getProfile(const std::string& name) override;
    connector::http::ConnectionProfile createProfile(
        const connector::http::ConnectionProfile& profile) override;
    void destroyProfile(const std::string& name) override;
    connector::http::ConnectionProfile startProfile(const std::string& name) override;

  private:
    std::mutex mutex_;
    std::map<std::string, connector::http::ConnectionProfile> profiles_;
};

// Stands in for the nonce bundle: appends a counter as the nonce.
class DemoNonceService : public connector::security::v1::NonceService {
  public:
    connector::Future<std::string> generateNonce() override;
    connector::Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                              std::uint16_t securePort, bool flag) override;

  private:
    std::mutex mutex_;
    unsigned counter_ = 0;
};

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
