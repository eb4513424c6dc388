#include "MessagingComponent.hpp"

#include <cstdlib>
#include <stdexcept>

#include <Poco/String.h>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include "connector/security/v1/SessionValidator.hpp"

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::messaging {

namespace {

std::uint64_t fromEnvironment(const char* variable, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    std::uint64_t value = 0;
    bool number = true;
    for (const char* c = text; *c != '\0' && number; ++c) {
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

std::optional<bool> touchThroughRegistry(const http::HttpRequest& request) {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        return std::nullopt;
    }
    auto context = framework->GetBundleContext();
    const auto reference = context.GetServiceReference<security::v1::SessionValidator>();
    if (!reference) {
        return std::nullopt;
    }
    const auto validator = context.GetService(reference);
    if (!validator) {
        return std::nullopt;
    }
    return validator->touchSession(request);
}

// The hub's handler for one page bound to a browser session: the session is checked with the
// page's own upgrade request.
class BoundPage : public http::WebSocketHandler {
  public:
    BoundPage(std::shared_ptr<MessageHub> hub, SessionCheck check)
        : hub_(std::move(hub)), check_(std::move(check)) {}
    void onOpen(const std::shared_ptr<http::WebSocketSession>& session) override {
        hub_->onOpen(session, check_);
    }
    void onText(const std::shared_ptr<http::WebSocketSession>& session,
                const std::string& text) override {
        hub_->onText(session, text);
    }
    void onClose(const std::shared_ptr<http::WebSocketSession>& session,
                 std::uint16_t code) override {
        hub_->onClose(session, code);
    }

  private:
    const std::shared_ptr<MessageHub> hub_;
    const SessionCheck check_;
};

// What a check keeps of the upgrade request: its cookies and its listener, without its body or
// other fields.
http::HttpRequest sessionPart(const http::HttpRequest& request) {
    http::HttpRequest kept;
    for (const auto& [name, value] : request.headers) {
        if (Poco::icompare(name, "Cookie") == 0) {
            kept.headers.emplace_back(name, value);
        }
    }
    kept.method = request.method;
    kept.path = request.path;
    kept.secure = request.secure;
    kept.profile = request.profile;
    kept.localAddress = request.localAddress;
    kept.localPort = request.localPort;
    kept.contextRoot = request.contextRoot;
    return kept;
}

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
    limits.maxTotalQueuedBytes = static_cast<std::size_t>(fromEnvironment(
        kTotalQueueBytesVariable, limits.maxTotalQueuedBytes, 1, std::uint64_t{1} << 34));
    limits.pingIntervalMs = static_cast<std::uint32_t>(
        1000 * fromEnvironment(kPingSecondsVariable, limits.pingIntervalMs / 1000, 0, 86400));
    settings.hub.maxChannelsPerPage = static_cast<std::size_t>(
        fromEnvironment(kChannelsPerPageVariable, settings.hub.maxChannelsPerPage, 1, 65536));
    settings.hub.sessionCheckPeriod = std::chrono::seconds(fromEnvironment(
        kSessionCheckSecondsVariable,
        std::chrono::duration_cast<std::chrono::seconds>(settings.hub.sessionCheckPeriod).count(),
        0, 86400));
    return settings;
}

MessagingComponent::MessagingComponent() : MessagingComponent(messagingSettingsFromEnvironment()) {}

MessagingComponent::MessagingComponent(MessagingSettings settings)
    : touchSession_(settings.touchSession ? std::move(settings.touchSession)
                                          : SessionTouch(touchThroughRegistry)),
      hub_(std::make_shared<MessageHub>(settings.hub)) {
    auto upgrade = std::make_shared<http::WebSocketUpgrade>();
    upgrade->subprotocol = kSubprotocol;
    upgrade->handler = hub_;
    upgrade->limits = settings.limits;
    upgrade_ = std::move(upgrade);
}

MessagingComponent::~MessagingComponent() {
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
        if (touchSession_(request).value_or(false)) {
            auto bound = std::make_shared<http::WebSocketUpgrade>(*upgrade_);
            // No session service at a later check (its bundle restarting) leaves the page open:
            // the chain still admits no request without a session.
            bound->handler = std::make_shared<BoundPage>(
                hub_, [touch = touchSession_, kept = sessionPart(request)] {
                    return touch(kept).value_or(true);
                });
            response.webSocket = std::move(bound);
            return;
        }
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
    response.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                        {"Cache-Control", "no-cache"}};
    response.body = clientScript();
}

}  // namespace connector::messaging
