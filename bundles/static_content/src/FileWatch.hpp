#pragma once

// Tells the handlers that something they hold in memory may have changed, so that a hit needs
// no system call of its own. One inotify instance watches each directory a held file was found
// through and each held file itself (adding, removing or renaming a name, writing a file or
// changing its attributes), and the root's parents for their own move or removal. A thread of
// its own reads the kernel's notices and moves `generation()` on; a handler serves from memory
// only what it checked at the current generation.
//
// The contract this gives: a change is seen as soon as this thread has read the kernel's
// notice of it, which the kernel queues before the writing call returns. A request that began
// before that may still get the previous version, whole: never a mix of the two.
//
// Bounded: at most kMaxWatches watches; past that, nothing more is held (the handler then
// checks the disk as it would without a watch). When inotify is not available, ok() is false
// and nothing is held either.
//
// Thread-safe. The destructor ends the thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>

#include "foundation/core/sync/mutex.hpp"

namespace connector::static_content {

class FileWatch {
  public:
    static constexpr std::size_t kMaxWatches = 8192;

    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool ok() const noexcept { return inotify_ >= 0; }

    // Watches the file or directory open as `fd`: its contents, its names, its attributes.
    // False when it cannot be watched.
    bool watch(int fd);
    // Watches the directory at `path` for its own move or removal only: a parent of a root.
    bool watchMoves(const std::string& path);

    // Moves on with every batch of notices; starts at 1.
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_acquire);
    }
    // Takes in the calling thread whatever notices the kernel has queued, as the watch's own
    // thread would: once it returns, every change made before the call has moved the generation
    // on.
    void catchUp();

  private:
    bool add(const char* path, std::uint32_t mask);
    void run();
    void drain() FOUNDATION_REQUIRES(mutex_);

    int inotify_ = -1;
    int wake_ = -1;  // an eventfd: written to end the thread
    std::atomic<std::uint64_t> generation_{1};
    // Held while notices are read and the generation moved, so that catchUp finds them either
    // read and counted or still queued.
    foundation::core::sync::Mutex mutex_;
    std::unordered_set<int> watches_ FOUNDATION_GUARDED_BY(mutex_);
    std::thread thread_;  // last: started once the rest is there
};

}  // namespace connector::static_content
