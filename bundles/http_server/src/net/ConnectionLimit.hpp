#pragma once

// The bookkeeping of the connection limit: which connections are held, and which of them give
// way to a new one when the limit is reached.
//
// The attack it answers: every client is 127.0.0.1, so a local process (or a page in the user's
// browser) can open as many connections as the limit allows, each one sending nothing, half a
// TLS handshake, or a request whose answer closes it. If those could not give way, a client with
// a session would find no room. So the policy goes by what a connection is doing, not by where
// it comes from:
//   - a connection whose answer closes it gives way first,
//   - then one that no request of has been authenticated yet (handshaking, waiting for or reading
//     its first head, or kept alive after answers that were refused),
//   - then an authenticated one waiting between requests;
//   - one being served never gives way.
// Within each, the one that has stood so longest goes first. Connections not authenticated have
// a budget of their own, smaller than the whole: at the budget a new connection takes the place
// of one of them, or is refused, and never that of an authenticated one.
//
// Threading: each connection changes its own standing with one atomic exchange and no lock, so
// a request costs the listener nothing. The owner's lock guards `admit`, `prove` and `leave`,
// which run once per connection; only `admit` at the limit looks at the others' standings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace connector::http::server {

// What a connection does now, as the limit sees it; in the order in which they give way.
enum class Standing : std::uint8_t {
    closing = 0,   // its last answer goes out, or it drains what the client still sends
    unproven = 1,  // no request of it has been authenticated, and none is being served
    waiting = 2,   // authenticated before, waiting between requests
    busy = 3,      // being served: never gives way
};

// One connection's place. Standing and since when are one word, so that a connection turning
// busy and the limit taking its place cannot both succeed.
class Seat {
  public:
    Seat() = default;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    // On the connection's thread: stands so from `now` (any clock that only moves on). False when
    // the place was given up for another connection already: the connection is closed for it.
    bool stand(Standing standing, std::uint64_t now) noexcept;
    bool proven() const noexcept { return proven_.load(std::memory_order_relaxed); }
    bool givenUp() const noexcept { return word_.load(std::memory_order_acquire) == kGivenUp; }

  private:
    friend class ConnectionLimit;
    static constexpr std::uint64_t kGivenUp = ~std::uint64_t{0};
    static constexpr int kShift = 62;
    static constexpr std::uint64_t kSince = (std::uint64_t{1} << kShift) - 1;
    static std::uint64_t word(Standing standing, std::uint64_t now) noexcept {
        return (std::uint64_t{static_cast<std::uint8_t>(standing)} << kShift) | (now & kSince);
    }

    std::atomic<std::uint64_t> word_{word(Standing::unproven, 0)};
    std::atomic<bool> proven_{false};  // changed under the limit's owner's lock
    bool held_ = false;                // these two too
    std::size_t index_ = 0;            // in the limit's seats
};

// Not synchronised: its owner's lock guards it. `admit` is O(1) below the limit and a scan of the
// seats at it; `leave` is O(1).
class ConnectionLimit {
  public:
    struct Admission {
        bool taken = false;
        Seat* evicted = nullptr;  // the connection to close for it; nullptr: none
    };
    // A new connection, unproven from `now`. With `max` (at least 1) held, or `unprovenMax` (at
    // least 1) of them unproven, it takes the place of the one that gives way first under the
    // policy above; when none may, it is refused. `seat` is held until `leave`.
    Admission admit(Seat& seat, std::size_t max, std::size_t unprovenMax, std::uint64_t now);
    void leave(Seat& seat);
    // A request of the connection has been authenticated: it no longer counts against the
    // budget. Once per connection, so its lock costs no request. Nothing for one given up.
    void prove(Seat& seat);

    std::size_t size() const noexcept { return seats_.size(); }
    std::size_t unproven() const noexcept { return seats_.size() - proven_; }

  private:
    Seat* giveWay(bool unprovenOnly);

    std::vector<Seat*> seats_;
    std::size_t proven_ = 0;
};

}  // namespace connector::http::server
