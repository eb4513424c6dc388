// Answers every request on "hello.echo" with the data it was sent, while the connector runs.

#include <memory>
#include <string>

#include <cppmicroservices/GetBundleContext.h>

#include "connector/Future.hpp"
#include "connector/bundle/Component.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/messaging/MessageService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace example::messaging {

namespace msg = connector::messaging;

class EchoSubscriber final : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override { unsubscribe(); }
    void connectorConfigurationChanging(const std::string&) override {}
    connector::Future<void> preConnectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> connectorStarting() override { return connector::makeReadyFuture(); }
    connector::Future<void> preConnectorStopping() override { return connector::makeReadyFuture(); }

    // The message service comes with the connector's own bundles, so it is looked up once they
    // are started rather than when this bundle is.
    connector::Future<void> postConnectorStarting() override {
        auto ctx = cppmicroservices::GetBundleContext();
        if (const auto reference = ctx.GetServiceReference<msg::MessageService>()) {
            // Replying never blocks, so the echo runs on the page's own I/O thread.
            msg::SubscribeOptions options;
            options.nonBlocking = true;
            auto echo = ctx.GetService(reference)->subscribeWith(
                "hello.echo", options, [](const msg::IncomingMessage& message) {
                    if (message.isRequest()) {
                        message.reply(message.data());
                    }
                });
            foundation::core::sync::LockGuard lock(mutex_);
            echo_ = std::move(echo);
        }
        return connector::makeReadyFuture();
    }

    connector::Future<void> connectorStopping() override {
        unsubscribe();
        return connector::makeReadyFuture();
    }

    std::string getDebugInfo() override {
        foundation::core::sync::LockGuard lock(mutex_);
        return echo_ ? "example subscriber: hello.echo" : "example subscriber: not subscribed";
    }

  private:
    // Ending a subscription waits for a handler that runs, so it happens outside the lock.
    void unsubscribe() {
        std::unique_ptr<msg::Subscription> echo;
        {
            foundation::core::sync::LockGuard lock(mutex_);
            echo = std::move(echo_);
        }
    }

    foundation::core::sync::Mutex mutex_;
    std::unique_ptr<msg::Subscription> echo_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace example::messaging

CONNECTOR_DS_COMPONENT(example_messaging_EchoSubscriber, example::messaging::EchoSubscriber,
                       connector::lifecycle::ExtendedLifecyclePlugin);
