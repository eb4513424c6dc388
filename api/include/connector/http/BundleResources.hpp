#pragma once

// Publishing a folder of a bundle's own resources (what connector_add_bundle's RESOURCES
// appended to its library) as a static site:
//
//     void postConnectorStarting() {   // any time the bundle is active; repeating is harmless
//         connector::http::serveBundleResources(context, "web/", "/todo/");
//     }
//
// The files are read into memory once and registered, from the bundle's own context, as a
// StaticFileSet (connector/http/StaticFileSet.hpp), which the static content bundle serves. The
// set goes when the bundle stops. Works alike on the bundled and the real CppMicroServices.

#include <string>

namespace cppmicroservices {
class BundleContext;
}

namespace connector::http {

struct BundleResourceOptions {
    bool spaFallback = false;  // a path that names no file gets the folder's index.html
    bool allowHttp = false;    // also served on plain-HTTP profiles
    bool indexFiles = true;    // a folder's index.html answers for the folder
};

// Serves every file below `folder` of the resources of the bundle whose context this is
// ("web/" or "/web", not the root, which holds the manifest) under `urlPath` ("/todo/"), and
// returns urlPath. A call while the bundle already serves that folder there with those options
// does nothing more. Throws std::invalid_argument naming the input, with nothing registered,
// for a context that is not valid, a folder the bundle does not hold or that holds no file, a
// malformed urlPath, or a urlPath the bundle already serves otherwise; std::runtime_error
// when a resource cannot be read.
std::string serveBundleResources(const cppmicroservices::BundleContext& context,
                                 const std::string& folder, const std::string& urlPath,
                                 const BundleResourceOptions& options = {});

}  // namespace connector::http
