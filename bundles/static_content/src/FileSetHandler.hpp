#pragma once

// Serves a StaticFileSet (files held in memory, connector/http/StaticFileSet.hpp) under a path
// prefix as StaticContentHandler serves a directory: GET and HEAD, content types, ETag from the
// file's CRC-32 and size, Last-Modified and 304, index files and the redirect of a folder
// without its slash, single byte ranges, the client-route fallback, and compressed forms: the
// set's own "<name>.gz" when the request accepts gzip, else compressible files of 1 KiB or more
// gzipped by the Compressor (kept in the cache; a large one is made on the compressor's threads
// and goes as it is until then). The same refusals as for a directory: 403 for ".", "..",
// empty segments, backslashes, NUL, '%' or encoded separators; names beginning with '.' are
// missing (404) unless dot files are served. Nothing touches the disk.
//
// The set is immutable; the handler holds it and may run on many threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "StaticContentHandler.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/StaticFileSet.hpp"

namespace connector::static_content {

class Compressor;
class FileCache;

class FileSetHandler : public http::RequestHandler {
  public:
    // `prefix` begins and ends with '/'. Without a compressor, gzip forms are made in the
    // calling thread.
    FileSetHandler(std::string prefix, std::shared_ptr<const http::StaticFileSet> set,
                   ServeOptions options, std::shared_ptr<FileCache> cache = nullptr,
                   std::shared_ptr<Compressor> compressor = nullptr);
    ~FileSetHandler() override;
    FileSetHandler(const FileSetHandler&) = delete;
    FileSetHandler& operator=(const FileSetHandler&) = delete;

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override;

    const http::StaticFileSet* set() const noexcept { return set_.get(); }

  private:
    void serve(const http::HttpRequest& request, const std::string& path,
               const http::StaticFile& file, http::HttpResponse& response) const;

    const std::string prefix_;
    const std::shared_ptr<const http::StaticFileSet> set_;
    const ServeOptions options_;
    const std::shared_ptr<FileCache> cache_;
    const std::shared_ptr<Compressor> compressor_;
    const std::string key_;  // names this handler's forms in the cache
};

}  // namespace connector::static_content
