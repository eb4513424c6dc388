// The chain runner and the server's own links, without a socket.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <cppmicroservices/ServiceEvent.h>

#include "TestSupport.hpp"
#include "chain/ChainRunner.hpp"
#include "chain/Filters.hpp"
#include "chain/RegisteredLinksAndHandlers.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace connector::http::server::test {
namespace {

// Drives the chain runner and the server's links directly, handing them hand-built requests and
// checking the response, the changed request and a log of calls. For the runner, links sit by name
// in a filter source and a chain is a list of those names; single links are called on their own.
// The HandlerLinks fixture adds a service framework, because the dispatch link finds its handlers
// among registered services. Table tests stream a row's label or path into the failure message.
// The link built here keeps a reference to the caller's log, so the log has to outlive it.
std::shared_ptr<RequestFilter> recording(std::vector<std::string>& log, const std::string& name,
                                         FilterResult result) {
    return std::make_shared<FunctionFilter>(
        [&log, name, result](HttpRequest& request, HttpResponse& response) {
            // The name is logged before the result is considered, so a link that proceeds leaves a
            // trace just like one that responds.
            log.push_back(name);
            // Each run extends the path, which makes the order visible in the request itself:
            // starting from an empty path, links a and b leave "/a" and then "/a/b".
            request.path += "/" + name;
            // A link that proceeds leaves the response alone, so a status of 201 can come only
            // from a recording link that responded.
            if (result == FilterResult::respond) {
                response.status = 201;
                response.body = request.path;
            }
            return result;
        });
}

TEST(Chain, RunsLinksInOrderUntilOneResponds) {
    std::vector<std::string> log;
    MapFilterSource source;
    source.filters["a"] = recording(log, "a", FilterResult::proceed);
    source.filters["b"] = recording(log, "b", FilterResult::respond);
    // This link would answer too, so its absence from the log shows that the runner stopped at b
    // and did not merely keep the first answer.
    source.filters["c"] = recording(log, "c", FilterResult::respond);
    HttpRequest request;
    // Starting empty means the body holds nothing but what the links appended.
    request.path = "";
    const HttpResponse response = runChain(request, {"a", "b", "c"}, source);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "/a/b") << "each link sees the request as the one before left it";
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

// Whatever goes wrong in a chain has to end in an error status: 503 for a link that cannot be
// found, 500 for one that throws, 404 when the chain runs out without an answer.
TEST(Chain, FailsClosed) {
    struct Row {
        const char* label;
        std::vector<std::string> chain;
        int status;
    };
    std::vector<std::string> log;
    MapFilterSource source;
    source.filters["pass"] = recording(log, "pass", FilterResult::proceed);
    // Placed last in the failing rows. If the runner skipped the broken link and went on, this one
    // would turn the expected error into a 201.
    source.filters["answer"] = recording(log, "answer", FilterResult::respond);
    source.filters["throws"] = std::make_shared<FunctionFilter>(
        [](HttpRequest&, HttpResponse&) -> FilterResult { throw std::runtime_error("broken"); });
    // Throws an int, which a handler for std::exception alone would not catch; the runner still
    // has to turn it into a 500.
    source.filters["throwsOther"] = std::make_shared<FunctionFilter>(
        [](HttpRequest&, HttpResponse&) -> FilterResult { throw 42; });
    // In the first row "pass" proceeds, "gone" is not in the source, and the result is 503
    // although "answer" stands right behind it. In the fourth row both links proceed and nobody
    // answers, which gives 404, the same as for an empty chain.
    const std::vector<Row> rows = {
        {"a missing link refuses, even before an answering one", {"pass", "gone", "answer"}, 503},
        {"a throwing link", {"pass", "throws", "answer"}, 500},
        {"a link throwing something else", {"throwsOther"}, 500},
        {"no link answers", {"pass", "pass"}, 404},
        {"an empty chain", {}, 404},
    };
    for (const auto& row : rows) {
        HttpRequest request;
        const HttpResponse response = runChain(request, row.chain, source);
        EXPECT_EQ(response.status, row.status) << row.label;
        // "broken" is the text of the exception thrown above. It must not reach the client, so the
        // body is searched for it in every row.
        EXPECT_EQ(response.body.find("broken"), std::string::npos) << row.label;
    }
}

// A response can carry its body as text, as a file path or as an open file. Setting a text answer
// has to clear the other two, or what an earlier link left would still be there.
TEST(Chain, ATextAnswerReplacesEveryBodyALinkLeft) {
    HttpResponse response;
    response.file = "/somewhere/file.txt";
    // The descriptor is a plain shared int holding -1, so no real file is opened; the test needs
    // only a non-null pointer that can be seen to be reset.
    response.openFile.descriptor = std::make_shared<const int>(-1);
    response.openFile.length = 3;
    setTextResponse(response, 404, "Not found");
    // The text gets a line end appended: "Not found" is stored as "Not found\n".
    EXPECT_EQ(response.body, "Not found\n");
    EXPECT_EQ(response.file, "");
    EXPECT_EQ(response.openFile.descriptor, nullptr) << "the server would send the file instead";
}

// A link that chooses a handler for "/known" and answers 404 otherwise, recording its calls.
class RecordingSelector : public RequestFilter, public HandlerSelector {
  public:
    // The log is held by reference and shared with the other links of a test, so that one list
    // shows the order across all of them. It must outlive this object.
    RecordingSelector(std::vector<std::string>& log, bool throws) : log_(log), throws_(throws) {}
    // Leaves its own mark in the log. The expected logs below contain no "filter" entry, so they
    // also check that the runner asks a link of this kind to select and does not run it as an
    // ordinary filter.
    FilterResult filter(HttpRequest&, HttpResponse&) override {
        log_.emplace_back("filter");
        return FilterResult::respond;
    }
    // Returning null means that the response has been filled in instead, so a caller has to look
    // at one or the other. The call is logged before anything can throw, so a failed choice shows
    // up in the log too.
    std::shared_ptr<RequestHandler> select(HttpRequest& request, HttpResponse& response) override {
        log_.push_back("select " + request.path);
        if (throws_) {
            throw std::runtime_error("broken");
        }
        if (request.path != "/known") {
            setTextResponse(response, 404, "Not found");
            return nullptr;
        }
        // The handler captures this object, so the selector must still exist when the handler
        // runs; in these tests the filter source keeps it alive. Logging the body shows both that
        // the handler ran and which body it was given.
        return std::make_shared<FunctionHandler>([this](const HttpRequest& seen, HttpResponse&) {
            log_.push_back("handle " + seen.body);
        });
    }

  private:
    std::vector<std::string>& log_;
    bool throws_;
};

// On the head the links run up to the one that chooses a handler, and no further: the handler
// is left for once the body is there, and a chain without such a link runs nothing yet.
TEST(Chain, OnTheHeadStopsAtTheLinkThatChoosesAHandler) {
    // One chain and path with the expected outcome. The log column matters as much as the kind,
    // since it shows which links ran to reach that outcome.
    struct Row {
        const char* label;
        std::vector<std::string> chain;
        const char* path;
        ChainStep::Kind kind;
        int status;  // of an answer
        std::vector<std::string> log;
    };
    std::vector<std::string> log;
    MapFilterSource source;
    source.filters["pass"] = std::make_shared<FunctionFilter>([&log](HttpRequest&, HttpResponse&) {
        log.emplace_back("pass");
        return FilterResult::proceed;
    });
    source.filters["refuse"] =
        std::make_shared<FunctionFilter>([&log](HttpRequest&, HttpResponse& response) {
            log.emplace_back("refuse");
            setTextResponse(response, 403, "Forbidden");
            return FilterResult::respond;
        });
    source.filters["select"] = std::make_shared<RecordingSelector>(log, false);
    source.filters["selectThrows"] = std::make_shared<RecordingSelector>(log, true);
    using Kind = ChainStep::Kind;
    // In the first row "refuse" stands behind the selecting link and must not run, hence a log
    // that ends with "select /known". In the rows that expect Kind::body the log is empty: "pass"
    // comes first there and would have been logged, so the runner settles whether a link can
    // choose before it runs anything.
    const std::vector<Row> rows = {
        {"a handler chosen",
         {"pass", "select", "refuse"},
         "/known",
         Kind::handler,
         0,
         {"pass", "select /known"}},
        {"no handler for the path",
         {"pass", "select"},
         "/other",
         Kind::respond,
         404,
         {"pass", "select /other"}},
        {"refused before the choice",
         {"refuse", "select"},
         "/known",
         Kind::respond,
         403,
         {"refuse"}},
        {"no link chooses", {"pass", "refuse"}, "/known", Kind::body, 0, {}},
        // The chain cannot tell without the link whether it would want the body.
        {"a link missing before the one that chooses",
         {"pass", "gone", "select"},
         "/known",
         Kind::body,
         0,
         {}},
        {"a choice that throws", {"selectThrows"}, "/known", Kind::respond, 500, {"select /known"}},
    };
    for (const auto& row : rows) {
        // The links share one log across the rows, so it has to be emptied before each run.
        log.clear();
        HttpRequest request;
        request.path = row.path;
        const ChainStep step = runChainOnHead(request, row.chain, source);
        EXPECT_EQ(step.kind, row.kind) << row.label;
        // The status is compared only for an answer; the 0 in the other rows is never read.
        if (row.kind == Kind::respond) {
            EXPECT_EQ(step.response.status, row.status) << row.label;
            EXPECT_EQ(step.response.body.find("broken"), std::string::npos) << row.label;
        }
        // The handler is set exactly when the step's kind is handler, so a caller may rely on
        // either one.
        EXPECT_EQ(step.handler != nullptr, row.kind == Kind::handler) << row.label;
        EXPECT_EQ(log, row.log) << row.label;
        if (step.handler) {
            // The body is filled in only after the head step, as when it arrives later. The
            // handler logs "handle the body", which shows that it sees the request as it is now
            // and not as it was when the handler was chosen.
            request.body = "the body";
            // The chosen handler sets no status, so 200 is what a response has when nobody changes
            // it.
            EXPECT_EQ(runHandler(request, step).status, 200) << row.label;
            EXPECT_EQ(log.back(), "handle the body") << row.label;
        }
    }
}

TEST(ContextRootFilter, StripsTheRootAndRefusesWhatIsOutside) {
    // For a row that does not proceed, the last two columns are left empty and are not compared.
    struct Row {
        const char* root;
        const char* path;
        bool proceeds;
        const char* strippedPath;
        const char* keptRoot;
    };
    // With root "/app" the path "/app/index.html" becomes "/index.html", and "/app" alone becomes
    // "/", so a stripped path still starts with a slash. A trailing slash on the root is dropped:
    // "/app/" is kept as "/app". The match is by whole segments and by case, so "/apple/x" and
    // "/APP/x" are both outside. An empty root strips nothing.
    const std::vector<Row> rows = {
        {"", "/a/b", true, "/a/b", ""},
        {"", "/", true, "/", ""},
        {"/app", "/app/index.html", true, "/index.html", "/app"},
        {"/app", "/app/", true, "/", "/app"},
        {"/app", "/app", true, "/", "/app"},
        {"/app/", "/app/x", true, "/x", "/app"},
        {"/app", "/apple/x", false, "", ""},
        {"/app", "/other/app/x", false, "", ""},
        {"/app", "/", false, "", ""},
        {"/app", "/APP/x", false, "", ""},
        {"/a/b", "/a/b/c", true, "/c", "/a/b"},
        {"/a/b", "/a/c", false, "", ""},
        // Roots that a context root may not hold serve nothing, not even at their decoded path:
        // ';', ',' and '=' would end or split the session cookie's Path.
        {"/has space", "/has space/x", false, "", ""},
        {"/a%20b", "/a%20b/x", false, "", ""},
        {"/a%20b", "/a b/x", false, "", ""},
        {"/b\xC3\xBCro", "/b\xC3\xBCro/x", false, "", ""},
        {"/app?q", "/app?q/x", false, "", ""},
        {"/a;b", "/a;b/x", false, "", ""},
        {"/a,b", "/a,b/x", false, "", ""},
        {"/a=b", "/a=b/x", false, "", ""},
        {"/a-._~!$&'()*+:@z", "/a-._~!$&'()*+:@z/x", true, "/x", "/a-._~!$&'()*+:@z"},
    };
    for (const auto& row : rows) {
        const std::string label = std::string(row.root) + " | " + row.path;
        // The root comes from a provider, so each row builds its own filter around a fake one.
        ContextRootFilter filter(std::make_shared<FakeContextRootProvider>(row.root));
        HttpRequest request;
        request.path = row.path;
        HttpResponse response;
        const FilterResult result = filter.filter(request, response);
        if (row.proceeds) {
            EXPECT_EQ(result, FilterResult::proceed) << label;
            EXPECT_EQ(request.path, row.strippedPath) << label;
            // The stripped part is not lost: it moves to contextRoot in its normalised form, so
            // "/app/" in the row's root appears here as "/app".
            EXPECT_EQ(request.contextRoot, row.keptRoot) << label;
        } else {
            EXPECT_EQ(result, FilterResult::respond) << label;
            // A path outside the root is answered as not found, the same status as for a path that
            // no handler covers.
            EXPECT_EQ(response.status, 404) << label;
        }
    }
}

TEST(OriginWhitelistFilter, AdmitsOnlyTheEndpointsOwnHostAndOrigin) {
    struct Row {
        const char* label;
        const char* localAddress;
        bool secure;
        const char* host;    // nullptr: no Host header
        const char* origin;  // nullptr: no Origin header
        bool proceeds;
    };
    const std::vector<Row> rows = {
        {"loopback address and port", "127.0.0.1", false, "127.0.0.1:8123", nullptr, true},
        {"localhost and port", "127.0.0.1", false, "localhost:8123", nullptr, true},
        {"localhost in capitals", "127.0.0.1", false, "LocalHost:8123", nullptr, true},
        {"IPv6 loopback of the same listener", "127.0.0.1", false, "[::1]:8123", nullptr, true},
        {"IPv6 loopback connection", "::1", false, "[::1]:8123", "http://[::1]:8123", true},
        {"IPv6 loopback, another port", "::1", false, "[::1]:8124", nullptr, false},
        {"localhost as an absolute name", "127.0.0.1", false, "localhost.:8123", nullptr, false},
        {"empty port means 80", "127.0.0.1", false, "127.0.0.1:", nullptr, false},
        {"port with leading zeros", "127.0.0.1", false, "127.0.0.1:0008123",
         "http://127.0.0.1:8123", true},
        {"same origin", "127.0.0.1", false, "127.0.0.1:8123", "http://127.0.0.1:8123", true},
        {"same origin over TLS", "127.0.0.1", true, "localhost:8123", "https://localhost:8123",
         true},
        {"no Host", "127.0.0.1", false, nullptr, nullptr, false},
        {"empty Host", "127.0.0.1", false, "", nullptr, false},
        {"DNS rebinding: an attacker's name", "127.0.0.1", false, "evil.example:8123", nullptr,
         false},
        {"a name ending in localhost", "127.0.0.1", false, "localhost.evil.example:8123", nullptr,
         false},
        {"another port", "127.0.0.1", false, "127.0.0.1:8124", nullptr, false},
        {"no port means 80", "127.0.0.1", false, "127.0.0.1", nullptr, false},
        {"another loopback address", "127.0.0.1", false, "127.0.0.2:8123", nullptr, false},
        {"user info", "127.0.0.1", false, "evil@127.0.0.1:8123", nullptr, false},
        {"port with junk", "127.0.0.1", false, "127.0.0.1:8123x", nullptr, false},
        {"port too large", "127.0.0.1", false, "127.0.0.1:73659", nullptr, false},
        {"cross-origin page", "127.0.0.1", false, "127.0.0.1:8123", "http://evil.example", false},
        {"origin on another port", "127.0.0.1", false, "127.0.0.1:8123", "http://127.0.0.1:9000",
         false},
        {"origin with another loopback name", "127.0.0.1", false, "127.0.0.1:8123",
         "http://localhost:8123", false},
        {"origin with the other scheme", "127.0.0.1", false, "127.0.0.1:8123",
         "https://127.0.0.1:8123", false},
        {"opaque origin", "127.0.0.1", false, "127.0.0.1:8123", "null", false},
        {"origin with a path", "127.0.0.1", false, "127.0.0.1:8123", "http://127.0.0.1:8123/x",
         false},
        {"wildcard listener: an IP literal", "10.1.2.3", false, "10.1.2.3:8080", nullptr, true},
        {"wildcard listener: a mapped port", "172.17.0.2", false, "192.0.2.7:18080", nullptr, true},
        {"wildcard listener: localhost", "172.17.0.2", false, "localhost:18080", nullptr, true},
        {"wildcard listener: a DNS name", "172.17.0.2", false, "evil.example:8080", nullptr, false},
        {"wildcard listener: cross-origin", "172.17.0.2", false, "10.1.2.3:8080",
         "http://evil.example", false},
    };
    for (const auto& row : rows) {
        HttpRequest request;
        request.localAddress = row.localAddress;
        // The same port is used for the non-loopback rows, whose Host names 8080 or 18080 and is
        // admitted all the same. There the port is not compared; what counts is that the host is
        // an IP literal or localhost, since a DNS name could be made to point here.
        request.localPort = 8123;
        request.secure = row.secure;
        // A null pointer leaves the header out, while an empty string sends an empty one. Both
        // cases are in the table, and both are refused for Host.
        if (row.host) {
            request.headers.emplace_back("Host", row.host);
        }
        if (row.origin) {
            request.headers.emplace_back("Origin", row.origin);
        }
        HttpResponse response;
        // A new filter for each row, so nothing can carry over from one request to the next.
        const FilterResult result = OriginWhitelistFilter().filter(request, response);
        EXPECT_EQ(result == FilterResult::proceed, row.proceeds) << row.label;
        if (!row.proceeds) {
            EXPECT_EQ(response.status, 403) << row.label;
        }
    }
}

// What the browser says about a request's origin, as pages on other sites and on other ports of
// this host make it send.
TEST(OriginWhitelistFilter, RefusesOtherSitesButLetsTheirNavigationsInWithoutCookies) {
    // The keepsCookie column counts only for a row that proceeds and sends a cookie; elsewhere it
    // is not read.
    struct Row {
        const char* label;
        const char* site;  // Sec-Fetch-Site; nullptr: no fetch metadata at all
        const char* mode;
        const char* dest;
        const char* origin;  // nullptr: no Origin
        bool cookie;
        bool proceeds;
        bool keepsCookie;
    };
    // This matches the Host header set below, which is what makes it the request's own origin; the
    // other one differs in the port alone.
    const char* self = "http://127.0.0.1:8123";
    const char* otherPort = "http://127.0.0.1:9000";
    // A cross-site request gets in only as a navigation to a document without an Origin, and then
    // loses its cookies; a posted form carries an Origin and is refused. For same-site the cookie
    // decides: an image without one proceeds and the same image with one is refused, while a link
    // to a page proceeds and keeps it. A request with no fetch metadata is let through unchanged.
    const std::vector<Row> rows = {
        {"a link the user opened", "none", "navigate", "document", nullptr, true, true, true},
        {"the page's own script", "same-origin", "cors", "empty", self, true, true, true},
        {"the page's own image", "same-origin", "no-cors", "image", nullptr, true, true, true},
        {"no fetch metadata (not a browser)", nullptr, nullptr, nullptr, nullptr, true, true, true},
        {"cross-site: a link to a page", "cross-site", "navigate", "document", nullptr, true, true,
         false},
        {"cross-site: a link, no cookie", "cross-site", "navigate", "document", nullptr, false,
         true, false},
        {"cross-site: a frame", "cross-site", "navigate", "iframe", nullptr, false, false, false},
        {"cross-site: an image", "cross-site", "no-cors", "image", nullptr, false, false, false},
        {"cross-site: a script", "cross-site", "no-cors", "script", nullptr, true, false, false},
        {"cross-site: a fetch without Origin", "cross-site", "cors", "empty", nullptr, false, false,
         false},
        {"cross-site: a navigation without its destination", "cross-site", "navigate", nullptr,
         nullptr, false, false, false},
        {"cross-site in capitals", "Cross-Site", "no-cors", "image", nullptr, false, false, false},
        {"cross-site: a form posted to the page", "cross-site", "navigate", "document",
         "http://evil.example", true, false, false},
        {"another port: an image with our cookie", "same-site", "no-cors", "image", nullptr, true,
         false, false},
        {"another port: a frame with our cookie", "same-site", "navigate", "iframe", nullptr, true,
         false, false},
        {"another port: an image without a cookie", "same-site", "no-cors", "image", nullptr, false,
         true, false},
        {"another port: a link to a page", "same-site", "navigate", "document", nullptr, true, true,
         true},
        {"another port: a fetch with its Origin", "same-site", "cors", "empty", otherPort, true,
         false, false},
    };
    for (const auto& row : rows) {
        HttpRequest request;
        request.localAddress = "127.0.0.1";
        request.localPort = 8123;
        // The Host is valid in all rows, so a refusal here is due to the fetch metadata or the
        // Origin.
        request.headers = {{"Host", "127.0.0.1:8123"}};
        const std::pair<const char*, const char*> fields[] = {{"Sec-Fetch-Site", row.site},
                                                              {"Sec-Fetch-Mode", row.mode},
                                                              {"Sec-Fetch-Dest", row.dest},
                                                              {"Origin", row.origin}};
        for (const auto& [name, value] : fields) {
            // A null value leaves the header out altogether, which is how a client that sends no
            // fetch metadata is modelled.
            if (value) {
                request.headers.emplace_back(name, value);
            }
        }
        if (row.cookie) {
            // Cookies are spread over two headers written in different case. Header names are
            // case-insensitive in HTTP, so a filter that dropped just one of them would leave the
            // other for findHeader to find below.
            request.headers.emplace_back("cookie", "connector_session_8123=t");
            request.headers.emplace_back("Cookie", "other=1");
        }
        HttpResponse response;
        const FilterResult result = OriginWhitelistFilter().filter(request, response);
        EXPECT_EQ(result == FilterResult::proceed, row.proceeds) << row.label;
        if (!row.proceeds) {
            EXPECT_EQ(response.status, 403) << row.label;
            EXPECT_NE(response.body.find("Forbidden"), std::string::npos) << row.label;
        } else if (row.cookie) {
            EXPECT_EQ(findHeader(request.headers, "Cookie") != nullptr, row.keepsCookie)
                << row.label;
        }
    }
}

// Fixture for links that depend on registered handlers. It runs a framework for the test, and the
// handlers are registered in that framework's context, where the directory finds them.
class HandlerLinks : public testing::FrameworkTest {
  protected:
    HandlerLinks() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    // Leaving allowHttp out sets no property at all, which is a case of its own next to an
    // explicit false.
    void registerHandler(const std::string& prefix, const std::string& text,
                         std::optional<bool> allowHttp = std::nullopt) {
        cppmicroservices::ServiceProperties properties{{kHandlerPathProperty, prefix}};
        if (allowHttp) {
            properties[kHandlerAllowHttpProperty] = *allowHttp;
        }
        // The registrations are kept in order, so a test can reach the oldest with front() and the
        // newest with back() to change or withdraw it.
        registrations.push_back(
            context.RegisterService<RequestHandler>(textHandler(text), properties));
    }
    // The dispatch link's answer for `path`: the handler's text, or the status.
    std::string route(const std::string& path) {
        HttpRequest request;
        request.path = path;
        HttpResponse response;
        // The dispatch link ends the chain either way, with the handler's answer or with its own
        // refusal, so it is never expected to proceed.
        EXPECT_EQ(dispatch.filter(request, response), FilterResult::respond);
        // Folding both outcomes into one string lets a table expect "app" or "404" in the same
        // column.
        return response.status == 200 ? response.body : std::to_string(response.status);
    }

    // Declared before the dispatch link, which is built from it; members are initialised in the
    // order of their declaration.
    HandlerDirectory directory;
    HandlerDispatchLink dispatch{directory};
    std::vector<cppmicroservices::ServiceRegistration<RequestHandler>> registrations;
};

TEST_F(HandlerLinks, DispatchLinkPicksTheLongestCoveringPrefix) {
    registerHandler("/", "root");
    registerHandler("/app", "app");
    registerHandler("/app/api/", "api");
    // A prefix without a leading slash is never served, not even for a path that equals it: the
    // table expects 404 for "relative".
    registerHandler("relative", "never");
    // Prefixes match by whole segments, so "/apple" falls to "/" and not to "/app". The trailing
    // slash of "/app/api/" counts: "/app/api/" goes to api, but "/app/api" is not covered by it
    // and falls back to "/app".
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/", "root"},        {"/x", "root"},      {"/app", "app"},
        {"/app/x", "app"},    {"/apple", "root"},  {"/app/api/v1", "api"},
        {"/app/api/", "api"}, {"/app/api", "app"}, {"relative", "404"},
    };
    for (const auto& [path, expected] : rows) {
        EXPECT_EQ(route(path), expected) << path;
    }
}

TEST_F(HandlerLinks, DispatchLinkSeesHandlersComeAndGo) {
    EXPECT_EQ(route("/a/x"), "404");
    registerHandler("/a", "first");
    EXPECT_EQ(route("/a/x"), "first");
    registerHandler("/a/x", "longer");
    EXPECT_EQ(route("/a/x"), "longer");
    // Withdrawing the longer prefix has to uncover the shorter one again, not leave the path
    // unanswered.
    registrations.back().Unregister();
    EXPECT_EQ(route("/a/x"), "first");
    registrations.front().Unregister();
    EXPECT_EQ(route("/a/x"), "404");
}

TEST_F(HandlerLinks, DispatchLinkFollowsChangedPropertiesAndNeverKeepsAHandlerBeingUnregistered) {
    registerHandler("/a", "first");
    EXPECT_EQ(route("/a/x"), "first");
    // Moves a handler that has already been used. The link must follow the new property: "/a/x"
    // turns to 404 and "/b/x" starts to answer, with no new registration.
    registrations.front().SetProperties({{kHandlerPathProperty, std::string("/b")}});
    EXPECT_EQ(route("/a/x"), "404");
    EXPECT_EQ(route("/b/x"), "first");

    // A request that arrives while the handler is being unregistered still finds it listed;
    // what it lists then must not outlive the unregistration.
    std::vector<std::string> during;
    // Service listeners are called from within Unregister, so this request is dispatched while the
    // handler is on its way out. It is expected to get 404 already.
    auto token = context.AddServiceListener([&](const cppmicroservices::ServiceEvent& event) {
        if (event.GetType() == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING) {
            during.push_back(route("/b/x"));
        }
    });
    registrations.front().Unregister();
    // The listener captures local variables by reference, so it is removed as soon as the one
    // event it waits for has passed.
    context.RemoveListener(std::move(token));
    EXPECT_EQ(during, std::vector<std::string>{"404"});
    EXPECT_EQ(route("/b/x"), "404");
    // A new handler at the same prefix must be picked up, which would fail if the link still held
    // on to the withdrawn one or to its absence.
    registerHandler("/b", "second");
    EXPECT_EQ(route("/b/x"), "second");
}

TEST_F(HandlerLinks, HttpWhitelistAdmitsOnlyWhatHandlersAllow) {
    registerHandler("/open", "open", true);
    registerHandler("/closed", "closed", false);
    registerHandler("/default", "default");
    HttpWhitelistFilter whitelist(directory);
    struct Row {
        const char* path;
        bool secure;
        bool proceeds;
    };
    // Over a secure connection every row proceeds, even where no handler covers the path. Over
    // plain HTTP only an explicit true does: false, an unset property and a path without a handler
    // all end in 403.
    const std::vector<Row> rows = {
        {"/open/x", false, true},   {"/closed/x", false, false}, {"/default/x", false, false},
        {"/nothing", false, false}, {"/closed/x", true, true},   {"/nothing", true, true},
    };
    for (const auto& row : rows) {
        HttpRequest request;
        request.path = row.path;
        request.secure = row.secure;
        HttpResponse response;
        const auto result = whitelist.filter(request, response);
        EXPECT_EQ(result == FilterResult::proceed, row.proceeds) << row.path << " " << row.secure;
        if (!row.proceeds) {
            EXPECT_EQ(response.status, 403) << row.path;
        }
    }
}

TEST_F(HandlerLinks, DispatchLinkChoosesAHandlerWithoutRunningIt) {
    int calls = 0;
    // Registered directly and not through registerHandler, because the handler has to count its
    // calls.
    registrations.push_back(context.RegisterService<RequestHandler>(
        std::make_shared<FunctionHandler>([&calls](const HttpRequest&, HttpResponse& response) {
            ++calls;
            response.body = "app";
        }),
        {{kHandlerPathProperty, std::string("/app")}}));
    HttpRequest request;
    request.path = "/app/x";
    HttpResponse response;
    const auto handler = dispatch.select(request, response);
    ASSERT_NE(handler, nullptr);
    // Choosing must not run the handler, since the choice may be made before the request's body
    // has arrived.
    EXPECT_EQ(calls, 0);
    handler->handle(request, response);
    EXPECT_EQ(response.body, "app");

    request.path = "/elsewhere";
    // A separate response, so that the 404 cannot be confused with what the handler wrote into the
    // first one.
    HttpResponse refusal;
    EXPECT_EQ(dispatch.select(request, refusal), nullptr);
    EXPECT_EQ(refusal.status, 404);
    // Still the one call made directly above; the refused path ran nothing.
    EXPECT_EQ(calls, 1);
}

TEST_F(HandlerLinks, HandlerFailureIsAServerError) {
    registrations.push_back(context.RegisterService<RequestHandler>(
        std::make_shared<FunctionHandler>(
            [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("secret detail"); }),
        {{kHandlerPathProperty, std::string("/boom")}}));
    MapFilterSource source;
    // The link is put into a chain here because turning an exception into a 500 is checked through
    // the runner, not on the link alone.
    source.filters["router"] = std::make_shared<HandlerDispatchLink>(directory);
    HttpRequest request;
    request.path = "/boom";
    const auto response = runChain(request, {"router"}, source);
    EXPECT_EQ(response.status, 500);
    // The exception's text must stay out of the answer.
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
}

// Whether a link or a handler may run on an I/O thread is its registration's to say, in the forms
// a manifest or a registration gives; a link is looked up there only once it was found before.
TEST_F(HandlerLinks, RegistrationsDeclareWhatNeverBlocks) {
    struct Row {
        const char* label;
        std::optional<cppmicroservices::Any> declared;
        bool nonBlocking;
    };
    // The property is accepted as a bool or as the text "true". Other text such as "yes" counts as
    // false, and so does leaving it out, so a service is taken as possibly blocking unless it
    // clearly says otherwise.
    const std::vector<Row> rows = {
        {"not declared", std::nullopt, false},
        {"true", cppmicroservices::Any(true), true},
        {"false", cppmicroservices::Any(false), false},
        {"the text true", cppmicroservices::Any(std::string("true")), true},
        {"other text", cppmicroservices::Any(std::string("yes")), false},
    };
    RegistryFilterSource links;
    std::vector<cppmicroservices::ServiceRegistration<RequestFilter>> filters;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Earlier rows stay registered while later ones run, so names and prefixes carry the row's
        // index: the third row uses "link2" and "/row2".
        const std::string name = "link" + std::to_string(i);
        const std::string prefix = "/row" + std::to_string(i);
        cppmicroservices::ServiceProperties handlerProperties{{kHandlerPathProperty, prefix}};
        cppmicroservices::ServiceProperties filterProperties{{kFilterNameProperty, name}};
        // For an undeclared row the property stays off both registrations; it is not set to false.
        if (row.declared) {
            handlerProperties[kNonBlockingProperty] = *row.declared;
            filterProperties[kNonBlockingProperty] = *row.declared;
        }
        registrations.push_back(
            context.RegisterService<RequestHandler>(textHandler("x"), handlerProperties));
        filters.push_back(context.RegisterService<RequestFilter>(
            std::make_shared<FunctionFilter>(
                [](HttpRequest&, HttpResponse&) { return FilterResult::proceed; }),
            filterProperties));

        HttpRequest request;
        request.path = prefix;
        HttpResponse response;
        const auto choice = dispatch.choose(request, response);
        ASSERT_NE(choice.handler, nullptr) << row.label;
        EXPECT_EQ(choice.nonBlocking, row.nonBlocking) << row.label;

        // The first lookup is limited to what can be had without blocking. The name has never been
        // looked up, so the result is marked unknown, which differs from saying that no such link
        // exists.
        const FoundLink before = links.findLink(name, Reach::nonBlocking);
        EXPECT_TRUE(before.unknown) << row.label;
        EXPECT_EQ(before.filter, nullptr) << row.label;
        // The unrestricted lookup finds the service and reads its declaration. Order matters: only
        // after this call can the restricted one below answer.
        const FoundLink found = links.findLink(name, Reach::any);
        ASSERT_NE(found.filter, nullptr) << row.label;
        EXPECT_EQ(found.nonBlocking, row.nonBlocking) << row.label;
        const FoundLink again = links.findLink(name, Reach::nonBlocking);
        EXPECT_FALSE(again.unknown) << row.label;
        // The restricted lookup now gives the very same link, together with the same declaration.
        EXPECT_EQ(again.filter, found.filter) << row.label;
        EXPECT_EQ(again.nonBlocking, row.nonBlocking) << row.label;
    }
    // Lets go of the links found so far before their registrations are withdrawn.
    links.release();
    for (auto& registration : filters) {
        registration.Unregister();
    }
}

// A link not found yet is left to a thread that may block, with nothing run; once found there,
// the declared links run where they are.
TEST(Chain, ALinkNotFoundYetIsLookedUpWhereItMayBlock) {
    // Stands in for a source whose first lookup of a name may block. It remembers the names it has
    // looked up and answers a non-blocking request for those alone.
    class Source : public FilterSource {
      public:
        std::shared_ptr<RequestFilter> find(const std::string& name) override {
            // The name is remembered whether or not the map holds it, so a later non-blocking
            // lookup is no longer answered with unknown.
            found.insert(name);
            return filters.find(name);
        }
        FoundLink findLink(const std::string& name, Reach reach) override {
            if (reach == Reach::nonBlocking && found.count(name) == 0) {
                FoundLink unknown;
                unknown.unknown = true;
                return unknown;
            }
            // The true declares every link of this source as non-blocking, so the only reason to
            // hand over is a name not looked up before.
            return {find(name), true};
        }
        MapFilterSource filters;
        std::set<std::string> found;
    };
    std::vector<std::string> log;
    Source source;
    source.filters.filters["pass"] =
        std::make_shared<FunctionFilter>([&log](HttpRequest&, HttpResponse&) {
            log.emplace_back("pass");
            return FilterResult::proceed;
        });
    source.filters.filters["select"] = std::make_shared<RecordingSelector>(log, false);
    const std::vector<std::string> chain = {"pass", "select"};

    HttpRequest request;
    request.path = "/known";
    // Nothing has been looked up yet, so the very first name comes back unknown and the chain is
    // handed over before any link has run.
    const ChainStep first = runChainOnHead(request, chain, source, Reach::nonBlocking);
    EXPECT_EQ(first.kind, ChainStep::Kind::handOver);
    // The index of the link to go on with. It is 0 because not even "pass" was run, so finishing
    // the chain from here repeats nothing.
    EXPECT_EQ(first.next, 0u);
    EXPECT_TRUE(log.empty());
    // Finishing takes the earlier step as its starting point and runs the rest, handler included.
    // That is why the log ends with "handle " and nothing after the space: this request has no
    // body.
    EXPECT_EQ(finishChain(request, chain, source, first).status, 200);
    EXPECT_EQ(log, (std::vector<std::string>{"pass", "select /known", "handle "}));

    log.clear();
    HttpRequest next;
    next.path = "/known";
    // The lookups made while finishing the first request are remembered by the source, so the same
    // chain now gets as far as the choice without a hand-over.
    const ChainStep second = runChainOnHead(next, chain, source, Reach::nonBlocking);
    EXPECT_EQ(second.kind, ChainStep::Kind::handler);
    // No "handle " entry this time: the step only carries the chosen handler, and running it is
    // left to the caller.
    EXPECT_EQ(log, (std::vector<std::string>{"pass", "select /known"}));
}

}  // namespace
}  // namespace connector::http::server::test
