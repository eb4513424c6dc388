// The server, nonce and messaging bundles together in one framework, through real sockets on
// 127.0.0.1 and the chain of a plain loopback profile: the upgrade passes that whole chain,
// pages and the application talk both ways, and a page's session outlives a restart of the
// bundles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <cppmicroservices/Bundle.h>

#include "connector/http/HttpServer.hpp"
#include "connector/http/WebSocket.hpp"
#include "connector/messaging/MessageService.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/WebSocketClient.hpp"

namespace connector::messaging {
namespace {

using connector::testing::WebSocketClient;
using ::testing::HasSubstr;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Bundles : public connector::testing::FrameworkTest {
  protected:
    Bundles() : FrameworkTest(connector::testing::FrameworkOptions().processFramework()) {}

    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        FrameworkTest::SetUp();
        startBundles(0);
        cookie = session();
    }

    // Installs and starts the three bundles and the profile on `wanted` (0 lets the system
    // choose), and subscribes the application's side of the sync request.
    void startBundles(std::uint16_t wanted) {
        install(HTTP_SERVER_BUNDLE_PATH);
        install(NONCE_BUNDLE_PATH);
        install(MESSAGING_BUNDLE_PATH);
        server = context.GetService(context.GetServiceReference<http::HttpServer>());
        messages = context.GetService(context.GetServiceReference<MessageService>());
        ASSERT_TRUE(server && messages);
        startProfile(wanted);
        // Lets a page's earlier envelopes be known to be handled: its messages are handled in
        // order, so the answer to this request comes after them.
        sync = messages->subscribe("test.sync",
                                   [](const IncomingMessage& message) { message.reply("0"); });
    }

    void startProfile(std::uint16_t wanted) {
        http::ConnectionProfile profile;
        profile.name = "pages";
        profile.filterChain =
            Address("connector/http/contextRootFilter", "connector/http/httpWhitelistFilter",
                    "connector/http/originWhitelistFilter", "connector/v1/httpNonce",
                    "connector/http/router");
        profile.interfaceMode = http::InterfaceMode::loopback;
        profile.port = wanted;
        server->createProfile(profile);
        port = server->startProfile("pages").endpoints.at(0).port;
    }

    // As the connector's stop does: the profile goes, then the bundles are stopped and
    // uninstalled.
    void stopBundles() {
        sync.reset();
        messages.reset();
        server->destroyProfile("pages");
        server.reset();
        for (const char* name : {"com_velarion_connectormessaging", "com_velarion_connectornonce",
                                 "com_velarion_connectorhttpserver"}) {
            for (auto& bundle : context.GetBundles()) {
                if (bundle.GetSymbolicName() == name) {
                    bundle.Stop();
                    bundle.Uninstall();
                }
            }
        }
    }

    void TearDown() override {
        sync.reset();
        messages.reset();
        if (server) {
            server->destroyProfile("pages");
        }
        server.reset();
        FrameworkTest::TearDown();
    }

    // Redeems a nonce for the session cookie, as the application's link does.
    std::string session() {
        const auto nonces =
            context.GetService(context.GetServiceReference<security::v1::NonceService>());
        const std::string nonce = nonces->generateNonce().get();
        Poco::Net::HTTPClientSession client("127.0.0.1", port);
        // Plain HTTP reaches only paths whose handler allows it, as the script's does.
        Poco::Net::HTTPRequest request("GET", "/messaging/v1/client.js?nonce=" + nonce, "HTTP/1.1");
        request.setHost("127.0.0.1", port);
        client.sendRequest(request);
        Poco::Net::HTTPResponse response;
        client.receiveResponse(response);
        std::vector<Poco::Net::HTTPCookie> cookies;
        response.getCookies(cookies);
        EXPECT_EQ(cookies.size(), 1u);
        return cookies.empty() ? "" : cookies.front().getName() + "=" + cookies.front().getValue();
    }

    std::unique_ptr<WebSocketClient> page(Headers headers = {}) {
        headers.emplace_back("Cookie", cookie);
        return std::make_unique<WebSocketClient>(port, "/messaging/v1", headers);
    }

    void syncWith(WebSocketClient& client) {
        client.sendText(R"({"op":"request","channel":"test.sync","id":0})");
        ASSERT_EQ(client.readText(), R"({"op":"reply","id":0,"data":0})");
    }

    std::shared_ptr<http::HttpServer> server;
    std::shared_ptr<MessageService> messages;
    std::uint16_t port = 0;
    std::string cookie;
    std::unique_ptr<Subscription> sync;
};

TEST_F(Bundles, UpgradesPassTheWholeChain) {
    struct Case {
        const char* label;
        Headers headers;
        int status;
    };
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::vector<Case> cases = {
        {"a page of the endpoint", {{"Cookie", cookie}}, 101},
        {"a foreign Origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
        {"the endpoint's host on another port",
         {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
         403},
        {"no Origin", {{"Cookie", cookie}, {"Origin", ""}}, 403},
        {"a foreign Host",
         {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(port)}},
         403},
        {"no session", {}, 403},
        {"a session that does not exist",
         {{"Cookie", "connector_session_" + std::to_string(port) + "=forged"}},
         403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WebSocketClient client(port, "/messaging/v1", c.headers);
        EXPECT_EQ(client.status(), c.status) << client.head();
    }
}

TEST_F(Bundles, ServesTheClientScript) {
    WebSocketClient client(port, "/messaging/v1/client.js",
                           {{"Cookie", cookie}, {"Upgrade", ""}, {"Connection", ""}});
    EXPECT_EQ(client.status(), 200);
    EXPECT_THAT(client.head(), HasSubstr("Content-Type: text/javascript"));
}

TEST_F(Bundles, PublishesArriveInOrderAndUnsubscribeStopsThem) {
    const auto client = page();
    ASSERT_EQ(client->status(), 101) << client->head();
    client->sendText(R"({"op":"subscribe","channel":"news"})");
    client->sendText(R"({"op":"subscribe","channel":"marker"})");
    syncWith(*client);
    EXPECT_EQ(messages->diagnostics().channels.at("news"), 1u);
    for (int i = 0; i < 500; ++i) {
        messages->publish("news", std::to_string(i));
    }
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(client->readText(),
                  R"({"op":"message","channel":"news","data":)" + std::to_string(i) + "}");
    }
    client->sendText(R"({"op":"unsubscribe","channel":"news"})");
    syncWith(*client);
    messages->publish("news", "\"gone\"");
    messages->publish("marker", "1");
    EXPECT_EQ(client->readText(), R"({"op":"message","channel":"marker","data":1})");
}

TEST_F(Bundles, RequestsAreAnsweredAndPublishesReachTheApplication) {
    std::promise<std::string> published;
    const auto echo = messages->subscribe(
        "demo.echo", [](const IncomingMessage& message) { message.reply(message.data()); });
    const auto notes = messages->subscribe(
        "demo.notes", [&](const IncomingMessage& message) { published.set_value(message.data()); });
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    client->sendText(R"({"op":"request","channel":"demo.echo","id":41,"data":{"text":"hi"}})");
    EXPECT_EQ(client->readText(), R"({"op":"reply","id":41,"data":{"text":"hi"}})");
    client->sendText(R"({"op":"request","channel":"demo.nobody","id":42,"data":1})");
    EXPECT_THAT(client->readText(), HasSubstr(R"({"op":"error","id":42,)"));
    client->sendText("{broken");
    EXPECT_THAT(client->readText(), HasSubstr(R"("op":"error")"));
    client->sendText(R"({"op":"publish","channel":"demo.notes","data":[true]})");
    EXPECT_EQ(published.get_future().get(), "[true]");
}

// A page that sends faster than a blocking subscriber takes is slowed down, not closed: far
// more requests than a page's queues hold wait behind the held one, and every one is answered in
// order once the subscriber goes on. Non-blocking requests among them keep their place.
TEST_F(Bundles, APageAheadOfABlockedSubscriberIsHeldBackAndLosesNothing) {
    std::promise<void> held;
    std::promise<void> release;
    const auto go = release.get_future().share();
    const auto slow = messages->subscribe("demo.slow", [&](const IncomingMessage& message) {
        if (message.data() == "0") {
            held.set_value();
            go.wait();
        }
        message.reply(message.data());
    });
    SubscribeOptions options;
    options.nonBlocking = true;
    const auto fast = messages->subscribeWith(
        "demo.fast", options,
        [](const IncomingMessage& message) { message.reply(message.data()); });
    // Released on every way out, so that a failure ends the test instead of holding the hub.
    std::shared_ptr<void> releaser(nullptr, [&release](void*) { release.set_value(); });
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    auto request = [](int id) {
        return R"({"op":"request","channel":")" +
               std::string(id % 2 == 0 ? "demo.slow" : "demo.fast") + R"(","id":)" +
               std::to_string(id) + R"(,"data":)" + std::to_string(id) + "}";
    };
    client->sendText(request(0));
    held.get_future().wait();
    const int count = static_cast<int>(http::WebSocketLimits{}.maxQueuedMessages) + 100;
    std::string burst;
    for (int id = 1; id <= count; ++id) {
        burst += connector::testing::textFrame(request(id));
    }
    client->send(burst);
    releaser.reset();
    for (int id = 0; id <= count; ++id) {
        ASSERT_EQ(client->readText(), R"({"op":"reply","id":)" + std::to_string(id) +
                                          R"(,"data":)" + std::to_string(id) + "}");
    }
    syncWith(*client);
}

TEST_F(Bundles, StoppingTheProfileClosesPagesWith1001) {
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    syncWith(*client);
    server->destroyProfile("pages");
    EXPECT_EQ(client->readClose(), 1001);
}

TEST_F(Bundles, StoppingTheMessagingBundleEndsPagesAndSubscriptions) {
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    syncWith(*client);
    auto left = messages->subscribe("left.behind", [](const IncomingMessage&) {});
    messages.reset();
    for (auto& bundle : context.GetBundles()) {
        if (bundle.GetSymbolicName() == "com_velarion_connectormessaging") {
            bundle.Stop();
        }
    }
    EXPECT_FALSE(context.GetServiceReference<MessageService>());
    EXPECT_EQ(client->readClose(), 1001);
    left.reset();
    sync.reset();
}

// A page left open while the connector stops and starts again on the same port reconnects with
// the cookie it has: the session outlived the bundles.
// The store holds 256 sessions: 256 newer ones drop the page's. Its next message closes it with
// 4401, and the page's URL over HTTP answers 403, which tells client.js not to come back with
// that cookie; with a live one the same request gets 400 (it is no handshake).
TEST_F(Bundles, APageWhoseSessionIsDroppedFromTheStoreIsClosedWith4401) {
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    syncWith(*client);
    const auto status = [this](const std::string& withCookie) {
        Poco::Net::HTTPClientSession http("127.0.0.1", port);
        Poco::Net::HTTPRequest request("GET", "/messaging/v1", "HTTP/1.1");
        request.setHost("127.0.0.1", port);
        request.set("Cookie", withCookie);
        http.sendRequest(request);
        Poco::Net::HTTPResponse response;
        http.receiveResponse(response);
        return static_cast<int>(response.getStatus());
    };
    EXPECT_EQ(status(cookie), 400);
    std::string newest;
    for (int i = 0; i < 256; ++i) {
        newest = session();
    }
    client->sendText(R"({"op":"request","channel":"test.sync","id":1})");
    EXPECT_EQ(client->readClose(), 4401);
    EXPECT_EQ(status(cookie), 403);
    EXPECT_EQ(status(newest), 400);
}

// The session service is held between messages, not looked up for each: when its bundle
// restarts, an open page is checked against the new one. Its store then drops the page's
// session (256 newer ones), and the page's next message closes it.
TEST_F(Bundles, AnOpenPageIsCheckedByTheSessionServiceThatCameBack) {
    const auto client = page();
    ASSERT_EQ(client->status(), 101);
    syncWith(*client);
    for (auto& bundle : context.GetBundles()) {
        if (bundle.GetSymbolicName() == "com_velarion_connectornonce") {
            bundle.Stop();
            bundle.Start();
        }
    }
    syncWith(*client);
    for (int i = 0; i < 256; ++i) {
        session();
    }
    client->sendText(R"({"op":"request","channel":"test.sync","id":1})");
    EXPECT_EQ(client->readClose(), 4401);
}

TEST_F(Bundles, TheSameCookieUpgradesAfterTheBundlesRestart) {
    // A port given from the first start on, as the connector's profiles have: only a listener on
    // a given port may take it again while the sockets of its last connections linger on it.
    server->destroyProfile("pages");
    const auto free = Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)).address();
    startProfile(free.port());
    cookie = session();
    const auto before = page();
    ASSERT_EQ(before->status(), 101) << before->head();
    syncWith(*before);
    const auto listened = port;
    stopBundles();
    EXPECT_EQ(before->readClose(), 1001);
    ASSERT_FALSE(context.GetServiceReference<security::v1::NonceService>());

    startBundles(listened);
    ASSERT_EQ(port, listened);
    const auto after = page();
    ASSERT_EQ(after->status(), 101) << after->head();
    after->sendText(R"({"op":"subscribe","channel":"news"})");
    syncWith(*after);
    messages->publish("news", "1");
    EXPECT_EQ(after->readText(), R"({"op":"message","channel":"news","data":1})");
    // Only the session came back: a made-up one is still refused.
    WebSocketClient forged(port, "/messaging/v1",
                           {{"Cookie", "connector_session_" + std::to_string(port) + "=forged"}});
    EXPECT_EQ(forged.status(), 403);
}

}  // namespace
}  // namespace connector::messaging
