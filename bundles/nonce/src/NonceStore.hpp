#pragma once

// Nonces issued for URLs and the browser sessions that redeeming one opens.
//
// A nonce is valid once, until it expires. A session ends when it has been idle for its idle
// time-out, and at the latest its lifetime after its opening: another process on this host can
// replay a session cookie it has seen, and those two bound how long that works. Both tables are
// bounded: when one is full, expired entries go first, then the entry closest to its expiry, so
// a flood of requests for nonces or sessions costs memory only up to the bound.
//
// A session belongs to the listener port it was opened on. The cookie's name carries that port,
// but a cookie's name is the client's to choose: a process that took the port during a restart,
// and so was handed the page's cookie, could rename it for the endpoint's new port. The store
// therefore admits a token only on the port it was opened on.
// Thread-safe. isSession runs on every request that carries a cookie, on every I/O thread at
// once, so it takes the store's reader-writer lock shared: a live session's idle time is pushed
// on by an atomic store, never by changing the table. Everything that adds or drops an entry
// (issuing, consuming, opening, an expired session found, export and import) takes it
// exclusively, as do the rare paths, so the tables' bounds and their eviction order stay exact.
// A sharded table was not chosen: evicting the entry closest to its expiry is a choice over the
// whole table, and shards would make it per shard or need every shard's lock.
//
// A store's live entries can be carried to a store made later in the same process (a restart
// of the endpoint): exportState gives their digests and times, never a token, and importState
// takes them in, each still ending at its own time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Tokens.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::nonce {

using Clock = std::chrono::steady_clock;

struct NonceSettings {
    std::chrono::seconds nonceLifetime{60};
    std::chrono::seconds sessionLifetime{std::chrono::hours(12)};  // however busy it is
    std::chrono::seconds sessionIdleTimeout{std::chrono::hours(2)};
    std::size_t maxNonces = 4096;
    std::size_t maxSessions = 256;
    // The time source; steady_clock::now when empty. Tests pass their own.
    std::function<Clock::time_point()> now;
};

class NonceStore {
  public:
    explicit NonceStore(NonceSettings settings = {});

    // A fresh nonce, valid for nonceLifetime.
    std::string issueNonce();
    // True once for a nonce issued here and not yet expired; it is gone afterwards.
    bool consumeNonce(std::string_view nonce);

    // A fresh session token, valid on the listener of `listenerPort` only.
    std::string openSession(std::uint16_t listenerPort);
    // True for a live session opened here on the listener of `listenerPort`, whose idle time
    // then starts again.
    bool isSession(std::string_view token, std::uint16_t listenerPort);

    // The live nonces and sessions as bytes for importState of a later store in this process:
    // their digests, their times on this store's clock, and each session's port.
    std::string exportState();
    // Takes in the entries of `state`, as exportState gave them, that are still live on this
    // store's clock and not known here already. An entry keeps its times, cut to what this
    // store's settings would give it now, and the tables keep their bounds, dropping the entries
    // closest to their expiry. Returns false, taking nothing, when `state` is not such bytes.
    bool importState(std::string_view state);

    const NonceSettings& settings() const noexcept { return settings_; }

  private:
    template <class Value>
    using Table =
        std::unordered_map<detail::Digest, Value, detail::DigestHash, detail::DigestEqual>;
    struct Session {
        Session(Clock::time_point endAt, Clock::time_point expiresAt, std::uint16_t openedOn)
            : end(endAt), expires(expiresAt.time_since_epoch().count()), port(openedOn) {}
        Clock::time_point expiry() const {
            return Clock::time_point(Clock::duration(expires.load(std::memory_order_relaxed)));
        }

        Clock::time_point end;  // its lifetime after its opening
        // The earlier of `end` and its idle time-out, in the clock's ticks; pushed on under the
        // shared lock, only ever later. Relaxed order: it publishes nothing else, and the lock
        // orders it against the entry's insertion and removal.
        std::atomic<Clock::rep> expires;
        std::uint16_t port;  // the listener it was opened on
    };

    // A token, its digest and the time it was made, all made before the lock is taken.
    struct Fresh {
        std::string token;
        detail::Digest digest;
        Clock::time_point at;
    };

    Clock::time_point now() const;
    Fresh makeFresh() const;
    // Makes room for one more entry in `table`, which holds at most `bound` entries.
    template <class Value>
    static void makeRoom(Table<Value>& table, std::size_t bound, Clock::time_point now);
    template <class Value>
    static void dropExpired(Table<Value>& table, Clock::time_point now);
    // Drops expired entries of `table`, then those closest to their expiry until at most
    // `bound` are left.
    template <class Value>
    static void trim(Table<Value>& table, std::size_t bound, Clock::time_point now);

    NonceSettings settings_;
    foundation::core::sync::SharedMutex mutex_;
    Table<Clock::time_point> nonces_ FOUNDATION_GUARDED_BY(mutex_);  // their expiry
    Table<Session> sessions_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::nonce
