// The todo routes driven with plain requests: what each answers, and that an added todo reaches
// the store's listener once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TodoRoutes.hpp"
#include "TodoStore.hpp"
#include "connector/http/RequestHandler.hpp"

namespace {

using example::todo::Todo;
using example::todo::TodoStore;
namespace http = connector::http;

class TodoRoutes : public ::testing::Test {
  protected:
    // Calls the router directly, with no server between. Target and path are the same because
    // these requests carry no query. A null `type` leaves the Content-Type header out altogether,
    // which differs from sending an empty one.
    http::HttpResponse send(const std::string& method, const std::string& path,
                            const std::string& body = {}, const char* type = "application/json") {
        http::HttpRequest request;
        request.method = method;
        request.target = path;
        request.path = path;
        request.body = body;
        if (type != nullptr) {
            request.headers.emplace_back("Content-Type", type);
        }
        http::HttpResponse response;
        router->handle(request, response);
        return response;
    }

    // Must stay above `router`, whose handlers refer to it: members are built in this order and
    // destroyed in reverse.
    TodoStore store;
    std::unique_ptr<http::Router> router = example::todo::makeTodoRouter(store);
};

TEST_F(TodoRoutes, AddedTodosAreListedAndFoundByIdAndTheListenerHearsEach) {
    std::vector<Todo> heard;
    // The listener refers to a local of this test while the store belongs to the fixture, so
    // nothing may be added once the test body has returned.
    store.setListener([&heard](const Todo& added) { heard.push_back(added); });

    EXPECT_EQ(send("GET", "/api/todo").body, "[]");
    // The escaped quotes check the round trip: they are unescaped into the stored title and
    // escaped again in the answer.
    const auto added = send("POST", "/api/todo", R"({"title":"buy \"milk\""})");
    EXPECT_EQ(added.status, 201);
    EXPECT_EQ(added.body, R"({"id":1,"title":"buy \"milk\"","done":false})");
    send("POST", "/api/todo", R"({"title":"bread"})");

    // The two adjacent literals join into one JSON array, ordered by id.
    EXPECT_EQ(send("GET", "/api/todo").body, R"([{"id":1,"title":"buy \"milk\"","done":false},)"
                                             R"({"id":2,"title":"bread","done":false}])");
    const auto one = send("GET", "/api/todo/2");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, R"({"id":2,"title":"bread","done":false})");
    // Guards the indexing below, and fails if the listener heard an add twice.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].title, "buy \"milk\"");
    EXPECT_EQ(heard[1].id, 2u);
}

TEST_F(TodoRoutes, WhatNamesNoTodoOrIsNoTodoIsRefusedWithoutEchoingIt) {
    send("POST", "/api/todo", R"({"title":"one"})");
    struct Case {
        const char* label;
        const char* method;
        const char* path;
        const char* body;
        int status;
        // Last and with a default, so that a row names a type only when the type is what it tests.
        const char* type = "application/json";
    };
    // 2 << 20 is 2097152 characters, enough for the 413 expected below. The string must outlive
    // `cases`, which keeps only its c_str() pointer.
    const std::string huge = "{\"title\":\"" + std::string(2 << 20, 'x') + "\"}";
    const Case cases[] = {
        {"unknown id", "GET", "/api/todo/2", "", 404},
        {"id not a number", "GET", "/api/todo/x1", "", 404},
        {"id with a leading zero", "GET", "/api/todo/01", "", 404},
        {"id past 64 bits", "GET", "/api/todo/99999999999999999999", "", 404},
        {"malformed JSON", "POST", "/api/todo", "{\"title\":<script>", 400},
        {"not an object", "POST", "/api/todo", "[\"title\"]", 400},
        {"no title", "POST", "/api/todo", "{\"name\":\"x\"}", 400},
        {"title not a string", "POST", "/api/todo", "{\"title\":5}", 400},
        {"empty title", "POST", "/api/todo", "{\"title\":\"\"}", 400},
        {"method without a route", "DELETE", "/api/todo/1", "", 405},
        {"no content type", "POST", "/api/todo", "{\"title\":\"<b>\"}", 415, nullptr},
        {"form content type", "POST", "/api/todo", "title=<b>", 415,
         "application/x-www-form-urlencoded"},
        {"body too large", "POST", "/api/todo", huge.c_str(), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto response = send(c.method, c.path, c.body, c.type);
        EXPECT_EQ(response.status, c.status);
        // Searching for an empty string finds it at position 0, never npos, so rows without a body
        // would fail the echo check.
        if (*c.body != '\0') {
            EXPECT_EQ(response.body.find(c.body), std::string::npos) << response.body;
        }
    }
    EXPECT_EQ(store.list().size(), 1u) << "nothing refused was stored";
}

}  // namespace
