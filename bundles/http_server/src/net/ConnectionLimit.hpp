#pragma once

// The bookkeeping of the connection limit: which connections are held, and which may give way.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace connector::http::server {

// Which connections are held and which of them are idle (waiting for a request head: new, or
// kept alive between requests), oldest idle first. Not synchronised: its owner's lock guards it.
// Every step is O(1).
class ConnectionLimit {
  public:
    struct Admission {
        std::uint64_t id = 0;       // 0: refused
        std::uint64_t evicted = 0;  // the idle connection to close for it; 0: none
    };
    // A new connection, idle until its head arrives. With `max` (at least 1) held already, it
    // takes the place of the connection idle longest; when none is idle, it is refused.
    Admission admit(std::size_t max);
    // Idle from now on, the newest of the idle ones.
    void idle(std::uint64_t id);
    // Being served; false when it has been given up for another connection already.
    bool busy(std::uint64_t id);
    void leave(std::uint64_t id);

    std::size_t size() const noexcept { return held_.size(); }
    std::size_t idleCount() const noexcept { return idle_.size(); }

  private:
    struct Held {
        bool idle = false;
        std::list<std::uint64_t>::iterator at;  // in idle_ or busy_
    };
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, Held> held_;
    // A connection's node moves between the two lists by splicing: turning idle or busy on
    // every request allocates nothing.
    std::list<std::uint64_t> idle_;  // oldest first
    std::list<std::uint64_t> busy_;
};

}  // namespace connector::http::server
