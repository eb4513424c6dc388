#pragma once

// A plain blocking TCP connection to 127.0.0.1 for tests that must see the bytes themselves:
// requests the HTTP clients would not send (malformed, partial, or none at all), descriptors a
// test counts, or a socket a TLS client then runs over.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace connector::testing {

class RawConnection {
  public:
    enum class Connect { now, later };
    struct Options {
        Connect connect = Connect::now;
        bool noDelay = false;  // TCP_NODELAY, for request-by-request timing
    };

    // A connected socket for `port` on 127.0.0.1.
    explicit RawConnection(std::uint16_t port) : RawConnection(port, Options{}) {}
    // A socket for `port` on 127.0.0.1, connected unless `options` says later.
    RawConnection(std::uint16_t port, Options options)
        : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ >= 0 && options.noDelay) {
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        if (options.connect == Connect::now) {
            connect();
        }
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Connects the socket; false when it has none or the endpoint refuses.
    bool connect() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        return connected_;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // "Host: 127.0.0.1:<port>", the header line a request to this endpoint carries.
    std::string hostField() const { return "Host: 127.0.0.1:" + std::to_string(port_); }

    // Sends all of `bytes`; false when the connection takes fewer (a closed peer raises no
    // signal).
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // What arrives until `marker` has come, the peer closes, or `patienceMs` passes with
    // nothing to read (-1: waits for the peer, however long).
    std::string receiveUntil(const std::string& marker, int patienceMs = -1) {
        std::string in;
        char buffer[4096];
        pollfd ready{fd_, POLLIN, 0};
        while (in.find(marker) == std::string::npos && ::poll(&ready, 1, patienceMs) == 1) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        return in;
    }

    // One whole answer framed by Content-Length (none: no body); throws std::runtime_error when
    // the peer closes first.
    std::string receiveResponse() {
        std::string in;
        std::size_t end = std::string::npos;
        std::size_t length = 0;
        char buffer[4096];
        while (end == std::string::npos || in.size() < end + 4 + length) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                throw std::runtime_error("the endpoint on port " + std::to_string(port_) +
                                         " closed the connection");
            }
            in.append(buffer, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                const auto at = in.find("Content-Length: ");
                length = at < end ? std::stoul(in.substr(at + 16)) : 0;
            }
        }
        return in;
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        connected_ = false;
    }

  private:
    std::uint16_t port_;
    int fd_;
    bool connected_ = false;
};

}  // namespace connector::testing
