#pragma once

#include "connector/Future.hpp"

namespace connector::lifecycle {

// A plug-in told once the connector has started. Its bundle may declare start triggers in the
// service property "qx" (embeddedConnector.startTriggers.lifecycles) so that it is not
// activated before one of those lifecycles.
class LifecyclePlugin {
  public:
    virtual ~LifecyclePlugin();

    virtual Future<void> connectorStarted() = 0;
    // Not sent by this connector.
    virtual Future<void> connectorStopped() { return makeReadyFuture(); }
};

}  // namespace connector::lifecycle
