#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/http/HttpServer.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/lifecycle/LifecyclePlugin.hpp"

namespace {

namespace http = connector::http;

// A server with only the operations the connector calls.
class MinimalServer : public http::HttpServer {
  public:
    std::vector<http::InterfaceRecord> getInterfaces(bool) override { return {}; }
    std::vector<http::ConnectionProfile> getProfiles() override { return {}; }
    http::ConnectionProfile getProfile(const std::string&) override { return {}; }
    http::ConnectionProfile createProfile(const http::ConnectionProfile& p) override { return p; }
    void destroyProfile(const std::string&) override {}
    http::ConnectionProfile startProfile(const std::string&) override { return {}; }
};

TEST(HttpServerDefaults, EachUnimplementedSettingThrowsNamingItself) {
    MinimalServer server;
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"HttpServer::getServerName", [&] { server.getServerName(); }},
        {"HttpServer::getRequestTimeoutMs", [&] { server.getRequestTimeoutMs(); }},
        {"HttpServer::setRequestTimeoutMs", [&] { server.setRequestTimeoutMs(1000); }},
    };
    for (const auto& [name, call] : operations) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "answered instead of refusing";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), std::string(name) + " is not implemented by this server");
        }
    }
}

// Plug-ins with only the operations the connector sends.
class MinimalPlugin : public connector::lifecycle::LifecyclePlugin {
  public:
    connector::Future<void> connectorStarted() override { return connector::makeReadyFuture(); }
};

class MinimalExtendedPlugin : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override {}
    void connectorConfigurationChanging(const std::string&) override {}
    connector::Future<void> preConnectorStarting() override { return ready(); }
    connector::Future<void> connectorStarting() override { return ready(); }
    connector::Future<void> postConnectorStarting() override { return ready(); }
    connector::Future<void> preConnectorStopping() override { return ready(); }
    connector::Future<void> connectorStopping() override { return ready(); }
    std::string getDebugInfo() override { return {}; }

  private:
    static connector::Future<void> ready() { return connector::makeReadyFuture(); }
};

TEST(LifecyclePluginDefaults, EventsNeverSentAnswerReady) {
    MinimalPlugin plugin;
    auto stopped = plugin.connectorStopped();
    ASSERT_TRUE(stopped.waitFor(std::chrono::milliseconds(0)));
    EXPECT_NO_THROW(stopped.get());
    MinimalExtendedPlugin extended;
    auto postStopping = extended.postConnectorStopping();
    ASSERT_TRUE(postStopping.waitFor(std::chrono::milliseconds(0)));
    EXPECT_NO_THROW(postStopping.get());
}

TEST(ConnectionProfileConstants, NameTheRecordsValues) {
    const http::ProfileEndpoint record;
    EXPECT_EQ(record.state, http::kEndpointNotRunning);
    EXPECT_NE(http::kEndpointRunning, http::kEndpointNotRunning);
    EXPECT_EQ(record.flags, http::kNoEndpointFlags);
    const http::ConnectionProfile profile;
    EXPECT_EQ(profile.reserved, http::kProfileReserved);
    EXPECT_EQ(profile.port, http::kAnyPort);
    EXPECT_EQ(http::effectivePortAttempts(0), 1);
    EXPECT_EQ(http::effectivePortAttempts(1), 1);
    EXPECT_EQ(http::effectivePortAttempts(40), 40);
}

}  // namespace
