// What the listener does to a connection it accepts, seen from the socket the server holds: the
// test's process is the server's, so the server's end of a connection is one of its descriptors.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "Endpoint.hpp"
#include "TestSupport.hpp"

namespace connector::http::server::test {
namespace {

bool sameAddress(const sockaddr_storage& a, socklen_t aLength, const Poco::Net::SocketAddress& b) {
    return aLength == b.length() && std::memcmp(&a, b.addr(), aLength) == 0;
}

// The descriptor of this process whose peer is `peer`: the server's end of the client's socket.
std::optional<int> serverEndOf(const Poco::Net::SocketAddress& peer) {
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
    if (!fds) {
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(fds.get())) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (entry->d_name[0] == '.' || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            sameAddress(address, length, peer)) {
            return fd;
        }
    }
    return std::nullopt;
}

// A response leaves in more than one write; Nagle's algorithm would hold the later ones until
// the client acknowledges the first, which a client delays by up to 40 ms.
TEST(Accepting, ConnectionsSendWithoutDelay) {
    auto filters = std::make_shared<MapFilterSource>();
    filters->filters["answer"] = std::make_shared<FunctionFilter>([](HttpRequest&, HttpResponse&) {
        return FilterResult::respond;
    });
    EndpointConfig config;
    config.profile = "accepting";
    config.chain = {"answer"};
    config.address = "127.0.0.1";
    Endpoint endpoint(config, ServerSettings{}, filters);
    const std::string port = std::to_string(endpoint.port());

    struct Row {
        const char* label;
        std::string host;
    };
    const Row rows[] = {
        {"IPv4 loopback", "127.0.0.1"},
        {"its IPv6 twin", "[::1]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Poco::Net::StreamSocket client;
        try {
            client.connect(Poco::Net::SocketAddress(row.host + ":" + port));
        } catch (const Poco::Net::NetException&) {
            ASSERT_STRNE(row.label, "IPv4 loopback");
            continue;  // no IPv6 loopback on this machine
        }
        const std::string request = "GET / HTTP/1.1\r\nHost: " + row.host + ":" + port + "\r\n\r\n";
        client.sendBytes(request.data(), static_cast<int>(request.size()));
        // The answer has begun, so the connection has been accepted and set up.
        char buffer[64];
        ASSERT_GT(client.receiveBytes(buffer, sizeof buffer), 0);

        const auto server = serverEndOf(client.address());
        ASSERT_TRUE(server.has_value());
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0);
    }
}

}  // namespace
}  // namespace connector::http::server::test
