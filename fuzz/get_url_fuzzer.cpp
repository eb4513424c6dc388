// The URL composition over arbitrary text, for a connector whose server reports
// https://127.0.0.1:31515/. Input: a context root, a newline, the text. A root that a URL path
// cannot carry raw is refused by the store and the one before it stays.
// A nonce may only ever be applied to a URL of the connector's own secure endpoint: its scheme,
// host and port, then the path, query or fragment or nothing. The text also goes straight to the
// authority parser and the own-endpoint rule, which may take nothing else for ours.

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "config/ConfigStore.hpp"
#include "connector/LoopbackOrigin.hpp"
#include "connector/http/UrlPath.hpp"
#include "fl/i18n/ustring.hpp"
#include "network/Urls.hpp"

namespace {

namespace cd = connector::detail;
namespace fz = connector::fuzz;

constexpr std::uint16_t securePort = 31515;

// Checks every URL it is asked to apply a nonce to; keeps no record, so that long runs stay small.
std::string checkedNonce(const std::string& url) {
    bool own = false;
    std::vector<std::string> origins = {"https://127.0.0.1:31515", "https://localhost:31515"};
    if (const auto close = url.find(']'); url.compare(0, 9, "https://[") == 0 &&
                                          close != std::string::npos &&
                                          fz::isIpv6LoopbackLiteral(url.substr(8, close - 7))) {
        origins.push_back(url.substr(0, close + 1) + ":31515");
    }
    for (const std::string& origin : origins) {
        own = own || (url.compare(0, origin.size(), origin) == 0 &&
                      (url.size() == origin.size() ||
                       std::string("/?#").find(url[origin.size()]) != std::string::npos));
    }
    fz::check(own, "a nonce for a URL off the connector's own endpoint: " + url);
    return url + "?nonce=n1";
}

// The store and host information of a running connector, kept across inputs as the connector
// keeps them.
struct Running {
    connector::ConfigMap config = cd::defaultConfig();
    connector::HostInfo host;
};

Running& running() {
    static Running* const r = [] {
        fz::silenceLogs();
        auto* made = new Running;
        made->host.running = true;
        made->host.url = "https://127.0.0.1:31515/";
        made->host.securePort = securePort;
        return made;
    }();
    return *r;
}

bool startsWithIgnoringCase(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(), [](char p, char t) {
               return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
           });
}

void checkOwnRule(const std::string& text) {
    if (const auto authority = connector::parseAuthority(text)) {
        const std::string& host = authority->host;
        fz::check(!host.empty() && std::none_of(host.begin(), host.end(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "a host neither lower-cased nor there, from '" + text + "'");
        fz::check(!connector::isOwnHost(*authority) ||
                      (!authority->userinfo && (host == "127.0.0.1" || host == "localhost" ||
                                                fz::isIpv6LoopbackLiteral(host))),
                  "an authority off the served hosts taken for ours: '" + text + "'");
    }
    if (connector::isOwnEndpoint(text, 0, securePort)) {
        const auto close = text.find(']');
        const bool ipv6 = startsWithIgnoringCase(text, "https://[") && close != std::string::npos &&
                          fz::isIpv6LoopbackLiteral(std::string_view(text).substr(8, close - 7)) &&
                          text.compare(close + 1, 1, ":") == 0;
        fz::check(startsWithIgnoringCase(text, "https://127.0.0.1:") ||
                      startsWithIgnoringCase(text, "https://localhost:") || ipv6,
                  "a URL off the secure endpoint taken for ours: '" + text + "'");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& r = running();
    const std::string input = fz::text(data, size);
    const auto newline = input.find('\n');
    const std::string root =
        newline == std::string::npos ? std::string() : input.substr(0, newline);
    const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

    checkOwnRule(text);

    const std::u16string wideRoot = fl::i18n::to_ustring(root);
    try {
        cd::storeConfigValue(r.config, cd::config_keys::contextRoot, wideRoot);
    } catch (const std::invalid_argument&) {
        // Refused, keeping the root before it, only for text a URL path cannot carry raw.
        fz::check(connector::http::findNonContextRootCharacter(
                      fl::i18n::ustring_to_utf8(wideRoot)) != std::string::npos,
                  "the context root '" + root + "' was refused");
    }
    const cd::UrlSite site{r.host, cd::configAsUtf8(r.config, cd::config_keys::contextRoot), true};
    try {
        const std::string url = cd::composeUrl(text, site, checkedNonce);
        fz::check(!url.empty(), "an empty URL for '" + text + "'");
    } catch (const std::exception&) {
        // Refused plain HTTP, or text the URI library does not take.
    }
    try {
        cd::composeUrlWithoutNonce(text, site);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
