#include "HttpServerImpl.hpp"

#include <algorithm>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/Net/NetworkInterface.h>

#include "ContextRoot.hpp"
#include "Filters.hpp"
#include "Logging.hpp"
#include "Services.hpp"
#include "Tls.hpp"
#include "fl/i18n/ustring.hpp"

namespace connector::http::server {

namespace {

constexpr const char* serverName = "connector-http/1";

std::shared_ptr<RegistryFilterSource> registryFilters() {
    static const auto source = std::make_shared<RegistryFilterSource>();
    return source;
}

const char* bindAddress(InterfaceMode mode) {
    return mode == InterfaceMode::wildcard ? "0.0.0.0" : "127.0.0.1";
}

}  // namespace

HttpServerImpl::HttpServerImpl() : HttpServerImpl(registryFilters()) {}

HttpServerImpl::HttpServerImpl(std::shared_ptr<FilterSource> filters)
    : filters_(std::move(filters)) {}

HttpServerImpl::~HttpServerImpl() {
    std::map<std::string, Held> profiles;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        profiles.swap(profiles_);
    }
    profiles.clear();
    releaseWhenIdle();
}

std::string HttpServerImpl::getServerName() {
    return serverName;
}

std::uint32_t HttpServerImpl::getRequestTimeoutMs() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return settings_.requestTimeoutMs;
}

void HttpServerImpl::setRequestTimeoutMs(std::uint32_t timeoutMs) {
    if (timeoutMs == 0) {
        throw std::invalid_argument("Request time-out must be at least 1 ms");
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    settings_.requestTimeoutMs = timeoutMs;
}

ServerSettings HttpServerImpl::settings() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void HttpServerImpl::setSettings(const ServerSettings& settings) {
    if (settings.requestTimeoutMs == 0 || settings.maxThreads < 1 || settings.maxQueued < 0) {
        throw std::invalid_argument(
            "Server settings need a request time-out and at least one thread");
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}

std::vector<InterfaceRecord> HttpServerImpl::getInterfaces(bool includeAll) {
    std::vector<std::string> blacklist;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, held] : profiles_) {
            blacklist.insert(blacklist.end(), held.profile.interfacesBlacklist.begin(),
                             held.profile.interfacesBlacklist.end());
        }
    }
    std::vector<InterfaceRecord> records;
    Poco::Net::NetworkInterface::List interfaces;
    try {
        interfaces = Poco::Net::NetworkInterface::list(false, false);
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error) << "Listing interfaces failed: " << e.what();
        return records;
    }
    for (const auto& interface : interfaces) {
        InterfaceRecord record;
        record.name = interface.name();
        record.description = interface.displayName();
        // Interfaces without an IPv4 address have none of these; the fields stay empty.
        try {
            record.address = interface.address().toString();
            record.netmask = interface.subnetMask().toString();
        } catch (const Poco::Exception&) {
        }
        record.index = interface.index();
        record.loopback = interface.isLoopback();
        // Host names are left empty: the connector then names the host "localhost", the one
        // name the origin whitelist accepts besides the loopback addresses.
        const auto& mac = interface.macAddress();
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < mac.size(); ++i) {
            if (i != 0) {
                record.hardwareAddress += ':';
            }
            record.hardwareAddress += digits[mac[i] >> 4];
            record.hardwareAddress += digits[mac[i] & 0xF];
        }
        record.ignored = std::any_of(blacklist.begin(), blacklist.end(), [&](const auto& entry) {
            return entry == record.name || entry == record.address || entry == record.description;
        });
        if (includeAll || !record.ignored) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

ConnectionProfile HttpServerImpl::report(const Held& held) const {
    ConnectionProfile profile = held.profile;
    profile.endpoints.clear();
    if (!held.endpoint) {
        return profile;
    }
    const auto& config = held.endpoint->config();
    ProfileEndpoint endpoint;
    endpoint.filterChain = profile.filterChain;
    endpoint.name = profile.name;
    const bool secure = profile.scheme == Scheme::https;
    endpoint.description = std::string(secure ? "HTTPS" : "HTTP") + " on " + config.address;
    endpoint.host = "127.0.0.1";
    endpoint.address = config.address;
    endpoint.port = held.endpoint->port();
    endpoint.url = std::string(secure ? "https" : "http") +
                   "://127.0.0.1:" + std::to_string(endpoint.port) + "/";
    endpoint.interfaceName = profile.interfaceMode == InterfaceMode::wildcard ? "*" : "lo";
    endpoint.addressFamily = 4;
    endpoint.certificateLocation = profile.certificateLocation;
    endpoint.pkeyLocation = profile.pkeyLocation;
    endpoint.certificate = held.certificatePem;
    endpoint.connectionCount = held.endpoint->connectionCount();
    endpoint.requestedPort = profile.port;
    endpoint.portAttempts = profile.portAttempts;
    endpoint.scheme = profile.scheme;
    endpoint.state = 3;
    profile.endpoints.push_back(std::move(endpoint));
    return profile;
}

std::vector<ConnectionProfile> HttpServerImpl::getProfiles() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ConnectionProfile> result;
    result.reserve(profiles_.size());
    for (const auto& [name, held] : profiles_) {
        result.push_back(report(held));
    }
    return result;
}

ConnectionProfile HttpServerImpl::getProfile(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = profiles_.find(name);
    if (it == profiles_.end()) {
        throw std::out_of_range("No connection profile named '" + name + "'");
    }
    return report(it->second);
}

ConnectionProfile HttpServerImpl::createProfile(const ConnectionProfile& profile) {
    const std::string& name = profile.name;
    if (name.empty()) {
        throw std::invalid_argument("A connection profile needs a name");
    }
    if (profile.interfaceMode != InterfaceMode::loopback &&
        profile.interfaceMode != InterfaceMode::wildcard &&
        profile.interfaceMode != InterfaceMode::noop) {
        throw std::invalid_argument("Connection profile '" + name +
                                    "' has the unknown interface mode " +
                                    std::to_string(static_cast<int>(profile.interfaceMode)));
    }
    if (profile.scheme != Scheme::http && profile.scheme != Scheme::https) {
        throw std::invalid_argument("Connection profile '" + name + "' has the unknown scheme " +
                                    std::to_string(static_cast<int>(profile.scheme)));
    }
    if (profile.interfaceMode != InterfaceMode::noop) {
        if (profile.filterChain.names().empty()) {
            throw std::invalid_argument("Connection profile '" + name + "' has no filter chain");
        }
        if (profile.scheme == Scheme::https &&
            (profile.certificateLocation.empty() || profile.pkeyLocation.empty())) {
            throw std::invalid_argument("Connection profile '" + name +
                                        "' uses HTTPS but lacks a certificate or private key "
                                        "location");
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (profiles_.count(name) != 0) {
        throw std::invalid_argument("Connection profile '" + name +
                                    "' exists already; destroy it first");
    }
    Held held;
    held.profile = profile;
    held.profile.endpoints.clear();
    // A new start may come with a new configuration.
    contextRootSource().invalidate();
    return report(profiles_.emplace(name, std::move(held)).first->second);
}

void HttpServerImpl::destroyProfile(const std::string& name) {
    std::shared_ptr<Endpoint> endpoint;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = profiles_.find(name);
        if (it == profiles_.end()) {
            return;
        }
        endpoint = std::move(it->second.endpoint);
        profiles_.erase(it);
    }
    if (endpoint) {
        FOUNDATION_LOG(serverLog(), severity::progress)
            << "Stopping connection profile " << name << " on port " << endpoint->port();
    }
    endpoint.reset();
    releaseWhenIdle();
}

void HttpServerImpl::releaseWhenIdle() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, held] : profiles_) {
            if (held.endpoint) {
                return;
            }
        }
    }
    // Nothing listens: the services found for requests are not held on, so that the bundles
    // providing them can stop (the connector destroys every profile before it unloads them).
    filters_->release();
    handlerDirectory().clear();
}

ConnectionProfile HttpServerImpl::startProfile(const std::string& name) {
    ConnectionProfile profile;
    ServerSettings settings;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = profiles_.find(name);
        if (it == profiles_.end()) {
            throw std::out_of_range("No connection profile named '" + name + "'");
        }
        if (it->second.endpoint || it->second.profile.interfaceMode == InterfaceMode::noop) {
            return report(it->second);
        }
        profile = it->second.profile;
        settings = settings_;
    }

    // Certificates and binding happen outside the lock: key generation takes a moment.
    EndpointConfig config;
    config.profile = name;
    config.chain = profile.filterChain.names();
    config.address = bindAddress(profile.interfaceMode);
    config.port = profile.port;
    config.attempts = profile.portAttempts;
    config.serverName = serverName;
    if (profile.scheme == Scheme::https) {
        config.tls = TlsIdentity::loadOrCreate(nativePath(profile.certificateLocation),
                                               nativePath(profile.pkeyLocation));
    }
    const std::string certificatePem = config.tls ? config.tls->certificatePem() : std::string();
    auto endpoint = std::make_shared<Endpoint>(std::move(config), settings, filters_);

    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = profiles_.find(name);
    if (it == profiles_.end() || it->second.endpoint) {
        // Destroyed, or started by another caller, meanwhile: this listener is not wanted. It
        // stops when the last reference goes, which is after the lock is released.
        if (it == profiles_.end()) {
            throw std::out_of_range("Connection profile '" + name +
                                    "' was destroyed while starting");
        }
        return report(it->second);
    }
    it->second.endpoint = std::move(endpoint);
    it->second.certificatePem = certificatePem;
    FOUNDATION_LOG(serverLog(), severity::progress)
        << "Connection profile " << name << " listening on "
        << it->second.endpoint->config().address << ":" << it->second.endpoint->port();
    return report(it->second);
}

}  // namespace connector::http::server
