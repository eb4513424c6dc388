#pragma once

// The request side of the nonce service: the "connector/v1/httpNonce" link of a filter chain,
// and how a nonce rides on a URL.
//
// A request that carries a valid nonce in the query parameter kNonceParameter has it consumed,
// gets a session cookie (HttpOnly, SameSite=Strict, Secure over TLS, Path of the context root)
// and is redirected (303) to the same target without the nonce, so the nonce stays out of the
// browser's history. Requests that present a live session cookie go on, whatever other cookies
// of the same name come with it; each such request renews the session. Everything else - no
// nonce, an unknown, used or expired one, an ended session - is refused with 403. The session
// token is always one this store made: a token a request brings is never adopted.

#include <cstdint>
#include <string>

#include "NonceStore.hpp"
#include "connector/http/RequestHandler.hpp"

namespace connector::nonce {

inline constexpr char kNonceParameter[] = "nonce";

// The session cookie's name. It carries the listener's port, because browsers do not keep
// cookies apart by port and every server on this host would otherwise see it.
std::string sessionCookieName(std::uint16_t port);

// Whether `request` carries a live session cookie of its listener; the session is renewed.
bool hasSession(NonceStore& store, const http::HttpRequest& request);

http::FilterResult admitRequest(NonceStore& store, http::HttpRequest& request,
                                http::HttpResponse& response);

// Throws std::invalid_argument naming `url` when it cannot be parsed as a URL: withNonce edits
// the text, and so only takes a URL. Which URLs are this endpoint's own is
// connector::isOwnEndpoint.
void requireUrl(const std::string& url);

// `url` with kNonceParameter set to `nonce`: an earlier nonce parameter is replaced, other
// parameters and the fragment are kept as they were written.
std::string withNonce(const std::string& url, const std::string& nonce);

}  // namespace connector::nonce
