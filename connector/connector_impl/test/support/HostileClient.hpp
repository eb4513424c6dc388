#pragma once

// A client that sends whatever bytes a test gives it, over TLS to 127.0.0.1, where an HTTP
// library would refuse to (foreign Host lines, raw "..", NUL, oversized heads, half requests).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace connector::test {

struct RawReply {
    int status = 0;    // 0: the server closed the connection without an HTTP answer
    std::string head;  // status line and headers
    std::string body;
};

// A TLS client context that does not verify the server (its certificate is self-signed).
inline Poco::Net::Context::Ptr anyServerContext() {
    static const Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    return context;
}

class HostileClient {
  public:
    // With `plainTcp` the connection stays a bare TCP one: no TLS hello is ever sent.
    explicit HostileClient(std::uint16_t port, Poco::Net::Context::Ptr context = anyServerContext(),
                           bool plainTcp = false)
        : socket_(connect(port, std::move(context), plainTcp)) {
        socket_.setReceiveTimeout(Poco::Timespan(60, 0));
        socket_.setSendTimeout(Poco::Timespan(60, 0));
    }

    // False when the server no longer takes bytes.
    bool send(const std::string& bytes) {
        try {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const int n =
                    socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n <= 0) {
                    return false;
                }
                sent += static_cast<std::size_t>(n);
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // One response: the head, then Content-Length bytes of body (or everything until the server
    // closes). A connection closed before any status line gives status 0.
    RawReply receive() {
        RawReply reply;
        std::string data;
        std::size_t headEnd = std::string::npos;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(data)) {
                return parseHead(data, reply) ? reply : RawReply{};
            }
        }
        reply.head = data.substr(0, headEnd);
        parseHead(reply.head, reply);
        std::string body = data.substr(headEnd + 4);
        if (const auto length = contentLength(reply.head)) {
            while (body.size() < *length && readMore(body)) {
            }
            body.resize(std::min(body.size(), *length));
        } else {
            while (readMore(body)) {  // no length: the body ends with the connection
            }
        }
        reply.body = body;
        return reply;
    }

    // True when the server has closed the connection (reads end without data).
    bool closedByServer() {
        std::string data;
        return !readMore(data) && data.empty();
    }

    // For waiting on many clients at once (Poco::Net::Socket::select).
    const Poco::Net::StreamSocket& socket() const { return socket_; }

    RawReply exchange(const std::string& bytes) {
        if (!send(bytes)) {
            return {};
        }
        return receive();
    }

  private:
    // A plain handle on either kind: reads and writes go through the TLS layer when there is one.
    static Poco::Net::StreamSocket connect(std::uint16_t port, Poco::Net::Context::Ptr context,
                                           bool plainTcp) {
        const Poco::Net::SocketAddress address("127.0.0.1", port);
        if (plainTcp) {
            return Poco::Net::StreamSocket(address);
        }
        return Poco::Net::SecureStreamSocket(address, std::move(context));
    }

    bool readMore(std::string& data) {
        char buffer[4096];
        try {
            const int n = socket_.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    static bool parseHead(const std::string& head, RawReply& reply) {
        if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) {
            return false;
        }
        reply.status = std::stoi(head.substr(9, 3));
        return true;
    }

    static std::optional<std::size_t> contentLength(const std::string& head) {
        std::string lowered = head;
        for (auto& c : lowered) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const auto at = lowered.find("\r\ncontent-length:");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(std::stoul(lowered.substr(at + 17)));
    }

    Poco::Net::StreamSocket socket_;
};

}  // namespace connector::test
