// The hub as the server calls it for a non-blocking upgrade: every call on the page's I/O thread
// (here the test's own thread). Non-blocking subscribers run there; the others on the hub's
// threads; each page's messages in the order they came, however they are split.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageHub.hpp"
#include "RecordingPage.hpp"

namespace connector::messaging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Page = test::RecordingPage;

SubscribeOptions nonBlocking() {
    SubscribeOptions options;
    options.nonBlocking = true;
    return options;
}

std::string request(const std::string& channel, int id) {
    return R"({"op":"request","channel":")" + channel + R"(","id":)" + std::to_string(id) +
           R"(,"data":)" + std::to_string(id) + "}";
}

// What the handlers saw, in the order they ran, and on which thread.
class Trace {
  public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(what);
        threads_.push_back(std::this_thread::get_id());
        grown_.notify_all();
    }
    // Waits until `count` entries are in.
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        grown_.wait(lock, [&] { return seen_.size() >= count; });
        return seen_;
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable grown_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
};

// Holds the first message of a blocking subscriber on the hub's thread until opened.
class Gate {
  public:
    // Blocks the first call of it until open(), then records `what` of each call on `trace`.
    void pass(Trace& trace, const std::string& what) {
        if (!held_.exchange(true)) {
            started_.set_value();
            opened_.wait();
        }
        trace.add(what);
    }
    void awaitHeld() { started_.get_future().wait(); }
    void open() { open_.set_value(); }

  private:
    std::atomic<bool> held_{false};
    std::promise<void> started_;
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
};

class HubThreads : public ::testing::Test {
  protected:
    static HubSettings settings() {
        HubSettings settings;
        settings.handlerThreads = 2;
        settings.sessionCheckPeriod = std::chrono::milliseconds(0);
        return settings;
    }
    std::shared_ptr<Page> connect(std::uint64_t id) {
        auto page = std::make_shared<Page>(id);
        hub->onOpen(page);
        return page;
    }
    // A subscriber that records the message's data on `trace`.
    std::unique_ptr<Subscription> record(const std::string& channel, Trace& trace,
                                         const SubscribeOptions& options = {}) {
        return hub->subscribe(
            channel,
            [&trace, channel](const IncomingMessage& message) {
                trace.add(channel + ":" + message.data());
                message.reply(message.data());
            },
            options);
    }

    HubSettings hubSettings = settings();
    std::shared_ptr<MessageHub> hub = std::make_shared<MessageHub>(hubSettings);
};

TEST_F(HubThreads, SubscribersRunOnTheCallingThreadOnlyWhenAllOfThemAreNonBlocking) {
    struct Case {
        const char* label;
        std::vector<bool> nonBlocking;  // one subscriber each
        bool onCallingThread;
    };
    const Case cases[] = {
        {"one non-blocking subscriber", {true}, true},
        {"two non-blocking subscribers", {true, true}, true},
        {"one blocking subscriber", {false}, false},
        {"a non-blocking and a blocking subscriber", {true, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Trace trace;
        std::vector<std::unique_ptr<Subscription>> subscriptions;
        for (const bool flag : c.nonBlocking) {
            SubscribeOptions options;
            options.nonBlocking = flag;
            subscriptions.push_back(record("demo.echo", trace, options));
        }
        const auto page = connect(1);
        hub->onText(page, request("demo.echo", 1));
        trace.await(c.nonBlocking.size());
        for (const auto& thread : trace.threads()) {
            EXPECT_EQ(thread == std::this_thread::get_id(), c.onCallingThread);
        }
        hub->onClose(page, http::close_code::normal);
    }
}

// A message that could run at once waits while one of its page's messages waits for the hub's
// threads; then the page runs on the calling thread again.
TEST_F(HubThreads, APagesMessagesKeepTheirOrderAcrossInlineAndPooledSubscribers) {
    Trace trace;
    Gate gate;
    const auto slow = hub->subscribe("demo.slow", [&](const IncomingMessage& message) {
        gate.pass(trace, "demo.slow:" + message.data());
    });
    const auto fast = record("demo.fast", trace, nonBlocking());
    const auto page = connect(1);
    const auto other = connect(2);

    hub->onText(page, request("demo.slow", 1));
    gate.awaitHeld();
    hub->onText(page, request("demo.fast", 2));
    hub->onText(page, R"({"op":"subscribe","channel":"demo.news"})");
    hub->onText(page, request("demo.fast", 3));
    // Another page is not held back by this one.
    hub->onText(other, request("demo.fast", 10));
    EXPECT_THAT(trace.entries(), ElementsAre("demo.fast:10"));

    gate.open();
    EXPECT_THAT(trace.await(4),
                ElementsAre("demo.fast:10", "demo.slow:1", "demo.fast:2", "demo.fast:3"));
    // The subscribe ran between them, before the last request.
    hub->publish("demo.news", "7");
    EXPECT_THAT(page->sent().back(), HasSubstr(R"("data":7)"));

    // Once the hub's thread has found the page's queue empty, its messages run at once on the
    // calling thread again; each round waits for its message, so nothing piles up meanwhile.
    bool inlineAgain = false;
    for (std::size_t count = 5; count < 10000 && !inlineAgain; ++count) {
        hub->onText(page, request("demo.fast", static_cast<int>(count)));
        trace.await(count);
        inlineAgain = trace.threads().back() == std::this_thread::get_id();
    }
    EXPECT_TRUE(inlineAgain);
}

// A non-blocking handler may publish, subscribe and end its own subscription on the I/O thread;
// what it publishes to its own page is queued before its call returns.
TEST_F(HubThreads, ANonBlockingHandlerMayCallBackIntoTheHub) {
    const auto page = connect(1);
    hub->onText(page, R"({"op":"subscribe","channel":"demo.news"})");
    std::unique_ptr<Subscription> once;
    std::thread::id ranOn;
    once = hub->subscribe(
        "demo.once",
        [&](const IncomingMessage& message) {
            ranOn = std::this_thread::get_id();
            hub->publish("demo.news", message.data());
            const auto extra = hub->subscribe("demo.extra", [](const IncomingMessage&) {});
            once.reset();
        },
        nonBlocking());
    hub->onText(page, R"({"op":"publish","channel":"demo.once","data":5})");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(once);
    EXPECT_THAT(page->sent(), ElementsAre(R"({"op":"message","channel":"demo.news","data":5})"));
    // Ended: a second message finds no subscriber.
    hub->onText(page, R"({"op":"request","channel":"demo.once","id":9})");
    EXPECT_THAT(page->sent().back(), HasSubstr("no subscriber on channel demo.once"));
}

// The server reads a non-blocking page's messages without waiting for them, so the hub bounds
// what waits: beyond its cap the page is closed as a slow consumer.
TEST_F(HubThreads, APageWhoseQueueOverflowsIsClosedWith1008) {
    hub.reset();
    hubSettings.maxQueuedMessages = 2;
    hub = std::make_shared<MessageHub>(hubSettings);
    Trace trace;
    Gate gate;
    const auto slow = hub->subscribe(
        "demo.slow", [&](const IncomingMessage& message) { gate.pass(trace, message.data()); });
    const auto page = connect(1);
    hub->onText(page, request("demo.slow", 1));
    gate.awaitHeld();
    hub->onText(page, request("demo.slow", 2));
    hub->onText(page, request("demo.slow", 3));
    EXPECT_EQ(page->closed(), 0);
    hub->onText(page, request("demo.slow", 4));
    EXPECT_EQ(page->closed(), http::close_code::policy);
    // The close that follows is never refused for a full queue: the page leaves after it.
    hub->onClose(page, http::close_code::policy);
    gate.open();
    hub->shutdown();
    EXPECT_EQ(hub->diagnostics().connections, 0u);
}

// A page that closes while its messages wait still gets them handled, and leaves after them.
TEST_F(HubThreads, AClosedPageLeavesAfterItsWaitingMessages) {
    Trace trace;
    Gate gate;
    const auto slow = hub->subscribe(
        "demo.slow", [&](const IncomingMessage& message) { gate.pass(trace, message.data()); });
    const auto page = connect(1);
    hub->onText(page, request("demo.slow", 1));
    gate.awaitHeld();
    hub->onText(page, R"({"op":"subscribe","channel":"demo.news"})");
    hub->onClose(page, http::close_code::normal);
    EXPECT_EQ(hub->diagnostics().connections, 1u);
    gate.open();
    trace.await(1);
    // The subscribe came before the close: it must not leave the page behind on its channel.
    hub->shutdown();
    EXPECT_TRUE(hub->diagnostics().channels.empty());
    EXPECT_EQ(hub->diagnostics().connections, 0u);
}

}  // namespace
}  // namespace connector::messaging
