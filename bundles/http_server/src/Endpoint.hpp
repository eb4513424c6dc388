#pragma once

// One listening socket of a profile and Poco's HTTP connections behind it.
//
// Threads are bounded: at most `maxThreads` connections are served at once and at most
// `maxQueued` wait; further connections are closed at once. A connection that waits for a
// thread takes over the one of the connection that has waited longest for a request head, which
// is closed (ConnectionGuard). A request (head and body) must
// arrive within the request time-out, however slowly it trickles in (ConnectionGuard); every
// socket read and write has that time-out too. Request bodies are capped, and Poco caps the
// request line and headers (count, name and value lengths), answering 400 past them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChainRunner.hpp"

namespace connector::http::server {

class TlsIdentity;

struct ServerSettings {
    std::uint32_t requestTimeoutMs = 30000;
    std::uint32_t keepAliveTimeoutMs = 10000;
    int maxKeepAliveRequests = 100;
    // A keep-alive connection holds its thread until it closes, so as many threads as clients
    // that keep connections open; fewer leave the rest queued behind idle connections.
    int maxThreads = 64;
    int maxQueued = 64;
    std::size_t maxBodyBytes = 1 << 20;
};

struct EndpointConfig {
    std::string profile;
    std::vector<std::string> chain;
    std::string address;         // the address to bind, e.g. "127.0.0.1" or "0.0.0.0"
    std::string interfaceName;   // as reported, e.g. "lo" or "*"
    std::uint16_t port = 0;      // the first port tried; 0 lets the system choose
    std::uint16_t attempts = 1;  // how many consecutive ports are tried; 0 counts as 1
    std::string serverName;
    std::shared_ptr<const TlsIdentity> tls;  // HTTPS when set
};

class Endpoint {
  public:
    // Binds the first free port of the range and starts serving. Throws std::runtime_error
    // naming the address and the ports tried when none can be bound.
    Endpoint(EndpointConfig config, const ServerSettings& settings,
             std::shared_ptr<FilterSource> filters);
    // Stops accepting, aborts open connections and waits for the server's threads.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    std::uint16_t port() const noexcept;
    std::uint64_t connectionCount() const noexcept;
    // Connections closed for not sending their request in time, so far.
    std::uint64_t expiredConnections() const;
    // Connections closed while waiting for a request head, to give a queued one their thread.
    std::uint64_t evictedConnections() const;
    // Threads of the server's pool serving connections now.
    int threadsInUse() const;
    const EndpointConfig& config() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace connector::http::server
