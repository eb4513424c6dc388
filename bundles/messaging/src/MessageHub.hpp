#pragma once

// The pages connected to the messaging endpoint, their channels, and the application's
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
// Where subscribers run: with handlerThreads zero, on the thread that calls onText (the
// server's handler threads). Otherwise the hub is meant to be called on the pages' I/O threads
// (a WebSocketUpgrade::nonBlocking handler): a message whose subscribers are all non-blocking
// runs there at once when nothing of its page waits ahead of it, and every other message joins
// its page's queue, which the hub's own threads (up to handlerThreads, started as needed) work
// off in order. The page's session check still runs first, on the I/O thread. Since the server
// then reads a page's messages without waiting for them, the queue is bounded: messages beyond
// maxQueuedMessages or maxQueuedBytes close the page with 1008, as a send queue does.

#include <chrono>
#include <cstdint>
#include <deque>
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
    // The hub's own threads for subscribers that may block; zero: none, see above.
    std::size_t handlerThreads = 0;
    // A page's messages waiting for those threads; beyond either the page is closed (1008).
    std::size_t maxQueuedMessages = 1024;
    std::size_t maxQueuedBytes = 8u << 20;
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
    // One page's calls waiting for the hub's threads, in the order they came.
    struct PageQueue {
        foundation::core::sync::Mutex mutex;
        std::deque<std::pair<std::function<void()>, std::size_t>> calls
            FOUNDATION_GUARDED_BY(mutex);
        std::size_t bytes FOUNDATION_GUARDED_BY(mutex) = 0;
        // Handed to the hub's threads: until it is empty again, every call of the page queues.
        bool scheduled FOUNDATION_GUARDED_BY(mutex) = false;
    };
    struct Page {
        std::shared_ptr<http::WebSocketSession> session;
        std::set<std::string> channels;
        SessionCheck check;                // empty: the page came without a session
        std::shared_ptr<PageQueue> queue;  // empty without handlerThreads
    };

    // False, having closed the page, when its session has ended.
    bool sessionLive(const std::shared_ptr<http::WebSocketSession>& session,
                     const SessionCheck& check);
    static void closeEnded(const std::shared_ptr<http::WebSocketSession>& session);
    void runChecks();

    void dispatch(const std::shared_ptr<http::WebSocketSession>& session, const std::string& text);
    // onText with handlerThreads: inline when it may, queued on the page otherwise.
    void route(const std::shared_ptr<http::WebSocketSession>& session, const std::string& text,
               const std::shared_ptr<PageQueue>& queue);
    // Runs `call` at once when `runsInline` and nothing of the page waits, queues it otherwise;
    // a `bounded` call (a message, not the page's close) counts `bytes` against the page's
    // bound and closes the page instead of going beyond it.
    void enter(const std::shared_ptr<http::WebSocketSession>& session,
               const std::shared_ptr<PageQueue>& queue, std::function<void()> call, bool runsInline,
               std::size_t bytes, bool bounded);
    void drain(const std::shared_ptr<PageQueue>& queue);
    void runWorker();
    void stopWorkers();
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
    // The hub's threads and the pages that wait for them.
    mutable foundation::core::sync::Mutex workMutex_;
    foundation::core::sync::CondVar workReady_;
    std::deque<std::shared_ptr<PageQueue>> ready_ FOUNDATION_GUARDED_BY(workMutex_);
    std::vector<std::thread> workers_ FOUNDATION_GUARDED_BY(workMutex_);
    std::size_t idleWorkers_ FOUNDATION_GUARDED_BY(workMutex_) = 0;
    bool workersStopped_ FOUNDATION_GUARDED_BY(workMutex_) = false;
    // Last: it runs while every member above is alive.
    std::thread checker_;
};

}  // namespace connector::messaging
