// WebSocket sessions through real sockets on 127.0.0.1: the upgrade, hostile frames, the caps,
// liveness and the stop. Short intervals come from the limits; the tests wait for the server's
// own reaction (a frame, a close, a handler call), never for a time.

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "connector/http/WebSocket.hpp"
#include "connector/testing/WebSocketClient.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "net/ProfileListener.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace connector::http::server::test {
namespace {

using connector::testing::clientFrame;
using connector::testing::closePayload;
using connector::testing::textFrame;
using connector::testing::WebSocketClient;

// Echoes each message, and tells the close code of each session.
class Recorder : public WebSocketHandler {
  public:
    void onOpen(const std::shared_ptr<WebSocketSession>& session) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (sessions_.size() < opened_.size()) {
            opened_[sessions_.size()].set_value(session);
        }
        sessions_.push_back(session);
        if (onOpenDo) {
            onOpenDo(session);
        }
    }
    void onText(const std::shared_ptr<WebSocketSession>& session,
                const std::string& text) override {
        session->send(text);
    }
    void onClose(const std::shared_ptr<WebSocketSession>&, std::uint16_t code) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        if (closes_ < codes_.size()) {
            codes_[closes_].set_value(code);
        }
        ++closes_;
    }
    // The close code of the session closed `n`-th (from 0).
    std::uint16_t closeCode(std::size_t n) {
        std::future<std::uint16_t> future;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            future = codes_.at(n).get_future();
        }
        return future.get();
    }

    // The session opened `n`-th (from 0), once it has opened.
    std::shared_ptr<WebSocketSession> session(std::size_t n) {
        std::future<std::shared_ptr<WebSocketSession>> future;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            future = opened_.at(n).get_future();
        }
        return future.get();
    }

    // Set it before a client connects, since onOpen() reads it when a session opens. Whatever it
    // captures by reference has to outlive the endpoint.
    std::function<void(const std::shared_ptr<WebSocketSession>&)> onOpenDo;

  private:
    foundation::core::sync::Mutex mutex_;
    std::vector<std::shared_ptr<WebSocketSession>> sessions_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<std::promise<std::uint16_t>> codes_ FOUNDATION_GUARDED_BY(mutex_) =
        std::vector<std::promise<std::uint16_t>>(8);
    std::vector<std::promise<std::shared_ptr<WebSocketSession>>> opened_ FOUNDATION_GUARDED_BY(
        mutex_) = std::vector<std::promise<std::shared_ptr<WebSocketSession>>>(64);
    std::size_t closes_ FOUNDATION_GUARDED_BY(mutex_) = 0;
};

class WebSockets : public ::testing::Test {
  protected:
    // Writing to a socket whose peer has gone raises SIGPIPE, which would end the whole test
    // process. When it is ignored, the write fails with an error instead.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    std::unique_ptr<ProfileListener> open(const ServerSettings& settings = {},
                                          const WebSocketLimits& limits = {}) {
        auto upgrade = std::make_shared<WebSocketUpgrade>();
        upgrade->subprotocol = "connector.v1";
        upgrade->handler = recorder;
        upgrade->limits = limits;
        auto filters = std::make_shared<MapFilterSource>();
        filters->filters["refuse"] =
            std::make_shared<FunctionFilter>([](HttpRequest& request, HttpResponse& response) {
                if (request.path == "/refused") {
                    setTextResponse(response, 403, "Forbidden");
                    return FilterResult::respond;
                }
                return FilterResult::proceed;
            });
        filters->filters["ws"] =
            std::make_shared<FunctionFilter>([upgrade](HttpRequest&, HttpResponse& response) {
                response.webSocket = upgrade;
                return FilterResult::respond;
            });
        ListenerConfig config;
        config.profile = "sockets";
        config.chain = {"refuse", "ws"};
        config.address = "127.0.0.1";
        return std::make_unique<ProfileListener>(config, settings, filters);
    }

    // A member of the fixture, so it outlives the endpoint, which is local to each test body.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(WebSockets, MessagesAreEchoedInOrder) {
    const auto listener = open();
    WebSocketClient client(listener->port(), "/ws");
    ASSERT_EQ(client.status(), 101) << client.head();
    EXPECT_NE(client.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    EXPECT_NE(client.head().find("Sec-WebSocket-Protocol: connector.v1\r\n"), std::string::npos);
    for (int i = 0; i < 100; ++i) {
        client.sendText("message " + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(client.readText(), "message " + std::to_string(i));
    }
    const std::string large(200000, 'l');
    client.sendText(large);
    EXPECT_EQ(client.readText(), large);
    EXPECT_EQ(listener->webSocketCount(), 1u);
    EXPECT_EQ(listener->connectionCount(), 0u);
}

// A handshake carrying a body is refused, its body sent or not: its bytes would be read as
// frames.
TEST_F(WebSockets, AHandshakeWithABodyIsRefused) {
    const auto listener = open();
    const std::string self = "127.0.0.1:" + std::to_string(listener->port());
    const std::string handshake = "GET /ws HTTP/1.1\r\nHost: " + self +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Protocol: connector.v1\r\nOrigin: http://" +
                                  self + "\r\n";
    struct Row {
        const char* label;
        std::string rest;
    } rows[] = {
        {"a length", "Content-Length: 4\r\n\r\nabcd"},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
    };
    for (const auto& row : rows) {
        const std::string answer = exchangeUntilClosed(listener->port(), handshake + row.rest);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 400"), 0) << row.label << "\n" << answer;
        EXPECT_EQ(answer.find(" 101 "), std::string::npos) << row.label;
    }
    EXPECT_EQ(listener->webSocketCount(), 0u);
}

TEST_F(WebSockets, FramesSentWithTheHandshakeAreRead) {
    const auto listener = open();
    WebSocketClient client(listener->port(), "/ws");
    ASSERT_EQ(client.status(), 101);
    // A frame split at every byte arrives in many reads.
    for (const char byte : textFrame("split")) {
        client.send(std::string(1, byte));
    }
    EXPECT_EQ(client.readText(), "split");
}

// Echoes messages other than "block" at once; "block" waits until the test releases it.
class Blocked : public Recorder {
  public:
    void onText(const std::shared_ptr<WebSocketSession>& session,
                const std::string& text) override {
        if (text == "block") {
            // A promise can be set only once, so a test may send "block" a single time for each
            // handler.
            blocking.set_value();
            // Holds the server's handler thread until the test sets its promise. `released` has to
            // be assigned before that, as a default-constructed future has nothing to wait on.
            released.wait();
        }
        session->send(text);
    }
    std::promise<void> blocking;
    std::shared_future<void> released;
};

TEST_F(WebSockets, ASlowHandlerHoldsItsPageBackWithoutLosingMessages) {
    std::promise<void> release;
    auto blocked = std::make_shared<Blocked>();
    blocked->released = release.get_future().share();
    recorder = blocked;
    const auto listener = open();
    WebSocketClient client(listener->port(), "/ws");
    ASSERT_EQ(client.status(), 101);
    // Far more than wait for the handler before the server stops reading.
    const int count = 10 * static_cast<int>(WebSocketChannelBase::kMaxPendingMessages);
    std::string burst = textFrame("block");
    for (int i = 0; i < count; ++i) {
        burst += textFrame("m" + std::to_string(i));
    }
    client.send(burst);
    blocked->blocking.get_future().wait();
    release.set_value();
    EXPECT_EQ(client.readText(), "block");
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(client.readText(), "m" + std::to_string(i));
    }
}

TEST_F(WebSockets, SessionsWaitForBusyHandlerThreadsInsteadOfBeingRefused) {
    std::promise<void> release;
    auto blocked = std::make_shared<Blocked>();
    blocked->released = release.get_future().share();
    recorder = blocked;
    ServerSettings settings;
    settings.minThreads = 1;
    settings.maxThreads = 1;
    settings.maxQueuedRequests = 0;
    const auto listener = open(settings);
    WebSocketClient waiting(listener->port(), "/ws");
    ASSERT_EQ(waiting.status(), 101);
    waiting.sendText("open");
    ASSERT_EQ(waiting.readText(), "open");
    WebSocketClient blocker(listener->port(), "/ws");
    ASSERT_EQ(blocker.status(), 101);
    blocker.sendText("block");
    blocked->blocking.get_future().wait();
    // The one thread is taken and requests may not queue; the session's message waits.
    waiting.sendText("later");
    release.set_value();
    EXPECT_EQ(blocker.readText(), "block");
    EXPECT_EQ(waiting.readText(), "later");
}

// A non-blocking handler's calls run on the session's I/O thread: its page is answered while the
// one handler thread is held by another session's blocking handler, and a handler that throws
// leaves its session open.
TEST_F(WebSockets, ANonBlockingHandlerIsCalledOnItsIOThreadPastABusyPool) {
    std::promise<void> release;
    auto blocked = std::make_shared<Blocked>();
    blocked->released = release.get_future().share();
    class Throwing : public Recorder {
      public:
        void onText(const std::shared_ptr<WebSocketSession>& session,
                    const std::string& text) override {
            if (text == "throw") {
                throw std::runtime_error("planted");
            }
            session->send(text);
        }
    };
    auto fast = std::make_shared<Throwing>();
    auto upgradeOf = [](std::shared_ptr<WebSocketHandler> handler, bool nonBlocking) {
        auto upgrade = std::make_shared<WebSocketUpgrade>();
        upgrade->subprotocol = "connector.v1";
        upgrade->handler = std::move(handler);
        upgrade->nonBlocking = nonBlocking;
        return upgrade;
    };
    const auto slowUpgrade = upgradeOf(blocked, false);
    const auto fastUpgrade = upgradeOf(fast, true);
    auto filters = std::make_shared<MapFilterSource>();
    filters->filters["ws"] = std::make_shared<FunctionFilter>(
        [slowUpgrade, fastUpgrade](HttpRequest& request, HttpResponse& response) {
            response.webSocket = request.path == "/fast" ? fastUpgrade : slowUpgrade;
            return FilterResult::respond;
        });
    ListenerConfig config;
    config.profile = "sockets";
    config.chain = {"ws"};
    config.address = "127.0.0.1";
    ServerSettings settings;
    settings.minThreads = 1;
    settings.maxThreads = 1;
    const auto listener = std::make_unique<ProfileListener>(config, settings, filters);
    // Released on every way out, so that a failure ends the test instead of holding the stop.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!done) {
                done = true;
                promise.set_value();
            }
        }
        ~Release() { now(); }
    } releaser{release};

    WebSocketClient blocker(listener->port(), "/slow");
    ASSERT_EQ(blocker.status(), 101);
    blocker.sendText("block");
    blocked->blocking.get_future().wait();
    WebSocketClient page(listener->port(), "/fast");
    ASSERT_EQ(page.status(), 101);
    page.sendText("throw");
    for (int i = 0; i < 100; ++i) {
        page.sendText("m" + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(page.readText(), "m" + std::to_string(i));
    }
    releaser.now();
    EXPECT_EQ(blocker.readText(), "block");
    page.send(clientFrame(0x88, closePayload(1000)));
    EXPECT_EQ(page.readClose(), 1000);
    EXPECT_TRUE(page.endsConnection());
    EXPECT_EQ(fast->closeCode(0), 1000);
}

// Takes inline the messages that start with "i", and answers each with where it ran: "@io" on
// the thread it was placed on (the session's I/O thread), "@pool" elsewhere. "block" waits
// until the test releases it.
class Placing : public Recorder {
  public:
    bool runsInline(const std::shared_ptr<WebSocketSession>&, const std::string& text) override {
        const foundation::core::sync::LockGuard lock(mutex_);
        ioThread_ = std::this_thread::get_id();
        return text.rfind('i', 0) == 0;
    }
    void onText(const std::shared_ptr<WebSocketSession>& session,
                const std::string& text) override {
        if (text == "block") {
            blocking.set_value();
            released.wait();
        }
        bool onIo = false;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            onIo = std::this_thread::get_id() == ioThread_;
        }
        session->send(text + (onIo ? "@io" : "@pool"));
    }
    std::promise<void> blocking;
    std::shared_future<void> released;

  private:
    foundation::core::sync::Mutex mutex_;
    std::thread::id ioThread_ FOUNDATION_GUARDED_BY(mutex_);
};

class PlacedMessages : public WebSockets {
  protected:
    void SetUp() override {
        placing->released = release.get_future().share();
        recorder = placing;
        listener = open();
        client = std::make_unique<WebSocketClient>(listener->port(), "/ws");
        ASSERT_EQ(client->status(), 101);
    }
    void TearDown() override {
        if (!released) {
            release.set_value();
        }
    }
    // Sends "i<n>" until one runs inline, which it does once nothing of the session waits
    // (the session's open, or a message that was pooled, may still be finishing); each round
    // waits for its answer, so nothing piles up meanwhile. The rounds it took, or zero.
    int untilInline(int from) {
        for (int n = from; n < from + 10000; ++n) {
            client->sendText("i" + std::to_string(n));
            const std::string answer = client->readText();
            EXPECT_EQ(answer.substr(0, answer.find('@')), "i" + std::to_string(n));
            if (answer == "i" + std::to_string(n) + "@io") {
                return n - from + 1;
            }
        }
        return 0;
    }
    void releaseNow() {
        released = true;
        release.set_value();
    }

    std::promise<void> release;
    bool released = false;
    std::shared_ptr<Placing> placing = std::make_shared<Placing>();
    std::unique_ptr<ProfileListener> listener;
    std::unique_ptr<WebSocketClient> client;
};

TEST_F(PlacedMessages, AMessageTheHandlerTakesInlineRunsOnTheIOThreadAndOthersOnThePool) {
    EXPECT_NE(untilInline(0), 0);
    // Declined: pooled, however idle the session is.
    for (int n = 0; n < 3; ++n) {
        client->sendText("p" + std::to_string(n));
        EXPECT_EQ(client->readText(), "p" + std::to_string(n) + "@pool");
    }
    EXPECT_NE(untilInline(100), 0);
}

// Behind a blocked message every later one waits on the pool, inline ones included: the
// session's order holds, reading pauses past the cap of waiting messages instead of closing
// anything, and all of them arrive once the handler goes on.
TEST_F(PlacedMessages, MessagesBehindAPooledOneKeepTheirOrderAndHoldTheSessionBack) {
    EXPECT_NE(untilInline(0), 0);
    client->sendText("block");
    placing->blocking.get_future().wait();
    const int count = 10 * static_cast<int>(WebSocketChannelBase::kMaxPendingMessages);
    std::vector<std::string> sent;
    std::string burst;
    for (int n = 0; n < count; ++n) {
        sent.push_back((n % 3 == 0 ? "p" : "i") + std::to_string(n));
        burst += textFrame(sent.back());
    }
    client->send(burst);
    releaseNow();
    EXPECT_EQ(client->readText(), "block@pool");
    for (const auto& text : sent) {
        const std::string answer = client->readText();
        ASSERT_EQ(answer.substr(0, answer.find('@')), text);
        if (text[0] == 'p') {
            EXPECT_EQ(answer, text + "@pool");
        }
    }
    // Once the pool has caught up, the session's messages run inline again.
    EXPECT_NE(untilInline(1000), 0);
    client->send(clientFrame(0x88, closePayload(1000)));
    EXPECT_EQ(client->readClose(), 1000);
    EXPECT_TRUE(client->endsConnection());
    EXPECT_EQ(placing->closeCode(0), 1000);
}

TEST_F(WebSockets, HostileFramesCloseWithTheirCode) {
    struct Case {
        const char* label;
        std::string bytes;
        std::uint16_t code;
    };
    const std::vector<Case> cases = {
        {"an unmasked frame", clientFrame(0x81, "hi", false), 1002},
        {"a reserved bit", clientFrame(0xC1, "hi"), 1002},
        {"a fragmented ping", clientFrame(0x09, "p"), 1002},
        {"invalid UTF-8", textFrame("\xC0\xAF"), 1007},
        {"a message over the limit", textFrame(std::string(1025, 'x')), 1009},
        {"a binary message", clientFrame(0x82, "b"), 1003},
    };
    WebSocketLimits limits;
    limits.maxMessageBytes = 1024;
    const auto listener = open({}, limits);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        WebSocketClient client(listener->port(), "/ws");
        ASSERT_EQ(client.status(), 101);
        client.sendText("before");
        EXPECT_EQ(client.readText(), "before");
        client.send(cases[i].bytes);
        EXPECT_EQ(client.readClose(), cases[i].code);
        EXPECT_TRUE(client.endsConnection());
        EXPECT_EQ(recorder->closeCode(i), cases[i].code);
    }
}

TEST_F(WebSockets, RefusedUpgradesGetTheirStatus) {
    struct Case {
        const char* label;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no Origin", "/ws", {{"Origin", ""}}, 403},
        {"a chain that refuses", "/refused", {}, 403},
        {"no subprotocol", "/ws", {{"Sec-WebSocket-Protocol", ""}}, 400},
        {"another version", "/ws", {{"Sec-WebSocket-Version", "8"}}, 426},
    };
    const auto listener = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WebSocketClient client(listener->port(), c.target, c.headers);
        EXPECT_EQ(client.status(), c.status);
    }
    EXPECT_EQ(listener->webSocketCount(), 0u);
}

TEST_F(WebSockets, SessionsBeyondTheCapGet503) {
    ServerSettings settings;
    settings.maxWebSockets = 2;
    const auto listener = open(settings);
    WebSocketClient first(listener->port(), "/ws");
    WebSocketClient second(listener->port(), "/ws");
    ASSERT_EQ(first.status(), 101);
    ASSERT_EQ(second.status(), 101);
    WebSocketClient third(listener->port(), "/ws");
    EXPECT_EQ(third.status(), 503);
    // A session that ends makes room.
    first.send(clientFrame(0x88, closePayload(1000)));
    EXPECT_EQ(first.readClose(), 1000);
    EXPECT_TRUE(first.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 1000);
    WebSocketClient fourth(listener->port(), "/ws");
    EXPECT_EQ(fourth.status(), 101);
}

TEST_F(WebSockets, AThousandClientsAtOnce) {
    const auto listener = open();
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<WebSocketClient>(listener->port(), "/ws"));
        ASSERT_EQ(clients.back()->status(), 101) << "client " << i;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->sendText("client " + std::to_string(i));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_EQ(clients[i]->readText(), "client " + std::to_string(i));
    }
    EXPECT_EQ(listener->webSocketCount(), 1000u);
}

TEST_F(WebSockets, AClientThatNeverReadsIsClosedWithinItsCap) {
    WebSocketLimits limits;
    limits.maxQueuedBytes = std::size_t{256} * 1024;
    limits.closeTimeoutMs = 60000;
    std::promise<int> refusedAfter;
    const std::string message(std::size_t{16} * 1024, 'm');
    recorder->onOpenDo = [&](const std::shared_ptr<WebSocketSession>& session) {
        // The socket's buffers take some; past them only the queue is left.
        for (int i = 0; i < 100000; ++i) {
            if (!session->send(message)) {
                refusedAfter.set_value(i);
                return;
            }
        }
        refusedAfter.set_value(-1);
    };
    const auto listener = open({}, limits);
    WebSocketClient client(listener->port(), "/ws");
    client.socket().setReceiveBufferSize(64 * 1024);
    ASSERT_EQ(client.status(), 101);
    const int sent = refusedAfter.get_future().get();
    ASSERT_GE(sent, 0) << "the queue never refused a message";
    // The cap itself holds as many frames (4 bytes of header each) as fit in it.
    EXPECT_GE(sent, static_cast<int>(limits.maxQueuedBytes / (message.size() + 4)));
    // The consumer reads at last: what was written, then the close.
    EXPECT_EQ(client.readClose(), 1008);
    client.send(clientFrame(0x88, closePayload(1008)));
    EXPECT_TRUE(client.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 1008);
}

// A message larger than the socket's buffers on both sides: once its write has begun, it stays
// in the send queue until the client reads, so what is queued behind it is known.
const std::shared_ptr<const std::string>& stuckMessage() {
    static const auto message = std::make_shared<const std::string>(8u << 20, 's');
    return message;
}
std::size_t stuckFrameSize() {
    return frameHeader(Opcode::text, stuckMessage()->size()).size() + stuckMessage()->size();
}

// Reads `n` bytes off the client's socket as they come.
void skipBytes(WebSocketClient& client, std::size_t n) {
    std::vector<char> buffer(std::size_t{64} * 1024);
    while (n > 0) {
        const int got = client.socket().receiveBytes(buffer.data(),
                                                     static_cast<int>(std::min(n, buffer.size())));
        ASSERT_GT(got, 0) << "the connection ended with " << n << " bytes to come";
        n -= static_cast<std::size_t>(got);
    }
}

TEST_F(WebSockets, TheSendQueuesCapsHoldExactly) {
    const std::size_t frame = stuckFrameSize();
    struct Case {
        const char* label;
        std::size_t maxMessages;
        std::size_t maxBytes;
        int accepted;
    };
    const Case cases[] = {
        {"three messages allowed: the fourth fails", 3, std::size_t{1} << 30, 3},
        {"the byte cap alone, three frames exactly", 1u << 20, 3 * frame, 3},
        {"the byte cap alone, a byte short of four frames", 1u << 20, 4 * frame - 1, 3},
        {"the byte cap alone, four frames exactly", 1u << 20, 4 * frame, 4},
    };
    for (const auto& c : cases) {
        recorder = std::make_shared<Recorder>();
        WebSocketLimits limits;
        limits.maxQueuedMessages = c.maxMessages;
        limits.maxQueuedBytes = c.maxBytes;
        limits.closeTimeoutMs = 60000;
        const auto listener = open({}, limits);
        WebSocketClient client(listener->port(), "/ws");
        client.socket().setReceiveBufferSize(64 * 1024);
        ASSERT_EQ(client.status(), 101) << c.label;
        const auto session = recorder->session(0);
        std::vector<bool> sent;
        sent.reserve(6);
        for (int i = 0; i < 6; ++i) {
            sent.push_back(session->sendShared(stuckMessage()));
        }
        std::vector<bool> expected(6, false);
        std::fill_n(expected.begin(), c.accepted, true);
        EXPECT_EQ(sent, expected) << c.label;
        EXPECT_EQ(client.readClose(), 1008) << c.label;
        client.send(clientFrame(0x88, closePayload(1008)));
        EXPECT_TRUE(client.endsConnection()) << c.label;
        EXPECT_EQ(recorder->closeCode(0), 1008) << c.label;
    }
}

TEST_F(WebSockets, APageThatReadsNoPongsIsClosedWithinItsCap) {
    WebSocketLimits limits;
    limits.maxQueuedMessages = 1u << 20;  // far away: the bytes bind
    limits.maxQueuedBytes = std::size_t{256} * 1024;
    limits.closeTimeoutMs = 60000;
    const auto listener = open({}, limits);
    WebSocketClient client(listener->port(), "/ws");
    client.socket().setReceiveBufferSize(64 * 1024);
    ASSERT_EQ(client.status(), 101);
    resetWebSocketQueuedBytesPeak();
    // Far more pongs than the socket's buffers and the queue hold together.
    std::string pings;
    for (int i = 0; i < 2000; ++i) {
        pings += clientFrame(0x89, std::string(125, 'p'));
    }
    for (int i = 0; i < 40; ++i) {
        client.send(pings);
    }
    EXPECT_EQ(client.readClose(), 1008);
    client.send(clientFrame(0x88, closePayload(1008)));
    EXPECT_TRUE(client.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 1008);
    EXPECT_LE(webSocketQueuedBytesPeak(), limits.maxQueuedBytes);
}

// Two sessions whose clients read nothing: the one with two messages queued is closed to make
// room for the other's second one, which is then sent.
TEST_F(WebSockets, TheSessionFurthestBehindGoesFirstWhenAllQueuesAreFull) {
    const std::size_t frame = stuckFrameSize();
    WebSocketLimits limits;
    limits.maxQueuedBytes = std::size_t{1} << 30;
    limits.maxTotalQueuedBytes = 3 * frame + frame / 2;
    limits.closeTimeoutMs = 60000;
    const auto listener = open({}, limits);
    WebSocketClient behind(listener->port(), "/ws");
    behind.socket().setReceiveBufferSize(64 * 1024);
    ASSERT_EQ(behind.status(), 101);
    const auto slow = recorder->session(0);
    WebSocketClient ahead(listener->port(), "/ws");
    ahead.socket().setReceiveBufferSize(64 * 1024);
    ASSERT_EQ(ahead.status(), 101);
    const auto fast = recorder->session(1);
    resetWebSocketQueuedBytesPeak();

    // Once a client sees its frame begin, that frame is being written and the next one waits.
    ASSERT_TRUE(slow->sendShared(stuckMessage()));
    skipBytes(behind, 2);
    ASSERT_TRUE(slow->sendShared(stuckMessage()));
    ASSERT_TRUE(fast->sendShared(stuckMessage()));
    skipBytes(ahead, 2);
    EXPECT_TRUE(fast->sendShared(stuckMessage()));
    EXPECT_FALSE(slow->sendShared(stuckMessage()));
    EXPECT_LE(webSocketQueuedBytesPeak(), limits.maxTotalQueuedBytes);

    skipBytes(behind, frame - 2);
    EXPECT_EQ(behind.readClose(), 1008);
    behind.send(clientFrame(0x88, closePayload(1008)));
    EXPECT_TRUE(behind.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 1008);
    skipBytes(ahead, frame - 2);
    EXPECT_EQ(ahead.readText(), *stuckMessage());
}

// 64 pages that read nothing and twelve messages of 1 MiB published to each: however the socket
// buffers drain, the queues of all sessions together stay within their bound.
TEST_F(WebSockets, ABroadcastToPagesThatDoNotReadStaysWithinTheBound) {
    WebSocketLimits limits;
    limits.maxTotalQueuedBytes = 32u << 20;
    limits.closeTimeoutMs = 60000;
    const auto listener = open({}, limits);
    std::vector<std::unique_ptr<WebSocketClient>> pages;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    for (std::size_t i = 0; i < 64; ++i) {
        pages.push_back(std::make_unique<WebSocketClient>(listener->port(), "/ws"));
        pages.back()->socket().setReceiveBufferSize(64 * 1024);
        ASSERT_EQ(pages.back()->status(), 101);
        sessions.push_back(recorder->session(i));
    }
    resetWebSocketQueuedBytesPeak();
    const auto message = std::make_shared<const std::string>(1u << 20, 'b');
    std::size_t refused = 0;
    for (int i = 0; i < 12; ++i) {
        for (const auto& session : sessions) {
            refused += session->sendShared(message) ? 0 : 1;
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LE(webSocketQueuedBytesPeak(), limits.maxTotalQueuedBytes);
    // The pages go first, so that no session waits for a close handshake at the stop.
    pages.clear();
}

TEST_F(WebSockets, APeerThatAnswersNoPingsIsGivenUp) {
    WebSocketLimits limits;
    limits.pingIntervalMs = 10;
    limits.missedPongs = 2;
    const auto listener = open({}, limits);
    WebSocketClient silent(listener->port(), "/ws");
    ASSERT_EQ(silent.status(), 101);
    EXPECT_EQ(silent.read().opcode, 0x9);
    EXPECT_EQ(silent.read().opcode, 0x9);
    EXPECT_TRUE(silent.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 1006);

    // One that answers outlives twice the missed pings.
    WebSocketClient alive(listener->port(), "/ws");
    ASSERT_EQ(alive.status(), 101);
    for (int i = 0; i < 6; ++i) {
        const auto frame = alive.read();
        ASSERT_EQ(frame.opcode, 0x9);
        alive.send(clientFrame(0x8A, frame.payload));
    }
    alive.sendText("still here");
    EXPECT_EQ(alive.readText(), "still here");
}

TEST_F(WebSockets, PingsAreAnsweredWithTheirData) {
    const auto listener = open();
    WebSocketClient client(listener->port(), "/ws");
    ASSERT_EQ(client.status(), 101);
    client.send(clientFrame(0x89, "echo me"));
    const auto pong = client.read();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "echo me");
}

TEST_F(WebSockets, AHandlerClosesItsSession) {
    recorder->onOpenDo = [](const std::shared_ptr<WebSocketSession>& session) {
        session->send("last");
        session->close(4001);
        EXPECT_FALSE(session->send("too late"));
    };
    const auto listener = open();
    WebSocketClient client(listener->port(), "/ws");
    ASSERT_EQ(client.status(), 101);
    EXPECT_EQ(client.readText(), "last");
    EXPECT_EQ(client.readClose(), 4001);
    client.send(clientFrame(0x88, closePayload(4001)));
    EXPECT_TRUE(client.endsConnection());
    EXPECT_EQ(recorder->closeCode(0), 4001);
}

TEST_F(WebSockets, StoppingClosesEverySessionWith1001) {
    auto listener = open();
    WebSocketClient first(listener->port(), "/ws");
    WebSocketClient second(listener->port(), "/ws");
    ASSERT_EQ(first.status(), 101);
    ASSERT_EQ(second.status(), 101);
    // Both sessions are open once each has answered.
    first.sendText("a");
    second.sendText("b");
    ASSERT_EQ(first.readText(), "a");
    ASSERT_EQ(second.readText(), "b");
    listener.reset();
    EXPECT_EQ(first.readClose(), 1001);
    EXPECT_EQ(second.readClose(), 1001);
    EXPECT_EQ(recorder->closeCode(0), 1001);
    EXPECT_EQ(recorder->closeCode(1), 1001);
}

}  // namespace
}  // namespace connector::http::server::test
