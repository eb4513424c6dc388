#pragma once

// A request handler that dispatches on method and path, for bundles that serve an API.
//
// A Router is itself a RequestHandler: register it under a path prefix like any handler, and it
// stays behind the profile's filter chain (nonce, Host and Origin checks) as every handler does.
//
//     auto router = std::make_shared<connector::http::Router>();
//     router->get("/api/items/{id}", [](const connector::http::RouteRequest& request,
//                                       connector::http::HttpResponse& response) {
//         auto item = connector::json::object();  // connector/http/JsonBody.hpp
//         item->set("id", request.param("id"));
//         connector::http::setJson(response, item);
//     });
//     context.RegisterService<connector::http::RequestHandler>(
//         router, {{connector::http::kHandlerPathProperty, std::string("/api")}});
//
// Patterns are whole paths as handlers see them (decoded, the context root stripped): literal
// segments, and `{name}` for one non-empty segment that the handler reads with param(). Of the
// patterns that match a path, a literal segment wins over a parameter at the first segment where
// they differ, so registration order never matters. A path that no pattern matches gets 404; one
// that patterns match, but none for its method, gets 405 with `Allow` listing the methods they
// take. HEAD is answered by the GET route unless a HEAD route exists, with the GET answer's
// length and no body. The query is decoded once per request (`+` is a blank, `%XX` a byte, a
// key may repeat); a malformed escape gets 400. A route that throws gets 500. None of these
// answers repeats anything of the request.
//
// Threading: add every route before the router is registered; handle() may then run
// concurrently from the server's threads and only reads the route table.

#include "connector/http/RequestHandler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace connector::http {

using QueryList = std::vector<std::pair<std::string, std::string>>;

// Decodes a raw query (without '?') in order, repeated keys kept; nullopt when a `%` is not
// followed by two hex digits. Empty pieces between `&` are skipped; a piece without `=` is a key
// with an empty value.
std::optional<QueryList> parseQuery(std::string_view query);

// One request as a route sees it: the request itself, the pattern's parameters and the query.
class RouteRequest {
  public:
    RouteRequest(const HttpRequest& request, const std::vector<std::string>& names,
                 std::vector<std::string> values, const QueryList& query);

    const HttpRequest& http() const noexcept { return request_; }
    // The segment matched by `{name}`; std::out_of_range naming it when the pattern has no such
    // parameter (a mistake in the route, not in the request).
    const std::string& param(std::string_view name) const;
    // The first value of `key`, or nullopt when the query lacks it.
    std::optional<std::string> query(std::string_view key) const;
    // Every value of `key`, in the order sent.
    std::vector<std::string> queryAll(std::string_view key) const;
    const QueryList& queryList() const noexcept { return query_; }

  private:
    const HttpRequest& request_;
    const std::vector<std::string>& names_;
    std::vector<std::string> values_;
    const QueryList& query_;
};

using Route = std::function<void(const RouteRequest& request, HttpResponse& response)>;

class Router final : public RequestHandler {
  public:
    Router();
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds a route. std::invalid_argument naming the pattern when the method is not an
    // upper-case token, the pattern does not start with '/', a segment mixes text and braces, a
    // parameter is unnamed or named twice, or the method already has a route of the same shape.
    Router& add(std::string method, std::string_view pattern, Route route);
    Router& get(std::string_view pattern, Route route);
    Router& post(std::string_view pattern, Route route);
    Router& put(std::string_view pattern, Route route);
    Router& patch(std::string_view pattern, Route route);
    Router& del(std::string_view pattern, Route route);

    void handle(const HttpRequest& request, HttpResponse& response) override;

  private:
    void dispatch(const HttpRequest& request, HttpResponse& response) const;

    struct Table;
    std::unique_ptr<Table> table_;
};

// The body as JSON text, with its content type. Build the text with Poco JSON
// (connector/http/JsonBody.hpp has the overloads that take a Poco object or array) or, for a
// string alone, with jsonQuote. The body goes out as UTF-8: each sequence in `json` that is not
// UTF-8 is replaced by U+FFFD.
void setJson(HttpResponse& response, std::string json, int status = 200);
// `text` as a JSON string literal, written by Poco JSON: quoted, with `"`, `\` and control
// characters escaped; UTF-8 passes unchanged, and each sequence that is not UTF-8 (a query value
// of "%FF", say) becomes U+FFFD, so that the literal is always UTF-8.
std::string jsonQuote(std::string_view text);
// A plain-text answer of `status` whose body is its reason phrase only.
void setError(HttpResponse& response, int status);

}  // namespace connector::http
