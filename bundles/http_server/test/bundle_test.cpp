// The built bundle as the connector meets it: installed into a framework, its components
// created by the component runtime, serving through its own links.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <Poco/Exception.h>

#include <cppmicroservices/Bundle.h>

#include "TestSupport.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace connector::http::server::test {
namespace {

class InstalledBundle : public testing::FrameworkTest {
  protected:
    InstalledBundle() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        for (auto& bundle : install(HTTP_SERVER_BUNDLE_PATH)) {
            EXPECT_EQ(bundle.GetSymbolicName(), "com_velarion_connectorhttpserver");
        }
        const auto reference = context.GetServiceReference<HttpServer>();
        ASSERT_TRUE(reference);
        server = context.GetService(reference);
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        if (handler) {
            handler.Unregister();
        }
        server.reset();
        FrameworkTest::TearDown();
    }

    // A loopback profile through the bundle's own links.
    static ConnectionProfile loopbackProfile(const std::string& name) {
        ConnectionProfile profile;
        profile.name = name;
        profile.filterChain =
            Address("connector/http/contextRootFilter", "connector/http/originWhitelistFilter",
                    "connector/http/router");
        profile.interfaceMode = InterfaceMode::loopback;
        return profile;
    }

    std::shared_ptr<HttpServer> server;
    cppmicroservices::ServiceRegistration<RequestHandler> handler;
};

TEST_F(InstalledBundle, RegistersTheServerAndItsLinks) {
    std::set<std::string> links;
    for (const auto& reference : context.GetServiceReferences<RequestFilter>()) {
        links.insert(reference.GetProperty(kFilterNameProperty).ToStringNoExcept());
    }
    EXPECT_EQ(links, (std::set<std::string>{
                         "connector/http/contextRootFilter", "connector/http/httpWhitelistFilter",
                         "connector/http/originWhitelistFilter", "connector/http/router"}));
    // The context root comes from the connector's provider: no plug-in listens for changes.
    EXPECT_FALSE(context.GetServiceReference<lifecycle::ExtendedLifecyclePlugin>());
}

// The root filter serves under the root of the provider the connector registers, and under
// none once it is gone.
TEST_F(InstalledBundle, ServesUnderTheProvidersContextRoot) {
    handler = context.RegisterService<RequestHandler>(
        textHandler("hello"), {{kHandlerPathProperty, std::string("/hello")}});
    const auto provider = std::make_shared<FakeContextRootProvider>("/app");
    auto registration = context.RegisterService<ContextRootProvider>(provider);
    server->createProfile(loopbackProfile("rooted"));
    const std::uint16_t port = server->startProfile("rooted").endpoints.front().port;

    EXPECT_EQ(request(port, "GET", "/app/hello").status, 200);
    EXPECT_EQ(request(port, "GET", "/hello").status, 404);
    provider->set("/next");
    EXPECT_EQ(request(port, "GET", "/next/hello").status, 200) << "a change needs no notice";
    registration.Unregister();
    EXPECT_EQ(request(port, "GET", "/hello").status, 200);
    EXPECT_EQ(request(port, "GET", "/next/hello").status, 404);
    server->destroyProfile("rooted");
}

TEST_F(InstalledBundle, ServesAHandlerThroughItsOwnChain) {
    handler = context.RegisterService<RequestHandler>(
        textHandler("hello"), {{kHandlerPathProperty, std::string("/hello")}});
    const ConnectionProfile profile = loopbackProfile("container");
    server->createProfile(profile);
    const auto started = server->startProfile("container");
    ASSERT_EQ(started.endpoints.size(), 1u);
    const std::uint16_t port = started.endpoints.front().port;

    const Reply hello = request(port, "GET", "/hello/x");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello");
    EXPECT_EQ(request(port, "GET", "/other").status, 404);
    EXPECT_EQ(request(port, "GET", "/hello", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(request(port, "GET", "/hello", {{"Origin", "http://evil.example"}}).status, 403);

    // A chain naming a link that nobody provides fails closed.
    ConnectionProfile broken = profile;
    broken.name = "broken";
    broken.filterChain =
        Address("connector/http/contextRootFilter", "connector/v1/nobody", "connector/http/router");
    server->createProfile(broken);
    const std::uint16_t brokenPort = server->startProfile("broken").endpoints.front().port;
    EXPECT_EQ(request(brokenPort, "GET", "/hello").status, 503);

    server->destroyProfile("container");
    server->destroyProfile("broken");
}

TEST_F(InstalledBundle, StoppingTheBundleClosesItsListeners) {
    ConnectionProfile profile;
    profile.name = "stopped";
    profile.filterChain = Address("connector/http/contextRootFilter",
                                  "connector/http/originWhitelistFilter", "connector/http/router");
    server->createProfile(profile);
    const std::uint16_t port = server->startProfile("stopped").endpoints.front().port;
    EXPECT_EQ(request(port, "GET", "/").status, 404);

    server.reset();
    for (auto& bundle : context.GetBundles()) {
        if (bundle.GetSymbolicName() == "com_velarion_connectorhttpserver") {
            bundle.Stop();
        }
    }
    EXPECT_FALSE(context.GetServiceReference<HttpServer>());
    EXPECT_THROW(request(port, "GET", "/"), Poco::Exception);
}

}  // namespace
}  // namespace connector::http::server::test
