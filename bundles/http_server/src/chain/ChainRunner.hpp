#pragma once

// Runs one request through a profile's chain of filter links. No socket is involved, so the
// whole request path can be driven (and attacked) from a plain HttpRequest.

#include <memory>
#include <string>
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
    std::shared_ptr<RequestHandler> handler;
    bool handlerNonBlocking = false;  // the chosen handler is declared never to block
    std::string link;                 // the link that chose it
    std::size_t next = 0;             // handOver: the first link not run yet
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
