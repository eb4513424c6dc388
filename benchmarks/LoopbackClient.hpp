#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace connector::bench {

// A blocking HTTP/1.1 client on one kept-alive connection to 127.0.0.1. Throws
// std::runtime_error when the endpoint refuses or closes the connection.
class LoopbackClient {
  public:
    // `fields`: header lines (each ending in CRLF) that every request carries.
    explicit LoopbackClient(std::uint16_t port, const std::string& fields = "")
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the endpoint");
        }
        host_ = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + fields + "\r\n";
    }
    ~LoopbackClient() { ::close(fd_); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends a GET and reads its whole answer; returns the status.
    int get(const std::string& path) {
        const std::string head = "GET " + path + " HTTP/1.1\r\n" + host_;
        if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
            throw std::runtime_error("cannot send a request");
        }
        std::string in;
        std::size_t end = std::string::npos;
        std::size_t length = 0;
        char buffer[4096];
        while (end == std::string::npos || in.size() < end + 4 + length) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                throw std::runtime_error("the endpoint closed the connection");
            }
            in.append(buffer, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                const auto at = in.find("Content-Length: ");
                length = at < end ? std::stoul(in.substr(at + 16)) : 0;
            }
        }
        return std::stoi(in.substr(9, 3));
    }

  private:
    int fd_;
    std::string host_;
};

}  // namespace connector::bench
