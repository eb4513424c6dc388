// Clients that try to hold the server: requests that trickle in, and more connections than
// there are threads. Time-outs are made short through the settings; the tests wait for the
// server's own reaction (a closed socket, a served request), never for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "TestSupport.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {
namespace {

class Hardening : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    std::unique_ptr<ProfileListener> open(const ServerSettings& settings) {
        return std::make_unique<ProfileListener>(
            answeringConfig("hardening"), settings,
            answeringLinks([](HttpRequest& request, HttpResponse& response) {
                response.body = "served " + request.body;
            }));
    }

    static ServerSettings shortTimeouts() {
        ServerSettings settings;
        settings.requestTimeoutMs = 300;
        settings.keepAliveTimeoutMs = 300;
        return settings;
    }
};

// Sends `head`, then `drip` again and again, much faster than the socket time-out, until the
// server closes the connection; false if it never does within `rounds` rounds.
bool trickleUntilClosed(std::uint16_t port, const std::string& head, const std::string& drip,
                        int rounds) {
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    for (int i = 0; i < rounds; ++i) {
        try {
            socket.sendBytes(drip.data(), static_cast<int>(drip.size()));
            if (socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
                char buffer[512];
                if (socket.receiveBytes(buffer, sizeof buffer) <= 0) {
                    return true;
                }
                // A response is not what a trickling client should get.
                return false;
            }
        } catch (const Poco::Exception&) {
            return true;  // reset by the server
        }
    }
    return false;
}

TEST_F(Hardening, RequestsThatTrickleInAreCutOff) {
    const auto listener = open(shortTimeouts());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    struct Row {
        const char* label;
        std::string head;
        std::string drip;
    };
    const std::vector<Row> rows = {
        {"header lines", "GET / HTTP/1.1\r\n" + host, "X-Slow: 1\r\n"},
        {"one header byte at a time", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", "a"},
        {"the body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", "b"},
    };
    std::uint64_t expired = 0;
    for (const auto& row : rows) {
        // Each drip comes well within the 300 ms socket time-out; 1500 rounds last at least 30 s.
        EXPECT_TRUE(trickleUntilClosed(listener->port(), row.head, row.drip, 1500)) << row.label;
        EXPECT_GT(listener->expiredConnections(), expired) << row.label;
        expired = listener->expiredConnections();
    }
    EXPECT_EQ(request(listener->port(), "GET", "/").status, 200);
}

// Reads from `socket` until a whole response head and `bodyBytes` more have come or the server
// closes; what came.
std::string readAnswer(Poco::Net::StreamSocket& socket, std::size_t bodyBytes) {
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string answer;
    char buffer[512];
    while (true) {
        const auto end = answer.find("\r\n\r\n");
        if (end != std::string::npos && answer.size() >= end + 4 + bodyBytes) {
            return answer;
        }
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) {
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

// Without Content-Length or chunked coding a request has no body, whatever its method, and is
// answered at once: long before the minute-long time-outs.
TEST_F(Hardening, RequestsWithoutFramingAreAnsweredAtOnce) {
    ServerSettings settings;
    settings.requestTimeoutMs = 60000;
    settings.bodyTimeoutMs = 60000;
    const auto listener = open(settings);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    for (const char* method : {"POST", "PUT", "OPTIONS", "DELETE"}) {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", listener->port()));
        const std::string head = std::string(method) + " / HTTP/1.1\r\n" + host + "\r\n";
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        const std::string answer = readAnswer(socket, 7);
        EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << method << "\n" << answer;
        EXPECT_NE(answer.find("\r\n\r\nserved "), std::string::npos) << method << "\n" << answer;
    }
    EXPECT_EQ(listener->expiredConnections(), 0u);
}

// The body has a time-out of its own: a body that trickles in is cut off after it, though the
// head's time-out is far longer.
TEST_F(Hardening, TheBodyHasItsOwnTimeout) {
    ServerSettings settings;
    settings.requestTimeoutMs = 60000;
    settings.keepAliveTimeoutMs = 60000;
    settings.bodyTimeoutMs = 300;
    const auto listener = open(settings);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    EXPECT_TRUE(trickleUntilClosed(listener->port(),
                                   "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n",
                                   "b", 1500));
    EXPECT_EQ(listener->expiredConnections(), 1u);
    EXPECT_EQ(request(listener->port(), "GET", "/").status, 200);
}

// The chain runs apart from the I/O threads: with one I/O thread, a handler that blocks does not
// hold up a request on another connection.
TEST_F(Hardening, ABlockedHandlerDoesNotHoldUpOtherConnections) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    const auto filters =
        answeringLinks([&entered, released](HttpRequest& request, HttpResponse& response) {
            if (request.path == "/block") {
                entered.set_value();
                released.wait();
            }
            response.body = "served " + request.path;
        });
    ServerSettings settings;
    settings.ioThreads = 1;
    ProfileListener listener(answeringConfig("blocking"), settings, filters);
    auto blocked = std::async(std::launch::async,
                              [&] { return request(listener.port(), "GET", "/block").body; });
    // Released however the test ends, before the blocked request and the listener are waited for.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    };
    {
        const Release guard{release};
        entered.get_future().wait();
        EXPECT_EQ(request(listener.port(), "GET", "/fast").body, "served /fast");
        EXPECT_EQ(listener.threadsInUse(), 1);
    }
    EXPECT_EQ(blocked.get(), "served /block");
}

// Framings that a lenient server reads in more than one way, or that are not HTTP/1.1: each
// is answered with a refusal carrying our own version, and the connection is closed, so the
// request smuggled behind it is never served.
TEST_F(Hardening, MalformedFramingIsRefusedAndEndsTheConnection) {
    const auto listener = open(shortTimeouts());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    const std::string post = "POST / HTTP/1.1\r\n" + host;
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
    struct Row {
        const char* label;
        std::string request;
        const char* status;
    };
    const std::vector<Row> rows = {
        {"a chunk size of 9 hex digits", chunked + "100000005\r\nhello\r\n0\r\n\r\n", "413"},
        {"a chunk size of 20 digits", chunked + "10000000000000000005\r\nhello\r\n0\r\n\r\n",
         "400"},
        {"a negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", "400"},
        {"a chunk size in C's hex", chunked + "0x5\r\nhello\r\n0\r\n\r\n", "400"},
        {"a chunk size that is no number", chunked + "x\r\nhello\r\n0\r\n\r\n", "400"},
        {"junk after the chunk size", chunked + "5 junk\r\nhello\r\n0\r\n\r\n", "400"},
        {"no CRLF after the chunk data", chunked + "5\r\nhelloX0\r\n\r\n", "400"},
        {"two trailer fields", chunked + "5\r\nhello\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "400"},
        {"a space before the coding's colon",
         post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "400"},
        {"a space before the length's colon", post + "Content-Length : 5\r\n\r\nhello", "400"},
        {"a signed length", post + "Content-Length: +5\r\n\r\nhello", "400"},
        {"a target with a space", "GET /a b HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"a target with a fragment", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"a version in small letters", "GET / http/1.1\r\n" + host + "\r\n", "400"},
        {"another protocol", "GET / XYZ/1.1\r\n" + host + "\r\n", "400"},
        {"another major version", "GET / HTTP/2.0\r\n" + host + "\r\n", "505"},
    };
    for (const auto& row : rows) {
        const std::string answer = exchangeUntilClosed(listener->port(), row.request + smuggled);
        EXPECT_EQ(answer.compare(0, 12, std::string("HTTP/1.1 ") + row.status), 0)
            << row.label << "\n"
            << answer;
        EXPECT_EQ(answer.find("served"), std::string::npos) << row.label << "\n" << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos)
            << row.label << ": one answer only\n"
            << answer;
    }
    EXPECT_EQ(listener->expiredConnections(), 0u) << "each was closed at once";
}

// Requests sent at once on one connection, bodies and heads in the same packets, are each
// answered, in the order sent.
TEST_F(Hardening, PipelinedRequestsAreAnsweredInOrder) {
    const auto listener = open(shortTimeouts());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    const std::string requests =
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nfirst" + "POST / HTTP/1.1\r\n" +
        host + "Transfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n" +
        "POST / HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 5\r\n\r\nthird";
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", listener->port()));
    socket.sendBytes(requests.data(), static_cast<int>(requests.size()));
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string answer;
    char buffer[512];
    int n = 0;
    while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first = answer.find("served first");
    const auto second = answer.find("served second");
    const auto third = answer.find("served third");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    ASSERT_NE(third, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// Connections whose head announces a body that never comes hold no thread: as many of them as
// the server holds connections, and a normal request is still answered at once, long before
// the minute-long body time-out.
TEST_F(Hardening, BodiesThatNeverComeDoNotLockOthersOut) {
    ServerSettings settings;
    settings.requestTimeoutMs = 60000;
    settings.bodyTimeoutMs = 60000;
    const auto listener = open(settings);
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) +
        "\r\nContent-Length: 1000\r\n\r\n";
    std::vector<Poco::Net::StreamSocket> attack(static_cast<std::size_t>(settings.maxThreads));
    for (auto& socket : attack) {
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", listener->port()));
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
    }
    EXPECT_EQ(request(listener->port(), "GET", "/").status, 200);
    EXPECT_EQ(listener->expiredConnections(), 0u);
}

TEST_F(Hardening, KeptAliveConnectionsGetANewDeadlinePerRequest) {
    const auto listener = open(shortTimeouts());
    Poco::Net::HTTPClientSession session("127.0.0.1", listener->port());
    session.setKeepAlive(true);
    for (int i = 0; i < 5; ++i) {
        Poco::Net::HTTPRequest request("POST", "/", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        request.setContentLength(1);
        session.sendRequest(request) << "x";
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        EXPECT_EQ(body, "served x");
    }
    EXPECT_EQ(listener->expiredConnections(), 0u);
}

TEST_F(Hardening, IdleConnectionsBeyondTheThreadsDoNotLockOthersOut) {
    ServerSettings settings = shortTimeouts();
    settings.maxThreads = 2;
    settings.maxConnections = 4;
    const auto listener = open(settings);
    std::vector<Poco::Net::StreamSocket> idle(20);
    for (auto& socket : idle) {
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", listener->port()));
    }
    EXPECT_LE(listener->threadsInUse(), settings.maxThreads);

    // Connections past the queue are refused at once and the idle ones time out, so a
    // request gets through once the server has closed idle connections. Between tries the
    // test waits for the server to close the next idle one, never for a time.
    int status = 0;
    std::size_t closed = 0;
    while (status != 200) {
        try {
            status = request(listener->port(), "GET", "/").status;
        } catch (const Poco::Exception&) {
        }
        if (status == 200 || closed == idle.size()) {
            break;
        }
        char byte = 0;
        Poco::Net::StreamSocket& next = idle[closed++];
        if (next.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ)) {
            try {
                next.receiveBytes(&byte, 1);
            } catch (const Poco::Exception&) {
            }
        }
    }
    EXPECT_EQ(status, 200);
    EXPECT_LE(listener->threadsInUse(), settings.maxThreads);
}

// With many more silent connections than the server holds (nothing sent, half a head, a
// kept-alive connection between requests), a normal request is still served: the
// connections that have waited longest for a head give way, and long before the request
// time-out, which alone cannot explain it.
TEST_F(Hardening, SilentConnectionsGiveWayToANormalRequest) {
    ServerSettings settings;
    settings.requestTimeoutMs = 60000;
    settings.keepAliveTimeoutMs = 60000;
    settings.maxThreads = 3;
    settings.maxConnections = 3;
    const auto listener = open(settings);
    const Poco::Net::SocketAddress address("127.0.0.1", listener->port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";

    std::vector<Poco::Net::StreamSocket> attack;
    // Served once, then kept alive without a further request.
    attack.emplace_back(address);
    const std::string first = "GET / HTTP/1.1\r\n" + host + "\r\n";
    attack.back().sendBytes(first.data(), static_cast<int>(first.size()));
    attack.back().setReceiveTimeout(Poco::Timespan(60, 0));
    char buffer[512];
    std::string answer;
    while (answer.size() < 7 || answer.compare(answer.size() - 7, 7, "served ") != 0) {
        const int n = attack.back().receiveBytes(buffer, sizeof buffer);
        ASSERT_GT(n, 0) << answer;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const int clients = 12 * static_cast<int>(settings.maxConnections);
    for (int i = 0; i < clients; ++i) {
        attack.emplace_back(address);
        if (i % 2 == 1) {
            const std::string half = "GET / HTTP/1.1\r\n" + host + "X-Half: ";
            attack.back().sendBytes(half.data(), static_cast<int>(half.size()));
        }
    }

    // The client's own time-out (30 s) is half the server's request time-out.
    EXPECT_EQ(request(listener->port(), "GET", "/").status, 200);
    EXPECT_EQ(listener->expiredConnections(), 0u);
    EXPECT_LE(listener->threadsInUse(), settings.maxThreads);

    // The server closed at least all the attack's connections that do not fit its limit;
    // they were shut down before the request was queued, so each is seen closed at once.
    const auto evicted = listener->evictedConnections();
    EXPECT_GE(evicted, attack.size() + 1 - settings.maxConnections);
    std::size_t closed = 0;
    Poco::Net::Socket::SocketList open(attack.begin(), attack.end());
    while (closed < evicted && !open.empty()) {
        Poco::Net::Socket::SocketList readable = open;
        Poco::Net::Socket::SocketList none;
        Poco::Net::Socket::SocketList failed;
        if (Poco::Net::Socket::select(readable, none, failed, Poco::Timespan(60, 0)) == 0) {
            break;
        }
        for (auto& socket : readable) {
            int n = 0;
            try {
                n = Poco::Net::StreamSocket(socket).receiveBytes(buffer, sizeof buffer);
            } catch (const Poco::Exception&) {
            }
            EXPECT_LE(n, 0) << "a silent client got an answer";
            ++closed;
            open.erase(std::find(open.begin(), open.end(), socket));
        }
    }
    EXPECT_EQ(closed, evicted);
}

}  // namespace
}  // namespace connector::http::server::test
