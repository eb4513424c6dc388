/*
 * Keeps gzip work off the threads that ask for it. Both public gzipped overloads wrap their input
 * as a Source and meet in the private one, which compresses small files on the spot and queues
 * larger ones for run. Finished forms go into the FileCache, where a later request finds them; a
 * null result tells the caller to send the file as it is. mutex_ guards the queue, the keys in
 * flight and the counters, and is free while a file is compressed.
 */
#include "Compressor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "Compression.hpp"
#include "Descriptor.hpp"
#include "FileCache.hpp"

namespace connector::static_content {

namespace sync = foundation::core::sync;

// A count of zero or less starts no thread, matching inCallingThread. The threads may enter run
// before this constructor ends, which works because threads_ is declared after the members they
// use.
Compressor::Compressor(CompressorSettings settings) : settings_(std::move(settings)) {
    for (int i = 0; i < settings_.threads; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

// A job already running is finished, while jobs still queued are swapped out under the lock and
// never compressed. Their descriptors are plain numbers that only run would have wrapped in an
// owner, so they are closed by hand here.
Compressor::~Compressor() {
    std::deque<Job> dropped;
    {
        const sync::LockGuard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    for (auto& job : dropped) {
        if (job.source.fd >= 0) {
            ::close(job.source.fd);
        }
    }
}

// Takes mutex_ itself to count, so callers must not hold it. A file that changed since `info` was
// taken reads as null and is not compressed.
std::shared_ptr<const std::string> Compressor::compress(const Source& source,
                                                        const struct stat& info) {
    std::shared_ptr<const std::string> read;
    if (source.fd >= 0) {
        read = FileCache::read(source.fd, info);
        if (!read) {
            return nullptr;
        }
    }
    // A view into *read or the caller's bytes, so `read` has to live until the compression is
    // over.
    const std::string_view plain = read ? std::string_view(*read) : source.bytes;
    std::shared_ptr<const std::string> packed;
    try {
        packed = std::make_shared<const std::string>(settings_.compress ? settings_.compress(plain)
                                                                        : gzip(plain));
    } catch (const std::exception&) {
        return nullptr;  // out of memory: the file goes as it is
    }
    const sync::LockGuard lock(mutex_);
    ++stats_.compressed;
    return packed;
}

std::shared_ptr<const std::string> Compressor::gzipped(const std::shared_ptr<FileCache>& cache,
                                                       const std::string& key, int fd,
                                                       const struct stat& info) {
    return gzipped(cache, key, Source{fd, nullptr, {}}, info);
}

std::shared_ptr<const std::string> Compressor::gzipped(const std::shared_ptr<FileCache>& cache,
                                                       const std::string& key,
                                                       std::shared_ptr<const void> owner,
                                                       std::string_view bytes,
                                                       const struct stat& info) {
    return gzipped(cache, key, Source{-1, std::move(owner), bytes}, info);
}

std::shared_ptr<const std::string> Compressor::gzipped(const std::shared_ptr<FileCache>& cache,
                                                       const std::string& key, Source source,
                                                       const struct stat& info) {
    // With the default limit, 32768 bytes are compressed here and 32769 are queued.
    if (atOnce(static_cast<std::uint64_t>(info.st_size))) {
        if (!cache) {
            return compress(source, info);
        }
        {
            const sync::LockGuard lock(mutex_);
            // Inserting the key claims the file; the claim is given up below even when compress
            // fails, so that a later request can try again.
            if (!inFlight_.insert(key).second) {
                return nullptr;  // another thread makes it: this answer goes as it is
            }
        }
        auto packed = compress(source, info);
        if (packed) {
            cache->keepCompressed(key, info, packed);
        }
        const sync::LockGuard lock(mutex_);
        inFlight_.erase(key);
        if (inFlight_.empty()) {
            idle_.notify_all();
        }
        return packed;
    }
    if (!cache) {
        return nullptr;
    }
    {
        const sync::LockGuard lock(mutex_);
        if (stopping_ || inFlight_.count(key) != 0) {
            return nullptr;
        }
        // Finished meanwhile: what the caller looked up before is held now.
        if (auto kept = cache->compressed(key, info)) {
            return kept;
        }
        // Running jobs have left queue_ and do not count. Testing this before the descriptor is
        // duplicated leaves nothing to close on refusal.
        if (queue_.size() >= settings_.maxQueued) {
            ++stats_.turnedAway;
            return nullptr;
        }
        // The request's descriptor closes with its answer; the job reads a copy of its own.
        if (source.fd >= 0) {
            // The duplicate shares its file offset with the original, which is harmless because
            // FileCache::read uses pread.
            source.fd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
            if (source.fd < 0) {
                return nullptr;
            }
        }
        // Claimed only after the last refusal, since from here on only run takes the key out
        // again.
        inFlight_.insert(key);
        queue_.push_back(Job{cache, key, std::move(source), info});
    }
    wake_.notify_one();
    return nullptr;
}

void Compressor::run() {
    sync::UniqueLock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty()) {
            wake_.wait(lock);
        }
        if (stopping_) {
            return;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        {
            const sync::Unlocked unlocked(mutex_);
            // Declared after `unlocked`, so the file is closed before the mutex is taken again.
            const Descriptor file(job.source.fd);
            // Kept before the key leaves the flight, so that a request in between finds it.
            if (auto packed = compress(job.source, job.info)) {
                job.cache->keepCompressed(job.key, job.info, packed);
            }
        }
        inFlight_.erase(job.key);
        if (inFlight_.empty()) {
            idle_.notify_all();
        }
    }
}

Compressor::Stats Compressor::stats() const {
    const sync::LockGuard lock(mutex_);
    return stats_;
}

// Keys stay in inFlight_ from queueing to the end of the work, so an empty set covers both. Work
// done at once without a cache enters no key and is not waited for.
void Compressor::waitIdle() {
    sync::UniqueLock lock(mutex_);
    while (!inFlight_.empty() && !stopping_) {
        idle_.wait(lock);
    }
}

}  // namespace connector::static_content
