// The hub without sockets: pages are sessions that record what they are sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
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

// Drives a MessageHub directly through the calls a server would make: onOpen, onText and onClose.
// The tests look at a page's record right after onText or publish returns, so they rely on the hub
// running handlers and queuing messages within those calls.
class Hub : public ::testing::Test {
  protected:
    // Opens a page that is subscribed to nothing yet. The caller shares ownership of it, so that
    // it can still read the record after the hub has let the page go.
    std::shared_ptr<Page> connect(std::uint64_t id) {
        auto page = std::make_shared<Page>(id);
        hub->onOpen(page);
        return page;
    }
    // GoogleTest builds a new fixture for each test, so no page or subscription carries over. A
    // subscription local to a test body ends before this hub is released.
    std::shared_ptr<MessageHub> hub = std::make_shared<MessageHub>();
};

TEST_F(Hub, PublishesReachSubscribedPagesInOrder) {
    const auto a = connect(1);
    const auto b = connect(2);
    hub->onText(a, R"({"op":"subscribe","channel":"news"})");
    hub->publish("news", "1");
    hub->publish("news", R"({"n":2})");
    hub->publish("other", "3");
    EXPECT_THAT(a->sent(), ElementsAre(R"({"op":"message","channel":"news","data":1})",
                                       R"({"op":"message","channel":"news","data":{"n":2}})"));
    // An open page gets nothing until it subscribes, even while other pages are being served.
    EXPECT_TRUE(b->sent().empty());

    hub->onText(a, R"({"op":"unsubscribe","channel":"news"})");
    hub->publish("news", "4");
    // Still the two messages from before: the publish of 4 after the unsubscribe added none.
    EXPECT_EQ(a->sent().size(), 2u);
}

// However many pages get a message, the hub holds its envelope once.
TEST_F(Hub, APublishHandsEveryPageOneSharedCopy) {
    std::vector<std::shared_ptr<Page>> pages;
    for (std::uint64_t id = 1; id <= 64; ++id) {
        pages.push_back(connect(id));
        hub->onText(pages.back(), R"({"op":"subscribe","channel":"news"})");
    }
    hub->publish("news", R"({"big":true})");
    const auto first = pages.front()->shared();
    ASSERT_EQ(first.size(), 1u);
    for (const auto& page : pages) {
        ASSERT_EQ(page->shared().size(), 1u);
        // Compares the pointers, not the texts: 64 equal copies would pass a comparison of
        // contents but fail this one.
        EXPECT_EQ(page->shared().front(), first.front());
    }
    EXPECT_EQ(*first.front(), R"({"op":"message","channel":"news","data":{"big":true}})");
}

TEST_F(Hub, RequestsAreAnsweredOnceOrWithAnError) {
    const auto page = connect(1);
    const auto echo = hub->subscribe("demo.echo", [](const IncomingMessage& message) {
        EXPECT_TRUE(message.isRequest());
        EXPECT_TRUE(message.reply(message.data()));
        // The first reply uses up the request. A second one returns false and sends nothing, which
        // the count of four messages for four requests below confirms.
        EXPECT_FALSE(message.reply("2"));
    });
    // Returns without a reply and without keeping a copy of the message, so the hub answers the
    // request with an error in its place.
    const auto silent = hub->subscribe("demo.silent", [](const IncomingMessage&) {});
    // The exception must not leave onText. Its text travels to the page in the error envelope for
    // id 4.
    const auto failing = hub->subscribe(
        "demo.fail", [](const IncomingMessage&) { throw std::runtime_error("broken"); });
    hub->onText(page, R"({"op":"request","channel":"demo.echo","id":1,"data":{"a":[1]}})");
    hub->onText(page, R"({"op":"request","channel":"demo.none","id":2})");
    hub->onText(page, R"({"op":"request","channel":"demo.silent","id":3})");
    hub->onText(page, R"({"op":"request","channel":"demo.fail","id":4})");
    const auto sent = page->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], R"({"op":"reply","id":1,"data":{"a":[1]}})");
    EXPECT_THAT(sent[1], HasSubstr(R"("op":"error","id":2)"));
    EXPECT_THAT(sent[1], HasSubstr("no subscriber on channel demo.none"));
    EXPECT_THAT(sent[2], HasSubstr(R"("op":"error","id":3)"));
    EXPECT_THAT(sent[3], HasSubstr(R"("op":"error","id":4)"));
    EXPECT_THAT(sent[3], HasSubstr("broken"));
}

// A handler may return before it answers if it keeps a copy of the message. The copy holds the
// request open, so the error that the silent handler above brings about is not sent here.
TEST_F(Hub, AKeptMessageIsAnsweredLaterFromAnotherThread) {
    const auto page = connect(1);
    std::promise<IncomingMessage> kept;
    const auto later = hub->subscribe(
        "demo.later", [&kept](const IncomingMessage& message) { kept.set_value(message); });
    hub->onText(page, R"({"op":"request","channel":"demo.later","id":5,"data":1})");
    EXPECT_TRUE(page->sent().empty());
    // The message is moved into the thread, and the join makes sure that the reply is recorded
    // before the page is checked.
    std::thread([message = kept.get_future().get()] { message.reply("\"done\""); }).join();
    EXPECT_THAT(page->sent(), ElementsAre(R"({"op":"reply","id":5,"data":"done"})"));
}

TEST_F(Hub, UnreadableEnvelopesGetAnErrorAndThePageStays) {
    const auto page = connect(1);
    // No id can be read from this text, so the error can only be matched loosely. The subscribe
    // that follows must work as if nothing had happened.
    hub->onText(page, "not json");
    hub->onText(page, R"({"op":"subscribe","channel":"ok"})");
    hub->publish("ok", "true");
    const auto sent = page->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(sent[0], HasSubstr(R"("op":"error")"));
    EXPECT_EQ(sent[1], R"({"op":"message","channel":"ok","data":true})");
    EXPECT_EQ(page->closed(), 0);
}

TEST_F(Hub, PublishesFromPagesReachTheSubscribersAndRepliesGoBack) {
    const auto page = connect(1);
    std::vector<std::string> seen;
    const auto notes = hub->subscribe("notes", [&seen](const IncomingMessage& message) {
        EXPECT_FALSE(message.isRequest());
        // Data arrives as JSON text, so the string hi keeps its quotes.
        seen.push_back(message.data());
        // A publish has no id to answer, so the reply goes back as a message on the same channel.
        // The page receives it without having subscribed to notes.
        message.reply("\"thanks\"");
    });
    hub->onText(page, R"({"op":"publish","channel":"notes","data":"hi"})");
    EXPECT_THAT(seen, ElementsAre("\"hi\""));
    EXPECT_THAT(page->sent(), ElementsAre(R"({"op":"message","channel":"notes","data":"thanks"})"));
}

TEST_F(Hub, AnEndedSubscriptionIsNoLongerCalled) {
    const auto page = connect(1);
    int calls = 0;
    auto subscription = hub->subscribe("c", [&calls](const IncomingMessage&) { ++calls; });
    hub->onText(page, R"({"op":"publish","channel":"c"})");
    // Releasing the Subscription object is what ends the subscription.
    subscription.reset();
    hub->onText(page, R"({"op":"publish","channel":"c"})");
    EXPECT_EQ(calls, 1);
    // A subscription may end itself inside its handler.
    std::unique_ptr<Subscription> self;
    // The handler destroys its own Subscription while it runs, so the hub must neither deadlock
    // nor destroy the running handler. Calls go from 1 to 2 with the first publish on d, and the
    // second publish finds no subscriber.
    self = hub->subscribe("d", [&self, &calls](const IncomingMessage&) {
        ++calls;
        self.reset();
    });
    hub->onText(page, R"({"op":"publish","channel":"d"})");
    hub->onText(page, R"({"op":"publish","channel":"d"})");
    EXPECT_EQ(calls, 2);
}

TEST_F(Hub, DiagnosticsCountPagesAndTheirChannels) {
    const auto a = connect(1);
    const auto b = connect(2);
    hub->onText(a, R"({"op":"subscribe","channel":"x"})");
    hub->onText(b, R"({"op":"subscribe","channel":"x"})");
    hub->onText(b, R"({"op":"subscribe","channel":"y"})");
    auto diagnostics = hub->diagnostics();
    EXPECT_EQ(diagnostics.connections, 2u);
    EXPECT_EQ(diagnostics.channels, (std::map<std::string, std::size_t>{{"x", 2}, {"y", 1}}));
    hub->onClose(b, 1000);
    diagnostics = hub->diagnostics();
    EXPECT_EQ(diagnostics.connections, 1u);
    // Closing b takes its subscriptions along: x drops from 2 to 1, and y, which had no other
    // page, disappears instead of staying with a count of 0.
    EXPECT_EQ(diagnostics.channels, (std::map<std::string, std::size_t>{{"x", 1}}));
}

// Each refusal must be a std::invalid_argument whose text quotes the offending value. An empty
// channel shows as '', and a missing handler is reported under its channel's name.
TEST_F(Hub, BadInputsAreRefusedWithTheirName) {
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"a publish on a bad channel", [this] { hub->publish("Bad Channel", "1"); },
         "'Bad Channel'"},
        {"a publish of data that is no JSON", [this] { hub->publish("ok", "{oops"); }, "'{oops'"},
        {"a subscription to a bad channel",
         [this] { hub->subscribe("", [](const IncomingMessage&) {}); }, "''"},
        {"a subscription without a handler", [this] { hub->subscribe("ok", nullptr); }, "'ok'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            // Reached only when the call did not throw. An exception of another type passes the
            // catch below and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.named));
        }
    }
}

TEST_F(Hub, APageHasAtMostItsChannels) {
    // Replaces the fixture's hub before connect, which opens the page on whichever hub is current.
    // The 2 is the limit on channels for each page.
    hub = std::make_shared<MessageHub>(HubSettings{2});
    const auto page = connect(1);
    for (const char* channel : {"a", "b", "c"}) {
        hub->onText(page, std::string(R"({"op":"subscribe","channel":")") + channel + "\"}");
    }
    // Exactly one message: a and b are accepted silently, and c, the third, gets the error. The
    // page keeps the two channels it has.
    EXPECT_THAT(page->sent(), ElementsAre(HasSubstr("too many channels")));
    EXPECT_EQ(hub->diagnostics().channels.size(), 2u);
}

TEST_F(Hub, ShutdownClosesPagesAndEndsSubscriptions) {
    const auto page = connect(1);
    int calls = 0;
    const auto subscription = hub->subscribe("c", [&calls](const IncomingMessage&) { ++calls; });
    hub->shutdown();
    EXPECT_EQ(page->closed(), http::close_code::goingAway);
    // A message may still come in after the shutdown. It must do no harm and must not reach the
    // handler, although the Subscription object is still held here and is released only after the
    // shutdown.
    hub->onText(page, R"({"op":"publish","channel":"c"})");
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace connector::messaging
