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
    // `url` with a fresh nonce added when it is one of the endpoint's own (isOwnEndpoint of
    // connector/LoopbackOrigin.hpp: http on `port` or https on `securePort`, on a host the
    // endpoint answers on); other URLs come back unchanged, so that no nonce goes to another
    // server. `anyHost` adds the nonce whatever the URL names, for URLs that reach the endpoint
    // through a proxy.
    virtual Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                           std::uint16_t securePort, bool anyHost) = 0;
};

}  // namespace connector::security::v1
