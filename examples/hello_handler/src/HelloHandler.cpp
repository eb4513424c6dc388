// Serves /api: a greeting and a small fixed table of items, in JSON.

#include <array>
#include <string>
#include <utility>

#include "connector/bundle/Component.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/Router.hpp"

namespace example::hello {

namespace http = connector::http;

class HelloHandler final : public http::RequestHandler {
  public:
    // Both routes are set up here, before any request can reach handle(). The lambdas capture
    // nothing, so they do not depend on this object's address.
    HelloHandler() {
        router_.get(
            "/api/hello", [](const http::RouteRequest& request, http::HttpResponse& response) {
                // Without a "name" in the query the reply is {"message":"hello world"}; with
                // name=Ann it is "hello Ann". The quotes around the text come from jsonQuote, not
                // from the literals here.
                const auto name = request.query("name").value_or("world");
                http::setJson(response, "{\"message\":" + http::jsonQuote("hello " + name) + "}");
            });
        router_.get("/api/items/{id}",
                    [](const http::RouteRequest& request, http::HttpResponse& response) {
                        static const std::array<std::pair<const char*, const char*>, 2> items{
                            {{"1", "first"}, {"2", "second"}}};
                        for (const auto& [id, name] : items) {
                            if (request.param("id") == id) {
                                // The table's texts go into the JSON unescaped, so new entries
                                // must not contain quotes or backslashes. Id 2 gives
                                // {"id":"2","name":"second"}.
                                http::setJson(response, std::string("{\"id\":\"") + id +
                                                            "\",\"name\":\"" + name + "\"}");
                                // Leaves before the 404 below, which is reached only when no entry
                                // matches, as for /api/items/3.
                                return;
                            }
                        }
                        http::setError(response, 404);
                    });
    }

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override {
        router_.handle(request, response);
    }

  private:
    http::Router router_;
};

}  // namespace example::hello

CONNECTOR_DS_COMPONENT(example_hello_HelloHandler, example::hello::HelloHandler,
                       connector::http::RequestHandler);
