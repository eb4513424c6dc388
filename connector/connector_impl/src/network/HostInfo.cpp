#include "network/HostInfo.hpp"

#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

std::string endpointUrl(const http::ProfileEndpoint& endpoint, const char* scheme) {
    if (!endpoint.url.empty()) {
        return endpoint.url;
    }
    return std::string(scheme) + "://" + endpoint.address + ":" + std::to_string(endpoint.port) +
           "/";
}

}  // namespace

ServedHost hostInfoFrom(const std::vector<http::ConnectionProfile>& profiles) {
    ServedHost served;
    HostInfo& info = served.info;
    for (const auto& profile : profiles) {
        if (profile.interfaceMode == http::InterfaceMode::noop) {
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Ignoring noop connection profile: " << profile.name;
            continue;
        }
        for (const auto& endpoint : profile.endpoints) {
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Connection profile name: " << profile.name << ", name: " << endpoint.name
                << ", url: " << endpoint.url;
            if (endpoint.hidden) {
                continue;
            }
            if (endpoint.scheme == http::Scheme::http) {
                info.port = endpoint.port;
                info.address = endpoint.address;
                if (info.url.empty()) {
                    info.url = endpointUrl(endpoint, "http");
                }
            } else if (endpoint.scheme == http::Scheme::https) {
                if (served.certificate.empty()) {
                    served.certificate = endpoint.certificate;
                }
                info.running = endpoint.state == http::kEndpointRunning;
                info.securePort = endpoint.port;
                info.address = endpoint.address;
                if (info.url.empty()) {
                    info.url = endpointUrl(endpoint, "https");
                }
            }
        }
    }
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "HostInfo:"
        << "\nrunning: " << (info.running ? 1 : 0) << "\nport: " << info.port
        << "\nsecurePort: " << info.securePort << "\nhost: " << info.host << "\nurl: " << info.url
        << "\naddress: " << info.address;
    return served;
}

bool isProfileRunning(const http::ConnectionProfile& profile) {
    for (const auto& endpoint : profile.endpoints) {
        if (!endpoint.hidden && endpoint.state == http::kEndpointRunning) {
            return true;
        }
    }
    return false;
}

std::string hostNameFrom(const std::vector<http::InterfaceRecord>& interfaces) {
    for (const auto& record : interfaces) {
        if (!record.ignored && !record.hostName.empty()) {
            return record.hostName;
        }
    }
    return "localhost";
}

}  // namespace connector::detail
