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

// Passes `request` through the links named by `chain`, in order, until one responds. A link that
// cannot be found fails the request closed (503), a link that throws gives 500, and a chain that
// ends without a response gives 404. Never throws.
HttpResponse runChain(HttpRequest& request, const std::vector<std::string>& chain,
                      FilterSource& filters) noexcept;

// A short plain-text response; the texts never echo the request.
HttpResponse textResponse(int status, const std::string& text);
void setTextResponse(HttpResponse& response, int status, const std::string& text);

}  // namespace connector::http::server
