#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connector/http/ConnectionProfile.hpp"

namespace connector::http {

// The HTTP server of a sibling bundle: runs the listeners of the connection profiles.
class HttpServer {
  public:
    virtual ~HttpServer();

    // Server-wide settings; the connector never calls these.
    virtual std::string getServerName() { return {}; }
    virtual std::uint32_t getRequestTimeoutMs() { return 0; }
    virtual void setRequestTimeoutMs(std::uint32_t /*timeoutMs*/) {}

    virtual std::vector<InterfaceRecord> getInterfaces(bool includeAll) = 0;
    virtual std::vector<ConnectionProfile> getProfiles() = 0;
    virtual ConnectionProfile getProfile(const std::string& name) = 0;
    virtual ConnectionProfile createProfile(const ConnectionProfile& profile) = 0;
    // A name the server does not hold is accepted.
    virtual void destroyProfile(const std::string& name) = 0;
    virtual ConnectionProfile startProfile(const std::string& name) = 0;
};

}  // namespace connector::http
