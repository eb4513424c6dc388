#pragma once

// The records exchanged with the HTTP server service.

#include <cstdint>
#include <string>
#include <vector>

#include "connector/Address.hpp"

namespace connector::http {

// Which interfaces a profile listens on; 1 has no meaning here.
enum class InterfaceMode : std::int32_t { loopback = 0, wildcard = 2, noop = 3 };

enum class Scheme : std::int32_t { http = 0, https = 1 };

// One listening endpoint of a profile, as the server reports it. The connector reads only some
// fields; the others belong to the server and are carried along with the record.
struct ProfileEndpoint {
    Address filterChain;
    std::string name;
    std::string description;
    std::string host;
    std::string url;  // the full URL of the endpoint, when not empty
    std::string address;
    std::string interfaceName;
    std::uint8_t addressFamily = 0;
    std::u16string certificateLocation;
    std::u16string pkeyLocation;
    std::string certificate;  // certificate text
    std::uint64_t connectionCount = 0;
    std::uint16_t requestedPort = 0;
    std::uint16_t portAttempts = 0;
    std::uint16_t port = 0;  // the port actually listened on
    std::uint16_t proxyPort = 0;
    Scheme scheme = Scheme::http;  // other values may arrive and are ignored
    std::int32_t state = 0;        // 3: running
    bool hidden = false;
    std::uint8_t flags = 0;
};

// A named network set-up: what the connector hands the server to create, and what the server
// reports back with its endpoints filled.
struct ConnectionProfile {
    std::string name;
    std::uint16_t port = 0;  // 0 lets the server choose
    std::uint16_t portAttempts = 0;
    bool listenerFlag = false;
    Address filterChain;
    std::vector<std::string> interfacesBlacklist;  // UTF-8
    std::u16string certificateLocation;
    std::u16string pkeyLocation;
    InterfaceMode interfaceMode = InterfaceMode::loopback;
    Scheme scheme = Scheme::http;
    std::int32_t reserved = 0;
    std::vector<ProfileEndpoint> endpoints;
};

// One network interface of the host, as the server lists it.
struct InterfaceRecord {
    std::string name;
    std::string description;
    std::string address;
    std::string hostName;
    std::string netmask;
    std::string hardwareAddress;
    std::uint32_t index = 0;
    bool loopback = false;
    bool ignored = false;  // the record is to be passed over
};

}  // namespace connector::http
