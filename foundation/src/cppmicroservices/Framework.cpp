#include "foundation/cppmicroservices/Framework.hpp"
#include "foundation/core/sync/mutex.hpp"

#include <utility>

namespace foundation::cppmicroservices {

namespace {

struct framework_slot {
    foundation::core::sync::Mutex mutex;
    std::shared_ptr<::cppmicroservices::Framework> framework FOUNDATION_GUARDED_BY(mutex);
};

// Never destroyed: exit-time code (the connector's shutdown hooks) may still ask for it.
framework_slot& slot() {
    static auto* instance = new framework_slot;
    return *instance;
}

}  // namespace

std::shared_ptr<::cppmicroservices::Framework> getFramework() {
    auto& s = slot();
    const foundation::core::sync::LockGuard guard(s.mutex);
    return s.framework;
}

void setFramework(std::shared_ptr<::cppmicroservices::Framework> framework) {
    auto& s = slot();
    std::shared_ptr<::cppmicroservices::Framework> previous;
    {
        const foundation::core::sync::LockGuard guard(s.mutex);
        previous = std::exchange(s.framework, std::move(framework));
    }
    // `previous` may be the last owner: it is released outside the lock.
}

}  // namespace foundation::cppmicroservices
