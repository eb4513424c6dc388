#pragma once

// A page without a socket for the hub's tests: it records what it is sent, shared messages
// apart, and the code it is closed with.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "connector/http/WebSocket.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::messaging::test {

class RecordingPage : public http::WebSocketSession {
  public:
    explicit RecordingPage(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const noexcept override { return id_; }
    bool send(std::string text) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        sent_.push_back(std::move(text));
        return true;
    }
    bool sendShared(const std::shared_ptr<const std::string>& text) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        shared_.push_back(text);
        sent_.push_back(*text);
        return true;
    }
    // The first close counts, as the server keeps the first.
    void close(std::uint16_t code) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (closed_ == 0) {
            closed_ = code;
            closing_.set_value(code);
        }
    }

    std::vector<std::string> sent() {
        const foundation::core::sync::LockGuard lock(mutex_);
        return sent_;
    }
    std::vector<std::shared_ptr<const std::string>> shared() {
        const foundation::core::sync::LockGuard lock(mutex_);
        return shared_;
    }
    // 0 while open.
    std::uint16_t closed() {
        const foundation::core::sync::LockGuard lock(mutex_);
        return closed_;
    }
    // The code the page is closed with, once it is.
    std::uint16_t closeCode() { return closedWith_.get(); }

  private:
    const std::uint64_t id_;
    foundation::core::sync::Mutex mutex_;
    std::vector<std::string> sent_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<const std::string>> shared_ FOUNDATION_GUARDED_BY(mutex_);
    std::uint16_t closed_ FOUNDATION_GUARDED_BY(mutex_) = 0;
    std::promise<std::uint16_t> closing_ FOUNDATION_GUARDED_BY(mutex_);
    std::shared_future<std::uint16_t> closedWith_ = closing_.get_future().share();
};

}  // namespace connector::messaging::test
