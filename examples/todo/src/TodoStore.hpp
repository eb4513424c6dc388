#pragma once

// The todos of one process, shared by the bundle's router and its messaging subscriber.
//
// Thread-safe: the server's threads and the messaging bundle's call in at once. The listener
// runs after the todo is stored, outside the store's lock, on the thread that added it; one that
// runs while setListener replaces it finishes with the old listener.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>

#include "foundation/core/sync/mutex.hpp"

namespace example::todo {

struct Todo {
    std::uint64_t id = 0;
    std::string title;
    bool done = false;
};

// {"id":1,"title":"milk","done":false}, and a list of them as a JSON array.
std::string toJson(const Todo& todo);
std::string toJson(const std::vector<Todo>& todos);

class TodoStore {
  public:
    using Listener = std::function<void(const Todo& added)>;

    // Stores a todo with the next id (from 1) and tells the listener.
    Todo add(std::string title);
    std::vector<Todo> list() const;  // by id
    std::optional<Todo> find(std::uint64_t id) const;
    // Replaces the listener; an empty one tells nobody.
    void setListener(Listener listener);

  private:
    mutable foundation::core::sync::Mutex mutex_;
    std::map<std::uint64_t, Todo> todos_ FOUNDATION_GUARDED_BY(mutex_);
    std::uint64_t nextId_ FOUNDATION_GUARDED_BY(mutex_) = 1;
    Listener listener_ FOUNDATION_GUARDED_BY(mutex_);
};

// The title of a JSON object {"title": "..."}: nullopt when the value is no object or its title
// is missing, not a string, or empty.
std::optional<std::string> titleOf(const Poco::Dynamic::Var& value);
// The same for text read with connector::json::parse (bounded): nullopt also when it is no JSON.
std::optional<std::string> titleFromJson(const std::string& json);

}  // namespace example::todo
