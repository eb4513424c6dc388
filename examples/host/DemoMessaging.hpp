#pragma once

#include <memory>
#include <ostream>
#include <thread>

#include "connector/messaging/MessageService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace example {

// The demo's use of the page channel, both ways: "demo.clock" gets the time every second,
// requests on "demo.echo" are answered with their data, what a page publishes on "demo.chat" goes
// to every page subscribed to it, and what it publishes on "demo.log" is printed.
class DemoMessaging {
  public:
    DemoMessaging(std::shared_ptr<connector::messaging::MessageService> service, std::ostream& out);
    // Stops the clock and ends the subscriptions.
    ~DemoMessaging();
    DemoMessaging(const DemoMessaging&) = delete;
    DemoMessaging& operator=(const DemoMessaging&) = delete;

  private:
    void tick();

    std::shared_ptr<connector::messaging::MessageService> service_;
    std::unique_ptr<connector::messaging::Subscription> echo_;
    std::unique_ptr<connector::messaging::Subscription> log_;
    std::unique_ptr<connector::messaging::Subscription> chat_;
    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar wake_;
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread clock_;
};

}  // namespace example
