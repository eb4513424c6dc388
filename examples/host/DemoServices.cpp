#include "DemoServices.hpp"

#include <iostream>
#include <stdexcept>

namespace example {

namespace {

connector::Future<std::string> ready(std::string value) {
    connector::Promise<std::string> promise;
    auto future = promise.getFuture();
    promise.setValue(std::move(value));
    return future;
}

}  // namespace

std::vector<connector::http::InterfaceRecord> DemoHttpServer::getInterfaces(bool) {
    connector::http::InterfaceRecord loopback;
    loopback.hostName = "localhost";
    return {loopback};
}

std::vector<connector::http::ConnectionProfile> DemoHttpServer::getProfiles() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<connector::http::ConnectionProfile> out;
    for (const auto& entry : profiles_) {
        out.push_back(entry.second);
    }
    return out;
}

connector::http::ConnectionProfile DemoHttpServer::getProfile(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = profiles_.find(name);
    if (found == profiles_.end()) {
        throw std::runtime_error("No such profile: " + name);
    }
    return found->second;
}

connector::http::ConnectionProfile DemoHttpServer::createProfile(
    const connector::http::ConnectionProfile& profile) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return profiles_[profile.name] = profile;
}

void DemoHttpServer::destroyProfile(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    profiles_.erase(name);
}

connector::http::ConnectionProfile DemoHttpServer::startProfile(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& profile = profiles_.at(name);
    connector::http::ProfileEndpoint endpoint;
    endpoint.name = name;
    endpoint.address = "127.0.0.1";
    endpoint.port = profile.port;
    endpoint.scheme = profile.scheme;
    endpoint.state = 3;
    profile.endpoints = {endpoint};
    return profile;
}

connector::Future<std::string> DemoNonceService::generateNonce() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ready("n" + std::to_string(++counter_));
}

connector::Future<std::string> DemoNonceService::applyNonce(const std::string& url, std::uint16_t,
                                                            std::uint16_t, bool) {
    std::string nonce;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        nonce = "n" + std::to_string(++counter_);
    }
    return ready(url + (url.find('?') == std::string::npos ? "?" : "&") + "nonce=" + nonce);
}

void DemoPlugin::connectorTerminating() {
    std::cout << "Plug-in: connectorTerminating" << std::endl;
}

void DemoPlugin::connectorConfigurationChanging(const std::string& key) {
    std::cout << "Plug-in: configuration changing: " << key << std::endl;
}

connector::Future<void> DemoPlugin::preConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStarting() {
    std::cout << "Plug-in: connectorStarting" << std::endl;
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::postConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::preConnectorStopping() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStopping() {
    std::cout << "Plug-in: connectorStopping" << std::endl;
    return connector::makeReadyFuture();
}

std::string DemoPlugin::getDebugInfo() {
    return "demo plug-in";
}

}  // namespace example
