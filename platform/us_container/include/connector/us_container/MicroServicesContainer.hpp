#pragma once

#include <string>
#include <vector>

#include <cppmicroservices/BundleContext.h>

#include "connector/ConfigTypes.hpp"

namespace connector::us_container {

// Installs, starts, loads and unloads the bundles that hold the connector's services. One
// container per start of the connector; all calls come from the connector's work-queue thread.
class MicroServicesContainer {
public:
    // Bound to `context` and to `pluginDirectory`, a path relative to the install root;
    // nothing is installed or started yet.
    MicroServicesContainer(::cppmicroservices::BundleContext context, std::u16string pluginDirectory);
    virtual ~MicroServicesContainer();
    MicroServicesContainer(const MicroServicesContainer&) = delete;
    MicroServicesContainer& operator=(const MicroServicesContainer&) = delete;

    // Installs (when needed) and starts each named bundle; throws on failure.
    virtual void startBundles(const std::vector<std::string>& bundleNames);
    // Installs and starts the bundles that the selection designates; throws on failure.
    virtual void startBundles(const DeploymentSelection& selection);
    // Loads now every service that would otherwise be created on first use.
    virtual void loadAllServices();
    // A readable description of the started bundles and their services.
    virtual std::string getMicroServicesString();
    // Stops and uninstalls what this container started; may throw.
    virtual void unload();
};

}  // namespace connector::us_container
