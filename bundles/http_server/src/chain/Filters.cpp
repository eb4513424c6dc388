/*
 * Decides, from the head of a request, whether it is served, under which path and by which
 * handler. The context root link rewrites request.path, and the links that look up a handler match
 * that rewritten path, so it has to run before them. Those lookups read the handler table passed
 * in when it was listed by their own directory, and otherwise ask the directory itself. A link
 * that refuses fills the response and returns respond, which ends the chain; the one that chooses
 * a handler ends it in either case.
 */
#include "chain/Filters.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "connector/LoopbackOrigin.hpp"
#include "connector/http/UrlPath.hpp"

namespace connector::http::server {

namespace {

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a byte above 127 would give where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isLoopbackListener(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]";
}

// A Host or an Origin's authority: no user information, the port written or the scheme's.
struct HostAndPort {
    Authority authority;
    std::uint16_t port = 0;
};

// Gives nothing when the text does not parse or carries user information, as in "user@localhost".
// With a default of 80, "localhost" yields port 80 and "localhost:8080" yields 8080.
std::optional<HostAndPort> parseHost(const std::string& text, std::uint16_t defaultPort) {
    auto authority = parseAuthority(text);
    if (!authority || authority->userinfo) {
        return std::nullopt;
    }
    const std::uint16_t port = authority->port.value_or(defaultPort);
    return HostAndPort{std::move(*authority), port};
}

// A page loaded under a foreign name that DNS points at this machine still sends that name in
// Host, so names are refused here. On a loopback listener the port must match too: one on 8080
// refuses a bare "localhost", which stands for port 80. On other listeners the port is not
// compared, and "localhost" is the one name that passes.
bool hostAllowed(const HostAndPort& host, const HttpRequest& request) {
    if (isLoopbackListener(request.localAddress)) {
        return isOwnHost(host.authority) && host.port == request.localPort;
    }
    return host.authority.kind != HostKind::name || host.authority.host == "localhost";
}

// A fetch metadata field in lower case; empty when absent. Pages cannot set Sec- fields, so
// what a browser says here about a request's origin holds.
std::string fetchField(const HttpRequest& request, const char* name) {
    const std::string* value = findHeader(request.headers, name);
    return value ? lowered(*value) : std::string();
}

// A frame inside another page also navigates, but its destination is "iframe", so it does not
// count. An absent field reads as empty and gives false.
bool isTopLevelNavigation(const HttpRequest& request) {
    return fetchField(request, "Sec-Fetch-Mode") == "navigate" &&
           fetchField(request, "Sec-Fetch-Dest") == "document";
}

void dropCookies(HttpRequest& request) {
    auto& headers = request.headers;
    headers.erase(
        std::remove_if(headers.begin(), headers.end(),
                       [](const auto& header) { return lowered(header.first) == "cookie"; }),
        headers.end());
}

FilterResult forbid(HttpResponse& response, const std::string& why) {
    setTextResponse(response, 403, "Forbidden: " + why);
    return FilterResult::respond;
}

}  // namespace

// Never deleted, so code that still runs while static objects are destroyed can use it.
HandlerDirectory& handlerDirectory() {
    static auto* directory = new HandlerDirectory();
    return *directory;
}

ContextRootFilter::ContextRootFilter() : ContextRootFilter(frameworkContext()) {}

ContextRootFilter::ContextRootFilter(cppmicroservices::BundleContext context)
    : source_(std::move(context)) {}

ContextRootFilter::ContextRootFilter(const std::shared_ptr<ContextRootProvider>& provider)
    : source_(provider) {}

FilterResult ContextRootFilter::filter(HttpRequest& request, HttpResponse& response) {
    std::string root = source_.get();
    // "/app/" becomes "/app", and "/" becomes empty, which means no context root.
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    request.contextRoot = root;
    if (root.empty()) {
        return FilterResult::proceed;
    }
    if (!source_.accepts(root)) {
        // The connector refuses such a root (it would end or split the session cookie's Path),
        // and matching it against decoded paths would serve under it: nothing is served.
        request.contextRoot.clear();
        setTextResponse(response, 404, "Not found");
        return FilterResult::respond;
    }
    // With root "/app", "/app" becomes "/" and "/app/x" becomes "/x", while "/apple" falls through
    // to 404.
    if (request.path == root) {
        request.path = "/";
        return FilterResult::proceed;
    }
    if (request.path.size() > root.size() && request.path.compare(0, root.size(), root) == 0 &&
        request.path[root.size()] == '/') {
        // Erases the root but keeps the slash after it, so the path still starts with '/'.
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
    // A path that no handler covers is refused with 403 as well, not 404.
    const auto match = handlers_.match(request.path);
    if (match && match->allowHttp) {
        return FilterResult::proceed;
    }
    return forbid(response, "not available over plain HTTP");
}

FilterResult HttpWhitelistFilter::filterWith(HttpRequest& request, HttpResponse& response,
                                             const HandlerTable* table) {
    // A table listed by another directory may hold other handlers, so it is not used here.
    if (!table || table->directory != &handlers_) {
        return filter(request, response);
    }
    if (request.secure) {
        return FilterResult::proceed;
    }
    const HandlerMatch* match = table->match(request.path);
    if (match && !match->handler) {
        return filter(request, response);  // not obtained when listed: the directory decides
    }
    if (match && match->allowHttp) {
        return FilterResult::proceed;
    }
    return forbid(response, "not available over plain HTTP");
}

// Checks Host first, then what the browser says about the requesting site, then Origin. The Host
// accepted in the first step is what Origin is compared with in the last.
FilterResult OriginWhitelistFilter::filter(HttpRequest& request, HttpResponse& response) {
    const std::uint16_t defaultPort = request.secure ? 443 : 80;
    const std::string* hostHeader = findHeader(request.headers, "Host");
    const auto host = hostHeader ? parseHost(*hostHeader, defaultPort) : std::nullopt;
    if (!host || !hostAllowed(*host, request)) {
        return forbid(response, "host not allowed");
    }
    const std::string* origin = findHeader(request.headers, "Origin");
    const std::string site = fetchField(request, "Sec-Fetch-Site");
    // "same-origin", "none" and an absent field skip this block; a request without the field is
    // judged by Host and Origin alone.
    if (site == "cross-site" || site == "same-site") {
        if (!isTopLevelNavigation(request)) {
            // Every other port of this host is the same site: a page there sends no Origin
            // with a plain GET, yet the browser adds our cookie.
            if (site == "cross-site" || (!origin && findHeader(request.headers, "Cookie"))) {
                // A same-site request that does carry an Origin is not refused here but goes on to
                // the comparison below.
                return forbid(response, "request from another site");
            }
        } else if (site == "cross-site") {
            // A link on another site may open a page here, but not inside its session.
            dropCookies(request);
        }
    }
    // Without an Origin there is nothing left to compare.
    if (!origin) {
        return FilterResult::proceed;
    }
    const std::string scheme = request.secure ? "https://" : "http://";
    const std::string text = lowered(*origin);
    if (text.compare(0, scheme.size(), scheme) != 0) {
        return forbid(response, "cross-origin request");
    }
    const auto from = parseHost(text.substr(scheme.size()), defaultPort);
    if (!from || from->authority.host != host->authority.host || from->port != host->port) {
        return forbid(response, "cross-origin request");
    }
    return FilterResult::proceed;
}

HandlerDispatchLink::HandlerDispatchLink() : HandlerDispatchLink(handlerDirectory()) {}
HandlerDispatchLink::HandlerDispatchLink(HandlerDirectory& handlers) : handlers_(handlers) {}

FilterResult HandlerDispatchLink::filter(HttpRequest& request, HttpResponse& response) {
    // An empty handler means that select has already filled the response with 404.
    if (const auto handler = select(request, response)) {
        handler->handle(request, response);
    }
    return FilterResult::respond;
}

std::shared_ptr<RequestHandler> HandlerDispatchLink::select(HttpRequest& request,
                                                            HttpResponse& response) {
    return choose(request, response).handler;
}

HandlerSelector::Choice HandlerDispatchLink::choose(HttpRequest& request, HttpResponse& response) {
    auto match = handlers_.match(request.path);
    if (!match) {
        setTextResponse(response, 404, "Not found");
        return {};
    }
    return {std::move(match->handler), match->nonBlocking};
}

}  // namespace connector::http::server

namespace connector::http::server {

// Has three outcomes: an owned handler in choice when the directory was asked, a bare pointer in
// held when the table had it, or both empty with a 404 in the response.
HandlerSelector::Held HandlerDispatchLink::chooseWith(HttpRequest& request, HttpResponse& response,
                                                      const HandlerTable* table) {
    if (!table || table->directory != &handlers_) {
        return {choose(request, response), nullptr};
    }
    const HandlerMatch* match = table->match(request.path);
    if (match && !match->handler) {
        return {choose(request, response), nullptr};  // not obtained when listed
    }
    if (!match) {
        setTextResponse(response, 404, "Not found");
        return {};
    }
    Held held;
    // The table keeps ownership and choice.handler stays empty, so the caller must hold the table
    // until the handler has run.
    held.held = match->handler.get();
    held.choice.nonBlocking = match->nonBlocking;
    return held;
}

}  // namespace connector::http::server
