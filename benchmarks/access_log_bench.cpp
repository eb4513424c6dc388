// What the access log costs a request: a small answer from a listener on a kept-alive
// connection, the log off and on, with a discarding sink in Boost.Log's core in both runs so
// that only the setting differs. The goal: with the log on, at least 0.9x the requests/s.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchSupport.hpp"
#include "ListenerSupport.hpp"
#include "LoopbackClient.hpp"
#include "net/ProfileListener.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;

class Answer : public RequestFilter {
  public:
    FilterResult filter(HttpRequest&, HttpResponse& response) override {
        response.body = std::string(512, 'x');
        return FilterResult::respond;
    }
};

class Links : public FilterSource {
  public:
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        return name == "answer" ? answer_ : nullptr;
    }
    FoundLink findLink(const std::string& name, Reach) override { return {find(name), true}; }

  private:
    std::shared_ptr<RequestFilter> answer_ = std::make_shared<Answer>();
};

void listenerRequests(benchmark::State& state, bool accessLog) {
    const connector::bench::DiscardingCore core(true);
    ListenerConfig config = connector::bench::loopbackListener({"answer"});
    ServerSettings settings = connector::bench::oneConnectionPerRun();
    settings.accessLog = accessLog;
    ProfileListener listener(config, settings, std::make_shared<Links>());
    connector::bench::LoopbackClient client(listener.port());
    for (auto _ : state) {
        if (client.get("/page/index.html?view=1") != 200) {
            state.SkipWithError("the request was not answered");
            break;
        }
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Named apart from the listener's other runs: "accessLog/off" and "accessLog/on".
BENCHMARK_CAPTURE(listenerRequests, off, false)
    ->Name("accessLog/off")
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(listenerRequests, on, true)
    ->Name("accessLog/on")
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
