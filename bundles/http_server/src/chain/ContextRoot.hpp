#pragma once

// The connector's context root as request threads need it: asked of the ContextRootProvider
// service that the connector registers while it has profiles. The provider answers a change at
// once and sends no notice, so it is asked on every request; holding it costs a request no lock
// and no shared count.

#include <atomic>
#include <memory>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>

#include "connector/http/ContextRootProvider.hpp"

namespace connector::http::server {

class ContextRootSource {
  public:
    // Follows the providers registered in `context`'s framework; an invalid context has none.
    explicit ContextRootSource(cppmicroservices::BundleContext context);
    // Asks `provider` alone.
    explicit ContextRootSource(const std::shared_ptr<ContextRootProvider>& provider);
    ~ContextRootSource();
    ContextRootSource(const ContextRootSource&) = delete;
    ContextRootSource& operator=(const ContextRootSource&) = delete;

    // The provider's root; "" while none is registered. Safe on any thread.
    std::string get() const noexcept;

    // Whether a request may be served under `root`: false for one holding a character outside
    // kContextRootCharacters, which is logged once, until another such root is refused.
    bool accepts(const std::string& root) const;

  private:
    struct Tracked;  // shared with the framework's listener

    std::shared_ptr<Tracked> tracked_;
    cppmicroservices::BundleContext context_;
    cppmicroservices::ListenerToken token_;
};

}  // namespace connector::http::server
