#pragma once

// Runs one request through a profile's chain of filter links. No socket is involved, so the
// whole request path can be driven (and attacked) from a plain HttpRequest.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// Which links the calling thread may run.
enum class Reach {
    any,
    nonBlocking,  // only those declared never to block: the caller must not be held up
};

// A link as found, and whether its registration declares that it never blocks.
struct FoundLink {
    std::shared_ptr<RequestFilter> filter;
    bool nonBlocking = false;
    // Not looked up yet, and the look-up was not allowed: it may make the link's service object,
    // which runs its bundle's code.
    bool unknown = false;
};

class HandlerSelector;
class RequestFilterWithTable;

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

// The request handlers of a registry as listed once: immutable, so any thread may read it while
// it holds the table (or a snapshot holding it).
struct HandlerTable {
    // By service.id, in ranking order.
    std::vector<std::pair<long, HandlerMatch>> entries;
    // Who listed it: a link reads only a table of the directory it was made for.
    const void* directory = nullptr;
    // A handler listed whose service object could not be had then (a component whose
    // registration is still being announced gives none) is in `entries` without its handler: a
    // link that meets it asks the directory, which lists once more (`retried`).
    bool incomplete = false;
    bool retried = false;

    // The handler whose prefix is the longest that covers `path`; on equal prefixes the one the
    // registry ranks first. Null when none does. Unless `obtainedOnly`, it may be one without its
    // handler.
    const HandlerMatch* match(const std::string& path, bool obtainedOnly = false) const noexcept;
};

// One immutable view of a chain's links and of the handler table, taken once and read by every
// request that holds it: a request costs no look-up, no lock and no shared count. A link is
// given by raw pointer, valid while the snapshot is held.
struct ChainSnapshot {
    struct Link {
        RequestFilter* filter = nullptr;              // null: not there (with `unknown` false)
        HandlerSelector* selector = nullptr;          // `filter` as one, when it is
        RequestFilterWithTable* withTable = nullptr;  // `filter` as one, when it is
        bool nonBlocking = false;
        // Not known to the snapshot: the runner asks the source (FilterSource::findLink).
        bool unknown = false;
    };
    std::vector<Link> links;  // one per name of the chain, in order
    std::vector<std::shared_ptr<RequestFilter>> held;
    std::shared_ptr<const HandlerTable> handlers;  // may be null: the links look their own up

    // A snapshot that knows nothing: every link is asked of the source when reached.
    static std::shared_ptr<const ChainSnapshot> unknownLinks(std::size_t count);
    // Sets link `i` (of those already in `links`) to `filter`, which the snapshot then holds.
    void set(std::size_t i, std::shared_ptr<RequestFilter> filter, bool nonBlocking);
};

// A link that can read the handler table of the request's snapshot instead of looking it up.
class RequestFilterWithTable {
  public:
    virtual ~RequestFilterWithTable();
    // `filter`, with `table` (null: look it up as `filter` does).
    virtual FilterResult filterWith(HttpRequest& request, HttpResponse& response,
                                    const HandlerTable* table) = 0;
};

// Where the links of a chain come from. `find` returns an empty pointer for a link that is not
// there; it is called concurrently from request threads.
class FilterSource {
  public:
    virtual ~FilterSource();
    virtual std::shared_ptr<RequestFilter> find(const std::string& name) = 0;
    // `find` with the link's declaration; a source that knows none takes every link as one
    // that may block. With Reach::nonBlocking only a link found before may be given.
    virtual FoundLink findLink(const std::string& name, Reach) { return {find(name), false}; }
    // Lets go of the services found so far, e.g. before their bundles stop.
    virtual void release() {}

    // Starts following the registry the links come from (a server about to listen calls it, off
    // its I/O threads), so that snapshots stay valid until generation() changes.
    virtual void follow() {}
    // Changes whenever a snapshot taken before may be out of date; 0 while the source cannot
    // tell, and then no snapshot is taken: every link is asked of findLink as each request
    // reaches it. One atomic load: safe on any thread, on every request.
    virtual std::uint64_t generation() const noexcept { return 0; }
    // The links of `chain` as they are now. Called only when generation() moved (never while it
    // is 0); never calls into the framework, so any thread may ask, an I/O thread too. By default
    // every link is unknown, and found with findLink when a request reaches it.
    virtual std::shared_ptr<const ChainSnapshot> snapshot(const std::vector<std::string>& chain);
};

// The snapshot a connection (or a test) holds for its chain: taken anew only when the source's
// generation changed, so a request costs one atomic load. Not thread-safe: one per connection.
class HeldSnapshot {
  public:
    // The snapshot for `chain`, refreshed when `filters` changed since it was taken.
    const ChainSnapshot& get(FilterSource& filters, const std::vector<std::string>& chain);
    // The same snapshot again, without looking at the source: within one request.
    const ChainSnapshot* held() const noexcept { return snapshot_.get(); }
    // Lets go of the snapshot when `filters` changed since it was taken (e.g. between requests, so
    // that an idle connection does not keep services that went away).
    void dropIfStale(const FilterSource& filters) noexcept;

  private:
    std::shared_ptr<const ChainSnapshot> snapshot_;
    std::uint64_t generation_ = 0;
};

// A link that ends the chain by choosing a handler: the server can then read the request's
// body only for a handler that takes it, and run the handler apart from the links.
class HandlerSelector {
  public:
    virtual ~HandlerSelector();
    // The handler that serves `request`, not run yet; empty, with `response` filled, when none
    // does.
    virtual std::shared_ptr<RequestHandler> select(HttpRequest& request,
                                                   HttpResponse& response) = 0;
    // `select` with whether the chosen handler is declared never to block.
    struct Choice {
        std::shared_ptr<RequestHandler> handler;
        bool nonBlocking = false;
    };
    virtual Choice choose(HttpRequest& request, HttpResponse& response) {
        return {select(request, response), false};
    }
    // `choose` from `table` (null: as `choose`). A handler of the table may be given as `held`
    // alone, valid while the table is: no shared count per request.
    struct Held {
        Choice choice;
        RequestHandler* held = nullptr;
    };
    virtual Held chooseWith(HttpRequest& request, HttpResponse& response, const HandlerTable*) {
        return {choose(request, response), nullptr};
    }
};

// How far the links of a chain got on a request's head alone.
struct ChainStep {
    enum class Kind {
        respond,   // a link answered: `response`
        handler,   // a link chose `handler`, which takes the body
        body,      // no link chooses a handler: the whole chain runs once the body is read
        handOver,  // the links before `next` passed; `next` may block, so another thread runs on
    };
    Kind kind = Kind::respond;
    HttpResponse response;
    // The chosen handler: owned by `handlerOwner`, or by the snapshot the request holds.
    RequestHandler* handler = nullptr;
    std::shared_ptr<RequestHandler> handlerOwner;
    bool handlerNonBlocking = false;  // the chosen handler is declared never to block
    // The link that chose the handler, or answered or refused the request; "" while none has.
    std::string link;
    std::size_t next = 0;  // handOver: the first link not run yet
};

// Runs the links from `from` up to the one that chooses a handler, as runChain does, without
// the body. A chain with no such link (before a missing one) runs nothing yet. With
// Reach::nonBlocking it stops before the first link that may block (handOver). Never throws.
ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, Reach reach = Reach::any,
                         std::size_t from = 0) noexcept;

// Finishes on the calling thread what `step` left, the body read: the rest of the links after
// a hand-over, the chosen handler, the whole chain when no link chooses one, or the answer
// given. Never throws.
HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, const ChainStep& step) noexcept;
// The same, and `step.link` then names the link that answered ("" when the chain ended without
// an answer, 404).
HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters, ChainStep& step) noexcept;

// The same on a snapshot of the links, which the caller holds until the request is finished (the
// handler chosen may be one of its table). A link the snapshot does not know is asked of
// `filters`.
ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         const ChainSnapshot& links, FilterSource& filters,
                         Reach reach = Reach::any, std::size_t from = 0) noexcept;
HttpResponse finishChain(HttpRequest& request, const std::vector<std::string>& chain,
                         const ChainSnapshot& links, FilterSource& filters,
                         ChainStep& step) noexcept;

// Runs the handler that runChainOnHead chose; one that throws gives 500. Never throws.
HttpResponse runHandler(HttpRequest& request, const ChainStep& step) noexcept;

// Passes `request` through the links named by `chain`, in order, until one responds. A link that
// cannot be found fails the request closed (503), a link that throws gives 500, and a chain that
// ends without a response gives 404. Never throws.
HttpResponse runChain(HttpRequest& request, const std::vector<std::string>& chain,
                      FilterSource& filters) noexcept;

// A short plain-text response; the texts never echo the request.
HttpResponse textResponse(int status, const std::string& text);
void setTextResponse(HttpResponse& response, int status, const std::string& text);

}  // namespace connector::http::server
