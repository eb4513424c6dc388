// A listener of the server bundle behind a session gate, as the nonce link guards a profile:
//   - a request with a session on a new connection, alone and while 10,000 connections without
//     a session are held open by their client (each sent "GET / HTTP/1.0", was answered 403 and
//     closed, and does not close its end): what the lock-out attack costs a user;
//   - kept-alive requests with a session from 16 client threads at once: what the bookkeeping of
//     the connection limit costs each request when every I/O thread is busy.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ListenerSupport.hpp"
#include "LoopbackClient.hpp"
#include "net/ProfileListener.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;

constexpr const char* kCookie = "Cookie: session=valid\r\n";

// Lets a request with the session through; answers 403 to the others.
class Gate : public RequestFilter {
  public:
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        const std::string* cookie = findHeader(request.headers, "Cookie");
        if (cookie != nullptr && *cookie == "session=valid") {
            return FilterResult::proceed;
        }
        setTextResponse(response, 403, "Forbidden");
        return FilterResult::respond;
    }
};

class Route : public RequestFilter, public HandlerSelector, public RequestHandler {
  public:
    FilterResult filter(HttpRequest&, HttpResponse&) override { return FilterResult::respond; }
    std::shared_ptr<RequestHandler> select(HttpRequest&, HttpResponse&) override { return self_; }
    Choice choose(HttpRequest& request, HttpResponse& response) override {
        return {select(request, response), true};
    }
    void handle(const HttpRequest&, HttpResponse& response) override { response.body = "ok"; }
    void hold(const std::shared_ptr<Route>& self) { self_ = self; }

  private:
    std::shared_ptr<RequestHandler> self_;
};

class Links : public FilterSource {
  public:
    Links() { route_->hold(route_); }
    ~Links() override { route_->hold(nullptr); }
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        if (name == "gate") {
            return gate_;
        }
        return name == "route" ? route_ : nullptr;
    }
    FoundLink findLink(const std::string& name, Reach) override { return {find(name), true}; }

  private:
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_ptr<Route> route_ = std::make_shared<Route>();
};

std::unique_ptr<ProfileListener> openListener() {
    ListenerConfig config = connector::bench::loopbackListener({"gate", "route"});
    ServerSettings settings = connector::bench::oneConnectionPerRun();
    return std::make_unique<ProfileListener>(config, settings, std::make_shared<Links>());
}

// Holds `count` connections to `port` in a process of its own (the server's descriptors and the
// attack's would not fit one process's limit), each having sent "GET / HTTP/1.0". Between fork
// and _exit the child makes only async-signal-safe calls.
class HeldConnections {
  public:
    HeldConnections(std::uint16_t port, std::size_t count) {
        int ready[2];
        int done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) {
            throw std::runtime_error("cannot make the pipes to the attacking process");
        }
        static const char flood[] = "GET / HTTP/1.0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);  // else the child's own copy keeps its end of the pipe open
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            char opened = 1;
            for (std::size_t i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    opened = 0;
                    break;
                }
                ::send(fd, flood, sizeof flood - 1, MSG_NOSIGNAL);
            }
            static_cast<void>(::write(ready[1], &opened, 1));
            char byte = 0;
            static_cast<void>(::read(done[0], &byte, 1));
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char opened = 0;
        const bool told = ::read(ready[0], &opened, 1) == 1;
        ::close(ready[0]);
        if (child_ < 0 || !told || opened != 1) {
            release();
            throw std::runtime_error("the attacking process could not open its connections");
        }
    }
    ~HeldConnections() { release(); }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

  private:
    void release() {
        if (done_ >= 0) {
            ::close(done_);  // the child reads the end of the pipe and leaves
            done_ = -1;
        }
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }
    pid_t child_ = -1;
    int done_ = -1;
};

void authenticatedRequestWhileHeld(benchmark::State& state) {
    const auto listener = openListener();
    const std::uint16_t port = listener->port();
    std::unique_ptr<HeldConnections> attack;
    if (state.range(0) != 0) {
        attack = std::make_unique<HeldConnections>(port, static_cast<std::size_t>(state.range(0)));
    }
    std::size_t refused = 0;
    for (auto _ : state) {
        try {
            if (connector::bench::LoopbackClient(port, kCookie).get("/") != 200) {
                ++refused;
            }
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    state.counters["refused"] = static_cast<double>(refused);
    if (refused != 0) {
        state.SkipWithError("requests with a session were refused");
    }
}

void keptAliveRequests(benchmark::State& state) {
    static const auto listener = openListener();
    connector::bench::LoopbackClient client(listener->port(), kCookie);
    for (auto _ : state) {
        if (client.get("/") != 200) {
            state.SkipWithError("the request was not served");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(authenticatedRequestWhileHeld)
    ->Arg(0)
    ->Arg(10000)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(keptAliveRequests)
    ->Threads(16)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
