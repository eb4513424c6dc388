#pragma once

// Closes connections whose request does not arrive in time. Poco's socket time-out bounds each
// read, not the request: a client that sends a byte now and then (slow loris) would hold a
// server thread for ever. The guard gives each connection a deadline for the request head and
// body, lifts it while the chain runs and the response is written, and sets it again for the
// next request on the connection; a connection past its deadline has its socket shut down,
// which ends the blocked read.
//
// A deadline alone lets many silent clients take every thread for its whole length. So when a
// connection waits in the accept queue because every thread is taken, the guard closes the
// connection that has waited longest for a request head (never one whose request has begun),
// and the queued one gets that thread. A normal client sends its head at once and is served.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace connector::http::server {

class ConnectionGuard {
  public:
    using Clock = std::chrono::steady_clock;

    // `request`: time for a request to arrive; `idle`: extra time allowed between requests on a
    // kept-alive connection; `threads`: the server's threads (0: none is ever given up for a
    // queued connection); `queued`: connections that may wait for a thread (0: no bound here).
    ConnectionGuard(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                    int threads = 0, int queued = 0);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // The calling thread's connection: its request head has arrived / its request has arrived /
    // its response is written.
    static void headArrived() noexcept;
    static void requestArrived() noexcept;
    static void responseWritten() noexcept;

    // Ends every watched connection, and every one taken up from now on, by shutting its TCP
    // connection down; their threads then finish. For a listener that stops.
    void abortAll() noexcept;

    // Connections shut down for missing their deadline, so far.
    std::uint64_t expired() const;
    // Connections closed while waiting for a request head, to give a queued one their thread.
    std::uint64_t evicted() const;
    // Times the watching thread has looked at the connections, so far.
    std::uint64_t passes() const;

    // Counts connections accepted and not yet taken up by a thread, and makes room for them.
    // Refuses a connection (false) when `queued` already wait.
    bool accepted() noexcept;
    // Calls accepted() for each connection the server takes from its listening socket.
    Poco::Net::TCPServerConnectionFilter::Ptr connectionFilter();

    // Makes Poco's HTTP connections that this guard watches.
    Poco::Net::TCPServerConnectionFactory::Ptr connectionFactory(
        Poco::Net::HTTPServerParams::Ptr params,
        Poco::Net::HTTPRequestHandlerFactory::Ptr handlers);

    // Watches one connection while it lives, on the thread that serves it.
    class Watch {
      public:
        Watch(ConnectionGuard& guard, const Poco::Net::StreamSocket& socket);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        ConnectionGuard& guard_;
        std::uint64_t id_;
        Watch* previous_;
        friend class ConnectionGuard;
    };

  private:
    struct Entry {
        Poco::Net::StreamSocket socket;
        Clock::time_point deadline;
        bool busy = false;
        // Waiting for a request head since `since`: may be given up for a queued connection.
        bool waitingForHead = true;
        Clock::time_point since;
        bool cutOff = false;
    };
    void setBusy(std::uint64_t id, bool busy);
    void setWaitingForHead(std::uint64_t id, bool waiting);
    // Called with the mutex held: closes as many connections waiting for a head as queued
    // connections lack a thread, longest waiting first; never the connection `spared`.
    void makeRoom(std::uint64_t spared = 0) noexcept;
    static void cut(Entry& entry) noexcept;
    // Called with the mutex held, after `deadline` was set: the watching thread is woken only
    // when it would otherwise sleep past it, not for every request.
    void wakeFor(Clock::time_point deadline, std::unique_lock<std::mutex>& lock);
    void run();

    const std::chrono::milliseconds request_;
    const std::chrono::milliseconds idle_;
    const int threads_;
    const int queued_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    std::uint64_t expired_ = 0;
    std::uint64_t evicted_ = 0;
    std::uint64_t pending_ = 0;  // accepted, not yet taken up by a thread
    std::uint64_t passes_ = 0;
    // When the watching thread wakes next by itself (max: only when told).
    Clock::time_point wakeAt_ = Clock::time_point::max();
    bool stopping_ = false;
    bool aborting_ = false;
    bool watching_ = false;  // the thread has made its first pass
    std::condition_variable parked_;
    std::thread thread_;
};

}  // namespace connector::http::server
