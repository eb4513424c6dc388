#include "TodoStore.hpp"

#include <utility>

#include "connector/json/Json.hpp"

namespace example::todo {

namespace {

Poco::JSON::Object::Ptr toObject(const Todo& todo) {
    auto object = connector::json::object();
    object->set("id", todo.id);
    object->set("title", todo.title);
    object->set("done", todo.done);
    return object;
}

}  // namespace

std::string toJson(const Todo& todo) {
    return connector::json::stringify(toObject(todo));
}

std::string toJson(const std::vector<Todo>& todos) {
    auto array = connector::json::array();
    for (const auto& todo : todos) {
        array->add(toObject(todo));
    }
    return connector::json::stringify(array);
}

Todo TodoStore::add(std::string title) {
    Todo added;
    // Declared outside the locked block so that both copies outlive the lock.
    Listener listener;
    {
        foundation::core::sync::LockGuard lock(mutex_);
        // Taking the id and inserting under one lock keeps ids unique and rising.
        added = Todo{nextId_++, std::move(title), false};
        todos_.emplace(added.id, added);
        listener = listener_;
    }
    // With the lock released, a listener may call list() or add() without deadlock. Two adds at
    // once may reach it out of id order.
    if (listener) {
        listener(added);
    }
    return added;
}

std::vector<Todo> TodoStore::list() const {
    foundation::core::sync::LockGuard lock(mutex_);
    std::vector<Todo> todos;
    for (const auto& [id, todo] : todos_) {
        todos.push_back(todo);
    }
    return todos;
}

std::optional<Todo> TodoStore::find(std::uint64_t id) const {
    foundation::core::sync::LockGuard lock(mutex_);
    const auto it = todos_.find(id);
    return it == todos_.end() ? std::nullopt : std::optional<Todo>(it->second);
}

void TodoStore::setListener(Listener listener) {
    foundation::core::sync::LockGuard lock(mutex_);
    listener_ = std::move(listener);
}

std::optional<std::string> titleOf(const Poco::Dynamic::Var& value) {
    // Checked first because extract throws on any other type; a JSON array ends here.
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
        return std::nullopt;
    }
    const auto title = value.extract<Poco::JSON::Object::Ptr>()->get("title");
    // A missing key gives an empty Var, which is no string. Testing isString before toString
    // refuses {"title":5} instead of storing "5".
    if (!title.isString() || title.toString().empty()) {
        return std::nullopt;
    }
    return title.toString();
}

std::optional<std::string> titleFromJson(const std::string& json) {
    try {
        return titleOf(connector::json::parse(json));
    } catch (const connector::json::ParseError&) {
        return std::nullopt;
    }
}

}  // namespace example::todo
