#pragma once

// Serves the files of one directory under a path prefix: GET and HEAD, content types, ETag and
// Last-Modified validators with 304 answers, index files for directories, single byte ranges
// (206, 416 with the size, If-Range), and compressed forms for clients that accept them.
//
// Nothing outside the directory is reachable: a request whose path holds "..", ".", empty
// segments, backslashes, NUL or '%' (what is left of double encoding), whose raw target holds
// encoded dots, slashes or backslashes, or whose file resolves (through symbolic links) to a
// place outside the directory is refused with 403. Symbolic links that stay inside are
// followed. The directory is resolved once, at construction, and a request walks below it only
// while the same directory, or one made anew with no link on the way, is found at that path
// (a missing one: 404; a link there: 403). Each name is opened without following links,
// relative to the directory opened before it, and links are resolved here rather than by the
// kernel; the file served is the descriptor that walk opened, so a name swapped for a link
// while a request runs cannot lead out. Those refusals come before anything is looked up in
// the file cache, which only ever sees a file that would be served. Safe to call from many
// threads.
//
// Names beginning with '.' (".git/", ".env"), in the request or in a link's target, are not
// served unless the options allow them: they are answered as missing (404).
//
// Compression: a sibling "<name>.br" or "<name>.gz" (a regular file, not a link) is sent in
// its place when the request accepts that coding, with its own ETag; otherwise compressible
// types of 1 KiB or more, up to the cache's maxCompressBytes, are gzipped by the Compressor
// (kept in the cache); until that form is held, the file goes as it is. A 304 or a HEAD never
// waits for a compression: both are decided on the file's own stat.
//
// Held files: with a cache that watches (CacheSettings::watchChanges), a file kept in memory
// is served from the calling thread's own table, with no system call and no lock, until the
// cache's FileWatch tells of a change on the way to it.
// Either way with Vary: Accept-Encoding, and a request without Accept-Encoding gets the file. Range
// requests, and requests or responses that carry a session token or a nonce, get the file as it is:
// compressing a secret beside other content can leak it.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Answers.hpp"
#include "connector/http/RequestHandler.hpp"

namespace connector::static_content {

class Compressor;
class FileCache;
class FileWatch;

struct ServeOptions {
    bool validators = true;    // ETag, Last-Modified and 304
    bool spaFallback = false;  // a path that names no file gets the root's index.html
    bool indexFiles = true;    // a directory's index.html answers for it
    bool dotFiles = false;     // names beginning with '.' are served
    // The wall clock an If-Range date is judged by; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now{};
};

// Files smaller than this are not worth compressing on the fly.
inline constexpr std::size_t kMinCompressBytes = 1024;

class StaticContentHandler : public http::RequestHandler {
  public:
    // `prefix` begins and ends with '/'; `root` is a directory. Throws std::invalid_argument
    // naming the directory when it cannot be resolved. With a `cache`, small files are answered
    // from memory (in `body`) rather than streamed (from `openFile`). Every answer carries
    // `fields`, each in place of the server's default field of that name: e.g.
    // Content-Security-Policy "frame-ancestors 'self'" for pages that the endpoint's own pages
    // frame. Gzip forms are made by `compressor`; without one, in the calling thread.
    StaticContentHandler(std::string prefix, const std::filesystem::path& root,
                         ServeOptions options, std::shared_ptr<FileCache> cache = nullptr,
                         http::HeaderList fields = {},
                         std::shared_ptr<Compressor> compressor = nullptr);

    ~StaticContentHandler() override;
    StaticContentHandler(const StaticContentHandler&) = delete;
    StaticContentHandler& operator=(const StaticContentHandler&) = delete;

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override;

    const std::filesystem::path& root() const noexcept { return root_; }

    struct HeldFile;

  private:
    struct Opened;
    // Where a file found on the disk may be held for the thread's next requests.
    struct Hold {
        FileWatch* watch = nullptr;
        std::uint64_t generation = 0;  // when the walk to it began
    };
    // One form of a file as it goes out: the file's own bytes, a precompressed sibling or the
    // file gzipped here.
    struct Form {
        struct stat info {};  // of the file the form comes from: a sibling's own
        std::string coding;   // "" for the file as it is
        std::shared_ptr<const std::string> bytes;  // the body, when it is in memory
    };
    using Part = detail::BodyPart;

    void answer(const http::HttpRequest& request, http::HttpResponse& response) const;
    // Walks to `relative`; with a `watch`, watching each name on the way.
    Opened open(std::string_view relative, FileWatch* watch = nullptr) const;
    void serveFile(const http::HttpRequest& request, Opened& opened, http::HttpResponse& response,
                   const Hold* hold) const;
    // The answer from what this thread holds of the path, with no system call; false when it
    // holds nothing current for it.
    bool serveHeld(const FileWatch& watch, const http::HttpRequest& request,
                   http::HttpResponse& response) const;
    void holdFile(const Hold& hold, const std::string& requestPath, const Opened& opened,
                  std::string_view type, bool onTheFly, const std::string& key) const;
    // Notes that the path leads to a file never held, until the next change; whether it does.
    void skip(const Hold& hold, const std::string& requestPath) const;
    bool skipped(const std::string& requestPath) const;
    // The validators, 304, range and HEAD, and the body when the form is in memory; the part
    // of the file still to be sent otherwise.
    std::optional<Part> finish(const http::HttpRequest& request, const Form& form, bool negotiable,
                               http::HttpResponse& response) const;

    std::string prefix_;
    std::filesystem::path root_;
    // The directory's identity when it was resolved: a request walks below it only while the
    // same directory is found at that path.
    std::uint64_t rootDevice_ = 0;
    std::uint64_t rootInode_ = 0;
    // The root's names from "/" down: a link may climb above the root and come back down.
    std::vector<std::string> rootNames_;
    // The directory itself, open since construction: while its path still leads to it, a
    // request starts from here instead of opening it again.
    int rootDescriptor_ = -1;
    ServeOptions options_;
    std::shared_ptr<FileCache> cache_;
    http::HeaderList fields_;
    std::shared_ptr<Compressor> compressor_;
    const std::uint64_t id_;  // names this handler in each thread's held files
    bool holding_ = false;    // files may be held: the cache watches, and the root is watched
};

// The content type for a file name, by its extension; application/octet-stream when unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace connector::static_content
