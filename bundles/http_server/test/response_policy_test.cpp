// The policy fields that every answer carries, whoever made the answer: a handler, a link of the
// chain, the chain runner or the request reader. Read off the wire, so that a field set twice
// shows.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "TestSupport.hpp"
#include "chain/Filters.hpp"
#include "net/ProfileListener.hpp"

namespace connector::http::server::test {
namespace {

// What exchange() parsed out of one answer. The status stays 0 when the bytes were no answer, so a
// caller's status comparison fails as well. A multimap, because a map would hide a field sent
// twice.
struct Head {
    int status = 0;
    std::multimap<std::string, std::string> fields;  // names in lower case

    // The field's value, "" when absent; "twice" when it came more than once.
    std::string field(const std::string& name) const {
        // An absent field and an empty value both read as "". No row expects "twice", so a
        // duplicated field fails its comparison even when both copies hold the right value.
        const auto count = fields.count(name);
        return count == 0 ? "" : count > 1 ? "twice" : fields.find(name)->second;
    }
};

// One request on a connection of its own; `lines` are sent as they are, after the request line.
Head exchange(std::uint16_t port, const std::string& requestLine, const std::string& lines) {
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    // Asking for close is what ends the read loop below, which reads until the peer shuts the
    // connection. No Host is added here; the caller puts it in `lines`.
    const std::string bytes = requestLine + "\r\n" + lines + "Connection: close\r\n\r\n";
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    // A server that never answers or never closes makes receiveBytes throw after 60 seconds
    // instead of hanging the test.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string answer;
    char buffer[1024];
    for (int n = 0; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    Head head;
    // `end` is the line break that closes the last field, `at` the one that closes the status
    // line. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" they are 21 and 15.
    const auto end = answer.find("\r\n\r\n");
    std::size_t at = answer.find("\r\n");
    if (end == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0) {
        ADD_FAILURE() << "not an answer: " << answer;
        return head;
    }
    // The prefix checked above is 9 characters long, so the three digits of the code start at
    // index 9.
    head.status = std::stoi(answer.substr(9, 3));
    // `at` is always the line break before the field to be read. In the example the field is read
    // from 17 to 20, `at` becomes 21, equal to `end`, and the loop stops; a head without fields
    // never enters it.
    while (at < end) {
        const auto next = answer.find("\r\n", at + 2);
        const std::string line = answer.substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        head.fields.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
        at = next;
    }
    return head;
}

// Answers by path, in the ways handlers and links answer.
FilterResult answerByPath(HttpRequest& request, HttpResponse& response) {
    const std::string& path = request.path;
    if (path == "/page") {
        response.body = "page";
    } else if (path == "/file") {
        // On Linux this path leads to the running test binary, so there is a readable file without
        // creating one.
        response.file = "/proc/self/exe";
    } else if (path == "/redirect") {
        response.status = 303;
        response.headers = {{"Location", "/page"}};
    } else if (path == "/framable") {
        response.body = "framable";
        // The lower-case name checks that the server matches its default policy regardless of
        // case; otherwise both would be sent and field() would say "twice".
        response.headers = {{"content-security-policy", "frame-ancestors 'self'"},
                            {"X-Frame-Options", "SAMEORIGIN"},
                            {"Referrer-Policy", "same-origin"}};
    } else if (path == "/cached-redirect") {
        response.status = 301;
        response.headers = {{"Location", "/page"}, {"Cache-Control", "max-age=60"}};
    } else if (path == "/unchanged") {
        // The one status from 300 up in the table that is expected without a Cache-Control.
        response.status = 304;
        response.headers = {{"ETag", "\"1\""}};
    } else if (path == "/failing") {
        throw std::runtime_error("planted failure");
    } else {
        // Any other path, such as /nothing, passes through, and as this is the last link the
        // request runs off the end of the chain.
        return FilterResult::proceed;
    }
    return FilterResult::respond;
}

class ResponsePolicy : public ::testing::Test {
  protected:
    // Starts a listener whose chain is the given link names, looked up among the two registered
    // here. A name that is not registered does not fail here: the test opens "absent" and expects
    // 503 for its requests. The config names no port, so callers ask port() for it.
    std::unique_ptr<ProfileListener> open(std::vector<std::string> chain) {
        auto filters = std::make_shared<MapFilterSource>();
        filters->filters["origin"] = std::make_shared<OriginWhitelistFilter>();
        filters->filters["answer"] = std::make_shared<FunctionFilter>(answerByPath);
        ListenerConfig config;
        config.profile = "policy";
        config.chain = std::move(chain);
        config.address = "127.0.0.1";
        config.serverName = "connector-test";
        return std::make_unique<ProfileListener>(config, ServerSettings{}, filters);
    }
};

TEST_F(ResponsePolicy, EveryKindOfAnswerCarriesItUnlessItsHandlerSetsItsOwn) {
    const auto listener = open({"origin", "answer"});
    const auto unavailable = open({"origin", "absent"});
    const std::string deny = "frame-ancestors 'none'";
    struct Row {
        const char* label;
        // Not owned: the two listeners are held by the test body and declared before the rows, so
        // they outlive them.
        const ProfileListener* listener;
        std::string requestLine;
        std::string lines;  // besides Host
        int status;
        std::string csp;
        std::string frameOptions;
        std::string referrer;
        std::string cacheControl;  // "": none
    };
    // In the expected values, no-store goes with each status from 300 up, apart from 304 and the
    // redirect that sets its own caching; the 200 rows expect no Cache-Control at all.
    const std::vector<Row> rows = {
        {"a handler's page", listener.get(), "GET /page HTTP/1.1", "", 200, deny, "DENY",
         "no-referrer", ""},
        {"a file, HEAD", listener.get(), "HEAD /file HTTP/1.1", "", 200, deny, "DENY",
         "no-referrer", ""},
        {"a redirect", listener.get(), "GET /redirect HTTP/1.1", "", 303, deny, "DENY",
         "no-referrer", "no-store"},
        {"not modified", listener.get(), "GET /unchanged HTTP/1.1", "", 304, deny, "DENY",
         "no-referrer", ""},
        {"a handler's own policy", listener.get(), "GET /framable HTTP/1.1", "", 200,
         "frame-ancestors 'self'", "SAMEORIGIN", "same-origin", ""},
        {"a handler's own caching of a redirect", listener.get(), "GET /cached-redirect HTTP/1.1",
         "", 301, deny, "DENY", "no-referrer", "max-age=60"},
        {"the end of the chain", listener.get(), "GET /nothing HTTP/1.1", "", 404, deny, "DENY",
         "no-referrer", "no-store"},
        {"a failing link", listener.get(), "GET /failing HTTP/1.1", "", 500, deny, "DENY",
         "no-referrer", "no-store"},
        {"a refused host", listener.get(), "GET /page HTTP/1.1", "Host: evil.example\r\n", 403,
         deny, "DENY", "no-referrer", "no-store"},
        {"a refused cross-site frame", listener.get(), "GET /page HTTP/1.1",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
         403, deny, "DENY", "no-referrer", "no-store"},
        {"a malformed request", listener.get(), "GET /a b HTTP/1.1", "", 400, deny, "DENY",
         "no-referrer", "no-store"},
        {"a missing link", unavailable.get(), "GET /page HTTP/1.1", "", 503, deny, "DENY",
         "no-referrer", "no-store"},
    };
    for (const auto& row : rows) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(row.listener->port()) + "\r\n";
        // A prefix test: a row that brings its own Host must put it first in `lines`, or two Host
        // fields would be sent. The others get the listener's real address and port, so only the
        // rows meant to be refused are.
        const bool ownHost = row.lines.rfind("Host:", 0) != 0;
        const Head head =
            exchange(row.listener->port(), row.requestLine, (ownHost ? host : "") + row.lines);
        EXPECT_EQ(head.status, row.status) << row.label;
        EXPECT_EQ(head.field("content-security-policy"), row.csp) << row.label;
        EXPECT_EQ(head.field("x-frame-options"), row.frameOptions) << row.label;
        EXPECT_EQ(head.field("x-content-type-options"), "nosniff") << row.label;
        EXPECT_EQ(head.field("referrer-policy"), row.referrer) << row.label;
        EXPECT_EQ(head.field("cache-control"), row.cacheControl) << row.label;
        EXPECT_EQ(head.field("server"), "connector-test") << row.label;
    }
}

}  // namespace
}  // namespace connector::http::server::test
