// A new HTTPS client's handshake and 512-byte file, from a listener serving static content as
// the bundle does (its handler on the I/O threads), alone and while 48 kept-alive clients ask
// for twelve large scripts (2 MiB, just written, so that no gzip form is ever kept): with the
// compressor's own threads, and with every file compressed in the calling thread, as it was
// before the compressor had threads. The clients either send what the attack sent, HEAD and
// If-None-Match, or GET each script gzipped.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include "Compressor.hpp"
#include "FileCache.hpp"
#include "ListenerSupport.hpp"
#include "SmallSite.hpp"
#include "StaticContentHandler.hpp"
#include "net/ProfileListener.hpp"
#include "tls/TlsIdentity.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;
using connector::static_content::CacheSettings;
using connector::static_content::Compressor;
using connector::static_content::CompressorSettings;
using connector::static_content::FileCache;
using connector::static_content::StaticContentHandler;

// With twelve files, four of the 48 clients start on each one: clients 0, 12, 24 and 36 all begin
// with large-0.js.
constexpr int kLoadClients = 48;
constexpr int kLargeFiles = 12;

// The static handler as the one link of the chain, declared never to block as the bundle
// declares its handler: it runs on the I/O threads.
class StaticLink : public RequestFilter, public FilterSource {
  public:
    explicit StaticLink(std::shared_ptr<StaticContentHandler> handler)
        : handler_(std::move(handler)) {}
    // Ends the chain in every case, so whatever the handler left in the response is the answer.
    FilterResult filter(HttpRequest& request, HttpResponse& response) override {
        handler_->handle(request, response);
        return FilterResult::respond;
    }
    // Both lookups ignore the name, so this link answers for whatever the configured chain calls
    // it.
    std::shared_ptr<RequestFilter> find(const std::string&) override { return self(); }
    FoundLink findLink(const std::string&, Reach) override { return {self(), true}; }
    std::shared_ptr<StaticLink> self() { return self_.lock(); }
    // Has to be set right after construction, since until then both lookups return null. It is
    // weak because an owning pointer to itself would keep the object alive for good.
    std::weak_ptr<StaticLink> self_;

  private:
    std::shared_ptr<StaticContentHandler> handler_;
};

Poco::Net::Context::Ptr clientContext() {
    // Built on the first call and then shared by the load threads and the measuring thread; the
    // language makes that first initialization happen once even when threads race for it. The
    // peer's certificate is not checked, as it comes from the benchmark's own folder.
    static const Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    return context;
}

enum class Load { none, headAndRevalidate, getGzipped };

// One request on `session`; the status, the body read to its end, the ETag into `tag` when
// asked for.
int fetch(Poco::Net::HTTPSClientSession& session, const std::string& target, bool gzip,
          const std::string& method = Poco::Net::HTTPRequest::HTTP_GET,
          const std::string& ifNoneMatch = {}, std::string* tag = nullptr) {
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (gzip) {
        request.set("Accept-Encoding", "gzip");
    }
    if (!ifNoneMatch.empty()) {
        request.set("If-None-Match", ifNoneMatch);
    }
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Poco::NullOutputStream sink;
    // The body has to be read to its end before the same session can carry its next request. After
    // HEAD there is none, and the copy ends at once.
    Poco::StreamCopier::copyStream(in, sink);
    // An answer without an ETag leaves the tag empty, which makes a load client ask with HEAD
    // again.
    if (tag != nullptr) {
        *tag = response.get("ETag", "");
    }
    return response.getStatus();
}

// Writes the files, starts the listener, brings up the load and waits until it is under way, and
// only then measures. The load threads use this function's locals by reference, so they have to be
// joined before it returns.
void newTlsClient(benchmark::State& state, Load loadKind, int compressorThreads) {
    const connector::bench::SmallSite site;
    const auto folder = site.root() / "tls";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Just written, so never kept: every request for gzip finds no form held.
    std::string script;
    // Stops at the first line that reaches 2 MiB (2,097,152 bytes), so a file is less than one
    // line longer than that. The running number keeps the lines from being all alike.
    for (int line = 0; script.size() < (2u << 20); ++line) {
        script += "console.log('line " + std::to_string(line) + " of a large script');\n";
    }
    for (int i = 0; i < kLargeFiles; ++i) {
        // The stream is a temporary, so each file is flushed and closed at the end of the
        // statement, before anything can ask for it.
        std::ofstream(site.root() / ("large-" + std::to_string(i) + ".js"), std::ios::binary)
            << script;
    }
    CacheSettings cacheSettings;
    // The settle time keeps its default here: the load depends on files written a moment ago not
    // being kept.
    cacheSettings.watchChanges = true;
    CompressorSettings compressorSettings;
    // With 0 the compression runs in the thread that calls the handler, which is an I/O thread
    // here because of StaticLink.
    compressorSettings.threads = compressorThreads;
    auto handler = std::make_shared<StaticContentHandler>(
        "/demo/", site.root(), connector::static_content::ServeOptions{},
        std::make_shared<FileCache>(cacheSettings), HeaderList{},
        std::make_shared<Compressor>(compressorSettings));
    auto link = std::make_shared<StaticLink>(handler);
    link->self_ = link;

    ListenerConfig config = connector::bench::loopbackListener({"static"});
    config.tls = TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
    ProfileListener listener(config, ServerSettings{}, link);

    std::atomic<bool> done{false};
    std::atomic<int> loaded{0};
    std::vector<std::thread> load;
    const bool loading = loadKind != Load::none;
    for (int i = 0; loading && i < kLoadClients; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        load.emplace_back([&, i] {
            // One session for the thread's whole life, so the load is requests on open connections
            // and not handshakes of its own.
            Poco::Net::HTTPSClientSession session("127.0.0.1", listener.port(), clientContext());
            session.setTimeout(Poco::Timespan(60, 0));
            std::vector<std::string> tags(kLargeFiles);
            for (int n = 0; !done; ++n) {
                // Each client walks the files in a ring from its own start: client 5 asks for 5, 6
                // and so on to 11, then 0. The tag belongs to this client and this file.
                auto& tag = tags[static_cast<std::size_t>((i + n) % kLargeFiles)];
                const std::string target =
                    "/demo/large-" + std::to_string((i + n) % kLargeFiles) + ".js";
                try {
                    if (loadKind == Load::getGzipped) {
                        fetch(session, target, true);
                    } else if (tag.empty() || n % 2 == 0) {
                        // The number of files is even, so a client meets a given file in rounds of
                        // the same parity. Client 0 asks for file 2 in rounds 2, 14 and 26, with
                        // HEAD each time; file 1 gets HEAD in round 1, while its tag is empty, and
                        // from round 13 on a GET with the tag found.
                        fetch(session, target, true, Poco::Net::HTTPRequest::HTTP_HEAD, {}, &tag);
                    } else {
                        fetch(session, target, true, Poco::Net::HTTPRequest::HTTP_GET, tag);
                    }
                } catch (const std::exception&) {
                    // Drops the connection, whose state is unknown after a failure; the next
                    // request on the session opens a new one.
                    session.reset();
                }
                // Counted after the first round even if that request failed, as the measuring
                // thread would otherwise wait forever for this client.
                if (n == 0) {
                    ++loaded;
                }
            }
        });
    }
    // Measuring starts once every load client has been through one request, so the first
    // iterations already meet the full load. Without load the bound is 0 and the loop ends at
    // once.
    while (loaded < (loading ? kLoadClients : 0)) {
        std::this_thread::yield();
    }
    for (auto _ : state) {
        // A new session in each iteration, so the connection and the TLS handshake are part of the
        // time measured.
        Poco::Net::HTTPSClientSession session("127.0.0.1", listener.port(), clientContext());
        session.setTimeout(Poco::Timespan(60, 0));
        if (fetch(session, "/demo/small.html", false) != 200) {
            // Leaves the loop only, not the function: the load threads still have to be stopped
            // and joined below.
            state.SkipWithError("the file was not served");
            break;
        }
    }
    // Clients look at this between requests, so each join waits for the request in progress.
    done = true;
    for (auto& client : load) {
        client.join();
    }
}

void staticNewTlsClientAlone(benchmark::State& state) {
    newTlsClient(state, Load::none, 2);
}
void staticNewTlsClientWhile48HeadAndRevalidate(benchmark::State& state) {
    newTlsClient(state, Load::headAndRevalidate, 2);
}
void staticNewTlsClientWhile48HeadAndRevalidateCompressingInTheIoThreads(benchmark::State& state) {
    newTlsClient(state, Load::headAndRevalidate, 0);
}
void staticNewTlsClientWhile48GetGzipped(benchmark::State& state) {
    newTlsClient(state, Load::getGzipped, 2);
}
void staticNewTlsClientWhile48GetGzippedCompressingInTheIoThreads(benchmark::State& state) {
    newTlsClient(state, Load::getGzipped, 0);
}

}  // namespace

// A fixed count spares the library its search for one, which would repeat the whole setup. Real
// time is what counts, because the work is done in the listener's threads while this one waits.
BENCHMARK(staticNewTlsClientAlone)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(staticNewTlsClientWhile48HeadAndRevalidate)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(staticNewTlsClientWhile48HeadAndRevalidateCompressingInTheIoThreads)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(staticNewTlsClientWhile48GetGzipped)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(staticNewTlsClientWhile48GetGzippedCompressingInTheIoThreads)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
