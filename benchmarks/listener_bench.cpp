// A 512-byte file served by a listener on a kept-alive connection, while another connection's
// handler blocks for a second and without one: what a blocking handler costs everybody else.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ListenerSupport.hpp"
#include "LoopbackClient.hpp"
#include "SmallSite.hpp"
#include "net/ProfileListener.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;

constexpr auto blockedFor = std::chrono::seconds(1);

// "/block" holds its thread until released or for a second; anything else gets the file.
class Answer : public RequestFilter {
  public:
    explicit Answer(std::string file) : file_(std::move(file)) {}
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        if (request.path == "/block") {
            entered_.set_value();
            released_.wait_for(blockedFor);
            response.body = "released";
        } else {
            response.file = file_;
        }
        return FilterResult::respond;
    }
    void awaitBlocked() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::string file_;
    std::promise<void> entered_;
    std::promise<void> release_;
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

void staticFile(benchmark::State& state, bool blocked) {
    const connector::bench::SmallSite site;
    const auto answer = std::make_shared<Answer>(site.file());
    ListenerConfig config = connector::bench::loopbackListener({"answer"});
    ServerSettings settings = connector::bench::oneConnectionPerRun();
    ProfileListener listener(config, settings, std::make_shared<Links>(answer));
    std::future<int> blocker;
    if (blocked) {
        blocker = std::async(std::launch::async, [&listener] {
            return connector::bench::LoopbackClient(listener.port()).get("/block");
        });
        answer->awaitBlocked();
    }
    connector::bench::LoopbackClient client(listener.port());
    const auto until = std::chrono::steady_clock::now() + blockedFor;
    for (auto _ : state) {
        if (client.get("/small.html") != 200) {
            state.SkipWithError("the file was not served");
            break;
        }
        if (blocked && std::chrono::steady_clock::now() >= until) {
            state.SkipWithError("the handler stopped blocking before the runs ended");
            break;
        }
    }
    if (blocked) {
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
BENCHMARK(staticFileWhileAHandlerBlocks)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
