// The connection limit under the shapes of a lock-out attack: many connections without a session
// that are answered and closed, refused, or never send anything, at a small limit. A client with
// a session must still be served, on the connection it holds and on a new one. The tests wait
// for the server's own reaction (an answer, a closed socket), never for a time; the request
// time-out is far beyond the test, so no expiry explains an outcome.

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include "TestSupport.hpp"
#include "net/ProfileListener.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "session=valid";

// Lets a request with the session cookie through, as the nonce link does; answers 403 to others.
class SessionGate : public RequestFilter {
  public:
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        const std::string* cookie = findHeader(request.headers, "Cookie");
        if (cookie != nullptr && *cookie == kSession) {
            return FilterResult::proceed;
        }
        setTextResponse(response, 403, "Forbidden: no valid session");
        return FilterResult::respond;
    }
};

// Chooses the handler of every request that got this far.
class Route : public RequestFilter, public HandlerSelector {
  public:
    FilterResult filter(HttpRequest&, HttpResponse&) override { return FilterResult::respond; }
    std::shared_ptr<RequestHandler> select(HttpRequest&, HttpResponse&) override {
        return textHandler("served");
    }
};

// A client with a session: its requests go on one kept-alive connection.
class SessionClient {
  public:
    SessionClient(std::uint16_t port, Poco::Net::Context::Ptr tls)
        : session_(tls ? std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port, tls)
                       : std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port)) {
        session_->setKeepAlive(true);
        session_->setTimeout(Poco::Timespan(30, 0));
    }
    // The body of the answer to a GET; "" when the connection failed.
    std::string get() {
        try {
            Poco::Net::HTTPRequest request("GET", "/", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setKeepAlive(true);
            request.set("Cookie", kSession);
            session_->sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::string body;
            Poco::StreamCopier::copyToString(session_->receiveResponse(response), body);
            return body;
        } catch (const Poco::Exception& e) {
            return std::string("failed: ") + e.displayText();
        }
    }

  private:
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
};

// Reads until the server has answered something or closed; true when it did either.
bool awaitReaction(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    char byte = 0;
    try {
        socket.receiveBytes(&byte, 1);
        return true;
    } catch (const Poco::Net::ConnectionResetException&) {
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// What the server sends until its answer's body "served" has come, or it closes.
std::string readAnswer(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    std::string answer;
    char buffer[512];
    while (answer.find("served") == std::string::npos) {
        int n = 0;
        try {
            n = socket.receiveBytes(buffer, sizeof buffer);
        } catch (const Poco::Exception&) {
        }
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

class LockOut : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        links->filters["gate"] = std::make_shared<SessionGate>();
        links->filters["route"] = std::make_shared<Route>();
        links->nonBlocking = {"gate", "route"};
        settings.requestTimeoutMs = 120000;
        settings.keepAliveTimeoutMs = 120000;
        settings.maxConnections = 4;
    }
    void TearDown() override {
        if (!folder.empty()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    std::unique_ptr<ProfileListener> open(bool secure) {
        ListenerConfig config = answeringConfig("limit");
        config.chain = {"gate", "route"};
        if (secure) {
            folder = fs::path(::testing::TempDir()) /
                     ("limit-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::create_directories(folder);
            config.tls = TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
            client = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                            (folder / "cert.pem").string(),
                                            Poco::Net::Context::VERIFY_STRICT, 9, false);
        }
        return std::make_unique<ProfileListener>(config, settings, links);
    }

    std::shared_ptr<MapFilterSource> links = std::make_shared<MapFilterSource>();
    ServerSettings settings;
    fs::path folder;
    Poco::Net::Context::Ptr client;
};

// Each row floods a limit of 4 with three times as many connections of one shape, while a client
// with a session holds a kept-alive connection; afterwards that connection and a new one of the
// same client are both served.
TEST_F(LockOut, ConnectionsWithoutASessionNeverLockOutOneWithASession) {
    struct Row {
        const char* label;
        bool secure;
        std::string sent;  // what each attacking connection sends, "{host}" for the Host field
        bool answered;     // the server answers it (and closes): the attack waits for that
    };
    const std::vector<Row> rows = {
        {"HTTP/1.0 requests", false, "GET / HTTP/1.0\r\n\r\n", true},
        {"Connection: close", false, "GET / HTTP/1.1\r\n{host}Connection: close\r\n\r\n", true},
        {"refused bodies", false, "POST / HTTP/1.1\r\n{host}Content-Length: 100000\r\n\r\nab",
         true},
        {"malformed requests (400)", false, "GET /\x01 HTTP/1.1\r\n{host}\r\n", true},
        {"kept-alive refusals", false, "GET / HTTP/1.1\r\n{host}\r\n", true},
        {"silent TCP", false, "", false},
        {"half a head", false, "GET / HTTP/1.1\r\n{host}X-Half: ", false},
        {"silent TCP over HTTPS", true, "", false},
        {"half-open TLS handshakes", true, std::string("\x16\x03\x01\x00", 4), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto listener = open(row.secure);
        const std::uint16_t port = listener->port();
        SessionClient held(port, client);
        ASSERT_EQ(held.get(), "served");

        std::string sent = row.sent;
        const auto at = sent.find("{host}");
        if (at != std::string::npos) {
            sent.replace(at, 6, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
        }
        std::vector<Poco::Net::StreamSocket> attack;
        for (std::size_t i = 0; i < 3 * settings.maxConnections; ++i) {
            attack.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
            if (!sent.empty()) {
                attack.back().sendBytes(sent.data(), static_cast<int>(sent.size()));
            }
            if (row.answered) {
                EXPECT_TRUE(awaitReaction(attack.back()));
            }
        }

        EXPECT_EQ(held.get(), "served") << "the connection with a session gave way";
        SessionClient fresh(port, client);
        EXPECT_EQ(fresh.get(), "served") << "a new connection with a session was refused";
        EXPECT_EQ(held.get(), "served");
        EXPECT_GE(listener->evictedConnections(), 1u);
        EXPECT_EQ(listener->expiredConnections(), 0u);
    }
}

// Two kept-alive connections with a session wait between requests at a limit of 2: a third
// client is served, and the connection idle longest is the one closed for it.
TEST_F(LockOut, AtALimitOfTwoTheLongestIdleGivesWayToAThirdClient) {
    settings.maxConnections = 2;
    const auto listener = open(false);
    const std::uint16_t port = listener->port();
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nCookie: " + kSession + "\r\n\r\n";
    // Raw sockets, so that the test sees which one the server closes.
    std::vector<Poco::Net::StreamSocket> idle;
    for (int i = 0; i < 2; ++i) {
        idle.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
        idle.back().sendBytes(get.data(), static_cast<int>(get.size()));
        ASSERT_NE(readAnswer(idle.back()).find("served"), std::string::npos);
    }

    SessionClient third(port, client);
    EXPECT_EQ(third.get(), "served");
    EXPECT_EQ(listener->evictedConnections(), 1u);

    char byte = 0;
    int n = 1;
    try {
        n = idle.front().receiveBytes(&byte, 1);
    } catch (const Poco::Net::ConnectionResetException&) {
        n = 0;
    }
    EXPECT_EQ(n, 0) << "the connection idle longest was not closed";
    idle.back().sendBytes(get.data(), static_cast<int>(get.size()));
    EXPECT_NE(readAnswer(idle.back()).find("served"), std::string::npos)
        << "the other idle connection was closed too";
}

}  // namespace
}  // namespace connector::http::server::test
