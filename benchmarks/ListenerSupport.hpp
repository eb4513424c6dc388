#pragma once

// The listener the endpoint benchmarks open: profile "bench" on 127.0.0.1, on a port the system
// picks, and the settings under which one kept-alive connection lasts a whole run.

#include <string>
#include <utility>
#include <vector>

#include "net/Settings.hpp"

namespace connector::bench {

inline http::server::ListenerConfig loopbackListener(std::vector<std::string> chain) {
    http::server::ListenerConfig config;
    config.profile = "bench";
    config.chain = std::move(chain);
    config.address = "127.0.0.1";
    return config;
}

inline http::server::ServerSettings oneConnectionPerRun() {
    http::server::ServerSettings settings;
    settings.maxKeepAliveRequests = 1 << 30;
    return settings;
}

}  // namespace connector::bench
