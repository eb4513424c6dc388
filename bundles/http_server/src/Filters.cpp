/*
 * Decides what happens to a request, filter by filter: each either returns proceed or fills the
 * response and returns respond. ContextRootFilter rewrites request.path to be relative to the
 * context root, and the HTTP whitelist and the router then look that path up in a
 * HandlerDirectory, so the root has to be removed before they run. OriginWhitelistFilter works on
 * the Host and Origin headers alone, using the parsing helpers in the unnamed namespace. Filters
 * built without arguments share the one directory returned by handlerDirectory().
 */
#include "Filters.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "ContextRoot.hpp"
#include "connector/http/UrlPath.hpp"

namespace connector::http::server {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct Authority {
    std::string host;  // lowered; IPv6 literals keep their brackets
    std::uint16_t port = 0;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing else (no user info, no blanks).
std::optional<Authority> parseAuthority(const std::string& text, std::uint16_t defaultPort) {
    if (text.empty()) {
        return std::nullopt;
    }
    Authority authority;
    std::string rest;
    // An IPv6 literal contains colons itself, so its end is found by the bracket: "[::1]:8080"
    // gives host "[::1]" and rest ":8080".
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        authority.host = lowered(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        // Without a colon find returns npos, and substr then takes the whole text as the host.
        authority.host = lowered(text.substr(0, colon));
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
    }
    for (const unsigned char c : authority.host) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) {
            return std::nullopt;
        }
    }
    if (authority.host.empty()) {
        return std::nullopt;
    }
    if (rest.empty()) {
        authority.port = defaultPort;
        return authority;
    }
    // The rest must be a colon and one to five digits, hence a size of 2 to 6. This also bounds
    // the sum below: at most 99999, which fits before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
        return std::nullopt;
    }
    unsigned long port = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned long>(rest[i] - '0');
    }
    // Five digits can still exceed the range, as in ":65536", and port 0 is refused too; both have
    // to be caught before the narrowing cast.
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    authority.port = static_cast<std::uint16_t>(port);
    return authority;
}

bool isIpv4Literal(const std::string& host) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) {
            value = value * 10 + static_cast<unsigned>(host[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (i == host.size()) {
            break;
        }
        if (host[i] != '.') {
            return false;
        }
        ++i;
    }
    return parts == 4;
}

// Tests the brackets and the characters between them; the size check keeps "[]" out and the
// iterator range valid.
bool isIpv6Literal(const std::string& host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// rfind with position 0 can only match at the start, so this is a prefix test covering all of
// 127.x.x.x.
bool isLoopbackListener(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]";
}

// On a loopback listener the Host must be one of three loopback names and carry the listener's own
// port. On other listeners localhost or an address literal is enough and the port is not compared.
// A DNS name other than localhost is refused on both, even if it resolves to this machine.
bool hostAllowed(const Authority& authority, const HttpRequest& request) {
    if (isLoopbackListener(request.localAddress)) {
        const bool loopbackName = authority.host == "localhost" || authority.host == "127.0.0.1" ||
                                  authority.host == "[::1]";
        return loopbackName && authority.port == request.localPort;
    }
    return authority.host == "localhost" || isIpv4Literal(authority.host) ||
           isIpv6Literal(authority.host);
}

FilterResult forbid(HttpResponse& response, const std::string& why) {
    setTextResponse(response, 403, "Forbidden: " + why);
    return FilterResult::respond;
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid even while other static objects
// are being destroyed at exit.
HandlerDirectory& handlerDirectory() {
    static auto* directory = new HandlerDirectory();
    return *directory;
}

// The source is wrapped in a function and asked again for each request, so a changed context root
// takes effect without rebuilding the filter.
ContextRootFilter::ContextRootFilter()
    : ContextRootFilter([] { return contextRootSource().get(); }) {}

ContextRootFilter::ContextRootFilter(std::function<std::string()> contextRoot)
    : contextRoot_(std::move(contextRoot)) {}

// With the root "/app/", trimmed to "/app", the path "/app" becomes "/" and "/app/x" becomes "/x".
// "/application" gets 404, because the character after the prefix must be a slash. An empty root,
// or one made only of slashes, leaves the path alone.
FilterResult ContextRootFilter::filter(HttpRequest& request, HttpResponse& response) {
    std::string root = contextRoot_();
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    request.contextRoot = root;
    if (root.empty()) {
        return FilterResult::proceed;
    }
    if (findNonUrlPathCharacter(root) != std::string::npos) {
        // No URL carries such a root raw, and matching it against decoded paths would serve
        // under a root the connector refuses: nothing is served under it.
        request.contextRoot.clear();
        setTextResponse(response, 404, "Not found");
        return FilterResult::respond;
    }
    if (request.path == root) {
        request.path = "/";
        return FilterResult::proceed;
    }
    if (request.path.size() > root.size() && request.path.compare(0, root.size(), root) == 0 &&
        request.path[root.size()] == '/') {
        request.path.erase(0, root.size());
        return FilterResult::proceed;
    }
    setTextResponse(response, 404, "Not found");
    return FilterResult::respond;
}

HttpWhitelistFilter::HttpWhitelistFilter() : HttpWhitelistFilter(handlerDirectory()) {}
HttpWhitelistFilter::HttpWhitelistFilter(HandlerDirectory& handlers) : handlers_(handlers) {}

FilterResult HttpWhitelistFilter::filter(HttpRequest& request, HttpResponse& response) {
    if (request.secure) {
        return FilterResult::proceed;
    }
    // A path without a handler is refused here with 403 as well, so over plain HTTP a missing
    // handler and one that lacks allowHttp give the same answer.
    const auto match = handlers_.match(request.path);
    if (match && match->allowHttp) {
        return FilterResult::proceed;
    }
    return forbid(response, "not available over plain HTTP");
}

FilterResult OriginWhitelistFilter::filter(HttpRequest& request, HttpResponse& response) {
    const std::uint16_t defaultPort = request.secure ? 443 : 80;
    const std::string* hostHeader = findHeader(request.headers, "Host");
    const auto host = hostHeader ? parseAuthority(*hostHeader, defaultPort) : std::nullopt;
    if (!host || !hostAllowed(*host, request)) {
        return forbid(response, "host not allowed");
    }
    const std::string* origin = findHeader(request.headers, "Origin");
    if (!origin) {
        return FilterResult::proceed;
    }
    const std::string scheme = request.secure ? "https://" : "http://";
    const std::string text = lowered(*origin);
    // An Origin of "null" has no scheme prefix and is refused here, as is an https origin on a
    // plain connection.
    if (text.compare(0, scheme.size(), scheme) != 0) {
        return forbid(response, "cross-origin request");
    }
    const auto from = parseAuthority(text.substr(scheme.size()), defaultPort);
    if (!from || from->host != host->host || from->port != host->port) {
        return forbid(response, "cross-origin request");
    }
    return FilterResult::proceed;
}

RouterFilter::RouterFilter() : RouterFilter(handlerDirectory()) {}
RouterFilter::RouterFilter(HandlerDirectory& handlers) : handlers_(handlers) {}

// Ends the chain in either case: it never returns proceed, so a filter placed after it would not
// be reached.
FilterResult RouterFilter::filter(HttpRequest& request, HttpResponse& response) {
    const auto match = handlers_.match(request.path);
    if (!match) {
        setTextResponse(response, 404, "Not found");
        return FilterResult::respond;
    }
    match->handler->handle(request, response);
    return FilterResult::respond;
}

}  // namespace connector::http::server
