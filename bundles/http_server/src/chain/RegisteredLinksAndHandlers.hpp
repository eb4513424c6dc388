#pragma once

// The directory of the framework's registry that requests reach: filter links by name and
// request handlers by path prefix. Both keep what they found so that a request costs at most
// one registry listing, and both drop what was unregistered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceReference.h>

#include "chain/ChainRunner.hpp"
#include "connector/http/RequestHandler.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::http::server {

// The context of the process's framework; invalid while there is none.
cppmicroservices::BundleContext frameworkContext();

class HandlerDirectory;

// RequestFilter services of the process's framework, by their kFilterNameProperty. A link
// found once is kept until its registration goes away; a missing link is looked up again on
// every request, so a bundle that registers it late is picked up.
//
// Once it follows the framework (follow(), which a server about to listen calls), a service
// listener drops a link whose registration changes or goes and moves generation() on, as does the
// handler directory's; requests then read the links and the handler table as one snapshot per
// generation, with no lock, no look-up and no shared count. A link not obtained yet stays
// `unknown` in the snapshot: obtaining it may construct its component, which only a thread that
// may block does (findLink with Reach::any), and that moves the generation on too.
class RegistryFilterSource : public FilterSource {
  public:
    RegistryFilterSource();  // with the bundle's handlerDirectory()
    explicit RegistryFilterSource(HandlerDirectory& handlers);
    ~RegistryFilterSource() override;
    RegistryFilterSource(const RegistryFilterSource&) = delete;
    RegistryFilterSource& operator=(const RegistryFilterSource&) = delete;

    std::shared_ptr<RequestFilter> find(const std::string& name) override;
    // With the registration's kNonBlockingProperty. With Reach::nonBlocking a link not found
    // before is `unknown`: getting its service object may construct its component.
    FoundLink findLink(const std::string& name, Reach reach) override;
    // Lets go of the links (and the handler directory's handlers) and stops following.
    void release() override;
    void follow() override;
    std::uint64_t generation() const noexcept override;
    std::shared_ptr<const ChainSnapshot> snapshot(const std::vector<std::string>& chain) override;

  private:
    struct Tracked;  // shared with the framework's listener, which may outlive this

    void stopFollowing() FOUNDATION_EXCLUDES(mutex_);

    HandlerDirectory& handlers_;
    std::shared_ptr<Tracked> tracked_;
    foundation::core::sync::Mutex mutex_;  // following: never held while calling the framework
    cppmicroservices::BundleContext context_ FOUNDATION_GUARDED_BY(mutex_);
    cppmicroservices::ListenerToken token_ FOUNDATION_GUARDED_BY(mutex_);
};

// Request handlers of a framework. The table is listed when the directory starts following the
// framework, and again by a service listener whenever a handler's registration changes, on the
// thread that changed it; it is published as an immutable table with a generation, so a reader
// costs no registry listing and, holding a snapshot, no lock.
class HandlerDirectory {
  public:
    HandlerDirectory();
    ~HandlerDirectory();
    HandlerDirectory(const HandlerDirectory&) = delete;
    HandlerDirectory& operator=(const HandlerDirectory&) = delete;

    // The handler whose prefix is the longest that covers `path`; on equal prefixes the one the
    // registry ranks first. Empty when none does. Follows the process's framework first, when
    // it does not yet; a request holding a snapshot reads its table instead.
    std::optional<HandlerMatch> match(const std::string& path);
    // Follows `context`'s framework from now on (the process's when invalid), listing it on the
    // calling thread unless it follows that one already.
    void follow(cppmicroservices::BundleContext context = {});
    // The table as listed last; null while the directory follows no framework.
    std::shared_ptr<const HandlerTable> table() const;
    // Moves on whenever the table is replaced. One atomic load.
    std::uint64_t generation() const noexcept;
    // Lets go of the handlers and stops listening to the framework.
    void clear();

  private:
    struct Events;  // shared with the framework's listener, which may outlive this

    // Following: held while the listener is swapped, so that two callers add one; never while
    // the table is listed, which may construct a handler's component.
    foundation::core::sync::Mutex mutex_;
    cppmicroservices::BundleContext context_ FOUNDATION_GUARDED_BY(mutex_);
    cppmicroservices::ListenerToken token_ FOUNDATION_GUARDED_BY(mutex_);
    const std::shared_ptr<Events> events_;
};

}  // namespace connector::http::server
