#include "network/Urls.hpp"

#include <cstdint>
#include <stdexcept>

#include <Poco/URI.h>

#include "connector/LoopbackOrigin.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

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

void dropTrailingSlash(std::string& text) {
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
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

std::string::size_type fragmentStart(const std::string& url) {
    const auto hash = url.find('#');
    return hash == std::string::npos ? url.size() : hash;
}

std::string forRecord(const std::string& url) {
    const auto cut = url.find_first_of(";?#");
    return cut == std::string::npos ? url : url.substr(0, cut) + " (parameters withheld)";
}

std::string composeUrl(const std::string& pathOrUrl, const UrlSite& site, const NonceStep& sign) {
    const HostInfo& info = site.host;
    const std::string& contextRoot = site.contextRoot;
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

    Poco::URI uri(url);
    if (!uri.isRelative()) {
        uri.setPathEtc(contextRoot + uri.getPathEtc());
        url = uri.toString();
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "Input is an absolute URL: " << forRecord(url);
    }

    // What the nonce step is given: the record below shows this, never what it returns.
    std::string unsignedUrl;
    std::string result;
    // Only the secure endpoint: plain HTTP of our own was refused above, and must not come back
    // through the URI library's re-serialisation.
    if (isOwnEndpoint(url, 0, info.securePort)) {
        unsignedUrl = url;
        result = sign(url);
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
        result = sign(unsignedUrl);
    }

    if (!site.placeholder) {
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

std::string composeUrlWithoutNonce(const std::string& path, const UrlSite& site) {
    if (path.empty() || path.front() != '/') {
        throw std::runtime_error("Paths must start with /");
    }
    return baseUrl(site.host) + site.contextRoot + path;
}

}  // namespace connector::detail
