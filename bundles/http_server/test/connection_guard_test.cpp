// The guard of request deadlines, on its own: requests on a kept-alive connection must not wake
// its watching thread each time, and a connection that misses its deadline is still shut down.

#include <gtest/gtest.h>

#include <chrono>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "ConnectionGuard.hpp"

namespace connector::http::server::test {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback sockets on a port the system chose.
struct SocketPair {
    SocketPair() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        client.connect(listener.address());
        served = listener.acceptConnection();
    }
    Poco::Net::ServerSocket listener;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket served;
};

TEST(ConnectionGuard, RequestsOnAKeptAliveConnectionDoNotWakeTheWatcherEachTime) {
    ConnectionGuard guard(60s, 60s);
    SocketPair sockets;
    const ConnectionGuard::Watch watch(guard, sockets.served);
    const auto before = guard.passes();
    for (int i = 0; i < 200; ++i) {
        ConnectionGuard::requestArrived();
        ConnectionGuard::responseWritten();
    }
    // The first new deadline may come before the one the watcher sleeps to; no later one does.
    EXPECT_LE(guard.passes() - before, 2u);
    EXPECT_EQ(guard.expired(), 0u);
}

TEST(ConnectionGuard, AConnectionPastItsDeadlineIsShutDown) {
    ConnectionGuard guard(0ms, 0ms);
    SocketPair sockets;
    const ConnectionGuard::Watch watch(guard, sockets.served);
    // The shut-down socket ends the client's blocked read with end of stream.
    char byte = 0;
    EXPECT_EQ(sockets.client.receiveBytes(&byte, 1), 0);
    EXPECT_EQ(guard.expired(), 1u);
}

}  // namespace
}  // namespace connector::http::server::test
