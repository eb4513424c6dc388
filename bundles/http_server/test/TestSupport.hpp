#pragma once

// Helpers of the server's tests: links and handlers made of functions, a listener that answers
// through one of them, and a client that talks to a listener on 127.0.0.1.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include "chain/ChainRunner.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/testing/Threads.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {

// A context root provider whose root a test sets.
class FakeContextRootProvider : public ContextRootProvider {
  public:
    explicit FakeContextRootProvider(std::string root) : root_(std::move(root)) {}
    void set(std::string root) FOUNDATION_EXCLUDES(mutex_) {
        const foundation::core::sync::LockGuard lock(mutex_);
        root_ = std::move(root);
    }
    std::string contextRoot() override FOUNDATION_EXCLUDES(mutex_) {
        const foundation::core::sync::LockGuard lock(mutex_);
        return root_;
    }

  private:
    foundation::core::sync::Mutex mutex_;
    std::string root_ FOUNDATION_GUARDED_BY(mutex_);
};

// Opens a gate that work of a server or pool declared after it waits for, once the test leaves
// by any way: declared after that server or pool, so the server's work can end before the
// server is waited for, and never waits on a gate that is gone.
struct OpenOnExit {
    connector::testing::Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

class FunctionFilter : public RequestFilter {
  public:
    using Function = std::function<FilterResult(HttpRequest&, HttpResponse&)>;
    explicit FunctionFilter(Function function) : function_(std::move(function)) {}
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        return function_(request, response);
    }

  private:
    Function function_;
};

class FunctionHandler : public RequestHandler {
  public:
    using Function = std::function<void(const HttpRequest&, HttpResponse&)>;
    explicit FunctionHandler(Function function) : function_(std::move(function)) {}
    void handle(const HttpRequest& request, HttpResponse& response) override {
        function_(request, response);
    }

  private:
    Function function_;
};

// A handler answering 200 with `text`.
inline std::shared_ptr<RequestHandler> textHandler(const std::string& text) {
    return std::make_shared<FunctionHandler>(
        [text](const HttpRequest&, HttpResponse& response) { response.body = text; });
}

class MapFilterSource : public FilterSource {
  public:
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        const auto it = filters.find(name);
        return it == filters.end() ? nullptr : it->second;
    }
    FoundLink findLink(const std::string& name, Reach) override {
        return {find(name), nonBlocking.count(name) != 0};
    }
    std::map<std::string, std::shared_ptr<RequestFilter>> filters;
    std::set<std::string> nonBlocking;  // the links declared never to block
};

// Links whose one link, "answer", answers every request as `answer` sets the response.
inline std::shared_ptr<MapFilterSource> answeringLinks(
    std::function<void(HttpRequest&, HttpResponse&)> answer = [](HttpRequest&, HttpResponse&) {}) {
    auto filters = std::make_shared<MapFilterSource>();
    filters->filters["answer"] = std::make_shared<FunctionFilter>(
        [answer = std::move(answer)](HttpRequest& request, HttpResponse& response) {
            answer(request, response);
            return FilterResult::respond;
        });
    return filters;
}

// A listener on 127.0.0.1, on a port the system picks, whose chain is the link "answer".
inline ListenerConfig answeringConfig(const std::string& profile) {
    ListenerConfig config;
    config.profile = profile;
    config.chain = {"answer"};
    config.address = "127.0.0.1";
    return config;
}

struct Reply {
    int status = 0;
    std::string body;
    Poco::Net::HTTPResponse response;
};

// One request to 127.0.0.1:port; Host is the listener's own unless `headers` sets it.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const HeaderList& headers = {}, const std::string& body = {}) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    if (!body.empty()) {
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    session.sendRequest(request) << body;
    Reply reply;
    std::istream& in = session.receiveResponse(reply.response);
    Poco::StreamCopier::copyToString(in, reply.body);
    reply.status = reply.response.getStatus();
    return reply;
}

// Sends `bytes` on a new connection to 127.0.0.1:port and returns what the server sends until it
// closes; a reset after the answer ends it too.
inline std::string exchangeUntilClosed(std::uint16_t port, const std::string& bytes) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string answer;
    char buffer[512];
    int n = 0;
    try {
        while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const Poco::Exception&) {
    }
    return answer;
}

}  // namespace connector::http::server::test
