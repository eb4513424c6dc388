/*
 * Keeps the parts of a WebSocket session that do not depend on its stream, and the state that
 * sessions share. A frame sent from any thread is checked, counted against the session's caps and
 * the process's budget, and queued; one posted kick then has the executor write it. Calls to the
 * handler travel the other way: the executor queues them, and a single drain job per session runs
 * them in order on the handler threads. The registry refuses sessions past its cap and waits for
 * their closes at a stop. Closing work is posted to the session's executor, which owns the
 * stream's state.
 */
#include "websocket/WebSocketChannel.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <utility>

#include "common/AccessLog.hpp"
#include "common/Logging.hpp"

namespace connector::http::server {

namespace {

using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;

// Ids start at 1 and are only ever counted up. Relaxed ordering is enough where one is taken,
// since it has to be unique and orders nothing else.
std::atomic<std::uint64_t> nextChannelId{1};

// The sessions of the process and the bytes their queues hold together. Lock order: the
// budget's mutex, then a session's queue mutex; a session never takes the budget's mutex while
// it holds its own.
struct Budget {
    foundation::core::sync::Mutex mutex;
    // Plain pointers, which do not keep a session alive: the constructor inserts each and the
    // destructor erases it under the mutex, so whoever holds the mutex can still reach every
    // session listed.
    std::set<WebSocketChannelBase*> sessions FOUNDATION_GUARDED_BY(mutex);
    // Atomic, so that place() can take bytes while it holds a queue mutex without touching the
    // budget's mutex, which would break the lock order.
    std::atomic<std::size_t> total{0};
    std::atomic<std::size_t> peak{0};

    // Adds `bytes` when they fit in `bound`.
    bool take(std::size_t bytes, std::size_t bound) noexcept {
        std::size_t now = total.load();
        do {
            // The first test keeps the subtraction from wrapping. With a bound of 100 and 70 in
            // use, 30 bytes fit (70 > 70 is false) and 31 do not (70 > 69).
            if (bytes > bound || now > bound - bytes) {
                return false;
            }
        } while (!total.compare_exchange_weak(now, now + bytes));
        // After the exchange `now` still holds the total from before it, so now + bytes is the
        // total this call reached. The loop ends once the peak is at least that, whichever thread
        // stored it.
        std::size_t high = peak.load();
        while (now + bytes > high && !peak.compare_exchange_weak(high, now + bytes)) {
        }
        return true;
    }
    void give(std::size_t bytes) noexcept { total.fetch_sub(bytes); }
};

// Never destroyed: sessions may end while the process exits.
Budget& budget() {
    static auto* instance = new Budget;
    return *instance;
}

// What handlers hold: it outlives the channel without keeping the connection open.
class SessionHandle : public WebSocketSession {
  public:
    SessionHandle(std::uint64_t id, std::weak_ptr<WebSocketChannelBase> channel)
        : id_(id), channel_(std::move(channel)) {}
    std::uint64_t id() const noexcept override { return id_; }
    bool send(std::string text) override {
        // The locked pointer keeps the channel alive for the length of the call. Once the channel
        // is gone, sends return false and a close does nothing.
        const auto channel = channel_.lock();
        return channel && channel->enqueue(std::move(text));
    }
    bool sendShared(const std::shared_ptr<const std::string>& text) override {
        const auto channel = channel_.lock();
        return channel && channel->enqueueShared(text);
    }
    void close(std::uint16_t code) override {
        if (const auto channel = channel_.lock()) {
            channel->requestClose(code);
        }
    }

  private:
    const std::uint64_t id_;
    const std::weak_ptr<WebSocketChannelBase> channel_;
};

}  // namespace

std::size_t webSocketQueuedBytes() noexcept {
    return budget().total.load();
}

std::size_t webSocketQueuedBytesPeak() noexcept {
    return budget().peak.load();
}

void resetWebSocketQueuedBytesPeak() noexcept {
    // Restarts from the present total rather than zero, because bytes still queued belong to the
    // new period too.
    budget().peak.store(budget().total.load());
}

bool WebSocketRegistry::add(std::uint64_t id,
                            const std::shared_ptr<WebSocketChannelBase>& channel) {
    LockGuard lock(mutex_);
    if (stopping_ || open_.size() >= cap_) {
        return false;
    }
    open_.emplace(id, channel);
    return true;
}

void WebSocketRegistry::remove(std::uint64_t id) {
    {
        // A session that ended counts as settled, so closeAll() does not wait for a close it can
        // no longer send. Both end() and the destructor come here; erasing an id a second time
        // changes nothing.
        LockGuard lock(mutex_);
        open_.erase(id);
        awaited_.erase(id);
    }
    changed_.notify_all();
}

void WebSocketRegistry::settled(std::uint64_t id) {
    {
        LockGuard lock(mutex_);
        awaited_.erase(id);
    }
    changed_.notify_all();
}

void WebSocketRegistry::opened(std::uint64_t id, const std::string& subprotocol) const {
    if (accessLog_) {
        writeWebSocketOpened(profile_, id, subprotocol);
    }
}

void WebSocketRegistry::closed(std::uint64_t id, std::uint16_t code) const {
    if (accessLog_) {
        writeWebSocketClosed(profile_, id, code);
    }
}

std::size_t WebSocketRegistry::count() const {
    LockGuard lock(mutex_);
    return open_.size();
}

void WebSocketRegistry::closeAll(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<WebSocketChannelBase>> channels;
    {
        LockGuard lock(mutex_);
        // Set under the same lock as the walk over open_: a session is either added before and
        // found here, or add() sees the flag and refuses it.
        stopping_ = true;
        for (const auto& [id, weak] : open_) {
            if (auto channel = weak.lock()) {
                // Must come before goAway(): a session that settled before it was entered here
                // would be waited for until the deadline.
                awaited_.emplace(id, true);
                channels.push_back(std::move(channel));
            }
        }
    }
    for (const auto& channel : channels) {
        channel->goAway();
    }
    // The channels are let go before the wait: the last reference may end one, which settles.
    channels.clear();
    // One deadline for all sessions together, not one for each. The loop below looks at awaited_
    // again after every wake-up, since each session that settles or ends notifies.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    UniqueLock lock(mutex_);
    while (!awaited_.empty()) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

WebSocketChannelBase::WebSocketChannelBase(std::shared_ptr<const WebSocketUpgrade> upgrade,
                                           PoolPost post, WebSocketRegistry& registry,
                                           boost::asio::any_io_executor executor)
    : upgrade_(std::move(upgrade)),
      registry_(registry),
      executor_(std::move(executor)),
      id_(nextChannelId.fetch_add(1, std::memory_order_relaxed)),
      post_(std::move(post)) {
    LockGuard lock(budget().mutex);
    // The session is listed before any shared_ptr owns it. Until one does, makeRoom() cannot lock
    // its weak pointer and passes it over.
    budget().sessions.insert(this);
}

WebSocketChannelBase::~WebSocketChannelBase() {
    {
        LockGuard lock(budget().mutex);
        budget().sessions.erase(this);
    }
    {
        LockGuard lock(queueMutex_);
        // Frames still queued or in flight go with the session, so their bytes must return to the
        // budget, or the process's total would stay too high for good.
        budget().give(bytes_);
        bytes_ = 0;
    }
    // A session that the stop of the pool left without its last call still gets it here.
    if (opened_.load() && !closeDelivered_.exchange(true)) {
        try {
            upgrade_->handler->onClose(handle_, closeCode_.load());
        } catch (...) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "A WebSocket handler failed on the close of session " << id_;
        }
    }
    registry_.remove(id_);
}

bool WebSocketChannelBase::enqueue(std::string text) {
    return enqueueShared(std::make_shared<const std::string>(std::move(text)));
}

bool WebSocketChannelBase::enqueueShared(const std::shared_ptr<const std::string>& text) {
    // Null or malformed text is refused before anything is counted, and the session stays open.
    if (!text || !isUtf8(*text)) {
        return false;
    }
    return push(QueuedFrame{frameHeader(Opcode::text, text->size()), text}, false);
}

bool WebSocketChannelBase::enqueueControl(std::string frame) {
    return push(QueuedFrame{std::move(frame), nullptr}, true);
}

// Makes one attempt under the queue's lock. The frame is moved from only when it is queued, so
// after noRoom push() can offer the same frame again.
WebSocketChannelBase::Placed WebSocketChannelBase::place(QueuedFrame& frame, bool control) {
    const auto& limits = upgrade_->limits;
    const std::size_t size = frame.size();
    LockGuard lock(queueMutex_);
    if (closing_) {
        return Placed::closing;
    }
    // Both counts include frames being written. With a cap of 3 messages and 3 counted, the next
    // gives 4 > 3 and overflows; setting closing_ here makes later senders see a closing session.
    if (messages_ + 1 > limits.maxQueuedMessages || bytes_ + size > limits.maxQueuedBytes) {
        closing_ = true;
        return Placed::overflow;
    }
    if (!budget().take(size, limits.maxTotalQueuedBytes)) {
        return Placed::noRoom;
    }
    bytes_ += size;
    ++messages_;
    (control ? control_ : queue_).push_back(std::move(frame));
    // One kick covers all frames placed until takeQueued() clears the flag: of three quick sends,
    // the first posts the kick and the other two just join the queue.
    if (kicked_) {
        return Placed::queued;
    }
    kicked_ = true;
    return Placed::kicked;
}

bool WebSocketChannelBase::push(QueuedFrame frame, bool control) {
    const std::size_t size = frame.size();
    Placed placed = place(frame, control);
    if (placed == Placed::noRoom) {
        // Without this session's lock: it may be among the slowest itself.
        makeRoom(size, upgrade_->limits.maxTotalQueuedBytes);
        // Room that was made is not reserved, and other threads may have used it by now, so this
        // second attempt decides rather than the result of makeRoom().
        placed = place(frame, control);
        if (placed == Placed::noRoom) {
            refuseMore();
            placed = Placed::overflow;
        }
    }
    switch (placed) {
        case Placed::kicked:
            // Senders may be on any thread, while writing belongs to the executor. True therefore
            // means queued, not sent.
            boost::asio::post(executor_, [self = shared_from_this()] { self->kick(); });
            return true;
        case Placed::queued:
            return true;
        case Placed::overflow:
            overflowed(control ? "its pongs" : "its messages");
            return false;
        case Placed::closing:
        case Placed::noRoom:
            break;
    }
    return false;
}

bool WebSocketChannelBase::makeRoom(std::size_t need, std::size_t bound) {
    auto& all = budget();
    // Released after the lock: the last reference may destroy a session, which takes it.
    std::vector<std::pair<std::size_t, std::shared_ptr<WebSocketChannelBase>>> slowest;
    {
        LockGuard lock(all.mutex);
        for (auto* session : all.sessions) {
            // A session being destroyed has no owner left and is skipped.
            if (auto owner = session->weak_from_this().lock()) {
                // Takes the session's queue mutex inside the budget's, as the lock order asks. The
                // owner is moved from only inside emplace_back, after both arguments are
                // evaluated, so queuedBytes() still has its object.
                slowest.emplace_back(owner->queuedBytes(), std::move(owner));
            }
        }
    }
    std::sort(slowest.begin(), slowest.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // With a bound of 100, a total of 90 and 30 needed, the total must fall to 70. Shedding a
    // session with 60 queued leaves 30, and the rest are spared. Bytes being written stay counted,
    // so a session may free less than its listed size and the next one is then shed too.
    for (const auto& [bytes, session] : slowest) {
        if (need <= bound && all.total.load() <= bound - need) {
            return true;
        }
        if (bytes != 0) {
            session->shed();
        }
    }
    return need <= bound && all.total.load() <= bound - need;
}

bool WebSocketChannelBase::shed() {
    {
        LockGuard lock(queueMutex_);
        if (closing_) {
            return false;
        }
    }
    // Done on the caller's thread rather than in the posted close, because makeRoom() reads the
    // total again right after this returns.
    stopSending();
    FOUNDATION_LOG(serverLog(), severity::notice)
        << "WebSocket session " << id_
        << " is the furthest behind while the sessions' queues are full; closing it (1008)";
    boost::asio::post(executor_, [self = shared_from_this()] {
        self->closeWith(close_code::policy, false, true);
    });
    return true;
}

void WebSocketChannelBase::overflowed(const char* what) {
    FOUNDATION_LOG(serverLog(), severity::notice)
        << "WebSocket session " << id_ << " does not keep up with " << what
        << "; closing it (1008)";
    boost::asio::post(executor_, [self = shared_from_this()] {
        self->closeWith(close_code::policy, false, true);
    });
}

void WebSocketChannelBase::requestClose(std::uint16_t code) {
    // Only these two codes and 3000 to 4999 are passed on: 4000 stays as it is, while 2999 turns
    // into the normal code.
    if (code != close_code::normal && code != close_code::goingAway &&
        (code < 3000 || code > 4999)) {
        code = close_code::normal;
    }
    // Takes effect at once, so a send after this returns false even before the posted close has
    // run. Messages queued earlier still go out ahead of the close frame.
    refuseMore();
    boost::asio::post(executor_,
                      [self = shared_from_this(), code] { self->closeWith(code, false, false); });
}

void WebSocketChannelBase::goAway() {
    boost::asio::post(executor_, [self = shared_from_this()] {
        self->closeWith(close_code::goingAway, true, true);
    });
}

std::size_t WebSocketChannelBase::queuedBytes() const {
    LockGuard lock(queueMutex_);
    return bytes_;
}

std::vector<QueuedFrame> WebSocketChannelBase::takeQueued() {
    LockGuard lock(queueMutex_);
    // Cleared under the same lock that empties the queues, so a frame placed afterwards posts a
    // new kick. The counts stay as they are until written() reports the frames.
    kicked_ = false;
    std::vector<QueuedFrame> taken;
    taken.reserve(control_.size() + queue_.size());
    for (auto* from : {&control_, &queue_}) {
        std::move(from->begin(), from->end(), std::back_inserter(taken));
        from->clear();
    }
    return taken;
}

void WebSocketChannelBase::written(std::size_t messages, std::size_t bytes) {
    LockGuard lock(queueMutex_);
    messages_ -= std::min(messages, messages_);
    // The budget gets back exactly what is taken off bytes_, which keeps the two in step and stops
    // either from wrapping.
    const std::size_t released = std::min(bytes, bytes_);
    bytes_ -= released;
    budget().give(released);
}

void WebSocketChannelBase::stopSending() {
    LockGuard lock(queueMutex_);
    closing_ = true;
    // Counts only frames still in the queues. If 2 of 5 messages are being written, those 2 and
    // their bytes stay counted until written(). A second call finds the queues empty and releases
    // nothing.
    std::size_t released = 0;
    for (auto* from : {&control_, &queue_}) {
        for (const auto& frame : *from) {
            released += frame.size();
        }
        messages_ -= std::min(from->size(), messages_);
        from->clear();
    }
    released = std::min(released, bytes_);
    bytes_ -= released;
    budget().give(released);
}

void WebSocketChannelBase::refuseMore() {
    LockGuard lock(queueMutex_);
    closing_ = true;
}

void WebSocketChannelBase::deliverOpen() {
    registry_.opened(id_, upgrade_->subprotocol);
    // Made here and not in the constructor, where weak_from_this() would still be empty.
    handle_ = std::make_shared<SessionHandle>(id_, weak_from_this());
    call(
        [this] {
            // Set inside the job and before onOpen: if the pool refuses the job, no onClose
            // follows, but if onOpen throws, the session still gets one.
            opened_.store(true);
            upgrade_->handler->onOpen(handle_);
        },
        false);
}

bool WebSocketChannelBase::deliverText(std::string text) {
    // The message may overtake nothing: it runs here only when no earlier call waits or runs. It
    // never counts as pending, so reading goes on.
    if (!upgrade_->nonBlocking && idle() && asksInline(text)) {
        runGuarded([&] { upgrade_->handler->onText(handle_, text); });
        return true;
    }
    call([this, text = std::move(text)] { upgrade_->handler->onText(handle_, text); }, true);
    LockGuard lock(callMutex_);
    // A message counts until its handler has returned. The 16th pending one gives false, and the
    // channel then pauses reading.
    return pendingTexts_ < kMaxPendingMessages;
}

void WebSocketChannelBase::deliverClose(std::uint16_t code) {
    registry_.closed(id_, code);
    // Stored before the call, so that the destructor reports the same code if the pool drops the
    // job.
    closeCode_.store(code);
    call(
        [this, code] {
            if (opened_.load() && !closeDelivered_.exchange(true)) {
                upgrade_->handler->onClose(handle_, code);
            }
        },
        false);
}

bool WebSocketChannelBase::idle() {
    LockGuard lock(callMutex_);
    // Enough without looking at calls_: drain() clears the flag only when it finds the queue
    // empty, under this same mutex.
    return !running_;
}

bool WebSocketChannelBase::asksInline(const std::string& text) {
    try {
        return upgrade_->handler->runsInline(handle_, text);
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A WebSocket handler failed to place a message of session " << id_ << ": "
            << e.what();
    } catch (...) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A WebSocket handler failed to place a message of session " << id_;
    }
    return false;  // the handler threads are the safe place for it
}

// Keeps a handler's exception from leaving drain() or the executor, so the session's later calls
// still run.
void WebSocketChannelBase::runGuarded(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A WebSocket handler failed in session " << id_ << ": " << e.what();
    } catch (...) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "A WebSocket handler failed in session " << id_;
    }
}

void WebSocketChannelBase::call(std::function<void()> job, bool text) {
    // Every call comes from the session's executor, so running it here keeps them serial and
    // in order; nothing waits for the handler, so reading never pauses.
    if (upgrade_->nonBlocking) {
        runGuarded(job);
        return;
    }
    bool start = false;
    {
        LockGuard lock(callMutex_);
        calls_.emplace_back(std::move(job), text);
        if (text) {
            ++pendingTexts_;
        }
        // Only the call that finds no drain job starts one; later calls are picked up by the job
        // already running. This is what keeps the handler to one call at a time.
        start = !running_;
        running_ = true;
    }
    // The job holds a reference to the session, which also keeps the bare `this` in the queued
    // calls valid until they have run.
    if (start && !post_([self = shared_from_this()] { self->drain(); })) {
        {
            LockGuard lock(callMutex_);
            running_ = false;
            calls_.clear();
            pendingTexts_ = 0;
        }
        FOUNDATION_LOG(serverLog(), severity::notice)
            << "The handler threads are full; closing WebSocket session " << id_ << " (1013)";
        // Posted although this is the executor already: call() may be running inside the channel's
        // processing of received bytes, and the close must come after that step, not within it.
        boost::asio::post(executor_, [self = shared_from_this()] {
            self->closeWith(close_code::tryAgainLater, false, true);
        });
    }
}

void WebSocketChannelBase::drain() {
    while (true) {
        std::pair<std::function<void()>, bool> next;
        {
            // Finding the queue empty and clearing running_ must be one step. Between the two,
            // call() could add a job, see the flag still set and start nothing, leaving that job
            // stuck.
            LockGuard lock(callMutex_);
            if (calls_.empty()) {
                running_ = false;
                return;
            }
            next = std::move(calls_.front());
            calls_.pop_front();
        }
        // Runs without the lock, so the executor can queue more calls while the handler works.
        runGuarded(next.first);
        if (next.second) {
            bool resume = false;
            {
                LockGuard lock(callMutex_);
                --pendingTexts_;
                // True only on the step from 16 to 15, the point where reading had paused, so
                // falling further from 15 to 14 posts nothing. The resume is posted, so it runs
                // after the executor has set its paused flag; if reading was not paused, it does
                // nothing.
                resume = pendingTexts_ + 1 == kMaxPendingMessages;
            }
            if (resume) {
                boost::asio::post(executor_, [self = shared_from_this()] { self->resume(); });
            }
        }
    }
}

}  // namespace connector::http::server
