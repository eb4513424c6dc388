#pragma once

#include <string>

namespace connector::http {

// The connector's context root, for the HTTP server's context root filter: the path prefix under
// which the endpoint serves everything. The connector registers one as a service, under this
// interface's name, while its services run: from before its profiles are created at a start
// until after they are destroyed at a stop, so a server that has listeners to serve always finds
// one, and finds none while the connector has no profiles at all.
//
// Threading: contextRoot may be called from any thread, concurrently, at any rate (each request
// may ask); it takes no lock of the connector's, never calls into the connector or the server,
// and never waits for the connector's work, so a request thread may ask while the connector's
// worker is inside the server.
// Freshness: a change through setConfig("contextRoot", ...) is answered by the next call after
// setConfig returns; the rebuild from the environment after a stop, by the next start's
// provider. No notification is sent: asking is cheap, and no copy can go stale.
// Errors: none; contextRoot does not throw.
class ContextRootProvider {
  public:
    virtual ~ContextRootProvider();

    // "" (no root) or "/x..." not ending in "/", UTF-8: the normalised form the connector stores,
    // holding only characters a URL path carries raw (connector/http/UrlPath.hpp).
    virtual std::string contextRoot() = 0;
};

}  // namespace connector::http
