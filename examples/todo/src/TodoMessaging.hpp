#pragma once

// The store over messaging, between start() and stop(): a page that publishes or requests
// {"title": "..."} on "todo.add" adds a todo (a request gets it back, or an error for another
// body), and every todo added, by a page or through the router, is published on "todo.changed".
//
// Thread-safe. stop() waits for a "todo.add" handler that runs, unless called from inside it.
// The message service is held weakly: the messaging bundle may stop before stop() is called.

#include <memory>

#include "connector/messaging/MessageService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace example::todo {

class TodoStore;

class TodoMessaging {
  public:
    explicit TodoMessaging(TodoStore& store);
    ~TodoMessaging();
    TodoMessaging(const TodoMessaging&) = delete;
    TodoMessaging& operator=(const TodoMessaging&) = delete;

    // Starts over `service`, in place of a previous start, and holds it until stop(): a
    // framework's GetService pointer is the caller's only hold on the service, which ends
    // when the last copy goes.
    void start(const std::shared_ptr<connector::messaging::MessageService>& service);
    void stop();
    bool started() const;

  private:
    TodoStore& store_;
    mutable foundation::core::sync::Mutex mutex_;
    std::shared_ptr<connector::messaging::MessageService> service_ FOUNDATION_GUARDED_BY(mutex_);
    std::unique_ptr<connector::messaging::Subscription> subscription_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace example::todo
