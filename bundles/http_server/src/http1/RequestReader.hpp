#pragma once

// Reads requests from the bytes of a connection and turns each into the HttpRequest that the
// chain sees. Kept apart from the listener so that the whole request path, from the raw bytes
// on, can be driven without a socket. Beast's parser stays inside the source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// The listener a request arrived on.
struct ListenerInfo {
    std::string profile;
    bool secure = false;
    std::string localAddress;
    std::uint16_t localPort = 0;
};

// A request line and its header fields as they arrived, before any check.
struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;
};

// Fills `request` from `head`, all but the body; false, with `response` filled, when the request
// cannot go to the chain: a target that is not a path (400); a path that does not decode, or
// whose decoded form holds a NUL or a ".." segment (between '/' or '\\' separators) (400);
// framing that could be read in two ways (more than one Host or Content-Length, a
// Transfer-Encoding other than "chunked" or beside a Content-Length) (400, and the connection
// is closed).
bool acceptHead(const RequestHead& head, const ListenerInfo& listener, HttpRequest& request,
                HttpResponse& response);

// One request at a time from a connection's bytes, as they arrive. Heads are capped (line,
// field count, name and value lengths) and answered 400 past the caps; bodies beyond
// `maxBodyBytes` are answered 413. A request without Content-Length or chunked coding has no body.
// Chunked bodies are read strictly: a malformed size line or extension (a control character
// even inside a quoted string), or any trailer field, is answered 400.
class RequestParser {
  public:
    enum class Status {
        more,      // needs more bytes
        head,      // the head is complete, the body is still to come
        complete,  // head and body are complete
        refused,   // malformed or beyond a limit: answer refusal() and close
    };

    explicit RequestParser(std::size_t maxBodyBytes);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Parses what it can of `data`; `used` tells how many bytes it took. Bytes after a complete
    // request are left for the next parser.
    Status put(std::string_view data, std::size_t& used);
    // Ready for the next request of the connection, as a new parser would be; what it held
    // stays allocated for reuse.
    void reset();
    // Valid from Status::head on.
    const RequestHead& head() const noexcept { return head_; }
    std::string takeBody();
    // The client keeps the connection open after this request (valid from Status::head on).
    bool keepAlive() const;
    // True when the head announced a body (valid from Status::head on).
    bool announcesBody() const;
    const HttpResponse& refusal() const noexcept { return refusal_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    RequestHead head_;
    HttpResponse refusal_;
};

// The whole path for one request held in `raw`: parses it and checks it as acceptHead does;
// true with `request` filled (body included, cut short where `raw` ends), else false with
// `response` filled. A head that `raw` does not hold whole is refused.
bool readRequest(std::string_view raw, std::size_t maxBodyBytes, const ListenerInfo& listener,
                 HttpRequest& request, HttpResponse& response);

}  // namespace connector::http::server
