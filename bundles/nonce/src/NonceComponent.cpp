#include "NonceComponent.hpp"

#include <cstdlib>
#include <stdexcept>

#include "NonceFilter.hpp"
#include "connector/LoopbackOrigin.hpp"
#include "connector/detail/RestartKeep.hpp"

namespace connector::nonce {

namespace {

template <class F>
Future<std::string> resolved(F&& make) {
    Promise<std::string> promise;
    auto future = promise.getFuture();
    try {
        promise.setValue(make());
    } catch (...) {
        promise.setException();
    }
    return future;
}

// A whole number of seconds from 1 to 86400 in `variable`; `fallback` when it is unset or empty.
std::chrono::seconds secondsFromEnvironment(const char* variable, std::chrono::seconds fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long seconds = 0;
    for (const char* c = text; *c != '\0' && seconds <= 86400; ++c) {
        seconds = *c >= '0' && *c <= '9' ? seconds * 10 + (*c - '0') : -1;
        if (seconds < 0) {
            break;
        }
    }
    if (seconds < 1 || seconds > 86400) {
        throw std::invalid_argument(std::string(variable) + " must be a whole " +
                                    "number of seconds from 1 to 86400, not '" + text + "'");
    }
    return std::chrono::seconds(seconds);
}

// The name the store's state is kept under between two components. One name for the process:
// a host runs one endpoint, and in a test process, where frameworks come and go, what one test's
// bundle leaves may reach the next test's. That is harmless: a kept session or nonce is a digest
// of a random 264-bit secret that only a client of the earlier endpoint ever saw, it still ends at
// its own time, and the tables keep their bounds.
constexpr char kKeptStateName[] = "connector.nonce.store";

}  // namespace

NonceSettings settingsFromEnvironment() {
    NonceSettings settings;
    settings.nonceLifetime = secondsFromEnvironment(kNonceLifetimeVariable, settings.nonceLifetime);
    settings.sessionIdleTimeout =
        secondsFromEnvironment(kSessionIdleVariable, settings.sessionIdleTimeout);
    return settings;
}

NonceComponent::NonceComponent() : NonceComponent(settingsFromEnvironment()) {}

NonceComponent::NonceComponent(NonceSettings settings) : store_(std::move(settings)) {}

Future<std::string> NonceComponent::generateNonce() {
    return resolved([this] { return store_.issueNonce(); });
}

Future<std::string> NonceComponent::applyNonce(const std::string& url, std::uint16_t port,
                                               std::uint16_t securePort, bool anyHost) {
    return resolved([&] {
        requireUrl(url);
        if (!anyHost && !isOwnEndpoint(url, port, securePort)) {
            return url;
        }
        return withNonce(url, store_.issueNonce());
    });
}

bool NonceComponent::consumeNonce(const std::string& nonce) {
    return store_.consumeNonce(nonce);
}

bool NonceComponent::touchSession(const http::HttpRequest& request) {
    return hasSession(store_, request);
}

http::FilterResult NonceComponent::filter(http::HttpRequest& request,
                                          http::HttpResponse& response) {
    return admitRequest(store_, request, response);
}

void NonceComponent::Activate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    store_.importState(connector::detail::takeKeptForRestart(kKeptStateName));
}

void NonceComponent::Deactivate(
    const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&) {
    connector::detail::keepForRestart(kKeptStateName, store_.exportState());
}

}  // namespace connector::nonce
