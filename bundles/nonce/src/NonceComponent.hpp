#pragma once

// The nonce bundle's component: one object behind the nonce service, its validator, the session
// validator and the "connector/v1/httpNonce" filter, so that the filter redeems exactly the
// nonces the service issued and admits exactly the sessions it opened. Thread-safe: every call goes
// to the NonceStore.
//
// The store's live nonces and sessions outlive a restart of the endpoint in this process: the
// component leaves them with the process when it is deactivated (its bundle stops) and the next
// one takes them when it is activated, so that a page left open is admitted again.

#include <cstdint>
#include <memory>
#include <string>

#include <cppmicroservices/servicecomponent/ComponentContext.hpp>

#include "NonceStore.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "connector/security/v1/NonceValidator.hpp"
#include "connector/security/v1/SessionValidator.hpp"

namespace connector::nonce {

// Environment variable holding the lifetime of an unused nonce in whole seconds (1 to 86400).
inline constexpr char kNonceLifetimeVariable[] = "QX_CONNECTOR_NONCE_LIFETIME_SECONDS";

// Environment variable holding how long a browser session may stay unused before it ends, in
// whole seconds (1 to 86400; two hours when unset). A session ends 12 hours after its opening
// however busy it is.
inline constexpr char kSessionIdleVariable[] = "QX_CONNECTOR_SESSION_IDLE_SECONDS";

// The settings as the process environment gives them. Throws std::invalid_argument naming the
// variable and its value when a value is not a whole number in range.
NonceSettings settingsFromEnvironment();

class NonceComponent : public security::v1::NonceService,
                       public security::v1::NonceValidator,
                       public security::v1::SessionValidator,
                       public http::RequestFilter {
  public:
    NonceComponent();
    explicit NonceComponent(NonceSettings settings);

    Future<std::string> generateNonce() override;
    // Adds a fresh nonce to `url` when it names this endpoint (a loopback host on `port` or
    // `securePort`); other URLs come back unchanged, so that no nonce is handed to another
    // server. With `anyHost` set the nonce is added whatever the URL names: for callers that
    // know the URL reaches this endpoint through a proxy. A URL that cannot be parsed fails the
    // future with std::invalid_argument.
    Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                   std::uint16_t securePort, bool anyHost) override;

    bool consumeNonce(const std::string& nonce) override;

    bool touchSession(const http::HttpRequest& request) override;

    http::FilterResult filter(http::HttpRequest& request, http::HttpResponse& response) override;

    // Takes the state that an earlier component of this process left behind.
    void Activate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);
    // Leaves the store's state for the next component of this process.
    void Deactivate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);

  private:
    NonceStore store_;
};

}  // namespace connector::nonce
