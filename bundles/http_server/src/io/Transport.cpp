/*
 * Keeps count of admitted connections and moves file ranges to sockets through the kernel. Each
 * held id sits in one of two lists, idle or busy, and the map stores which one and where, so
 * changes of state need no search through a list. A full limit gives up the connection at the
 * front of the idle list; busy ones are not evicted.
 */
#include "io/Transport.hpp"

#include <pthread.h>
#include <sys/sendfile.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace connector::http::server {

ConnectionLimit::Admission ConnectionLimit::admit(std::size_t max) {
    Admission admission;
    // A limit of 0 counts as 1. With a limit of 2 and ids 5 and 6 idle in that order, the next
    // admission evicts 5.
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
    // Splicing keeps the stored iterator valid. An id that is already idle moves to the back as
    // well, which makes it the last to be evicted.
    idle_.splice(idle_.end(), it->second.idle ? idle_ : busy_, it->second.at);
    it->second.idle = true;
}

bool ConnectionLimit::busy(std::uint64_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) {
        // False tells the caller that the id has lost its place, for instance by eviction.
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

void holdPipeSignalOnThisThread() {
    // A signal caused by a thread goes to that thread; pending, blocked signals of one kind count
    // once, so they never pile up.
    thread_local const bool held = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }();
    static_cast<void>(held);
}

FileSent sendFileRange(int socket, int file, std::uint64_t& offset, std::uint64_t& length) {
    holdPipeSignalOnThisThread();
    // The kernel moves at most about 2 GiB per call.
    constexpr std::uint64_t perCall = std::uint64_t{1} << 30;
    while (length != 0) {
        auto at = static_cast<off_t>(offset);
        const ssize_t n =
            ::sendfile(socket, file, &at, static_cast<std::size_t>(std::min(length, perCall)));
        // A short send is normal; the loop goes on with the rest, and after wouldBlock the
        // caller's offset and length already exclude what went out.
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return FileSent::shortened;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? FileSent::wouldBlock : FileSent::failed;
    }
    return FileSent::done;
}

}  // namespace connector::http::server
