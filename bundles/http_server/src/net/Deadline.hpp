#pragma once

// The one deadline of a connection: when it passes, the owner is told (and closes). Moving it is
// a plain store: the timer is set again only when the new deadline comes before the one it waits
// for, and a timer that wakes early waits on until the deadline, so no request costs a timer
// system call. On the owner's thread only.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace connector::http::server::detail {

class Deadline {
  public:
    using Clock = boost::asio::steady_timer::clock_type;
    explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // Passes `after` from now; `counts` makes its passing an expiry the listener reports. The
    // owner (held by shared_ptr) is told by deadlinePassed(counts), unless it is gone.
    template <class Owner>
    void arm(std::chrono::milliseconds after, bool counts, Owner& owner) {
        at_ = Clock::now() + after;
        counts_ = counts;
        if (!waiting_ || at_ < waitingFor_) {
            wait(owner.weak_from_this());
        }
    }
    void disarm() noexcept { at_ = Clock::time_point::max(); }
    void cancel() noexcept {
        disarm();
        timer_.cancel();
    }

  private:
    template <class Owner>
    void wait(std::weak_ptr<Owner> owner) {
        ++generation_;
        waiting_ = true;
        waitingFor_ = at_;
        timer_.expires_at(at_);
        // The deadline lives in its owner: it is there as long as the owner is.
        timer_.async_wait([this, owner = std::move(owner),
                           generation = generation_](boost::system::error_code error) {
            const auto self = owner.lock();
            if (error || !self || generation_ != generation) {
                return;
            }
            waiting_ = false;
            if (at_ == Clock::time_point::max()) {
                return;
            }
            if (Clock::now() < at_) {
                wait(owner);
                return;
            }
            self->deadlinePassed(counts_);
        });
    }

    boost::asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    Clock::time_point at_ = Clock::time_point::max();
    bool counts_ = false;
    bool waiting_ = false;  // the timer waits for `waitingFor_`
    Clock::time_point waitingFor_;
};

}  // namespace connector::http::server::detail
