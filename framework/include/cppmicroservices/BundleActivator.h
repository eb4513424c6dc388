#ifndef CPPMICROSERVICES_BUNDLEACTIVATOR_H
#define CPPMICROSERVICES_BUNDLEACTIVATOR_H

#ifndef US_BUNDLE_NAME
#error Missing US_BUNDLE_NAME preprocessor define
#endif

#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/GlobalConfig.h"

namespace cppmicroservices {

/**
 * Starts and stops a bundle whose manifest says "bundle.activator": true. The framework loads
 * the bundle's library when the bundle starts, creates the activator through the exports of
 * CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR and calls Start with the bundle's context; a Start
 * that throws leaves the bundle stopped, with its services unregistered. Stop is called once
 * for every Start that returned, before the bundle's services are unregistered; the activator is
 * deleted after it. The framework never calls one activator concurrently.
 */
struct BundleActivator {
    virtual ~BundleActivator() = default;
    virtual void Start(BundleContext context) = 0;
    virtual void Stop(BundleContext context) = 0;
};

}  // namespace cppmicroservices

#define CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(_activator_type)                         \
    extern "C" US_ABI_EXPORT cppmicroservices::BundleActivator* US_CREATE_ACTIVATOR_FUNC( \
        US_BUNDLE_NAME)() {                                                               \
        return new _activator_type();                                                     \
    }                                                                                     \
    extern "C" US_ABI_EXPORT void US_DESTROY_ACTIVATOR_FUNC(US_BUNDLE_NAME)(              \
        cppmicroservices::BundleActivator * activator) {                                  \
        delete activator;                                                                 \
    }

#endif  // CPPMICROSERVICES_BUNDLEACTIVATOR_H
