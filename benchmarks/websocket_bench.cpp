// The page channel's memory under pages that read nothing: a broadcast of twelve 1 MiB messages
// to 64 such pages, shared or copied per page, and a page that sends pings and reads none of its
// pongs. The figures are the process's resident growth and the peak of the bytes all send
// queues held, beside the bound those queues keep (WebSocketLimits::maxTotalQueuedBytes).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ListenerSupport.hpp"
#include "connector/testing/WebSocketClient.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ProfileListener.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace {

using namespace connector::http;
using namespace connector::http::server;
using connector::testing::clientFrame;
using connector::testing::WebSocketClient;

// The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100
// MiB. The result is 0 when the file can't be opened or parsed.
double residentMiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Keeps the sessions it opens.
class Pages : public WebSocketHandler {
  public:
    // Sessions are only ever added, so the count equals the expected number once and the promise
    // is fulfilled once; a second set_value would throw.
    void onOpen(const std::shared_ptr<WebSocketSession>& session) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        sessions_.push_back(session);
        if (sessions_.size() == expected_) {
            all_.set_value();
        }
    }
    void onText(const std::shared_ptr<WebSocketSession>&, const std::string&) override {}
    void onClose(const std::shared_ptr<WebSocketSession>&, std::uint16_t) override {}
    explicit Pages(std::size_t expected) : expected_(expected) {}
    // May be called once per object, since a promise hands out its future only once. The wait
    // comes before the lock because onOpen needs the mutex to fulfil the promise. The caller gets
    // a copy of the list and can send without holding the lock.
    std::vector<std::shared_ptr<WebSocketSession>> awaitAll() {
        all_.get_future().wait();
        const foundation::core::sync::LockGuard lock(mutex_);
        return sessions_;
    }

  private:
    const std::size_t expected_;
    foundation::core::sync::Mutex mutex_;
    std::vector<std::shared_ptr<WebSocketSession>> sessions_ FOUNDATION_GUARDED_BY(mutex_);
    std::promise<void> all_;
};

class Upgrader : public RequestFilter, public FilterSource {
  public:
    explicit Upgrader(std::shared_ptr<WebSocketUpgrade> upgrade) : upgrade_(std::move(upgrade)) {}
    // Answers every request by attaching the upgrade to the response; the WebSocket itself is left
    // to the server.
    FilterResult filter(HttpRequest&, HttpResponse& response) override {
        response.webSocket = upgrade_;
        return FilterResult::respond;
    }
    // A name other than "ws" gives null, which means the link is not available.
    std::shared_ptr<RequestFilter> find(const std::string& name) override {
        return name == "ws" ? std::shared_ptr<RequestFilter>(shared_from(this)) : nullptr;
    }
    static std::shared_ptr<Upgrader> shared_from(Upgrader* self) { return self->self_.lock(); }
    // Set by openListener right after construction; before that, find returns null even for "ws".
    std::weak_ptr<Upgrader> self_;

  private:
    std::shared_ptr<WebSocketUpgrade> upgrade_;
};

// Hands the filter back through `keep` as well. Callers declare that pointer before the listener,
// so the listener is destroyed first.
std::unique_ptr<ProfileListener> openListener(const std::shared_ptr<WebSocketHandler>& handler,
                                              std::shared_ptr<Upgrader>& keep) {
    auto upgrade = std::make_shared<WebSocketUpgrade>();
    upgrade->subprotocol = "connector.v1";
    upgrade->handler = handler;
    upgrade->limits.closeTimeoutMs = 60000;
    keep = std::make_shared<Upgrader>(upgrade);
    keep->self_ = keep;
    ListenerConfig config = connector::bench::loopbackListener({"ws"});
    return std::make_unique<ProfileListener>(config, ServerSettings{}, keep);
}

// Arg 1: the message is shared by the pages; 0: each page gets its own copy.
void broadcastToPagesThatDoNotRead(benchmark::State& state) {
    // Writing to a connection the other side has closed would otherwise end the process with
    // SIGPIPE; ignored, it shows up as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    const bool shared = state.range(0) == 1;
    for (auto _ : state) {
        auto pages = std::make_shared<Pages>(64);
        std::shared_ptr<Upgrader> keep;
        const auto listener = openListener(pages, keep);
        std::vector<std::unique_ptr<WebSocketClient>> clients;
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<WebSocketClient>(listener->port(), "/ws"));
            // A small receive buffer leaves little room in the kernel on the page's side, so the
            // unread messages pile up in the server's send queues, which are what is measured.
            clients.back()->socket().setReceiveBufferSize(64 * 1024);
        }
        // All 64 pages have to be open before the peak is reset and the resident size taken, so
        // that the cost of connecting stays out of the figures and no page misses a message.
        const auto sessions = pages->awaitAll();
        resetWebSocketQueuedBytesPeak();
        const double before = residentMiB();
        const auto message = std::make_shared<const std::string>(1u << 20, 'b');
        double refused = 0;
        // Twelve messages to 64 pages are 768 sends, or 768 MiB if every page's copy were queued
        // in full. A send that returns false is counted as refused and not tried again.
        for (int i = 0; i < 12; ++i) {
            for (const auto& session : sessions) {
                const bool sent = shared ? session->sendShared(message) : session->send(*message);
                refused += sent ? 0 : 1;
            }
        }
        // Taken while the clients are still connected, before closing them can release what is
        // queued for them.
        state.counters["resident_growth_MiB"] = residentMiB() - before;
        state.counters["queued_peak_MiB"] =
            static_cast<double>(webSocketQueuedBytesPeak()) / (1024.0 * 1024.0);
        state.counters["refused_sends"] = refused;
        clients.clear();
    }
}
// One iteration, as the result is in the counters and not in the time.
BENCHMARK(broadcastToPagesThatDoNotRead)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime();

void pingFloodThatReadsNoPongs(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        auto pages = std::make_shared<Pages>(1);
        std::shared_ptr<Upgrader> keep;
        const auto listener = openListener(pages, keep);
        WebSocketClient client(listener->port(), "/ws");
        client.socket().setReceiveBufferSize(64 * 1024);
        pages->awaitAll();
        resetWebSocketQueuedBytesPeak();
        const double before = residentMiB();
        std::string pings;
        for (int i = 0; i < 2000; ++i) {
            // 0x89 is a final frame with the ping opcode, and 125 bytes is the longest payload a
            // control frame may have. With two bytes of header and four of mask a frame is 131
            // bytes, so 2,000 make 262,000 bytes and 512 rounds about 128 MiB.
            pings += clientFrame(0x89, std::string(125, 'p'));
        }
        for (int i = 0; i < 512; ++i) {  // 128 MiB of pings
            try {
                client.send(pings);
            } catch (const std::exception&) {
                break;  // the server gave the page up
            }
        }
        // The client's first read since the flood began: until here the pongs could only wait in
        // the socket buffers or in the server's queue.
        const std::uint16_t code = client.readClose();
        state.counters["resident_growth_MiB"] = residentMiB() - before;
        state.counters["queued_peak_MiB"] =
            static_cast<double>(webSocketQueuedBytesPeak()) / (1024.0 * 1024.0);
        state.counters["close_code"] = code;
    }
}
BENCHMARK(pingFloodThatReadsNoPongs)->Iterations(1)->UseRealTime();

}  // namespace
