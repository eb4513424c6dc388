#ifndef CPPMICROSERVICES_GETBUNDLECONTEXT_H
#define CPPMICROSERVICES_GETBUNDLECONTEXT_H

#ifndef US_BUNDLE_NAME
#error Missing preprocessor define US_BUNDLE_NAME
#endif

#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/BundleInitialization.h"

#include <atomic>

extern US_ABI_LOCAL std::atomic<cppmicroservices::BundleContextPrivate*> US_CTX_INS(US_BUNDLE_NAME);

namespace cppmicroservices {

/// The context of the calling bundle; invalid when the bundle is not started.
static inline BundleContext GetBundleContext() {
    return MakeBundleContext(US_CTX_INS(US_BUNDLE_NAME).load());
}

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_GETBUNDLECONTEXT_H
