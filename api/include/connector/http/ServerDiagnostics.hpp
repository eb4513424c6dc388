#pragma once

// What a host engineer asks a running connector about its traffic: per profile, the
// connections open, the requests answered by status class, the refusals by chain link and the
// handler pool; with the messaging bundle's pages and channels. A snapshot is a copy: reading
// one takes no lock that a request takes (the server counts with relaxed atomics, so the
// counters of one snapshot may be a few requests apart from each other).
//
//     const auto snapshot = connector::http::readDiagnostics(context);
//     std::cout << connector::http::describeDiagnostics(snapshot) << '\n';

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connector/messaging/MessageService.hpp"

namespace cppmicroservices {
class BundleContext;
}

namespace connector::http {

// Requests answered, by the first digit of their status.
struct StatusClassCounts {
    std::uint64_t informational = 0;  // 1xx
    std::uint64_t success = 0;        // 2xx
    std::uint64_t redirection = 0;    // 3xx
    std::uint64_t clientError = 0;    // 4xx
    std::uint64_t serverError = 0;    // 5xx
};

// The name refusalsByLink gives the server's own refusals (a malformed head, a busy pool, too
// many WebSocket sessions): none of the chain's links answered those.
inline constexpr char kServerRefusal[] = "(server)";

struct ProfileDiagnostics {
    std::string profile;
    std::uint64_t connections = 0;  // HTTP connections open now, WebSocket sessions apart
    std::size_t webSockets = 0;     // WebSocket sessions open now
    StatusClassCounts answered;     // since the profile started
    // Answers of 400 or above given by a link of the chain (not by the handler it chose), by
    // link, and the server's own under kServerRefusal; since the profile started.
    std::map<std::string, std::uint64_t> refusalsByLink;
    int handlerThreads = 0;           // threads of its handler pools
    int handlerBusy = 0;              // of those, running a request now
    std::size_t handlerQueued = 0;    // requests waiting for one
    std::size_t handlerQueueCap = 0;  // beyond which a request is answered 503
};

struct ServerDiagnostics {
    std::vector<ProfileDiagnostics> profiles;  // the started ones, by name
};

// A service of the HTTP server bundle, beside connector::http::HttpServer.
class ServerDiagnosticsService {
  public:
    virtual ~ServerDiagnosticsService();
    virtual ServerDiagnostics serverDiagnostics() = 0;
};

struct DiagnosticsSnapshot {
    bool serverFound = false;  // no ServerDiagnosticsService was registered otherwise
    ServerDiagnostics server;
    bool messagingFound = false;  // no MessageService was registered otherwise
    messaging::MessagingDiagnostics messaging;
};

// Reads both services through `context`; one that is not registered is reported as not found.
// Throws std::invalid_argument for a context that is not valid.
DiagnosticsSnapshot readDiagnostics(const cppmicroservices::BundleContext& context);

// One line, e.g. "profile default: 3 connections, 1 websocket, answered 2xx=10 4xx=1,
// refused connector/v1/httpNonce=1, handlers 0/2 busy, 0/64 queued; messaging: 1 page,
// channels demo.clock=1".
std::string describeDiagnostics(const DiagnosticsSnapshot& snapshot);

}  // namespace connector::http
