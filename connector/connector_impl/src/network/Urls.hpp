#pragma once

// The URLs through which browser clients reach the connector, composed from values: the host
// information and the context root as the connector holds them, and the nonce step handed in.
// No lookups and no locks; the records go to the lifecycle channel. Any thread.

#include <functional>
#include <string>

#include "connector/ConnectorApi.hpp"

namespace connector::detail {

// What a URL of the connector is made of.
struct UrlSite {
    HostInfo host;            // as getHostInfo copies it
    std::string contextRoot;  // normalised: empty, or "/..." not ending in "/"
    bool placeholder = true;  // "?dk=dv" goes on a URL without a query; off when
                              // CONNECTOR_DISABLE_PLACEHOLDER_SEP is "true"
};

// Puts a nonce on a URL of the connector's own secure endpoint (the nonce service's applyNonce
// with the flag false, or the URL unchanged without one). Called at most once per composition.
using NonceStep = std::function<std::string(const std::string& url)>;

// getUrl of a running connector. Plain HTTP of the connector's own throws std::runtime_error
// "HTTP is not longer supported. ..."; another site's absolute URL comes back without nonce or
// placeholder; anything else is taken as a path under the context root and signed by `sign`.
// Poco's URI parser may throw for text it does not take.
std::string composeUrl(const std::string& pathOrUrl, const UrlSite& site, const NonceStep& sign);

// getUrlWithoutNonce: the base URL, the context root and `path`, which must start with "/"
// (std::runtime_error "Paths must start with /" otherwise).
std::string composeUrlWithoutNonce(const std::string& path, const UrlSite& site);

// The position of the fragment's '#', or the text's end: a nonce or a query goes before it.
std::string::size_type fragmentStart(const std::string& url);

// A URL as records show it: a nonce or session value travels in path parameters, the query or
// the fragment, and records outlive the sessions they describe, so all three are left out.
std::string forRecord(const std::string& url);

}  // namespace connector::detail
