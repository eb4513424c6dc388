// A 512-byte file served by the endpoint on a kept-alive connection, while another connection's
// handler blocks for a second and without one: what a blocking handler costs everybody else.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "SmallSite.hpp"
#include "net/Endpoint.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;

// Times a fixed run of GETs on one connection and, in the blocked case, first parks another
// connection's handler inside the same endpoint. staticFile builds the endpoint over Links, which
// hands out the one Answer, and starts timing only once that handler has reported that it is
// running; afterwards it releases the handler and collects its thread. The duration here bounds
// both the handler's wait and the loop's deadline, so the two stay matched.
constexpr auto blockedFor = std::chrono::seconds(1);

// "/block" holds its thread until released or for a second; anything else gets the file.
class Answer : public RequestFilter {
  public:
    explicit Answer(std::string file) : file_(std::move(file)) {}
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        if (request.path == "/block") {
            // A promise can be set once, so an Answer takes a single "/block" request; a second
            // would throw std::future_error here.
            entered_.set_value();
            released_.wait_for(blockedFor);
            response.body = "released";
        } else {
            response.file = file_;
        }
        return FilterResult::respond;
    }
    // get_future may be called once per promise, so this too is for one call per Answer.
    void awaitBlocked() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::string file_;
    std::promise<void> entered_;
    std::promise<void> release_;
    // Members are initialized in declaration order, so release_ must stay above this one, which
    // takes its future.
    std::shared_future<void> released_ = release_.get_future().share();
};

class Links : public FilterSource {
  public:
    explicit Links(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        return name == "answer" ? answer_ : nullptr;
    }

  private:
    std::shared_ptr<Answer> answer_;
};

// A blocking HTTP/1.1 client on one kept-alive connection to 127.0.0.1.
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With Nagle's algorithm off, a small request is not held back for an acknowledgement,
        // which would count as serving time.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("cannot connect to the endpoint");
        }
        // The blank line here ends the request head, so get only puts the request line in front.
        host_ = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a GET and reads its whole answer; returns the status.
    int get(const std::string& path) {
        const std::string head = "GET " + path + " HTTP/1.1\r\n" + host_;
        if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
            throw std::runtime_error("cannot send a request");
        }
        std::string in;
        std::size_t end = std::string::npos;
        std::size_t length = 0;
        char buffer[4096];
        // Reads exactly to the end of the body, leaving the connection ready for the next answer:
        // a blank line found at 150 and a length of 512 need 150 + 4 + 512 = 666 bytes.
        while (end == std::string::npos || in.size() < end + 4 + length) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                throw std::runtime_error("the endpoint closed the connection");
            }
            in.append(buffer, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                const auto at = in.find("Content-Length: ");
                // A missing header gives npos, which is not below end, so the length is 0; 16
                // skips "Content-Length: ".
                length = at < end ? std::stoul(in.substr(at + 16)) : 0;
            }
        }
        // In "HTTP/1.1 200 OK" the status starts at index 9.
        return std::stoi(in.substr(9, 3));
    }

  private:
    int fd_;
    std::string host_;
};

void staticFile(benchmark::State& state, bool blocked) {
    const connector::bench::SmallSite site;
    const auto answer = std::make_shared<Answer>(site.file());
    EndpointConfig config;
    config.profile = "bench";
    config.chain = {"answer"};
    config.address = "127.0.0.1";
    ServerSettings settings;
    settings.maxKeepAliveRequests = 1 << 30;  // one connection for the whole run
    Endpoint endpoint(config, settings, std::make_shared<Links>(answer));
    // Declared after endpoint so that it is destroyed first: a std::async future waits for its
    // thread, which uses endpoint by reference.
    std::future<int> blocker;
    if (blocked) {
        blocker = std::async(std::launch::async,
                             [&endpoint] { return Client(endpoint.port()).get("/block"); });
        answer->awaitBlocked();
    }
    Client client(endpoint.port());
    const auto until = std::chrono::steady_clock::now() + blockedFor;
    for (auto _ : state) {
        if (client.get("/small.html") != 200) {
            state.SkipWithError("the file was not served");
            break;
        }
        // Past the deadline the handler may have timed out by itself, and further runs would no
        // longer measure the blocked case.
        if (blocked && std::chrono::steady_clock::now() >= until) {
            state.SkipWithError("the handler stopped blocking before the runs ended");
            break;
        }
    }
    if (blocked) {
        // Also reached after a skip; without the release, get would wait out the rest of the
        // handler's second.
        answer->release();
        blocker.get();
    }
}

void staticFileAlone(benchmark::State& state) {
    staticFile(state, false);
}
void staticFileWhileAHandlerBlocks(benchmark::State& state) {
    staticFile(state, true);
}

}  // namespace

// A fixed count, so that the runs of the blocked case fit in the handler's second.
BENCHMARK(staticFileAlone)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// 2000 requests in one second leave 500 microseconds each on average. Real time is used because
// the client sleeps in recv, which its CPU time leaves out.
BENCHMARK(staticFileWhileAHandlerBlocks)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
