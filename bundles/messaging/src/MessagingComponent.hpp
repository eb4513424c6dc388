#pragma once

// The messaging bundle's component: the message service, and the request handler of
// "/messaging/v1" (relative to the context root) that upgrades pages to the channel and serves
// client.js beside it. Registered with kHandlerAllowHttpProperty, so every profile serves it;
// the profile's chain decides who may reach it.
//
// A page whose upgrade request carries a live browser session (SessionValidator) is bound to
// it: the hub checks that session with the upgrade request's cookies while the page is open,
// and closes the page with kSessionEndedCode when it ends. A page that came without one (a
// profile whose chain has no session link) is not bound.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <cppmicroservices/servicecomponent/ComponentContext.hpp>

#include "MessageHub.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/WebSocket.hpp"
#include "connector/messaging/MessageService.hpp"

namespace connector::messaging {

// The path the handler is registered under, and the script's beside it.
inline constexpr char kChannelPath[] = "/messaging/v1";
inline constexpr char kClientScriptPath[] = "/messaging/v1/client.js";

// client.js, as built into the bundle.
const std::string& clientScript();

// Whether `request`, as its listener received it, carries a live browser session, renewing it;
// nothing when no session service runs. What SessionValidator::touchSession tells.
using SessionTouch = std::function<std::optional<bool>(const http::HttpRequest&)>;

struct MessagingSettings {
    http::WebSocketLimits limits;
    HubSettings hub;
    // Empty: the SessionValidator service of the framework the host set, looked up once and
    // held until it is unregistered, so that the check of each message costs no look-up.
    SessionTouch touchSession;
};

// Environment variables of the page channel's limits, each a whole number; the defaults are
// WebSocketLimits' and HubSettings'.
inline constexpr char kMaxMessageBytesVariable[] =
    "QX_CONNECTOR_MESSAGING_MAX_MESSAGE_BYTES";  // 1 to 1073741824, default 1048576
inline constexpr char kQueueMessagesVariable[] =
    "QX_CONNECTOR_MESSAGING_QUEUE_MESSAGES";  // 1 to 1048576, default 1024
inline constexpr char kQueueBytesVariable[] =
    "QX_CONNECTOR_MESSAGING_QUEUE_BYTES";  // 1 to 1073741824, default 8388608
inline constexpr char kTotalQueueBytesVariable[] =
    "QX_CONNECTOR_MESSAGING_TOTAL_QUEUE_BYTES";  // 1 to 17179869184, default 134217728
inline constexpr char kSessionCheckSecondsVariable[] =
    "QX_CONNECTOR_MESSAGING_SESSION_CHECK_SECONDS";  // 0 (on messages only) to 86400, default 30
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
    std::unique_ptr<Subscription> subscribeWith(const std::string& channel,
                                                const SubscribeOptions& options,
                                                MessageHandler handler) override;
    MessagingDiagnostics diagnostics() const override;

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override;

  private:
    class HeldValidator;
    // Before touchSession_, which may refer to it.
    std::shared_ptr<HeldValidator> validator_;
    SessionTouch touchSession_;
    std::shared_ptr<MessageHub> hub_;
    std::shared_ptr<const http::WebSocketUpgrade> upgrade_;
};

}  // namespace connector::messaging
