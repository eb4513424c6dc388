#pragma once

// The listening side of a ProfileListener: its sockets, I/O contexts and threads, its handler
// pools, and the connections it holds. What one connection may use of it is ConnectionHome; the
// rest (binding, accepting, the threads) is the listener's own: ProfileListener.cpp defines it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chain/ChainRunner.hpp"
#include "chain/HandlerPool.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ConnectionLimit.hpp"
#include "net/Settings.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace connector::http::server {
class RequestParser;
struct FramedResponse;
}  // namespace connector::http::server

namespace connector::http::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using foundation::core::sync::LockGuard;
using foundation::core::sync::Mutex;

// A connection's place at the limit, with what it takes to close it from another thread.
class Closable {
  public:
    virtual ~Closable() = default;
    // Called on the connection's own thread.
    virtual void cut() = 0;
};

struct ConnectionSeat : Seat {
    std::weak_ptr<Closable> connection;
    asio::any_io_executor executor;
};

// The clock of standings at the limit: only moves on.
inline std::uint64_t standingNow() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What a connection may use of its listener. Constant for the listener's life but for the
// counters and the limit, whose calls are safe on any thread.
class ConnectionHome {
  public:
    ConnectionHome(const HandlerPoolLimits& handlers, const HandlerPoolLimits& sessions)
        : pool_(handlers), sessionPool_(sessions) {}
    ConnectionHome(const ConnectionHome&) = delete;
    ConnectionHome& operator=(const ConnectionHome&) = delete;

    const ServerSettings& settings() const noexcept { return settings_; }
    const ListenerConfig& config() const noexcept { return config_; }
    std::uint16_t port() const noexcept { return port_; }
    FilterSource& filters() const noexcept { return *filters_; }
    HandlerPool& pool() noexcept { return pool_; }
    WebSocketRegistry& webSockets() noexcept { return *webSockets_; }
    // Runs a WebSocket session's job. A session has at most one job queued at a time, so a queue
    // as long as the sessions allowed never refuses one for being full: a burst of pages is
    // served late rather than closed.
    bool postSessionJob(std::function<void()> job) { return sessionPool_.post(std::move(job)); }
    // Connections holding bytes read but not parsed yet.
    std::atomic<std::uint64_t>& readBuffers() noexcept { return readBuffers_; }
    void countExpired() noexcept { expired_.fetch_add(1, std::memory_order_relaxed); }
    // A response is framed and about to be written: counted by status class (and by the link
    // that refused it), and written to the access log when the listener's settings ask for it.
    // Before the first byte goes, so that a client that has its answer finds it counted.
    // `headSeen`: the parser holds the request's head. Any connection's thread; relaxed atomics
    // only.
    void answered(const RequestParser& parser, bool headSeen, const ChainStep& step,
                  const FramedResponse& out) noexcept;

    // Takes a new connection in; false when it is refused. A connection given up for it is
    // closed on its own thread.
    bool admit(ConnectionSeat& seat, const std::shared_ptr<Closable>& connection,
               const asio::any_io_executor& executor) {
        // Released after the lock: the last reference may end the connection, which leaves.
        std::shared_ptr<Closable> victim;
        asio::any_io_executor victimExecutor;
        {
            LockGuard lock(mutex_);
            if (stopping_) {
                return false;
            }
            seat.connection = connection;
            seat.executor = executor;
            const auto admission = limit_.admit(seat, settings_.maxConnections,
                                                unauthenticatedBudget(settings_), standingNow());
            if (admission.evicted != nullptr) {
                auto& given = static_cast<ConnectionSeat&>(*admission.evicted);
                victim = given.connection.lock();
                victimExecutor = given.executor;
                evicted_.fetch_add(1, std::memory_order_relaxed);
            }
            if (!admission.taken) {
                return false;
            }
        }
        if (victim) {
            asio::post(victimExecutor, [victim] { victim->cut(); });
        }
        return true;
    }
    void leave(ConnectionSeat& seat) {
        LockGuard lock(mutex_);
        limit_.leave(seat);
    }
    // A request of the connection was authenticated; once per connection.
    void prove(ConnectionSeat& seat) {
        LockGuard lock(mutex_);
        limit_.prove(seat);
    }

  protected:
    ListenerConfig config_;
    ServerSettings settings_;
    std::shared_ptr<FilterSource> filters_;
    std::uint16_t port_ = 0;

    mutable Mutex mutex_;
    ConnectionLimit limit_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::atomic<std::uint64_t> expired_{0};
    std::atomic<std::uint64_t> evicted_{0};
    std::atomic<std::uint64_t> readBuffers_{0};
    // Answers by the first digit of their status, 1 to 5.
    std::array<std::atomic<std::uint64_t>, 5> answeredByClass_{};
    // Refusals by the link of config_.chain at the same index; the last one: the server's own.
    std::unique_ptr<std::atomic<std::uint64_t>[]> refusals_;

    HandlerPool pool_;
    HandlerPool sessionPool_;
    std::unique_ptr<WebSocketRegistry> webSockets_;
};

class ListenerCore : public ConnectionHome {
  public:
    using ConnectionHome::ConnectionHome;

    // Binds the first free port of the configured range and starts serving on `threads` I/O
    // threads; throws as ProfileListener's constructor says.
    void start(ListenerConfig config, const ServerSettings& settings,
               std::shared_ptr<FilterSource> filters, std::size_t threads);
    // Stops accepting, ends the sessions and connections, and waits for the threads.
    void stop();

    std::uint64_t expired() const noexcept { return expired_.load(std::memory_order_relaxed); }
    std::uint64_t evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
    std::uint64_t readBuffersHeld() const noexcept {
        return readBuffers_.load(std::memory_order_relaxed);
    }
    int threadsInUse() const { return pool_.busy(); }
    std::size_t webSocketCount() const { return webSockets_->count(); }
    std::uint64_t connectionCount() const {
        LockGuard lock(mutex_);
        return limit_.size();
    }
    // Adds this listener's counts to `into`, whose profile is this listener's.
    void addDiagnostics(ProfileDiagnostics& into) const;

  private:
    void bind();
    std::unique_ptr<tcp::acceptor> listenOn(const tcp::endpoint& at,
                                            boost::system::error_code& error);
    void accept(std::size_t index);
    template <class Stream>
    void serve(tcp::socket socket);

    std::unique_ptr<asio::ssl::context> tls_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // The IPv4 socket and, for the IPv4 loopback, its IPv6 twin on the same port.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
    // Per listening socket, on context 0: the wait after a failed accept, and whether that
    // failure has been logged.
    struct Pause {
        explicit Pause(asio::io_context& context) : timer(context) {}
        asio::steady_timer timer;
        bool failing = false;
    };
    std::vector<std::unique_ptr<Pause>> pauses_;
    std::size_t next_ = 0;  // the context the next connection goes to; on the accepting thread
    std::vector<std::thread> threads_;
};

}  // namespace connector::http::server::detail
