#pragma once

// The access log: one record per answered request, and one per WebSocket session opened and
// closed, on the channel "connector::http::access" at severity notice. Off unless a listener's
// settings ask for it (ServerSettings::accessLog).
//
// What a record holds is chosen so that no secret reaches it: the profile, the method, the path
// of the target without its query (nonces and tokens travel in queries), the status, the bytes
// of the answer (head and body or file; a connection cut meanwhile sends fewer), the time from
// the head's first byte to the answer being framed, and the chain link that answered. A record
// is written before the answer's first byte, so that a client holding its answer finds it
// logged and counted. Never a header (cookies), a query value or a body. Bytes outside printable
// ASCII, spaces and quotes are written %XX, so that a request cannot forge a record.
//
// Cost while off: requestTimingWanted() is one relaxed atomic load, taken once per request by
// the parser; nothing is formatted or timed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Logging.hpp"

namespace connector::http::server {

inline constexpr char kAccessLogChannel[] = "connector::http::access";

// Never destroyed, as request threads may still log while the process exits.
foundation::log::basic_diagnostic_logger& accessLog();

namespace detail {
extern std::atomic<int> accessLogListeners;
}

// Whether some listener writes the access log, and so wants its requests timed.
inline bool requestTimingWanted() noexcept {
    return detail::accessLogListeners.load(std::memory_order_relaxed) != 0;
}
// A listener with the log on starts and stops.
void accessLogListenerStarted() noexcept;
void accessLogListenerStopped() noexcept;

struct AccessRecord {
    std::string_view profile;
    std::string_view method;  // "-" for a request refused before its head was read
    std::string_view target;  // as received; the query is cut off here
    int status = 0;
    std::uint64_t bytes = 0;
    std::chrono::microseconds duration{0};
    std::string_view link;  // "" when the server answered itself
};

// `profile GET /path 200 1234B 87us link=name`
std::string formatAccessRecord(const AccessRecord& record);
void writeAccessRecord(const AccessRecord& record);

// `profile websocket 17 open subprotocol` and `profile websocket 17 close 1000`
void writeWebSocketOpened(std::string_view profile, std::uint64_t session,
                          std::string_view subprotocol);
void writeWebSocketClosed(std::string_view profile, std::uint64_t session, std::uint16_t code);

}  // namespace connector::http::server
