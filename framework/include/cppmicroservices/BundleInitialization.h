#ifndef US_BUNDLE_NAME
#error Missing US_BUNDLE_NAME preprocessor define
#endif

#ifndef CPPMICROSERVICES_BUNDLEINITIALIZATION_H
#define CPPMICROSERVICES_BUNDLEINITIALIZATION_H

#include "cppmicroservices/GlobalConfig.h"

#include <atomic>

namespace cppmicroservices {
class BundleContextPrivate;
}

/**
 * Put once into one source file of a bundle compiled with US_BUNDLE_NAME set to the bundle's
 * symbolic name. Defines the bundle's context holder (not exported) and the one export the
 * framework calls with the bundle's context handle before it creates any component.
 */
#define CPPMICROSERVICES_INITIALIZE_BUNDLE                                                        \
    US_ABI_LOCAL std::atomic<cppmicroservices::BundleContextPrivate*> US_CTX_INS(US_BUNDLE_NAME){ \
        nullptr};                                                                                 \
    extern "C" US_ABI_EXPORT void US_SET_CTX_FUNC(US_BUNDLE_NAME)(                                \
        cppmicroservices::BundleContextPrivate * ctx) {                                           \
        US_CTX_INS(US_BUNDLE_NAME).exchange(ctx);                                                 \
    }

#endif  // CPPMICROSERVICES_BUNDLEINITIALIZATION_H
