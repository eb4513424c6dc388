// A 512-byte file through the static content handler: held by the calling thread (no system
// call), answered from its cache of small files after a look at the disk, against the handler
// naming the file and the file then read as the server would stream it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "FileCache.hpp"
#include "SmallSite.hpp"
#include "StaticContentHandler.hpp"

namespace {

using connector::static_content::CacheSettings;
using connector::static_content::FileCache;
using connector::static_content::StaticContentHandler;

connector::http::HttpRequest smallFile() {
    connector::http::HttpRequest request;
    request.method = "GET";
    request.target = request.path = "/demo/small.html";
    return request;
}

// With `held`, the file is held by the calling thread, told of changes by the cache's watch.
void fromMemory(benchmark::State& state, bool held) {
    const connector::bench::SmallSite site;
    CacheSettings settings;
    settings.settle = {};  // the file was written just now
    settings.watchChanges = held;
    StaticContentHandler handler("/demo/", site.root(), {},
                                 std::make_shared<FileCache>(std::move(settings)));
    const auto request = smallFile();
    for (auto _ : state) {
        connector::http::HttpResponse response;
        handler.handle(request, response);
        benchmark::DoNotOptimize(response.body.data());
    }
}

void staticFileFromMemory(benchmark::State& state) {
    fromMemory(state, false);
}
BENCHMARK(staticFileFromMemory);

void staticFileHeld(benchmark::State& state) {
    fromMemory(state, true);
}
BENCHMARK(staticFileHeld);

void staticFileStreamed(benchmark::State& state) {
    const connector::bench::SmallSite site;
    StaticContentHandler handler("/demo/", site.root(), {});
    const auto request = smallFile();
    std::array<char, 4096> buffer{};
    for (auto _ : state) {
        connector::http::HttpResponse response;
        handler.handle(request, response);
        benchmark::DoNotOptimize(
            ::pread(*response.openFile.descriptor, buffer.data(), buffer.size(), 0));
    }
}
BENCHMARK(staticFileStreamed);

}  // namespace
