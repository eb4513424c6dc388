#pragma once

// One listening socket of a profile and the connections behind it, event-driven on
// Boost.Asio and Beast's HTTP/1.1 parser.
//
// Threading: a small pool of I/O threads (ioThreads; 0: the cores, at most 4), each running an
// io_context of its own. The listening socket hands every accepted connection to the next
// context in turn; a connection lives on that one thread from then on, so its steps never run
// concurrently and need no strand. No thread waits for a connection: reads, TLS handshakes and
// writes are asynchronous. Links and handlers whose registration declares kNonBlockingProperty
// run on the I/O thread, as long as every link a request reaches so far is declared so; from
// the first one that is not, the chain (application code that may block) runs on a handler
// pool of minThreads (2, at most maxThreads) to maxThreads (64) threads:
// started as requests need them, and those above minThreads end after threadIdleMs (60 s)
// without work. When every thread is busy and maxQueuedRequests (64) requests wait for one, a
// new request is answered 503 with Retry-After at once, from the I/O thread, without the chain.
//
// The links run on the request's head. A chain that reaches a link choosing a handler (the
// dispatch link) reads the body only once a handler was chosen, with 100 Continue first when the
// client waits for it; a request refused before that is answered without its body being read,
// and the connection is closed after the answer if a body was announced. No handler thread is
// held while a body arrives: the body is read between the links and the handler. A chain
// without such a link gets the body before its links run.
//
// A connection waiting for a request holds no read buffer: it waits for its socket to become
// readable, is read through its thread's buffer and keeps only the bytes not parsed yet. TLS runs
// on the socket itself (tls/TlsStream.hpp), whose record buffers OpenSSL releases while they are
// empty. Files go out by sendfile over plain connections, in 64 KiB writes over TLS.
//
// Limits: at most maxConnections connections are held at once. A connection beyond that takes
// the place of one that may give way (net/ConnectionLimit.hpp): first one whose answer closes it,
// then one not authenticated yet (handshaking, or waiting for a head with no request of it passed
// by the chain), then an authenticated one waiting between requests; never one being served.
// Connections not authenticated have a budget of their own, maxUnauthenticatedConnections (three
// quarters of the whole by default), and never take an authenticated one's place. When none may
// give way, the new connection is closed at once.
// Request heads are capped (line, field count,
// name and value lengths, 32 KiB in all) and answered 400 past the caps; bodies beyond
// maxBodyBytes are answered 413. After a refusal the connection is closed.
//
// Time-outs, one per phase, each closing the connection when it passes:
//   requestTimeoutMs  (30 s)  a request head, TLS handshake included, from the first wait for it
//   keepAliveTimeoutMs (10 s) added to the head's time between requests on a kept-alive one
//   bodyTimeoutMs     (0: as requestTimeoutMs) a body, from when its reading begins
//   writeTimeoutMs    (0: as requestTimeoutMs) each part of a response written
// No deadline runs while the chain has the request.
//
// A handler may take a connection over as a WebSocket session (HttpResponse::webSocket,
// websocket/WebSocketChannel.hpp); the session then runs on the connection's I/O thread.

#include <cstdint>
#include <memory>

#include "chain/ChainRunner.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "net/Settings.hpp"

namespace connector::http::server {

class ProfileListener {
  public:
    // Binds the first free port of the range and starts serving. Throws std::runtime_error
    // naming the address and the ports tried when none can be bound.
    ProfileListener(ListenerConfig config, const ServerSettings& settings,
                    std::shared_ptr<FilterSource> filters);
    // Stops accepting, closes open connections and waits for the server's threads; a handler
    // that runs is waited for.
    ~ProfileListener();
    ProfileListener(const ProfileListener&) = delete;
    // Whether the calling thread is an I/O thread of some listener: work there must never block.
    static bool onIoThread() noexcept;
    ProfileListener& operator=(const ProfileListener&) = delete;

    std::uint16_t port() const noexcept;
    // Connections open now, WebSocket sessions apart.
    std::uint64_t connectionCount() const noexcept;
    // WebSocket sessions open now.
    std::size_t webSocketCount() const;
    // Connections closed for not sending their request in time, so far.
    std::uint64_t expiredConnections() const;
    // Connections closed while waiting for a request head, to make room for a new one.
    std::uint64_t evictedConnections() const;
    // Connections holding bytes read from their client that are not parsed yet.
    std::uint64_t readBuffersHeld() const;
    // Threads of the handler pool running a request's chain now.
    int threadsInUse() const;
    const ListenerConfig& config() const noexcept;
    // Adds the listener's connections, answers, refusals and handler pool to `into`.
    void addDiagnostics(ProfileDiagnostics& into) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace connector::http::server
