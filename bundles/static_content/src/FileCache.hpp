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
// maxCompressBytes), so that a version is compressed once, not per request. Those forms
// together hold at most maxCompressedBytes, the least recently served form going first, so
// that large compressed files never push out all the small ones.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/core/sync/mutex.hpp"

struct stat;

namespace connector::static_content {

class FileWatch;

struct CacheSettings {
    std::size_t maxFileBytes = std::size_t{64} * 1024;
    std::size_t maxTotalBytes = std::size_t{8} * 1024 * 1024;  // 0 keeps nothing
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    // Files up to this size are gzipped for clients that accept it; larger ones go as they are,
    // so that compressing one never holds more than this in memory.
    std::size_t maxCompressBytes = std::size_t{4} * 1024 * 1024;
    // The gzip forms together, within maxTotalBytes.
    std::size_t maxCompressedBytes = std::size_t{4} * 1024 * 1024;
    // The wall clock the files' times are compared with; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // Whether the handlers may serve what they hold with no look at the disk, told of changes
    // by a FileWatch (see there for what that promises).
    bool watchChanges = false;
};

class FileCache {
  public:
    explicit FileCache(CacheSettings settings = {});
    ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // The bytes of the regular file `path` as `info` (a stat of it just taken) describes it;
    // nullptr when they are not to be served from memory: too large, not settled, unreadable
    // or changed while being read. The caller then streams the file.
    std::shared_ptr<const std::string> bytes(const std::string& path, const struct stat& info);
    // The same, read from `fd`, the file already open: what is kept is what was checked.
    std::shared_ptr<const std::string> bytes(const std::string& path, int fd,
                                             const struct stat& info);

    // The gzip form of the file at `path` as `info` describes it, when one is kept; never
    // compresses (Compressor does, and keeps its forms here).
    std::shared_ptr<const std::string> compressed(const std::string& path, const struct stat& info);
    void keepCompressed(const std::string& path, const struct stat& info,
                        const std::shared_ptr<const std::string>& packed);

    // The whole regular file `fd`, exactly as `info` describes it; nullptr otherwise.
    static std::shared_ptr<const std::string> read(int fd, const struct stat& info);

    // Which precompressed forms lie beside a file. Remembered for one version of the file and
    // of the directory holding it, since adding, removing or renaming a name changes the
    // directory; and only once the directory has been left alone for `settle`, as two changes
    // within one tick of its clock leave its times alike.
    struct Siblings {
        bool br = false;
        bool gzip = false;
    };
    std::optional<Siblings> siblings(const std::string& path, const struct stat& file,
                                     const struct stat& directory);
    void rememberSiblings(const std::string& path, const struct stat& file,
                          const struct stat& directory, Siblings found);

    struct Stats {
        std::size_t entries = 0;
        std::size_t bytes = 0;
        std::uint64_t hits = 0;
    };
    Stats stats() const;

    const CacheSettings& settings() const noexcept { return settings_; }
    // The watch of held files; nullptr unless watchChanges and inotify is available.
    FileWatch* watch() const noexcept { return watch_.get(); }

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
        bool compressed = false;  // a gzip form, counted in compressedBytes_ too
    };
    using Order = std::list<Entry>;  // most recently served first
    struct SiblingEntry {
        Identity file;
        Identity directory;
        Siblings found;
    };

    static Identity identityOf(const struct stat& info);
    bool settled(const Identity& identity) const;
    static std::shared_ptr<const std::string> read(int fd, const Identity& identity);
    std::shared_ptr<const std::string> find(const std::string& key, const Identity& identity);
    void keep(const std::string& key, const Identity& identity,
              const std::shared_ptr<const std::string>& bytes, bool compressed = false);
    void keepLocked(Entry entry) FOUNDATION_REQUIRES(mutex_);
    void drop(Order::iterator entry) FOUNDATION_REQUIRES(mutex_);

    const CacheSettings settings_;
    const std::unique_ptr<FileWatch> watch_;
    mutable foundation::core::sync::Mutex mutex_;
    Order order_ FOUNDATION_GUARDED_BY(mutex_);
    std::unordered_map<std::string, Order::iterator> byPath_ FOUNDATION_GUARDED_BY(mutex_);
    // Bounded by being cleared when full: a lost entry costs one look at the directory.
    std::unordered_map<std::string, SiblingEntry> siblings_ FOUNDATION_GUARDED_BY(mutex_);
    std::size_t bytes_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    std::size_t compressedBytes_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    std::uint64_t hits_ FOUNDATION_GUARDED_BY(mutex_) = 0;
};

}  // namespace connector::static_content
