#pragma once

// A WebSocket client for tests, on a plain socket to 127.0.0.1: it writes frames byte by byte
// as a test wants them (unmasked, reserved bits, broken lengths), and reads the server's frames.
// Every read waits at most `timeout`, a bound for a failing test, never a pause.
// Header-only; the test links Poco::Net.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace connector::testing {

// A client frame: `first` is the first byte (FIN, reserved bits, opcode).
inline std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true) {
    std::string frame;
    frame += static_cast<char>(first);
    const std::uint64_t size = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (size < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    const char mask[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
    if (masked) {
        frame.append(mask, 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
    }
    return frame;
}

inline std::string textFrame(const std::string& text) {
    return clientFrame(0x81, text);
}

inline std::string closePayload(std::uint16_t code, const std::string& reason = {}) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    return payload + reason;
}

class WebSocketClient {
  public:
    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;
        // The code of a close frame; 1005 when it has none.
        std::uint16_t closeCode() const {
            if (payload.size() < 2) {
                return 1005;
            }
            return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                              static_cast<std::uint8_t>(payload[1]));
        }
    };

    // Connects and sends the handshake for `target`: Host and Origin are the listener's own and
    // the subprotocol connector.v1 is offered, unless `headers` replaces them (an empty value
    // leaves the field out).
    WebSocketClient(std::uint16_t port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const Poco::Timespan& timeout = Poco::Timespan(10, 0)) {
        socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port), timeout);
        socket_.setReceiveTimeout(timeout);
        socket_.setSendTimeout(timeout);
        const std::string self = "127.0.0.1:" + std::to_string(port);
        std::vector<std::pair<std::string, std::string>> fields = {
            {"Host", self},
            {"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Protocol", "connector.v1"},
            {"Origin", "http://" + self},
        };
        for (const auto& [name, value] : headers) {
            bool replaced = false;
            for (auto& field : fields) {
                if (field.first == name) {
                    field.second = value;
                    replaced = true;
                }
            }
            if (!replaced) {
                fields.emplace_back(name, value);
            }
        }
        std::string request = "GET " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : fields) {
            if (!value.empty()) {
                request.append(name).append(": ").append(value).append("\r\n");
            }
        }
        send(request + "\r\n");
        while (head_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) {
                throw std::runtime_error("connection closed before a response head");
            }
            head_ += pending_;
            pending_.clear();
        }
        const auto end = head_.find("\r\n\r\n") + 4;
        pending_ = head_.substr(end);
        head_.resize(end);
        status_ = std::stoi(head_.substr(9, 3));
    }

    int status() const { return status_; }
    const std::string& head() const { return head_; }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n =
                socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    void sendText(const std::string& text) { send(textFrame(text)); }

    // The next frame; throws when the connection ends first or the time-out passes.
    Frame read() {
        Frame frame;
        need(2);
        const auto b0 = static_cast<std::uint8_t>(pending_[0]);
        const auto b1 = static_cast<std::uint8_t>(pending_[1]);
        frame.opcode = b0 & 0x0F;
        std::uint64_t size = b1 & 0x7F;
        std::size_t at = 2;
        if (size == 126) {
            need(4);
            size = (std::uint64_t{static_cast<std::uint8_t>(pending_[2])} << 8) |
                   static_cast<std::uint8_t>(pending_[3]);
            at = 4;
        } else if (size == 127) {
            need(10);
            size = 0;
            for (std::size_t i = 2; i < 10; ++i) {
                size = (size << 8) | static_cast<std::uint8_t>(pending_[i]);
            }
            at = 10;
        }
        need(at + static_cast<std::size_t>(size));
        frame.payload = pending_.substr(at, static_cast<std::size_t>(size));
        pending_.erase(0, at + static_cast<std::size_t>(size));
        return frame;
    }
    // The next text message, answering pings on the way.
    std::string readText() {
        while (true) {
            Frame frame = read();
            if (frame.opcode == 0x1) {
                return frame.payload;
            }
            if (frame.opcode == 0x8) {
                throw std::runtime_error("closed with " + std::to_string(frame.closeCode()));
            }
        }
    }
    // Reads until the server's close frame and returns its code, passing over messages.
    std::uint16_t readClose() {
        while (true) {
            Frame frame = read();
            if (frame.opcode == 0x8) {
                return frame.closeCode();
            }
        }
    }
    // True when the server ends the connection (end of stream or reset) before the time-out;
    // the socket is closed then.
    bool endsConnection() {
        // The client closes its side too, as a browser does on the end of the stream.
        try {
            while (fill()) {
                pending_.clear();
            }
            socket_.close();
            return true;
        } catch (const Poco::TimeoutException&) {
            return false;
        } catch (const Poco::Exception&) {
            socket_.close();
            return true;
        }
    }

    Poco::Net::StreamSocket& socket() { return socket_; }

  private:
    bool fill() {
        char buffer[16384];
        const int n = socket_.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void need(std::size_t size) {
        while (pending_.size() < size) {
            if (!fill()) {
                throw std::runtime_error("connection closed inside a frame");
            }
        }
    }

    Poco::Net::StreamSocket socket_;
    std::string head_;
    std::string pending_;
    int status_ = 0;
};

}  // namespace connector::testing
