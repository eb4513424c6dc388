#include "NonceComponent.hpp"

#include <cstdlib>
#include <stdexcept>

#include "NonceFilter.hpp"
#include "connector/LoopbackOrigin.hpp"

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

}  // namespace connector::nonce
