#include "network/HostInfo.hpp"

#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

std::string recordUrl(const http::ProfileEndpoint& record, const char* scheme) {
    if (!record.url.empty()) {
        return record.url;
    }
    return std::string(scheme) + "://" + record.address + ":" + std::to_string(record.port) + "/";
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
        for (const auto& record : profile.endpoints) {
            FOUNDATION_LOG(lifecycleLog(), severity::progress)
                << "Connection profile name: " << profile.name << ", name: " << record.name
                << ", url: " << record.url;
            if (record.hidden) {
                continue;
            }
            if (record.scheme == http::Scheme::http) {
                info.port = record.port;
                info.address = record.address;
                if (info.url.empty()) {
                    info.url = recordUrl(record, "http");
                }
            } else if (record.scheme == http::Scheme::https) {
                if (served.certificate.empty()) {
                    served.certificate = record.certificate;
                }
                info.running = record.state == http::kEndpointRunning;
                info.securePort = record.port;
                info.address = record.address;
                if (info.url.empty()) {
                    info.url = recordUrl(record, "https");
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
    for (const auto& record : profile.endpoints) {
        if (!record.hidden && record.state == http::kEndpointRunning) {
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
