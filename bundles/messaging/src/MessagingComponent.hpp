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

// Environment variables of the page channel's limits, each a whole number; the defaults are
// WebSocketLimits' and HubSettings'.
inline constexpr char kMaxMessageBytesVariable[] =
    "QX_CONNECTOR_MESSAGING_MAX_MESSAGE_BYTES";  // 1 to 1073741824, default 1048576
inline constexpr char kQueueMessagesVariable[] =
    "QX_CONNECTOR_MESSAGING_QUEUE_MESSAGES";  // 1 to 1048576, default 1024
inline constexpr char kQueueBytesVariable[] =
    "QX_CONNECTOR_MESSAGING_QUEUE_BYTES";  // 1 to 1073741824, default 8388608
inline constexpr char kPingSecondsVariable[] =
    "QX_CONNECTOR_MESSAGING_PING_SECONDS";  // 0 (no pings) to 86400, default 30
inline constexpr char kChannelsPerPageVariable[] =
    "QX_CONNECTOR_MESSAGING_CHANNELS_PER_PAGE";  // 1 to 65536, default 256

// The settings as the process environment gives them. Throws std::invalid_argument naming the
// variable, its value and the range when a value is not a whole number in range.
MessagingSettings messagingSettingsFromEnvironment();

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
