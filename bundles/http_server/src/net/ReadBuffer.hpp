#pragma once

// The bytes of a connection read but not parsed yet. Bytes are read into the I/O thread's buffer
// once the socket is readable, and only what is not parsed yet is kept, so that a connection
// waiting for a request holds no buffer. Reads into the thread's buffer finish before the thread
// runs anything else; only a draining read, whose bytes are dropped, fills it in the background.
// On the connection's thread only; `held` counts the connections holding bytes beyond the
// string's own small store.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace connector::http::server::detail {

inline std::array<char, 64 * 1024>& threadBuffer() {
    thread_local const auto buffer = std::make_unique<std::array<char, 64 * 1024>>();
    return *buffer;
}

class ReadBuffer {
  public:
    explicit ReadBuffer(std::atomic<std::uint64_t>& held) : held_(held) {}
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() {
        bytes_.clear();
        release();
    }

    std::string& bytes() noexcept { return bytes_; }
    bool empty() const noexcept { return bytes_.empty(); }
    void append(const char* bytes, std::size_t n) {
        bytes_.append(bytes, n);
        if (!holding_ && bytes_.capacity() > std::string().capacity()) {
            holding_ = true;
            held_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void consume(std::size_t n) { bytes_.erase(0, n); }
    // Between requests nothing read is kept unless a pipelined request has begun.
    void release() noexcept {
        if (bytes_.empty() && holding_) {
            std::string().swap(bytes_);
            holding_ = false;
            held_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // What is left, for whoever takes the connection over.
    std::string take() {
        std::string rest;
        rest.swap(bytes_);
        release();
        return rest;
    }

  private:
    std::atomic<std::uint64_t>& held_;
    std::string bytes_;
    bool holding_ = false;
};

}  // namespace connector::http::server::detail
