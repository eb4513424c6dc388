#pragma once

// The bytes of small files, kept in memory so that a request for one costs a stat and a copy
// instead of an open, a read and a close.
//
// Never stale: an entry is keyed by the file's path and answers only while the file still has
// the identity it was read with (device, inode, size, modification and change times to the
// nanosecond), which the handler stats afresh for every request. A file rewritten in place
// within one tick of the file system's clock keeps all of that, so a file changed less than
// `settle` ago is not kept: it is streamed from disk until it has been left alone that long.
// A read that sees the file change under it keeps nothing either.
//
// Bounded: files above maxFileBytes are never kept, and the entries together hold at most
// maxTotalBytes, the least recently served going first. Thread-safe: one mutex guards the
// table; files are read outside it.
//
// It also keeps files gzipped for clients that accept it, under the same identity rule and
// counted in maxTotalBytes (maxFileBytes does not apply: they come from files of up to
// maxCompressBytes), so that a version is compressed once, not per request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/core/sync/mutex.hpp"

struct stat;

namespace connector::static_content {

struct CacheSettings {
    std::size_t maxFileBytes = 64 * 1024;
    std::size_t maxTotalBytes = 8 * 1024 * 1024;  // 0 keeps nothing
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    // Files up to this size are gzipped for clients that accept it; larger ones go as they are,
    // so that compressing one never holds more than this in memory.
    std::size_t maxCompressBytes = 4 * 1024 * 1024;
    // The wall clock the files' times are compared with; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now;
};

class FileCache {
  public:
    explicit FileCache(CacheSettings settings = {});

    // The bytes of the regular file `path` as `info` (a stat of it just taken) describes it;
    // nullptr when they are not to be served from memory: too large, not settled, unreadable
    // or changed while being read. The caller then streams the file.
    std::shared_ptr<const std::string> bytes(const std::string& path, const struct stat& info);
    // The same, read from `fd`, the file already open: what is kept is what was checked.
    std::shared_ptr<const std::string> bytes(const std::string& path, int fd,
                                             const struct stat& info);

    // The gzip form of the open file `fd` (at `path`, as `info` describes it); nullptr when it
    // is above maxCompressBytes, or cannot be read whole as `info` describes it.
    std::shared_ptr<const std::string> gzipped(const std::string& path, int fd,
                                               const struct stat& info);

    // The whole regular file `fd`, exactly as `info` describes it; nullptr otherwise.
    static std::shared_ptr<const std::string> read(int fd, const struct stat& info);

    struct Stats {
        std::size_t entries = 0;
        std::size_t bytes = 0;
        std::uint64_t hits = 0;
    };
    Stats stats() const;

    const CacheSettings& settings() const noexcept { return settings_; }

  private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Identity& other) const;
    };
    struct Entry {
        std::string path;
        Identity identity;
        std::shared_ptr<const std::string> bytes;
    };
    using Order = std::list<Entry>;  // most recently served first

    static Identity identityOf(const struct stat& info);
    bool settled(const Identity& identity) const;
    static std::shared_ptr<const std::string> read(int fd, const Identity& identity);
    std::shared_ptr<const std::string> find(const std::string& key, const Identity& identity);
    void keep(const std::string& key, const Identity& identity,
              const std::shared_ptr<const std::string>& bytes);
    void keepLocked(Entry entry) FOUNDATION_REQUIRES(mutex_);
    void drop(Order::iterator entry) FOUNDATION_REQUIRES(mutex_);

    const CacheSettings settings_;
    mutable foundation::core::sync::Mutex mutex_;
    Order order_ FOUNDATION_GUARDED_BY(mutex_);
    std::unordered_map<std::string, Order::iterator> byPath_ FOUNDATION_GUARDED_BY(mutex_);
    std::size_t bytes_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    std::uint64_t hits_ FOUNDATION_GUARDED_BY(mutex_) = 0;
};

}  // namespace connector::static_content
