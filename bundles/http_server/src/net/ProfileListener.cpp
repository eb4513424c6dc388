/*
 * Opens a profile's listening sockets, spreads the accepted connections over a few I/O contexts
 * with one thread each, and counts and logs the answers. The constructor picks the number of
 * threads and start() does the rest in a fixed order: contexts, TLS, counters, sockets, first
 * accepts, threads. From then on accept() and serve() run on context 0's thread and hand each
 * admitted connection to its own context. Connections report their answers through answered() from
 * their own threads, so its counters are atomics, which addDiagnostics() sums on request. stop()
 * takes everything down, users of a context before the context itself.
 */
#include "net/ProfileListener.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/ip/v6_only.hpp>

#include "common/AccessLog.hpp"
#include "common/Logging.hpp"
#include "connector/http/ConnectionProfile.hpp"
#include "net/Connection.hpp"
#include "net/Listener.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ListenerCore;
using foundation::core::sync::LockGuard;

namespace {

// The queue is as long as the sessions allowed, cut to 1 << 20 before the narrowing to int: a
// setting of 5,000,000 gives 1,048,576. With no minimum, this pool needs no thread while no
// session has work.
HandlerPoolLimits sessionPoolLimits(const ServerSettings& settings) {
    HandlerPoolLimits limits;
    limits.minThreads = 0;
    limits.maxThreads = settings.maxThreads;
    limits.maxQueued = static_cast<int>(std::min<std::size_t>(settings.maxWebSockets, 1 << 20));
    limits.idle = std::chrono::milliseconds(settings.threadIdleMs);
    return limits;
}

// The session pool takes the same maxThreads for itself, so the two pools together may reach twice
// that number.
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

// Returns a listening socket, or null with `error` set. Each step runs only while `error` is
// clear, so the caller sees the first failure; the half-made socket closes as it goes out of
// scope.
std::unique_ptr<tcp::acceptor> ListenerCore::listenOn(const tcp::endpoint& at,
                                                      boost::system::error_code& error) {
    // On context 0, whichever context the accepted connections go to: the accept handlers
    // therefore all run on that one thread.
    auto socket = std::make_unique<tcp::acceptor>(*contexts_.front());
    // Address reuse only skips TIME_WAIT of a fixed port; a port listened on stays taken. With
    // port 0 it could let the system hand out a port that another socket holds. Port reuse would
    // let two servers share a port, so it is off.
    socket->open(at.protocol(), error);
    // Must be set before the bind. Without it a socket on the IPv6 wildcard address could take the
    // IPv4 port as well.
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

// Leaves `acceptors_` filled and `port_` set, or throws with the error of the last try. A busy
// port and any other failure to listen are treated alike: the next port is tried.
void ListenerCore::bind() {
    const unsigned attempts = effectivePortAttempts(config_.attempts);
    const unsigned first = config_.port;
    // Port 8080 with 3 attempts tries 8080 to 8082; port 65534 with 5 attempts stops at 65535.
    // Port 0 is no range: the system chooses.
    const unsigned last = config_.port == 0 ? 0 : std::min(65535u, first + attempts - 1);
    std::string lastError;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(config_.address, error);
    if (error) {
        throw std::runtime_error("Connection profile '" + config_.profile + "' cannot listen on " +
                                 config_.address + ": not an IP address");
    }
    // localhost may resolve to ::1 first: a port of ours there that another process could take
    // would receive our links. So the IPv4 loopback takes its IPv6 twin along, and a port whose
    // twin is held elsewhere counts as taken. A system-chosen port is chosen again a few times.
    const bool twin = address == asio::ip::address_v4::loopback();
    // With port 0 on the loopback, `candidate` stays 0 for up to 8 tries, each with a port newly
    // chosen by the system; then it becomes 1, passes `last` and ends the loop.
    const unsigned systemChoices = first == 0 && twin ? 8 : 1;
    for (unsigned candidate = first, choice = 0; candidate <= last;) {
        auto v4 = listenOn(tcp::endpoint(address, static_cast<std::uint16_t>(candidate)), error);
        if (v4 && twin) {
            // Read back from the socket, since `candidate` may be 0 and the twin needs the very
            // same port.
            const std::uint16_t bound = v4->local_endpoint().port();
            auto v6 = listenOn(tcp::endpoint(asio::ip::address_v6::loopback(), bound), error);
            if (v6) {
                acceptors_.push_back(std::move(v6));
            } else if (error == asio::error::address_in_use) {
                lastError = "[::1]:" + std::to_string(bound) + " is held by another socket";
                // Gives the IPv4 port back and makes this candidate count as failed below.
                v4.reset();
            } else {
                FOUNDATION_LOG(serverLog(), severity::notice)
                    << "Connection profile '" << config_.profile
                    << "' listens on 127.0.0.1 only: no IPv6 loopback here (" << error.message()
                    << ")";
            }
        } else if (!v4) {
            lastError = error.message();
        }
        if (v4) {
            port_ = v4->local_endpoint().port();
            // In front of the twin, if there is one, so index 0 is the configured address.
            acceptors_.insert(acceptors_.begin(), std::move(v4));
            return;
        }
        if (candidate == 0 && ++choice < systemChoices) {
            continue;
        }
        ++candidate;
    }
    const std::string ports = first == last ? std::to_string(first)
                                            : std::to_string(first) + " to " + std::to_string(last);
    throw std::runtime_error("Connection profile '" + config_.profile + "' cannot listen on " +
                             config_.address + ", port " + ports + " tried: " + lastError);
}

template <class Stream>
void ListenerCore::serve(tcp::socket socket) {
    // Taken before the socket is moved away below.
    const asio::any_io_executor executor = socket.get_executor();
    const auto connection =
        std::make_shared<detail::Connection<Stream>>(*this, std::move(socket), tls_.get());
    if (!connection->admitted(executor)) {
        return;  // closed with the connection object
    }
    // This runs on context 0's thread, but the connection belongs to its own context's thread, so
    // it starts there. The posted job holds the connection until then.
    asio::post(executor, [connection] { connection->start(); });
}

// Keeps one accept pending per listening socket: the handler calls this again after a connection,
// or after the pause that follows a failure. `next_` and `pauses_` need no lock, as only context
// 0's thread uses them once the threads run.
void ListenerCore::accept(std::size_t index) {
    asio::io_context& target = *contexts_[next_];
    // The context is chosen when the accept begins, not when a client comes: 4 contexts are taken
    // as 0, 1, 2, 3, 0. A failed accept uses up its turn too.
    next_ = (next_ + 1) % contexts_.size();
    acceptors_[index]->async_accept(
        target, [this, index](boost::system::error_code error, tcp::socket socket) {
            tcp::acceptor& acceptor = *acceptors_[index];
            if (error == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            Pause& pause = *pauses_[index];
            if (error) {
                // Out of descriptors or memory, the failure repeats until some are given back:
                // accepting again at once would spin a thread and flood the log. The connections
                // wait in the backlog meanwhile.
                if (!pause.failing) {
                    pause.failing = true;
                    FOUNDATION_LOG(serverLog(), severity::error)
                        << "Accepting a connection of " << config_.profile
                        << " failed: " << error.message() << "; trying again every "
                        << settings_.acceptRetryMs << " ms while it fails";
                }
                pause.timer.expires_after(std::chrono::milliseconds(settings_.acceptRetryMs));
                pause.timer.async_wait([this, index](boost::system::error_code waited) {
                    // An error here means the wait was cancelled, so accepting does not go on.
                    if (!waited) {
                        accept(index);
                    }
                });
                return;
            }
            // The next failure after a success is logged again.
            pause.failing = false;
            // A response leaves in more than one write (head, then file or TLS records): with
            // Nagle's algorithm the later ones wait for the client's delayed ACK, 40 ms.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls_) {
                serve<detail::SecureStream>(std::move(socket));
            } else {
                serve<detail::PlainStream>(std::move(socket));
            }
            accept(index);
        });
}

// The threads come last: handlers use the sockets, pauses, counters and TLS context without a
// lock, so these must be in place before any handler runs. If bind() throws, no I/O thread has
// been started.
void ListenerCore::start(ListenerConfig config, const ServerSettings& settings,
                         std::shared_ptr<FilterSource> filters, std::size_t threads) {
    config_ = std::move(config);
    settings_ = settings;
    filters_ = std::move(filters);
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // Without the guard, run() would return at once on a context that has no connection yet,
        // and its thread would end.
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    if (config_.tls) {
        SSL_CTX* shared = config_.tls->serverContext();
        // The asio context frees the SSL_CTX it is given when it is destroyed. The extra reference
        // keeps the identity's own one valid.
        SSL_CTX_up_ref(shared);
        tls_ = std::make_unique<asio::ssl::context>(shared);
    }
    // One slot per link plus one for the server's own refusals, all starting at zero.
    refusals_ = std::make_unique<std::atomic<std::uint64_t>[]>(config_.chain.size() + 1);
    webSockets_ = std::make_unique<WebSocketRegistry>(settings.maxWebSockets, config_.profile,
                                                      settings.accessLog);
    if (settings_.accessLog) {
        accessLogListenerStarted();
    }
    bind();
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        // Before accept(i), whose handler looks up the pause at the same index.
        pauses_.push_back(std::make_unique<Pause>(*contexts_.front()));
        accept(i);
    }
    for (auto& context : contexts_) {
        // The thread refers to the element in `contexts_`, so that vector must not change until
        // the threads are joined.
        threads_.emplace_back([&context] {
            onIoThreadFlag = true;
            context->run();
        });
    }
}

// The order matters. New connections are refused first, then the WebSocket sessions are closed
// while the I/O threads still run, and only then do the contexts stop.
void ListenerCore::stop() {
    {
        LockGuard lock(mutex_);
        stopping_ = true;
    }
    webSockets_->closeAll(std::chrono::milliseconds(settings_.webSocketStopGraceMs));
    // Every step of a connection runs on its context's thread: once those have stopped, the
    // connections (held by their pending steps) are closed as the contexts go.
    for (auto& context : contexts_) {
        context->stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    // After the join, so no I/O thread can post another job to a pool that has stopped.
    pool_.stop();
    sessionPool_.stop();
    // Sockets, timers and guards refer to their context and must go before it. Clearing the
    // contexts destroys the pending steps and the connections they hold, while the mutex and the
    // limit still exist for them to leave.
    acceptors_.clear();
    pauses_.clear();
    work_.clear();
    contexts_.clear();
    if (settings_.accessLog) {
        accessLogListenerStopped();
    }
}

void detail::ConnectionHome::answered(const RequestParser& parser, bool headSeen,
                                      const ChainStep& step, const FramedResponse& out) noexcept {
    // "HTTP/1.1 200 ...": the head is framed by this server.
    int status = 0;
    // "HTTP/1.1 " is 9 characters, so the status digits are at 9 to 11: "HTTP/1.1 404 Not Found"
    // gives 404. A shorter head leaves 0, which counts in no class.
    if (out.head.size() > 12) {
        status = (out.head[9] - '0') * 100 + (out.head[10] - '0') * 10 + (out.head[11] - '0');
    }
    const int statusClass = status / 100;
    if (statusClass >= 1 && statusClass <= 5) {
        answeredByClass_[static_cast<std::size_t>(statusClass - 1)].fetch_add(
            1, std::memory_order_relaxed);
    }
    // A step that names a link but is of kind `handler` is an ordinary answer: its 404 counts in
    // the status class, not as a refusal.
    const bool byLink = !step.link.empty() && step.kind != ChainStep::Kind::handler;
    if (status >= 400 && (byLink || step.link.empty())) {
        const auto& chain = config_.chain;
        // With a chain of 3 links, a 401 from the second goes to slot 1. An answer without a link,
        // or with one not in the chain, goes to slot 3, the last.
        const auto at = byLink ? std::find(chain.begin(), chain.end(), step.link) : chain.end();
        refusals_[static_cast<std::size_t>(at - chain.begin())].fetch_add(
            1, std::memory_order_relaxed);
    }
    if (!settings_.accessLog) {
        return;
    }
    // The method is noexcept: an exception leaving it would end the process.
    try {
        AccessRecord record;
        record.profile = config_.profile;
        record.method = headSeen ? std::string_view(parser.head().method) : std::string_view();
        record.target = headSeen ? std::string_view(parser.head().target) : std::string_view();
        record.status = status;
        // The size as framed, before anything is written: a head of 180 bytes and a file of 4096
        // give 4276, even if the client leaves early.
        record.bytes = out.head.size() + (out.file.empty() ? out.body.size() : out.fileSize);
        const auto began = parser.began();
        // The default time point means no start time is known, and the duration is left as it is.
        if (began != std::chrono::steady_clock::time_point()) {
            record.duration = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - began);
        }
        record.link = step.link;
        writeAccessRecord(record);
    } catch (...) {
        // A record that cannot be built is dropped; the answer went out.
    }
}

// Adds to what is there, so several listeners can be summed into one result. The counters are read
// one after another while answers go on, so the sums are no exact snapshot.
void ListenerCore::addDiagnostics(ProfileDiagnostics& into) const {
    into.connections += connectionCount();
    into.webSockets += webSocketCount();
    StatusClassCounts& answered = into.answered;
    // In the order of `answeredByClass_`: index 0 is 1xx, index 4 is 5xx.
    std::uint64_t* const classes[] = {&answered.informational, &answered.success,
                                      &answered.redirection, &answered.clientError,
                                      &answered.serverError};
    for (std::size_t i = 0; i < answeredByClass_.size(); ++i) {
        *classes[i] += answeredByClass_[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i <= config_.chain.size(); ++i) {
        const std::uint64_t count = refusals_[i].load(std::memory_order_relaxed);
        // Links that refused nothing get no entry. A link named twice in the chain is counted at
        // its first place only.
        if (count != 0) {
            into.refusalsByLink[i < config_.chain.size() ? config_.chain[i] : kServerRefusal] +=
                count;
        }
    }
    // The request handlers' pool alone; the session pool is not included.
    into.handlerThreads += pool_.threads();
    into.handlerBusy += pool_.busy();
    into.handlerQueued += pool_.queued();
    into.handlerQueueCap += pool_.maxQueued();
}

struct ProfileListener::Impl : ListenerCore {
    using ListenerCore::ListenerCore;
};

ProfileListener::ProfileListener(ListenerConfig config, const ServerSettings& settings,
                                 std::shared_ptr<FilterSource> filters)
    : impl_(std::make_unique<Impl>(poolLimits(settings), sessionPoolLimits(settings))) {
    // hardware_concurrency() may return 0 when it cannot tell. Without a positive setting, 2 cores
    // give 2 threads and 16 cores give 4.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = settings.ioThreads > 0
                                    ? static_cast<std::size_t>(settings.ioThreads)
                                    : std::min<std::size_t>(cores, 4);
    impl_->start(std::move(config), settings, std::move(filters), threads);
}

// Blocks until the threads have ended. It must not run on one of this listener's I/O threads,
// which would then have to join itself.
ProfileListener::~ProfileListener() {
    impl_->stop();
}

// True on an I/O thread of any listener, not just of one: the flag belongs to the thread.
bool ProfileListener::onIoThread() noexcept {
    return onIoThreadFlag;
}

// The port really bound, which differs from the configured one when that is 0 or was taken.
std::uint16_t ProfileListener::port() const noexcept {
    return impl_->port();
}

std::size_t ProfileListener::webSocketCount() const {
    return impl_->webSocketCount();
}

std::uint64_t ProfileListener::expiredConnections() const {
    return impl_->expired();
}

std::uint64_t ProfileListener::evictedConnections() const {
    return impl_->evicted();
}

std::uint64_t ProfileListener::readBuffersHeld() const {
    return impl_->readBuffersHeld();
}

int ProfileListener::threadsInUse() const {
    return impl_->threadsInUse();
}

// Takes the listener's mutex, unlike the counters above that are plain atomic reads.
std::uint64_t ProfileListener::connectionCount() const noexcept {
    return impl_->connectionCount();
}

void ProfileListener::addDiagnostics(ProfileDiagnostics& into) const {
    impl_->addDiagnostics(into);
}

const ListenerConfig& ProfileListener::config() const noexcept {
    return impl_->config();
}

}  // namespace connector::http::server
