#include "NonceFilter.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace connector::nonce {

namespace {

using http::FilterResult;

bool isNonceParameter(std::string_view parameter) {
    constexpr std::string_view name = kNonceParameter;
    return parameter.substr(0, parameter.find('=')) == name;
}

// The query without its nonce parameters; `nonces` receives their values.
std::string splitNonces(std::string_view query, std::vector<std::string_view>& nonces) {
    std::string rest;
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto parameter = query.substr(0, end);
        if (isNonceParameter(parameter)) {
            const auto equals = parameter.find('=');
            nonces.push_back(equals == std::string_view::npos ? std::string_view()
                                                              : parameter.substr(equals + 1));
        } else if (!parameter.empty()) {
            rest += rest.empty() ? "" : "&";
            rest += parameter;
        }
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return rest;
}

// Whether any cookie named `name`, among all Cookie headers, holds a live session. A server on
// another port of this host can set a cookie of the same name with a narrower Path, which
// browsers send first: it must neither shadow the real one nor be taken for it.
bool anyLiveSession(NonceStore& store, const http::HeaderList& headers, std::string_view name,
                    std::uint16_t port) {
    for (const auto& [header, value] : headers) {
        if (Poco::icompare(header, "Cookie") != 0) {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            auto pair = rest.substr(0, end);
            while (!pair.empty() && pair.front() == ' ') {
                pair.remove_prefix(1);
            }
            const auto equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name &&
                store.isSession(pair.substr(equals + 1), port)) {
                return true;
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    return false;
}

FilterResult refuse(http::HttpResponse& response, const char* text) {
    response.status = 403;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = text;
    response.file.clear();
    return FilterResult::respond;
}

// Where the browser goes after a nonce was redeemed: the same target without the nonce. Leading
// slashes and backslashes (which browsers read as slashes) collapse to one slash, so that a
// target such as "//elsewhere/" or "/\\elsewhere/" cannot become a redirect to another host.
std::string redirectTarget(std::string_view target, const std::string& query) {
    auto path = target.substr(0, target.find('?'));
    path = path.substr(0, path.find('#'));
    const auto start = path.find_first_not_of("/\\");
    std::string location = "/";
    if (start != std::string_view::npos) {
        location += path.substr(start);
    }
    if (!query.empty()) {
        location += "?" + query;
    }
    return location;
}

}  // namespace

std::string sessionCookieName(std::uint16_t port) {
    return "connector_session_" + std::to_string(port);
}

bool hasSession(NonceStore& store, const http::HttpRequest& request) {
    return anyLiveSession(store, request.headers, sessionCookieName(request.localPort),
                          request.localPort);
}

FilterResult admitRequest(NonceStore& store, http::HttpRequest& request,
                          http::HttpResponse& response) {
    std::vector<std::string_view> nonces;
    const std::string query = splitNonces(request.query, nonces);
    if (nonces.empty()) {
        if (hasSession(store, request)) {
            return FilterResult::proceed;
        }
        return refuse(response,
                      "Forbidden: no valid session. Open the application's link again.\n");
    }
    // Only the first nonce is tried; a second one in the same query is refused outright.
    if (nonces.size() != 1 || !store.consumeNonce(nonces.front())) {
        return refuse(response,
                      "Forbidden: this link was already used or has expired. Ask the "
                      "application for a new one.\n");
    }

    // Always a fresh token: one the request brought along may be an attacker's choosing.
    std::string setCookie = sessionCookieName(request.localPort) + "=" +
                            store.openSession(request.localPort) +
                            "; Path=" + (request.contextRoot.empty() ? "/" : request.contextRoot) +
                            "; HttpOnly; SameSite=Strict";
    if (request.secure) {
        setCookie += "; Secure";
    }
    response.status = 303;
    response.headers = {{"Location", redirectTarget(request.target, query)},
                        {"Set-Cookie", std::move(setCookie)},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"}};
    response.body.clear();
    response.file.clear();
    return FilterResult::respond;
}

void requireUrl(const std::string& url) {
    try {
        Poco::URI parsed(url);
    } catch (const Poco::Exception& e) {
        throw std::invalid_argument("Cannot apply a nonce to the URL '" + url +
                                    "': " + e.displayText());
    }
}

std::string withNonce(const std::string& url, const std::string& nonce) {
    const auto hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    std::string base = url.substr(0, hash);
    const auto question = base.find('?');
    std::string query;
    if (question != std::string::npos) {
        std::vector<std::string_view> ignored;
        query = splitNonces(std::string_view(base).substr(question + 1), ignored);
        base.erase(question);
    }
    base += "?";
    if (!query.empty()) {
        base += query + "&";
    }
    return base + kNonceParameter + "=" + nonce + fragment;
}

}  // namespace connector::nonce
