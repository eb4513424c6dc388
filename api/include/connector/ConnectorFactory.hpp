#pragma once

#include <cstdint>
#include <memory>

#include "connector/ConnectorApi.hpp"

namespace connector::detail {

// Hands out the process's one connector and shuts it down at the end, leaking it if it does
// not stop in time: a connector whose work may still run is never destroyed, the factory keeps
// a reference to it that is never released. Every operation may be called from any thread.
class ConnectorFactory {
  public:
    // Leaks the connector it still holds.
    virtual ~ConnectorFactory();

    // The same connector on every call, created by the first. Throws std::runtime_error
    // "Connector has been shutdown and can no longer be used." once a shutdown has started
    // (until clearShutdown), and "Connector is not in registry." when there is none.
    virtual std::shared_ptr<ConnectorApi> getConnector() = 0;
    // Once until clearShutdown: tells the plug-ins connectorTerminating and calls the
    // connector's shutdown without waiting for it. A failure leaks the connector.
    virtual void startShutdown() = 0;
    // Starts the shutdown unless started, waits up to `timeoutMs` for it and lets the connector
    // go; a shutdown that fails or does not end in time leaks it. Failures are logged, not thrown.
    virtual void shutdownOrLeak(std::uint32_t timeoutMs) = 0;
    // Lets getConnector hand out a connector again: the one still held, or a new one.
    virtual void clearShutdown() = 0;
    // Refuses getConnector from now on and leaks the connector it holds, if any.
    virtual void leakConnector() = 0;
};

}  // namespace connector::detail
