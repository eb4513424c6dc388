#include "io/SendFile.hpp"

#include <pthread.h>
#include <sys/sendfile.h>

#include <csignal>

#include <algorithm>
#include <cerrno>

namespace connector::http::server {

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
