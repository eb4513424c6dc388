// Where the hub has the server run a page's messages: on the page's I/O thread only when no
// subscriber of the message's channel may block, and then also called back into from there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class HubThreads : public ::testing::Test {
  protected:
    static HubSettings settings() {
        HubSettings settings;
        settings.sessionCheckPeriod = std::chrono::milliseconds(0);
        return settings;
    }
    std::shared_ptr<Page> connect(std::uint64_t id) {
        auto page = std::make_shared<Page>(id);
        hub->onOpen(page);
        return page;
    }

    std::shared_ptr<MessageHub> hub = std::make_shared<MessageHub>(settings());
};

TEST_F(HubThreads, AMessageRunsInlineOnlyWhenNoSubscriberOfItsChannelMayBlock) {
    struct Case {
        const char* label;
        std::vector<bool> nonBlocking;  // one subscriber of demo.echo each
        std::string text;
        bool runsInline;
    };
    const Case cases[] = {
        {"one non-blocking subscriber", {true}, request("demo.echo", 1), true},
        {"two non-blocking subscribers", {true, true}, request("demo.echo", 1), true},
        {"one blocking subscriber", {false}, request("demo.echo", 1), false},
        {"a non-blocking and a blocking subscriber", {true, false}, request("demo.echo", 1), false},
        {"a publish to a blocking subscriber",
         {false},
         R"({"op":"publish","channel":"demo.echo","data":1})",
         false},
        {"a subscriber of another channel", {false}, request("demo.other", 1), true},
        {"no subscriber", {}, request("demo.echo", 1), true},
        {"a subscribe", {false}, R"({"op":"subscribe","channel":"demo.echo"})", true},
        {"an unsubscribe", {false}, R"({"op":"unsubscribe","channel":"demo.echo"})", true},
        {"a malformed envelope", {false}, "{broken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<Subscription>> subscriptions;
        for (const bool flag : c.nonBlocking) {
            SubscribeOptions options;
            options.nonBlocking = flag;
            subscriptions.push_back(hub->subscribe(
                "demo.echo", [](const IncomingMessage&) {}, options));
        }
        const auto page = connect(1);
        EXPECT_EQ(hub->runsInline(page, c.text), c.runsInline);
        hub->onClose(page, http::close_code::normal);
    }
}

// A blocking subscriber that ends makes its channel's messages inline again.
TEST_F(HubThreads, AMessageRunsInlineAgainOnceItsBlockingSubscriberEnds) {
    const auto page = connect(1);
    const auto fast = hub->subscribe(
        "demo.echo", [](const IncomingMessage&) {}, nonBlocking());
    auto slow = hub->subscribe("demo.echo", [](const IncomingMessage&) {});
    EXPECT_FALSE(hub->runsInline(page, request("demo.echo", 1)));
    slow.reset();
    EXPECT_TRUE(hub->runsInline(page, request("demo.echo", 2)));
}

// What the hub read to place a message serves the call that runs it, and only that message's:
// another text in between is read on its own.
TEST_F(HubThreads, AMessagePlacedInlineIsDeliveredAsItWasWrittenAndNoOtherIs) {
    const auto page = connect(1);
    std::vector<std::string> seen;
    const auto echo = hub->subscribe(
        "demo.echo", [&](const IncomingMessage& message) { seen.push_back(message.data()); },
        nonBlocking());
    ASSERT_TRUE(hub->runsInline(page, request("demo.echo", 1)));
    hub->onText(page, request("demo.echo", 2));  // not the message placed
    ASSERT_TRUE(hub->runsInline(page, request("demo.echo", 3)));
    hub->onText(page, request("demo.echo", 3));
    hub->onText(page, request("demo.echo", 3));  // the same text again, read anew
    EXPECT_THAT(seen, ElementsAre("2", "3", "3"));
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

}  // namespace
}  // namespace connector::messaging
