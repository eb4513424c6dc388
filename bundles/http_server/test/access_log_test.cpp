// The access log's records and the diagnostics counters, over a listener on 127.0.0.1 whose
// chain has a link that refuses, a link that chooses handlers or refuses, and handlers.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>

#include "HttpServerImpl.hpp"
#include "TestSupport.hpp"
#include "common/AccessLog.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/LogCapture.hpp"

namespace connector::http::server::test {
namespace {

using connector::testing::LogCapture;

// Each row is formatted on its own and compared as a whole line. The target is cut at the first
// '?', ';' or '#', so "/a/?nonce=Secret1&x=2" leaves "/a/". In what remains, bytes that could
// break the line become percent codes: a space gives %20, CR LF gives %0D%0A. The percent sign
// itself becomes %25, so a literal "%0A" sent by a client can't be taken for an escaped newline.
// An empty link reads "(server)", and an empty method or target reads "-".
TEST(AccessRecordText, HoldsNoQueryNorPathParameterAndEscapesWhatCouldForgeARecord) {
    struct Row {
        const char* label;
        AccessRecord record;
        const char* expected;
    };
    // Size and duration are the same for each row, which is why every expected line holds "12B
    // 34us"; only method, target, status and link vary.
    const auto record = [](const char* method, const char* target, int status, const char* link) {
        AccessRecord r;
        r.profile = "p";
        r.method = method;
        r.target = target;
        r.status = status;
        r.bytes = 12;
        r.duration = std::chrono::microseconds(34);
        r.link = link;
        return r;
    };
    const std::vector<Row> rows = {
        {"a plain request", record("GET", "/a/b.css", 200, "router"),
         "p GET /a/b.css 200 12B 34us link=router"},
        {"a query", record("GET", "/a/?nonce=Secret1&x=2", 303, "nonce"),
         "p GET /a/ 303 12B 34us link=nonce"},
        {"a path parameter", record("GET", "/a;nonce=Secret2", 403, "nonce"),
         "p GET /a 403 12B 34us link=nonce"},
        {"a fragment", record("GET", "/a#Secret3", 200, "router"),
         "p GET /a 200 12B 34us link=router"},
        {"bytes that would end or split the record",
         record("GET", "/a b\r\nforged 200\"%\x7f\xc3\xa9", 404, ""),
         "p GET /a%20b%0D%0Aforged%20200%22%25%7F%C3%A9 404 12B 34us link=(server)"},
        {"refused before its head was read", record("", "", 400, ""),
         "p - - 400 12B 34us link=(server)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(formatAccessRecord(row.record), row.expected);
    }
}

// A row ends in one of two ways: the settings are returned and their flag is compared, or
// std::invalid_argument is thrown and its text is examined. Unset and empty both mean off, while
// the accepted words are matched exactly, so "TRUE" is refused although "true" is not.
TEST(AccessLogSetting, ComesFromTheEnvironmentAndABadValueIsNamed) {
    struct Row {
        const char* label;
        std::optional<std::string> value;
        bool on;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"unset", std::nullopt, false, false},
        {"empty", std::string(), false, false},
        {"true", std::string("true"), true, false},
        {"false", std::string("false"), false, false},
        {"another word", std::string("yes"), false, true},
        {"another case", std::string("TRUE"), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A named object, so it lives to the end of this pass; an unnamed temporary would be
        // destroyed before the settings are read.
        const connector::testing::EnvGuard guard(kAccessLogVariable, row.value);
        try {
            EXPECT_EQ(settingsFromEnvironment().accessLog, row.on);
            // Reached only when nothing was thrown, so a row that should have been refused fails
            // here.
            EXPECT_FALSE(row.refused) << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(row.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find(kAccessLogVariable), std::string::npos);
            // The message must quote the value as it was given, for example 'yes' in single
            // quotes, besides naming the variable.
            EXPECT_NE(std::string(e.what()).find("'" + *row.value + "'"), std::string::npos);
        }
    }
}

// "gate" refuses /private; "route" chooses a handler for /api/ (which fails for /api/fail) and
// refuses every other path with 404.
class Route : public RequestFilter, public HandlerSelector {
  public:
    // Sets no answer of its own: the 404 and the handler's answers that the tests expect from this
    // link all come from select.
    FilterResult filter(HttpRequest&, HttpResponse&) override { return FilterResult::respond; }
    // A null result means that the link itself has answered, so the 404 counts as its refusal.
    // With a handler returned, the answer is the handler's, and even a 500 is not counted against
    // the link.
    std::shared_ptr<RequestHandler> select(HttpRequest& request, HttpResponse& response) override {
        // A match at position 0 only, so this tests for a prefix: "/api/x" passes, while "/api"
        // without the last slash gets the 404.
        if (request.path.rfind("/api/", 0) != 0) {
            setTextResponse(response, 404, "Not found");
            return nullptr;
        }
        // The lambda captures nothing, so the handler doesn't depend on this link or on the
        // request it was chosen for.
        return std::make_shared<FunctionHandler>([](const HttpRequest& r, HttpResponse& answer) {
            if (r.path == "/api/fail") {
                setTextResponse(answer, 500, "Internal server error");
                return;
            }
            answer.body = "hello";
        });
    }
};

// The listener is a local of each test and the capture is a member, so the listener is gone before
// the capture that receives its records.
class AccessLog : public ::testing::Test {
  protected:
    std::unique_ptr<ProfileListener> open(bool accessLog) {
        auto filters = std::make_shared<MapFilterSource>();
        // The path is compared without its query: "/private?k=v" is refused just like "/private".
        filters->filters["gate"] =
            std::make_shared<FunctionFilter>([](HttpRequest& request, HttpResponse& response) {
                if (request.path != "/private") {
                    return FilterResult::proceed;
                }
                setTextResponse(response, 403, "Forbidden");
                return FilterResult::respond;
            });
        filters->filters["route"] = std::make_shared<Route>();
        // No port is set here; tests ask the started listener for the one it has.
        ListenerConfig config;
        config.profile = "acc";
        // The order decides who refuses: "/private" gets 403 from the gate, but would get 404 from
        // the route if that came first.
        config.chain = {"gate", "route"};
        config.address = "127.0.0.1";
        ServerSettings settings;
        settings.accessLog = accessLog;
        return std::make_unique<ProfileListener>(config, settings, filters);
    }

    std::vector<std::string> records() const { return logs.messages(kAccessLogChannel); }

    LogCapture logs;
};

TEST_F(AccessLog, EachAnswerIsOneRecordAndCountedByClassAndRefusingLink) {
    const auto listener = open(true);
    const std::uint16_t port = listener->port();
    EXPECT_EQ(request(port, "GET", "/api/x?token=Secret4").status, 200);
    EXPECT_EQ(request(port, "GET", "/api/x").status, 200);
    EXPECT_EQ(request(port, "GET", "/private?k=v").status, 403);
    EXPECT_EQ(request(port, "GET", "/elsewhere").status, 404);
    EXPECT_EQ(request(port, "GET", "/api/fail").status, 500);
    EXPECT_NE(exchangeUntilClosed(port, "NOT A REQUEST\r\n\r\n").find(" 400 "), std::string::npos);
    // A client can have its answer before the record is written, so the test waits for all six
    // before it reads them. The exact size check below then catches a surplus record.
    ASSERT_TRUE(logs.waitFor(kAccessLogChannel, 6));

    struct Row {
        const char* label;
        // Size and duration differ from run to run, so only the text before them and the link at
        // the end are compared.
        const char* start;  // the record up to its size
        const char* link;
    };
    const std::vector<Row> rows = {
        {"an answer of the handler a link chose", "acc GET /api/x 200 ", "link=route"},
        {"the same without a query", "acc GET /api/x 200 ", "link=route"},
        {"a link that refused", "acc GET /private 403 ", "link=gate"},
        {"the choosing link refusing", "acc GET /elsewhere 404 ", "link=route"},
        {"a handler that failed", "acc GET /api/fail 500 ", "link=route"},
        {"the server refusing a malformed head", "acc - - 400 ", "link=(server)"},
    };
    const auto written = records();
    ASSERT_EQ(written.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(written[i].rfind(rows[i].start, 0), 0u) << written[i];
        // Compares the tail: for "link=route" these are the last 10 characters.
        EXPECT_EQ(written[i].substr(written[i].size() - std::string(rows[i].link).size()),
                  rows[i].link)
            << written[i];
        EXPECT_EQ(written[i].find("Secret"), std::string::npos) << written[i];
    }

    ProfileDiagnostics counts;
    listener->addDiagnostics(counts);
    // The six requests split into two 200s, three client errors (403, 404 and 400) and one 500.
    EXPECT_EQ(counts.answered.success, 2u);
    EXPECT_EQ(counts.answered.clientError, 3u);
    EXPECT_EQ(counts.answered.serverError, 1u);
    // The counts are expected to be zero, and one sum checks both.
    EXPECT_EQ(counts.answered.informational + counts.answered.redirection, 0u);
    // The handler's 500 is no link's refusal.
    const std::map<std::string, std::uint64_t> refusals = {
        {"gate", 1}, {"route", 1}, {kServerRefusal, 1}};
    // The whole map is compared, so an entry for a link that refused nothing would fail too.
    EXPECT_EQ(counts.refusalsByLink, refusals);
    EXPECT_EQ(counts.handlerQueued, 0u);
    EXPECT_EQ(counts.handlerQueueCap, 64u);
}

TEST_F(AccessLog, OffItWritesNothingAndStillCounts) {
    const auto listener = open(false);
    // One connection: the second request is read only once the first one's answer was
    // accounted for.
    Poco::Net::HTTPClientSession session("127.0.0.1", listener->port());
    for (const char* target : {"/private", "/api/x"}) {
        Poco::Net::HTTPRequest get("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(get);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    }
    ProfileDiagnostics counts;
    listener->addDiagnostics(counts);
    // The request for "/api/x" was served, so it leaves no entry beside the gate's.
    EXPECT_EQ(counts.refusalsByLink, (std::map<std::string, std::uint64_t>{{"gate", 1}}));
    // Only the first answer's class is checked; nothing here waits until the second one has been
    // counted.
    EXPECT_EQ(counts.answered.clientError, 1u);
    EXPECT_EQ(counts.connections, 1u);
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace connector::http::server::test
