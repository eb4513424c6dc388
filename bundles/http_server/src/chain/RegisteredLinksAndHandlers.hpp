#pragma once

// The directory of the framework's registry that requests reach: filter links by name and
// request handlers by path prefix. Both keep what they found so that a request costs at most
// one registry listing, and both drop what was unregistered.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceReference.h>

#include "chain/ChainRunner.hpp"
#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// RequestFilter services of the process's framework, by their kFilterNameProperty. A link
// found once is kept until its registration goes away; a missing link is looked up again on
// every request, so a bundle that registers it late is picked up.
class RegistryFilterSource : public FilterSource {
  public:
    std::shared_ptr<RequestFilter> find(const std::string& name) override;
    // With the registration's kNonBlockingProperty. With Reach::nonBlocking a link not found
    // before is `unknown`: getting its service object may construct its component.
    FoundLink findLink(const std::string& name, Reach reach) override;
    void release() override;

  private:
    struct Entry {
        cppmicroservices::ServiceReference<RequestFilter> reference;
        FoundLink link;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The handler that serves a path, and whether it may be reached over plain HTTP.
struct HandlerMatch {
    std::shared_ptr<RequestHandler> handler;
    std::string prefix;
    bool allowHttp = false;
    bool nonBlocking = false;  // its registration's kNonBlockingProperty
};

// Whether `prefix` covers `path`: equal, or a prefix ending in '/', or followed in `path` by
// '/'. "/app" covers "/app" and "/app/x" but not "/apple".
bool prefixCovers(const std::string& prefix, const std::string& path);

// Request handlers of the process's framework. The table is listed once and kept until a
// service event of a handler (or another framework) says it changed, so a request costs no
// registry listing.
class HandlerDirectory {
  public:
    HandlerDirectory();
    ~HandlerDirectory();
    HandlerDirectory(const HandlerDirectory&) = delete;
    HandlerDirectory& operator=(const HandlerDirectory&) = delete;

    // The handler whose prefix is the longest that covers `path`; on equal prefixes the one the
    // registry ranks first. Empty when none does.
    std::optional<HandlerMatch> match(const std::string& path);
    // Lets go of the handlers and stops listening to the framework.
    void clear();

  private:
    struct Events;  // shared with the framework's listener, which may outlive this
    using Table = std::vector<std::pair<long, HandlerMatch>>;  // by service.id, in ranking order

    std::shared_ptr<const Table> current(std::shared_ptr<const Table>& released);

    std::mutex mutex_;
    cppmicroservices::BundleContext context_;
    cppmicroservices::ListenerToken token_;
    std::shared_ptr<Events> events_;
    std::shared_ptr<const Table> table_;
    std::uint64_t listedAt_ = 0;
};

}  // namespace connector::http::server
