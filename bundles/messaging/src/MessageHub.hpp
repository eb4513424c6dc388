#pragma once

// The pages connected over the messaging WebSocket, their channels, and the application's
// subscribers: the WebSocket handler of "<context root>/messaging/v1" and the whole of the
// message service, without the framework.
//
// A page opened with a browser session keeps it: the hub asks the page's SessionCheck when each
// of its messages arrives (before the message is handled) and every sessionCheckPeriod, and
// each such check renews the session as a request does. When a check fails, because the session
// was idle past its time-out, dropped from its store or at the end of its lifetime, the page is
// closed with kSessionEndedCode and its message is not handled. A thread of the hub runs the
// periodic checks; shutdown() ends it.
//
// Where subscribers run: on the thread that calls onText, which is the server's handler
// threads unless runsInline() accepted the message. It does for a message whose channel's
// subscribers are all non-blocking (and for subscribes, unsubscribes and malformed messages,
// which no subscriber sees), which then runs on the page's I/O thread; the server asks only
// while nothing of the page waits, so a page's messages keep their order however they are
// split, and one behind a blocking subscriber waits with the server's back-pressure: reading
// its page pauses, nothing is dropped. The page's session check runs first either way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connector/http/WebSocket.hpp"
#include "connector/messaging/MessageService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::messaging {

struct Envelope;

inline constexpr char kSubprotocol[] = "connector.v1";

// The close code of a page whose browser session has ended. client.js does not reconnect after
// it: the page's cookie is dead, and only a fresh link opens a new session.
inline constexpr std::uint16_t kSessionEndedCode = 4401;

// Whether the page's browser session is still live, renewing it when it is.
using SessionCheck = std::function<bool()>;

struct HubSettings {
    // Channels one page may be subscribed to at once; a subscribe beyond gets an error.
    std::size_t maxChannelsPerPage = 256;
    // How often the sessions of open pages are checked; zero: only when a message arrives.
    std::chrono::milliseconds sessionCheckPeriod{std::chrono::seconds(30)};
};

class MessageHub : public http::WebSocketHandler, public std::enable_shared_from_this<MessageHub> {
  public:
    explicit MessageHub(HubSettings settings = {});
    ~MessageHub() override;

    void publish(const std::string& channel, const std::string& data);
    std::unique_ptr<Subscription> subscribe(const std::string& channel, MessageHandler handler,
                                            const SubscribeOptions& options = {});
    MessagingDiagnostics diagnostics() const;
    // Closes every page (1001) and ends every subscription: the service goes away.
    void shutdown();

    void onOpen(const std::shared_ptr<http::WebSocketSession>& session) override;
    // A page opened with a browser session, which `check` tells about.
    void onOpen(const std::shared_ptr<http::WebSocketSession>& session, SessionCheck check);
    // Checks the session of every open page now, closing those whose session has ended; what
    // the hub's thread does every sessionCheckPeriod.
    void checkSessions();
    bool runsInline(const std::shared_ptr<http::WebSocketSession>& session,
                    const std::string& text) override;
    void onText(const std::shared_ptr<http::WebSocketSession>& session,
                const std::string& text) override;
    void onClose(const std::shared_ptr<http::WebSocketSession>& session,
                 std::uint16_t code) override;

    // One subscriber's handler and the calls of it that run.
    class Subscriber {
      public:
        Subscriber(MessageHandler handler, bool nonBlocking)
            : handler_(std::move(handler)), nonBlocking_(nonBlocking) {}
        bool nonBlocking() const noexcept { return nonBlocking_; }
        // False when the subscription has ended.
        bool call(const IncomingMessage& message);
        // No call begins after this; waits for the running ones but those of this thread.
        void end();

      private:
        const MessageHandler handler_;
        const bool nonBlocking_;
        foundation::core::sync::Mutex mutex_;
        foundation::core::sync::CondVar idle_;
        std::vector<std::thread::id> running_ FOUNDATION_GUARDED_BY(mutex_);
        bool ended_ FOUNDATION_GUARDED_BY(mutex_) = false;
    };
    void unsubscribe(const std::string& channel, const std::shared_ptr<Subscriber>& subscriber);

  private:
    using Audience = std::vector<std::shared_ptr<http::WebSocketSession>>;
    using Subscribers = std::vector<std::shared_ptr<Subscriber>>;
    struct Page {
        std::shared_ptr<http::WebSocketSession> session;
        std::set<std::string> channels;
        SessionCheck check;  // empty: the page came without a session
    };

    // False, having closed the page, when its session has ended.
    bool sessionLive(const std::shared_ptr<http::WebSocketSession>& session,
                     const SessionCheck& check);
    static void closeEnded(const std::shared_ptr<http::WebSocketSession>& session);
    void runChecks();

    void dispatch(const std::shared_ptr<http::WebSocketSession>& session, const std::string& text);
    // What runsInline read of the message it kept on the calling thread; the onText that follows
    // there at once takes it instead of reading the message again.
    struct ReadAhead;
    static ReadAhead& readAhead();
    void removePage(std::uint64_t id);
    void applySubscription(const std::shared_ptr<http::WebSocketSession>& session,
                           const Envelope& envelope);
    void deliver(const std::shared_ptr<http::WebSocketSession>& session, Envelope& envelope,
                 const Subscribers& subscribers);
    Subscribers subscribersOf(const std::string& channel) const;
    // Rebuilds the pages subscribed to `channel`.
    void rebuildAudience(const std::string& channel) FOUNDATION_REQUIRES(mutex_);

    const HubSettings settings_;
    mutable foundation::core::sync::Mutex mutex_;
    std::map<std::uint64_t, Page> pages_ FOUNDATION_GUARDED_BY(mutex_);
    // Per channel, the pages subscribed; replaced, never changed, so a publish copies a pointer.
    std::unordered_map<std::string, std::shared_ptr<const Audience>> audience_
        FOUNDATION_GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> subscribers_
        FOUNDATION_GUARDED_BY(mutex_);
    bool shutDown_ FOUNDATION_GUARDED_BY(mutex_) = false;
    foundation::core::sync::CondVar stopChecks_;
    // Last: it runs while every member above is alive.
    std::thread checker_;
};

}  // namespace connector::messaging
