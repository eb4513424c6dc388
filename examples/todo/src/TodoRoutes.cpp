#include "TodoRoutes.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "TodoStore.hpp"
#include "connector/http/JsonBody.hpp"

namespace example::todo {

namespace http = connector::http;

namespace {

// A decimal id without sign or leading zero that fits 64 bits.
std::optional<std::uint64_t> parseId(const std::string& text) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the sum below cannot wrap. A longer id is refused by its length
    // alone. A single "0" passes.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    // Taken as unsigned char because std::isdigit is undefined for negative values, which a plain
    // char can hold.
    for (const unsigned char c : text) {
        if (!std::isdigit(c)) {
            return std::nullopt;
        }
        // For "42" id goes from 0 to 4, then 4 * 10 + 2 = 42.
        id = id * 10 + (c - '0');
    }
    return id;
}

}  // namespace

std::unique_ptr<http::Router> makeTodoRouter(TodoStore& store) {
    auto router = std::make_unique<http::Router>();
    router->get("/api/todo", [&store](const http::RouteRequest&, http::HttpResponse& response) {
        http::setJson(response, toJson(store.list()));
    });
    router->post("/api/todo",
                 [&store](const http::RouteRequest& request, http::HttpResponse& response) {
                     const auto body = http::readJsonBody(request, response);
                     if (!body) {
                         return;  // 400, 413 or 415, as readJsonBody set it
                     }
                     const auto title = titleOf(*body);
                     if (!title) {
                         http::setError(response, 400);
                         return;
                     }
                     http::setJson(response, toJson(store.add(*title)), 201);
                 });
    router->get("/api/todo/{id}",
                [&store](const http::RouteRequest& request, http::HttpResponse& response) {
                    const auto id = parseId(request.param("id"));
                    // A malformed id and an unknown one both end as nullopt here, so both answer
                    // 404.
                    const auto todo = id ? store.find(*id) : std::nullopt;
                    if (!todo) {
                        http::setError(response, 404);
                        return;
                    }
                    http::setJson(response, toJson(*todo));
                });
    return router;
}

}  // namespace example::todo
