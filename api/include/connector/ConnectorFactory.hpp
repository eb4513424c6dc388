#pragma once

#include <cstdint>
#include <memory>

#include "connector/ConnectorApi.hpp"

namespace connector::detail {

// Hands out the process's one connector and shuts it down at the end, leaking it if it does
// not stop in time.
class ConnectorFactory {
  public:
    virtual ~ConnectorFactory();

    virtual std::shared_ptr<ConnectorApi> getConnector() = 0;
    virtual void startShutdown() = 0;
    virtual void shutdownOrLeak(std::uint32_t timeoutMs) = 0;
    virtual void clearShutdown() = 0;
    virtual void leakConnector() = 0;
};

}  // namespace connector::detail
