// The bundle's two components over one store: the router at /api/todo, and the plug-in that
// publishes the page and carries the messaging side ("todo.add" in, "todo.changed" out).

#include <memory>
#include <string>
#include <utility>

#include <cppmicroservices/GetBundleContext.h>

#include "TodoRoutes.hpp"
#include "TodoStore.hpp"
#include "connector/Future.hpp"
#include "connector/bundle/Component.hpp"
#include "connector/http/BundleResources.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/messaging/MessageService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace example::todo {

namespace http = connector::http;
namespace msg = connector::messaging;

namespace {

TodoStore& sharedStore() {
    static TodoStore store;
    return store;
}

}  // namespace

class TodoHandler final : public http::RequestHandler {
  public:
    TodoHandler() : router_(makeTodoRouter(sharedStore())) {}

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override {
        router_->handle(request, response);
    }

  private:
    std::unique_ptr<http::Router> router_;
};

class TodoPlugin final : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override { stopMessaging(); }
    void connectorConfigurationChanging(const std::string&) override {}
    connector::Future<void> preConnectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> connectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> preConnectorStopping() override { return connector::makeReadyFuture(); }

    // Called at every start of the connector: publishing the page again is harmless, and the
    // message service is that start's.
    connector::Future<void> postConnectorStarting() override {
        auto ctx = cppmicroservices::GetBundleContext();
        http::serveBundleResources(ctx, "web/", "/todo/");
        const auto reference = ctx.GetServiceReference<msg::MessageService>();
        if (!reference) {
            return connector::makeReadyFuture();
        }
        const auto service = ctx.GetService(reference);
        // Weak: the messaging bundle may stop before this plug-in hears of it.
        std::weak_ptr<msg::MessageService> weak = service;
        sharedStore().setListener([weak](const Todo& added) {
            if (const auto messages = weak.lock()) {
                messages->publish("todo.changed", toJson(added));
            }
        });
        auto subscription = service->subscribe("todo.add", [](const msg::IncomingMessage& message) {
            const auto title = titleFromJson(message.data());
            if (!title) {
                message.fail("a todo is {\"title\": \"...\"} with a title that is not empty");
                return;
            }
            const auto added = sharedStore().add(*title);
            if (message.isRequest()) {
                message.reply(toJson(added));
            }
        });
        foundation::core::sync::LockGuard lock(mutex_);
        subscription_ = std::move(subscription);
        return connector::makeReadyFuture();
    }

    connector::Future<void> connectorStopping() override {
        stopMessaging();
        return connector::makeReadyFuture();
    }

    std::string getDebugInfo() override {
        foundation::core::sync::LockGuard lock(mutex_);
        return subscription_ ? "todo: todo.add subscribed" : "todo: not subscribed";
    }

  private:
    // Ending a subscription waits for a handler that runs, so it happens outside the lock.
    void stopMessaging() {
        sharedStore().setListener({});
        std::unique_ptr<msg::Subscription> subscription;
        {
            foundation::core::sync::LockGuard lock(mutex_);
            subscription = std::move(subscription_);
        }
    }

    foundation::core::sync::Mutex mutex_;
    std::unique_ptr<msg::Subscription> subscription_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace example::todo

CONNECTOR_DS_COMPONENT(example_todo_TodoHandler, example::todo::TodoHandler,
                       connector::http::RequestHandler);
CONNECTOR_DS_COMPONENT(example_todo_TodoPlugin, example::todo::TodoPlugin,
                       connector::lifecycle::ExtendedLifecyclePlugin);
