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

void NonceStore::makeRoom(Table& table, std::size_t bound, Clock::time_point now) {
    if (table.size() < bound) {
        return;
    }
    for (auto it = table.begin(); it != table.end();) {
        it = it->second <= now ? table.erase(it) : std::next(it);
    }
    if (table.size() >= bound) {
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        }));
    }
}

std::string NonceStore::issue(Table& table, std::size_t bound, std::chrono::seconds lifetime) {
    std::string token = detail::randomToken();
    const auto digest = detail::digestOf(token);
    const auto at = now();
    const std::lock_guard<std::mutex> lock(mutex_);
    makeRoom(table, bound, at);
    table[digest] = at + lifetime;
    return token;
}

std::string NonceStore::issueNonce() {
    return issue(nonces_, settings_.maxNonces, settings_.nonceLifetime);
}

bool NonceStore::consumeNonce(std::string_view nonce) {
    if (nonce.empty()) {
        return false;
    }
    const auto digest = detail::digestOf(nonce);
    const auto at = now();
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = nonces_.find(digest);
    if (found == nonces_.end()) {
        return false;
    }
    const bool valid = at < found->second;
    nonces_.erase(found);
    return valid;
}

std::string NonceStore::openSession() {
    return issue(sessions_, settings_.maxSessions, settings_.sessionLifetime);
}

bool NonceStore::isSession(std::string_view token) {
    if (token.empty()) {
        return false;
    }
    const auto digest = detail::digestOf(token);
    const auto at = now();
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(digest);
    if (found == sessions_.end()) {
        return false;
    }
    if (found->second <= at) {
        sessions_.erase(found);
        return false;
    }
    return true;
}

}  // namespace connector::nonce
