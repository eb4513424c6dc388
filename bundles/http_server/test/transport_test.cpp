// The connection's transport: which connections give way at the limit, what an idle connection
// holds, and files sent whole or cut off as they change.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include "HttpServerImpl.hpp"
#include "TestSupport.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "net/ConnectionLimit.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {
namespace {

// Steps, separated by spaces: "+a" a new connection a, "*a" a begins a request, "~a" a request of
// a was authenticated, "-a" a waits for its next request, "xa" a's answer closes it, "!a" a
// closes. Each "+" adds to the outcome: "a" taken, "a>b" taken in the place of b, "a0" refused.
// `unprovenMax` 0: as many as `max`.
std::string runLimit(std::size_t max, const std::string& steps, std::size_t unprovenMax = 0) {
    // Replays the steps against a real ConnectionLimit. `seats` finds a connection by its letter,
    // `names` leads from an evicted Seat back to its letter. Seats stay in the map after they are
    // refused or evicted, so later steps can still act on them.
    ConnectionLimit limit;
    std::map<std::string, std::unique_ptr<Seat>> seats;
    std::map<const Seat*, std::string> names;
    std::string outcome;
    // A step counter stands in for the clock. No two steps share a time, so which connection has
    // been idle longest is never a tie.
    std::uint64_t now = 0;
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
        const std::string who = step.substr(1);
        ++now;
        // For a letter not seen before this creates an empty entry, and `seat` is null until the
        // '+' case fills it. Every other step therefore needs an earlier '+' for its letter.
        Seat* seat = seats[who].get();
        switch (step[0]) {
            case '+': {
                seats[who] = std::make_unique<Seat>();
                seat = seats[who].get();
                names[seat] = who;
                // With a budget equal to the limit, unauthenticated connections reach the budget
                // no sooner than the limit itself, so rows without a budget test the limit alone.
                const auto admission =
                    limit.admit(*seat, max, unprovenMax == 0 ? max : unprovenMax, now);
                // The letter is written before the result is known and the suffix follows: "c"
                // becomes "c0" when refused, or "c>a" when a had to go.
                outcome += (outcome.empty() ? "" : " ") + who;
                if (!admission.taken) {
                    outcome += "0";
                    break;
                }
                if (admission.evicted != nullptr) {
                    outcome += ">" + names[admission.evicted];
                }
                break;
            }
            case '*':
                // stand() returns false for a seat that was already given up, which is how a
                // connection learns that it may not begin a request any more.
                if (!seat->stand(Standing::busy, now)) {
                    outcome += " (" + who + " gone)";
                }
                break;
            case '~':
                limit.prove(*seat);
                break;
            case '-':
                // Where a connection goes back to depends on an earlier '~': with it, the seat
                // waits as an authenticated one, without it the seat returns to the
                // unauthenticated.
                seat->stand(seat->proven() ? Standing::waiting : Standing::unproven, now);
                break;
            case 'x':
                seat->stand(Standing::closing, now);
                break;
            case '!':
                limit.leave(*seat);
                break;
        }
    }
    return outcome;
}

TEST(ConnectionLimit, TheConnectionIdleLongestGivesWayAndOnesBeingServedNever) {
    // Traced for "+a +b *a -a +c" with a limit of 2: b is idle since step 2, while a became idle
    // again at step 4, so c at step 5 takes the place of b although a is the older connection. A
    // limit of 0 behaves like 1: a is taken, then replaced by b.
    struct Row {
        const char* label;
        std::size_t max;
        std::string steps;
        std::string outcome;
    } rows[] = {
        {"below the limit all are taken", 3, "+a +b +c", "a b c"},
        {"the oldest idle one gives way first", 2, "+a +b +c +d", "a b c>a d>b"},
        {"one kept alive is idle anew, the newest", 2, "+a +b *a -a +c", "a b c>b"},
        {"one being served never gives way", 2, "+a +b *a +c +d", "a b c>b d>c"},
        {"none idle: the new one is refused", 2, "+a +b *a *b +c", "a b c0"},
        {"one that closed makes room", 2, "+a +b *a *b !a +c", "a b c"},
        {"one given up cannot begin a request", 1, "+a +b *a", "a b>a (a gone)"},
        {"a limit of 0 holds one", 0, "+a +b", "a b>a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runLimit(row.max, row.steps), row.outcome) << row.label;
    }
}

// Who gives way goes by what a connection does: closing first, then the unauthenticated, then
// authenticated ones waiting between requests; unauthenticated ones have a budget of their own.
TEST(ConnectionLimit, UnauthenticatedAndClosingConnectionsGiveWayBeforeAuthenticatedOnes) {
    // Traced for "+a *a ~a -a +b +c +d" with limit 3 and budget 2: a is authenticated and idle
    // since step 4, b and c fill the budget at steps 5 and 6. At step 7 d would be a third
    // unauthenticated one, so b goes and not a, even though a has been idle longer.
    struct Row {
        const char* label;
        std::size_t max;
        std::size_t unprovenMax;
        std::string steps;
        std::string outcome;
    } rows[] = {
        {"one whose answer closes it goes before an older unauthenticated one", 2, 2,
         "+a +b *b xb +c", "a b c>b"},
        {"a closing one goes even when it is authenticated", 2, 2, "+a +b *b ~b xb +c", "a b c>b"},
        {"an unauthenticated one goes before an authenticated one idle longer", 2, 2,
         "+a *a ~a -a +b +c", "a b c>b"},
        {"among authenticated ones the one waiting longest goes", 2, 2,
         "+a *a ~a -a +b *b ~b -b +c", "a b c>a"},
        {"one being served never goes, authenticated or not", 2, 2, "+a *a ~a +b *b +c", "a b c0"},
        {"at the budget an unauthenticated one gives way, not an authenticated one", 3, 2,
         "+a *a ~a -a +b +c +d", "a b c d>b"},
        {"at the budget with none that may give way the new one is refused", 3, 2,
         "+a *a ~a -a +b *b +c *c +d", "a b c d0"},
        {"below the budget at the limit an authenticated idle one may go", 3, 2,
         "+a *a ~a -a +b *b ~b +c *c +d", "a b c d>a"},
        {"an authenticated one leaving frees its place, not the budget", 3, 2,
         "+a *a ~a +b +c !a +d", "a b c d>b"},
        {"a fresh connection goes after older unauthenticated ones", 3, 3, "+a +b +c -a +d",
         "a b c d>b"},
    };
    for (const auto& row : rows) {
        // Both numbers are passed, since these rows depend on whether the budget or the limit is
        // reached first. In "+a *a ~a +b +c !a +d" the place of a is free again, yet b and c still
        // fill the budget of 2, so d replaces b.
        EXPECT_EQ(runLimit(row.max, row.steps, row.unprovenMax), row.outcome) << row.label;
    }
}

TEST(ConnectionLimit, TheLimitComesFromTheEnvironmentAndBadValuesAreNamed) {
    {
        // Each guard has a block of its own, so it ends before the next one touches the same
        // variable. The expected value comes from a default ServerSettings, so a change of the
        // default needs no change here.
        connector::testing::EnvGuard guard(kMaxConnectionsVariable, std::nullopt);
        EXPECT_EQ(settingsFromEnvironment().maxConnections, ServerSettings().maxConnections);
    }
    {
        connector::testing::EnvGuard guard(kMaxConnectionsVariable, "64");
        EXPECT_EQ(settingsFromEnvironment().maxConnections, 64u);
    }
    // Each value fails in its own way: below the range, negative, above the range, too large for
    // 64 bits, followed by text, and preceded by a space that many number parsers would skip.
    for (const char* bad : {"0", "-3", "1000001", "99999999999999999999", "64k", " 64"}) {
        connector::testing::EnvGuard guard(kMaxConnectionsVariable, std::string(bad));
        try {
            settingsFromEnvironment();
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining values are still tried.
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(kMaxConnectionsVariable), std::string::npos);
            // The value is looked for within its quotes, which makes the space of ' 64' part of
            // the match.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos)
                << e.what();
        }
    }
}

// The I/O threads are read as the limit is, bounded by the cores and by 8.
TEST(ConnectionLimit, TheIoThreadsComeFromTheEnvironmentUpToTheCoresAndEight) {
    struct Row {
        const char* label;
        std::optional<std::string> text;
        // Handed to settingsFromEnvironment in place of the machine's own count, so the rows give
        // the same result everywhere. The upper bound is the smaller of cores and 8, but at least
        // 1: 15 cores give 8, 2 give 2, and 0 gives 1.
        unsigned cores;
        int expected;       // the setting read; -1: refused
        const char* named;  // the bound, in the refusal
    } rows[] = {
        {"unset keeps the default", std::nullopt, 15, ServerSettings().ioThreads, ""},
        {"empty keeps the default", std::string(""), 15, ServerSettings().ioThreads, ""},
        {"one", std::string("1"), 15, 1, ""},
        {"eight on many cores", std::string("8"), 15, 8, ""},
        {"nine on many cores", std::string("9"), 15, -1, "from 1 to 8"},
        {"all of few cores", std::string("2"), 2, 2, ""},
        {"more than the cores", std::string("3"), 2, -1, "from 1 to 2"},
        {"no cores known counts as one", std::string("2"), 0, -1, "from 1 to 1"},
        {"zero", std::string("0"), 15, -1, "from 1 to 8"},
        {"negative", std::string("-4"), 15, -1, "from 1 to 8"},
        {"not a number", std::string("four"), 15, -1, "from 1 to 8"},
        {"trailing text", std::string("4x"), 15, -1, "from 1 to 8"},
        {"far too large", std::string("99999999999999999999"), 15, -1, "from 1 to 8"},
    };
    for (const auto& row : rows) {
        connector::testing::EnvGuard guard(kIoThreadsVariable, row.text);
        try {
            // A value taken where a refusal was expected is compared with -1 and fails here, so no
            // separate check for a missing exception is needed.
            EXPECT_EQ(settingsFromEnvironment(row.cores).ioThreads, row.expected) << row.label;
        } catch (const std::invalid_argument& e) {
            // The mirror case: a refusal where a value was expected fails with the label and the
            // message, and the loop goes on.
            EXPECT_EQ(row.expected, -1) << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(kIoThreadsVariable), std::string::npos)
                << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + *row.text + "'"), std::string::npos)
                << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos)
                << row.label << ": " << e.what();
        }
    }
    HttpServerImpl server{std::make_shared<MapFilterSource>()};
    ServerSettings tooMany = server.settings();
    // One above this machine's bound is the smallest number that must be refused, whatever the
    // number of cores.
    tooMany.ioThreads = maxIoThreads() + 1;
    try {
        server.setSettings(tooMany);
        ADD_FAILURE() << "more I/O threads than the bound were taken";
    } catch (const std::invalid_argument& e) {
        // A setting made in code has no environment variable to name, so the message is expected
        // to carry the field, the value and the bound.
        EXPECT_NE(std::string(e.what()).find("ioThreads " + std::to_string(tooMany.ioThreads)),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(maxIoThreads())), std::string::npos)
            << e.what();
    }
    // The server was never given other settings, so it must still have the default; a refused call
    // may not leave part of its settings behind.
    EXPECT_EQ(server.settings().ioThreads, ServerSettings().ioThreads);
}

// The budget of unauthenticated connections is read as the limit is, and must stay below it.
TEST(ConnectionLimit, TheBudgetWithoutASessionComesFromTheEnvironmentBelowTheLimit) {
    struct Row {
        const char* label;
        std::optional<std::string> limit;
        std::optional<std::string> budget;
        // 0 can stand for a refusal because a budget in effect is at least 1. Three quarters are
        // rounded down: 40 gives 30, and 2 gives 1.5 and so 1. For a limit of 1 the result would
        // be 0 and is raised to 1, the one case here where budget and limit are equal.
        std::size_t expected;  // the budget in effect; 0: refused
        const char* named;     // in the refusal
    } rows[] = {
        {"unset: three quarters of the default limit", std::nullopt, std::nullopt, 7500, ""},
        {"unset: three quarters of a limit set", std::string("40"), std::nullopt, 30, ""},
        {"a small limit keeps one place for sessions", std::string("2"), std::nullopt, 1, ""},
        {"a limit of one holds one", std::string("1"), std::nullopt, 1, ""},
        {"set below the limit", std::string("40"), std::string("39"), 39, ""},
        {"equal to the limit", std::string("40"), std::string("40"), 0, "below"},
        {"above the default limit", std::nullopt, std::string("10001"), 0, "below"},
        {"not a number", std::nullopt, std::string("many"), 0, "'many'"},
        {"zero", std::nullopt, std::string("0"), 0, "'0'"},
    };
    for (const auto& row : rows) {
        // Both variables are set or cleared for every row, so a value in the environment of the
        // test run cannot change what an "unset" row sees.
        connector::testing::EnvGuard limit(kMaxConnectionsVariable, row.limit);
        connector::testing::EnvGuard budget(kMaxUnauthenticatedConnectionsVariable, row.budget);
        try {
            const ServerSettings settings = settingsFromEnvironment();
            // The budget is worked out from the settings instead of read from the field, since an
            // unset budget depends on the limit.
            EXPECT_EQ(unauthenticatedBudget(settings), row.expected) << row.label;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(row.expected, 0u) << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(kMaxUnauthenticatedConnectionsVariable),
                      std::string::npos)
                << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos)
                << row.label << ": " << e.what();
        }
    }
    HttpServerImpl server{std::make_shared<MapFilterSource>()};
    const ServerSettings before = server.settings();
    ServerSettings tooMany = before;
    // Equal to the limit is the first value that is no longer below it, so this tests the edge of
    // the rule.
    tooMany.maxUnauthenticatedConnections = before.maxConnections;
    try {
        server.setSettings(tooMany);
        ADD_FAILURE() << "a budget as large as the limit was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("maxUnauthenticatedConnections"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(server.settings().maxUnauthenticatedConnections,
              before.maxUnauthenticatedConnections);
}

// ConnectionLimit itself treats 0 as 1, as runLimit shows, but the server refuses 0 as a setting,
// and setSettings must then leave the old limit in force.
TEST(ConnectionLimit, ALimitOfNoConnectionsIsRefusedAndNamed) {
    HttpServerImpl server{std::make_shared<MapFilterSource>()};
    const ServerSettings before = server.settings();
    ServerSettings none = before;
    none.maxConnections = 0;
    try {
        server.setSettings(none);
        ADD_FAILURE() << "a limit of 0 was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("maxConnections"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.settings().maxConnections, before.maxConnections);
}

class Transport : public ::testing::Test {
  protected:
    // Writing to a socket that the peer has closed raises SIGPIPE, which by default ends the whole
    // process. Ignored, the write merely fails with an error. The setting is process-wide, so once
    // for the suite is enough.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        // Process id and test name together keep test processes that run side by side out of each
        // other's folders.
        directory = std::filesystem::path(::testing::TempDir()) /
                    ("transport-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override {
        std::error_code ignored;
        // With an error code, remove_all reports a failure instead of throwing, so an incomplete
        // clean-up does not fail the test.
        std::filesystem::remove_all(directory, ignored);
    }

    // A listener whose every answer is `answer(request)`.
    std::unique_ptr<ProfileListener> open(const ServerSettings& settings,
                                          std::function<void(HttpRequest&, HttpResponse&)> answer) {
        // Answers often capture locals of the test by reference. Such locals must be declared
        // before the listener, so that they are destroyed after it and no request can reach a dead
        // one.
        return std::make_unique<ProfileListener>(answeringConfig("transport"), settings,
                                                 answeringLinks(std::move(answer)));
    }

    // A file of `size` bytes that are not all alike, so that a byte out of place shows.
    std::string writeFile(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The pattern of i * 7 repeats every 26 bytes, and i / 4093 shifts it by one letter
            // per block, so a misplaced block shows as well. Byte 0 is 'a' and byte 1 is 'h'; byte
            // 4093 gives 28651 + 1 = 28652, a multiple of 26, so 'a' where the plain pattern would
            // have 'z'.
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        }
        const auto path = directory / name;
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path directory;
};

// A connection that begun a request keeps its place at the limit; with none idle, a new one is
// closed at once, and the one being served still gets its answer.
TEST_F(Transport, AtTheLimitWithNoneIdleTheNewConnectionIsClosed) {
    // `entered` tells the test that the answer is being made, and `release` lets that answer
    // finish. Between the two, the only place is known to be taken by a busy connection.
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ServerSettings settings;
    settings.maxConnections = 1;
    const auto listener = open(settings, [&](HttpRequest& request, HttpResponse& response) {
        // A promise can be set just once, so this answer may run for one request only. The second
        // connection sends none.
        entered.set_value();
        released.wait();
        response.body = "served " + request.path;
    });
    // Needs a thread of its own, because the request blocks until the answer is released further
    // down.
    auto served = std::async(std::launch::async,
                             [&] { return request(listener->port(), "GET", "/held").body; });
    // Sets the promise when the block is left, also by an exception. Otherwise the answer would
    // wait for good, and so would the destructor of the future from std::async, which blocks until
    // its task is done.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    };
    {
        const Release guard{release};
        // Without this wait the first connection might not have begun its request yet, and an idle
        // one could be evicted instead of the new one being refused.
        entered.get_future().wait();
        Poco::Net::StreamSocket refused(Poco::Net::SocketAddress("127.0.0.1", listener->port()));
        refused.setReceiveTimeout(Poco::Timespan(60, 0));
        char byte = 0;
        // Starts at 1 so that only a real end of the connection gives 0. A reset is counted as
        // closed too, while a time-out is not caught and fails the test.
        int n = 1;
        try {
            n = refused.receiveBytes(&byte, 1);
        } catch (const Poco::Net::ConnectionResetException&) {
            n = 0;
        }
        EXPECT_EQ(n, 0) << "the connection beyond the limit was not closed";
        // No eviction was counted, so the new connection was turned away and did not take the
        // place of another.
        EXPECT_EQ(listener->evictedConnections(), 0u);
    }
    EXPECT_EQ(served.get(), "served /held");
}

// Kept-alive connections between requests hold none of the bytes they were sent.
TEST_F(Transport, IdleConnectionsHoldNoReadBuffer) {
    const auto listener = open(ServerSettings(), [](HttpRequest& request, HttpResponse& response) {
        response.body = "served " + request.body;
    });
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(
            std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", listener->port()));
        sessions.back()->setKeepAlive(true);
        Poco::Net::HTTPRequest post("POST", "/", Poco::Net::HTTPMessage::HTTP_1_1);
        post.setKeepAlive(true);
        // Matches the five characters of "bytes" sent below; with a larger number the server would
        // go on waiting for the rest of the body.
        post.setContentLength(5);
        sessions.back()->sendRequest(post) << "bytes";
        Poco::Net::HTTPResponse response;
        std::string body;
        // Reading the answer to its end completes the exchange, which leaves the connection idle
        // but open.
        Poco::StreamCopier::copyToString(sessions.back()->receiveResponse(response), body);
        ASSERT_EQ(body, "served bytes");
    }
    // Checked first, because zero buffers would prove nothing if the server had already closed the
    // connections.
    EXPECT_EQ(listener->connectionCount(), sessions.size());
    EXPECT_EQ(listener->readBuffersHeld(), 0u);
}

// Reads a response head from `socket`; what came after it is left in `rest`.
std::string readHead(Poco::Net::StreamSocket& socket, std::string& rest) {
    std::string data;
    char buffer[4096];
    std::size_t end = std::string::npos;
    // Searches all the data again after each read, so an end of the head that is split between two
    // reads is still found.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) {
            // The connection ended before the head did: the caller gets what arrived, and `rest`
            // stays as it was.
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // The 4 skips the blank line that ends the head. For "HTTP/1.1 200 OK\r\n\r\nab", `end` is 15,
    // the head is the first 19 bytes and `rest` is "ab".
    rest = data.substr(end + 4);
    return data.substr(0, end + 4);
}

// Everything until the server closes the connection.
void readToEnd(Poco::Net::StreamSocket& socket, std::string& into) {
    char buffer[65536];
    int n = 0;
    // Appends to `into`, so it continues a body whose start readHead left there. A reset counts as
    // the end like a normal close. A receive time-out is not caught, so a server that stalls fails
    // the test instead of hanging it.
    try {
        while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const Poco::Net::ConnectionResetException&) {
    }
}

// A client whose small receive buffer makes the server wait for it again and again.
Poco::Net::StreamSocket slowReader(std::uint16_t port) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // Set before connecting, because TCP settles the window scaling during its handshake; a small
    // buffer set later might not hold the server back in the same way.
    socket.setReceiveBufferSize(16 * 1024);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    return socket;
}

// Far larger than the sockets' buffers, so the server waits for the client again and again.
constexpr std::size_t largeFile = 16u << 20;

TEST_F(Transport, AFileLargerThanTheSocketBuffersArrivesWhole) {
    const std::string path = writeFile("large.bin", largeFile);
    const auto listener =
        open(ServerSettings(), [&](HttpRequest&, HttpResponse& response) { response.file = path; });
    Poco::Net::StreamSocket socket = slowReader(listener->port());
    // "Connection: close" makes the server end the connection after the answer, which is what
    // readToEnd waits for.
    const std::string get =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) +
        "\r\nConnection: close\r\n\r\n";
    socket.sendBytes(get.data(), static_cast<int>(get.size()));
    std::string body;
    const std::string head = readHead(socket, body);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(largeFile)), std::string::npos) << head;
    readToEnd(socket, body);
    EXPECT_EQ(body.size(), largeFile);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings on a failure.
    EXPECT_TRUE(body == readFile(path)) << "the body differs from the file";
}

// A file cut short while it is sent ends the connection: the client sees fewer bytes than
// announced and the close, never a wait or bytes of the next response in their place.
TEST_F(Transport, AFileThatShrinksWhileSentEndsTheConnection) {
    const std::string path = writeFile("shrinking.bin", largeFile);
    const auto listener =
        open(ServerSettings(), [&](HttpRequest&, HttpResponse& response) { response.file = path; });
    Poco::Net::StreamSocket socket = slowReader(listener->port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    // Two requests are sent at once, so a second answer would be due right after the first. If the
    // server went on after the cut, its head would land inside the first body, where the last
    // check looks for it.
    const std::string twice =
        "GET / HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n" + host + "\r\n";
    socket.sendBytes(twice.data(), static_cast<int>(twice.size()));
    std::string body;
    // Once the head has arrived, the full size has been announced, so the file shrinks in the
    // middle of the answer and not before it.
    readHead(socket, body);
    // The sockets cannot hold the file, so most of it is still to be sent.
    std::filesystem::resize_file(path, 1024);
    // Neither request asks for a close, so this returns only if the server ends the connection by
    // itself.
    readToEnd(socket, body);
    EXPECT_LT(body.size(), largeFile);
    // writeFile produces lower-case letters only, so "HTTP/1.1" cannot come from the file.
    EXPECT_EQ(body.find("HTTP/1.1"), std::string::npos) << "the next response took its place";
}

// A file that grows while it is sent still gets exactly the size announced, so the next
// response on the connection follows it untouched.
TEST_F(Transport, AFileThatGrowsWhileSentKeepsTheAnnouncedSize) {
    const std::string path = writeFile("growing.bin", largeFile);
    const auto listener = open(ServerSettings(), [&](HttpRequest& request, HttpResponse& response) {
        if (request.path == "/next") {
            response.body = "the next response";
        } else {
            response.file = path;
        }
    });
    Poco::Net::StreamSocket socket = slowReader(listener->port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n";
    const std::string twice = "GET / HTTP/1.1\r\n" + host + "\r\nGET /next HTTP/1.1\r\n" + host +
                              "Connection: close\r\n\r\n";
    socket.sendBytes(twice.data(), static_cast<int>(twice.size()));
    std::string rest;
    const std::string head = readHead(socket, rest);
    ASSERT_NE(head.find("Content-Length: " + std::to_string(largeFile)), std::string::npos) << head;
    // Read before the append below, so it holds exactly the bytes that were announced.
    const std::string original = readFile(path);
    // The added '!' does not occur in the pattern. If any of it were sent, it would stand where
    // the next response has to begin and push that response out of place.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, '!');
    readToEnd(socket, rest);
    // Ends the test if the first body is incomplete, because substr below throws when its start
    // lies beyond the end.
    ASSERT_GE(rest.size(), largeFile);
    EXPECT_TRUE(rest.compare(0, largeFile, original) == 0) << "the first body differs";
    const std::string next = rest.substr(largeFile);
    // rfind with position 0 can match only at the very start, so this asks whether the second
    // response begins right after the announced bytes.
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 64);
    const std::string tail = "\r\n\r\nthe next response";
    // Asks whether `next` ends with `tail`, which has 21 characters: in a response of 121 bytes it
    // must be found at 100. std::min keeps the unsigned subtraction from wrapping when `next` is
    // shorter; that gives 0 against npos, so the check fails as it must.
    EXPECT_EQ(next.size() - std::min(next.size(), tail.size()), next.rfind(tail)) << next;
}

}  // namespace
}  // namespace connector::http::server::test
