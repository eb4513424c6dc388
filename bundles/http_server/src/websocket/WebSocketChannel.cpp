#include "websocket/WebSocketChannel.hpp"

#include <exception>

#include "common/Logging.hpp"

namespace connector::http::server {

namespace {

using foundation::core::sync::LockGuard;
using foundation::core::sync::UniqueLock;

std::atomic<std::uint64_t> nextChannelId{1};

// What handlers hold: it outlives the channel without keeping the connection open.
class SessionHandle : public WebSocketSession {
  public:
    SessionHandle(std::uint64_t id, std::weak_ptr<WebSocketChannelBase> channel)
        : id_(id), channel_(std::move(channel)) {}
    std::uint64_t id() const noexcept override { return id_; }
    bool send(std::string text) override {
        const auto channel = channel_.lock();
        return channel && channel->enqueue(std::move(text));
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

std::size_t WebSocketRegistry::count() const {
    LockGuard lock(mutex_);
    return open_.size();
}

void WebSocketRegistry::closeAll(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<WebSocketChannelBase>> channels;
    {
        LockGuard lock(mutex_);
        stopping_ = true;
        for (const auto& [id, weak] : open_) {
            if (auto channel = weak.lock()) {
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
      post_(std::move(post)) {}

WebSocketChannelBase::~WebSocketChannelBase() {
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
    if (!isUtf8(text)) {
        return false;
    }
    std::string frame = serverFrame(Opcode::text, text);
    bool overflow = false;
    bool kick = false;
    {
        LockGuard lock(queueMutex_);
        if (closing_) {
            return false;
        }
        const auto& limits = upgrade_->limits;
        if (messages_ + 1 > limits.maxQueuedMessages ||
            bytes_ + frame.size() > limits.maxQueuedBytes) {
            overflow = true;
            closing_ = true;
        } else {
            bytes_ += frame.size();
            ++messages_;
            queue_.push_back(std::move(frame));
            kick = !kicked_;
            kicked_ = true;
        }
    }
    if (overflow) {
        FOUNDATION_LOG(serverLog(), severity::notice)
            << "WebSocket session " << id_
            << " does not keep up with its messages; closing it (1008)";
        boost::asio::post(executor_, [self = shared_from_this()] {
            self->closeWith(close_code::policy, false, true);
        });
        return false;
    }
    if (kick) {
        boost::asio::post(executor_, [self = shared_from_this()] { self->kick(); });
    }
    return true;
}

void WebSocketChannelBase::requestClose(std::uint16_t code) {
    if (code != close_code::normal && code != close_code::goingAway &&
        (code < 3000 || code > 4999)) {
        code = close_code::normal;
    }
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

std::vector<std::string> WebSocketChannelBase::takeQueued() {
    LockGuard lock(queueMutex_);
    kicked_ = false;
    std::vector<std::string> taken(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
    queue_.clear();
    return taken;
}

void WebSocketChannelBase::written(std::size_t messages, std::size_t bytes) {
    LockGuard lock(queueMutex_);
    messages_ -= std::min(messages, messages_);
    bytes_ -= std::min(bytes, bytes_);
}

void WebSocketChannelBase::stopSending() {
    LockGuard lock(queueMutex_);
    closing_ = true;
    for (const auto& frame : queue_) {
        bytes_ -= std::min(frame.size(), bytes_);
    }
    messages_ -= std::min(queue_.size(), messages_);
    queue_.clear();
}

void WebSocketChannelBase::refuseMore() {
    LockGuard lock(queueMutex_);
    closing_ = true;
}

void WebSocketChannelBase::deliverOpen() {
    handle_ = std::make_shared<SessionHandle>(id_, weak_from_this());
    call(
        [this] {
            opened_.store(true);
            upgrade_->handler->onOpen(handle_);
        },
        false);
}

bool WebSocketChannelBase::deliverText(std::string text) {
    call([this, text = std::move(text)] { upgrade_->handler->onText(handle_, text); }, true);
    LockGuard lock(callMutex_);
    return pendingTexts_ < kMaxPendingMessages;
}

void WebSocketChannelBase::deliverClose(std::uint16_t code) {
    closeCode_.store(code);
    call(
        [this, code] {
            if (opened_.load() && !closeDelivered_.exchange(true)) {
                upgrade_->handler->onClose(handle_, code);
            }
        },
        false);
}

void WebSocketChannelBase::call(std::function<void()> job, bool text) {
    bool start = false;
    {
        LockGuard lock(callMutex_);
        calls_.emplace_back(std::move(job), text);
        if (text) {
            ++pendingTexts_;
        }
        start = !running_;
        running_ = true;
    }
    if (start && !post_([self = shared_from_this()] { self->drain(); })) {
        {
            LockGuard lock(callMutex_);
            running_ = false;
            calls_.clear();
            pendingTexts_ = 0;
        }
        FOUNDATION_LOG(serverLog(), severity::notice)
            << "The handler threads are full; closing WebSocket session " << id_ << " (1013)";
        boost::asio::post(executor_, [self = shared_from_this()] {
            self->closeWith(close_code::tryAgainLater, false, true);
        });
    }
}

void WebSocketChannelBase::drain() {
    while (true) {
        std::pair<std::function<void()>, bool> next;
        {
            LockGuard lock(callMutex_);
            if (calls_.empty()) {
                running_ = false;
                return;
            }
            next = std::move(calls_.front());
            calls_.pop_front();
        }
        try {
            next.first();
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "A WebSocket handler failed in session " << id_ << ": " << e.what();
        } catch (...) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "A WebSocket handler failed in session " << id_;
        }
        if (next.second) {
            bool resume = false;
            {
                LockGuard lock(callMutex_);
                --pendingTexts_;
                resume = pendingTexts_ + 1 == kMaxPendingMessages;
            }
            if (resume) {
                boost::asio::post(executor_, [self = shared_from_this()] { self->resume(); });
            }
        }
    }
}

}  // namespace connector::http::server
