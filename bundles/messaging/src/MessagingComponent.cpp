/*
 * Serves two paths of the messaging bundle: the WebSocket upgrade that connects a page to the hub,
 * and the client script. Settings come from environment variables or from the caller, and the
 * constructor turns them into one hub and one prepared upgrade. A page whose request carries a
 * live browser session gets its own copy of that upgrade, with a handler that hands the hub a
 * session check; other pages share the prepared one. The checks reach the session service through
 * a holder that caches it and drops it on a service event. On teardown the hub is shut down before
 * that holder is released.
 */
#include "MessagingComponent.hpp"

#include <cstdlib>
#include <stdexcept>

#include <Poco/String.h>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include "connector/security/v1/SessionValidator.hpp"

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::messaging {

namespace {

using foundation::core::sync::LockGuard;

// An unset or empty variable gives the fallback, which is returned without a range check; only
// text that was actually set is held to low and high. Signs, spaces and fractions are refused
// because digits alone are accepted.
std::uint64_t fromEnvironment(const char* variable, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    std::uint64_t value = 0;
    bool number = true;
    for (const char* c = text; *c != '\0' && number; ++c) {
        // Testing the value before the next digit is added keeps it from overflowing: it never
        // passes ten times high plus 9. With high 65536, "70000" is read whole and refused by the
        // range test below, while "700000" stops at its sixth digit, as 70000 is already above
        // high.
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

// The hub's handler for one page bound to a browser session: the session is checked with the
// page's own upgrade request.
class BoundPage : public http::WebSocketHandler {
  public:
    BoundPage(std::shared_ptr<MessageHub> hub, SessionCheck check)
        : hub_(std::move(hub)), check_(std::move(check)) {}
    void onOpen(const std::shared_ptr<http::WebSocketSession>& session) override {
        // The one call that differs from the hub's own handling: the two-argument onOpen registers
        // the page together with its check. The other events are passed on unchanged, as the hub
        // finds the check by the page.
        hub_->onOpen(session, check_);
    }
    bool runsInline(const std::shared_ptr<http::WebSocketSession>& session,
                    const std::string& text) override {
        return hub_->runsInline(session, text);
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
        // Field names are compared without regard to case, and every match is kept, so a request
        // with several Cookie fields keeps them all in their order.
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
    // Replaces whatever headers were there, so a caller adding its own must do so after this call.
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = text + "\n";
}

}  // namespace

// The SessionValidator of the framework the host set, held from its first use until the
// service changes or goes, so that checking a page's session on each message (on the page's
// I/O thread) takes one short lock instead of a look-up in the framework.
class MessagingComponent::HeldValidator {
  public:
    ~HeldValidator() { release(); }

    // An empty result means that no validator could be had, which callers treat differently from
    // false, the answer for a session that is not live. The local pointer keeps the validator
    // alive through the call even if the listener drops the held one meanwhile, and the call
    // itself runs without the lock.
    std::optional<bool> touch(const http::HttpRequest& request) {
        auto validator = current();
        if (!validator) {
            return std::nullopt;
        }
        return validator->touchSession(request);
    }

    // May be called more than once: a later call finds no token and removes nothing. The listener
    // is removed outside the lock because it takes the same mutex when the framework calls it.
    void release() {
        std::optional<cppmicroservices::BundleContext> context;
        std::optional<cppmicroservices::ListenerToken> token;
        {
            LockGuard lock(mutex_);
            context = std::move(context_);
            token = std::move(token_);
            // An optional that was moved from still holds a value, so these resets are what make
            // the members test as empty for listenOn() and for a second release().
            context_.reset();
            token_.reset();
            held_.reset();
            // Keeps a look-up that is under way in current() from storing its result after the
            // release.
            ++generation_;
        }
        if (context && token) {
            try {
                context->RemoveListener(std::move(*token));
            } catch (const std::exception&) {
                // The framework stopped first and took its listeners with it.
            }
        }
    }

  private:
    // Returns the held validator, or looks it up and holds it. Null when there is no framework, no
    // registered service or no service object; that outcome is not remembered, so the next use
    // tries again.
    std::shared_ptr<security::v1::SessionValidator> current() {
        std::uint64_t generation = 0;
        {
            LockGuard lock(mutex_);
            if (held_) {
                return held_;
            }
            generation = generation_;
        }
        // The look-up runs outside the lock, as the framework calls the listener with its own.
        const auto framework = foundation::cppmicroservices::getFramework();
        if (!framework) {
            return nullptr;
        }
        auto context = framework->GetBundleContext();
        listenOn(context);
        const auto reference = context.GetServiceReference<security::v1::SessionValidator>();
        if (!reference) {
            return nullptr;
        }
        auto validator = context.GetService(reference);
        LockGuard lock(mutex_);
        // A change of the services meanwhile leaves this one unheld: the next use looks again.
        if (generation == generation_ && validator) {
            held_ = validator;
        }
        return validator;
    }

    // Before the first look-up, so that no change after it goes unseen.
    void listenOn(cppmicroservices::BundleContext& context) {
        {
            LockGuard lock(mutex_);
            if (token_) {
                return;
            }
        }
        // The filter limits events to this one interface. The kind of event is not examined: each
        // one drops the held validator and raises the generation, and the next use looks again.
        auto token = context.AddServiceListener(
            [this](const cppmicroservices::ServiceEvent&) {
                LockGuard lock(mutex_);
                held_.reset();
                ++generation_;
            },
            std::string("(") + cppmicroservices::Constants::OBJECTCLASS + "=" +
                us_service_interface_iid<security::v1::SessionValidator>() + ")");
        LockGuard lock(mutex_);
        // Two threads can both pass the first test and each add a listener. The later one finds
        // the token set and removes its own, with the lock given up for that call, so a single
        // listener stays.
        if (token_) {
            foundation::core::sync::Unlocked unlocked(mutex_);
            context.RemoveListener(std::move(token));
            return;
        }
        // Stored together with the token, since release() needs both to remove the listener.
        context_ = context;
        token_ = std::move(token);
    }

    foundation::core::sync::Mutex mutex_;
    std::shared_ptr<security::v1::SessionValidator> held_ FOUNDATION_GUARDED_BY(mutex_);
    // Raised whenever the held validator is dropped, even if none was held, so that a look-up can
    // tell whether something changed while it ran without the lock.
    std::uint64_t generation_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    std::optional<cppmicroservices::BundleContext> context_ FOUNDATION_GUARDED_BY(mutex_);
    std::optional<cppmicroservices::ListenerToken> token_ FOUNDATION_GUARDED_BY(mutex_);
};

// Each default is passed as the fallback, so an unset variable leaves its setting as it was. A
// malformed or out-of-range value throws std::invalid_argument, which also ends the construction
// of a component that takes its settings from here.
MessagingSettings messagingSettingsFromEnvironment() {
    MessagingSettings settings;
    auto& limits = settings.limits;
    limits.maxMessageBytes = static_cast<std::size_t>(
        fromEnvironment(kMaxMessageBytesVariable, limits.maxMessageBytes, 1, 1u << 30));
    limits.maxQueuedMessages = static_cast<std::size_t>(
        fromEnvironment(kQueueMessagesVariable, limits.maxQueuedMessages, 1, 1u << 20));
    limits.maxQueuedBytes = static_cast<std::size_t>(
        fromEnvironment(kQueueBytesVariable, limits.maxQueuedBytes, 1, 1u << 30));
    // The shift is done in 64 bits because 2 to the 34th does not fit in 32.
    limits.maxTotalQueuedBytes = static_cast<std::size_t>(fromEnvironment(
        kTotalQueueBytesVariable, limits.maxTotalQueuedBytes, 1, std::uint64_t{1} << 34));
    // Read in seconds and stored in milliseconds. The upper bound of 86400 gives 86400000, which
    // fits in 32 bits; the default passes through whole seconds, so it should be a multiple of
    // 1000.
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

// With a caller's touchSession no validator is created, which is why the teardown tests validator_
// for null. The initialiser reads settings.touchSession before the body moves it away.
MessagingComponent::MessagingComponent(MessagingSettings settings)
    : validator_(settings.touchSession ? nullptr : std::make_shared<HeldValidator>()) {
    if (settings.touchSession) {
        touchSession_ = std::move(settings.touchSession);
    } else {
        // Captures the holder by shared ownership, since copies of this function go into the
        // checks of open pages and may outlive the component.
        touchSession_ = [validator = validator_](const http::HttpRequest& request) {
            return validator->touch(request);
        };
    }
    hub_ = std::make_shared<MessageHub>(settings.hub);
    auto upgrade = std::make_shared<http::WebSocketUpgrade>();
    upgrade->subprotocol = kSubprotocol;
    upgrade->handler = hub_;
    upgrade->limits = settings.limits;
    // Not nonBlocking: the hub places each message itself (runsInline), so that one for a
    // subscriber that may block goes to the handler threads with the server's back-pressure.
    upgrade_ = std::move(upgrade);
}

MessagingComponent::~MessagingComponent() {
    // The hub goes first because its thread runs session checks, and a check after release() would
    // look the service up and add the listener again.
    hub_->shutdown();
    if (validator_) {
        validator_->release();
    }
}

void MessagingComponent::Deactivate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    // Same order as in the destructor, which repeats both steps later.
    hub_->shutdown();
    if (validator_) {
        validator_->release();
    }
}

void MessagingComponent::publish(const std::string& channel, const std::string& data) {
    hub_->publish(channel, data);
}

std::unique_ptr<Subscription> MessagingComponent::subscribe(const std::string& channel,
                                                            MessageHandler handler) {
    return hub_->subscribe(channel, std::move(handler));
}

std::unique_ptr<Subscription> MessagingComponent::subscribeWith(const std::string& channel,
                                                                const SubscribeOptions& options,
                                                                MessageHandler handler) {
    return hub_->subscribe(channel, std::move(handler), options);
}

MessagingDiagnostics MessagingComponent::diagnostics() const {
    return hub_->diagnostics();
}

void MessagingComponent::handle(const http::HttpRequest& request, http::HttpResponse& response) {
    if (request.path == kChannelPath) {
        // This also renews the session. No service and no live session both count as false here,
        // and the page then gets the shared upgrade, whose handler is the hub itself and which
        // brings no session check.
        if (touchSession_(request).value_or(false)) {
            // A copy, so that setting the handler leaves the shared upgrade untouched while the
            // subprotocol and limits carry over.
            auto bound = std::make_shared<http::WebSocketUpgrade>(*upgrade_);
            // No session service at a later check (its bundle restarting) leaves the page open:
            // the chain still admits no request without a session.
            bound->handler = std::make_shared<BoundPage>(
                hub_, [touch = touchSession_, kept = sessionPart(request)] {
                    // Only a definite false ends the page; an empty answer counts as true, the
                    // opposite of the choice made at the upgrade.
                    return touch(kept).value_or(true);
                });
            response.webSocket = std::move(bound);
            return;
        }
        response.webSocket = upgrade_;
        return;
    }
    // The path is tested before the method, so a POST to an unknown path gets 404 and a POST to
    // the script gets 405.
    if (request.path != kClientScriptPath) {
        textResponse(response, 404, "Not found");
        return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        textResponse(response, 405, "Method not allowed");
        // Added after textResponse(), which would have overwritten it.
        response.headers.emplace_back("Allow", "GET, HEAD");
        return;
    }
    response.status = 200;
    // With no-cache a browser may store the script but must revalidate it before reuse, unlike the
    // no-store of the error texts.
    response.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                        {"Cache-Control", "no-cache"}};
    response.body = clientScript();
}

}  // namespace connector::messaging
