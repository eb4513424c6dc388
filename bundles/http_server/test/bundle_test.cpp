// The built bundle as the connector meets it: installed into a framework, its components
// created by the component runtime, serving through its own links.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <Poco/Exception.h>

#include <cppmicroservices/Bundle.h>

#include "TestSupport.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace connector::http::server::test {
namespace {

// Drives the bundle through the framework and over real sockets. SetUp installs it and fetches its
// HttpServer service; the tests create and start profiles on that service and send requests to the
// port that the started endpoint reports. The statuses show whether the links named in a profile's
// chain were found and in what way they answered. TearDown withdraws the handler first, then lets
// go of the server, and only then ends the framework.
class InstalledBundle : public testing::FrameworkTest {
  protected:
    InstalledBundle() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        for (auto& bundle : install(HTTP_SERVER_BUNDLE_PATH)) {
            // The stopping test looks the bundle up by this name and would stop nothing if the
            // name differed.
            EXPECT_EQ(bundle.GetSymbolicName(), "com_velarion_connectorhttpserver");
        }
        const auto reference = context.GetServiceReference<HttpServer>();
        ASSERT_TRUE(reference);
        server = context.GetService(reference);
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        // Only the handler test fills this in. An empty registration is false here, and
        // unregistering it would throw.
        if (handler) {
            handler.Unregister();
        }
        server.reset();
        FrameworkTest::TearDown();
    }

    std::shared_ptr<HttpServer> server;
    cppmicroservices::ServiceRegistration<RequestHandler> handler;
};

TEST_F(InstalledBundle, RegistersTheServerAndItsLinks) {
    std::set<std::string> links;
    for (const auto& reference : context.GetServiceReferences<RequestFilter>()) {
        links.insert(reference.GetProperty(kFilterNameProperty).ToStringNoExcept());
    }
    // Comparing whole sets fails on an extra link as well as on a missing one.
    EXPECT_EQ(links, (std::set<std::string>{
                         "connector/http/contextRootFilter", "connector/http/httpWhitelistFilter",
                         "connector/http/originWhitelistFilter", "connector/http/router"}));
    EXPECT_TRUE(context.GetServiceReference<lifecycle::ExtendedLifecyclePlugin>());
}

TEST_F(InstalledBundle, ServesAHandlerThroughItsOwnChain) {
    handler = context.RegisterService<RequestHandler>(
        textHandler("hello"), {{kHandlerPathProperty, std::string("/hello")}});
    ConnectionProfile profile;
    profile.name = "container";
    profile.filterChain = Address("connector/http/contextRootFilter",
                                  "connector/http/originWhitelistFilter", "connector/http/router");
    profile.interfaceMode = InterfaceMode::loopback;
    server->createProfile(profile);
    const auto started = server->startProfile("container");
    ASSERT_EQ(started.endpoints.size(), 1u);
    const std::uint16_t port = started.endpoints.front().port;

    // The handler is registered at /hello and still gets /hello/x, so its path covers what lies
    // below it. /other has no handler and ends in 404.
    const Reply hello = request(port, "GET", "/hello/x");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello");
    EXPECT_EQ(request(port, "GET", "/other").status, 404);
    // The path has a handler, so a 403 can only come from a link that looks at Host or Origin
    // before the handler answers.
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
    // A 404 is enough here: it proves that the port is being served, so the exception expected
    // from the same request after the stop means that the listener is gone.
    EXPECT_EQ(request(port, "GET", "/").status, 404);

    // The test's own hold on the service is dropped before its bundle stops.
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
