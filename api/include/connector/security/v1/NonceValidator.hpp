#pragma once

#include <string>

namespace connector::security::v1 {

// The other half of the nonce service: redeems a nonce it issued. A nonce is valid once, until it
// expires; consuming it is atomic, so two requests racing with the same nonce admit one.
class NonceValidator {
  public:
    virtual ~NonceValidator();
    virtual bool consumeNonce(const std::string& nonce) = 0;
};

}  // namespace connector::security::v1
