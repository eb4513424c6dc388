#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/http/ContextRootProvider.hpp"
#include "support/FakeContainer.hpp"
#include "support/NetworkFixture.hpp"

namespace connector::test {
namespace {

// A server that notes, at each profile it is given or asked to drop, whether the connector's
// context root could be had then.
class WatchingServer : public FakeHttpServer {
  public:
    explicit WatchingServer(cppmicroservices::BundleContext context)
        : context_(std::move(context)) {}

    http::ConnectionProfile createProfile(const http::ConnectionProfile& profile) override {
        seen.push_back("create " + profile.name + " " + root());
        return FakeHttpServer::createProfile(profile);
    }
    void destroyProfile(const std::string& name) override {
        seen.push_back("destroy " + name + " " + root());
        FakeHttpServer::destroyProfile(name);
    }

    std::vector<std::string> seen;

  private:
    std::string root() {
        const auto reference = context_.GetServiceReference<http::ContextRootProvider>();
        return reference ? "'" + context_.GetService(reference)->contextRoot() + "'" : "none";
    }
    cppmicroservices::BundleContext context_;
};

class ContextRootProvider : public NetworkFixture {
  protected:
    void SetUp() override {
        NetworkFixture::SetUp();
        environment.set("QX_CERTFILE", "/certs/my.pem");
        environment.set("QX_CONNECTOR_CONTEXT_ROOT", "app/");
        watching = std::make_shared<WatchingServer>(context);
        registerService<http::HttpServer>(watching);
        makeConnector();
        containers.installOn(*connector);
    }

    // The registered provider's answer, or "none".
    std::string published() {
        const auto reference = context.GetServiceReference<http::ContextRootProvider>();
        return reference ? context.GetService(reference)->contextRoot() : "none";
    }

    void start() {
        auto started = connector->startAsync();
        ASSERT_EQ(failureOf(started), "");
    }
    void stop() {
        auto stopped = connector->shutdown();
        ASSERT_EQ(failureOf(stopped), "");
    }

    FakeContainerFactory containers;
    std::shared_ptr<WatchingServer> watching;
};

TEST_F(ContextRootProvider, IsThereExactlyWhileTheServerHoldsProfiles) {
    EXPECT_EQ(published(), "none") << "before the first start";
    start();
    stop();
    EXPECT_EQ(published(), "none") << "after the stop";
    // Activation drops a profile of the same name before it creates one.
    const std::vector<std::string> expected = {"destroy loopbackHttps '/app'",
                                               "create loopbackHttps '/app'",
                                               "destroy loopbackHttps '/app'"};
    EXPECT_EQ(watching->seen, expected);
}

TEST_F(ContextRootProvider, AnswersEveryChangeOfTheStoreAtOnce) {
    start();
    EXPECT_EQ(published(), "/app");
    connector->setConfig("contextRoot", std::u16string(u"/x/y/"));
    EXPECT_EQ(published(), "/x/y");
    EXPECT_THROW(connector->setConfig("contextRoot", std::u16string(u"/a b")),
                 std::invalid_argument);
    EXPECT_EQ(published(), "/x/y") << "a refused root changes nothing";
    connector->setConfig("contextRoot", std::u16string(u"/"));
    EXPECT_EQ(published(), "");
}

TEST_F(ContextRootProvider, TheNextStartAnswersTheEnvironmentsRootAgain) {
    start();
    connector->setConfig("contextRoot", std::u16string(u"/x"));
    stop();
    start();
    EXPECT_EQ(published(), "/app");
}

}  // namespace
}  // namespace connector::test
