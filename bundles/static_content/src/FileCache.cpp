/*
 * Keeps file contents, their gzip forms and notes on sibling files in memory, each tied to the
 * identity its stat gave. A lookup succeeds only while that identity still matches, so a changed
 * file is read afresh. Contents and gzip forms share one list, most recently used first, with an
 * index by key into it; keepLocked evicts from the far end, and drop keeps list, index and byte
 * totals in step. mutex_ guards this state and is not held while a file is read.
 */
#include "FileCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "Descriptor.hpp"
#include "FileWatch.hpp"

namespace connector::static_content {

namespace sync = foundation::core::sync;

namespace {

// Widened before multiplying, so the product is made in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

constexpr std::size_t kMaxSiblingEntries = 4096;

}  // namespace

// The device belongs to the comparison because inode numbers are unique only within one file
// system.
bool FileCache::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

// The lambda reads settings_, so that member has to be initialised before watch_. A watch that
// does not come up ok is discarded, leaving watch_ null just as when watching is switched off.
FileCache::FileCache(CacheSettings settings)
    : settings_(std::move(settings)), watch_([&]() -> std::unique_ptr<FileWatch> {
          if (!settings_.watchChanges) {
              return nullptr;
          }
          auto watch = std::make_unique<FileWatch>();
          return watch->ok() ? std::move(watch) : nullptr;
      }()) {}

FileCache::~FileCache() = default;

FileCache::Identity FileCache::identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
            nanoseconds(info.st_ctim)};
}

// A file written moments ago may be written again with the same size and, on a coarse clock, the
// same times, so its identity cannot yet vouch for its bytes. With a modification at 5 s, a change
// at 9 s and now at 10 s, the age is 1 s. Times ahead of the clock give a negative age.
bool FileCache::settled(const Identity& identity) const {
    const auto now = settings_.now ? settings_.now() : std::chrono::system_clock::now();
    const auto nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The modification time may be set ahead of the change time; the later one counts.
    return nowNs - std::max(identity.modifiedNs, identity.changedNs) >= settings_.settle.count();
}

std::shared_ptr<const std::string> FileCache::read(int fd, const struct stat& info) {
    return read(fd, identityOf(info));
}

// Returns the bytes only if the file had this identity both before and after the reading, which
// rules out a mixture of two versions. An empty file gives an empty string, not null.
std::shared_ptr<const std::string> FileCache::read(int fd, const Identity& identity) {
    struct stat before {};
    if (fd < 0 || identity.size < 0 || ::fstat(fd, &before) != 0 ||
        !(identityOf(before) == identity)) {
        return nullptr;
    }
    // For a size of 10 the buffer has 11 bytes: an unchanged file fills 10 and then reports its
    // end, while a grown one fills 11 and is refused.
    std::string bytes(static_cast<std::size_t>(identity.size) + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // From the start whoever else reads the descriptor: it may be shared with a response.
        const auto got =
            ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                return nullptr;
            }
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // One byte more than the size asks whether the file grew while it was read.
    struct stat after {};
    if (filled != static_cast<std::size_t>(identity.size) || ::fstat(fd, &after) != 0 ||
        !(identityOf(after) == identity)) {
        return nullptr;
    }
    bytes.resize(filled);
    return std::make_shared<const std::string>(std::move(bytes));
}

std::shared_ptr<const std::string> FileCache::find(const std::string& key,
                                                   const Identity& identity) {
    const sync::LockGuard lock(mutex_);
    const auto found = byPath_.find(key);
    if (found == byPath_.end()) {
        return nullptr;
    }
    if (found->second->identity == identity) {
        // Moves the entry to the front as the most recently used. Splicing leaves list iterators
        // valid, so byPath_ needs no update.
        order_.splice(order_.begin(), order_, found->second);
        ++hits_;
        return found->second->bytes;
    }
    drop(found->second);  // an earlier version
    return nullptr;
}

void FileCache::keep(const std::string& key, const Identity& identity,
                     const std::shared_ptr<const std::string>& bytes, bool compressed) {
    // Also what lets the eviction in keepLocked end: an entry that passes fits an empty cache.
    if (bytes->size() > settings_.maxTotalBytes || !settled(identity)) {
        return;
    }
    const sync::LockGuard lock(mutex_);
    keepLocked(Entry{key, identity, bytes, compressed});
}

std::shared_ptr<const std::string> FileCache::bytes(const std::string& path,
                                                    const struct stat& info) {
    if (auto kept = find(path, identityOf(info))) {
        return kept;  // without opening the file
    }
    // A symbolic link as the last part of the path is not followed. If opening fails, the
    // descriptor is -1 and read answers null.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return bytes(path, file.get(), info);
}

std::shared_ptr<const std::string> FileCache::bytes(const std::string& path, int fd,
                                                    const struct stat& info) {
    const Identity identity = identityOf(info);
    if (auto kept = find(path, identity)) {
        return kept;
    }
    // A file that is too large or not yet settled is not read at all; null here means that the
    // caller has to get the bytes another way.
    if (identity.size < 0 || static_cast<std::size_t>(identity.size) > settings_.maxFileBytes ||
        static_cast<std::size_t>(identity.size) > settings_.maxTotalBytes || !settled(identity)) {
        return nullptr;
    }
    auto bytes = read(fd, identity);
    if (bytes) {
        keep(path, identity, bytes);
    }
    return bytes;
}

namespace {

// A name no file can have: a path holds no NUL.
std::string compressedKey(const std::string& path) {
    return path + std::string(1, '\0') + "gzip";
}

}  // namespace

std::shared_ptr<const std::string> FileCache::compressed(const std::string& path,
                                                         const struct stat& info) {
    // Looked up by the identity of the plain file, so a change to that file also retires its gzip
    // form.
    return find(compressedKey(path), identityOf(info));
}

void FileCache::keepCompressed(const std::string& path, const struct stat& info,
                               const std::shared_ptr<const std::string>& packed) {
    if (packed->size() > settings_.maxCompressedBytes) {
        return;
    }
    keep(compressedKey(path), identityOf(info), packed, true);
}

std::optional<FileCache::Siblings> FileCache::siblings(const std::string& path,
                                                       const struct stat& file,
                                                       const struct stat& directory) {
    const Identity fileIdentity = identityOf(file);
    const Identity directoryIdentity = identityOf(directory);
    const sync::LockGuard lock(mutex_);
    const auto found = siblings_.find(path);
    // Both identities must hold: the directory's changes when a name is added or removed, the
    // file's when it is itself replaced or rewritten.
    if (found == siblings_.end() || !(found->second.file == fileIdentity) ||
        !(found->second.directory == directoryIdentity)) {
        return std::nullopt;
    }
    return found->second.found;
}

void FileCache::rememberSiblings(const std::string& path, const struct stat& file,
                                 const struct stat& directory, Siblings found) {
    const Identity directoryIdentity = identityOf(directory);
    // Another name could still appear in the directory without its times moving on, and the
    // remembered answer would then be out of date.
    if (!settled(directoryIdentity)) {
        return;
    }
    const sync::LockGuard lock(mutex_);
    // A new path that finds the table full empties it, which bounds memory without tracking use; a
    // path already present is just overwritten.
    if (siblings_.size() >= kMaxSiblingEntries && siblings_.count(path) == 0) {
        siblings_.clear();
    }
    siblings_[path] = SiblingEntry{identityOf(file), directoryIdentity, found};
}

// Needs mutex_ held. The new entry's size is added only after room is made, so the loops weigh
// what is held plus what is coming.
void FileCache::keepLocked(Entry entry) {
    const auto found = byPath_.find(entry.path);
    if (found != byPath_.end()) {
        drop(found->second);  // another request read it meanwhile, perhaps in another version
    }
    if (entry.compressed) {
        // The least recently served forms first, the files' own bytes untouched.
        for (auto at = order_.end();
             at != order_.begin() &&
             compressedBytes_ + entry.bytes->size() > settings_.maxCompressedBytes;) {
            // `at` marks the place up to which the list has been searched, from the back. Dropping
            // the form before it leaves `at` valid, since a list erase affects only the erased
            // element; a plain file is stepped over instead.
            const auto form = std::prev(at);
            if (form->compressed) {
                drop(form);
            } else {
                at = form;
            }
        }
        compressedBytes_ += entry.bytes->size();
    }
    // With a limit of 100, 90 held and 30 coming, entries go from the back until at most 70 are
    // left. Here plain files and gzip forms are dropped alike.
    while (!order_.empty() && bytes_ + entry.bytes->size() > settings_.maxTotalBytes) {
        drop(std::prev(order_.end()));
    }
    bytes_ += entry.bytes->size();
    order_.push_front(std::move(entry));
    // The key is read from the stored entry because `entry` has been moved from.
    byPath_[order_.front().path] = order_.begin();
}

// Needs mutex_ held. The index entry goes first, as its key is read from the list entry that the
// last line destroys. Answers still holding the bytes keep them through their shared pointer.
void FileCache::drop(Order::iterator entry) {
    bytes_ -= entry->bytes->size();
    if (entry->compressed) {
        compressedBytes_ -= entry->bytes->size();
    }
    byPath_.erase(entry->path);
    order_.erase(entry);
}

FileCache::Stats FileCache::stats() const {
    const sync::LockGuard lock(mutex_);
    return {order_.size(), bytes_, hits_};
}

}  // namespace connector::static_content
