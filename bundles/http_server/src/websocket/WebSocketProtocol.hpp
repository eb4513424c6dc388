#pragma once

// The WebSocket protocol (RFC 6455) of the server side, without a socket: the opening handshake
// and the frames in both directions. The reader takes the bytes as they arrive and tells whole
// messages, control frames, or the fault that ends the connection with its close code, so that
// every hostile input can be driven (and fuzzed) from plain bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connector/http/RequestHandler.hpp"
#include "connector/http/WebSocket.hpp"

namespace connector::http::server {

inline constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Checks that `request` opens a WebSocket offering `subprotocol`; on success `accept` holds the
// Sec-WebSocket-Accept value. On failure `response` is filled: 400 for a request that is no
// handshake or does not offer the subprotocol (426 with the version for another version), 403
// without an Origin (browsers always send one; a request without it does not come from a page).
bool acceptWebSocketHandshake(const HttpRequest& request, const std::string& subprotocol,
                              std::string& accept, HttpResponse& response);

// Sec-WebSocket-Accept for `key`.
std::string webSocketAccept(std::string_view key);

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool isUtf8(std::string_view text) noexcept;

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// A server frame (unmasked, final). A close frame's payload is its code and reason.
std::string serverFrame(Opcode opcode, std::string_view payload);
// The header of a server frame whose payload follows it unchanged: the payload of a message
// sent to many sessions is held once and only its header is made for each.
std::string frameHeader(Opcode opcode, std::size_t payloadSize);
std::string closeFrame(std::uint16_t code, std::string_view reason = {});

// Whether a peer may send `code` in a close frame.
bool isValidCloseCode(std::uint16_t code) noexcept;

// Reads client frames (masked) from a connection's bytes.
class FrameReader {
  public:
    enum class Event {
        more,   // needs more bytes
        text,   // a whole text message is in payload()
        ping,   // payload() holds the ping's data, to be echoed in a pong
        pong,   //
        close,  // the peer closes with closeCode() (1005 when it gave none)
        fault,  // the connection must close with closeCode(); reason() says why
    };

    explicit FrameReader(std::size_t maxMessageBytes);

    // Reads from `data` up to the next event; `used` tells how many bytes it took. After a fault
    // or a close every call returns that event again without taking bytes.
    Event put(std::string_view data, std::size_t& used);

    const std::string& payload() const noexcept { return payload_; }
    std::uint16_t closeCode() const noexcept { return closeCode_; }
    const std::string& reason() const noexcept { return reason_; }
    // Bytes held for a message not yet complete, frame payload included.
    std::size_t buffered() const noexcept { return message_.size() + frame_.size(); }

  private:
    Event fail(std::uint16_t code, const char* reason);
    Event finishFrame();

    std::size_t maxMessageBytes_;
    // The frame header being read.
    std::uint8_t header_[14] = {};
    std::size_t headerHave_ = 0;
    std::size_t headerNeed_ = 2;
    bool inPayload_ = false;
    bool fin_ = false;
    Opcode opcode_ = Opcode::continuation;
    std::uint8_t mask_[4] = {};
    std::uint64_t payloadLength_ = 0;
    std::uint64_t frameGot_ = 0;
    std::string frame_;  // the payload of the frame being read, unmasked
    // The fragments of a message so far; `inMessage_` while a message is unfinished.
    std::string message_;
    bool inMessage_ = false;
    Opcode messageOpcode_ = Opcode::text;
    std::string payload_;
    std::uint16_t closeCode_ = 0;
    std::string reason_;
    Event final_ = Event::more;
};

}  // namespace connector::http::server
