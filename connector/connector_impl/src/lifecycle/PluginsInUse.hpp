#pragma once

#include <memory>

namespace cppmicroservices {
class BundleContext;
class ServiceReferenceBase;
}  // namespace cppmicroservices

namespace connector::lifecycle {

// The service objects of the plug-ins the dispatch has called, got through `context` (the
// framework's own). Holding them keeps each plug-in in use, so its start triggers no longer
// skip it and a component behind it is not deactivated between lifecycles. An object is let go
// when its service is unregistered, when plug-ins of another framework are kept, or by
// releasePluginsInUse (once "connectorTerminating" has been dispatched).
void keepPluginInUse(::cppmicroservices::BundleContext& context,
                     const ::cppmicroservices::ServiceReferenceBase& reference,
                     std::shared_ptr<void> object);
void releasePluginsInUse();

}  // namespace connector::lifecycle
