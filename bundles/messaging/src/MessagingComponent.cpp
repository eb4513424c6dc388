#include "MessagingComponent.hpp"

namespace connector::messaging {

namespace {

void textResponse(http::HttpResponse& response, int status, const std::string& text) {
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = text + "\n";
}

}  // namespace

MessagingComponent::MessagingComponent() : MessagingComponent(MessagingSettings{}) {}

MessagingComponent::MessagingComponent(MessagingSettings settings)
    : hub_(std::make_shared<MessageHub>(settings.hub)) {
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
