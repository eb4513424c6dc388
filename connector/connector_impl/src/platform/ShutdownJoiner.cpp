#include "platform/ShutdownJoiner.hpp"

#include <typeinfo>
#include <utility>

#include "connector/ConnectorApi.hpp"

namespace connector::detail {

namespace {

// Held by the process-scope registry: when the registry is torn down, the process's connector
// is shut down through its factory.
struct UsmShutdownJoiner {};

}  // namespace

void registerUsmShutdownJoiner() {
    static const auto key = foundation::usm::getNextID(typeid(UsmShutdownJoiner));
    registerUsmShutdownJoiner(key);
}

void registerUsmShutdownJoiner(foundation::usm::id_type key) {
    if (foundation::usm::find(key, typeid(UsmShutdownJoiner)) != nullptr) {
        return;
    }
    foundation::usm::entry_ptr joiner(new UsmShutdownJoiner, [](void* entry) {
        joinShutdownOrLeak();
        delete static_cast<UsmShutdownJoiner*>(entry);
    });
    // An entry the registry did not take over (another was there first, the registry is not
    // active, the ID is taken) is freed without the hook: the caller may hold the factory's
    // lock, and the hook does its work only once per process.
    const auto freeUntaken = [&joiner] {
        delete static_cast<UsmShutdownJoiner*>(joiner.release());
    };
    try {
        foundation::usm::findOrInsert(key, typeid(UsmShutdownJoiner), std::move(joiner));
    } catch (...) {
        freeUntaken();
        throw;
    }
    freeUntaken();
}

}  // namespace connector::detail
