#include "BundlePrivate.h"

#include "BundleContextPrivate.h"
#include "BundleResourceArchive.h"
#include "ComponentRuntime.h"

#include <utility>

namespace cppmicroservices {

std::shared_ptr<BundlePrivate> BundlePrivate::Create(
    std::weak_ptr<CoreContext> core, long id, std::string location, std::string symbolicName,
    std::string version, AnyMap headers, std::shared_ptr<const BundleResourceArchive> resources) {
    return std::make_shared<BundlePrivate>(std::move(core), id, std::move(location),
                                           std::move(symbolicName), std::move(version),
                                           std::move(headers), std::move(resources));
}

BundlePrivate::BundlePrivate(std::weak_ptr<CoreContext> coreArg, long idArg,
                             std::string locationArg, std::string symbolicNameArg,
                             std::string versionArg, AnyMap headersArg,
                             std::shared_ptr<const BundleResourceArchive> resourcesArg)
    : core(std::move(coreArg)),
      id(idArg),
      location(std::move(locationArg)),
      symbolicName(std::move(symbolicNameArg)),
      version(std::move(versionArg)),
      headers(std::move(headersArg)),
      resources(std::move(resourcesArg)) {}

// Defined here because the unique_ptr member needs the complete BundleComponents type from
// ComponentRuntime.h to delete it.
BundlePrivate::~BundlePrivate() = default;

std::shared_ptr<BundleContextPrivate> BundlePrivate::Context() const {
    // The pointer is copied under the lock, so the caller's context survives a later SetContext().
    // It may have become invalid by then, which Lock() on the context reports.
    std::lock_guard<std::mutex> lock(contextMutex);
    return context;
}

void BundlePrivate::SetContext(std::shared_ptr<BundleContextPrivate> ctx) {
    std::lock_guard<std::mutex> lock(contextMutex);
    context = std::move(ctx);
}

}  // namespace cppmicroservices
