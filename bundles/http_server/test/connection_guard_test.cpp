// The guard of request deadlines, on its own: requests on a kept-alive connection must not wake
// its watching thread each time, a connection that misses its deadline is still shut down, and
// connections waiting for a head give way to queued ones.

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

// Two threads, both taken: a connection accepted meanwhile takes over the one that has waited
// longest for its head. One whose request has arrived or is served is never given up, but once
// its response is written it waits for a head again, and may be.
TEST(ConnectionGuard, AQueuedConnectionTakesOverTheLongestWaitingOne) {
    ConnectionGuard guard(60s, 60s, 2, 0);
    SocketPair silent;
    SocketPair served;
    SocketPair fresh;
    char byte = 0;
    {
        const ConnectionGuard::Watch first(guard, silent.served);
        const ConnectionGuard::Watch second(guard, served.served);
        ConnectionGuard::requestArrived();  // the second one's

        EXPECT_TRUE(guard.accepted());
        EXPECT_EQ(silent.client.receiveBytes(&byte, 1), 0);
        EXPECT_EQ(guard.evicted(), 1u);

        EXPECT_TRUE(guard.accepted());  // no thread to take over: the second one is served
        EXPECT_EQ(guard.evicted(), 1u);
        ConnectionGuard::responseWritten();
        EXPECT_EQ(served.client.receiveBytes(&byte, 1), 0);
        EXPECT_EQ(guard.evicted(), 2u);
    }
    const ConnectionGuard::Watch third(guard, fresh.served);  // takes up one of the two queued
    ConnectionGuard::headArrived();
    EXPECT_TRUE(guard.accepted());
    EXPECT_EQ(guard.evicted(), 2u);
    EXPECT_EQ(guard.expired(), 0u);
}

TEST(ConnectionGuard, ConnectionsBeyondTheQueuePlacesAreRefused) {
    ConnectionGuard guard(60s, 60s, 1, 2);
    EXPECT_TRUE(guard.accepted());
    EXPECT_TRUE(guard.accepted());
    EXPECT_FALSE(guard.accepted());
    SocketPair sockets;
    const ConnectionGuard::Watch watch(guard, sockets.served);  // takes up a queued one
    EXPECT_EQ(guard.evicted(), 0u);  // not given up before it could read its head
    EXPECT_TRUE(guard.accepted());
    EXPECT_FALSE(guard.accepted());
}

}  // namespace
}  // namespace connector::http::server::test
