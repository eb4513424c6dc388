#pragma once

#include <string>

#include "connector/Future.hpp"

namespace connector::lifecycle {

// A plug-in told at every point of the connector's life.
//
// Threading: the synchronous operations run on the thread that raises them, and may run on
// several threads at once: connectorInitializing on the one that first asks for the factory,
// connectorConfigurationChanging on setConfig's caller, getDebugInfo on the worker thread,
// connectorTerminating on the thread that shuts the factory down (at process exit, the exit
// hook's). The asynchronous ones run on the connector's worker thread:
// the connector calls every plug-in of a lifecycle before it waits for any of their futures, so
// their work may overlap, and it waits for all of them before the next lifecycle.
// Ordering: connectorInitializing once, when the factory is created; per start
// preConnectorStarting, connectorStarting, (the profiles come up) postConnectorStarting, then
// getDebugInfo for the report written after every start, then LifecyclePlugin's
// connectorStarted when the services came up; per stop preConnectorStopping, connectorStopping;
// connectorTerminating when the factory's shutdown starts (once until clearShutdown), before it
// stops the connector (a plug-in that must hear the stopping lifecycles needs the connector
// shut down first).
// connectorConfigurationChanging(key) after every change of a key (also when a refused apiKey
// cleared the one stored), with the new value already readable.
// Errors: every operation may throw, and a future may fail. The failure is logged
// ("Exception in lifecycle plugin: ..."; connectorTerminating writes no record); a starting
// lifecycle's last failure then fails the start, the others fail nothing.
// Re-entry: no connector lock is held during a call, so a plug-in may call the connector. The
// worker waits for the asynchronous operations' futures, so such a future must not depend on
// work queued on the connector (startAsync, shutdown, flushWorkQueue, profile changes), which
// runs only after it; ensureServiceOn from there can only time out. setConfig from inside
// connectorConfigurationChanging tells every plug-in again, nested.
class ExtendedLifecyclePlugin {
  public:
    virtual ~ExtendedLifecyclePlugin();

    virtual void connectorInitializing() = 0;
    virtual void connectorTerminating() = 0;
    virtual void connectorConfigurationChanging(const std::string& key) = 0;
    virtual Future<void> preConnectorStarting() = 0;
    virtual Future<void> connectorStarting() = 0;
    virtual Future<void> postConnectorStarting() = 0;
    virtual Future<void> preConnectorStopping() = 0;
    virtual Future<void> connectorStopping() = 0;
    // What the plug-in adds to the diagnostic report; empty adds nothing.
    virtual std::string getDebugInfo() = 0;
    // Never sent by this connector. The body returns a ready future, so a plug-in that has
    // nothing to do at that point need not say so.
    virtual Future<void> postConnectorStopping() { return makeReadyFuture(); }
};

}  // namespace connector::lifecycle
