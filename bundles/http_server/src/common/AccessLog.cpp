/*
 * Turns answered requests and WebSocket session events into single text lines and logs them at
 * notice. Strings handed in pass through one escaper first, so a blank in a line is always a
 * separator. The writers don't consult the listener count, so deciding whether to log is up to
 * their callers.
 */
#include "common/AccessLog.hpp"

namespace connector::http::server {

namespace detail {
std::atomic<int> accessLogListeners{0};
}

foundation::log::basic_diagnostic_logger& accessLog() {
    static auto* logger = new foundation::log::basic_diagnostic_logger(kAccessLogChannel);
    return *logger;
}

void accessLogListenerStarted() noexcept {
    // Relaxed order suffices, as the count guards no other data; a start without its stop would
    // keep timing on.
    detail::accessLogListeners.fetch_add(1, std::memory_order_relaxed);
}

void accessLogListenerStopped() noexcept {
    detail::accessLogListeners.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Where char is signed, 0xE9 would be negative and index outside `digits`.
        const auto byte = static_cast<unsigned char>(c);
        // '%' is escaped too, so that a received "%20" (written "%2520") differs from a real blank
        // ("%20").
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '%' || c == '\\') {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
}

void appendField(std::string& out, std::string_view text) {
    out += ' ';
    // Keeps later columns in place when a value is empty.
    if (text.empty()) {
        out += '-';
        return;
    }
    appendEscaped(out, text);
}

}  // namespace

// "/a;n=1?x" is logged as "/a"; without a delimiter, substr gets npos and keeps the whole target.
std::string formatAccessRecord(const AccessRecord& record) {
    std::string out;
    out.reserve(96 + record.target.size());
    appendEscaped(out, record.profile);
    appendField(out, record.method);
    // Nonces travel in the query, and for some services in a path parameter.
    appendField(out, record.target.substr(0, record.target.find_first_of("?;#")));
    out += ' ';
    out += std::to_string(record.status);
    out += ' ';
    out += std::to_string(record.bytes);
    out += "B ";
    out += std::to_string(record.duration.count());
    out += "us link=";
    if (record.link.empty()) {
        out += "(server)";
    } else {
        appendEscaped(out, record.link);
    }
    return out;
}

void writeAccessRecord(const AccessRecord& record) {
    FOUNDATION_LOG(accessLog(), severity::notice) << formatAccessRecord(record);
}

void writeWebSocketOpened(std::string_view profile, std::uint64_t session,
                          std::string_view subprotocol) {
    std::string out;
    appendEscaped(out, profile);
    out += " websocket ";
    out += std::to_string(session);
    out += " open";
    // No subprotocol shows as "-".
    appendField(out, subprotocol);
    FOUNDATION_LOG(accessLog(), severity::notice) << out;
}

void writeWebSocketClosed(std::string_view profile, std::uint64_t session, std::uint16_t code) {
    std::string out;
    appendEscaped(out, profile);
    out += " websocket ";
    out += std::to_string(session);
    out += " close ";
    out += std::to_string(code);
    FOUNDATION_LOG(accessLog(), severity::notice) << out;
}

}  // namespace connector::http::server
