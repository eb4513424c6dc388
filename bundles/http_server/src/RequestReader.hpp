#pragma once

// Turns a request as Poco parsed it (request line and headers) and its body stream into the
// HttpRequest that the chain sees. Kept apart from the listener so that the whole request path,
// from the raw bytes on, can be driven without a socket.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "connector/http/RequestHandler.hpp"

namespace Poco::Net {
class HTTPRequest;
}

namespace connector::http::server {

// The listener a request arrived on.
struct ListenerInfo {
    std::string profile;
    bool secure = false;
    std::string localAddress;
    std::uint16_t localPort = 0;
};

// Fills `request`; false, with `response` filled, when the request cannot go to the chain:
// a target that is not a path (400); a path that does not decode, or whose decoded form holds a
// NUL or a ".." segment (between '/' or '\\' separators) (400); a Content-Length that is not a
// number, or framing that could be read in two ways (more than one Host or Content-Length, a
// Transfer-Encoding other than "chunked" or beside a Content-Length) (400), or a body beyond
// `maxBodyBytes` (413); after these the connection is closed.
bool readRequest(const Poco::Net::HTTPRequest& head, std::istream& body, std::size_t maxBodyBytes,
                 const ListenerInfo& listener, HttpRequest& request, HttpResponse& response);

}  // namespace connector::http::server
