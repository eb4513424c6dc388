#include "net/Endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <openssl/ssl.h>
#include <boost/asio/ip/v6_only.hpp>

#include "common/Logging.hpp"
#include "net/Connection.hpp"
#include "net/Listener.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Listener;
using detail::TlsStream;
using foundation::core::sync::LockGuard;

namespace {

HandlerPoolLimits sessionPoolLimits(const ServerSettings& settings) {
    HandlerPoolLimits limits;
    limits.minThreads = 0;
    limits.maxThreads = settings.maxThreads;
    limits.maxQueued = static_cast<int>(std::min<std::size_t>(settings.maxWebSockets, 1 << 20));
    limits.idle = std::chrono::milliseconds(settings.threadIdleMs);
    return limits;
}

HandlerPoolLimits poolLimits(const ServerSettings& settings) {
    HandlerPoolLimits limits;
    limits.minThreads = settings.minThreads;
    limits.maxThreads = settings.maxThreads;
    limits.maxQueued = settings.maxQueuedRequests;
    limits.idle = std::chrono::milliseconds(settings.threadIdleMs);
    return limits;
}

// Trivially destructible: the module may be unloaded before threads that ran it end.
thread_local bool onIoThreadFlag = false;

}  // namespace

std::unique_ptr<tcp::acceptor> Listener::listenOn(const tcp::endpoint& at,
                                                  boost::system::error_code& error) {
    auto socket = std::make_unique<tcp::acceptor>(*contexts.front());
    // Address reuse only skips TIME_WAIT of a fixed port; a port listened on stays taken. With
    // port 0 it could let the system hand out a port that another socket holds. Port reuse would
    // let two servers share a port, so it is off.
    socket->open(at.protocol(), error);
    if (!error && at.address().is_v6()) {
        socket->set_option(asio::ip::v6_only(true), error);
    }
    if (!error && at.port() != 0) {
        socket->set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        socket->bind(at, error);
    }
    if (!error) {
        socket->listen(asio::socket_base::max_listen_connections, error);
    }
    return error ? nullptr : std::move(socket);
}

void Listener::bind() {
    const unsigned attempts = std::max<unsigned>(1, config.attempts);
    const unsigned first = config.port;
    const unsigned last = config.port == 0 ? 0 : std::min(65535u, first + attempts - 1);
    std::string lastError;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(config.address, error);
    if (error) {
        throw std::runtime_error("Connection profile '" + config.profile + "' cannot listen on " +
                                 config.address + ": not an IP address");
    }
    // localhost may resolve to ::1 first: a port of ours there that another process could take
    // would receive our links. So the IPv4 loopback takes its IPv6 twin along, and a port whose
    // twin is held elsewhere counts as taken. A system-chosen port is chosen again a few times.
    const bool twin = address == asio::ip::address_v4::loopback();
    const unsigned systemChoices = first == 0 && twin ? 8 : 1;
    for (unsigned candidate = first, choice = 0; candidate <= last;) {
        auto v4 = listenOn(tcp::endpoint(address, static_cast<std::uint16_t>(candidate)), error);
        if (v4 && twin) {
            const std::uint16_t bound = v4->local_endpoint().port();
            auto v6 = listenOn(tcp::endpoint(asio::ip::address_v6::loopback(), bound), error);
            if (v6) {
                acceptors.push_back(std::move(v6));
            } else if (error == asio::error::address_in_use) {
                lastError = "[::1]:" + std::to_string(bound) + " is held by another socket";
                v4.reset();
            } else {
                FOUNDATION_LOG(serverLog(), severity::notice)
                    << "Connection profile '" << config.profile
                    << "' listens on 127.0.0.1 only: no IPv6 loopback here (" << error.message()
                    << ")";
            }
        } else if (!v4) {
            lastError = error.message();
        }
        if (v4) {
            port = v4->local_endpoint().port();
            acceptors.insert(acceptors.begin(), std::move(v4));
            return;
        }
        if (candidate == 0 && ++choice < systemChoices) {
            continue;
        }
        ++candidate;
    }
    const std::string ports = first == last ? std::to_string(first)
                                            : std::to_string(first) + " to " + std::to_string(last);
    throw std::runtime_error("Connection profile '" + config.profile + "' cannot listen on " +
                             config.address + ", port " + ports + " tried: " + lastError);
}

template <class Stream>
void Listener::serve(tcp::socket socket) {
    const asio::any_io_executor executor = socket.get_executor();
    std::shared_ptr<detail::Connection<Stream>> connection;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        connection = std::make_shared<detail::Connection<Stream>>(*this, std::move(socket), *tls);
    } else {
        connection = std::make_shared<detail::Connection<Stream>>(*this, std::move(socket));
    }
    const std::uint64_t id = admit(connection, executor);
    if (id == 0) {
        return;  // closed with the connection object
    }
    asio::post(executor, [connection, id] { connection->start(id); });
}

void Listener::accept(std::size_t index) {
    asio::io_context& target = *contexts[next];
    next = (next + 1) % contexts.size();
    tcp::acceptor& acceptor = *acceptors[index];
    acceptor.async_accept(
        target, [this, index](boost::system::error_code error, tcp::socket socket) {
            tcp::acceptor& acceptor = *acceptors[index];
            if (error == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            Pause& pause = *pauses[index];
            if (error) {
                // Out of descriptors or memory, the failure repeats until some are given back:
                // accepting again at once would spin a thread and flood the log. The connections
                // wait in the backlog meanwhile.
                if (!pause.failing) {
                    pause.failing = true;
                    FOUNDATION_LOG(serverLog(), severity::error)
                        << "Accepting a connection of " << config.profile
                        << " failed: " << error.message() << "; trying again every "
                        << settings.acceptRetryMs << " ms while it fails";
                }
                pause.timer.expires_after(std::chrono::milliseconds(settings.acceptRetryMs));
                pause.timer.async_wait([this, index](boost::system::error_code waited) {
                    if (!waited) {
                        accept(index);
                    }
                });
                return;
            }
            pause.failing = false;
            // A response leaves in more than one write (head, then file or TLS records): with
            // Nagle's algorithm the later ones wait for the client's delayed ACK, 40 ms.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls) {
                serve<TlsStream>(std::move(socket));
            } else {
                serve<tcp::socket>(std::move(socket));
            }
            accept(index);
        });
}

struct Endpoint::Impl : Listener {
    using Listener::Listener;
};

Endpoint::Endpoint(EndpointConfig config, const ServerSettings& settings,
                   std::shared_ptr<FilterSource> filters)
    : impl_(std::make_unique<Impl>(poolLimits(settings), sessionPoolLimits(settings))) {
    impl_->config = std::move(config);
    impl_->settings = settings;
    impl_->filters = std::move(filters);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = settings.ioThreads > 0
                                    ? static_cast<std::size_t>(settings.ioThreads)
                                    : std::min<std::size_t>(cores, 4);
    for (std::size_t i = 0; i < threads; ++i) {
        impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
        impl_->work.push_back(asio::make_work_guard(*impl_->contexts.back()));
    }
    if (impl_->config.tls) {
        SSL_CTX* shared = impl_->config.tls->serverContext();
        SSL_CTX_up_ref(shared);
        impl_->tls = std::make_unique<asio::ssl::context>(shared);
    }
    impl_->webSockets = std::make_unique<WebSocketRegistry>(settings.maxWebSockets);
    impl_->bind();
    for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
        impl_->pauses.push_back(std::make_unique<Listener::Pause>(*impl_->contexts.front()));
        impl_->accept(i);
    }
    for (auto& context : impl_->contexts) {
        impl_->threads.emplace_back([&context] {
            onIoThreadFlag = true;
            context->run();
        });
    }
}

Endpoint::~Endpoint() {
    {
        LockGuard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->webSockets->closeAll(std::chrono::milliseconds(impl_->settings.webSocketStopGraceMs));
    // Every step of a connection runs on its context's thread: once those have stopped, the
    // connections (held by their pending steps) are closed as the contexts go.
    for (auto& context : impl_->contexts) {
        context->stop();
    }
    for (auto& thread : impl_->threads) {
        thread.join();
    }
    impl_->pool.stop();
    impl_->sessionPool.stop();
    impl_->acceptors.clear();
    impl_->pauses.clear();
    impl_->work.clear();
    impl_->contexts.clear();
}

bool Endpoint::onIoThread() noexcept {
    return onIoThreadFlag;
}

std::uint16_t Endpoint::port() const noexcept {
    return impl_->port;
}

std::size_t Endpoint::webSocketCount() const {
    return impl_->webSockets->count();
}

std::uint64_t Endpoint::expiredConnections() const {
    return impl_->expired.load(std::memory_order_relaxed);
}

std::uint64_t Endpoint::evictedConnections() const {
    return impl_->evicted.load(std::memory_order_relaxed);
}

std::uint64_t Endpoint::readBuffersHeld() const {
    return impl_->readBuffers.load(std::memory_order_relaxed);
}

int Endpoint::threadsInUse() const {
    return impl_->pool.busy();
}

std::uint64_t Endpoint::connectionCount() const noexcept {
    LockGuard lock(impl_->mutex);
    return impl_->slots.size();
}

const EndpointConfig& Endpoint::config() const noexcept {
    return impl_->config;
}

}  // namespace connector::http::server
