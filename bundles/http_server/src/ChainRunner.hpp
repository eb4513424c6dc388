#pragma once

// Runs one request through a profile's chain of filter links. No socket is involved, so the
// whole request path can be driven (and attacked) from a plain HttpRequest.

#include <memory>
#include <string>
#include <vector>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// Where the links of a chain come from. `find` returns an empty pointer for a link that is not
// there; it is called concurrently from request threads.
class FilterSource {
  public:
    virtual ~FilterSource();
    virtual std::shared_ptr<RequestFilter> find(const std::string& name) = 0;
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
};

// How far the links of a chain got on a request's head alone.
struct ChainStep {
    enum class Kind {
        respond,  // a link answered: `response`
        handler,  // a link chose `handler`, which takes the body
        body,     // no link chooses a handler: the whole chain runs once the body is read
    };
    Kind kind = Kind::respond;
    HttpResponse response;
    std::shared_ptr<RequestHandler> handler;
    std::string link;  // the link that chose it
};

// Runs the links up to the one that chooses a handler, as runChain does, without the body.
// A chain with no such link (before a missing one) runs nothing yet. Never throws.
ChainStep runChainOnHead(HttpRequest& request, const std::vector<std::string>& chain,
                         FilterSource& filters) noexcept;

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
