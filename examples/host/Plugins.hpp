#pragma once

// Folders of bundles that a user adds to the example host: their own request handlers,
// lifecycle plug-ins and subscribers, built anywhere with connector_add_bundle.
//
// The host installs and starts every bundle of each folder before it starts the connector, so
// that their services are registered when the connector looks for them; they stay started
// through restarts of the connector and stop with the framework. Unlike the connector's own
// plug-in directory, a folder named here is not filtered by the manifests' deployment block:
// naming the folder is the choice.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>

namespace example {

// The variable that names plug-in folders, separated by ':' as in PATH (empty entries are
// skipped); they come before those of --plugins.
inline constexpr char kPluginFoldersVariable[] = "CONNECTOR_HOST_PLUGINS";

// The folders that kPluginFoldersVariable names, in its order.
std::vector<std::filesystem::path> pluginFoldersFromEnvironment();

// Installs and starts the bundles of `folder`: every file whose name ends in ".so", in name
// order. A file that the framework does not take as a bundle (a plain library that a bundle
// links, say) is skipped with a line on `out` saying why. Names each bundle started on `out`.
// Throws std::runtime_error naming the folder when it holds no bundle, and naming the file when
// a bundle cannot be started.
std::vector<cppmicroservices::Bundle> startPluginFolder(cppmicroservices::BundleContext& context,
                                                        const std::filesystem::path& folder,
                                                        std::ostream& out);

}  // namespace example
