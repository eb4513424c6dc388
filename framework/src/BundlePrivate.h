#ifndef CPPMICROSERVICES_SRC_BUNDLEPRIVATE_H
#define CPPMICROSERVICES_SRC_BUNDLEPRIVATE_H

#include "cppmicroservices/AnyMap.h"
#include "cppmicroservices/Bundle.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace cppmicroservices {

class BundleComponents;
class BundleContextPrivate;
class BundleResourceArchive;
struct BundleActivator;
class CoreContext;

/// The state behind Bundle handles: what was read at install, the life-cycle state, and the
/// context and component runtime of the current start.
class BundlePrivate : public std::enable_shared_from_this<BundlePrivate> {
  public:
    static std::shared_ptr<BundlePrivate> Create(
        std::weak_ptr<CoreContext> core, long id, std::string location, std::string symbolicName,
        std::string version, AnyMap headers,
        std::shared_ptr<const BundleResourceArchive> resources = nullptr);

    BundlePrivate(std::weak_ptr<CoreContext> core, long id, std::string location,
                  std::string symbolicName, std::string version, AnyMap headers,
                  std::shared_ptr<const BundleResourceArchive> resources);
    ~BundlePrivate();

    const std::weak_ptr<CoreContext> core;
    const long id;
    const std::string location;
    const std::string symbolicName;
    /// major.minor.micro[.qualifier]; with the symbolic name, what tells bundles apart.
    const std::string version;
    const AnyMap headers;
    /// What its appended zip holds below its folder; null for the system bundle.
    const std::shared_ptr<const BundleResourceArchive> resources;
    std::atomic<Bundle::State> state{Bundle::STATE_INSTALLED};

    /// The context of the current start; null when the bundle never started.
    std::shared_ptr<BundleContextPrivate> Context() const;
    void SetContext(std::shared_ptr<BundleContextPrivate> ctx);

    // Serialises Start, Stop and Uninstall of this bundle.
    std::recursive_mutex lifecycle;
    std::unique_ptr<BundleComponents> components;
    // The activator of the current start, with the library's exports that delete it and hand
    // it the bundle's context; null when the manifest declares none.
    BundleActivator* activator = nullptr;
    void (*destroyActivator)(BundleActivator*) = nullptr;
    void (*setContext)(BundleContextPrivate*) = nullptr;

  private:
    mutable std::mutex contextMutex;
    std::shared_ptr<BundleContextPrivate> context;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_BUNDLEPRIVATE_H
