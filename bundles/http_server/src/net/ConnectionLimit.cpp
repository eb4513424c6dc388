#include "net/ConnectionLimit.hpp"

#include <algorithm>
#include <iterator>

namespace connector::http::server {

ConnectionLimit::Admission ConnectionLimit::admit(std::size_t max) {
    Admission admission;
    if (held_.size() >= std::max<std::size_t>(1, max)) {
        if (idle_.empty()) {
            return admission;
        }
        admission.evicted = idle_.front();
        leave(admission.evicted);
    }
    admission.id = next_++;
    idle_.push_back(admission.id);
    held_.emplace(admission.id, Held{true, std::prev(idle_.end())});
    return admission;
}

void ConnectionLimit::idle(std::uint64_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) {
        return;
    }
    idle_.splice(idle_.end(), it->second.idle ? idle_ : busy_, it->second.at);
    it->second.idle = true;
}

bool ConnectionLimit::busy(std::uint64_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) {
        return false;
    }
    if (it->second.idle) {
        busy_.splice(busy_.end(), idle_, it->second.at);
        it->second.idle = false;
    }
    return true;
}

void ConnectionLimit::leave(std::uint64_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) {
        return;
    }
    (it->second.idle ? idle_ : busy_).erase(it->second.at);
    held_.erase(it);
}

}  // namespace connector::http::server
