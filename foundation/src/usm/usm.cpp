/*
 * Keeps type-erased objects in one vector guarded by one lock, and takes them out from the back on
 * teardown. Lookup and insertion scan that vector by ID, then compare the type. Explicit and
 * exit-time teardown share destroyAll, which differs only in whether it closes the registry for
 * good.
 */
#include "foundation/usm/usm.hpp"
#include "foundation/core/sync/mutex.hpp"

#include <atomic>
#include <stdexcept>
#include <typeindex>
#include <utility>
#include <vector>

namespace foundation::usm {

namespace {

struct Entry {
    id_type id;
    std::type_index type;
    entry_ptr object;
};

struct Registry {
    foundation::core::sync::Mutex lock;
    std::vector<Entry> entries FOUNDATION_GUARDED_BY(lock);  // in insertion order
    // A count, not a flag: teardowns may overlap, on two threads or when an entry's destructor
    // calls teardown(), and insertion stays refused until the last one ends.
    int teardownsRunning FOUNDATION_GUARDED_BY(lock) = 0;
    bool finished FOUNDATION_GUARDED_BY(lock) = false;  // the process-exit teardown has run
    std::atomic<id_type> nextId{1};
};

void destroyAll(Registry& registry, bool final);

// Destroys what is left when the process exits (or this library is unloaded).
struct ExitTeardown {
    explicit ExitTeardown(Registry& r) : registry(r) {}
    ~ExitTeardown() { destroyAll(registry, true); }
    Registry& registry;
};

// Never destroyed: entry destructors that run at exit may still call in.
Registry& registry() {
    static Registry* const instance = new Registry;
    static const ExitTeardown atExit(*instance);
    return *instance;
}

void destroyAll(Registry& registry, bool final) {
    {
        foundation::core::sync::LockGuard guard(registry.lock);
        if (registry.finished) {
            return;
        }
        ++registry.teardownsRunning;
    }
    // Takes one entry per pass and frees the lock in between. With A, B and C stored, C is
    // destroyed first, and its destructor can still find A and B.
    for (;;) {
        entry_ptr victim;
        {
            foundation::core::sync::LockGuard guard(registry.lock);
            if (registry.entries.empty()) {
                --registry.teardownsRunning;
                // The old value is kept so that an ordinary teardown ending after the final one
                // cannot reopen the registry.
                registry.finished = registry.finished || final;
                return;
            }
            victim = std::move(registry.entries.back().object);
            registry.entries.pop_back();
        }
        victim.reset();
    }
}

}  // namespace

bool isRequiredContextActive() {
    auto& r = registry();
    foundation::core::sync::LockGuard guard(r.lock);
    return r.teardownsRunning == 0 && !r.finished;
}

id_type getNextID(const std::type_info& /*type*/) {
    return registry().nextId.fetch_add(1, std::memory_order_relaxed);
}

// An ID is stored at most once, so the first match decides; a type mismatch gives null here, where
// findOrInsert throws.
void* find(id_type id, const std::type_info& type) {
    auto& r = registry();
    foundation::core::sync::LockGuard guard(r.lock);
    for (const auto& entry : r.entries) {
        if (entry.id == id) {
            return entry.type == std::type_index(type) ? entry.object.get() : nullptr;
        }
    }
    return nullptr;
}

void* findOrInsert(id_type id, const std::type_info& type, entry_ptr&& entry) {
    if (!entry) {
        throw std::invalid_argument("usm: empty entry");
    }
    auto& r = registry();
    foundation::core::sync::LockGuard guard(r.lock);
    // Searched before the activity check, so an entry not yet removed is still returned during a
    // teardown.
    for (const auto& stored : r.entries) {
        if (stored.id == id) {
            if (stored.type != std::type_index(type)) {
                throw std::invalid_argument("usm: ID already holds an entry of another type");
            }
            return stored.object.get();
        }
    }
    if (r.teardownsRunning != 0 || r.finished) {
        return nullptr;
    }
    r.entries.push_back(Entry{id, std::type_index(type), std::move(entry)});
    return r.entries.back().object.get();
}

void teardown() {
    destroyAll(registry(), false);
}

}  // namespace foundation::usm
