/*
 * Joins the message hub to the HTTP server and to the process environment. Limits are read from
 * environment variables when the component is built and stay fixed from then on. Publish,
 * subscribe and diagnostics pass straight to the hub, while handle offers the WebSocket upgrade on
 * one path and the client script on another. The hub is shared with the upgrade object and may
 * outlive the component, so both Deactivate and the destructor shut it down explicitly.
 */
#include "MessagingComponent.hpp"

#include <cstdlib>
#include <stdexcept>

namespace connector::messaging {

namespace {

// An unset or empty variable gives the fallback, which is not checked against the range. Signs,
// spaces and decimal points are refused, while leading zeros are accepted: "007" is 7.
std::uint64_t fromEnvironment(const char* variable, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    std::uint64_t value = 0;
    bool number = true;
    for (const char* c = text; *c != '\0' && number; ++c) {
        // Testing the value before each further digit keeps a long number from overflowing. With a
        // high of 65536, "999999999" reaches 99999 after five digits and is refused at the sixth.
        number = *c >= '0' && *c <= '9' && value <= high;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (!number || value < low || value > high) {
        throw std::invalid_argument(std::string(variable) + " must be a whole number from " +
                                    std::to_string(low) + " to " + std::to_string(high) +
                                    ", not '" + text + "'");
    }
    return value;
}

// Replaces all headers of the response, so further ones must be added after the call.
void textResponse(http::HttpResponse& response, int status, const std::string& text) {
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = text + "\n";
}

}  // namespace

MessagingSettings messagingSettingsFromEnvironment() {
    MessagingSettings settings;
    auto& limits = settings.limits;
    limits.maxMessageBytes = static_cast<std::size_t>(
        fromEnvironment(kMaxMessageBytesVariable, limits.maxMessageBytes, 1, 1u << 30));
    limits.maxQueuedMessages = static_cast<std::size_t>(
        fromEnvironment(kQueueMessagesVariable, limits.maxQueuedMessages, 1, 1u << 20));
    limits.maxQueuedBytes = static_cast<std::size_t>(
        fromEnvironment(kQueueBytesVariable, limits.maxQueuedBytes, 1, 1u << 30));
    // The variable is in seconds and the limit in milliseconds: 30 becomes 30000. The highest
    // value, 86400, gives 86400000, which fits 32 bits.
    limits.pingIntervalMs = static_cast<std::uint32_t>(
        1000 * fromEnvironment(kPingSecondsVariable, limits.pingIntervalMs / 1000, 0, 86400));
    settings.hub.maxChannelsPerPage = static_cast<std::size_t>(
        fromEnvironment(kChannelsPerPageVariable, settings.hub.maxChannelsPerPage, 1, 65536));
    return settings;
}

// A bad environment value throws from here, so no component comes into being with wrong limits.
MessagingComponent::MessagingComponent() : MessagingComponent(messagingSettingsFromEnvironment()) {}

MessagingComponent::MessagingComponent(MessagingSettings settings)
    : hub_(std::make_shared<MessageHub>(settings.hub)) {
    auto upgrade = std::make_shared<http::WebSocketUpgrade>();
    upgrade->subprotocol = kSubprotocol;
    upgrade->handler = hub_;
    upgrade->limits = settings.limits;
    // Stored as a pointer to const once filled in, because every upgrade request is given this
    // same object.
    upgrade_ = std::move(upgrade);
}

MessagingComponent::~MessagingComponent() {
    // Does no harm after Deactivate: the subscriptions are already ended and their list is empty.
    hub_->shutdown();
}

void MessagingComponent::Deactivate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    hub_->shutdown();
}

void MessagingComponent::publish(const std::string& channel, const std::string& data) {
    hub_->publish(channel, data);
}

std::unique_ptr<Subscription> MessagingComponent::subscribe(const std::string& channel,
                                                            MessageHandler handler) {
    return hub_->subscribe(channel, std::move(handler));
}

MessagingDiagnostics MessagingComponent::diagnostics() const {
    return hub_->diagnostics();
}

void MessagingComponent::handle(const http::HttpRequest& request, http::HttpResponse& response) {
    if (request.path == kEndpointPath) {
        // Offered whatever the request's method is; the method check below concerns the script
        // alone.
        response.webSocket = upgrade_;
        return;
    }
    if (request.path != kClientScriptPath) {
        textResponse(response, 404, "Not found");
        return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        textResponse(response, 405, "Method not allowed");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return;
    }
    response.status = 200;
    // no-cache lets a browser keep the script but makes it ask again before each use, so a changed
    // script is picked up.
    response.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                        {"Cache-Control", "no-cache"}};
    response.body = clientScript();
}

}  // namespace connector::messaging
