#include "NonceStore.hpp"

#include <algorithm>
#include <utility>

namespace connector::nonce {

NonceStore::NonceStore(NonceSettings settings) : settings_(std::move(settings)) {
    settings_.maxNonces = std::max<std::size_t>(settings_.maxNonces, 1);
    settings_.maxSessions = std::max<std::size_t>(settings_.maxSessions, 1);
}

Clock::time_point NonceStore::now() const {
    return settings_.now ? settings_.now() : Clock::now();
}

namespace {

Clock::time_point expiryOf(Clock::time_point expiry) {
    return expiry;
}

template <class Session>
auto expiryOf(const Session& session) -> decltype(session.expires) {
    return session.expires;
}

}  // namespace

template <class Value>
void NonceStore::makeRoom(Table<Value>& table, std::size_t bound, Clock::time_point now) {
    if (table.size() < bound) {
        return;
    }
    for (auto it = table.begin(); it != table.end();) {
        it = expiryOf(it->second) <= now ? table.erase(it) : std::next(it);
    }
    if (table.size() >= bound) {
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return expiryOf(a.second) < expiryOf(b.second);
        }));
    }
}

NonceStore::Fresh NonceStore::makeFresh() const {
    std::string token = detail::randomToken();
    const auto digest = detail::digestOf(token);
    return Fresh{std::move(token), digest, now()};
}

std::string NonceStore::issueNonce() {
    Fresh fresh = makeFresh();
    const foundation::core::sync::LockGuard lock(mutex_);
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
    const foundation::core::sync::LockGuard lock(mutex_);
    const auto found = nonces_.find(digest);
    if (found == nonces_.end()) {
        return false;
    }
    const bool valid = at < found->second;
    nonces_.erase(found);
    return valid;
}

std::string NonceStore::openSession() {
    Fresh fresh = makeFresh();
    const foundation::core::sync::LockGuard lock(mutex_);
    makeRoom(sessions_, settings_.maxSessions, fresh.at);
    const auto end = fresh.at + settings_.sessionLifetime;
    sessions_[fresh.digest] = Session{end, std::min(end, fresh.at + settings_.sessionIdleTimeout)};
    return std::move(fresh.token);
}

bool NonceStore::isSession(std::string_view token) {
    if (token.empty()) {
        return false;
    }
    const auto digest = detail::digestOf(token);
    const auto at = now();
    const foundation::core::sync::LockGuard lock(mutex_);
    const auto found = sessions_.find(digest);
    if (found == sessions_.end()) {
        return false;
    }
    auto& session = found->second;
    if (session.expires <= at) {
        sessions_.erase(found);
        return false;
    }
    session.expires = std::min(session.end, at + settings_.sessionIdleTimeout);
    return true;
}

}  // namespace connector::nonce
