#pragma once

// The records exchanged with the HTTP server service, by value: the connector hands the server a
// ConnectionProfile to create, and the server reports profiles back with their `endpoints` filled.
// Plain data, no behaviour; copies are independent, so any thread may hold one. Which fields the
// connector sets or reads is said at each field; the rest belong to the server, which may fill
// them as it likes, and the connector carries them along unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "connector/Address.hpp"

namespace connector::http {

// Which interfaces a profile listens on; 1 has no meaning here.
enum class InterfaceMode : std::int32_t { loopback = 0, wildcard = 2, noop = 3 };

enum class Scheme : std::int32_t { http = 0, https = 1 };

// ProfileEndpoint::state: the connector reads only "running"; a new record is not running.
inline constexpr std::int32_t kEndpointNotRunning = 0;
inline constexpr std::int32_t kEndpointRunning = 3;
// ProfileEndpoint::flags: no flag is defined; a new record has none.
inline constexpr std::uint8_t kNoEndpointFlags = 0;
// ConnectionProfile::reserved: every catalogue entry holds this value.
inline constexpr std::int32_t kProfileReserved = 0;
// ConnectionProfile::portAttempts: 0 is taken as this many attempts.
inline constexpr std::uint16_t kMinimumPortAttempts = 1;
// ConnectionProfile::port: the server chooses a free port.
inline constexpr std::uint16_t kAnyPort = 0;

// The ports the server tries for a profile: `portAttempts`, 0 counting as one.
constexpr std::uint16_t effectivePortAttempts(std::uint16_t portAttempts) {
    return portAttempts < kMinimumPortAttempts ? kMinimumPortAttempts : portAttempts;
}

// A ProfileEndpoint record: one listening socket of a profile, as the server reports it.
// The connector reads filterChain (no), name and url (records), address, certificate, port,
// scheme, state and hidden.
struct ProfileEndpoint {
    Address filterChain;                 // the chain of request handlers, by service name, in order
    std::string name;                    // the server's name for the listener
    std::string description;             // free text of the server
    std::string host;                    // the host name the server answers to, when it knows one
    std::string url;                     // the full URL of the listener, when not empty
    std::string address;                 // the address listened on, e.g. "127.0.0.1"
    std::string interfaceName;           // the interface of that address
    std::uint8_t addressFamily = 0;      // the server's code for the address family
    std::u16string certificateLocation;  // HTTPS: the certificate file in use
    std::u16string pkeyLocation;         // HTTPS: the private key file in use
    std::string certificate;  // HTTPS: the certificate text (PEM); the connector keeps the
                              // first one as certificateString
    std::uint64_t connectionCount = 0;         // connections the listener has accepted
    std::uint16_t requestedPort = 0;           // the profile's port when it was created
    std::uint16_t portAttempts = 0;            // the profile's portAttempts when it was created
    std::uint16_t port = 0;                    // the port actually listened on
    std::uint16_t proxyPort = 0;               // the port a proxy in front forwards from; 0: none
    Scheme scheme = Scheme::http;              // other values may arrive and are ignored
    std::int32_t state = kEndpointNotRunning;  // kEndpointRunning while it listens
    bool hidden = false;                       // passed over by the host information
    std::uint8_t flags = kNoEndpointFlags;
};

// A named network set-up: what the connector hands the server to create, and what the server
// reports back with its `endpoints` filled. The connector fills every field but `endpoints` from
// its catalogue and configuration.
struct ConnectionProfile {
    std::string name;                // the catalogue's name; exact, case-sensitive
    std::uint16_t port = kAnyPort;   // the first port to try; kAnyPort lets the server choose
    std::uint16_t portAttempts = 0;  // ports tried from `port` upwards; see effectivePortAttempts
    bool listenerFlag = false;       // a catalogue value handed to the server and reported back;
                                     // nothing in this system acts on it
    Address filterChain;             // the request handlers each request passes, in order
    std::vector<std::string> interfacesBlacklist;  // UTF-8; interfaces (by name, address or
                                                   // description) not to listen on
    std::u16string certificateLocation;            // HTTPS: the certificate file to use or create
    std::u16string pkeyLocation;                   // HTTPS: the private key file to use or create
    InterfaceMode interfaceMode = InterfaceMode::loopback;
    Scheme scheme = Scheme::http;
    std::int32_t reserved = kProfileReserved;  // carried unchanged
    std::vector<ProfileEndpoint> endpoints;    // filled by the server; empty in a request
};

// One network interface of the host, as the server lists it.
struct InterfaceRecord {
    std::string name;
    std::string description;
    std::string address;
    std::string hostName;  // the connector's getHostName gives the first one not ignored
    std::string netmask;
    std::string hardwareAddress;
    std::uint32_t index = 0;
    bool loopback = false;
    bool ignored = false;  // the record is to be passed over
};

}  // namespace connector::http
