// The context root as request threads read it from the connector: once, then again only after
// a change is announced.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "chain/ContextRoot.hpp"
#include "chain/Filters.hpp"
#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"

namespace connector::http::server::test {
namespace {

// Answers getConfig("contextRoot") and counts the reads; nothing else is called.
class RootConnector : public ConnectorApi {
  public:
    std::u16string root;
    std::atomic<int> reads{0};

    ConfigValue getConfig(const std::string& key) override {
        ++reads;
        if (key != "contextRoot") {
            throw std::invalid_argument(key);
        }
        return root;
    }

    Future<void> startAsync() override { return makeReadyFuture(); }
    void ensureServiceOn() override {}
    Future<void> ensureServiceOnAsync() override { return makeReadyFuture(); }
    Future<void> waitForRunning() override { return makeReadyFuture(); }
    ConnectorState getState() override { return ConnectorState::Running; }
    bool isRunning() override { return true; }
    HostInfo getHostInfo() override { return {}; }
    std::string getHostName() override { return {}; }
    std::u16string getUrl(const std::u16string& u) override { return u; }
    std::string getUrl(const std::string& u) override { return u; }
    std::u16string getUrlWithoutNonce(const std::u16string& u) override { return u; }
    std::string getUrlWithoutNonce(const std::string& u) override { return u; }
    std::u16string applyNonce(const std::u16string& u, bool) override { return u; }
    std::string applyNonce(const std::string& u, bool) override { return u; }
    std::string generateNonce() override { return {}; }
    void setConfig(const std::string&, ConfigValue) override {}
    ConfigMap getAllConfig() override { return {}; }
    std::string addStaticContentOnPath(const std::string&, const std::u16string&, bool, bool,
                                       bool) override {
        return {};
    }
    std::string addStaticContentOnPath(const std::string&, const std::u16string&) override {
        return {};
    }
    Future<void> startConnectionProfile(const std::string&) override { return makeReadyFuture(); }
    Future<void> stopConnectionProfile(const std::string&) override { return makeReadyFuture(); }
    bool isConnectionProfileRunning(const std::string&) override { return false; }
    void setDeploymentSelection(const DeploymentSelection&) override {}
    Future<void> flushWorkQueue() override { return makeReadyFuture(); }
    Future<void> shutdown() override { return makeReadyFuture(); }
};

class RootFactory : public detail::ConnectorFactory {
  public:
    std::shared_ptr<RootConnector> connector = std::make_shared<RootConnector>();
    bool shutDown = false;

    std::shared_ptr<ConnectorApi> getConnector() override {
        if (shutDown) {
            throw std::runtime_error("Connector has been shutdown and can no longer be used.");
        }
        return connector;
    }
    void startShutdown() override {}
    void shutdownOrLeak(std::uint32_t) override {}
    void clearShutdown() override {}
    void leakConnector() override {}
};

class ContextRoot : public testing::FrameworkTest {
  protected:
    ContextRoot() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        factory->connector->root = u"/app";
        registration = context.RegisterService<detail::ConnectorFactory>(factory);
        contextRootSource().invalidate();
    }
    void TearDown() override {
        registration.Unregister();
        contextRootSource().invalidate();
        FrameworkTest::TearDown();
    }

    std::shared_ptr<RootFactory> factory = std::make_shared<RootFactory>();
    cppmicroservices::ServiceRegistration<detail::ConnectorFactory> registration;
    ContextRootWatcher watcher;
};

TEST_F(ContextRoot, IsReadOnceAndAgainAfterAnAnnouncedChange) {
    EXPECT_EQ(contextRootSource().get(), "/app");
    EXPECT_EQ(contextRootSource().get(), "/app");
    EXPECT_EQ(factory->connector->reads, 1);

    factory->connector->root = u"/other";
    watcher.connectorConfigurationChanging("port");
    EXPECT_EQ(contextRootSource().get(), "/app") << "another key changes nothing";
    watcher.connectorConfigurationChanging("contextRoot");
    EXPECT_EQ(contextRootSource().get(), "/other");
    EXPECT_EQ(factory->connector->reads, 2);

    factory->connector->root = u"";
    EXPECT_TRUE(watcher.preConnectorStarting().valid());
    EXPECT_EQ(contextRootSource().get(), "") << "a new start reads it again";
}

TEST_F(ContextRoot, AConnectorThatIsGoneLeavesTheLastRoot) {
    EXPECT_EQ(contextRootSource().get(), "/app");
    factory->shutDown = true;
    watcher.connectorConfigurationChanging("contextRoot");
    EXPECT_EQ(contextRootSource().get(), "/app");
}

TEST_F(ContextRoot, TheFilterStripsTheConnectorsRoot) {
    ContextRootFilter filter;
    HttpRequest request;
    request.path = "/app/page.html";
    HttpResponse response;
    EXPECT_EQ(filter.filter(request, response), FilterResult::proceed);
    EXPECT_EQ(request.path, "/page.html");
    EXPECT_EQ(request.contextRoot, "/app");
}

// A root that no URL carries raw (a connector of another build may hold one) is said once per
// read, and nothing is served under it, not even at its decoded path.
TEST_F(ContextRoot, ARootThatAUrlPathCannotCarryIsLoggedAndServesNothing) {
    factory->connector->root = u"/has space";
    connector::testing::LogCapture logs;
    ContextRootFilter filter;
    for (const char* path : {"/has space/page.html", "/has%20space/page.html", "/page.html"}) {
        SCOPED_TRACE(path);
        HttpRequest request;
        request.path = path;
        HttpResponse response;
        EXPECT_EQ(filter.filter(request, response), FilterResult::respond);
        EXPECT_EQ(response.status, 404);
    }
    EXPECT_EQ(
        logs.messages("connector::http", 256),
        std::vector<std::string>{"Context root '/has space' holds a character outside "
                                 "[A-Za-z0-9-._~!$&'()*+,;=:@/]: nothing is served under it"});
}

TEST(ContextRootAlone, IsEmptyWithoutAConnector) {
    contextRootSource().invalidate();
    EXPECT_EQ(contextRootSource().get(), "");
}

}  // namespace
}  // namespace connector::http::server::test
