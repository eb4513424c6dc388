// The user-space instructions the endpoint spends per request, counted by callgrind rather than
// timed: on a shared, loaded machine a count repeats where a time does not. The listener serves
// three answers on kept-alive connections through a chain as a host's profile has it (the
// Host/Origin check, the nonce link, then a dispatching link): a 403 for a request without a
// session cookie, a 512-byte file of the static content handler, and a Router's JSON answer;
// and the file from the handler pool, where a handler not declared never to block runs.
// scripts/request_cost.py runs it under `valgrind --tool=callgrind` and drives the requests;
// between them it zeroes and dumps the counts through the commands read from stdin:
//   zero         callgrind's counts start again from 0
//   dump <name>  callgrind writes the counts since the last zero or dump, named <name>
//   quit         ends the program
// Each command is answered "ok" once done. The first line written is "<port> <cookie>": the
// port listened on and the session cookie ("name=token") that the 403 requests leave out.

#include <valgrind/callgrind.h>

#include <iostream>
#include <memory>
#include <string>

#include "ListenerSupport.hpp"
#include "NonceFilter.hpp"
#include "NonceStore.hpp"
#include "SmallSite.hpp"
#include "StaticContentHandler.hpp"
#include "chain/Filters.hpp"
#include "connector/http/JsonBody.hpp"
#include "connector/http/Router.hpp"
#include "net/ProfileListener.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;

class NonceLink : public RequestFilter {
  public:
    explicit NonceLink(connector::nonce::NonceStore& store) : store_(store) {}
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        return connector::nonce::admitRequest(store_, request, response);
    }

  private:
    connector::nonce::NonceStore& store_;
};

// "/demo/..." goes to the static content, "/api/..." to the router: a link that chooses the
// handler, as the server's dispatch link does, both handlers declared never to block.
class Dispatch : public RequestFilter, public HandlerSelector {
  public:
    Dispatch(std::shared_ptr<RequestHandler> files, std::shared_ptr<RequestHandler> api)
        : files_(std::move(files)), api_(std::move(api)) {}
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        select(request, response)->handle(request, response);
        return FilterResult::respond;
    }
    std::shared_ptr<RequestHandler> select(HttpRequest& request, HttpResponse&) override {
        return request.path.compare(0, 5, "/api/") == 0 ? api_ : files_;
    }
    // "/pool/..." is the file again, from a handler not declared never to block: it runs on
    // the handler pool, as an application's handler does by default.
    Choice choose(HttpRequest& request, HttpResponse& response) override {
        if (request.path.compare(0, 6, "/pool/") == 0) {
            request.path.replace(0, 5, "/demo");
            return {files_, false};
        }
        return {select(request, response), true};
    }

  private:
    std::shared_ptr<RequestHandler> files_;
    std::shared_ptr<RequestHandler> api_;
};

// Every link declared never to block, as the host's are: the whole chain runs on the I/O thread.
class Links : public FilterSource {
  public:
    Links(std::shared_ptr<RequestFilter> origin, std::shared_ptr<RequestFilter> nonce,
          std::shared_ptr<RequestFilter> dispatch)
        : origin_(std::move(origin)), nonce_(std::move(nonce)), dispatch_(std::move(dispatch)) {}
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        if (name == "origin") {
            return origin_;
        }
        if (name == "nonce") {
            return nonce_;
        }
        return name == "dispatch" ? dispatch_ : nullptr;
    }
    FoundLink findLink(const std::string& name, Reach) override { return {find(name), true}; }

  private:
    std::shared_ptr<RequestFilter> origin_;
    std::shared_ptr<RequestFilter> nonce_;
    std::shared_ptr<RequestFilter> dispatch_;
};

}  // namespace

namespace {

int serve() {
    const connector::bench::SmallSite site;
    connector::nonce::NonceStore store;
    auto files = std::make_shared<connector::static_content::StaticContentHandler>(
        "/demo/", site.root(), connector::static_content::ServeOptions{});
    auto router = std::make_shared<Router>();
    router->get("/api/items/{id}", [](const RouteRequest& request, HttpResponse& response) {
        auto item = connector::json::object();
        item->set("id", request.param("id"));
        item->set("name", "an item");
        item->set("count", 3);
        setJson(response, item);
    });
    ListenerConfig config = connector::bench::loopbackListener({"origin", "nonce", "dispatch"});
    ServerSettings settings = connector::bench::oneConnectionPerRun();
    ProfileListener listener(config, settings,
                             std::make_shared<Links>(std::make_shared<OriginWhitelistFilter>(),
                                                     std::make_shared<NonceLink>(store),
                                                     std::make_shared<Dispatch>(files, router)));
    const std::string token = store.openSession(listener.port());
    std::cout << listener.port() << ' ' << connector::nonce::sessionCookieName(listener.port())
              << '=' << token << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "zero") {
            CALLGRIND_ZERO_STATS;
        } else if (line.compare(0, 5, "dump ") == 0) {
            CALLGRIND_DUMP_STATS_AT(line.substr(5).c_str());
        } else if (line == "quit") {
            break;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}

}  // namespace

int main() {
    try {
        return serve();
    } catch (const std::exception& e) {
        std::cerr << "connector_request_cost: " << e.what() << std::endl;
        return 1;
    }
}
