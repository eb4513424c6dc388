#include "connector/detail/RestartKeep.hpp"

#include <map>
#include <utility>

#include "foundation/core/sync/mutex.hpp"

namespace connector::detail {

namespace {

struct Kept {
    foundation::core::sync::Mutex mutex;
    std::map<std::string, std::string> byName FOUNDATION_GUARDED_BY(mutex);
};

// Never destroyed: a bundle stopped while the process ends may still keep its state here.
Kept& kept() {
    static auto* instance = new Kept;
    return *instance;
}

}  // namespace

void keepForRestart(const std::string& name, const std::string& bytes) {
    // Copied here, so that the kept string's storage and code are this library's.
    std::string copy(bytes);
    auto& k = kept();
    const foundation::core::sync::LockGuard lock(k.mutex);
    k.byName[name] = std::move(copy);
}

std::string takeKeptForRestart(const std::string& name) {
    auto& k = kept();
    std::string bytes;
    {
        const foundation::core::sync::LockGuard lock(k.mutex);
        const auto found = k.byName.find(name);
        if (found == k.byName.end()) {
            return bytes;
        }
        bytes = std::move(found->second);
        k.byName.erase(found);
    }
    return bytes;
}

}  // namespace connector::detail
