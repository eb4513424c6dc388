// Where the running connector can be reached, as the HTTP server reports it.

#include <string>

#include "ConnectorImpl.hpp"
#include "config/ConfigStore.hpp"
#include "connector/http/HttpServer.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

using detail::lifecycleLog;
namespace severity = detail::severity;

namespace {

// Shared by refreshHostInfo and isConnectionProfileRunning, so both judge an endpoint by the same
// state.
constexpr std::int32_t endpointRunning = 3;

std::string endpointUrl(const http::ProfileEndpoint& endpoint, const char* scheme) {
    if (!endpoint.url.empty()) {
        return endpoint.url;
    }
    return std::string(scheme) + "://" + endpoint.address + ":" + std::to_string(endpoint.port) +
           "/";
}

}  // namespace

// Rebuilds hostInfo_ from the profiles of the server while holding mutex_, then stores the
// certificate in the configuration after releasing it. Callers must not hold mutex_, as it is
// locked here.
void ConnectorImpl::refreshHostInfo() {
    FOUNDATION_TRACE_FUNCTION(lifecycleLog());
    std::string certificate;
    {
        const foundation::core::sync::LockGuard lock(mutex_);
        // Starting from a blank value means that a missing server, or one without visible
        // endpoints, leaves the defaults rather than details of a listener that has gone.
        hostInfo_ = HostInfo{};
        if (const auto server = lookupHttpServerHoldingLock()) {
            for (const auto& profile : server->getProfiles()) {
                if (profile.interfaceMode == http::InterfaceMode::noop) {
                    FOUNDATION_LOG(lifecycleLog(), severity::progress)
                        << "Ignoring noop connection profile: " << profile.name;
                    continue;
                }
                for (const auto& endpoint : profile.endpoints) {
                    FOUNDATION_LOG(lifecycleLog(), severity::progress)
                        << "Connection profile name: " << profile.name
                        << ", name: " << endpoint.name << ", url: " << endpoint.url;
                    // Hidden endpoints are logged above but never reach the host information.
                    if (endpoint.hidden) {
                        continue;
                    }
                    if (endpoint.scheme == http::Scheme::http) {
                        // Port and address are overwritten by each later endpoint, while the URL
                        // stays with the first. A visible http endpoint on 8080 followed by an
                        // https one on 8443 gives port 8080, securePort 8443, the address of the
                        // https endpoint and the URL of the http one.
                        hostInfo_.port = endpoint.port;
                        hostInfo_.address = endpoint.address;
                        if (hostInfo_.url.empty()) {
                            hostInfo_.url = endpointUrl(endpoint, "http");
                        }
                    } else if (endpoint.scheme == http::Scheme::https) {
                        // The first non-empty certificate wins and is carried out of the locked
                        // block in a local.
                        if (certificate.empty()) {
                            certificate = endpoint.certificate;
                        }
                        // Only https endpoints set this flag, and the last visible one decides.
                        hostInfo_.running = endpoint.state == endpointRunning;
                        hostInfo_.securePort = endpoint.port;
                        hostInfo_.address = endpoint.address;
                        if (hostInfo_.url.empty()) {
                            hostInfo_.url = endpointUrl(endpoint, "https");
                        }
                    }
                }
            }
        }
        FOUNDATION_LOG(lifecycleLog(), severity::progress)
            << "HostInfo:"
            << "\nrunning: " << (hostInfo_.running ? 1 : 0) << "\nport: " << hostInfo_.port
            << "\nsecurePort: " << hostInfo_.securePort << "\nhost: " << hostInfo_.host
            << "\nurl: " << hostInfo_.url << "\naddress: " << hostInfo_.address;
    }
    // When no https endpoint supplied a certificate, the configured certificateString is left as
    // it was.
    if (!certificate.empty()) {
        setConfig(detail::config_keys::certificateString, fl::i18n::to_ustring(certificate));
    }
}

// Does not lock by itself: refreshHostInfo and activateConnectionProfile call it with mutex_
// already held, while the methods that work without the lock call lookupService directly.
std::shared_ptr<http::HttpServer> ConnectorImpl::lookupHttpServerHoldingLock() const {
    return detail::lookupService<http::HttpServer>();
}

// Returns a copy of what the last refreshHostInfo stored; the server is not asked, so later
// changes there do not show.
HostInfo ConnectorImpl::getHostInfo() {
    const foundation::core::sync::LockGuard lock(mutex_);
    return hostInfo_;
}

// Asks the server on every call and touches no member, so it needs no lock. The first interface
// that is not ignored and has a host name is taken; with no server or no such interface the answer
// is "localhost".
std::string ConnectorImpl::getHostName() {
    const auto server = detail::lookupService<http::HttpServer>();
    if (server) {
        for (const auto& record : server->getInterfaces(true)) {
            if (!record.ignored && !record.hostName.empty()) {
                return record.hostName;
            }
        }
    }
    return "localhost";
}

bool ConnectorImpl::isConnectionProfileRunning(const std::string& name) {
    // Without a framework the lookup's failure reaches the caller; only the server's are false.
    const auto server = detail::lookupService<http::HttpServer>();
    if (!server) {
        return false;
    }
    // Whatever the server throws, for instance over a name it does not know, counts as not
    // running. Otherwise one visible endpoint in the running state is enough.
    try {
        for (const auto& endpoint : server->getProfile(name).endpoints) {
            if (!endpoint.hidden && endpoint.state == endpointRunning) {
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

}  // namespace connector
