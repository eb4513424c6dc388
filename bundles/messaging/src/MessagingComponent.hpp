#pragma once

// The messaging bundle's component: the message service, and the request handler of
// "/messaging/v1" (relative to the context root) that upgrades pages to the channel and serves
// client.js beside it. Registered with kHandlerAllowHttpProperty, so every profile serves it;
// the profile's chain decides who may reach it.

#include <memory>
#include <string>

#include <cppmicroservices/servicecomponent/ComponentContext.hpp>

#include "MessageHub.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/WebSocket.hpp"
#include "connector/messaging/MessageService.hpp"

namespace connector::messaging {

// The path the handler is registered under, and the script's beside it.
inline constexpr char kEndpointPath[] = "/messaging/v1";
inline constexpr char kClientScriptPath[] = "/messaging/v1/client.js";

// client.js, as built into the bundle.
const std::string& clientScript();

struct MessagingSettings {
    http::WebSocketLimits limits;
    HubSettings hub;
};

class MessagingComponent : public MessageService, public http::RequestHandler {
  public:
    MessagingComponent();
    explicit MessagingComponent(MessagingSettings settings);
    ~MessagingComponent() override;

    // The bundle stops: closes the pages (1001) and ends the subscriptions, as the server may
    // hold the component a little longer.
    void Deactivate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);

    void publish(const std::string& channel, const std::string& data) override;
    std::unique_ptr<Subscription> subscribe(const std::string& channel,
                                            MessageHandler handler) override;
    MessagingDiagnostics diagnostics() const override;

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override;

  private:
    std::shared_ptr<MessageHub> hub_;
    std::shared_ptr<const http::WebSocketUpgrade> upgrade_;
};

}  // namespace connector::messaging
