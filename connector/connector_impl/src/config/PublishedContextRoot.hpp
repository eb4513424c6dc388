#pragma once

// The context root as the connector hands it down to the HTTP server: a copy of the stored value
// that the connector refreshes on every change of its store, read by request threads through
// the ContextRootProvider service without any lock: each root is published as an immutable
// string behind one atomic pointer.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connector/http/ContextRootProvider.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::detail {

class PublishedContextRoot : public http::ContextRootProvider {
  public:
    PublishedContextRoot() { set({}); }

    // `root` in the stored, normalised form. Only writers take the lock.
    void set(std::string root) FOUNDATION_EXCLUDES(mutex_) {
        const foundation::core::sync::LockGuard lock(mutex_);
        for (const auto& one : kept_) {
            if (*one == root) {
                current_.store(one.get(), std::memory_order_release);
                return;
            }
        }
        current_.store(
            kept_.emplace_back(std::make_unique<const std::string>(std::move(root))).get(),
            std::memory_order_release);
    }

    // One load and a copy of an immutable string: no lock, any thread, any rate.
    std::string contextRoot() override { return *current_.load(std::memory_order_acquire); }

  private:
    foundation::core::sync::Mutex mutex_;
    // Every root ever published, each once, so that a reader that loaded one just before a
    // change still copies a live string: as many as the distinct roots the connector was given.
    std::vector<std::unique_ptr<const std::string>> kept_ FOUNDATION_GUARDED_BY(mutex_);
    std::atomic<const std::string*> current_{nullptr};
};

}  // namespace connector::detail
