#pragma once

// Gzips files for the handler away from the thread that asks. The handler runs on the server's
// I/O threads, where compressing a file of megabytes would stall every connection of that
// thread, TLS handshakes included. So a request that finds no gzip form held gets the file as
// it is, and the compression is queued here; the requests after it get the form once it is
// held in the file cache. Files up to `inlineBytes` are compressed in the calling thread all the
// same, about as costly as reading them, so that a page's scripts and styles come compressed
// from the first request.
//
// Bounded: `threads` threads and at most `maxQueued` files waiting; a file that finds the queue
// full is not compressed this time (a later request asks again). Single flight: while a file
// is queued or being compressed, further requests for it queue nothing. Without a cache there
// is nowhere to keep a form, so nothing is compressed.
//
// With `threads` 0 it compresses every file in the calling thread and returns the form at once,
// as a caller that is no I/O thread may want; the form is kept in the cache when there is one.
//
// Thread-safe. The destructor drops what is queued and waits for what runs.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/core/sync/mutex.hpp"

namespace connector::static_content {

class FileCache;

struct CompressorSettings {
    int threads = 2;                      // 0: in the calling thread
    std::size_t maxQueued = 32;           // files waiting for a thread
    std::size_t inlineBytes = 32 * 1024;  // files up to this size are compressed at once
    // The compression itself; gzip when empty. Tests hold it to see who waits for it.
    std::function<std::string(std::string_view)> compress{};
};

class Compressor {
  public:
    explicit Compressor(CompressorSettings settings = {});
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // The gzip form of the open file `fd` (kept under `key`, as `info`, a stat of it just
    // taken, describes it). Queued (see atOnce): nullptr, after queueing its compression unless
    // it is queued already; the form is then kept in `cache`. At once: the form, made now
    // (nullptr when the file cannot be read whole as `info` describes it, or another thread is
    // making it just now).
    std::shared_ptr<const std::string> gzipped(const std::shared_ptr<FileCache>& cache,
                                               const std::string& key, int fd,
                                               const struct stat& info);
    // The same for bytes held in memory, which `owner` keeps alive while they wait; `info`
    // stands for their version in the cache.
    std::shared_ptr<const std::string> gzipped(const std::shared_ptr<FileCache>& cache,
                                               const std::string& key,
                                               std::shared_ptr<const void> owner,
                                               std::string_view bytes, const struct stat& info);

    struct Stats {
        std::uint64_t compressed = 0;  // files compressed
        std::uint64_t turnedAway = 0;  // not queued: the queue was full
    };
    Stats stats() const;
    // Waits until nothing is queued or being compressed.
    void waitIdle();

    // Every file is compressed in the calling thread.
    bool inCallingThread() const noexcept { return settings_.threads <= 0; }
    // A file of `size` bytes is compressed in the calling thread.
    bool atOnce(std::uint64_t size) const noexcept {
        return inCallingThread() || size <= settings_.inlineBytes;
    }

  private:
    // What is compressed: an open file, or bytes in memory.
    struct Source {
        int fd = -1;  // for a queued job, a duplicate of the request's, closed by the job
        std::shared_ptr<const void> owner;  // keeps `bytes` alive
        std::string_view bytes;
    };
    struct Job {
        std::shared_ptr<FileCache> cache;
        std::string key;
        Source source;
        struct stat info {};
    };

    std::shared_ptr<const std::string> gzipped(const std::shared_ptr<FileCache>& cache,
                                               const std::string& key, Source source,
                                               const struct stat& info);
    std::shared_ptr<const std::string> compress(const Source& source, const struct stat& info);
    void run();

    const CompressorSettings settings_;
    mutable foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar wake_;
    foundation::core::sync::CondVar idle_;
    std::deque<Job> queue_ FOUNDATION_GUARDED_BY(mutex_);
    // The keys queued or being compressed.
    std::unordered_set<std::string> inFlight_ FOUNDATION_GUARDED_BY(mutex_);
    Stats stats_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    // Last: the threads end before the members they use go.
    std::vector<std::thread> threads_;
};

}  // namespace connector::static_content
