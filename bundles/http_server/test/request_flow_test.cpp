// The way a request goes through the server: the links decide on its head, a body is read only
// for the handler that takes it, and handlers run apart from the connections. The links are the
// server's own (origin check, dispatch link) and a session check made of a function; the tests wait
// for the server's answers, never for a time.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "TestSupport.hpp"
#include "chain/Filters.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/Threads.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {
namespace {

using connector::testing::Gate;

// A connection of raw bytes, read one response at a time.
class RawClient {
  public:
    // Connects in the constructor, so a test that holds a RawClient already has an open
    // connection. The 60 second receive time-out bounds each wait: Poco throws when it runs out,
    // and more() turns that into "nothing more came".
    explicit RawClient(std::uint16_t port) {
        socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        socket_.setReceiveTimeout(Poco::Timespan(60, 0));
    }
    void send(const std::string& bytes) {
        socket_.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    // The next response head, status line included; empty when the server closed first.
    std::string head() {
        // Looks in pending_ before touching the socket, because one receive may bring several
        // pipelined responses at once. Only when no full head is buffered does it ask more() for
        // bytes.
        std::size_t end = 0;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) {
                return {};
            }
        }
        // The 4 keeps the blank line as part of the head. Whatever follows stays in pending_ for
        // body() or the next head().
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
    }
    // Takes exactly the bytes asked for and leaves the rest for the next head(). With size 0 it
    // returns at once without reading, and when the connection ends early it returns the shorter
    // part that came.
    std::string body(std::size_t size) {
        while (pending_.size() < size && more()) {
        }
        std::string body = pending_.substr(0, size);
        pending_.erase(0, body.size());
        return body;
    }
    // True when the server ends the connection with nothing more sent.
    bool closedByServer() { return pending_.empty() && !more(); }

  private:
    // Does one blocking receive and appends it to pending_. False stands for an orderly end of the
    // stream (0 bytes) as well as for an exception, so callers need only one check to stop their
    // loops.
    bool more() {
        char buffer[4096];
        int n = 0;
        try {
            n = socket_.receiveBytes(buffer, sizeof buffer);
        } catch (const Poco::Exception&) {
            return false;  // reset
        }
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Poco::Net::StreamSocket socket_;
    std::string pending_;
};

// In "HTTP/1.1 403 Forbidden" the version takes 8 characters and the space one, so the code is at
// 9 to 11 and the line needs at least 12 characters. The empty head of a closed connection gives
// an empty string, which matches no expected status and fails the test with a readable message.
std::string statusOf(const std::string& head) {
    return head.size() >= 12 ? head.substr(9, 3) : std::string();
}

// The field name, colon and space are 16 characters, and stoul stops at the "\r" after the digits.
// The search is case-sensitive, so it depends on the server's own spelling. Without the field the
// length counts as 0, and body() then reads nothing.
std::size_t lengthOf(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// Fixture with a processing chain of three links and an "/echo" handler that counts its runs. A
// test adds handlers with handle() if it needs them, opens a listener with the settings it wants,
// and talks to the port that listener reports.
class RequestFlow : public testing::FrameworkTest {
  protected:
    RequestFlow() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    // The tests write to sockets that the server may close first. On POSIX systems such a write
    // raises SIGPIPE, which by default ends the whole test process; ignored, it becomes an
    // ordinary error of the call.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // The base SetUp comes first because handle() registers through the framework's context.
    void SetUp() override {
        FrameworkTest::SetUp();
        // The "got " in front shows that the handler ran even when the body is empty. The count
        // goes up before the response is filled, so a client that has the answer also sees the new
        // count.
        handle("/echo", [this](const HttpRequest& request, HttpResponse& response) {
            ++handled;
            response.body = "got " + request.body;
        });
    }

    // The prefix travels as a service property beside the handler. Functions that capture a test's
    // locals by reference need those locals to outlive the listener, so the tests declare them
    // before it.
    void handle(const std::string& prefix, FunctionHandler::Function function) {
        registrations.push_back(context.RegisterService<RequestHandler>(
            std::make_shared<FunctionHandler>(std::move(function)),
            {{kHandlerPathProperty, prefix}}));
    }

    // The origin check, a session check (a cookie "session=ok") and the dispatch link.
    std::unique_ptr<ProfileListener> open(const ServerSettings& settings) {
        // The keys of this map only name the links; the order they run in comes from config.chain
        // below.
        auto filters = std::make_shared<MapFilterSource>();
        filters->filters["origin"] = std::make_shared<OriginWhitelistFilter>();
        filters->filters["session"] =
            std::make_shared<FunctionFilter>([](HttpRequest& request, HttpResponse& response) {
                // The whole field value must equal "session=ok", so "session=ok; a=1" is refused.
                // When a request carries two Cookie fields, the one findHeader returns decides;
                // the "/show" test sends the session first.
                const std::string* cookie = findHeader(request.headers, "Cookie");
                if (cookie == nullptr || *cookie != "session=ok") {
                    setTextResponse(response, 403, "Forbidden: no session");
                    return FilterResult::respond;
                }
                return FilterResult::proceed;
            });
        filters->filters["router"] = std::make_shared<HandlerDispatchLink>(directory);
        ListenerConfig config;
        config.profile = "flow";
        // The order decides which refusal a client sees: a foreign Host gets 403 even with a good
        // session, and an unknown path gives 404 only to a request that passed both checks before
        // it.
        config.chain = {"origin", "session", "router"};
        config.address = "127.0.0.1";
        return std::make_unique<ProfileListener>(config, settings, filters);
    }

    // One minute for each time-out, far longer than an exchange on the loopback takes. An answer
    // that came only because a time-out ran out would therefore show in expiredConnections() or as
    // a very slow test.
    static ServerSettings longTimeouts() {
        ServerSettings settings;
        settings.requestTimeoutMs = 60000;
        settings.keepAliveTimeoutMs = 60000;
        settings.bodyTimeoutMs = 60000;
        return settings;
    }

    // A complete field with its CRLF, ready to be joined into a head. It has to name the
    // listener's real port, which is known only after open().
    static std::string ownHost(const ProfileListener& listener) {
        return "Host: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n";
    }

    HandlerDirectory directory;
    std::vector<cppmicroservices::ServiceRegistration<RequestHandler>> registrations;
    // Atomic because handlers run on the server's threads while the test reads the count from its
    // own.
    std::atomic<int> handled{0};
};

TEST_F(RequestFlow, TheHeadDecidesWhetherTheBodyIsRead) {
    ServerSettings settings = longTimeouts();
    // A small limit keeps the bodies short: the refused rows are one byte over it, with
    // Content-Length 17 and a chunk of hex 11, which is 17 too.
    settings.maxBodyBytes = 16;
    const auto listener = open(settings);
    const std::string own = ownHost(*listener);
    // The port is the right one, so the refusal can only come from the host name.
    const std::string foreign =
        "Host: attacker.example:" + std::to_string(listener->port()) + "\r\n";
    const std::string session = "Cookie: session=ok\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string waits = "Expect: 100-continue\r\n";
    // Most refused rows announce a body and leave it unsent, so getting an answer at all shows
    // that the server did not wait for it. The chunked row over the limit has to send its chunk,
    // since its head names no size.
    struct Row {
        const char* label;
        std::string head;
        std::string body;       // sent with the head
        std::string afterGoOn;  // sent once 100 Continue has come
        const char* status;
        bool closed;
        const char* answer;  // the body of a 200
    };
    const std::vector<Row> rows = {
        {"a foreign Host", "POST /echo HTTP/1.1\r\n" + foreign + session + "Content-Length: 10\r\n",
         "", "", "403", true, ""},
        {"no session", "POST /echo HTTP/1.1\r\n" + own + "Content-Length: 10\r\n", "", "", "403",
         true, ""},
        {"a cross-origin request",
         "POST /echo HTTP/1.1\r\n" + own + session +
             "Origin: http://attacker.example\r\nContent-Length: 10\r\n",
         "", "", "403", true, ""},
        {"no handler for the path",
         "POST /nothing HTTP/1.1\r\n" + own + session + "Content-Length: 10\r\n", "", "", "404",
         true, ""},
        {"a chunked body refused", "POST /echo HTTP/1.1\r\n" + foreign + session + chunked, "", "",
         "403", true, ""},
        {"refused while the client waits for 100 Continue",
         "POST /echo HTTP/1.1\r\n" + foreign + session + waits + "Content-Length: 5\r\n", "", "",
         "403", true, ""},
        {"an accepted body", "POST /echo HTTP/1.1\r\n" + own + session + "Content-Length: 5\r\n",
         "hello", "", "200", false, "got hello"},
        {"an accepted chunked body", "POST /echo HTTP/1.1\r\n" + own + session + chunked,
         "5\r\nhello\r\n0\r\n\r\n", "", "200", false, "got hello"},
        {"an accepted body after 100 Continue",
         "POST /echo HTTP/1.1\r\n" + own + session + waits + "Content-Length: 5\r\n", "", "hello",
         "200", false, "got hello"},
        {"a length over the limit",
         "POST /echo HTTP/1.1\r\n" + own + session + "Content-Length: 17\r\n", "", "", "413", true,
         ""},
        {"a chunked body over the limit", "POST /echo HTTP/1.1\r\n" + own + session + chunked,
         "11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n", "", "413", true, ""},
    };
    for (const auto& row : rows) {
        // Each row compares with the count just before it, because the accepted rows add to the
        // same counter.
        const int handledBefore = handled;
        RawClient client(listener->port());
        // The rows' heads end after their last field; this extra CRLF is the blank line that
        // finishes them.
        client.send(row.head + "\r\n" + row.body);
        std::string head = client.head();
        // 100 Continue is a head of its own without a body. Only after it is the body sent, and
        // the final answer is then the next head on the connection. A refused row gets its 403
        // here instead, with no 100 before it.
        if (!row.afterGoOn.empty()) {
            EXPECT_EQ(head, "HTTP/1.1 100 Continue\r\n\r\n") << row.label;
            client.send(row.afterGoOn);
            head = client.head();
        }
        EXPECT_EQ(statusOf(head), row.status) << row.label << "\n" << head;
        const std::string body = client.body(lengthOf(head));
        // Wrapped in a string because comparing two const char pointers would compare addresses,
        // not text.
        if (std::string(row.status) == "200") {
            EXPECT_EQ(body, row.answer) << row.label;
            EXPECT_EQ(handled, handledBefore + 1) << row.label;
        } else {
            EXPECT_EQ(handled, handledBefore) << row.label << ": the handler never ran";
        }
        // A refusal that leaves a body unread has to end the connection, otherwise the late body
        // bytes would be taken for the next request. After a body read in full the connection can
        // stay.
        EXPECT_EQ(head.find("Connection: close") != std::string::npos, row.closed) << row.label;
        if (row.closed) {
            // Works only after the answer's head and body were taken, since closedByServer() wants
            // pending_ empty.
            EXPECT_TRUE(client.closedByServer()) << row.label;
        }
    }
    EXPECT_EQ(listener->expiredConnections(), 0u) << "each was answered at once";
}

// Requests sent at once, through links that decide on each head before its body is read, are
// answered in the order sent, and a refused one without a body keeps the connection.
TEST_F(RequestFlow, PipelinedRequestsAreAnsweredInOrder) {
    const auto listener = open(longTimeouts());
    const std::string own = ownHost(*listener);
    const std::string session = "Cookie: session=ok\r\n";
    RawClient client(listener->port());
    // All four requests go in one send, so the server has to find each end by itself: by
    // Content-Length, by the blank line of a GET, by the zero chunk, and by the blank line again.
    client.send("POST /echo HTTP/1.1\r\n" + own + session + "Content-Length: 5\r\n\r\nfirst" +
                "GET /nothing HTTP/1.1\r\n" + own + session + "\r\n" + "POST /echo HTTP/1.1\r\n" +
                own + session + "Transfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n" +
                "GET /echo HTTP/1.1\r\n" + own + session + "Connection: close\r\n\r\n");
    // An empty body text means "not compared", which is used for the 404 whose wording does not
    // matter here. The last GET has no body, hence the bare "got ".
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"200", "got first"}, {"404", ""}, {"200", "got second"}, {"200", "got "}};
    for (const auto& [status, body] : expected) {
        const std::string head = client.head();
        EXPECT_EQ(statusOf(head), status) << head;
        // The body is taken even when it is not compared, or its bytes would stand in front of the
        // next head.
        const std::string answer = client.body(lengthOf(head));
        if (*body != '\0') {
            EXPECT_EQ(answer, body);
        }
    }
    EXPECT_TRUE(client.closedByServer());
}

// A connection's requests share the server's buffers for their head, fields and body: each
// request reaches its handler as it was sent, with nothing of the one before on the same
// connection (fields, body, query, cookies), whether it follows a bigger request, a refusal
// that kept the connection, or comes pipelined behind them.
TEST_F(RequestFlow, EachRequestOfAConnectionArrivesWithNothingOfTheOneBefore) {
    // Puts all it received into the answer. Fields appear in the order sent and repeated ones
    // separately, so one string comparison finds a leftover, a lost field or a changed order.
    handle("/show", [](const HttpRequest& request, HttpResponse& response) {
        response.body =
            request.method + " " + request.path + " ?" + request.query + " [" + request.body + "]";
        for (const auto& [name, value] : request.headers) {
            response.body.append(" ").append(name).append("=").append(value);
        }
    });
    const auto endpoint = open(longTimeouts());
    const std::string own = ownHost(*endpoint);
    const std::string host = own.substr(6, own.size() - 8);
    // Long enough to make the first request far bigger than those after it, so old text left in a
    // reused buffer would show behind the shorter values.
    const std::string longValue(600, 'v');
    struct Step {
        std::string request;
        const char* status;
        std::string answer;  // the body of a 200
    };
    // Big and small requests alternate with refusals. The 400 and the 403 come from requests
    // without a body, so the connection may stay open and the step after each shows what the
    // refusal left behind.
    const std::vector<Step> steps = {
        {"POST /show/a%20b?x=1&y=" + longValue + " HTTP/1.1\r\n" + own +
             "Cookie: session=ok\r\nCookie: other=" + longValue + "\r\nX-Long: " + longValue +
             "\r\nX-More: 1\r\nContent-Length: 10\r\n\r\n0123456789",
         "200",
         "POST /show/a b ?x=1&y=" + longValue + " [0123456789] Host=" + host +
             " Cookie=session=ok Cookie=other=" + longValue + " X-Long=" + longValue +
             " X-More=1 Content-Length=10"},
        {"GET /show/b HTTP/1.1\r\n" + own + "Cookie: session=ok\r\n\r\n", "200",
         "GET /show/b ? [] Host=" + host + " Cookie=session=ok"},
        {"GET /show/../x?q=" + longValue + " HTTP/1.1\r\n" + own + "Cookie: session=ok\r\n\r\n",
         "400", ""},
        {"POST /show/c?z HTTP/1.1\r\n" + own +
             "Cookie: session=ok\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "200",
         "POST /show/c ?z [abc] Host=" + host + " Cookie=session=ok Transfer-Encoding=chunked"},
        {"GET /show/d HTTP/1.1\r\n" + own + "\r\n", "403", ""},
        {"GET /show/e HTTP/1.1\r\n" + own + "Cookie: session=ok\r\n\r\n", "200",
         "GET /show/e ? [] Host=" + host + " Cookie=session=ok"},
    };
    for (const bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one after another");
        RawClient client(endpoint->port());
        if (pipelined) {
            std::string all;
            for (const auto& step : steps) {
                all += step.request;
            }
            client.send(all);
        }
        for (const auto& step : steps) {
            if (!pipelined) {
                client.send(step.request);
            }
            const std::string head = client.head();
            // Stops at the first wrong status, because the answers after it would no longer match
            // their steps.
            ASSERT_EQ(statusOf(head), step.status) << step.request << "\n" << head;
            EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
            const std::string body = client.body(lengthOf(head));
            if (std::string(step.status) == "200") {
                EXPECT_EQ(body, step.answer);
            }
        }
    }
}

// Browsers and benchmarks keep a connection for many requests: by default it serves a thousand,
// the last answered with "Connection: close", before the server ends it.
TEST_F(RequestFlow, AKeptAliveConnectionServesAThousandRequestsByDefault) {
    const auto listener = open(longTimeouts());
    const std::string request =
        "GET /echo HTTP/1.1\r\n" + ownHost(*listener) + "Cookie: session=ok\r\n\r\n";
    RawClient client(listener->port());
    // The settings passed to open() change only time-outs, so this number has to agree with the
    // server's default limit. If that default changes, this constant has to follow.
    constexpr int kDefaultLimit = 1000;
    std::string burst;
    for (int i = 0; i < kDefaultLimit; ++i) {
        burst += request;
    }
    client.send(burst);
    for (int i = 1; i <= kDefaultLimit; ++i) {
        const std::string head = client.head();
        ASSERT_EQ(statusOf(head), "200") << "request " << i << ": " << head;
        EXPECT_EQ(head.find("Connection: close") != std::string::npos, i == kDefaultLimit)
            << "request " << i;
        // Discarding the body keeps the answers aligned: with "got " left in front of "HTTP/1.1
        // 200", statusOf() would read "1.1".
        client.body(lengthOf(head));
    }
    EXPECT_TRUE(client.closedByServer());
}

// Heads that announce a body that never comes, more of them than the handler pool has threads,
// each refused on its head: each is answered and closed without waiting for its body, and a
// normal request with a body is served meanwhile, long before the minute-long body time-out.
TEST_F(RequestFlow, SlowBodiesRefusedOnTheirHeadLetOthersThrough) {
    const auto listener = open(longTimeouts());
    const std::string own = ownHost(*listener);
    struct Kind {
        const char* label;
        std::string head;
        const char* status;
    };
    // One kind for each link that can refuse: the origin check, the session check and the dispatch
    // link.
    const std::vector<Kind> kinds = {
        {"a foreign Host",
         "POST /echo HTTP/1.1\r\nHost: attacker.example\r\nCookie: session=ok\r\n", "403"},
        {"no session", "POST /echo HTTP/1.1\r\n" + own, "403"},
        {"no handler", "POST /nothing HTTP/1.1\r\n" + own + "Cookie: session=ok\r\n", "404"},
    };
    // 72 connections over 3 kinds make 24 of each.
    const std::size_t connections = 72;
    // Guards the premise of the test: if the default pool grew beyond 72 threads, these
    // connections could no longer occupy all of it, and the number has to grow too.
    ASSERT_GE(connections, static_cast<std::size_t>(ServerSettings().maxThreads));
    // The clients are kept so that their ends stay open while the normal request runs; the server,
    // not the client, has to end them.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (std::size_t i = 0; i < connections; ++i) {
        const Kind& kind = kinds[i % kinds.size()];
        slow.push_back(std::make_unique<RawClient>(listener->port()));
        slow.back()->send(kind.head + "Content-Length: 1000\r\n\r\n");
        const std::string head = slow.back()->head();
        EXPECT_EQ(statusOf(head), kind.status) << kind.label << " " << i << "\n" << head;
        // Empties pending_, which closedByServer() needs further down.
        slow.back()->body(lengthOf(head));
    }

    RawClient normal(listener->port());
    normal.send("POST /echo HTTP/1.1\r\n" + own +
                "Cookie: session=ok\r\nContent-Length: 5\r\n\r\nhello");
    const std::string head = normal.head();
    EXPECT_EQ(statusOf(head), "200") << head;
    EXPECT_EQ(normal.body(lengthOf(head)), "got hello");

    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->closedByServer()) << kinds[i % kinds.size()].label << " " << i;
    }
    // The one run is the normal request's.
    EXPECT_EQ(handled, 1) << "no refused request reached the handler";
    EXPECT_EQ(listener->expiredConnections(), 0u);
}

// With one I/O thread, a handler blocked on its body's request does not delay a request with a
// body on another connection.
TEST_F(RequestFlow, ABlockedHandlerDoesNotDelayAnotherConnection) {
    Gate gate;
    // Tells the test that the handler is running. A promise can be set only once, so "/block" may
    // be requested once per test.
    std::promise<void> entered;
    handle("/block", [&](const HttpRequest& request, HttpResponse& response) {
        entered.set_value();
        gate.pass();
        response.body = "released " + request.body;
    });
    ServerSettings settings = longTimeouts();
    // Both connections share this one I/O thread. If the handler ran on it, the second request
    // could not even be read until the gate opened.
    settings.ioThreads = 1;
    const auto listener = open(settings);
    const HeaderList session = {{"Cookie", "session=ok"}};
    auto blocked = std::async(std::launch::async, [&] {
        return request(listener->port(), "POST", "/block", session, "first").body;
    });
    // Declared after the future, so it is destroyed first. The destructor of a std::async future
    // waits for its task, and that task waits for the gate: should the test leave early with the
    // gate closed, it would hang there.
    const OpenOnExit opens{gate};
    // Without this wait the second request might be served before the first one blocks, and the
    // test would show nothing.
    entered.get_future().wait();
    EXPECT_EQ(request(listener->port(), "POST", "/echo", session, "second").body, "got second");
    EXPECT_EQ(listener->threadsInUse(), 1) << "the blocked handler still runs";
    gate.open();
    // The answer carries the first body, so serving "second" meanwhile did not disturb the request
    // that was held.
    EXPECT_EQ(blocked.get(), "released first");
}

// A pool whose one thread is busy and whose queue holds nothing answers at once, without the
// chain, and serves again once the thread is free.
TEST_F(RequestFlow, AFullPoolAnswers503WithRetryAfter) {
    Gate gate;
    std::promise<void> entered;
    handle("/block", [&](const HttpRequest&, HttpResponse& response) {
        entered.set_value();
        gate.pass();
        response.body = "released";
    });
    ServerSettings settings = longTimeouts();
    // One thread and no queue: while "/block" holds the thread there is no room for another
    // request, so the outcome does not depend on timing.
    settings.maxThreads = 1;
    settings.minThreads = 1;
    settings.maxQueuedRequests = 0;
    const auto listener = open(settings);
    const HeaderList session = {{"Cookie", "session=ok"}};
    auto blocked = std::async(std::launch::async, [&] {
        return request(listener->port(), "GET", "/block", session).body;
    });
    const OpenOnExit opens{gate};
    entered.get_future().wait();
    // The word "marker" in each target lets the loop check that the 503's body does not repeat
    // what was asked.
    struct Row {
        const char* label;
        std::string request;
        bool closed;
    };
    const std::string own = ownHost(*listener);
    // The second row announces 9 bytes and sends none, so its connection has to be closed after
    // the answer; the first leaves nothing unread.
    const std::vector<Row> rows = {
        {"no body", "GET /echo?marker HTTP/1.1\r\n" + own + "Cookie: session=ok\r\n\r\n", false},
        {"a body not read",
         "POST /echo?marker HTTP/1.1\r\n" + own + "Cookie: session=ok\r\nContent-Length: 9\r\n\r\n",
         true},
    };
    for (const auto& row : rows) {
        RawClient client(listener->port());
        client.send(row.request);
        const std::string head = client.head();
        EXPECT_EQ(statusOf(head), "503") << row.label << "\n" << head;
        EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << row.label << head;
        EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << row.label;
        EXPECT_EQ(client.body(lengthOf(head)).find("marker"), std::string::npos) << row.label;
        if (row.closed) {
            EXPECT_TRUE(client.closedByServer()) << row.label;
        }
    }
    // Only "/echo" counts its runs, so the blocked handler does not show here.
    EXPECT_EQ(handled, 0);
    gate.open();
    EXPECT_EQ(blocked.get(), "released");
    EXPECT_EQ(request(listener->port(), "GET", "/echo", session).body, "got ");
}

}  // namespace
}  // namespace connector::http::server::test
