#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConnectorImpl.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/ErrorText.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"
#include "lifecycle/PluginsInUse.hpp"
#include "support/FakePlugins.hpp"
#include "support/FakeServices.hpp"

namespace connector::test {

// Every variable the connector reads, unset for the test unless the test sets it.
inline const std::vector<std::string>& connectorVariables() {
    static const std::vector<std::string> names = {"QX_CONNECTOR_REST_NIMBEX_ENABLED",
                                                   "QX_CONNECTOR_REUSE_PORT",
                                                   "QX_CONNECTOR_PORT",
                                                   "QX_CONNECTOR_SECURE_PORT",
                                                   "QX_CONNECTOR_BUNDLELIST",
                                                   "QX_CONNECTOR_CONNECTION_PROFILES",
                                                   "QX_CONNECTOR_CONTEXT_ROOT",
                                                   "QXAPIKEY",
                                                   "QX_CERTFILE",
                                                   "QX_PKEYFILE",
                                                   "QX_CONNECTOR_LOAD_ALL_SERVICES",
                                                   "QX_CONNECTOR_FORCE_STARTUP_ERROR",
                                                   "QX_UNITTEST_LOG_DIR",
                                                   "CONNECTOR_DISABLE_PLACEHOLDER_SEP"};
    return names;
}

class CleanEnvironment {
  public:
    CleanEnvironment() {
        for (const auto& name : connectorVariables()) {
            guards_.push_back(std::make_unique<testing::EnvGuard>(name, std::nullopt));
        }
    }
    // Sets a variable for the rest of the test; restored with the others.
    void set(const std::string& name, const std::string& value) {
        guards_.push_back(std::make_unique<testing::EnvGuard>(name, value));
    }

  private:
    std::vector<std::unique_ptr<testing::EnvGuard>> guards_;
};

// A framework (the process's), a clean environment, captured logs, and a connector built on
// demand (after the test has set its environment).
class ConnectorFixture : public testing::FrameworkTest {
  protected:
    explicit ConnectorFixture(testing::FrameworkOptions options = {})
        : FrameworkTest(std::move(options.processFramework())) {}

    void TearDown() override {
        if (connector) {
            auto stopped = connector->shutdown();
            stopped.waitFor(std::chrono::seconds(30));
            connector.reset();
        }
        // Plug-ins the dispatch keeps in use belong to this test's framework.
        lifecycle::releasePluginsInUse();
        FrameworkTest::TearDown();
    }

    std::shared_ptr<ConnectorImpl> makeConnector() {
        connector = std::make_shared<ConnectorImpl>();
        return connector;
    }

    template <class Interface, class Impl>
    void registerService(const std::shared_ptr<Impl>& service,
                         const cppmicroservices::ServiceProperties& properties = {}) {
        context.RegisterService<Interface>(service, properties);
    }

    std::shared_ptr<RecordingPlugin> addPlugin(const std::string& name) {
        auto plugin = std::make_shared<RecordingPlugin>(name, &events);
        registerService<lifecycle::ExtendedLifecyclePlugin>(plugin);
        return plugin;
    }

    CleanEnvironment environment;
    testing::LogCapture logs;
    EventLog events;
    std::shared_ptr<ConnectorImpl> connector;
};

// The text of the exception a future holds ("" when it holds a value).
inline std::string failureOf(Future<void>& future) {
    return testing::errorOf([&] { future.get(); });
}

}  // namespace connector::test
