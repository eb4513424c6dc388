#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace connector::http {

struct WebSocketUpgrade;  // connector/http/WebSocket.hpp

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as filters and handlers see it. A plain value, so that bundles serving routes need
// no HTTP library of their own and the request path can be exercised without a socket.
struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request target as received, still percent-encoded
    std::string path;    // decoded path; relative to the context root once that filter ran
    std::string query;   // raw query, without the '?'
    HeaderList headers;  // names as sent
    std::string body;
    bool secure = false;          // arrived over TLS
    std::string profile;          // name of the connection profile the request arrived on
    std::string localAddress;     // address and
    std::uint16_t localPort = 0;  // port of the listener that accepted it
    std::string contextRoot;      // the context root stripped from path, "" or "/x"
};

// Part of a file that the handler opened and checked: the server sends `length` bytes from
// `offset` of that very file, so nothing can swap it between the check and the sending. Shared,
// so that a response stays copyable; the descriptor closes with its last owner.
struct OpenFileBody {
    std::shared_ptr<const int> descriptor;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Takes the open descriptor `fd` over: closed when the last owner lets it go. nullptr for a
// negative `fd`.
std::shared_ptr<const int> adoptDescriptor(int fd);

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    // When non-empty the server opens and streams this file as the body and ignores `body`.
    std::string file;
    // When it holds a descriptor the server sends from it and ignores `body` and `file`.
    OpenFileBody openFile;
    // When set the server turns the connection into this WebSocket session and ignores the
    // rest of the response.
    std::shared_ptr<const WebSocketUpgrade> webSocket;
};

// Case-insensitive header look-up; nullptr when absent.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// Header names, and the tokens of many header values, compare without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// `text` without the spaces and tabs around it: a header value or list item as it means.
std::string_view trimWhitespace(std::string_view text) noexcept;

// Serves the requests whose path starts with the prefix given in its registration's
// kHandlerPathProperty. Called concurrently from the server's threads.
class RequestHandler {
  public:
    virtual ~RequestHandler();
    virtual void handle(const HttpRequest& request, HttpResponse& response) = 0;
};

// Service properties of a RequestHandler registration.
inline constexpr const char* kHandlerPathProperty =
    "connector.http.path";  // std::string, e.g. "/static/"
inline constexpr const char* kHandlerAllowHttpProperty =
    "connector.http.allowHttp";  // bool, default false

// Service property of a RequestFilter or RequestHandler registration (bool, default false):
// true declares that `filter` or `handle` never blocks (no waiting on locks held long, on the
// network, on other threads or on slow disks) and ends in bounded time. The server then runs it
// on the thread that read the request, without a hand-off; undeclared ones run on the handler
// pool, where blocking stalls no connection.
inline constexpr const char* kNonBlockingProperty = "connector.http.nonBlocking";

enum class FilterResult : std::int32_t { proceed = 0, respond = 1 };

// One link of a profile's filter chain. A filter either lets the request go on (possibly changed)
// or fills the response and stops the chain. Called concurrently from the server's threads.
class RequestFilter {
  public:
    virtual ~RequestFilter();
    virtual FilterResult filter(HttpRequest& request, HttpResponse& response) = 0;
};

// Service property naming the chain link a RequestFilter registration provides
// (std::string, e.g. "connector/v1/httpNonce").
inline constexpr const char* kFilterNameProperty = "connector.http.filter";

}  // namespace connector::http
