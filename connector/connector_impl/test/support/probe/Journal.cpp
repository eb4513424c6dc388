#include "Journal.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace probe {

namespace {

foundation::core::sync::Mutex mutex;
std::vector<std::string> journal FOUNDATION_GUARDED_BY(mutex);

}  // namespace

void note(const std::string& event) {
    const foundation::core::sync::LockGuard lock(mutex);
    journal.push_back(event);
}

std::vector<std::string> events() {
    const foundation::core::sync::LockGuard lock(mutex);
    return journal;
}

void clear() {
    const foundation::core::sync::LockGuard lock(mutex);
    journal.clear();
}

}  // namespace probe
