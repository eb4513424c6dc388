// The bundle's two components over one store: the router at /api/todo, and the plug-in that
// publishes the page and carries the messaging side ("todo.add" in, "todo.changed" out).

#include <memory>
#include <string>

#include <cppmicroservices/GetBundleContext.h>

#include "TodoMessaging.hpp"
#include "TodoRoutes.hpp"
#include "TodoStore.hpp"
#include "connector/Future.hpp"
#include "connector/bundle/Component.hpp"
#include "connector/http/BundleResources.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/messaging/MessageService.hpp"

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
    // Harmless after connectorStopping: a second stop() finds the subscription and the service
    // already empty.
    void connectorTerminating() override { messaging_.stop(); }
    void connectorConfigurationChanging(const std::string&) override {}
    connector::Future<void> preConnectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> connectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> preConnectorStopping() override { return connector::makeReadyFuture(); }

    // Called at every start of the connector: publishing the page again is harmless, and the
    // message service is that start's.
    connector::Future<void> postConnectorStarting() override {
        auto ctx = cppmicroservices::GetBundleContext();
        http::serveBundleResources(ctx, "web/", "/todo/");
        if (const auto reference = ctx.GetServiceReference<msg::MessageService>()) {
            messaging_.start(ctx.GetService(reference));
        }
        return connector::makeReadyFuture();
    }

    connector::Future<void> connectorStopping() override {
        messaging_.stop();
        return connector::makeReadyFuture();
    }

    std::string getDebugInfo() override {
        // outside_host picks its plug-in by the prefix "example plug-in heard:", so this text must
        // not begin that way.
        return messaging_.started() ? "todo: on todo.add and todo.changed" : "todo: no messaging";
    }

  private:
    // Its destructor calls stop(), which resets the store's listener, so the store has to outlive
    // this member.
    TodoMessaging messaging_{sharedStore()};
};

}  // namespace example::todo

CONNECTOR_DS_COMPONENT(example_todo_TodoHandler, example::todo::TodoHandler,
                       connector::http::RequestHandler);
CONNECTOR_DS_COMPONENT(example_todo_TodoPlugin, example::todo::TodoPlugin,
                       connector::lifecycle::ExtendedLifecyclePlugin);
