#include "TodoStore.hpp"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <utility>

#include "connector/http/Router.hpp"

namespace example::todo {

std::string toJson(const Todo& todo) {
    return "{\"id\":" + std::to_string(todo.id) +
           ",\"title\":" + connector::http::jsonQuote(todo.title) +
           ",\"done\":" + (todo.done ? "true" : "false") + "}";
}

std::string toJson(const std::vector<Todo>& todos) {
    std::string json = "[";
    for (const auto& todo : todos) {
        json += (json.size() > 1 ? "," : "") + toJson(todo);
    }
    return json + "]";
}

Todo TodoStore::add(std::string title) {
    Todo added;
    Listener listener;
    {
        foundation::core::sync::LockGuard lock(mutex_);
        added = Todo{nextId_++, std::move(title), false};
        todos_.emplace(added.id, added);
        listener = listener_;
    }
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

std::optional<std::string> titleFromJson(const std::string& json) {
    try {
        Poco::JSON::Parser parser;
        const auto parsed = parser.parse(json);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
            return std::nullopt;
        }
        const auto title = parsed.extract<Poco::JSON::Object::Ptr>()->get("title");
        if (!title.isString() || title.toString().empty()) {
            return std::nullopt;
        }
        return title.toString();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

}  // namespace example::todo
