// What the listener does to a connection it accepts, seen from the socket the server holds: the
// test's process is the server's, so the server's end of a connection is one of its descriptors.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "TestSupport.hpp"
#include "connector/testing/LogCapture.hpp"
#include "connector/testing/RawConnection.hpp"
#include "net/ProfileListener.hpp"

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
        // Descriptors of the server's threads are only asked for their peer, never read.
        const int fd = std::atoi(entry->d_name);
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
    ProfileListener listener(answeringConfig("accepting"), ServerSettings{}, answeringLinks());
    const std::string port = std::to_string(listener.port());

    struct Row {
        const char* label;
        std::string host;
    };
    const Row rows[] = {
        {"IPv4 loopback", "127.0.0.1"},
        {"its IPv6 twin", "[::1]"},
    };
    // Kept open to the end: no server's end closes while the descriptors are looked through.
    std::vector<Poco::Net::StreamSocket> clients;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Poco::Net::StreamSocket& client = clients.emplace_back();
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

// Fulfils `seen` with the first record that begins with `prefix`, while it is installed.
class FirstRecord : public boost::log::sinks::basic_formatted_sink_backend<
                        char, boost::log::sinks::synchronized_feeding> {
  public:
    explicit FirstRecord(std::string prefix) : prefix_(std::move(prefix)) {}
    void consume(const boost::log::record_view&, const string_type& text) {
        if (!done_ && text.rfind(prefix_, 0) == 0) {
            done_ = true;
            seen.set_value();
        }
    }
    std::promise<void> seen;

  private:
    std::string prefix_;
    bool done_ = false;
};

// A client socket to 127.0.0.1:port, connected when the test says, that sends GETs and reads
// the status line; every wait for the server is bounded by `patience`, which passes only when
// a test fails.
class RawClient : public testing::RawConnection {
  public:
    static constexpr int patience = 10000;  // ms

    explicit RawClient(std::uint16_t port) : RawConnection(port, {Connect::later, false}) {}

    // The status line's first 12 bytes, or what came of them before the server went quiet.
    std::string get() {
        if (!send("GET / HTTP/1.1\r\n" + hostField() + "\r\n\r\n")) {
            return "not sent";
        }
        return receiveUntil("\r\n\r\n", patience).substr(0, 12);
    }
};

// Out of descriptors, an accept fails until one is given back. A connection that arrived
// then must still be taken once descriptors are free, without waiting for another connection
// to come, and the failure is logged once, not per try.
TEST(Accepting, AConnectionThatFoundNoDescriptorIsTakenOnceOneIsFree) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks open a pipe to probe memory: with no descriptor left they fail.
    GTEST_SKIP() << "the sanitizers of this build need descriptors of their own";
#endif
    const std::string failure = "Accepting a connection of accepting failed";
    connector::testing::LogCapture logs;
    const auto first = boost::make_shared<FirstRecord>(failure);
    const auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<FirstRecord>>(first);
    sink->set_formatter(
        [](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
            out << record[boost::log::expressions::smessage];
        });
    boost::log::core::get()->add_sink(sink);
    struct Remove {
        boost::shared_ptr<boost::log::sinks::sink> sink;
        ~Remove() { boost::log::core::get()->remove_sink(sink); }
    } remove{sink};

    ServerSettings settings;
    settings.ioThreads = 1;  // the accepting thread serves `early` too, so it orders the steps
    settings.acceptRetryMs = 1;
    ProfileListener listener(answeringConfig("accepting"), settings, answeringLinks());
    RawClient early(listener.port());
    ASSERT_TRUE(early.connect());
    ASSERT_EQ(early.get(), "HTTP/1.1 200");

    // The lowest free descriptor is the new client's, so with the limit just above it no
    // descriptor is left for the server's end.
    RawClient late(listener.port());
    ASSERT_GE(late.fd(), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(late.fd()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(late.connect());
    first->seen.get_future().wait();
    // Answered on the accepting thread after the failure has been dealt with.
    ASSERT_EQ(early.get(), "HTTP/1.1 200");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(late.get(), "HTTP/1.1 200");
    std::size_t failures = 0;
    for (const auto& message : logs.messages()) {
        failures += message.rfind(failure, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace connector::http::server::test
