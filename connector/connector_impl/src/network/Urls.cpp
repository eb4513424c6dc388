// URLs through which browser clients reach the connector, and nonces.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <Poco/URI.h>

#include "ConnectorImpl.hpp"
#include "connector/LoopbackOrigin.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

using detail::lifecycleLog;
namespace severity = detail::severity;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether getUrl refuses `url` as the connector's own plain-HTTP origin. The written port is
// compared with `port` as it is, 0 included: while no plain listener runs, "http://127.0.0.1:0"
// is the origin the connector would build, and refusing it tells the caller more than the URI
// library's complaint about port 0.
bool isOwnPlainHttp(const std::string& url, std::uint16_t port) {
    const auto origin = parseUrlOrigin(url);
    return origin && origin->scheme == "http" && origin->port == port &&
           isOwnHost(origin->authority);
}

// Whether `url` is an origin of the connector's secure endpoint and nothing more, which gets the
// root path the URI library would not add.
bool isBareSecureOrigin(const std::string& url, std::uint16_t securePort) {
    return isOwnEndpoint(url, 0, securePort) &&
           url.find_first_of("/?#", url.find("://") + 3) == std::string::npos;
}

// The position of the fragment's '#', or the text's end: queries go before it.
std::string::size_type fragmentStart(const std::string& url) {
    const auto hash = url.find('#');
    return hash == std::string::npos ? url.size() : hash;
}

void dropTrailingSlash(std::string& text) {
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
}

// A URL as records show it: a nonce or session value travels in path parameters, the query or
// the fragment, and records outlive the sessions they describe, so all three are left out.
std::string forRecord(const std::string& url) {
    const auto cut = url.find_first_of(";?#");
    return cut == std::string::npos ? url : url.substr(0, cut) + " (parameters withheld)";
}

// The host information's URL, or one built from its ports when the server reported none.
std::string baseUrl(const HostInfo& info) {
    std::string base = info.url;
    if (base.empty()) {
        return info.securePort != 0 ? "https://127.0.0.1:" + std::to_string(info.securePort)
                                    : "http://127.0.0.1:" + std::to_string(info.port);
    }
    dropTrailingSlash(base);
    return base;
}

}  // namespace

std::string ConnectorImpl::readContextRoot() {
    const foundation::core::sync::LockGuard lock(mutex_);
    try {
        return configAsUtf8("contextRoot");
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Error while getting the connector contextRoot";
        return {};
    }
}

std::string ConnectorImpl::getUrl(const std::string& pathOrUrl) {
    if (!isRunning()) {
        throw std::runtime_error("Connector must be running to generate a URL");
    }
    const HostInfo info = getHostInfo();
    if (isOwnPlainHttp(pathOrUrl, info.port)) {
        throw std::runtime_error(
            "HTTP is not longer supported. Please use getUrl with a path instead of constructing a "
            "url manually.");
    }
    std::string url = pathOrUrl;
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Original path without adding contextRoot: " << forRecord(url);
    if (isBareSecureOrigin(url, info.securePort)) {
        url += '/';
    }
    const std::string contextRoot = readContextRoot();

    Poco::URI uri(url);
    if (!uri.isRelative()) {
        uri.setPathEtc(contextRoot + uri.getPathEtc());
        url = uri.toString();
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Input is an absolute URL: " << forRecord(url);
    }

    // What the nonce service is given: the record below shows this, never what it returns.
    std::string unsignedUrl;
    std::string result;
    // Only the secure endpoint: plain HTTP of our own was refused above, and must not come back
    // through the URI library's re-serialisation.
    if (isOwnEndpoint(url, 0, info.securePort)) {
        unsignedUrl = url;
        result = applyNonce(url, false);
    } else if (startsWith(url, "http://") || startsWith(url, "https://") || startsWith(url, "//")) {
        // Someone else's URL: neither nonce nor placeholder.
        return url;
    } else {
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Input is a path : " << forRecord(url);
        if (url.empty() || url.front() != '/') {
            url.insert(url.begin(), '/');
        }
        unsignedUrl = baseUrl(info) + contextRoot + url;
        result = applyNonce(unsignedUrl, false);
    }

    const char* disabled = std::getenv("CONNECTOR_DISABLE_PLACEHOLDER_SEP");
    if (disabled != nullptr && std::strcmp(disabled, "true") == 0) {
        return result;
    }
    const auto fragment = fragmentStart(result);
    if (result.find('?') >= fragment) {
        result.insert(fragment, "?dk=dv");
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Added \"?dk=dv\" to the url: " << forRecord(unsignedUrl) << "?dk=dv";
    }
    return result;
}

std::u16string ConnectorImpl::getUrl(const std::u16string& pathOrUrl) {
    ConnectorApi& api = *this;
    return fl::i18n::to_ustring(api.getUrl(fl::i18n::ustring_to_utf8(pathOrUrl)));
}

std::string ConnectorImpl::getUrlWithoutNonce(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        throw std::runtime_error("Paths must start with /");
    }
    const HostInfo info = getHostInfo();
    const std::string contextRoot = readContextRoot();
    return baseUrl(info) + contextRoot + path;
}

std::u16string ConnectorImpl::getUrlWithoutNonce(const std::u16string& path) {
    ConnectorApi& api = *this;
    return fl::i18n::to_ustring(api.getUrlWithoutNonce(fl::i18n::ustring_to_utf8(path)));
}

std::string ConnectorImpl::applyNonce(const std::string& url, bool anyHost) {
    std::string copy;
    std::uint16_t port = 0;
    std::uint16_t securePort = 0;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        copy = url;
        port = hostInfo_.port;
        securePort = hostInfo_.securePort;
    }
    const auto nonces = detail::lookupService<security::v1::NonceService>();
    if (!nonces) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Nonce service is not running, not applying nonce to url: " << forRecord(copy);
        return copy;
    }
    // The service appends to the text it is given, so it never sees the fragment.
    const auto fragment = fragmentStart(copy);
    return nonces->applyNonce(copy.substr(0, fragment), port, securePort, anyHost).get() +
           copy.substr(fragment);
}

std::u16string ConnectorImpl::applyNonce(const std::u16string& url, bool anyHost) {
    ConnectorApi& api = *this;
    return fl::i18n::to_ustring(api.applyNonce(fl::i18n::ustring_to_utf8(url), anyHost));
}

std::string ConnectorImpl::generateNonce() {
    const auto nonces = detail::lookupService<security::v1::NonceService>();
    if (!nonces) {
        throw std::runtime_error("Nonce service is not running, not able to generate a nonce.");
    }
    return nonces->generateNonce().get();
}

}  // namespace connector
