#pragma once

// Reads requests from the bytes of a connection and turns each into the HttpRequest that the
// chain sees. Kept apart from the listener so that the whole request path, from the raw bytes
// on, can be driven without a socket. Beast's parser stays inside the source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/http/RequestHandler.hpp"

namespace connector::http::server {

// The listener a request arrived on.
struct ListenerInfo {
    std::string profile;
    bool secure = false;
    std::string localAddress;
    std::uint16_t localPort = 0;
};

// A field of a request head as it arrived: name and value.
using FieldView = std::pair<std::string_view, std::string_view>;

// A request line and its header fields as they arrived, before any check. Views into the
// storage of the RequestParser that read them (a copy of the head's bytes, taken once the head
// is complete, not the connection's read buffer): valid until that parser's next reset() or its
// end, and never across requests. Whatever must outlive it is copied (acceptHead).
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::vector<FieldView> headers;  // cleared, not freed, between requests
};

// Case-insensitive look-up among a head's fields; nullptr when absent.
const std::string_view* findField(const std::vector<FieldView>& fields,
                                  std::string_view name) noexcept;

// Fills `request` from `head`, all but the body, which it empties; every member is assigned, so
// that one HttpRequest can take a connection's requests one after another and keep what its
// strings and header list hold allocated (nothing of the request before stays). False, with
// `response` filled, when the request cannot go to the chain: a target that is not a path (400); a
// path that does not decode, or whose decoded form holds a NUL or a ".." segment (between '/' or
// '\\' separators) (400); framing that could be read in two ways (more than one Host or
// Content-Length, a Transfer-Encoding other than "chunked" or beside a Content-Length) (400, and
// the connection is closed).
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
    // stays allocated for reuse, unless it is large (keptBufferBytes).
    void reset();
    // The bytes of the head read since the last reset(): what a request filled from it holds.
    std::size_t headSize() const noexcept;
    // Above this a buffer (of a head, a body) is freed between requests rather than kept: an
    // idle kept-alive connection holds no large one.
    static constexpr std::size_t keptBufferBytes = std::size_t{8} * 1024;
    // Valid from Status::head on, until the next reset(); see RequestHead for its views.
    const RequestHead& head() const noexcept;
    std::string takeBody();
    // The body into `into`, whose former bytes the parser keeps to hold the next body (it
    // empties them first): a connection's bodies reuse two buffers.
    void takeBody(std::string& into);
    // The client keeps the connection open after this request (valid from Status::head on).
    bool keepAlive() const;
    // True when the head announced a body (valid from Status::head on).
    bool announcesBody() const;
    const HttpResponse& refusal() const noexcept { return refusal_; }
    // When the request's first byte was parsed; only taken while the access log wants it
    // (epoch otherwise).
    std::chrono::steady_clock::time_point began() const noexcept { return began_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HttpResponse refusal_;
    bool refused_ = false;
    std::chrono::steady_clock::time_point began_;
    bool begun_ = false;
};

// The whole path for one request held in `raw`: parses it and checks it as acceptHead does;
// true with `request` filled (body included, cut short where `raw` ends), else false with
// `response` filled. A head that `raw` does not hold whole is refused.
bool readRequest(std::string_view raw, std::size_t maxBodyBytes, const ListenerInfo& listener,
                 HttpRequest& request, HttpResponse& response);

}  // namespace connector::http::server
