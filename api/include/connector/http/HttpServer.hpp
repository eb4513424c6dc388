#pragma once

// The HTTP server service of a sibling bundle: it holds the connection profiles the connector
// creates and runs their listeners.
//
// Threading: every operation may be called from any thread, concurrently. The connector calls
// them on its worker thread, some while it holds its own mutex, so an implementation must never
// call back into the connector from inside one (nor wait for anything that does).
// Ordering: the connector destroys a profile before it creates one of the same name, then starts
// it; createProfile holds a profile stopped until startProfile; getProfiles and getProfile report
// what was created, with the `endpoints` records of what was started.
// Errors: every operation may throw; the failures below are the ones the connector counts on.
// A failed operation holds nothing new (a failed startProfile leaves the profile created and
// stopped).
// Re-entry: none is needed; a profile the server is asked about is a copy, never a reference
// into its state.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/http/ConnectionProfile.hpp"

namespace connector::http {

class HttpServer {
  public:
    virtual ~HttpServer();

    // Server-wide settings. The connector never calls these; a server that has no such setting
    // inherits these bodies, which throw std::logic_error naming the operation rather than
    // answering with a value that nothing set.
    virtual std::string getServerName() {
        throw std::logic_error("HttpServer::getServerName is not implemented by this server");
    }
    virtual std::uint32_t getRequestTimeoutMs() {
        throw std::logic_error("HttpServer::getRequestTimeoutMs is not implemented by this server");
    }
    // A real server refuses 0 with std::invalid_argument; the value applies to profiles started
    // afterwards.
    virtual void setRequestTimeoutMs(std::uint32_t /*timeoutMs*/) {
        throw std::logic_error("HttpServer::setRequestTimeoutMs is not implemented by this server");
    }

    // The host's network interfaces; those named in a held profile's interfacesBlacklist are
    // marked `ignored`, and left out unless `includeAll`.
    virtual std::vector<InterfaceRecord> getInterfaces(bool includeAll) = 0;
    // Every profile held, with its `endpoints` records (none while stopped).
    virtual std::vector<ConnectionProfile> getProfiles() = 0;
    // The profile of that name; throws std::out_of_range for a name not held.
    virtual ConnectionProfile getProfile(const std::string& name) = 0;
    // Holds `profile`, stopped, and returns it as held. Throws std::invalid_argument, holding
    // nothing new, for one that cannot be run (no name, a name already held, an empty filter
    // chain, an unknown mode or scheme, HTTPS without certificate and key locations).
    virtual ConnectionProfile createProfile(const ConnectionProfile& profile) = 0;
    // Stops and forgets the profile; a name the server does not hold is accepted. Requests in
    // flight on its listeners may still finish after it returns.
    virtual void destroyProfile(const std::string& name) = 0;
    // Opens the profile's listeners and returns it with its `endpoints` records. Throws
    // std::out_of_range for a name not held and std::runtime_error when no port of its range can be
    // bound or the certificate pair cannot be had.
    virtual ConnectionProfile startProfile(const std::string& name) = 0;
};

}  // namespace connector::http
