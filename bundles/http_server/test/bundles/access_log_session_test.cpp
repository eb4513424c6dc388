// The server, nonce and messaging bundles in one framework with the access log on, through
// real sockets on 127.0.0.1 and a plain loopback profile's whole chain: a whole session writes
// one record per request and session, none holding a secret the session used; and the
// diagnostics snapshot counts what the session did.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "connector/Address.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "connector/messaging/MessageService.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"
#include "connector/testing/WebSocketClient.hpp"

namespace connector::http {
namespace {

using connector::testing::WebSocketClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every access record is read through this channel name, both when waiting for records and when
// counting them, so it must match the name the server logs under; otherwise waitFor finds nothing
// and the tests fail there.
constexpr char kChannel[] = "connector::http::access";

// What send() returns of one exchange. An empty cookie means that the answer set none, which the
// tests use to tell whether a nonce was redeemed.
struct Answer {
    int status = 0;
    std::string cookie;  // name=value of a Set-Cookie, if any
};

// Answers with the size of the request body and never its text: the 14 characters of
// "BodyText5d2c8a" give "<p>14</p>". The test can thus see that a body arrived, while the handler
// itself repeats nothing that counts as a secret.
class PageHandler : public RequestHandler {
  public:
    void handle(const HttpRequest& request, HttpResponse& response) override {
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<p>" + std::to_string(request.body.size()) + "</p>";
    }
};

// The constructor sets the access log variable, SetUp installs the bundles and starts the profile,
// and the tests then act as clients through send() and WebSocketClient. Whatever must stay out of
// the log is gathered in `secrets` on the way, partly by send() and nonce() and partly by the test
// itself.
class AccessLogSession : public connector::testing::FrameworkTest {
  protected:
    // The variable is set here rather than in SetUp, so it is in the environment before any bundle
    // is installed. The guard is a member, so the setting lasts as long as the fixture object.
    AccessLogSession()
        : FrameworkTest(connector::testing::FrameworkOptions().processFramework()),
          accessLog_("QX_CONNECTOR_HTTP_ACCESS_LOG", std::string("true")) {}
    // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
    // whole test process. Ignored, it leaves the write to fail with EPIPE, an ordinary error.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        FrameworkTest::SetUp();
        install(HTTP_SERVER_BUNDLE_PATH);
        install(NONCE_BUNDLE_PATH);
        install(MESSAGING_BUNDLE_PATH);
        // The services can be looked up only after install() has brought in the bundles that
        // register them. The assertion below stops the test when either one is missing.
        server = context.GetService(context.GetServiceReference<HttpServer>());
        nonces = context.GetService(context.GetServiceReference<security::v1::NonceService>());
        ASSERT_TRUE(server && nonces);
        // The handler is registered for /app/ with plain HTTP allowed. Without the second property
        // the whitelist link would refuse its pages, as it does /nowhere in the snapshot test.
        pages = context.RegisterService<RequestHandler>(
            std::make_shared<PageHandler>(),
            {{kHandlerPathProperty, std::string("/app/")}, {kHandlerAllowHttpProperty, true}});
        ConnectionProfile profile;
        profile.name = "pages";
        // The order decides which link gets to refuse a request. The whitelist stands before the
        // nonce link, so an unknown path is refused by the whitelist even with a valid session
        // cookie, and an allowed path without a cookie gets as far as the nonce link. The router
        // comes last and sees only what the others let through.
        profile.filterChain =
            Address("connector/http/contextRootFilter", "connector/http/httpWhitelistFilter",
                    "connector/http/originWhitelistFilter", "connector/v1/httpNonce",
                    "connector/http/router");
        profile.interfaceMode = InterfaceMode::loopback;
        server->createProfile(profile);
        // The profile names no port, so the real one is known only from the started endpoint.
        // at(0) throws when there is no endpoint, which ends the test here instead of letting
        // clients connect to port 0.
        port = server->startProfile("pages").endpoints.at(0).port;
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the handler, the profile, the service
        // pointers, and the framework last. The pointers are dropped first so that the fixture
        // holds no service while the framework that provides it goes down.
        pages.Unregister();
        if (server) {
            server->destroyProfile("pages");
        }
        nonces.reset();
        server.reset();
        FrameworkTest::TearDown();
    }

    // Sends one request on a connection of its own and reads the whole answer. An empty cookie or
    // body leaves out its headers altogether. The value of the first Set-Cookie goes into
    // `secrets`, so a session token is searched for in the log without the caller doing anything.
    Answer send(const std::string& method, const std::string& target, const std::string& cookie,
                const std::string& body = {}) {
        Poco::Net::HTTPClientSession client("127.0.0.1", port);
        Poco::Net::HTTPRequest request(method, target, "HTTP/1.1");
        request.setHost("127.0.0.1", port);
        if (!cookie.empty()) {
            request.set("Cookie", cookie);
        }
        if (!body.empty()) {
            request.setContentType("text/plain");
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        }
        client.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::string ignored;
        // The status and headers are filled in by receiveResponse; the body is read to its end and
        // dropped, so the exchange is complete before the connection closes.
        Poco::StreamCopier::copyToString(client.receiveResponse(response), ignored);
        Answer answer;
        answer.status = response.getStatus();
        std::vector<Poco::Net::HTTPCookie> cookies;
        response.getCookies(cookies);
        if (!cookies.empty()) {
            answer.cookie = cookies.front().getName() + "=" + cookies.front().getValue();
            secrets.push_back(cookies.front().getValue());
        }
        return answer;
    }
    std::string nonce() {
        // Recorded before it is handed out, so no test can use a nonce that the search for secrets
        // leaves out. The caller gets a copy, which later additions to the vector cannot
        // invalidate.
        secrets.push_back(nonces->generateNonce().get());
        return secrets.back();
    }

    connector::testing::LogCapture logs;  // before the bundles, which log on its sink
    std::shared_ptr<HttpServer> server;
    std::shared_ptr<security::v1::NonceService> nonces;
    cppmicroservices::ServiceRegistration<RequestHandler> pages;
    std::uint16_t port = 0;
    std::vector<std::string> secrets;  // every nonce, token, cookie, query value and body used

  private:
    connector::testing::EnvGuard accessLog_;
};

TEST_F(AccessLogSession, AWholeSessionIsLoggedWithoutASecret) {
    // The one-time link, redeemed for the session cookie.
    const std::string once = nonce();
    const Answer redeemed = send("GET", "/app/index.html?nonce=" + once, "");
    ASSERT_FALSE(redeemed.cookie.empty()) << redeemed.status;
    const std::string cookie = redeemed.cookie;
    // Pages and assets on the cookie, a query value and a body among them.
    const std::string queryValue = "QueryValue7f3b9e";
    const std::string body = "BodyText5d2c8a";
    secrets.push_back(queryValue);
    secrets.push_back(body);
    EXPECT_EQ(send("GET", "/app/index.html?view=" + queryValue, cookie).status, 200);
    EXPECT_EQ(send("GET", "/messaging/v1/client.js", cookie).status, 200);
    EXPECT_EQ(send("POST", "/app/form", cookie, body).status, 200);
    // Refused: the link replayed, and a forged session.
    EXPECT_EQ(send("GET", "/app/index.html?nonce=" + once, "").status, 403);
    // The cookie name carries the profile's port: on port 41234 the header is
    // connector_session_41234=ForgedToken81c4. Only the token is added to the secrets, as the name
    // is none.
    const std::string forged = "connector_session_" + std::to_string(port) + "=ForgedToken81c4";
    secrets.push_back("ForgedToken81c4");
    EXPECT_EQ(send("GET", "/app/index.html", forged).status, 403);
    // A page's WebSocket, opened and closed by the page.
    {
        WebSocketClient page(port, "/messaging/v1", {{"Cookie", cookie}});
        ASSERT_EQ(page.status(), 101) << page.head();
        // 0x88 is the final-fragment bit together with the close opcode. The server answers a
        // close with one of its own, and the test expects the same code 1000 back.
        page.send(connector::testing::clientFrame(0x88, connector::testing::closePayload(1000)));
        EXPECT_EQ(page.readClose(), 1000);
    }
    // Seven requests answered, the upgrade apart; the session's open and close.
    ASSERT_TRUE(logs.waitFor(kChannel, 8)) << logs.messages(kChannel).size();

    const auto records = logs.messages(kChannel);
    // An exact count, so a request logged twice fails as well as one not logged: four for
    // /app/index.html, one for the script, one for the form, and two for the WebSocket make eight.
    ASSERT_EQ(records.size(), 8u);
    // Each connection's record is written on its own thread: their order is not the client's.
    const auto count = [&](const std::string& part) {
        return std::count_if(records.begin(), records.end(), [&](const std::string& record) {
            return record.find(part) != std::string::npos;
        });
    };
    // The redeemed link, the view with a query, the replayed link and the forged session. The
    // blank right after the path matters: a record that kept "?nonce=..." or "?view=..." would not
    // match.
    EXPECT_EQ(count("pages GET /app/index.html "), 4);
    EXPECT_EQ(count(" 403 "), 2);
    EXPECT_EQ(count("pages POST /app/form 200 "), 1);
    EXPECT_EQ(count("pages GET /messaging/v1/client.js 200 "), 1);
    EXPECT_EQ(count("pages websocket "), 2);
    EXPECT_EQ(count(" open connector.v1"), 1);
    EXPECT_EQ(count(" close 1000"), 1);
    // One nonce, one session cookie, the query value, the body and the forged token. A sixth entry
    // would mean that an answer other than the redeeming one had set a cookie.
    ASSERT_EQ(secrets.size(), 5u);
    for (const auto& secret : secrets) {
        // A short secret could turn up in a record by chance, or an empty one match every record,
        // so the length is checked before the search means anything.
        ASSERT_GE(secret.size(), 12u) << "too short to be searched for: " << secret;
        // The records of all channels are searched, not just the access log's, so a secret written
        // by another part of the bundles fails the test too.
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.message.find(secret), std::string::npos)
                << secret << " in a record of " << record.channel << ": " << record.message;
        }
    }
}

TEST_F(AccessLogSession, TheSnapshotCountsWhatTheSessionDid) {
    const Answer redeemed = send("GET", "/app/index.html?nonce=" + nonce(), "");
    ASSERT_FALSE(redeemed.cookie.empty());
    EXPECT_EQ(send("GET", "/app/index.html", redeemed.cookie).status, 200);
    // An allowed path without a cookie, so the nonce link is the one that refuses. The next
    // request has a valid cookie but no handler for its path, which gives the whitelist link its
    // single refusal.
    EXPECT_EQ(send("GET", "/app/index.html", "").status, 403);
    // Plain HTTP reaches only the paths whose handler allows it.
    EXPECT_EQ(send("GET", "/nowhere", redeemed.cookie).status, 403);
    WebSocketClient page(port, "/messaging/v1", {{"Cookie", redeemed.cookie}});
    ASSERT_EQ(page.status(), 101) << page.head();
    const auto messages =
        context.GetService(context.GetServiceReference<messaging::MessageService>());
    ASSERT_TRUE(messages);
    const auto sync = messages->subscribe(
        "test.sync", [](const messaging::IncomingMessage& message) { message.reply("0"); });
    page.sendText(R"({"op":"subscribe","channel":"news"})");
    // A page's messages are handled in order: once this is answered, it is subscribed.
    page.sendText(R"({"op":"request","channel":"test.sync","id":0})");
    ASSERT_EQ(page.readText(), R"({"op":"reply","id":0,"data":0})");
    // Four requests and the opening of the WebSocket. The page stays connected, so there is no
    // close record yet and the snapshot still counts one connection.
    ASSERT_TRUE(logs.waitFor(kChannel, 5));

    const DiagnosticsSnapshot snapshot = readDiagnostics(context);
    ASSERT_TRUE(snapshot.serverFound);
    ASSERT_EQ(snapshot.server.profiles.size(), 1u);
    const ProfileDiagnostics& profile = snapshot.server.profiles.front();
    EXPECT_EQ(profile.profile, "pages");
    EXPECT_EQ(profile.webSockets, 1u);
    // The redeemed link and the page fetched on the cookie. The two classes are added up so that
    // the test does not depend on whether redeeming answers with a page or a redirect.
    EXPECT_GE(profile.answered.success + profile.answered.redirection, 2u);
    EXPECT_EQ(profile.answered.clientError, 2u);
    EXPECT_EQ(profile.refusalsByLink.at("connector/v1/httpNonce"), 1u);
    EXPECT_EQ(profile.refusalsByLink.at("connector/http/httpWhitelistFilter"), 1u);
    // Together with the two entries above, this shows that no other link refused anything; the two
    // refusals also account for both client errors.
    EXPECT_EQ(profile.refusalsByLink.size(), 2u);
    EXPECT_EQ(profile.handlerQueued, 0u);
    ASSERT_TRUE(snapshot.messagingFound);
    EXPECT_EQ(snapshot.messaging.connections, 1u);
    EXPECT_EQ(snapshot.messaging.channels.at("news"), 1u);
    const std::string line = describeDiagnostics(snapshot);
    EXPECT_NE(line.find("profile pages: "), std::string::npos) << line;
    // The links are expected in the order of their names, although the nonce link was the first to
    // refuse in this test.
    EXPECT_NE(line.find("refused connector/http/httpWhitelistFilter=1 connector/v1/httpNonce=1"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("messaging: 1 page, channels news=1"), std::string::npos) << line;
}

// A running framework with nothing installed, so neither service can be found.
class WithoutBundles : public connector::testing::FrameworkTest {};

TEST_F(WithoutBundles, TheSnapshotSaysWhatIsNotRunning) {
    const DiagnosticsSnapshot snapshot = readDiagnostics(context);
    EXPECT_FALSE(snapshot.serverFound);
    EXPECT_FALSE(snapshot.messagingFound);
    EXPECT_EQ(describeDiagnostics(snapshot), "no HTTP server; messaging: not running");
    // A default-constructed context belongs to no framework. It is an error of the caller and
    // throws, whereas a valid context without the services gives a snapshot that says so.
    EXPECT_THROW(readDiagnostics(cppmicroservices::BundleContext()), std::invalid_argument);
}

}  // namespace
}  // namespace connector::http
