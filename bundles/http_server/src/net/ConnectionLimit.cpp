/*
 * Keeps the list of held seats and picks which one to empty when a new connection finds no room. A
 * connection's thread and the scan meet only in the seat's atomic word: whichever changes it first
 * wins, and the loser sees that. The list, indexes and proven count rely on the caller's lock.
 */
#include "net/ConnectionLimit.hpp"

#include <algorithm>

namespace connector::http::server {

bool Seat::stand(Standing standing, std::uint64_t now) noexcept {
    if (word_.exchange(word(standing, now), std::memory_order_acq_rel) == kGivenUp) {
        // The exchange has overwritten the mark, so it is put back: later calls must fail too.
        word_.store(kGivenUp, std::memory_order_release);
        return false;
    }
    return true;
}

ConnectionLimit::Admission ConnectionLimit::admit(Seat& seat, std::size_t max,
                                                  std::size_t unprovenMax, std::uint64_t now) {
    Admission admission;
    max = std::max<std::size_t>(1, max);
    unprovenMax = std::max<std::size_t>(1, std::min(unprovenMax, max));
    const bool atBudget = unproven() >= unprovenMax;
    // With max 10 and unprovenMax 4, four unproven seats force an eviction even if only six are
    // held.
    if (atBudget || seats_.size() >= max) {
        // At the budget only an unproven connection may make room: the new one is unproven too.
        admission.evicted = giveWay(atBudget);
        if (admission.evicted == nullptr) {
            return admission;
        }
        // Clears held_, so the evicted connection's own later leave does nothing.
        leave(*admission.evicted);
    }
    seat.word_.store(Seat::word(Standing::unproven, now), std::memory_order_relaxed);
    seat.proven_.store(false, std::memory_order_relaxed);
    seat.held_ = true;
    seat.index_ = seats_.size();
    seats_.push_back(&seat);
    admission.taken = true;
    return admission;
}

void ConnectionLimit::prove(Seat& seat) {
    if (!seat.held_ || seat.proven()) {
        return;
    }
    seat.proven_.store(true, std::memory_order_relaxed);
    ++proven_;
}

void ConnectionLimit::leave(Seat& seat) {
    if (!seat.held_) {
        return;
    }
    if (seat.proven()) {
        --proven_;
    }
    seat.held_ = false;
    // The last seat fills the gap, so its index must follow; if the leaving seat is last, this
    // changes nothing before the pop.
    Seat* last = seats_.back();
    seats_[seat.index_] = last;
    last->index_ = seat.index_;
    seats_.pop_back();
}

Seat* ConnectionLimit::giveWay(bool unprovenOnly) {
    // A connection may change its standing while this looks: taking its place succeeds only if it
    // still stands as it was seen, and a few tries bound the scan.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Seat* best = nullptr;
        std::uint64_t bestWord = Seat::word(Standing::busy, 0);
        for (Seat* seat : seats_) {
            const std::uint64_t word = seat->word_.load(std::memory_order_acquire);
            if (word >= Seat::word(Standing::busy, 0) || (unprovenOnly && seat->proven())) {
                continue;
            }
            // The standing fills the top two bits, so closing since 900 sorts before unproven
            // since 5; within one standing the older is smaller.
            if (word < bestWord) {
                best = seat;
                bestWord = word;
            }
        }
        if (best == nullptr) {
            return nullptr;
        }
        if (best->word_.compare_exchange_strong(bestWord, Seat::kGivenUp,
                                                std::memory_order_acq_rel)) {
            return best;
        }
    }
    return nullptr;
}

}  // namespace connector::http::server
