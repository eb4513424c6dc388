/*
 * Keeps single-use nonces and browser sessions in two bounded tables keyed by the SHA-256 digest
 * of a token, so a token goes back to its caller and is not stored. Issuing and opening prepare
 * token, digest and time first, then lock, make room and insert. Consuming and checking hash what
 * the client sent and look the digest up. Export trims both tables and writes them out as bytes;
 * import checks those bytes before it touches a table, then merges and trims again.
 */
#include "NonceStore.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace connector::nonce {

NonceStore::NonceStore(NonceSettings settings) : settings_(std::move(settings)) {
    // With a bound of 0, makeRoom would run min_element on an empty table and erase its end
    // iterator, which is undefined; a bound of at least 1 rules that out.
    settings_.maxNonces = std::max<std::size_t>(settings_.maxNonces, 1);
    settings_.maxSessions = std::max<std::size_t>(settings_.maxSessions, 1);
}

Clock::time_point NonceStore::now() const {
    return settings_.now ? settings_.now() : Clock::now();
}

namespace {

// A nonce's table value is its expiry itself. This overload and the next let the templates below
// treat both tables alike.
Clock::time_point expiryOf(Clock::time_point expiry) {
    return expiry;
}

// Session is private to NonceStore, so its type is deduced here instead of named. The trailing
// return type takes this overload out for a plain time point, which has no expiry().
template <class Session>
auto expiryOf(const Session& session) -> decltype(session.expiry()) {
    return session.expiry();
}

// The bytes of exportState: a tag, the two counts, then each nonce (digest, expiry) and each
// session (digest, end, expiry, port); numbers little-endian, times as counts of the clock's
// ticks.
constexpr char kStateTag[] = "connector-nonces/2";
// Leaves out the literal's terminating zero. The tag is 18 bytes, so a state of one nonce and one
// session takes 18 + 8 + 40 + 50 = 116 bytes.
constexpr std::size_t kTagSize = sizeof kStateTag - 1;
constexpr std::size_t kNonceSize = sizeof(detail::Digest) + 8;
constexpr std::size_t kSessionSize = sizeof(detail::Digest) + 18;

// Lowest byte first: port 31515 is 0x7B1B and is written in two bytes as 1B 7B.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void putTime(std::string& out, Clock::time_point at) {
    putNumber(out, static_cast<std::uint64_t>(at.time_since_epoch().count()), 8);
}

// Reads from a string of the right length, as importState checked before.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            // The cast matters where char is signed: a byte such as 0xff would otherwise turn
            // negative and could not stand for 255.
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_++])} << (8 * i);
        }
        return value;
    }
    Clock::time_point time() {
        return Clock::time_point(Clock::duration(static_cast<Clock::rep>(number(8))));
    }
    detail::Digest digest() {
        detail::Digest digest{};
        std::memcpy(digest.data(), bytes_.data() + at_, digest.size());
        at_ += digest.size();
        return digest;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

template <class Value>
void NonceStore::dropExpired(Table<Value>& table, Clock::time_point now) {
    for (auto it = table.begin(); it != table.end();) {
        // An entry whose expiry equals `now` counts as expired, as it does in consumeNonce and
        // isSession. erase returns the next iterator, so the loop goes on without using the erased
        // one.
        it = expiryOf(it->second) <= now ? table.erase(it) : std::next(it);
    }
}

template <class Value>
void NonceStore::trim(Table<Value>& table, std::size_t bound, Clock::time_point now) {
    dropExpired(table, now);
    if (table.size() <= bound) {
        return;
    }
    std::vector<Clock::time_point> expiries;
    expiries.reserve(table.size());
    for (const auto& entry : table) {
        expiries.push_back(expiryOf(entry.second));
    }
    // The entries expiring before `cut` go, then as many expiring at `cut` as are too many.
    const auto excess = table.size() - bound;
    // Puts at index `excess` the expiry that sorting would put there, without a full sort.
    // Expiries 3, 5, 5, 9 with a bound of 2 give an excess of 2 and a cut of 5: the first pass
    // drops 3, the second just one of the two 5s. The bound is at least 1, so the index stays
    // inside the vector.
    std::nth_element(expiries.begin(), expiries.begin() + static_cast<std::ptrdiff_t>(excess),
                     expiries.end());
    const auto cut = expiries[excess];
    std::size_t dropped = 0;
    for (auto it = table.begin(); it != table.end();) {
        const bool drop = expiryOf(it->second) < cut;
        dropped += drop ? 1 : 0;
        it = drop ? table.erase(it) : std::next(it);
    }
    for (auto it = table.begin(); it != table.end() && dropped < excess;) {
        const bool drop = expiryOf(it->second) == cut;
        dropped += drop ? 1 : 0;
        it = drop ? table.erase(it) : std::next(it);
    }
}

template <class Value>
void NonceStore::makeRoom(Table<Value>& table, std::size_t bound, Clock::time_point now) {
    if (table.size() < bound) {
        return;
    }
    dropExpired(table, now);
    if (table.size() >= bound) {
        // One removal is enough, because the table never holds more than `bound` entries between
        // calls: both inserting methods come through here, and importState trims.
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return expiryOf(a.second) < expiryOf(b.second);
        }));
    }
}

NonceStore::Fresh NonceStore::makeFresh() const {
    // Making the token and hashing it can both throw; as this runs before the lock and before any
    // change, a failure leaves the tables as they were.
    std::string token = detail::randomToken();
    const auto digest = detail::digestOf(token);
    return Fresh{std::move(token), digest, now()};
}

std::string NonceStore::issueNonce() {
    Fresh fresh = makeFresh();
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    makeRoom(nonces_, settings_.maxNonces, fresh.at);
    nonces_[fresh.digest] = fresh.at + settings_.nonceLifetime;
    return std::move(fresh.token);
}

bool NonceStore::consumeNonce(std::string_view nonce) {
    if (nonce.empty()) {
        return false;
    }
    const auto digest = detail::digestOf(nonce);
    const auto at = now();
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    const auto found = nonces_.find(digest);
    if (found == nonces_.end()) {
        return false;
    }
    const bool valid = at < found->second;
    // Erased whether still valid or expired. Lookup and removal share one exclusive lock, so of
    // two requests racing with the same nonce only one gets true.
    nonces_.erase(found);
    return valid;
}

std::string NonceStore::openSession(std::uint16_t listenerPort) {
    Fresh fresh = makeFresh();
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    makeRoom(sessions_, settings_.maxSessions, fresh.at);
    const auto end = fresh.at + settings_.sessionLifetime;
    // try_emplace leaves an existing entry alone, and Session cannot be assigned because of its
    // atomic member, so an entry under the same digest has to go first.
    sessions_.erase(fresh.digest);
    sessions_.try_emplace(fresh.digest, end, std::min(end, fresh.at + settings_.sessionIdleTimeout),
                          listenerPort);
    return std::move(fresh.token);
}

bool NonceStore::isSession(std::string_view token, std::uint16_t listenerPort) {
    if (token.empty()) {
        return false;
    }
    const auto digest = detail::digestOf(token);
    const auto at = now();
    {
        const foundation::core::sync::SharedLock lock(mutex_);
        const auto found = sessions_.find(digest);
        // Another port's session is refused as an unknown one, and left as it was for its own
        // port.
        if (found == sessions_.end() || found->second.port != listenerPort) {
            return false;
        }
        auto& session = found->second;
        // The idle time-out never reaches past the session's end: with the default settings, a
        // request 11 hours after opening gets min(12 h, 13 h) = 12 h.
        const auto pushed =
            std::min(session.end, at + settings_.sessionIdleTimeout).time_since_epoch().count();
        auto expires = session.expires.load(std::memory_order_relaxed);
        // A failed exchange reloads `expires`, so each round checks again that the session is
        // alive and whether another thread has already pushed it far enough. The weak form may
        // fail without cause, which costs just one more round.
        while (at.time_since_epoch().count() < expires) {
            // Another request may have pushed it further already; it is never pulled back.
            if (pushed <= expires ||
                session.expires.compare_exchange_weak(expires, pushed, std::memory_order_relaxed)) {
                return true;
            }
        }
    }
    // Expired: dropped under the exclusive lock, unless a request pushed it on in between.
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    // Looked up anew, because the shared lock was released and another thread may have erased the
    // entry the first lookup found.
    const auto found = sessions_.find(digest);
    if (found != sessions_.end() && found->second.port == listenerPort &&
        found->second.expiry() <= at) {
        sessions_.erase(found);
    }
    return false;
}

std::string NonceStore::exportState() {
    const auto at = now();
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    // Trimming first keeps expired entries out of the bytes; the counts written below must match
    // the entries that follow them.
    trim(nonces_, settings_.maxNonces, at);
    trim(sessions_, settings_.maxSessions, at);
    std::string state(kStateTag);
    state.reserve(kTagSize + 8 + nonces_.size() * kNonceSize + sessions_.size() * kSessionSize);
    putNumber(state, nonces_.size(), 4);
    putNumber(state, sessions_.size(), 4);
    for (const auto& [digest, expiry] : nonces_) {
        state.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        putTime(state, expiry);
    }
    for (const auto& [digest, session] : sessions_) {
        state.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        putTime(state, session.end);
        putTime(state, session.expiry());
        putNumber(state, session.port, 2);
    }
    return state;
}

bool NonceStore::importState(std::string_view state) {
    if (state.size() < kTagSize + 8 || state.substr(0, kTagSize) != kStateTag) {
        return false;
    }
    Reader reader(state.substr(kTagSize));
    const auto nonces = reader.number(4);
    const auto sessions = reader.number(4);
    // The counts are at most 32 bits wide, so these 64-bit products cannot overflow. The exact
    // match is what lets Reader go without bounds checks.
    if (state.size() != kTagSize + 8 + nonces * kNonceSize + sessions * kSessionSize) {
        return false;
    }
    const auto at = now();
    const foundation::core::sync::ExclusiveLock lock(mutex_);
    for (std::uint64_t i = 0; i < nonces; ++i) {
        // Each entry is read in full before it is judged, so that a skipped one still moves the
        // reader on to the next. The reads must follow the order in which exportState writes.
        const auto digest = reader.digest();
        const auto expiry = std::min(reader.time(), at + settings_.nonceLifetime);
        if (at < expiry) {
            // emplace keeps an entry already here under the same digest.
            nonces_.emplace(digest, expiry);
        }
    }
    for (std::uint64_t i = 0; i < sessions; ++i) {
        const auto digest = reader.digest();
        const auto end = std::min(reader.time(), at + settings_.sessionLifetime);
        const auto expires = std::min({reader.time(), end, at + settings_.sessionIdleTimeout});
        const auto port = static_cast<std::uint16_t>(reader.number(2));
        if (at < expires) {
            sessions_.try_emplace(digest, end, expires, port);
        }
    }
    // The merge above ignores the bounds, so the tables may be too large until this point, still
    // under the same lock.
    trim(nonces_, settings_.maxNonces, at);
    trim(sessions_, settings_.maxSessions, at);
    return true;
}

}  // namespace connector::nonce
