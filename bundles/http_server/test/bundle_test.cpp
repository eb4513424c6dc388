// The built bundle as the connector meets it: installed into a framework, its components
// created by the component runtime, serving through its own links.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/Constants.h>

#include "TestSupport.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace connector::http::server::test {
namespace {

// Gives each test a framework with the bundle installed and its HttpServer service at hand. A test
// registers its handlers, links or provider in `context`, creates and starts a profile on
// `server`, and sends requests to the port that startProfile reports. Since routing is judged by
// the answers alone, a test sees registry changes just as a client would.
class InstalledBundle : public testing::FrameworkTest {
  protected:
    InstalledBundle() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        for (auto& bundle : install(HTTP_SERVER_BUNDLE_PATH)) {
            EXPECT_EQ(bundle.GetSymbolicName(), "com_velarion_connectorhttpserver");
        }
        // A failed ASSERT in SetUp makes the test framework skip the test's body but still run
        // TearDown, which therefore has to cope with an empty server and handler.
        const auto reference = context.GetServiceReference<HttpServer>();
        ASSERT_TRUE(reference);
        server = context.GetService(reference);
        ASSERT_TRUE(server);
    }
    // Releases in the reverse order of use: the handler's registration and the server reference go
    // while the framework still runs, and only then is the framework taken down.
    void TearDown() override {
        // Empty when a test registered no handler here, or cleared the member after unregistering
        // it; unregistering the same registration twice throws.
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
        // The order is the order of the chain, with the router last because it picks the handler.
        // httpWhitelistFilter is not part of it.
        profile.filterChain =
            Address("connector/http/contextRootFilter", "connector/http/originWhitelistFilter",
                    "connector/http/router");
        profile.interfaceMode = InterfaceMode::loopback;
        return profile;
    }

    std::shared_ptr<HttpServer> server;
    // Kept in the fixture rather than in the test, so that TearDown withdraws it even when a
    // failed ASSERT leaves the test early.
    cppmicroservices::ServiceRegistration<RequestHandler> handler;
};

TEST_F(InstalledBundle, RegistersTheServerAndItsLinks) {
    // A set makes the comparison independent of the order in which the registry lists the
    // services.
    std::set<std::string> links;
    for (const auto& reference : context.GetServiceReferences<RequestFilter>()) {
        // A filter registered without a name shows up as a difference between the sets instead of
        // ending the test with an exception.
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

    // The root is taken off before the handler is looked up: "/app/hello" reaches the handler
    // registered at "/hello", whereas "/hello" lies outside the root and gets 404.
    EXPECT_EQ(request(port, "GET", "/app/hello").status, 200);
    EXPECT_EQ(request(port, "GET", "/hello").status, 404);
    // Changes the provider object only and touches no registration, so the filter has to ask it
    // again to follow the new root.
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
    // Must stop the test here, because front() on an empty list is undefined.
    ASSERT_EQ(started.endpoints.size(), 1u);
    const std::uint16_t port = started.endpoints.front().port;

    // The handler's path is a prefix: "/hello/x" is served by the handler registered at "/hello".
    const Reply hello = request(port, "GET", "/hello/x");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello");
    EXPECT_EQ(request(port, "GET", "/other").status, 404);
    // The path would be served, as shown above, so the 403 here and on the next line can come only
    // from the foreign Host or Origin.
    EXPECT_EQ(request(port, "GET", "/hello", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(request(port, "GET", "/hello", {{"Origin", "http://evil.example"}}).status, 403);

    // A chain naming a link that nobody provides fails closed.
    ConnectionProfile broken = profile;
    // A second name is needed because the first profile is still running beside this one.
    broken.name = "broken";
    broken.filterChain =
        Address("connector/http/contextRootFilter", "connector/v1/nobody", "connector/http/router");
    server->createProfile(broken);
    // The missing link doesn't keep the profile from starting; it is each request that is refused
    // with 503.
    const std::uint16_t brokenPort = server->startProfile("broken").endpoints.front().port;
    EXPECT_EQ(request(brokenPort, "GET", "/hello").status, 503);

    server->destroyProfile("container");
    server->destroyProfile("broken");
}

// A link that comes and goes while requests run: each request meets the chain as it was at
// one moment, whole (served, or refused closed while the link is missing), and the last change
// is what the next request meets.
TEST_F(InstalledBundle, ALinkComingAndGoingWhileRequestsRunIsMetWhole) {
    handler = context.RegisterService<RequestHandler>(
        textHandler("hello"), {{kHandlerPathProperty, std::string("/hello")}});
    ConnectionProfile profile = loopbackProfile("changing");
    profile.filterChain = Address("connector/http/contextRootFilter", "test/changing",
                                  "connector/http/originWhitelistFilter", "connector/http/router");
    server->createProfile(profile);
    const std::uint16_t port = server->startProfile("changing").endpoints.front().port;
    EXPECT_EQ(request(port, "GET", "/hello").status, 503) << "missing: refused closed";

    // The flag comes from the round's number, so even rounds register a link without the
    // non-blocking promise and odd rounds one with it. The chain therefore changes in both kinds
    // while requests run.
    const auto makeLink = [](bool nonBlocking) {
        cppmicroservices::ServiceProperties properties{
            {kFilterNameProperty, std::string("test/changing")}};
        properties[kNonBlockingProperty] = nonBlocking;
        return properties;
    };
    const auto pass = std::make_shared<FunctionFilter>(
        [](HttpRequest&, HttpResponse&) { return FilterResult::proceed; });
    std::atomic<bool> done{false};
    // Works on the test's locals by reference, so it has to be joined before they go out of scope.
    // Every round ends with the link unregistered, which means that none is left over for the
    // checks after the join.
    std::thread changer([&] {
        for (int round = 0; !done.load(); ++round) {
            auto registration = context.RegisterService<RequestFilter>(pass, makeLink(round % 2));
            // Offers the other threads a chance to run while the link is registered; without it
            // the link would tend to be gone again at once.
            std::this_thread::yield();
            registration.Unregister();
        }
    });
    std::vector<std::future<std::set<int>>> clients;
    clients.reserve(3);
    for (int client = 0; client < 3; ++client) {
        // The launch policy gives each client a thread of its own, so the three overlap. Each
        // fills its own set, and the sets are merged only after the threads have finished, so no
        // lock is needed.
        clients.push_back(std::async(std::launch::async, [port] {
            std::set<int> statuses;
            for (int i = 0; i < 40; ++i) {
                const Reply reply = request(port, "GET", "/hello");
                statuses.insert(reply.status);
                if (reply.status == 200) {
                    EXPECT_EQ(reply.body, "hello");
                }
            }
            return statuses;
        }));
    }
    std::set<int> statuses;
    for (auto& client : clients) {
        const auto seen = client.get();
        statuses.insert(seen.begin(), seen.end());
    }
    // Set only after all 120 requests have been answered, so that the link keeps changing for as
    // long as the clients run.
    done.store(true);
    changer.join();
    // Erased rather than required: timing decides whether a run meets both answers, and either may
    // be absent.
    statuses.erase(200);
    statuses.erase(503);
    EXPECT_TRUE(statuses.empty()) << "an answer other than served or refused closed";

    auto late = context.RegisterService<RequestFilter>(pass, makeLink(true));
    EXPECT_EQ(request(port, "GET", "/hello").status, 200) << "a link registered late is found";
    late.Unregister();
    EXPECT_EQ(request(port, "GET", "/hello").status, 503) << "an unregistered link is dropped";
    server->destroyProfile("changing");
}

// On equal prefixes the registry's ranking decides, and the next request follows a change of it.
TEST_F(InstalledBundle, AHigherRankedHandlerTakesThePathOverAndGivesItBack) {
    handler = context.RegisterService<RequestHandler>(textHandler("first"),
                                                      {{kHandlerPathProperty, std::string("/h")}});
    server->createProfile(loopbackProfile("ranked"));
    const std::uint16_t port = server->startProfile("ranked").endpoints.front().port;
    EXPECT_EQ(request(port, "GET", "/h/x").body, "first");

    // A registration without a ranking has 0, so 10 takes the path over from "first", and -10
    // below does not.
    auto higher = context.RegisterService<RequestHandler>(
        textHandler("higher"), {{kHandlerPathProperty, std::string("/h")},
                                {cppmicroservices::Constants::SERVICE_RANKING, 10}});
    EXPECT_EQ(request(port, "GET", "/h/x").body, "higher");
    auto lower = context.RegisterService<RequestHandler>(
        textHandler("lower"), {{kHandlerPathProperty, std::string("/h")},
                               {cppmicroservices::Constants::SERVICE_RANKING, -10}});
    EXPECT_EQ(request(port, "GET", "/h/x").body, "higher");
    // Its ranking is the default 0, below the 10 of "higher", yet it wins for "/h/x" because its
    // prefix is longer than "/h".
    auto longer = context.RegisterService<RequestHandler>(
        textHandler("longer"), {{kHandlerPathProperty, std::string("/h/x")}});
    EXPECT_EQ(request(port, "GET", "/h/x").body, "longer") << "the longest prefix still wins";
    longer.Unregister();
    higher.Unregister();
    // "lower" is still registered at this point, so this also shows that 0 wins over -10 once the
    // 10 is gone.
    EXPECT_EQ(request(port, "GET", "/h/x").body, "first");
    lower.Unregister();
    server->destroyProfile("ranked");
}

// A request in its handler keeps what it was served with though the registration goes meanwhile;
// the next request no longer finds it, and once nothing listens the server holds none of it.
TEST_F(InstalledBundle, AHandlerThatGoesWhileItServesFinishesAndIsThenLetGo) {
    std::promise<void> entered;
    std::promise<void> leave;
    // A shared future can be copied, and so can the lambda that holds it.
    auto left = leave.get_future().share();
    auto blocking = std::make_shared<FunctionHandler>(
        [&entered, left](const HttpRequest&, HttpResponse& response) {
            // A promise can be fulfilled only once, so this handler may serve a single request;
            // the second request below must not reach it.
            entered.set_value();
            left.wait();
            response.body = "finished";
        });
    // Watches the handler without keeping it alive. With the test's own pointer reset below, only
    // the registration and the server can still hold it.
    std::weak_ptr<RequestHandler> watched = blocking;
    handler = context.RegisterService<RequestHandler>(
        blocking, {{kHandlerPathProperty, std::string("/slow")}});
    blocking.reset();
    server->createProfile(loopbackProfile("going"));
    const std::uint16_t port = server->startProfile("going").endpoints.front().port;

    // Runs on another thread because the answer comes only after `leave` is fulfilled further
    // down.
    auto reply = std::async(std::launch::async, [port] { return request(port, "GET", "/slow"); });
    // Without this wait the handler could be unregistered before the request has found it, and the
    // request would get 404.
    entered.get_future().wait();
    handler.Unregister();
    // Drops what the registration object holds and leaves it empty, so TearDown doesn't unregister
    // it again.
    handler = {};
    EXPECT_FALSE(watched.expired()) << "the request in the handler holds it";
    EXPECT_EQ(request(port, "GET", "/slow").status, 404) << "gone for the next request";
    // Has to follow both checks: once the handler may return, the request could let go of it and
    // `watched` could expire early.
    leave.set_value();
    const Reply served = reply.get();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "finished");

    server->destroyProfile("going");
    // Checked only after the profile is destroyed, since the server may keep the handler for a
    // while after the answer.
    EXPECT_TRUE(watched.expired()) << "held by the server after its listeners stopped";
}

// The profile is never destroyed here, so closing the port is left to the stop of the bundle
// alone.
TEST_F(InstalledBundle, StoppingTheBundleClosesItsListeners) {
    ConnectionProfile profile;
    profile.name = "stopped";
    profile.filterChain = Address("connector/http/contextRootFilter",
                                  "connector/http/originWhitelistFilter", "connector/http/router");
    server->createProfile(profile);
    const std::uint16_t port = server->startProfile("stopped").endpoints.front().port;
    // No handler is registered, so 404 is the expected answer, and it proves that the port was
    // open before the stop.
    EXPECT_EQ(request(port, "GET", "/").status, 404);

    // Gives up the test's own hold on the service first, so that it doesn't keep the server alive
    // past the stop.
    server.reset();
    for (auto& bundle : context.GetBundles()) {
        if (bundle.GetSymbolicName() == "com_velarion_connectorhttpserver") {
            bundle.Stop();
        }
    }
    EXPECT_FALSE(context.GetServiceReference<HttpServer>());
    // With nobody listening the connection fails, which the client reports as an exception and not
    // as a status.
    EXPECT_THROW(request(port, "GET", "/"), Poco::Exception);
}

}  // namespace
}  // namespace connector::http::server::test
