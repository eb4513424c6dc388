#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "connector/testing/RawConnection.hpp"

namespace connector::bench {

// A blocking HTTP/1.1 client on one kept-alive connection to 127.0.0.1. Throws
// std::runtime_error when the endpoint refuses or closes the connection.
class LoopbackClient {
  public:
    // `fields`: header lines (each ending in CRLF) that every request carries.
    explicit LoopbackClient(std::uint16_t port, const std::string& fields = "")
        : connection_(port, {testing::RawConnection::Connect::now, true}) {
        if (!connection_.connected()) {
            throw std::runtime_error("cannot connect to the endpoint");
        }
        host_ = connection_.hostField() + "\r\n" + fields + "\r\n";
    }

    // Sends a GET and reads its whole answer; returns the status.
    int get(const std::string& path) {
        if (!connection_.send("GET " + path + " HTTP/1.1\r\n" + host_)) {
            throw std::runtime_error("cannot send a request");
        }
        return std::stoi(connection_.receiveResponse().substr(9, 3));
    }

  private:
    testing::RawConnection connection_;
    std::string host_;
};

}  // namespace connector::bench
