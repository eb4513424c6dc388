#include "TodoMessaging.hpp"

#include <utility>

#include "TodoStore.hpp"

namespace example::todo {

namespace msg = connector::messaging;

TodoMessaging::TodoMessaging(TodoStore& store) : store_(store) {}

TodoMessaging::~TodoMessaging() {
    stop();
}

void TodoMessaging::start(const std::shared_ptr<msg::MessageService>& service) {
    std::weak_ptr<msg::MessageService> weak = service;
    store_.setListener([weak](const Todo& added) {
        if (const auto messages = weak.lock()) {
            messages->publish("todo.changed", toJson(added));
        }
    });
    auto subscription = service->subscribe("todo.add", [this](const msg::IncomingMessage& message) {
        const auto title = titleFromJson(message.data());
        if (!title) {
            message.fail("a todo is {\"title\": \"...\"} with a title that is not empty");
            return;
        }
        const auto added = store_.add(*title);
        if (message.isRequest()) {
            message.reply(toJson(added));
        }
    });
    // A subscription may wait for its handler as it ends, so the one replaced ends after the
    // lock is released: locals go in reverse order.
    auto held = service;
    foundation::core::sync::LockGuard lock(mutex_);
    std::swap(subscription, subscription_);
    std::swap(held, service_);
}

void TodoMessaging::stop() {
    store_.setListener({});
    std::unique_ptr<msg::Subscription> ending;
    std::shared_ptr<msg::MessageService> released;
    foundation::core::sync::LockGuard lock(mutex_);
    std::swap(ending, subscription_);
    std::swap(released, service_);
    // As in start(): `ending` goes after the lock is released.
}

bool TodoMessaging::started() const {
    foundation::core::sync::LockGuard lock(mutex_);
    return subscription_ != nullptr;
}

}  // namespace example::todo
