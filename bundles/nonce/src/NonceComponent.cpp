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

}  // namespace

NonceSettings settingsFromEnvironment() {
    NonceSettings settings;
    const char* text = std::getenv(kNonceLifetimeVariable);
    if (text == nullptr || *text == '\0') {
        return settings;
    }
    long seconds = 0;
    for (const char* c = text; *c != '\0' && seconds <= 86400; ++c) {
        seconds = *c >= '0' && *c <= '9' ? seconds * 10 + (*c - '0') : -1;
        if (seconds < 0) {
            break;
        }
    }
    if (seconds < 1 || seconds > 86400) {
        throw std::invalid_argument(std::string(kNonceLifetimeVariable) + " must be a whole " +
                                    "number of seconds from 1 to 86400, not '" + text + "'");
    }
    settings.nonceLifetime = std::chrono::seconds(seconds);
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

http::FilterResult NonceComponent::filter(http::HttpRequest& request,
                                          http::HttpResponse& response) {
    return admitRequest(store_, request, response);
}

}  // namespace connector::nonce
