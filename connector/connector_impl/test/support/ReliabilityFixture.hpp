#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServicesFixture.hpp"

namespace connector::test {

// How long any one future may take before the test calls it lost. Generous: it only turns a
// hang into a failure, it measures nothing.
inline constexpr std::chrono::seconds settleBound{120};

// Whether `future` completes within the bound.
template <class T>
bool settles(Future<T>& future) {
    return future.waitFor(settleBound);
}

// A future's outcome once it settles: "" for a value, else the failure text; "pending" when it
// never settles.
inline std::string outcomeOf(Future<void>& future) {
    return settles(future) ? failureOf(future) : "pending";
}

// Once a fault is gone: a shutdown ends in Stopped and a new start in Running.
inline void expectShutdownThenRunning(ConnectorApi& connector) {
    auto stopped = connector.shutdown();
    ASSERT_EQ(outcomeOf(stopped), "");
    EXPECT_EQ(connector.getState(), ConnectorState::Stopped);
    auto restarted = connector.startAsync();
    ASSERT_EQ(outcomeOf(restarted), "");
    EXPECT_EQ(connector.getState(), ConnectorState::Running);
}

// The services fixture with every sibling the connector talks to: the HTTP server reporting one
// running secure listener for the default profile, a nonce service that adds a query, and the
// static content service. Members are public so that table rows can reach them.
class ReliabilityFixture : public ServicesFixture {
  public:
    static constexpr std::uint16_t securePort = 31515;

    void SetUp() override {
        ServicesFixture::SetUp();
        // The default profile is secure; its certificate goes where test runs keep their files.
        environment.set("QX_UNITTEST_LOG_DIR", ::testing::TempDir());
        addServer();
        http::ProfileEndpoint record;
        record.name = "loopbackHttps";
        record.scheme = http::Scheme::https;
        record.address = "127.0.0.1";
        record.port = securePort;
        record.url = "https://127.0.0.1:" + std::to_string(securePort) + "/";
        record.state = http::kEndpointRunning;
        server->setEndpoints("loopbackHttps", {record});
        nonceRegistration = context.RegisterService<security::v1::NonceService>(nonces);
        registerService<http::StaticContentService>(staticContent);
    }

    // Starts and waits; the test stops at the first failure.
    void startCleanly() {
        auto starting = connector->startAsync();
        ASSERT_TRUE(settles(starting)) << "start did not complete";
        ASSERT_EQ(failureOf(starting), "");
        ASSERT_EQ(connector->getState(), ConnectorState::Running);
    }

    using ServicesFixture::connector;
    using ServicesFixture::containers;
    using ServicesFixture::environment;
    using ServicesFixture::framework;
    using ServicesFixture::logs;
    using ServicesFixture::plugin;
    using ServicesFixture::server;
    using ServicesFixture::started;

    std::shared_ptr<FakeNonceService> nonces = std::make_shared<FakeNonceService>(false);
    cppmicroservices::ServiceRegistration<security::v1::NonceService> nonceRegistration;
    std::shared_ptr<FakeStaticContentService> staticContent =
        std::make_shared<FakeStaticContentService>();
};

}  // namespace connector::test
