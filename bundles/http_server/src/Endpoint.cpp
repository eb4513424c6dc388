/*
 * Opens a profile's listening port and answers the HTTP or HTTPS requests that arrive on it. The
 * constructor binds the port, then builds the Poco parameters, thread pool, ConnectionGuard and
 * TCPServer, and starts the server last. For a request, Poco gets a handler from the factory; the
 * handler reads the request, runs the profile's chain and writes the response, telling the guard
 * how far it has got. Handlers refer to the config, settings and filters held by Impl, so Impl
 * must outlive the connection threads; the destructor stops the server, cuts the connections and
 * joins the pool before releasing anything.
 */
#include "Endpoint.hpp"

#include <algorithm>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include "ConnectionGuard.hpp"
#include "Logging.hpp"
#include "RequestReader.hpp"
#include "Tls.hpp"

namespace connector::http::server {

namespace {

bool sameName(const std::string& a, const char* b) {
    const std::string other(b);
    // With both end iterators given, names of different length compare unequal instead of reading
    // past the shorter one.
    return std::equal(a.begin(), a.end(), other.begin(), other.end(), [](char x, char y) {
        // The cast matters where char is signed: std::tolower is undefined for negative values
        // other than EOF.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// A constant without a destructor: requests may still be answered while the process exits.
constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";

// A token for a name, and a value without control characters other than tab.
bool validHeader(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Leaves printable ASCII without space, so "X-Id" passes while "X Id" and an empty name
        // fail.
        return u > 32 && u < 127 && separators.find(c) == std::string::npos;
    });
    return nameOk && std::all_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               // CR (13) and LF (10) fail here; an empty value and bytes from 128 up pass.
               return u == '\t' || (u >= 32 && u != 127);
           });
}

// Sends exactly the `size` bytes announced: a file that grows while it is sent must not spill
// into the next response on the connection, one that shrinks ends the connection.
void copyExactly(std::istream& file, std::streamsize size, std::ostream& out,
                 const std::string& path) {
    char buffer[16384];
    while (size > 0) {
        // Asks for no more than is still owed: a size of 40000 is read as 16384, 16384 and 7232
        // bytes, and anything appended to the file meanwhile stays unread.
        file.read(buffer, std::min<std::streamsize>(size, sizeof buffer));
        const std::streamsize n = file.gcount();
        if (n <= 0) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << path << " became shorter while it was sent; closing the connection";
            // The headers with the announced length are already sent, so the status can't change
            // any more; the exception leaves handleRequest before responseWritten is reached.
            throw std::runtime_error(path + " became shorter while it was sent");
        }
        out.write(buffer, n);
        size -= n;
    }
}

// Serves one request on the connection's thread. It keeps references into Endpoint::Impl and
// copies nothing, so it relies on the destructor waiting for the pool.
class ChainHandler : public Poco::Net::HTTPRequestHandler {
  public:
    ChainHandler(const EndpointConfig& config, const ServerSettings& settings,
                 FilterSource& filters)
        : config_(config), settings_(settings), filters_(filters) {}

    void handleRequest(Poco::Net::HTTPServerRequest& in,
                       Poco::Net::HTTPServerResponse& out) override {
        // Poco has parsed the head by the time it calls the handler. From here the guard no longer
        // picks this connection to free a thread, but the deadline still runs while the body is
        // read.
        ConnectionGuard::headArrived();
        HttpResponse response;
        HttpRequest request;
        const bool complete = buildRequest(in, request, response);
        // Called for an incomplete request too: it lifts the deadline, which would otherwise cut
        // the connection while the chain runs or the response is written.
        ConnectionGuard::requestArrived();
        // When reading failed, the chain is skipped and the response goes out as buildRequest left
        // it.
        if (complete) {
            response = runChain(request, config_.chain, filters_);
        }
        write(in, out, response);
        ConnectionGuard::responseWritten();
    }

  private:
    bool buildRequest(Poco::Net::HTTPServerRequest& in, HttpRequest& request,
                      HttpResponse& response) {
        ListenerInfo listener;
        listener.profile = config_.profile;
        listener.secure = config_.tls != nullptr;
        listener.localAddress = in.serverAddress().host().toString();
        listener.localPort = in.serverAddress().port();
        return readRequest(in, in.stream(), settings_.maxBodyBytes, listener, request, response);
    }

    // Checks all headers first, then copies them with the framing ones filtered, then sends either
    // the file or the body; a file wins when both are set. Up to out.send() a failure can still be
    // turned into a 500 by calling write again with a replacement.
    void write(Poco::Net::HTTPServerRequest& in, Poco::Net::HTTPServerResponse& out,
               HttpResponse& response) {
        out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(response.status));
        bool hasLength = false;
        bool hasNoSniff = false;
        if (!std::all_of(response.headers.begin(), response.headers.end(), validHeader)) {
            // A line break in a value would let request data forge headers or a second response.
            FOUNDATION_LOG(serverLog(), severity::error)
                << "A response of profile " << config_.profile << " for " << in.getMethod()
                << " had a malformed header; sending 500 instead";
            HttpResponse failure = textResponse(500, "Internal server error");
            // No header has been added to `out` yet, so the replacement has nothing to undo; its
            // call sets the status anew.
            write(in, out, failure);
            return;
        }
        const bool head = in.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
        const bool bodiless = response.status == 204 || response.status == 304 ||
                              (response.status >= 100 && response.status < 200);
        for (const auto& [name, value] : response.headers) {
            if (sameName(name, "Content-Length")) {
                // The server frames what it sends itself; a handler's length stands only where
                // no body follows (HEAD, 304), so a wrong one cannot split the stream.
                if (!head && !bodiless) {
                    // For a GET answered with 200, a handler's length of 5 on a 12-byte body is
                    // dropped here, and 12 is announced below.
                    continue;
                }
                hasLength = true;
            } else if (sameName(name, "Transfer-Encoding")) {
                // The length set below frames the body; a second framing header would contradict
                // it.
                continue;
            } else if (sameName(name, "X-Content-Type-Options")) {
                hasNoSniff = true;
            } else if (sameName(name, "Connection")) {
                // The value isn't looked at: even "keep-alive" makes this the last response on the
                // connection.
                out.setKeepAlive(false);
                continue;
            }
            // Uses add, not set, so that repeated headers such as Set-Cookie all survive.
            out.add(name, value);
        }
        // Decided after the loop so that a value chosen by the handler wins over the default.
        if (!hasNoSniff) {
            out.set("X-Content-Type-Options", "nosniff");
        }
        const bool noBody = head || bodiless;
        if (!response.file.empty()) {
            // Opened before anything is sent, while a failure can still become a 500.
            std::ifstream file(response.file, std::ios::binary);
            if (!file) {
                FOUNDATION_LOG(serverLog(), severity::error)
                    << "Cannot open " << response.file << " for a response";
                HttpResponse failure = textResponse(500, "Internal server error");
                // Drops the headers already copied for the file, such as its content type, which
                // would otherwise describe the error text.
                out.clear();
                write(in, out, failure);
                return;
            }
            file.seekg(0, std::ios::end);
            const auto size = static_cast<std::streamsize>(file.tellg());
            file.seekg(0);
            if (!hasLength) {
                out.setContentLength64(size);
            }
            std::ostream& stream = out.send();
            if (!noBody) {
                copyExactly(file, size, stream, response.file);
            }
            stream.flush();  // see below
            return;
        }
        // A HEAD response gets here as well and announces the length its body would have, unless
        // the handler gave one.
        if (!hasLength && !bodiless) {
            out.setContentLength64(static_cast<Poco::Int64>(response.body.size()));
        }
        std::ostream& stream = out.send();
        if (!noBody) {
            stream.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
        }
        // Sent before the connection counts as waiting for its next request: from then on it
        // may be closed to free its thread.
        stream.flush();
    }

    const EndpointConfig& config_;
    const ServerSettings& settings_;
    FilterSource& filters_;
};

class ChainHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    ChainHandlerFactory(const EndpointConfig& config, const ServerSettings& settings,
                        FilterSource& filters)
        : config_(config), settings_(settings), filters_(filters) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        // Poco takes ownership and deletes the handler after the request. Connection threads may
        // call this at the same time; it changes no member.
        return new ChainHandler(config_, settings_, filters_);
    }

  private:
    const EndpointConfig& config_;
    const ServerSettings& settings_;
    FilterSource& filters_;
};

Poco::Timespan milliseconds(std::uint32_t ms) {
    // Timespan counts microseconds. Widening before the multiplication matters: in 32 bits,
    // anything above 4294967 ms (about 71 minutes) would overflow.
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000);
}

}  // namespace

// Members are destroyed in reverse order, so if the constructor throws part way, the server goes
// before the guard, pool, socket and config it uses.
struct Endpoint::Impl {
    EndpointConfig config;
    ServerSettings settings;
    std::shared_ptr<FilterSource> filters;
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<ConnectionGuard> guard;
    Poco::SharedPtr<ChainHandlerFactory> handlers;
    std::unique_ptr<Poco::Net::TCPServer> server;
    std::uint16_t port = 0;

    void bind() {
        const unsigned attempts = std::max<unsigned>(1, config.attempts);
        const unsigned first = config.port;
        // Port 8080 with 3 attempts tries 8080 to 8082; 65534 with 5 attempts stops at 65535; port
        // 0 is tried once.
        const unsigned last = config.port == 0 ? 0 : std::min(65535u, first + attempts - 1);
        std::string lastError;
        // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and
        // never pass `last`.
        for (unsigned port = first; port <= last; ++port) {
            try {
                std::unique_ptr<Poco::Net::ServerSocket> candidate;
                if (config.tls) {
                    candidate = std::make_unique<Poco::Net::SecureServerSocket>(
                        config.tls->serverContext());
                } else {
                    candidate = std::make_unique<Poco::Net::ServerSocket>();
                }
                // Address reuse only skips TIME_WAIT of a fixed port; a port listened on stays
                // taken. With port 0 it could let the system hand out a port that another
                // socket holds. Port reuse would let two servers share a port, so it is off.
                candidate->bind(
                    Poco::Net::SocketAddress(config.address, static_cast<Poco::UInt16>(port)),
                    port != 0, false);
                candidate->listen(std::max(settings.maxQueued, 16));
                // Read back from the socket, because with port 0 only the system knows which one
                // it chose.
                this->port = candidate->address().port();
                socket = std::move(candidate);
                return;
            } catch (const Poco::Exception& e) {
                // Overwritten by each failure, so the final error explains just the last port
                // tried.
                lastError = e.displayText();
            }
        }
        const std::string ports = first == last
                                      ? std::to_string(first)
                                      : std::to_string(first) + " to " + std::to_string(last);
        throw std::runtime_error("Connection profile '" + config.profile + "' cannot listen on " +
                                 config.address + ", port " + ports + " tried: " + lastError);
    }
};

Endpoint::Endpoint(EndpointConfig config, const ServerSettings& settings,
                   std::shared_ptr<FilterSource> filters)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->settings = settings;
    impl_->filters = std::move(filters);
    impl_->bind();

    auto params = Poco::AutoPtr<Poco::Net::HTTPServerParams>(new Poco::Net::HTTPServerParams);
    params->setSoftwareVersion(impl_->config.serverName);
    params->setTimeout(milliseconds(settings.requestTimeoutMs));
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(milliseconds(settings.keepAliveTimeoutMs));
    params->setMaxKeepAliveRequests(settings.maxKeepAliveRequests);
    params->setMaxThreads(settings.maxThreads);
    params->setMaxQueued(settings.maxQueued);
    // A dispatcher thread that misses the stop notice lingers this long, and stopping waits
    // for it.
    params->setThreadIdleTime(Poco::Timespan(1, 0));

    // One thread more than may serve connections, and at least two: 64 gives a capacity of 65, 0
    // gives 2.
    impl_->pool = std::make_unique<Poco::ThreadPool>(1, std::max(2, settings.maxThreads + 1));
    impl_->guard =
        std::make_unique<ConnectionGuard>(std::chrono::milliseconds(settings.requestTimeoutMs),
                                          std::chrono::milliseconds(settings.keepAliveTimeoutMs),
                                          settings.maxThreads, settings.maxQueued);
    // Needs the config, settings and filters already in Impl, since the factory stores references
    // to them and not to the constructor's arguments.
    impl_->handlers = new ChainHandlerFactory(impl_->config, impl_->settings, *impl_->filters);
    impl_->server = std::make_unique<Poco::Net::TCPServer>(
        impl_->guard->connectionFactory(params,
                                        Poco::Net::HTTPRequestHandlerFactory::Ptr(impl_->handlers)),
        *impl_->pool, *impl_->socket, params);
    impl_->server->setConnectionFilter(impl_->guard->connectionFilter());
    // Must come after the filter is set: Poco doesn't allow changing it on a running server, and a
    // connection accepted earlier would be missing from the guard's count.
    impl_->server->start();
}

Endpoint::~Endpoint() {
    try {
        // Stop accepting, then end the open connections.
        impl_->server->stop();
        // Poco's own abort (serverStopped) would shut the TLS sessions down from this thread
        // while their connections use them, and skips the TCP shutdown when a connection has
        // not shaken hands yet, leaving it to its time-out. The guard cuts TCP only.
        impl_->guard->abortAll();
        // The cut sockets make blocked reads end, so the threads finish. Without this wait they
        // would go on using the server and guard destroyed below.
        impl_->pool->joinAll();
    } catch (...) {
        // An exception leaving a destructor would end the process, so it is logged and the
        // teardown goes on.
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Stopping the listener of " << impl_->config.profile << " failed";
    }
    // The server goes first because its connection factory and filter refer to the guard.
    impl_->server.reset();
    impl_->guard.reset();
    impl_->socket.reset();
    impl_->pool.reset();
}

std::uint16_t Endpoint::port() const noexcept {
    return impl_->port;
}

std::uint64_t Endpoint::expiredConnections() const {
    return impl_->guard->expired();
}

std::uint64_t Endpoint::evictedConnections() const {
    return impl_->guard->evicted();
}

int Endpoint::threadsInUse() const {
    return impl_->pool->used();
}

std::uint64_t Endpoint::connectionCount() const noexcept {
    // The count is signed; clamping keeps a negative one from turning into a huge unsigned number.
    return static_cast<std::uint64_t>(std::max(0, impl_->server->currentConnections()));
}

const EndpointConfig& Endpoint::config() const noexcept {
    return impl_->config;
}

}  // namespace connector::http::server
