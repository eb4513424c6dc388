// A 512-byte file through the static content handler: answered from its cache of small files,
// against the handler naming the file and the file then read as the server would stream it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FileCache.hpp"
#include "StaticContentHandler.hpp"

namespace {

namespace fs = std::filesystem;
using connector::static_content::CacheSettings;
using connector::static_content::FileCache;
using connector::static_content::StaticContentHandler;

class Site {
  public:
    Site() {
        std::string pattern = (fs::temp_directory_path() / "static-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::ofstream(root_ / "small.html", std::ios::binary) << std::string(512, 'x');
    }
    ~Site() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

connector::http::HttpRequest smallFile() {
    connector::http::HttpRequest request;
    request.method = "GET";
    request.target = request.path = "/demo/small.html";
    return request;
}

void staticFileFromMemory(benchmark::State& state) {
    const Site site;
    CacheSettings settings;
    settings.settle = {};  // the file was written just now
    StaticContentHandler handler("/demo/", site.root(), {},
                                 std::make_shared<FileCache>(std::move(settings)));
    const auto request = smallFile();
    for (auto _ : state) {
        connector::http::HttpResponse response;
        handler.handle(request, response);
        benchmark::DoNotOptimize(response.body.data());
    }
}
BENCHMARK(staticFileFromMemory);

void staticFileStreamed(benchmark::State& state) {
    const Site site;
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
