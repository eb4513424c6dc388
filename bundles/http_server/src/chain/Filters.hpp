#pragma once

// The chain links that the server bundle provides itself. Each is a Declarative Services
// component registered as a RequestFilter under its link name (resources/manifest.json).

#include <string>

#include <cppmicroservices/BundleContext.h>

#include "chain/ContextRoot.hpp"
#include "chain/RegisteredLinksAndHandlers.hpp"
#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// The bundle-wide handler directory that the dispatch link and the HTTP whitelist share.
HandlerDirectory& handlerDirectory();

// "connector/http/contextRootFilter": requests outside the context root get 404; inside it the
// root is stripped from `path` ("/root" itself becomes "/") and kept in `contextRoot`. A root
// holding a character that a context root may not (kContextRootCharacters in
// connector/http/UrlPath.hpp) gets 404 for every request.
class ContextRootFilter : public RequestFilter {
  public:
    // The root of the provider registered in the process's framework.
    ContextRootFilter();
    // The root of the provider registered in `context`'s framework; "" while there is none.
    explicit ContextRootFilter(cppmicroservices::BundleContext context);
    // The root of `provider` alone.
    explicit ContextRootFilter(const std::shared_ptr<ContextRootProvider>& provider);
    FilterResult filter(HttpRequest& request, HttpResponse& response) override;

  private:
    ContextRootSource source_;
};

// "connector/http/httpWhitelistFilter": over plain HTTP only paths whose handler was
// registered with kHandlerAllowHttpProperty true go on; everything else gets 403. Requests
// that arrived over TLS pass.
class HttpWhitelistFilter : public RequestFilter, public RequestFilterWithTable {
  public:
    HttpWhitelistFilter();
    explicit HttpWhitelistFilter(HandlerDirectory& handlers);
    FilterResult filter(HttpRequest& request, HttpResponse& response) override;
    // With the table of the request's snapshot, when it is this filter's directory's.
    FilterResult filterWith(HttpRequest& request, HttpResponse& response,
                            const HandlerTable* table) override;

  private:
    HandlerDirectory& handlers_;
};

// "connector/http/originWhitelistFilter": refuses, with 403, requests whose Host is not the
// endpoint's own (which defeats DNS rebinding: an attacker's name never passes) and requests
// whose Origin is another origin than the endpoint's.
//
// On a loopback listener Host must be one of the endpoint's own hosts (connector::isOwnHost:
// localhost, or a loopback address listened on) with the listener's port. On a listener reached
// over another interface (a wildcard profile, e.g. behind a container's port mapping) Host must
// be an IP literal or localhost, with any port: a DNS name is still refused.
//
// Fetch metadata narrows it further. A request whose Sec-Fetch-Site is "cross-site" is refused
// unless it is a top-level navigation (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest "document"),
// and such a navigation goes on without its Cookie fields, as SameSite=Strict has it. A
// "same-site" request (from another port of this host) that is no top-level navigation and
// carries a cookie without an Origin is refused too.
class OriginWhitelistFilter : public RequestFilter {
  public:
    FilterResult filter(HttpRequest& request, HttpResponse& response) override;
};

// "connector/http/router", the dispatch link: hands the request to the handler with the longest
// path prefix that covers its path; 404 when there is none. The server asks it for the handler
// first, so that a body is read only for a path that has one.
class HandlerDispatchLink : public RequestFilter, public HandlerSelector {
  public:
    HandlerDispatchLink();
    explicit HandlerDispatchLink(HandlerDirectory& handlers);
    FilterResult filter(HttpRequest& request, HttpResponse& response) override;
    std::shared_ptr<RequestHandler> select(HttpRequest& request, HttpResponse& response) override;
    Choice choose(HttpRequest& request, HttpResponse& response) override;
    // From the table of the request's snapshot, when it is this router's directory's: the
    // handler is given by pointer, valid while the snapshot is held.
    Held chooseWith(HttpRequest& request, HttpResponse& response,
                    const HandlerTable* table) override;

  private:
    HandlerDirectory& handlers_;
};

}  // namespace connector::http::server
