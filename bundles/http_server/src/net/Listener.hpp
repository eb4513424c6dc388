#pragma once

// The listening side of an Endpoint: its sockets, I/O contexts and threads, its handler pools,
// and the bookkeeping of the connections it holds (their cap, which of them are idle, how to
// close one from another thread). Private to the endpoint: Endpoint.cpp defines how it binds and
// accepts, Connection.hpp what each connection does with it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chain/HandlerPool.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ConnectionLimit.hpp"
#include "net/Endpoint.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace connector::http::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using foundation::core::sync::LockGuard;
using foundation::core::sync::Mutex;

// What the listener knows of a connection: enough to close it from another thread.
class Closable {
  public:
    virtual ~Closable() = default;
    // Called on the connection's own thread.
    virtual void cut() = 0;
};

struct Listener {
    EndpointConfig config;
    ServerSettings settings;
    std::shared_ptr<FilterSource> filters;
    std::uint16_t port = 0;
    std::unique_ptr<asio::ssl::context> tls;

    struct Slot {
        std::weak_ptr<Closable> connection;
        asio::any_io_executor executor;
    };
    mutable Mutex mutex;
    std::unordered_map<std::uint64_t, Slot> slots FOUNDATION_GUARDED_BY(mutex);
    ConnectionLimit limit FOUNDATION_GUARDED_BY(mutex);
    bool stopping FOUNDATION_GUARDED_BY(mutex) = false;
    std::atomic<std::uint64_t> expired{0};
    std::atomic<std::uint64_t> evicted{0};
    // Connections holding bytes read but not parsed yet.
    std::atomic<std::uint64_t> readBuffers{0};

    HandlerPool pool;
    // The handler calls of WebSocket sessions. A session has at most one job queued at a time,
    // so a queue as long as the sessions allowed never refuses one for being full: a burst of
    // pages is served late rather than closed.
    HandlerPool sessionPool;
    std::unique_ptr<WebSocketRegistry> webSockets;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // The IPv4 socket and, for the IPv4 loopback, its IPv6 twin on the same port.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    // Per listening socket, on context 0: the wait after a failed accept, and whether that
    // failure has been logged.
    struct Pause {
        explicit Pause(asio::io_context& context) : timer(context) {}
        asio::steady_timer timer;
        bool failing = false;
    };
    std::vector<std::unique_ptr<Pause>> pauses;
    std::size_t next = 0;  // the context the next connection goes to; on the accepting thread
    std::vector<std::thread> threads;

    explicit Listener(const HandlerPoolLimits& handlers, const HandlerPoolLimits& sessions)
        : pool(handlers), sessionPool(sessions) {}

    void bind();
    std::unique_ptr<tcp::acceptor> listenOn(const tcp::endpoint& at,
                                            boost::system::error_code& error);
    void accept(std::size_t index);
    template <class Stream>
    void serve(tcp::socket socket);

    // Takes a new connection in; 0 when it is refused.
    std::uint64_t admit(const std::shared_ptr<Closable>& connection,
                        const asio::any_io_executor& executor) {
        // Released after the lock: the last reference may end the connection, which leaves.
        std::shared_ptr<Closable> victim;
        asio::any_io_executor victimExecutor;
        std::uint64_t id = 0;
        {
            LockGuard lock(mutex);
            if (stopping) {
                return 0;
            }
            const auto admission = limit.admit(settings.maxConnections);
            if (admission.evicted != 0) {
                const auto oldest = slots.find(admission.evicted);
                victim = oldest->second.connection.lock();
                victimExecutor = oldest->second.executor;
                slots.erase(oldest);
                evicted.fetch_add(1, std::memory_order_relaxed);
            }
            id = admission.id;
            if (id != 0) {
                slots.emplace(id, Slot{connection, executor});
            }
        }
        if (victim) {
            asio::post(victimExecutor, [victim] { victim->cut(); });
        }
        return id;
    }
    // The connection waits for a request head from now on.
    void waitForHead(std::uint64_t id) {
        LockGuard lock(mutex);
        limit.idle(id);
    }
    // Its head has arrived; false when it has been given up for another connection already.
    bool headArrived(std::uint64_t id) {
        LockGuard lock(mutex);
        return limit.busy(id);
    }
    void leave(std::uint64_t id) {
        LockGuard lock(mutex);
        limit.leave(id);
        slots.erase(id);
    }
};

}  // namespace connector::http::server::detail
