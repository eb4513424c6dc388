#pragma once

// Serves the files of one directory under a path prefix: GET and HEAD, content types, ETag and
// Last-Modified validators with 304 answers, index files for directories.
//
// Nothing outside the directory is reachable: a request whose path holds "..", ".", empty
// segments, backslashes, NUL or '%' (what is left of double encoding), whose raw target holds
// encoded dots, slashes or backslashes, or whose file resolves (through symbolic links) to a
// place outside the directory is refused with 403. The directory is resolved once, at
// construction. Those refusals come before anything is looked up in the file cache, which only
// ever sees a file that would be served. Safe to call from many threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "connector/http/RequestHandler.hpp"

struct stat;

namespace connector::static_content {

class FileCache;

struct ServeOptions {
    bool validators = true;    // ETag, Last-Modified and 304
    bool spaFallback = false;  // a path that names no file gets the root's index.html
    bool indexFiles = true;    // a directory's index.html answers for it
};

class StaticContentHandler : public http::RequestHandler {
  public:
    // `prefix` begins and ends with '/'; `root` is a directory. Throws std::invalid_argument
    // naming the directory when it cannot be resolved. With a `cache`, small files are answered
    // from memory (in `body`) rather than streamed (as `file`). Every answer carries `fields`,
    // each in place of the server's default field of that name: e.g. Content-Security-Policy
    // "frame-ancestors 'self'" for pages that the endpoint's own pages frame.
    StaticContentHandler(std::string prefix, const std::filesystem::path& root,
                         ServeOptions options, std::shared_ptr<FileCache> cache = nullptr,
                         http::HeaderList fields = {});

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override;

    const std::filesystem::path& root() const noexcept { return root_; }

  private:
    enum class Found { file, missing, outside };

    void answer(const http::HttpRequest& request, http::HttpResponse& response) const;
    Found resolve(std::string_view relative, std::filesystem::path& file, struct stat& info) const;
    Found inspect(std::filesystem::path& file, struct stat& info) const;
    void serveFile(const http::HttpRequest& request, const std::filesystem::path& file,
                   const struct stat& info, http::HttpResponse& response) const;
    bool isInside(const std::filesystem::path& resolved) const;

    std::string prefix_;
    std::filesystem::path root_;
    // The directory's identity when it was resolved: a request walks below it only while the
    // same directory is found at that path.
    std::uint64_t rootDevice_ = 0;
    std::uint64_t rootInode_ = 0;
    ServeOptions options_;
    std::shared_ptr<FileCache> cache_;
    http::HeaderList fields_;
};

// The content type for a file name, by its extension; application/octet-stream when unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace connector::static_content
