#include "connector/common/TickManager.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace connector::common {

namespace {

std::mutex& instanceMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<TickManager>& instanceSlot() {
    static auto* slot = new std::shared_ptr<TickManager>;
    return *slot;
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
    const std::lock_guard<std::mutex> guard(instanceMutex());
    auto& slot = instanceSlot();
    if (!slot) {
        slot.reset(new TickManager);
    }
    return slot;
}

void TickManager::destructInstance() {
    std::shared_ptr<TickManager> last;
    {
        const std::lock_guard<std::mutex> guard(instanceMutex());
        last = std::exchange(instanceSlot(), nullptr);
    }
}

unsigned long TickManager::creations() {
    return createdCount.load();
}

unsigned long TickManager::destructions() {
    return destroyedCount.load();
}

}  // namespace connector::common
