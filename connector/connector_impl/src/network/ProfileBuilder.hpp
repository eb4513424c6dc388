#pragma once

// The profile the connector asks the HTTP server to create: a catalogue entry completed from the
// configuration. A pure function on values, any thread; its records go to the lifecycle channel.

#include <cstdint>
#include <string>
#include <vector>

#include "connector/http/ConnectionProfile.hpp"

namespace connector::detail {

// What the configuration and the environment add to a catalogue entry.
struct ProfileSettings {
    std::vector<std::string> interfacesBlacklist;  // interfacesBlacklist, UTF-8
    std::uint16_t port = 0;                        // port; 0 keeps the entry's
    std::uint16_t securePort = 0;                  // securePort; 0 keeps the entry's
    std::u16string certificateLocation;            // certificateLocation
    std::u16string pkeyLocation;                   // pkeyLocation
    std::u16string unittestLogDirectory;           // QX_UNITTEST_LOG_DIR; empty when not set
};

// `entry` with the blacklist and, for its scheme, the configured port when not 0. An HTTPS
// profile also gets its certificate and key files:
//   - both configured: those;
//   - a certificate only: the key nimbexPkey.p12 next to it (in the current directory for a
//     bare file name);
//   - a key only: std::runtime_error "Connector misconfiguration: private key location
//     specified but certificate location empty.";
//   - neither: testCert.pem and nimbexPkey.p12 in the unit-test log directory, or without one
//     std::runtime_error "Invalid certificate location! Must specify a pem file name to either
//     create or use.".
http::ConnectionProfile buildProfile(http::ConnectionProfile entry,
                                     const ProfileSettings& settings);

}  // namespace connector::detail
