#pragma once

// ProfileEndpoint records as an HTTP server reports them, for the tests of what the connector reads
// from them. Plain values: the framework-free network tests use it too.

#include <cstdint>
#include <string>

#include "connector/http/ConnectionProfile.hpp"

namespace connector::test {

inline http::ProfileEndpoint listenerRecord(http::Scheme scheme, const std::string& address,
                                            std::uint16_t port,
                                            std::int32_t state = http::kEndpointRunning,
                                            const std::string& url = "", bool hidden = false) {
    http::ProfileEndpoint e;
    e.name = "ep" + std::to_string(port);
    e.scheme = scheme;
    e.address = address;
    e.port = port;
    e.state = state;
    e.url = url;
    e.hidden = hidden;
    return e;
}

}  // namespace connector::test
