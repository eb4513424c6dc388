#include "ConnectionGuard.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>

namespace connector::http::server {

namespace {

thread_local ConnectionGuard::Watch* currentWatch = nullptr;

class GuardedConnection : public Poco::Net::HTTPServerConnection {
  public:
    GuardedConnection(const Poco::Net::StreamSocket& socket,
                      Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard)
        : HTTPServerConnection(socket, params, handlers), guard_(guard) {}

    void run() override {
        ConnectionGuard::Watch watch(guard_, socket());
        HTTPServerConnection::run();
    }

  private:
    ConnectionGuard& guard_;
};

class GuardedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
  public:
    GuardedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                             Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             ConnectionGuard& guard)
        : params_(std::move(params)), handlers_(std::move(handlers)), guard_(guard) {}

    Poco::Net::TCPServerConnection* createConnection(
        const Poco::Net::StreamSocket& socket) override {
        return new GuardedConnection(socket, params_, handlers_, guard_);
    }

  private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    ConnectionGuard& guard_;
};

class AcceptFilter : public Poco::Net::TCPServerConnectionFilter {
  public:
    explicit AcceptFilter(ConnectionGuard& guard) : guard_(guard) {}
    bool accept(const Poco::Net::StreamSocket&) override { return guard_.accepted(); }

  private:
    ConnectionGuard& guard_;
};

}  // namespace

ConnectionGuard::ConnectionGuard(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                                 int threads, int queued)
    : request_(request),
      idle_(idle),
      threads_(std::max(0, threads)),
      queued_(std::max(0, queued)),
      thread_([this] { run(); }) {
    // Returns once the watching thread waits, so that what wakes it later is only what the
    // connections do.
    std::unique_lock<std::mutex> lock(mutex_);
    parked_.wait(lock, [this] { return watching_; });
}

ConnectionGuard::~ConnectionGuard() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

Poco::Net::TCPServerConnectionFactory::Ptr ConnectionGuard::connectionFactory(
    Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers) {
    return new GuardedConnectionFactory(std::move(params), std::move(handlers), *this);
}

Poco::Net::TCPServerConnectionFilter::Ptr ConnectionGuard::connectionFilter() {
    return new AcceptFilter(*this);
}

bool ConnectionGuard::accepted() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The server's own queue is never fuller than this count, so it never refuses one counted.
    if (queued_ > 0 && pending_ >= static_cast<std::uint64_t>(queued_)) {
        return false;
    }
    ++pending_;
    makeRoom();
    return true;
}

void ConnectionGuard::makeRoom(std::uint64_t spared) noexcept {
    if (threads_ == 0 || pending_ == 0) {
        return;
    }
    // A connection cut off still holds its thread, but only until its read ends.
    const auto live = static_cast<std::uint64_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.cutOff; }));
    const auto threads = static_cast<std::uint64_t>(threads_);
    const std::uint64_t idle = live < threads ? threads - live : 0;
    for (std::uint64_t lacking = pending_ > idle ? pending_ - idle : 0; lacking > 0; --lacking) {
        Entry* oldest = nullptr;
        for (auto& [id, entry] : entries_) {
            if (id != spared && entry.waitingForHead && !entry.cutOff &&
                (oldest == nullptr || entry.since < oldest->since)) {
                oldest = &entry;
            }
        }
        if (oldest == nullptr) {
            return;  // every thread serves a request; the queued ones wait for the first to end
        }
        cut(*oldest);
        oldest->cutOff = true;
        oldest->busy = true;  // no deadline to watch any more
        ++evicted_;
    }
}

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket)
    : guard_(guard), previous_(currentWatch) {
    {
        std::unique_lock<std::mutex> lock(guard.mutex_);
        id_ = guard.nextId_++;
        if (guard.pending_ > 0) {
            --guard.pending_;
        }
        const auto now = Clock::now();
        const auto deadline = now + guard.request_;
        const auto entry =
            guard.entries_.emplace(id_, Entry{socket, deadline, false, true, now, false}).first;
        if (guard.aborting_) {
            guard.cut(entry->second);  // a connection taken up while the listener stops
        }
        // A connection taken up may be what the ones still queued need; it is not given up
        // itself before it could read its head.
        guard.makeRoom(id_);
        guard.wakeFor(deadline, lock);
    }
    currentWatch = this;
}

ConnectionGuard::Watch::~Watch() {
    currentWatch = previous_;
    const std::lock_guard<std::mutex> lock(guard_.mutex_);
    guard_.entries_.erase(id_);
}

void ConnectionGuard::headArrived() noexcept {
    if (currentWatch) {
        currentWatch->guard_.setWaitingForHead(currentWatch->id_, false);
    }
}

void ConnectionGuard::requestArrived() noexcept {
    if (currentWatch) {
        currentWatch->guard_.setWaitingForHead(currentWatch->id_, false);
        currentWatch->guard_.setBusy(currentWatch->id_, true);
    }
}

void ConnectionGuard::responseWritten() noexcept {
    if (currentWatch) {
        currentWatch->guard_.setBusy(currentWatch->id_, false);
        currentWatch->guard_.setWaitingForHead(currentWatch->id_, true);
    }
}

void ConnectionGuard::setWaitingForHead(std::uint64_t id, bool waiting) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.cutOff) {
        return;
    }
    it->second.waitingForHead = waiting;
    if (waiting) {
        // A kept-alive connection waits for its next head from now on; a connection still
        // queued may need its thread.
        it->second.since = Clock::now();
        makeRoom();
    }
}

std::uint64_t ConnectionGuard::evicted() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return evicted_;
}

std::uint64_t ConnectionGuard::expired() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
}

std::uint64_t ConnectionGuard::passes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

void ConnectionGuard::setBusy(std::uint64_t id, bool busy) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.cutOff) {
        return;  // a connection cut off ends with its next read or write
    }
    it->second.busy = busy;
    it->second.deadline = Clock::now() + request_ + idle_;
    // A busy connection needs no watching; an idle one only once its deadline comes.
    if (!busy) {
        wakeFor(it->second.deadline, lock);
    }
}

void ConnectionGuard::wakeFor(Clock::time_point deadline, std::unique_lock<std::mutex>& lock) {
    if (deadline >= wakeAt_) {
        return;
    }
    wakeAt_ = deadline;
    lock.unlock();
    changed_.notify_all();
}

void ConnectionGuard::cut(Entry& entry) noexcept {
    // Only the TCP connection is shut down, never the TLS session: that belongs to the
    // connection's own thread (an SSL_shutdown from here would race with its reads, and fails
    // before any handshake). The blocked read then ends in that thread. The connection's thread
    // still owns the descriptor: it leaves the map under this lock before closing it.
    ::shutdown(entry.socket.impl()->sockfd(), SHUT_RDWR);
}

void ConnectionGuard::abortAll() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    aborting_ = true;
    for (auto& [id, entry] : entries_) {
        cut(entry);
    }
}

void ConnectionGuard::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        ++passes_;
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        // A busy connection gets a deadline no earlier than this once its response is
        // written; waking by then means that writing it never needs to wake this thread.
        const auto soonestAfterBusy = now + request_ + idle_;
        for (auto& [id, entry] : entries_) {
            if (entry.busy) {
                next = std::min(next, soonestAfterBusy);
                continue;
            }
            if (entry.deadline <= now) {
                cut(entry);
                entry.busy = true;  // once is enough
                entry.cutOff = true;
                ++expired_;
            } else if (entry.deadline < next) {
                next = entry.deadline;
            }
        }
        wakeAt_ = next;
        if (!watching_) {
            watching_ = true;
            parked_.notify_all();
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
        // Whoever changes the connections from now on wakes this thread if it needs to.
        wakeAt_ = Clock::time_point::min();
    }
}

}  // namespace connector::http::server
