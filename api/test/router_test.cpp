#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ResponseHeader.hpp"
#include "connector/http/Router.hpp"

namespace {

using connector::http::HttpRequest;
using connector::http::HttpResponse;
using connector::http::Router;
using connector::http::RouteRequest;

using connector::http::testing::header;

// Each route answers with its own name and the parameters it saw, so a case shows which route
// won and what it was given.
Router& routes(Router& router) {
    auto named = [](const std::string& name, const std::vector<std::string>& params) {
        return [name, params](const RouteRequest& request, HttpResponse& response) {
            std::string body = name;
            for (const auto& p : params) {
                body += " " + p + "=" + request.param(p);
            }
            response.headers.emplace_back("Content-Type", "text/plain");
            response.body = body;
        };
    };
    router.get("/", named("root", {}))
        .get("/api/hello", named("hello", {}))
        .get("/api/items/{id}", named("item", {"id"}))
        .get("/api/items/new", named("new item form", {}))
        .post("/api/items", named("create", {}))
        .put("/api/items/{id}", named("replace", {"id"}))
        .del("/api/items/{id}", named("delete", {"id"}))
        .get("/api/{kind}/{id}/owner", named("owner", {"kind", "id"}))
        .get("/api/items/{id}/owner", named("item owner", {"id"}))
        .post("/api/upload", named("upload", {}))
        .add("HEAD", "/api/probe",
             [](const RouteRequest&, HttpResponse& response) {
                 response.headers.emplace_back("X-Probe", "own");
             })
        .get("/api/probe", named("probe", {}))
        .get("/api/fail", [](const RouteRequest&, HttpResponse&) {
            throw std::runtime_error("secret <script>");
        });
    return router;
}

struct DispatchCase {
    std::string label;
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;          // "<none>" when the answer has no Allow header
    std::string contentLength;  // "<none>" when the router sets none
};

TEST(Router, DispatchesOnMethodAndPath) {
    // A HEAD answer has an empty body but the length its text would have had: "item id=42" gives
    // 10, "Method Not Allowed" 18 and "Not Found" 9. Allow is sorted, gathers the methods of all
    // patterns that match the path, and lists HEAD wherever GET is found: PATCH on "/api/items/3"
    // yields "DELETE, GET, HEAD, PUT".
    const std::vector<DispatchCase> cases = {
        {"root", "GET", "/", 200, "root", "<none>", "<none>"},
        {"empty path is the root", "GET", "", 200, "root", "<none>", "<none>"},
        {"literal", "GET", "/api/hello", 200, "hello", "<none>", "<none>"},
        {"parameter", "GET", "/api/items/42", 200, "item id=42", "<none>", "<none>"},
        {"parameter keeps decoded text", "GET", "/api/items/a b", 200, "item id=a b", "<none>",
         "<none>"},
        {"literal beats parameter", "GET", "/api/items/new", 200, "new item form", "<none>",
         "<none>"},
        {"literal beats parameter at the first difference", "GET", "/api/items/7/owner", 200,
         "item owner id=7", "<none>", "<none>"},
        {"two parameters", "GET", "/api/users/7/owner", 200, "owner kind=users id=7", "<none>",
         "<none>"},
        {"put", "PUT", "/api/items/9", 200, "replace id=9", "<none>", "<none>"},
        {"delete", "DELETE", "/api/items/9", 200, "delete id=9", "<none>", "<none>"},
        {"post", "POST", "/api/items", 200, "create", "<none>", "<none>"},
        {"unknown path", "GET", "/api/nothing", 404, "Not Found", "<none>", "<none>"},
        {"prefix is no match", "GET", "/api/hellothere", 404, "Not Found", "<none>", "<none>"},
        {"trailing slash is another path", "GET", "/api/hello/", 404, "Not Found", "<none>",
         "<none>"},
        {"parameter takes no empty segment", "GET", "/api/items/", 404, "Not Found", "<none>",
         "<none>"},
        {"parameter takes one segment only", "GET", "/api/items/1/2", 404, "Not Found", "<none>",
         "<none>"},
        {"case matters", "GET", "/API/hello", 404, "Not Found", "<none>", "<none>"},
        {"wrong method", "POST", "/api/hello", 405, "Method Not Allowed", "GET, HEAD", "<none>"},
        {"allow lists every matching pattern", "PATCH", "/api/items/3", 405, "Method Not Allowed",
         "DELETE, GET, HEAD, PUT", "<none>"},
        {"post only", "GET", "/api/upload", 405, "Method Not Allowed", "POST", "<none>"},
        {"head of post only", "HEAD", "/api/upload", 405, "", "POST", "18"},
        {"method is case-sensitive", "get", "/api/hello", 405, "Method Not Allowed", "GET, HEAD",
         "<none>"},
        {"head answered by get", "HEAD", "/api/items/42", 200, "", "<none>", "10"},
        {"own head route wins", "HEAD", "/api/probe", 200, "", "<none>", "0"},
        {"head of unknown path", "HEAD", "/api/nothing", 404, "", "<none>", "9"},
        {"a failing route tells nothing", "GET", "/api/fail", 500, "Internal Server Error",
         "<none>", "<none>"},
    };
    Router router;
    routes(router);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        // A new response for each case, since handlers append headers; one left from an earlier
        // case would be found by header() in a later one. The router itself is shared, so handling
        // a request must not change its routes.
        HttpResponse response;
        router.handle(request, response);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(header(response, "Allow"), c.allow);
        EXPECT_EQ(header(response, "Content-Length"), c.contentLength);
    }
}

TEST(Router, ErrorAnswersNeverRepeatTheRequest) {
    Router router;
    routes(router);
    const std::string marker = "<img src=x onerror=alert(1)>";
    for (const auto& [method, path, query] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/" + marker, ""},
             {"POST", "/api/items/" + marker, ""},
             {"GET", "/api/items/1", "q=%zz" + marker},
             {"GET", "/api/fail", marker}}) {
        SCOPED_TRACE(::testing::Message() << method << " " << path << "?" << query);
        HttpRequest request;
        request.method = method;
        request.path = path;
        request.query = query;
        HttpResponse response;
        router.handle(request, response);
        EXPECT_GE(response.status, 400);
        EXPECT_EQ(response.body.find("onerror"), std::string::npos);
        EXPECT_EQ(response.body.find("secret"), std::string::npos);
        for (const auto& [name, value] : response.headers) {
            EXPECT_EQ(value.find("onerror"), std::string::npos) << name;
        }
        EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(Router, KeepsTheChainsHeadersWhenARouteFails) {
    Router router;
    router.get("/x", [](const RouteRequest&, HttpResponse& response) {
        // Added before the throw, so the router has to undo a half-written answer and not merely
        // set a status.
        response.headers.emplace_back("X-Half", "done");
        throw std::logic_error("half way");
    });
    HttpRequest request;
    request.method = "GET";
    request.path = "/x";
    HttpResponse response;
    // Stands for a header set before the router is reached. It must survive the failure, while the
    // one added by the route must go.
    response.headers.emplace_back("Set-Cookie", "s=1");
    router.handle(request, response);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(header(response, "Set-Cookie"), "s=1");
    EXPECT_EQ(header(response, "X-Half"), "<none>");
}

// An empty optional means that the query was refused, which differs from an empty list: "" parses
// to no pairs, "a=%4" does not parse at all.
struct QueryCase {
    std::string label;
    std::string raw;
    std::optional<connector::http::QueryList> parsed;
};

TEST(Router, ParsesTheQuery) {
    using List = connector::http::QueryList;
    // Splitting comes before decoding: in "q=%41%2b%2F%3d%26" the escaped "=" and "&" end up in
    // the value instead of dividing it, and "%2b" stays a plus although a bare "+" becomes a
    // blank. Hex digits count in either case.
    const std::vector<QueryCase> cases = {
        {"empty", "", List{}},
        {"one pair", "a=1", List{{"a", "1"}}},
        {"repeated key keeps order", "tag=x&tag=y&a=1",
         List{{"tag", "x"}, {"tag", "y"}, {"a", "1"}}},
        {"plus is a blank", "q=a+b", List{{"q", "a b"}}},
        {"percent escapes", "q=%41%2b%2F%3d%26", List{{"q", "A+/=&"}}},
        {"escaped key", "a%20b=c", List{{"a b", "c"}}},
        {"non-ASCII bytes", "n=%C3%A9", List{{"n", "\xC3\xA9"}}},
        {"key without value", "flag&x=", List{{"flag", ""}, {"x", ""}}},
        {"second equals sign belongs to the value", "a=b=c", List{{"a", "b=c"}}},
        {"empty pieces skipped", "&&a=1&", List{{"a", "1"}}},
        {"truncated escape", "a=%4", std::nullopt},
        {"escape at the end", "a=%", std::nullopt},
        {"non-hex escape", "a=%zz", std::nullopt},
        {"bad escape in a key", "%g0=1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(connector::http::parseQuery(c.raw), c.parsed);
    }
}

TEST(Router, HandsTheQueryAndParametersToTheRoute) {
    Router router;
    std::vector<std::string> seen;
    // The handler records what it sees in the outer vector, so the comparison at the end also
    // proves that it ran. "tag" is given on both sides of "sort" to show that queryAll() collects
    // repeated keys in order, and "b%26c" arrives decoded as "b&c".
    router.get("/items/{id}", [&](const RouteRequest& request, HttpResponse&) {
        seen.push_back(request.param("id"));
        seen.push_back(request.query("sort").value_or("<none>"));
        seen.push_back(request.query("missing").value_or("<none>"));
        for (const auto& tag : request.queryAll("tag")) {
            seen.push_back(tag);
        }
        // Asking for a parameter the pattern lacks throws, whereas a missing query key gives an
        // empty optional. The check sits inside the handler because the exception would otherwise
        // end in the router as a 500.
        EXPECT_THROW(request.param("other"), std::out_of_range);
    });
    HttpRequest request;
    request.method = "GET";
    request.path = "/items/5";
    request.query = "tag=a&sort=name&tag=b%26c";
    HttpResponse response;
    router.handle(request, response);
    EXPECT_EQ(seen, (std::vector<std::string>{"5", "name", "<none>", "a", "b&c"}));
}

TEST(Router, RefusesPatternsItCannotMatchAndNamesThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relative", "api/x"},
        {"empty", ""},
        {"text beside a parameter", "/items/x{id}"},
        {"unclosed", "/items/{id"},
        {"unnamed parameter", "/items/{}"},
        {"nested braces", "/items/{{id}}"},
        {"parameter named twice", "/a/{id}/b/{id}"},
        {"same shape as a route", "/api/items/{other}"},
    };
    Router router;
    // Needed by the last case: "{other}" in the place of "{id}" matches the same paths, so
    // parameter names do not make a pattern different.
    router.get("/api/items/{id}", [](const RouteRequest&, HttpResponse&) {});
    for (const auto& [label, pattern] : cases) {
        SCOPED_TRACE(label);
        try {
            router.get(pattern, [](const RouteRequest&, HttpResponse&) {});
            ADD_FAILURE() << "accepted " << pattern;
        } catch (const std::invalid_argument& e) {
            // The message must quote the refused pattern, so whoever registers many routes can
            // find the bad one; for the empty pattern this looks for two adjacent quotes.
            EXPECT_NE(std::string(e.what()).find("'" + pattern + "'"), std::string::npos)
                << e.what();
        }
    }
    // Method names are checked when a route is added, as is a null handler below, so neither
    // mistake waits for a request to show itself.
    EXPECT_THROW(router.add("get", "/y", [](const RouteRequest&, HttpResponse&) {}),
                 std::invalid_argument);
    EXPECT_THROW(router.get("/z", nullptr), std::invalid_argument);
    // Same shape under another method is a route of its own.
    EXPECT_NO_THROW(router.put("/api/items/{other}", [](const RouteRequest&, HttpResponse&) {}));
}

TEST(Router, WritesJson) {
    HttpResponse response;
    connector::http::setJson(
        response, "{\"name\":" + connector::http::jsonQuote("a\"b\\c\n\x01\xC3\xA9") + "}", 201);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(header(response, "Content-Type"), "application/json");
    EXPECT_EQ(response.body, "{\"name\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"}");
}

}  // namespace
