#pragma once

// The file part of one response: exactly the size announced, from the handler's own descriptor
// (a copy, so that closing stays here) or from a path opened here. A file that grows while it
// is sent must not spill into the next response on the connection; one that shrinks ends the
// connection.

#include <cstdint>
#include <memory>
#include <string>

#include "io/SendFile.hpp"

namespace connector::http::server {

// How far one step of sending got.
enum class FileStep {
    done,       // the whole range is on its way (or there is no file)
    wait,       // the socket is full: wait until it is writable, then step again
    copy,       // the stream cannot take the file directly: send `chunk` as bytes, then step again
    shortened,  // the file ended before the range did
    failed,     // the socket or the file failed
};

class FileSender {
  public:
    FileSender() = default;
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;
    ~FileSender() { close(); }

    // `size` bytes from `offset` of `descriptor` (when set) or of `path`; false when the file
    // cannot be opened.
    bool open(const std::shared_ptr<const int>& descriptor, const std::string& path,
              std::uint64_t offset, std::uint64_t size);
    bool active() const noexcept { return file_ >= 0; }
    bool finished() const noexcept { return file_ < 0 || left_ == 0; }
    // Sends on the non-blocking `socket` without a copy through user space.
    FileStep sendOn(int socket);
    // Reads the next part into a buffer of its own, for a stream that cannot take the file;
    // `shortened` when the file ended before the range did.
    FileStep nextChunk(const char*& data, std::size_t& size);
    // Closes the file and lets its buffer go.
    void close() noexcept;

  private:
    int file_ = -1;
    std::uint64_t left_ = 0;
    std::uint64_t at_ = 0;
    std::string buffer_;
};

}  // namespace connector::http::server
