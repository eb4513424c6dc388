// Serves /api: a greeting, a small fixed table of items, and items made from a posted JSON body,
// read and written with Poco JSON through the connector's helpers.

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "connector/bundle/Component.hpp"
#include "connector/http/JsonBody.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/Router.hpp"
#include "connector/json/Json.hpp"

namespace example::hello {

namespace http = connector::http;
namespace json = connector::json;

class HelloHandler final : public http::RequestHandler {
  public:
    HelloHandler() {
        router_.get(
            "/api/hello", [](const http::RouteRequest& request, http::HttpResponse& response) {
                auto greeting = json::object();
                greeting->set("message", "hello " + request.query("name").value_or("world"));
                http::setJson(response, greeting);
            });
        router_.get("/api/items/{id}",
                    [](const http::RouteRequest& request, http::HttpResponse& response) {
                        static const std::array<std::pair<const char*, const char*>, 2> items{
                            {{"1", "first"}, {"2", "second"}}};
                        for (const auto& [id, name] : items) {
                            if (request.param("id") == id) {
                                auto item = json::object();
                                item->set("id", std::string(id));
                                item->set("name", std::string(name));
                                http::setJson(response, item);
                                return;
                            }
                        }
                        http::setError(response, 404);
                    });
        // {"name": "..."} makes an item with the next number; nothing is kept.
        router_.post("/api/items",
                     [this](const http::RouteRequest& request, http::HttpResponse& response) {
                         const auto body = http::readJsonBody(request, response);
                         if (!body) {
                             return;  // 400, 413 or 415, already in the response
                         }
                         const auto* fields = body->type() == typeid(Poco::JSON::Object::Ptr)
                                                  ? &body->extract<Poco::JSON::Object::Ptr>()
                                                  : nullptr;
                         if (fields == nullptr || !(*fields)->get("name").isString()) {
                             http::setError(response, 422);
                             return;
                         }
                         auto item = json::object();
                         item->set("id", std::to_string(next_.fetch_add(1) + 1));
                         item->set("name", (*fields)->getValue<std::string>("name"));
                         http::setJson(response, item, 201);
                     });
    }

    void handle(const http::HttpRequest& request, http::HttpResponse& response) override {
        router_.handle(request, response);
    }

  private:
    std::atomic<unsigned> next_{2};
    http::Router router_;
};

}  // namespace example::hello

CONNECTOR_DS_COMPONENT(example_hello_HelloHandler, example::hello::HelloHandler,
                       connector::http::RequestHandler);
