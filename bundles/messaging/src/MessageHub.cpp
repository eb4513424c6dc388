/*
 * Relays JSON messages between browser pages on WebSocket sessions and handlers inside the server.
 * publish sends to the pages subscribed to a channel; a page's text goes through onText, dispatch
 * and deliver to the server's handlers, whose answers return to that page through a replier. One
 * mutex guards the pages, the per-channel audiences and the subscribers. Handlers, session checks
 * and sends run after it is released, on copies taken under it, so that they can call back into
 * the hub. An optional thread closes pages whose session has ended, and after shutdown new pages
 * and subscribers are refused.
 */
#include "MessageHub.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include "Envelope.hpp"
#include "foundation/log/diagnostic_logger.hpp"

namespace connector::messaging {

namespace {

using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;
namespace severity = foundation::log::severity;

// Allocated once and not destroyed, so that code running while the process exits can still log.
foundation::log::basic_diagnostic_logger& messagingLog() {
    static auto* logger = new foundation::log::basic_diagnostic_logger("connector::messaging");
    return *logger;
}

// Quotes at most 64 bytes of the rejected text: data of 100 bytes shows its first 64 and then
// "...".
void requireJson(const std::string& data) {
    if (!isJson(data)) {
        throw std::invalid_argument("Message data must be JSON; got '" + data.substr(0, 64) +
                                    (data.size() > 64 ? "...'" : "'"));
    }
}

// The answer to a page's request: once, and an error when no handler gave one.
class RequestReplier : public IncomingMessage::Replier {
  public:
    RequestReplier(std::shared_ptr<http::WebSocketSession> session, std::string channel,
                   std::uint64_t id)
        : session_(std::move(session)), channel_(std::move(channel)), id_(id) {}
    // Runs when the last holder of the replier lets go. exchange returns the previous value, so
    // the error goes out only if neither reply nor fail came first, for instance when every
    // handler returned without answering or had already ended.
    ~RequestReplier() override {
        if (!answered_.exchange(true)) {
            session_->send(errorEnvelope(id_, "no answer on channel " + channel_));
        }
    }
    // The JSON check comes before answered_ is set: data that is not JSON throws and leaves the
    // request open, so a later reply or fail still reaches the page. The first valid call takes
    // the answer even if its send returns false; later calls return false without sending.
    bool reply(const std::string& data) override {
        requireJson(data);
        return !answered_.exchange(true) && session_->send(replyEnvelope(id_, data));
    }
    bool fail(const std::string& error) override {
        return !answered_.exchange(true) && session_->send(errorEnvelope(id_, error));
    }

  private:
    const std::shared_ptr<http::WebSocketSession> session_;
    const std::string channel_;
    const std::uint64_t id_;
    std::atomic<bool> answered_{false};
};

// The answer to a page's publish: a message back on its channel, to that page.
class PublishReplier : public IncomingMessage::Replier {
  public:
    PublishReplier(std::shared_ptr<http::WebSocketSession> session, std::string channel)
        : session_(std::move(session)), channel_(std::move(channel)) {}
    // There is no answered flag here, as a publish has no id to settle: two subscribers that both
    // reply give the page two messages.
    bool reply(const std::string& data) override {
        requireJson(data);
        return session_->send(messageEnvelope(channel_, data));
    }
    // The error carries no id, so the page cannot tie it to one particular publish.
    bool fail(const std::string& error) override {
        return session_->send(errorEnvelope(std::nullopt, error));
    }

  private:
    const std::shared_ptr<http::WebSocketSession> session_;
    const std::string channel_;
};

// Ties a handler's registration to the life of this object. The hub is held weakly, so a
// subscription neither keeps the hub alive nor depends on it still existing.
class HubSubscription : public Subscription {
  public:
    HubSubscription(std::weak_ptr<MessageHub> hub, std::string channel,
                    std::shared_ptr<MessageHub::Subscriber> subscriber)
        : hub_(std::move(hub)), channel_(std::move(channel)), subscriber_(std::move(subscriber)) {}
    ~HubSubscription() override {
        // Ending comes first because dispatches may hold a copy of the subscriber list taken
        // earlier: removal from the hub alone would not stop those from calling the handler. Once
        // this returns, no other thread is inside the handler.
        subscriber_->end();
        if (const auto hub = hub_.lock()) {
            hub->unsubscribe(channel_, subscriber_);
        }
    }

  private:
    const std::weak_ptr<MessageHub> hub_;
    const std::string channel_;
    const std::shared_ptr<MessageHub::Subscriber> subscriber_;
};

}  // namespace

// Returns false without running the handler once the subscriber has ended. The test of ended_ and
// the entry in running_ share one lock, so end() either stops this call or sees it and waits for
// it.
bool MessageHub::Subscriber::call(const IncomingMessage& message) {
    {
        LockGuard lock(mutex_);
        if (ended_) {
            return false;
        }
        running_.push_back(std::this_thread::get_id());
    }
    // A destructor does the removal so that a throwing handler is also taken off running_;
    // otherwise end() would wait forever. It erases a single entry, because a handler that
    // re-enters on the same thread has one entry per nested call.
    struct Done {
        Subscriber& subscriber;
        ~Done() {
            LockGuard lock(subscriber.mutex_);
            auto& running = subscriber.running_;
            running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
            subscriber.idle_.notify_all();
        }
    } done{*this};
    // Runs without mutex_, so several threads can be in the handler at once and the handler can
    // end its own subscription.
    handler_(message);
    return true;
}

// Blocks until no other thread is in the handler. Calls of the current thread are not waited for:
// a handler that drops its own subscription would otherwise wait for itself. With running_ holding
// A, A and B, a call from A waits for B only. Calling it again is harmless.
void MessageHub::Subscriber::end() {
    UniqueLock lock(mutex_);
    ended_ = true;
    const auto self = std::this_thread::get_id();
    while (std::any_of(running_.begin(), running_.end(),
                       [self](std::thread::id id) { return id != self; })) {
        idle_.wait(lock);
    }
}

MessageHub::MessageHub(HubSettings settings) : settings_(settings) {
    // A period of zero or less starts no thread; sessions are then checked only when a page sends
    // a message.
    if (settings_.sessionCheckPeriod.count() > 0) {
        checker_ = std::thread([this] { runChecks(); });
    }
}

MessageHub::~MessageHub() {
    {
        // The flag is set under the mutex so that the checker cannot test it, miss the
        // notification and then sleep for a whole period.
        LockGuard lock(mutex_);
        shutDown_ = true;
    }
    stopChecks_.notify_all();
    if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) {
        checker_.join();
    } else if (checker_.joinable()) {
        checker_.detach();
    }
}

void MessageHub::runChecks() {
    UniqueLock lock(mutex_);
    while (!shutDown_) {
        // Only a full period without a notification leads to a check; a spurious wakeup just
        // starts the wait again.
        if (stopChecks_.wait_for(lock, settings_.sessionCheckPeriod) == std::cv_status::timeout &&
            !shutDown_) {
            // checkSessions takes mutex_ itself and runs the pages' checks, so the lock must be
            // released around it.
            foundation::core::sync::Unlocked unlocked(mutex_);
            checkSessions();
        }
    }
}

// Copies the sessions and checks first, since a check may be slow or call the hub. Pages opened
// without a check are skipped.
void MessageHub::checkSessions() {
    std::vector<std::pair<std::shared_ptr<http::WebSocketSession>, SessionCheck>> pages;
    {
        LockGuard lock(mutex_);
        for (const auto& [id, page] : pages_) {
            if (page.check) {
                pages.emplace_back(page.session, page.check);
            }
        }
    }
    for (const auto& [session, check] : pages) {
        if (!check()) {
            closeEnded(session);
        }
    }
}

// A page without a check counts as live. False means that the session has been closed and its
// message must be dropped.
bool MessageHub::sessionLive(const std::shared_ptr<http::WebSocketSession>& session,
                             const SessionCheck& check) {
    if (!check || check()) {
        return true;
    }
    closeEnded(session);
    return false;
}

// Leaves the page registered: its entry and its channels go when onClose is called for the
// session.
void MessageHub::closeEnded(const std::shared_ptr<http::WebSocketSession>& session) {
    FOUNDATION_LOG(messagingLog(), severity::notice)
        << "The browser session of page " << session->id() << " has ended; closing it ("
        << kSessionEndedCode << ")";
    session->close(kSessionEndedCode);
}

// Reaches pages only; the server's own subscribers are not called. Bad names and bad data throw
// even when no page listens, so a caller's mistake does not depend on who is connected.
void MessageHub::publish(const std::string& channel, const std::string& data) {
    if (!isChannelName(channel)) {
        throw std::invalid_argument("Cannot publish on '" + channel.substr(0, 160) +
                                    "': a channel is 1 to 128 characters of [a-z0-9._-]");
    }
    requireJson(data);
    std::shared_ptr<const Audience> audience;
    {
        LockGuard lock(mutex_);
        const auto it = audience_.find(channel);
        if (it == audience_.end()) {
            return;
        }
        // An Audience is not changed once stored; rebuildAudience replaces it. Copying the pointer
        // is therefore enough to walk the list without the lock. A page that unsubscribes
        // meanwhile may still get this message.
        audience = it->second;
    }
    // One copy for every page, however far behind each is.
    const auto envelope = std::make_shared<const std::string>(messageEnvelope(channel, data));
    for (const auto& session : *audience) {
        session->sendShared(envelope);
    }
}

std::unique_ptr<Subscription> MessageHub::subscribe(const std::string& channel,
                                                    MessageHandler handler,
                                                    const SubscribeOptions& options) {
    if (!isChannelName(channel)) {
        throw std::invalid_argument("Cannot subscribe to '" + channel.substr(0, 160) +
                                    "': a channel is 1 to 128 characters of [a-z0-9._-]");
    }
    if (!handler) {
        throw std::invalid_argument("Cannot subscribe to '" + channel + "' without a handler");
    }
    auto subscriber = std::make_shared<Subscriber>(std::move(handler), options.nonBlocking);
    {
        LockGuard lock(mutex_);
        if (shutDown_) {
            // After shutdown the caller still gets a Subscription, but one whose handler is never
            // called. end() cannot block here, as nothing has called this new subscriber yet.
            subscriber->end();
        } else {
            subscribers_[channel].push_back(subscriber);
        }
    }
    return std::make_unique<HubSubscription>(weak_from_this(), channel, std::move(subscriber));
}

// Finds the subscriber by identity, so two subscriptions on one channel stay separate. A channel
// already gone, as after shutdown, is ignored.
void MessageHub::unsubscribe(const std::string& channel,
                             const std::shared_ptr<Subscriber>& subscriber) {
    LockGuard lock(mutex_);
    const auto it = subscribers_.find(channel);
    if (it == subscribers_.end()) {
        return;
    }
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), subscriber), list.end());
    if (list.empty()) {
        subscribers_.erase(it);
    }
}

MessagingDiagnostics MessageHub::diagnostics() const {
    MessagingDiagnostics diagnostics;
    LockGuard lock(mutex_);
    diagnostics.connections = pages_.size();
    // Lists only channels that pages listen to, since rebuildAudience drops empty audiences;
    // server subscribers are not counted.
    for (const auto& [channel, audience] : audience_) {
        diagnostics.channels[channel] = audience->size();
    }
    return diagnostics;
}

void MessageHub::shutdown() {
    std::vector<std::shared_ptr<http::WebSocketSession>> sessions;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
        LockGuard lock(mutex_);
        // Set in the same locked step that collects pages and subscribers: whoever registered
        // before is in the copies below, and whoever comes later is refused by onOpen or
        // subscribe.
        shutDown_ = true;
        stopChecks_.notify_all();
        for (const auto& [id, page] : pages_) {
            sessions.push_back(page.session);
        }
        for (const auto& [channel, list] : subscribers_) {
            subscribers.insert(subscribers.end(), list.begin(), list.end());
        }
        subscribers_.clear();
    }
    for (const auto& subscriber : subscribers) {
        // Waits for running handlers, so mutex_ must be free: a handler in the middle of a publish
        // needs it to finish.
        subscriber->end();
    }
    for (const auto& session : sessions) {
        session->close(http::close_code::goingAway);
    }
    // A check of this thread's own (a page closed from within one) cannot wait for itself.
    if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) {
        checker_.join();
    }
}

// Needs mutex_ held by the caller. It builds a new list instead of editing the old one, which a
// publish may be walking at that moment. Each call goes through all pages.
void MessageHub::rebuildAudience(const std::string& channel) {
    auto audience = std::make_shared<Audience>();
    for (const auto& [id, page] : pages_) {
        if (page.channels.count(channel) != 0) {
            audience->push_back(page.session);
        }
    }
    if (audience->empty()) {
        audience_.erase(channel);
    } else {
        audience_[channel] = std::move(audience);
    }
}

void MessageHub::onOpen(const std::shared_ptr<http::WebSocketSession>& session) {
    onOpen(session, nullptr);
}

void MessageHub::onOpen(const std::shared_ptr<http::WebSocketSession>& session,
                        SessionCheck check) {
    bool refused = false;
    {
        LockGuard lock(mutex_);
        refused = shutDown_;
        if (!refused) {
            auto& page = pages_[session->id()];
            page.session = session;
            page.check = std::move(check);
        }
    }
    if (refused) {
        session->close(http::close_code::goingAway);
    }
}

void MessageHub::onClose(const std::shared_ptr<http::WebSocketSession>& session, std::uint16_t) {
    removePage(session->id());
}

void MessageHub::removePage(std::uint64_t id) {
    LockGuard lock(mutex_);
    const auto it = pages_.find(id);
    if (it == pages_.end()) {
        return;
    }
    // Moved out because erasing the page destroys the set, and the page must be gone before the
    // audiences are rebuilt or it would be listed again.
    const std::set<std::string> channels = std::move(it->second.channels);
    pages_.erase(it);
    for (const auto& channel : channels) {
        rebuildAudience(channel);
    }
}

// What runsInline read from a message, kept so that dispatch need not parse it again.
struct MessageHub::ReadAhead {
    const MessageHub* hub = nullptr;  // null: nothing kept
    std::string text;
    Envelope envelope;
    Subscribers subscribers;

    void clear() noexcept {
        hub = nullptr;
        subscribers.clear();  // holds no subscriber past the message it was read for
    }
};

// One slot per thread, shared by all hubs on it, which is why the slot records its hub. It needs
// no lock, and helps only when dispatch follows on the same thread.
MessageHub::ReadAhead& MessageHub::readAhead() {
    thread_local ReadAhead kept;
    return kept;
}

bool MessageHub::runsInline(const std::shared_ptr<http::WebSocketSession>&,
                            const std::string& text) {
    ReadAhead& kept = readAhead();
    kept.clear();
    Envelope envelope;
    std::string error;
    std::optional<std::uint64_t> id;
    if (!readEnvelope(text, envelope, error, id) || envelope.op == Envelope::Op::subscribe ||
        envelope.op == Envelope::Op::unsubscribe) {
        return true;  // answered by the hub alone
    }
    auto subscribers = subscribersOf(envelope.channel);
    // True for an empty list too: a request nobody subscribes to needs only an error from the hub.
    // A single subscriber not marked nonBlocking makes it false.
    const bool inlined =
        std::all_of(subscribers.begin(), subscribers.end(),
                    [](const std::shared_ptr<Subscriber>& s) { return s->nonBlocking(); });
    if (inlined) {
        // Read once: a page's message costs one parse, not one to place it and one to run it.
        kept.text = text;
        kept.envelope = std::move(envelope);
        kept.subscribers = std::move(subscribers);
        // Set last, so that an exception while copying the text leaves the slot marked as empty.
        kept.hub = this;
    }
    return inlined;
}

void MessageHub::onText(const std::shared_ptr<http::WebSocketSession>& session,
                        const std::string& text) {
    try {
        // Copied so that the check runs without the lock. A page already removed leaves it empty
        // and its message still goes on to dispatch, where a subscribe has no effect.
        SessionCheck check;
        {
            LockGuard lock(mutex_);
            const auto page = pages_.find(session->id());
            if (page != pages_.end()) {
                check = page->second.check;
            }
        }
        if (!sessionLive(session, check)) {
            return;
        }
        dispatch(session, text);
    } catch (const std::exception& e) {
        FOUNDATION_LOG(messagingLog(), severity::error)
            << "A message of page " << session->id() << " failed: " << e.what();
        session->send(errorEnvelope(std::nullopt, "the message could not be handled"));
    }
}

MessageHub::Subscribers MessageHub::subscribersOf(const std::string& channel) const {
    LockGuard lock(mutex_);
    const auto it = subscribers_.find(channel);
    return it == subscribers_.end() ? Subscribers{} : it->second;
}

void MessageHub::dispatch(const std::shared_ptr<http::WebSocketSession>& session,
                          const std::string& text) {
    ReadAhead& kept = readAhead();
    // The text is compared because the slot may hold another message. The session is not part of
    // the slot; deliver answers the one passed in here.
    if (kept.hub == this && kept.text == text) {
        Envelope envelope = std::move(kept.envelope);
        const Subscribers subscribers = std::move(kept.subscribers);
        // Emptied before any handler runs, since a handler could bring this thread back here and
        // would find the same slot.
        kept.clear();
        deliver(session, envelope, subscribers);
        return;
    }
    kept.clear();
    Envelope envelope;
    std::string error;
    std::optional<std::uint64_t> id;
    if (!readEnvelope(text, envelope, error, id)) {
        session->send(errorEnvelope(id, error));
        return;
    }
    if (envelope.op == Envelope::Op::subscribe || envelope.op == Envelope::Op::unsubscribe) {
        applySubscription(session, envelope);
        return;
    }
    deliver(session, envelope, subscribersOf(envelope.channel));
}

void MessageHub::applySubscription(const std::shared_ptr<http::WebSocketSession>& session,
                                   const Envelope& envelope) {
    bool full = false;
    {
        LockGuard lock(mutex_);
        const auto page = pages_.find(session->id());
        if (page == pages_.end()) {
            // A page closed in the meantime must not be added again, as no further onClose would
            // remove it.
            return;
        }
        auto& channels = page->second.channels;
        if (envelope.op == Envelope::Op::unsubscribe) {
            if (channels.erase(envelope.channel) != 0) {
                rebuildAudience(envelope.channel);
            }
        } else if (channels.count(envelope.channel) == 0) {
            // Tested only for a channel the page does not have yet. With a limit of 2, a page on a
            // and b is refused c, but asking for a again changes nothing and gives no error.
            full = channels.size() >= settings_.maxChannelsPerPage;
            if (!full) {
                channels.insert(envelope.channel);
                rebuildAudience(envelope.channel);
            }
        }
    }
    if (full) {
        session->send(errorEnvelope(
            std::nullopt,
            "too many channels; at most " + std::to_string(settings_.maxChannelsPerPage)));
    }
}

void MessageHub::deliver(const std::shared_ptr<http::WebSocketSession>& session, Envelope& envelope,
                         const Subscribers& subscribers) {
    const bool request = envelope.op == Envelope::Op::request;
    // A publish without subscribers is dropped silently; a request gets an error, because the page
    // waits for an answer.
    if (subscribers.empty()) {
        if (request) {
            session->send(
                errorEnvelope(envelope.id, "no subscriber on channel " + envelope.channel));
        }
        return;
    }
    std::shared_ptr<IncomingMessage::Replier> replier;
    if (request) {
        replier = std::make_shared<RequestReplier>(session, envelope.channel, envelope.id);
    } else {
        replier = std::make_shared<PublishReplier>(session, envelope.channel);
    }
    IncomingMessage message(envelope.channel, std::move(envelope.data), session->id(), request,
                            replier);
    // Drops the local reference, so that the message and whatever handlers keep of it decide how
    // long a request can still be answered.
    replier.reset();
    for (const auto& subscriber : subscribers) {
        // Caught per subscriber, so that one failing handler does not keep the message from the
        // rest. For a request the first answer wins: if the first subscriber replied and the
        // second throws, the failure is logged but not sent to the page.
        try {
            subscriber->call(message);
        } catch (const std::exception& e) {
            FOUNDATION_LOG(messagingLog(), severity::error)
                << "A subscriber of " << message.channel() << " failed: " << e.what();
            message.fail(std::string("the subscriber of ") + message.channel() +
                         " failed: " + e.what());
        } catch (...) {
            FOUNDATION_LOG(messagingLog(), severity::error)
                << "A subscriber of " << message.channel() << " failed";
            message.fail("the subscriber of " + message.channel() + " failed");
        }
    }
}

}  // namespace connector::messaging
