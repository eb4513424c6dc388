#pragma once

// WebSocket sessions at the level of whole messages, for handlers of sibling bundles. The
// server owns the sockets and the protocol (RFC 6455): framing, masking, UTF-8, sizes, pings and
// the close handshake; a handler sees text messages and a session to answer on.
//
// A handler asks for an upgrade by setting HttpResponse::webSocket. The server then checks that
// the request is a WebSocket handshake (GET, Upgrade: websocket, Sec-WebSocket-Version 13, a
// Sec-WebSocket-Key, an Origin, and the subprotocol among those offered), answers 101 and hands
// the connection to the session. A request that is no handshake gets 400, one without an Origin
// 403, and one beyond the server's cap of sessions 503. Since the request went through the
// profile's whole chain first, every check of the chain holds for the upgrade.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace connector::http {

// Close codes of RFC 6455 that the server sends or reports.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;        // the server stops
inline constexpr std::uint16_t protocolError = 1002;    // a malformed or forbidden frame
inline constexpr std::uint16_t unsupportedData = 1003;  // a binary message
inline constexpr std::uint16_t abnormal = 1006;         // reported only: ended without a close
inline constexpr std::uint16_t invalidPayload = 1007;   // text that is not UTF-8
inline constexpr std::uint16_t policy = 1008;           // a send queue overflowed
inline constexpr std::uint16_t tooBig = 1009;           // a message over the size limit
inline constexpr std::uint16_t internalError = 1011;
inline constexpr std::uint16_t tryAgainLater = 1013;  // the server's handler threads are full
}  // namespace close_code

// The limits of one session, with their defaults.
struct WebSocketLimits {
    // A message (all its fragments) larger than this closes the session with 1009.
    std::size_t maxMessageBytes = 1 << 20;
    // Messages queued for sending beyond either cap close the session with 1008 (the consumer
    // does not keep up); what was queued is dropped.
    std::size_t maxQueuedMessages = 1024;
    std::size_t maxQueuedBytes = 8u << 20;
    // Bytes queued by all sessions of the process together, pings and pongs included. A frame
    // that would take them past this closes the sessions with the most bytes queued first,
    // with 1008, until it fits. A message that several sessions share counts once for each.
    std::size_t maxTotalQueuedBytes = 128u << 20;
    // A ping goes out this often; after `missedPongs` pings without a pong in between the
    // connection is given up.
    std::uint32_t pingIntervalMs = 30000;
    std::uint32_t missedPongs = 2;
    // How long a close handshake may take before the connection is cut.
    std::uint32_t closeTimeoutMs = 5000;
};

// One open session. Thread-safe; handlers may keep it past their call.
class WebSocketSession {
  public:
    virtual ~WebSocketSession();
    // Unique within the process.
    virtual std::uint64_t id() const noexcept = 0;
    // Queues a text message (UTF-8) for sending; messages queued by one thread go out in that
    // order. False when the session has closed or this message overflowed its send queue (the
    // session then closes with 1008).
    virtual bool send(std::string text) = 0;
    // As send(), for a message that several sessions get: they share its bytes, so that a
    // broadcast to many pages is held once however far each page is behind.
    virtual bool sendShared(const std::shared_ptr<const std::string>& text);
    // Starts the close handshake with `code` (1000, 1001, or 3000 to 4999; others become
    // 1000) after the messages queued; later sends are refused.
    virtual void close(std::uint16_t code) = 0;
};

// Receives the events of the sessions it upgraded. Calls for one session come one at a time, in
// order (onOpen, each message as it arrived, onClose once), on the server's handler threads (on
// the session's I/O thread for a WebSocketUpgrade::nonBlocking handler, and for each message
// runsInline() accepts); calls for different sessions may run at the same time. A session's
// next message is not read off the socket far ahead of its handler: a slow handler slows its
// own page down.
class WebSocketHandler {
  public:
    virtual ~WebSocketHandler();
    virtual void onOpen(const std::shared_ptr<WebSocketSession>& session) = 0;
    // Asked on the session's I/O thread for a message that arrived while none of the session's
    // calls waits or runs (so never beside them): true to have onText for it run right there,
    // sparing two hand-offs between threads, which suits only a call that never blocks (no
    // waiting on I/O, locks held long or other threads), since it stalls every connection of
    // that thread meanwhile. False (the default) hands it to the handler threads like any
    // message that arrives while others wait.
    virtual bool runsInline(const std::shared_ptr<WebSocketSession>& session,
                            const std::string& text);
    virtual void onText(const std::shared_ptr<WebSocketSession>& session,
                        const std::string& text) = 0;
    // `code`: the code the session closed with (sent or received), 1006 when the connection
    // ended without a close handshake.
    virtual void onClose(const std::shared_ptr<WebSocketSession>& session, std::uint16_t code) = 0;
};

// What a handler puts into HttpResponse::webSocket to take the connection over.
struct WebSocketUpgrade {
    std::string subprotocol;  // must be one the client offered
    std::shared_ptr<WebSocketHandler> handler;
    WebSocketLimits limits;
    // The handler's calls never block (no waiting on I/O, locks held long or other threads):
    // they then run on the session's own I/O thread, still one at a time and in order, which
    // spares each message two hand-offs between threads. A call that blocks there stalls every
    // connection of that thread, so a handler that may block leaves this false and its calls
    // go to the handler threads (or chooses per message with WebSocketHandler::runsInline).
    bool nonBlocking = false;
};

}  // namespace connector::http
