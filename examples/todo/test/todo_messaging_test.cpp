// The todo messaging over a message service that records: what a page's "todo.add" gets back,
// and that every todo added is published on "todo.changed" until stop().

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TodoMessaging.hpp"
#include "TodoStore.hpp"
#include "connector/messaging/MessageService.hpp"

namespace {

namespace msg = connector::messaging;
using example::todo::TodoMessaging;
using example::todo::TodoStore;

// Keeps replies and errors in separate lists, so that a test can tell which way a message was
// answered and how often.
struct Answers final : msg::IncomingMessage::Replier {
    bool reply(const std::string& data) override {
        replies.push_back(data);
        return true;
    }
    bool fail(const std::string& error) override {
        errors.push_back(error);
        return true;
    }
    std::vector<std::string> replies;
    std::vector<std::string> errors;
};

// Holds one subscription at a time: a second subscribe would overwrite the channel and handler,
// and the end of either would clear the handler. It must be owned by a shared_ptr, or
// weak_from_this gives an empty pointer and ending the subscription changes nothing.
class RecordingMessages final : public msg::MessageService,
                                public std::enable_shared_from_this<RecordingMessages> {
  public:
    // Ends the subscription, if the service is still there.
    struct Ends final : msg::Subscription {
        explicit Ends(std::weak_ptr<RecordingMessages> of) : owner(std::move(of)) {}
        ~Ends() override {
            if (const auto service = owner.lock()) {
                // An empty handler is how a test sees that the subscription has ended.
                service->handler = nullptr;
            }
        }
        // Weak, so that a subscription does not keep the service alive and hide whether the
        // messaging itself holds it.
        std::weak_ptr<RecordingMessages> owner;
    };

    void publish(const std::string& channel, const std::string& data) override {
        published.emplace_back(channel, data);
    }
    std::unique_ptr<msg::Subscription> subscribe(const std::string& channel,
                                                 msg::MessageHandler h) override {
        subscribed = channel;
        handler = std::move(h);
        return std::make_unique<Ends>(weak_from_this());
    }
    msg::MessagingDiagnostics diagnostics() const override { return {}; }

    // A page sends `data` on the subscribed channel.
    std::shared_ptr<Answers> send(const std::string& data, bool request) {
        auto answers = std::make_shared<Answers>();
        // Runs the handler on the calling thread, so what it answers before returning is already
        // in `answers`. Once the subscription has ended the handler is empty and this call throws
        // std::bad_function_call.
        handler(msg::IncomingMessage(subscribed, data, 1, request, answers));
        return answers;
    }

    std::string subscribed;
    msg::MessageHandler handler;
    std::vector<std::pair<std::string, std::string>> published;
};

class TodoMessages : public ::testing::Test {
  protected:
    // Declared before `messaging`, which is built from it; members are destroyed in reverse order,
    // so the store goes last.
    TodoStore store;
    std::shared_ptr<RecordingMessages> messages = std::make_shared<RecordingMessages>();
    TodoMessaging messaging{store};
};

TEST_F(TodoMessages, APageAddsByRequestOrPublishAndEveryAddIsPublished) {
    messaging.start(messages);
    EXPECT_TRUE(messaging.started());
    EXPECT_EQ(messages->subscribed, "todo.add");

    const auto answers = messages->send(R"({"title":"milk"})", true);
    EXPECT_EQ(answers->replies,
              std::vector<std::string>{R"({"id":1,"title":"milk","done":false})"});
    EXPECT_TRUE(messages->send(R"({"title":"eggs"})", false)->replies.empty())
        << "a publish gets no reply";
    store.add("bread");  // as the router adds

    using Published = std::vector<std::pair<std::string, std::string>>;
    // Compares the whole list, so an extra, missing or reordered message fails too. The ids 1 to 3
    // follow the order of the adds.
    EXPECT_EQ(messages->published,
              (Published{{"todo.changed", R"({"id":1,"title":"milk","done":false})"},
                         {"todo.changed", R"({"id":2,"title":"eggs","done":false})"},
                         {"todo.changed", R"({"id":3,"title":"bread","done":false})"}}));
}

TEST_F(TodoMessages, ABodyThatIsNoTodoGetsAnErrorAndAddsNothing) {
    messaging.start(messages);
    // These fail at different points of titleFromJson: no title, an empty title, a value that is
    // no object, and text that does not parse.
    for (const char* body : {"{}", R"({"title":""})", "[1]", "not json"}) {
        SCOPED_TRACE(body);
        const auto answers = messages->send(body, true);
        EXPECT_TRUE(answers->replies.empty());
        // Exactly one error is required before errors[0] is read.
        ASSERT_EQ(answers->errors.size(), 1u);
        EXPECT_EQ(answers->errors[0].find(body), std::string::npos) << "the body is not echoed";
    }
    EXPECT_TRUE(store.list().empty());
    EXPECT_TRUE(messages->published.empty());
}

TEST_F(TodoMessages, AfterStopNothingIsPublishedAndTheSubscriptionHasEnded) {
    messaging.start(messages);
    messaging.stop();
    EXPECT_FALSE(messaging.started());
    EXPECT_FALSE(messages->handler) << "the subscription ended";
    store.add("late");
    EXPECT_TRUE(messages->published.empty());
}

TEST_F(TodoMessages, TheServiceHandedToStartIsHeldUntilStopAsAFrameworkHandsItOut) {
    // A framework's GetService pointer is the bundle's only hold on the service.
    const std::weak_ptr<RecordingMessages> watched = messages;
    // The exchange moves the test's only owning pointer into start and leaves `messages` null.
    // `watched` is weak and does not count as an owner, so the service lives on only if the
    // messaging holds it.
    messaging.start(std::exchange(messages, nullptr));
    store.add("milk");
    // From here `held` is an owner too, so the service outlasts the stop() below.
    const auto held = watched.lock();
    ASSERT_TRUE(held) << "the service went while the messaging was started";
    EXPECT_EQ(held->published.size(), 1u) << "todo.changed reached it";
    messaging.stop();
}

TEST_F(TodoMessages, AMessageServiceThatWentIsNotReached) {
    messaging.start(messages);
    messages.reset();
    EXPECT_NO_THROW(store.add("after the messaging bundle stopped"));
    EXPECT_EQ(store.list().size(), 1u);
    messaging.stop();
}

}  // namespace
