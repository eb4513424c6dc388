// ConnectorImpl's calls that reach the HTTP server, the nonce service and the static content
// service. Each takes its inputs from the connector's state under `mutex_` and hands them, as
// values, to the functions of network/, which know nothing of services or locks.

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ConnectorImpl.hpp"
#include "config/ConfigStore.hpp"
#include "config/PublishedContextRoot.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "fl/i18n/ustring.hpp"
#include "network/HostInfo.hpp"
#include "network/ProfileBuilder.hpp"
#include "network/ProfileCatalogue.hpp"
#include "network/Urls.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

using detail::lifecycleLog;
namespace keys = detail::config_keys;
namespace severity = detail::severity;

namespace {

std::u16string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::u16string() : fl::i18n::to_ustring(value);
}

// Only the exact text "true" switches the placeholder query off.
bool placeholderEnabled() {
    const char* disabled = std::getenv(detail::env::disablePlaceholder);
    return disabled == nullptr || std::strcmp(disabled, "true") != 0;
}

}  // namespace

// --- URLs and nonces ---

std::string ConnectorImpl::readContextRoot() {
    const foundation::core::sync::LockGuard lock(mutex_);
    try {
        return configAsUtf8(keys::contextRoot);
    } catch (...) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Error while getting the connector contextRoot";
        return {};
    }
}

void ConnectorImpl::publishContextRoot() {
    try {
        publishedContextRoot_->set(configAsUtf8(keys::contextRoot));
    } catch (...) {
        // Only a store without the key (never built so) gets here: no root, as readContextRoot.
        publishedContextRoot_->set({});
    }
}

std::string ConnectorImpl::getUrl(const std::string& pathOrUrl) {
    if (!isRunning()) {
        throw std::runtime_error("Connector must be running to generate a URL");
    }
    detail::UrlSite site{getHostInfo(), readContextRoot(), placeholderEnabled()};
    return detail::composeUrl(pathOrUrl, site,
                              [this](const std::string& url) { return applyNonce(url, false); });
}

std::u16string ConnectorImpl::getUrl(const std::u16string& pathOrUrl) {
    ConnectorApi& api = *this;
    return fl::i18n::to_ustring(api.getUrl(fl::i18n::ustring_to_utf8(pathOrUrl)));
}

std::string ConnectorImpl::getUrlWithoutNonce(const std::string& path) {
    detail::UrlSite site{getHostInfo(), readContextRoot(), false};
    return detail::composeUrlWithoutNonce(path, site);
}

std::u16string ConnectorImpl::getUrlWithoutNonce(const std::u16string& path) {
    ConnectorApi& api = *this;
    return fl::i18n::to_ustring(api.getUrlWithoutNonce(fl::i18n::ustring_to_utf8(path)));
}

std::string ConnectorImpl::applyNonce(const std::string& url, bool anyHost) {
    std::uint16_t port = 0;
    std::uint16_t securePort = 0;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        port = hostInfo_.port;
        securePort = hostInfo_.securePort;
    }
    const auto nonces = detail::lookupService<security::v1::NonceService>();
    if (!nonces) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived)
            << "Nonce service is not running, not applying nonce to url: "
            << detail::forRecord(url);
        return url;
    }
    // The service appends to the text it is given, so it never sees the fragment.
    const auto fragment = detail::fragmentStart(url);
    return nonces->applyNonce(url.substr(0, fragment), port, securePort, anyHost).get() +
           url.substr(fragment);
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

// --- Host information ---

void ConnectorImpl::refreshHostInfo() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    std::string certificate;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        hostInfo_ = HostInfo{};
        const auto server = lookupHttpServerHoldingLock();
        auto served = detail::hostInfoFrom(server ? server->getProfiles()
                                                  : std::vector<http::ConnectionProfile>{});
        hostInfo_ = std::move(served.info);
        certificate = std::move(served.certificate);
    }
    if (!certificate.empty()) {
        setConfig(keys::certificateString, fl::i18n::to_ustring(certificate));
    }
}

std::shared_ptr<http::HttpServer> ConnectorImpl::lookupHttpServerHoldingLock() const {
    return detail::lookupService<http::HttpServer>();
}

HostInfo ConnectorImpl::getHostInfo() {
    const foundation::core::sync::LockGuard lock(mutex_);
    return hostInfo_;
}

std::string ConnectorImpl::getHostName() {
    const auto server = detail::lookupService<http::HttpServer>();
    return detail::hostNameFrom(server ? server->getInterfaces(true)
                                       : std::vector<http::InterfaceRecord>{});
}

bool ConnectorImpl::isConnectionProfileRunning(const std::string& name) {
    // Without a framework the lookup's failure reaches the caller; only the server's are false.
    const auto server = detail::lookupService<http::HttpServer>();
    if (!server) {
        return false;
    }
    try {
        return detail::isProfileRunning(server->getProfile(name));
    } catch (...) {
    }
    return false;
}

// --- Connection profiles, on the work queue ---

void ConnectorImpl::activateConnectionProfile(const std::string& name) {
    foundation::core::sync::UniqueLock lock(mutex_);
    const auto server = lookupHttpServerHoldingLock();
    if (!server) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << "HttpServer not found";
        return;
    }
    auto found = detail::findProfile(detail::profileCatalogue(), name);
    if (!found) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << "No profile found with name " << name;
        return;
    }
    detail::ProfileSettings settings;
    settings.interfacesBlacklist = configAsUtf8List(keys::interfacesBlacklist);
    settings.port = configAsUInt16(keys::port);
    settings.securePort = configAsUInt16(keys::securePort);
    settings.certificateLocation = configAsText(keys::certificateLocation);
    settings.pkeyLocation = configAsText(keys::pkeyLocation);
    settings.unittestLogDirectory = environmentText(detail::env::unittestLogDir);
    const http::ConnectionProfile profile = detail::buildProfile(std::move(*found), settings);
    lock.unlock();

    server->destroyProfile(name);
    try {
        server->createProfile(profile);
        server->startProfile(name);
    } catch (...) {
        // The old listener is gone: host information must not keep describing it.
        try {
            refreshHostInfo();
        } catch (...) {
            FOUNDATION_LOG(lifecycleLog(), severity::survived)
                << "Error refreshing host information: " << detail::currentExceptionText();
        }
        throw;
    }
    refreshHostInfo();
}

void ConnectorImpl::destroyConnectionProfile(const std::string& name) {
    FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Destroying connection profile " << name;
    if (const auto server = detail::lookupService<http::HttpServer>()) {
        server->destroyProfile(name);
    }
    refreshHostInfo();
}

// --- Static content ---

namespace {

// The flags are StaticContentService's; the connector fixes the first two, and the short
// addStaticContentOnPath the other three.
constexpr bool kValidators = true;
constexpr bool kSpaFallback = false;
constexpr bool kDefaultAllowHttp = false;
constexpr bool kDefaultIndexFiles = true;
constexpr bool kDefaultReplace = false;

std::string addStaticContent(const std::string& keyword, const std::u16string& path, bool allowHttp,
                             bool indexFiles, bool replace) {
    const auto service = detail::lookupService<http::StaticContentService>();
    if (!service) {
        throw std::runtime_error(
            "StaticContentService not found, Connector has may not been started properly");
    }
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Adding new static content to path with keyword  : " << keyword
        << " and path: " << fl::i18n::ustring_to_utf8(path);
    return service->addStaticContent(keyword, path, kValidators, kSpaFallback, allowHttp,
                                     indexFiles, replace);
}

}  // namespace

std::string ConnectorImpl::addStaticContentOnPath(const std::string& keyword,
                                                  const std::u16string& path, bool allowHttp,
                                                  bool indexFiles, bool replace) {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    return addStaticContent(keyword, path, allowHttp, indexFiles, replace);
}

std::string ConnectorImpl::addStaticContentOnPath(const std::string& keyword,
                                                  const std::u16string& path) {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    return addStaticContent(keyword, path, kDefaultAllowHttp, kDefaultIndexFiles, kDefaultReplace);
}

}  // namespace connector
