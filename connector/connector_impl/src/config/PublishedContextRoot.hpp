#pragma once

// The context root as the connector hands it down to the HTTP server: a copy of the stored value
// that the connector refreshes on every change of its store, read by request threads through
// the ContextRootProvider service without any lock of the connector's.

#include <string>

#include "connector/http/ContextRootProvider.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::detail {

class PublishedContextRoot : public http::ContextRootProvider {
  public:
    // `root` in the stored, normalised form.
    void set(std::string root) FOUNDATION_EXCLUDES(mutex_) {
        const foundation::core::sync::LockGuard lock(mutex_);
        root_ = std::move(root);
    }

    std::string contextRoot() override FOUNDATION_EXCLUDES(mutex_) {
        const foundation::core::sync::LockGuard lock(mutex_);
        return root_;
    }

  private:
    foundation::core::sync::Mutex mutex_;
    std::string root_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::detail
