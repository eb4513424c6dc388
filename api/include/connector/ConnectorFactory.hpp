#pragma once

#include <cstdint>
#include <memory>

#include "connector/ConnectorApi.hpp"

namespace connector::detail {

// Hands out the process's one connector and shuts it down at the end, leaking it if it does
// not stop in time: a connector whose work may still run is never destroyed, the factory keeps
// a reference to it that is never released.
//
// Why detail:: although it is a registered service: it is the module's own plumbing, not an API
// for applications, which reach the connector as connector::ConnectorApi. Code outside the module
// may look it up for one reason only: to reach the one connector from a place that has no
// ConnectorApi reference of its own, such as the API library's exit hook
// (connector/ShutdownHook.hpp), which shuts the connector down through it. Its operations and
// their order are fixed with the module; nothing else about it is promised.
//
// Threading: every operation may be called from any thread, concurrently; the factory has no
// thread of its own. startShutdown tells the plug-ins connectorTerminating on its caller's thread.
// Ordering: a shutdown is started once (startShutdown, or shutdownOrLeak when none was) until
// clearShutdown; a getConnector racing it gets either the connector or the shutdown's refusal.
// Re-entry: from inside connectorTerminating, which startShutdown is sending, startShutdown
// returns at once, getConnector throws the refusal, and shutdownOrLeak does not wait for the
// shutdown under way on that same thread: it leaks the connector.
// Errors: only getConnector throws (below); the others log their failures.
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
