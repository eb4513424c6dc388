#pragma once

#include <cstdint>
#include <string>

#include "connector/Future.hpp"

namespace connector::security::v1 {

// Issues nonces and applies them to URLs that browser clients use. The futures may be resolved
// already when returned; a failure reaches their get.
class NonceService {
  public:
    virtual ~NonceService();

    // A fresh nonce, good for one request until it expires.
    virtual Future<std::string> generateNonce() = 0;
    // `url` with a fresh nonce added when it is an http or https URL of a loopback host on
    // `port` or `securePort` (the endpoint's plain and secure ports); other URLs come back
    // unchanged, so that no nonce goes to another server. `anyHost` adds the nonce whatever the
    // URL names, for URLs that reach the endpoint through a proxy.
    virtual Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                           std::uint16_t securePort, bool anyHost) = 0;
};

}  // namespace connector::security::v1
