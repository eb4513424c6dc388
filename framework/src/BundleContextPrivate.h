#ifndef CPPMICROSERVICES_SRC_BUNDLECONTEXTPRIVATE_H
#define CPPMICROSERVICES_SRC_BUNDLECONTEXTPRIVATE_H

#include <atomic>
#include <memory>
#include <utility>

namespace cppmicroservices {

class BundlePrivate;
class CoreContext;

/// The state behind BundleContext handles. Stays alive as long as its bundle; invalid while the
/// bundle is not started.
class BundleContextPrivate : public std::enable_shared_from_this<BundleContextPrivate> {
  public:
    BundleContextPrivate(std::weak_ptr<CoreContext> coreArg, std::weak_ptr<BundlePrivate> bundleArg)
        : core(std::move(coreArg)), bundle(std::move(bundleArg)) {}

    struct Locked {
        std::shared_ptr<CoreContext> core;
        std::shared_ptr<BundlePrivate> bundle;
    };

    /// Throws std::runtime_error when the context is no longer valid.
    Locked Lock() const;

    std::atomic<bool> valid{false};
    // Weak links: a context handle kept by a bundle's code must not keep its framework alive.
    const std::weak_ptr<CoreContext> core;
    const std::weak_ptr<BundlePrivate> bundle;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_BUNDLECONTEXTPRIVATE_H
