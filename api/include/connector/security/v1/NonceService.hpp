#pragma once

#include <cstdint>
#include <string>

#include "connector/Future.hpp"

namespace connector::security::v1 {

// Issues nonces and applies them to URLs that browser clients use.
class NonceService {
  public:
    virtual ~NonceService();

    virtual Future<std::string> generateNonce() = 0;
    virtual Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                           std::uint16_t securePort, bool flag) = 0;
};

}  // namespace connector::security::v1
