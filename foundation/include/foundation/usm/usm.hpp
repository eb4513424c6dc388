#pragma once

// The process-scope singleton registry: objects that must live until the process ends, each
// under an ID and its type. The registry owns what it holds and destroys the entries in reverse
// order of insertion when it is torn down: by teardown(), and at the latest at process exit.
//
// All functions are thread-safe. Entries are destroyed outside the registry's lock, so an
// entry's destructor may call into the registry; while a teardown runs, findOrInsert takes
// nothing over.

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

namespace foundation::usm {

using id_type = std::uint64_t;

// An owned entry together with the way to destroy it.
using entry_ptr = std::unique_ptr<void, std::function<void(void*)>>;

// Wraps a typed owner into an entry; its deleter runs when the entry is destroyed.
template <class T, class Deleter>
entry_ptr make_entry(std::unique_ptr<T, Deleter> owner) {
    Deleter deleter = owner.get_deleter();
    T* object = owner.release();
    return entry_ptr(object, [deleter](void* p) mutable { deleter(static_cast<T*>(p)); });
}

// True while the registry accepts entries: from the start of the process until its exit-time
// teardown, except while teardown() runs.
bool isRequiredContextActive();

// A new ID, never handed out before in this process, for an entry of `type`.
id_type getNextID(const std::type_info& type);

// The entry stored under `id` for `type`, or null.
void* find(id_type id, const std::type_info& type);

// Stores `entry` under `id` unless an entry of `type` is stored there already, and returns the
// entry stored now. Ownership moves only when `entry` is inserted; otherwise `entry` is left
// untouched with the caller. While the registry is not active nothing is inserted and the result
// is null. Throws std::invalid_argument when `id` holds an entry of another type, or `entry` is
// empty.
void* findOrInsert(id_type id, const std::type_info& type, entry_ptr&& entry);

// Destroys every entry, the newest first. The registry is active again afterwards.
void teardown();

template <class T>
T* find(id_type id) {
    return static_cast<T*>(find(id, typeid(T)));
}

}  // namespace foundation::usm
