/*
 * Parks shared references in one process-wide, mutex-guarded list that only grows.
 */
#include "platform/KeepAlive.hpp"

#include <utility>
#include <vector>

#include "foundation/core/sync/mutex.hpp"

namespace connector::detail {

namespace {

struct Kept {
    foundation::core::sync::Mutex mutex;
    std::vector<std::shared_ptr<void>> objects FOUNDATION_GUARDED_BY(mutex);
};

Kept& kept() {
    // Allocated with new and not deleted, so static destruction at exit cannot release the
    // references.
    static auto* instance = new Kept;
    return *instance;
}

}  // namespace

void keepForever(std::shared_ptr<void> object) {
    auto& k = kept();
    const foundation::core::sync::LockGuard lock(k.mutex);
    k.objects.push_back(std::move(object));
}

}  // namespace connector::detail
