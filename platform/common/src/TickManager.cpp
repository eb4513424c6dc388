/*
 * Keeps one shared TickManager behind a lock, built on the first request and built anew if
 * requested after the slot was emptied. Callers share ownership, so emptying the slot ends the
 * object only when the last holder lets go. Two atomic counters tally constructions and
 * destructions and are read without the lock.
 */
#include "connector/common/TickManager.hpp"

#include <atomic>
#include <utility>

#include "foundation/core/sync/mutex.hpp"

namespace connector::common {

namespace {

// The process-wide instance. Never destroyed, so that a stop during static destruction still
// finds it.
struct Instance {
    foundation::core::sync::Mutex mutex;
    std::shared_ptr<TickManager> slot FOUNDATION_GUARDED_BY(mutex);
};

Instance& theInstance() {
    static auto* instance = new Instance;
    return *instance;
}

std::atomic<unsigned long> createdCount{0};
std::atomic<unsigned long> destroyedCount{0};

}  // namespace

TickManager::TickManager() {
    ++createdCount;
}

TickManager::~TickManager() {
    ++destroyedCount;
}

std::shared_ptr<TickManager> TickManager::instance() {
    Instance& instance = theInstance();
    const foundation::core::sync::LockGuard guard(instance.mutex);
    if (!instance.slot) {
        instance.slot.reset(new TickManager);
    }
    return instance.slot;
}

void TickManager::destructInstance() {
    Instance& instance = theInstance();
    // Destroyed outside the lock.
    std::shared_ptr<TickManager> last;
    {
        const foundation::core::sync::LockGuard guard(instance.mutex);
        // Once the slot is null, a concurrent instance() may build a successor while the old
        // object still lives. On an empty slot this does nothing.
        last = std::exchange(instance.slot, nullptr);
    }
}

unsigned long TickManager::creations() {
    return createdCount.load();
}

unsigned long TickManager::destructions() {
    return destroyedCount.load();
}

}  // namespace connector::common
