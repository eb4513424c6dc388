#pragma once

// Nonces issued for URLs and the browser sessions that redeeming one opens.
//
// A nonce is valid once, until it expires. A session ends when it has been idle for its idle
// time-out, and at the latest its lifetime after its opening: another process on this host can
// replay a session cookie it has seen, and those two bound how long that works. Both tables are
// bounded: when one is full, expired entries go first, then the entry closest to its expiry, so
// a flood of requests for nonces or sessions costs memory only up to the bound.
// Thread-safe; every operation takes one mutex for a table look-up or insertion.

#include <chrono>
#include <cstddef>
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

    // A fresh session token.
    std::string openSession();
    // True for a live session opened here, whose idle time then starts again.
    bool isSession(std::string_view token);

    const NonceSettings& settings() const noexcept { return settings_; }

  private:
    template <class Value>
    using Table =
        std::unordered_map<detail::Digest, Value, detail::DigestHash, detail::DigestEqual>;
    struct Session {
        Clock::time_point end;      // its lifetime after its opening
        Clock::time_point expires;  // the earlier of `end` and its idle time-out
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

    NonceSettings settings_;
    foundation::core::sync::Mutex mutex_;
    Table<Clock::time_point> nonces_ FOUNDATION_GUARDED_BY(mutex_);  // their expiry
    Table<Session> sessions_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::nonce
