#pragma once

#include "connector/Future.hpp"

namespace connector::lifecycle {

// A plug-in told once the connector has started. Its bundle may declare start triggers in the
// service property "qx" (embeddedConnector.startTriggers.lifecycles) so that it is not
// activated before one of those lifecycles.
//
// Threading: connectorStarted is called on the connector's worker thread, after every start
// whose services came up, once all of postConnectorStarting's futures are done; the connector
// calls every such plug-in before it waits for any of their futures, so their work may overlap.
// Ordering: each start's connectorStarted comes before the start's waiters are resolved.
// Errors: a throw, or a future that fails, is logged ("Exception in lifecycle plugin: ...") and
// fails nothing: the connector is running by then.
// Re-entry: no connector lock is held, so the plug-in may call the connector; but the worker
// waits for the returned future, so that future must not depend on work queued on the connector
// (startAsync, shutdown, flushWorkQueue, profile changes), which runs only after it.
class LifecyclePlugin {
  public:
    virtual ~LifecyclePlugin();

    virtual Future<void> connectorStarted() = 0;
    // Never sent by this connector. The body returns a ready future, so a plug-in that has
    // nothing to do at that point need not say so.
    virtual Future<void> connectorStopped() { return makeReadyFuture(); }
};

}  // namespace connector::lifecycle
