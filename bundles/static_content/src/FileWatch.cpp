/*
 * Turns inotify notices into one growing number, so that a reader can test whether what it holds
 * is still current with a single atomic load. Watches are registered through add(), and queued
 * notices are taken by drain(), called either from the background thread in run() or from a caller
 * in catchUp(). One mutex covers both the reading and the table of watches, and an eventfd wakes
 * the thread when it must end.
 */
#include "FileWatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace connector::static_content {

namespace sync = foundation::core::sync;

namespace {

constexpr std::uint32_t kContents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_ONLYDIR makes the kernel refuse a path that is not a directory.
constexpr std::uint32_t kMoves = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0) {
        if (inotify_ >= 0) {
            ::close(inotify_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
        // Both descriptors or neither: -1 makes ok() false, and with no thread started the
        // destructor has nothing to release.
        inotify_ = wake_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

FileWatch::~FileWatch() {
    if (!thread_.joinable()) {
        return;
    }
    // The thread must be joined before the descriptors are closed, as it may still be polling
    // them.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(wake_);
}

bool FileWatch::add(const char* path, std::uint32_t mask) {
    if (!ok()) {
        return false;
    }
    const sync::LockGuard lock(mutex_);
    // Masks add up: an inode may be watched for its moves first and for its contents later.
    const int watch = ::inotify_add_watch(inotify_, path, mask | IN_MASK_ADD);
    if (watch < 0) {
        return false;
    }
    // The kernel returns the same number for an inode already watched, so adding to one still
    // succeeds at the limit; only a new watch is taken back.
    if (watches_.count(watch) == 0 && watches_.size() >= kMaxWatches) {
        ::inotify_rm_watch(inotify_, watch);
        return false;
    }
    watches_.insert(watch);
    return true;
}

bool FileWatch::watch(int fd) {
    // By the descriptor, not by a name that may lead elsewhere by now.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return add(path.c_str(), kContents);
}

bool FileWatch::watchMoves(const std::string& path) {
    return add(path.c_str(), kMoves);
}

void FileWatch::catchUp() {
    if (!ok()) {
        return;
    }
    const sync::LockGuard lock(mutex_);
    drain();
}

// Reads until the non-blocking descriptor has nothing more. Kinds of event are not told apart for
// the count, so even a queue overflow notice moves the generation on.
void FileWatch::drain() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    bool any = false;
    for (;;) {
        const auto got = ::read(inotify_, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        any = true;
        for (ssize_t at = 0; at < got;) {
            struct inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            if ((event.mask & IN_IGNORED) != 0) {
                watches_.erase(event.wd);  // its inode is gone
            }
            // Records vary in length: a 16-byte header with a 16-byte padded name moves `at` on by
            // 32.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (any) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void FileWatch::run() {
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // The lock is taken only after poll, so that add() and catchUp() are not held up while the
        // thread waits. If catchUp() emptied the queue first, drain() finds nothing and returns.
        const sync::LockGuard lock(mutex_);
        drain();
    }
}

}  // namespace connector::static_content
