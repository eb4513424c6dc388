#include "network/ProfileCatalogue.hpp"

#include <cstdint>
#include <utility>

namespace connector::detail {

namespace {

using http::InterfaceMode;
using http::Scheme;

constexpr const char* contextRootFilter = "connector/http/contextRootFilter";
constexpr const char* httpWhitelistFilter = "connector/http/httpWhitelistFilter";
constexpr const char* originWhitelistFilter = "connector/http/originWhitelistFilter";
constexpr const char* httpNonce = "connector/v1/httpNonce";
constexpr const char* router = "connector/http/router";

// The usual chain; plain loopback HTTP adds the HTTP whitelist, the container profile has no
// nonce check.
Address standardChain() {
    return Address(contextRootFilter, originWhitelistFilter, httpNonce, router);
}
Address loopbackHttpChain() {
    return Address(contextRootFilter, httpWhitelistFilter, originWhitelistFilter, httpNonce,
                   router);
}
Address containerChain() {
    return Address(contextRootFilter, originWhitelistFilter, router);
}

http::ConnectionProfile profile(const char* name, std::uint16_t port, std::uint16_t portAttempts,
                                bool listenerFlag, InterfaceMode mode, Scheme scheme,
                                Address chain) {
    http::ConnectionProfile p;
    p.name = name;
    p.port = port;
    p.portAttempts = portAttempts;
    p.listenerFlag = listenerFlag;
    p.filterChain = std::move(chain);
    p.interfaceMode = mode;
    p.scheme = scheme;
    p.reserved = http::kProfileReserved;
    return p;
}

}  // namespace

ProfileCatalogue buildProfileCatalogue() {
    ProfileCatalogue catalogue;
    // The elements of the braced list are const, so auto& binds to const profiles and each one is
    // copied into the map; the temporary list lives until the loop ends.
    for (auto& p : {
             profile("noop", 0, 0, true, InterfaceMode::noop, Scheme::https, standardChain()),
             profile("randomLoopbackHttps", 0, 500, false, InterfaceMode::loopback, Scheme::https,
                     standardChain()),
             profile("loopbackHttps", 31515, 100, false, InterfaceMode::loopback, Scheme::https,
                     standardChain()),
             profile("loopbackHttp", 31415, 40, true, InterfaceMode::loopback, Scheme::http,
                     loopbackHttpChain()),
             profile("loopbackHttpsProxied", 31515, 1, true, InterfaceMode::loopback, Scheme::https,
                     standardChain()),
             profile("wildcardHttpForContainer", 8080, 1, true, InterfaceMode::wildcard,
                     Scheme::http, containerChain()),
         }) {
        // The key is taken from the profile itself, so the two cannot differ. For two profiles of
        // the same name, emplace would keep the first and drop the second without an error.
        catalogue.emplace(p.name, p);
    }
    return catalogue;
}

const ProfileCatalogue& profileCatalogue() {
    static const ProfileCatalogue catalogue = buildProfileCatalogue();
    return catalogue;
}

std::optional<http::ConnectionProfile> findProfile(const ProfileCatalogue& catalogue,
                                                   const std::string& name) {
    const auto found = catalogue.find(name);
    if (found == catalogue.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace connector::detail
