#pragma once

// Where the running connector can be reached, read from what the HTTP server reports: pure
// functions on the server's records, any thread. The records of the reading go to the lifecycle
// channel.

#include <string>
#include <vector>

#include "connector/ConnectorApi.hpp"
#include "connector/http/ConnectionProfile.hpp"

namespace connector::detail {

// The host information, and the first certificate text an HTTPS listener reported (empty when
// none did), which the connector keeps as certificateString.
struct ServedHost {
    HostInfo info;
    std::string certificate;
};

// Noop profiles and hidden records are passed over. The last plain-HTTP record gives `port`,
// the last HTTPS one `securePort` and `running`; either gives `address`; the first of them gives
// `url` (its own, or scheme://address:port/).
ServedHost hostInfoFrom(const std::vector<http::ConnectionProfile>& profiles);

// Whether any listener of the profile that is not hidden runs.
bool isProfileRunning(const http::ConnectionProfile& profile);

// The host name of the first interface record not to be passed over that has one; "localhost"
// when none has.
std::string hostNameFrom(const std::vector<http::InterfaceRecord>& interfaces);

}  // namespace connector::detail
