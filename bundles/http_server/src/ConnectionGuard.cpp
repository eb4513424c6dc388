#include "ConnectionGuard.hpp"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>

namespace connector::http::server {

namespace {

thread_local ConnectionGuard::Watch* currentWatch = nullptr;

// Keeps the watching thread from spinning over busy connections when both times are zero.
constexpr std::chrono::milliseconds minimumPause{1};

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

}  // namespace

ConnectionGuard::ConnectionGuard(std::chrono::milliseconds request, std::chrono::milliseconds idle)
    : request_(request), idle_(idle), thread_([this] { run(); }) {}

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

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket)
    : guard_(guard), previous_(currentWatch) {
    {
        std::unique_lock<std::mutex> lock(guard.mutex_);
        id_ = guard.nextId_++;
        const auto deadline = Clock::now() + guard.request_;
        guard.entries_.emplace(id_, Entry{socket, deadline, false, false});
        guard.wakeFor(deadline, lock);
    }
    currentWatch = this;
}

ConnectionGuard::Watch::~Watch() {
    currentWatch = previous_;
    const std::lock_guard<std::mutex> lock(guard_.mutex_);
    guard_.entries_.erase(id_);
}

void ConnectionGuard::requestArrived() noexcept {
    if (currentWatch) {
        currentWatch->guard_.setBusy(currentWatch->id_, true);
    }
}

void ConnectionGuard::responseWritten() noexcept {
    if (currentWatch) {
        currentWatch->guard_.setBusy(currentWatch->id_, false);
    }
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
    if (it == entries_.end() || it->second.shut) {
        return;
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

void ConnectionGuard::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        ++passes_;
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto& [id, entry] : entries_) {
            if (entry.shut) {
                continue;
            }
            if (entry.busy) {
                // Its next deadline comes no sooner than this once its response is written; a
                // thread that sleeps until then needs no waking for that response.
                next = std::min(next, now + std::max(request_ + idle_, minimumPause));
                continue;
            }
            if (entry.deadline <= now) {
                // The connection's thread still owns the socket: it leaves the map under this
                // lock before closing it, so the descriptor is valid here.
                try {
                    entry.socket.shutdown();
                } catch (const Poco::Exception&) {
                    // Already shut down by the peer or the server.
                }
                entry.shut = true;  // once is enough
                ++expired_;
            } else if (entry.deadline < next) {
                next = entry.deadline;
            }
        }
        wakeAt_ = next;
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
