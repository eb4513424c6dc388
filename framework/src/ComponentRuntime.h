#ifndef CPPMICROSERVICES_SRC_COMPONENTRUNTIME_H
#define CPPMICROSERVICES_SRC_COMPONENTRUNTIME_H

#include <memory>
#include <vector>

namespace cppmicroservices {

class BundlePrivate;
class CoreContext;
class ServiceRegistrationBasePrivate;

namespace ds {
class BundleLibrary;
class Component;
}  // namespace ds

/**
 * The declarative-services runtime for one started bundle: registers a delayed singleton service
 * for each component of the manifest's "scr" section; the first request loads the bundle's
 * library and creates the component through its exports. Throws std::runtime_error, registering
 * nothing, when the "scr" section itself is unusable.
 */
class BundleComponents {
  public:
    BundleComponents(const std::shared_ptr<CoreContext>& core,
                     const std::shared_ptr<BundlePrivate>& bundle);
    ~BundleComponents();

    BundleComponents(const BundleComponents&) = delete;
    BundleComponents& operator=(const BundleComponents&) = delete;

    /// Unregisters the services, deletes the instances and clears the library's bundle context.
    void Deactivate();

  private:
    std::weak_ptr<CoreContext> core;
    std::shared_ptr<ds::BundleLibrary> library;
    std::vector<std::shared_ptr<ds::Component>> components;
    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> registrations;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_COMPONENTRUNTIME_H
