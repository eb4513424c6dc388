#include "platform/KeepAlive.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace connector::detail {

namespace {

struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> objects;
};

Kept& kept() {
    static auto* instance = new Kept;
    return *instance;
}

}  // namespace

void keepForever(std::shared_ptr<void> object) {
    auto& k = kept();
    const std::lock_guard<std::mutex> lock(k.mutex);
    k.objects.push_back(std::move(object));
}

}  // namespace connector::detail
