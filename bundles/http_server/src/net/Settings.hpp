#pragma once

// What one listening socket is given: the server-wide settings (ProfileListener.hpp says what each
// does) and the profile it serves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace connector::http::server {

class TlsIdentity;

struct ServerSettings {
    std::uint32_t requestTimeoutMs = 30000;
    std::uint32_t keepAliveTimeoutMs = 10000;
    std::uint32_t bodyTimeoutMs = 0;
    std::uint32_t writeTimeoutMs = 0;
    // Requests served on one connection before it is closed; as many as nginx allows.
    int maxKeepAliveRequests = 1000;
    // The wait before accepting again after an accept failed (out of descriptors or memory).
    std::uint32_t acceptRetryMs = 100;
    // I/O threads per listener; 0: the cores, at most 4. Up to the cores, at most 8.
    int ioThreads = 0;
    int maxThreads = 64;
    int minThreads = 2;
    std::uint32_t threadIdleMs = 60000;
    int maxQueuedRequests = 64;
    std::size_t maxConnections = 10000;
    // Of those, how many may be held before a request of theirs has been authenticated (passed
    // every link of the chain to a handler), handshakes and closing ones included; 0: three
    // quarters of maxConnections. At least 1, and below maxConnections when that is 2 or more.
    std::size_t maxUnauthenticatedConnections = 0;
    std::size_t maxBodyBytes = 1 << 20;
    // WebSocket sessions held at once; an upgrade beyond them is answered 503.
    std::size_t maxWebSockets = 1024;
    // On stop every session is sent a close (1001); the stop waits this long at most for them.
    std::uint32_t webSocketStopGraceMs = 100;
    // Whether an HTTPS profile may serve a certificate authority or a certificate for other
    // hosts than loopback ones (see tls/TlsIdentity.hpp); the bundle's server takes it from the
    // environment.
    bool allowForeignCertificates = false;
    // Writes common/AccessLog.hpp's records for the listener's requests and sessions; the
    // bundle's server takes it from the environment.
    bool accessLog = false;
};

struct ListenerConfig {
    std::string profile;
    std::vector<std::string> chain;
    std::string address;         // the address to bind, e.g. "127.0.0.1" or "0.0.0.0"
    std::string interfaceName;   // as reported, e.g. "lo" or "*"
    std::uint16_t port = 0;      // the first port tried; 0 lets the system choose
    std::uint16_t attempts = 1;  // consecutive ports tried, as effectivePortAttempts counts them
    std::string serverName;
    std::shared_ptr<const TlsIdentity> tls;  // HTTPS when set
};

// The budget of unauthenticated connections that `settings` amounts to.
inline std::size_t unauthenticatedBudget(const ServerSettings& settings) {
    const std::size_t whole = settings.maxConnections < 1 ? 1 : settings.maxConnections;
    if (settings.maxUnauthenticatedConnections != 0) {
        return settings.maxUnauthenticatedConnections < whole
                   ? settings.maxUnauthenticatedConnections
                   : whole;
    }
    return whole < 2 ? whole : whole - (whole / 4 < 1 ? 1 : whole / 4);
}

}  // namespace connector::http::server
