// The head of an answer as the server frames it into a connection's reused buffer, against the
// framing the server had before, which appended each field in turn: for every status, field set,
// method, body and connection state the bytes are the same, and an answer framed where another
// was framed before shows nothing of that one.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "connector/testing/TempDir.hpp"
#include "http1/ResponseWriter.hpp"

namespace connector::http::server::test {
namespace {

// The framing before the head was framed into a reused buffer, the Date left as "<date>".
// Malformed fields and files that cannot be opened are left to the cases below: the reference
// takes only answers that frame as they are.
FramedResponse framedFieldByField(const std::string& method, const HttpResponse& response,
                                  bool keepAlive, const std::string& serverName) {
    // The order counts, since missing defaults are appended in it and whole heads are compared
    // byte for byte. The index is shared with hasPolicy below.
    static const std::pair<const char*, const char*> policy[] = {
        {"Content-Security-Policy", "frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    const auto add = [](std::string& head, std::string_view name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    FramedResponse framed;
    std::uint64_t fileSize = 0;
    // An open descriptor takes precedence over a path, and its size is the stated length of the
    // part to send, not the size of the file.
    const bool opened = response.openFile.descriptor != nullptr;
    if (opened) {
        fileSize = response.openFile.length;
    } else if (!response.file.empty()) {
        // Opening at the end makes tellg the file's size; it would be -1 for a file that did not
        // open.
        std::ifstream in(response.file, std::ios::binary | std::ios::ate);
        fileSize = static_cast<std::uint64_t>(in.tellg());
    }
    // The two cases differ: HEAD drops the body but still states its length, while a bodiless
    // status has no body under any method.
    const bool head = method == "HEAD";
    const bool bodiless = response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    // Codes that Beast does not know, such as 42 or 999, become its unknown status, and the reason
    // is the text for that.
    const auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(response.status)));
    std::string& text = framed.head;
    text.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
    text.append(reason.data(), reason.size()).append("\r\n");
    bool hasLength = false;
    bool hasDate = false;
    bool hasCacheControl = false;
    bool hasPolicy[4] = {};
    framed.close = !keepAlive;
    for (const auto& [name, value] : response.headers) {
        if (equalsIgnoringCase(name, "Content-Length")) {
            // When a body is sent, the handler's length gives way to the measured one:
            // "content-length: 5" on a 100-byte part would misframe the stream. For HEAD and
            // bodiless statuses it is kept, and hasLength then prevents a second one.
            if (!head && !bodiless) {
                continue;
            }
            hasLength = true;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Dropped because the answer is framed by its length; a chunked body is never produced
            // here.
            continue;
        } else if (equalsIgnoringCase(name, "Cache-Control")) {
            hasCacheControl = true;
        } else if (equalsIgnoringCase(name, "Date")) {
            hasDate = true;
        } else if (equalsIgnoringCase(name, "Connection")) {
            // The value is not looked at: even "keep-alive" closes the connection. The field
            // itself is left out, so that the single "Connection: close" added at the end is the
            // only one.
            framed.close = true;
            continue;
        }
        // Whole names are compared, so "X-Frame-Option" does not count as the policy field. A flag
        // once set stays set through the later fields.
        for (std::size_t i = 0; i < 4; ++i) {
            hasPolicy[i] = hasPolicy[i] || equalsIgnoringCase(name, policy[i].first);
        }
        add(text, name, value);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (!hasPolicy[i]) {
            add(text, policy[i].first, policy[i].second);
        }
    }
    // So 303, 404 and 999 get no-store, while 200 and 304 do not.
    if (!hasCacheControl && response.status >= 300 && response.status != 304) {
        add(text, "Cache-Control", "no-store");
    }
    if (!hasDate) {
        // The same placeholder that shown() puts in place of a real date, so the two sides compare
        // equal whatever the clock says.
        add(text, "Date", "<date>");
    }
    if (!serverName.empty()) {
        add(text, "Server", serverName);
    }
    const bool noBody = head || bodiless;
    if (opened || !response.file.empty()) {
        if (!hasLength) {
            add(text, "Content-Length", std::to_string(fileSize));
        }
        if (!noBody) {
            // Compared too, as shown() prints the file name: this text has to match what the
            // server puts there for an open descriptor.
            framed.file = opened ? "the handler's open file" : response.file;
            framed.fileSize = fileSize;
            if (opened) {
                framed.descriptor = response.openFile.descriptor;
                framed.fileOffset = response.openFile.offset;
            }
        }
    } else {
        // For "hello" under HEAD this still states a length of 5, though no body follows; under
        // 204 it states nothing.
        if (!hasLength && !bodiless) {
            add(text, "Content-Length", std::to_string(response.body.size()));
        }
        if (!noBody) {
            framed.body = response.body;
        }
    }
    if (framed.close) {
        add(text, "Connection", "close");
    }
    text.append("\r\n");
    return framed;
}

// `framed` as text, an IMF-fixdate Date (the server's, or a handler's of that form) as
// "<date>".
std::string shown(const FramedResponse& framed) {
    std::string head = framed.head;
    // The line break before and the colon after keep a field such as "Dates" from matching. The
    // searched text is 8 characters long, so the value starts at `at` + 8.
    const std::size_t at = head.find("\r\nDate: ");
    constexpr std::size_t fixdate = 29;  // "Thu, 01 Jan 1970 00:00:00 GMT"
    // The size is checked first because compare throws when its start lies past the end. A value
    // that is not 29 characters ending in " GMT", such as the reference's "<date>", is left as it
    // is.
    if (at != std::string::npos && at + 8 + fixdate + 2 <= head.size() &&
        head.compare(at + 8 + fixdate, 2, "\r\n") == 0 &&
        head.compare(at + 8 + fixdate - 4, 4, " GMT") == 0) {
        head.replace(at + 8, fixdate, "<date>");
    }
    // Every member the reference fills is printed, so a body, descriptor or offset left over from
    // an earlier answer changes the text.
    return head + "|body " + framed.body + "|file " + framed.file + " " +
           std::to_string(framed.fileSize) + " " +
           (framed.descriptor ? std::to_string(*framed.descriptor) : "-") + " " +
           std::to_string(framed.fileOffset) + (framed.close ? "|close" : "|keep");
}

TEST(ResponseWriter, FramesEveryAnswerAsFramedFieldByFieldIntoAReusedBuffer) {
    const testing::TempDir folder("connector-framing");
    const std::string page = (folder.path() / "page.html").string();
    // The temporary stream is destroyed at the end of this statement, so the 512 bytes are written
    // out before the file is opened or measured.
    std::ofstream(page, std::ios::binary) << std::string(512, 'x');
    const auto descriptor = adoptDescriptor(::open(page.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(descriptor, nullptr);

    // Covers the bodiless codes, both sides of the no-store rule, and codes that have no name or,
    // like 42, fewer than three digits.
    const int statuses[] = {100, 101, 200, 201, 204, 206, 301, 302, 303, 304, 307, 400, 401, 403,
                            404, 405, 413, 418, 426, 500, 503, 505, 511, 599, 600, 999, 42};
    // Besides the fields the framing treats specially, in mixed case, there are repeated fields
    // that must both stay, empty values, and names one letter off a special one. With the other
    // loops this makes 15552 answers.
    const std::vector<HeaderList> fieldSets = {
        {},
        {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
        {{"content-length", "5"}, {"ETag", "\"x\""}},
        {{"Transfer-Encoding", "chunked"}, {"X-Other", "1"}},
        {{"Connection", "keep-alive"}},
        {{"CACHE-CONTROL", "max-age=60"}, {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
        {{"X-Frame-Options", "SAMEORIGIN"}},
        {{"content-security-policy", "default-src 'self'"}, {"Referrer-Policy", "origin"}},
        {{"Content-Security-Policy", "a"},
         {"x-frame-options", "b"},
         {"X-Content-Type-Options", "c"},
         {"referrer-policy", "d"}},
        {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Location", "/next"}, {"Allow", "GET"}},
        {{"Dates", "no"}, {"Connections", "no"}, {"X-Frame-Option", "no"}, {"Content-Lengt", ""}},
        {{"Retry-After", "1"}, {"Vary", "Accept-Encoding"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}},
    };
    enum class Body { none, text, file, openFile };
    // Declared outside the loops so that each answer is framed over the one before: an open file
    // with an offset, for instance, is followed by an answer without a body.
    FramedResponse reused;
    for (const auto& fields : fieldSets) {
        for (const int status : statuses) {
            for (const char* method : {"GET", "HEAD", "POST"}) {
                for (const Body body : {Body::none, Body::text, Body::file, Body::openFile}) {
                    for (const bool keepAlive : {true, false}) {
                        for (const char* server : {"", "connector"}) {
                            HttpResponse response;
                            response.status = status;
                            response.headers = fields;
                            if (body == Body::text) {
                                response.body = "hello";
                            } else if (body == Body::file) {
                                response.file = page;
                            } else if (body == Body::openFile) {
                                // 12 and 100 differ from each other and from the file's 512 bytes,
                                // so a mix-up of offset, length and file size would show.
                                response.openFile = {descriptor, 12, 100};
                            }
                            const std::string expected =
                                shown(framedFieldByField(method, response, keepAlive, server));
                            SCOPED_TRACE(expected);
                            // The call below may empty what it is given, and `response` is needed
                            // again for the overload that returns a new answer.
                            HttpResponse copy = response;
                            frameResponse(reused, method, std::move(copy), keepAlive, server,
                                          "test");
                            // An assertion that stops the test, as one framing fault could
                            // otherwise be reported thousands of times.
                            ASSERT_EQ(shown(reused), expected);
                            EXPECT_EQ(
                                shown(frameResponse(method, response, keepAlive, server, "test")),
                                expected);
                        }
                    }
                }
            }
        }
    }
}

// A field that could split the stream, or a file that is gone, turns the answer into a 500,
// framed as any 500 is, into the reused buffer as into a new one.
TEST(ResponseWriter, AnAnswerThatCannotBeFramedBecomesA500) {
    // The answer that each row must turn into, framed by the reference. Its body is 22 bytes, so
    // the expected head says "Content-Length: 22".
    const HttpResponse plain500 = [] {
        HttpResponse response;
        response.status = 500;
        response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Cache-Control", "no-store"}};
        response.body = "Internal server error\n";
        return response;
    }();
    // One response is altered from row to row and copied into the list each time, so the body
    // "secret" stays in all of them; it must not appear in the 500.
    const std::vector<std::pair<const char*, HttpResponse>> rows = [] {
        std::vector<std::pair<const char*, HttpResponse>> list;
        HttpResponse response;
        response.body = "secret";
        response.headers = {{"X-Split", "a\r\nInjected: 1"}};
        list.emplace_back("a line break in a value", response);
        response.headers = {{"Bad Name", "x"}};
        list.emplace_back("a name that is not a token", response);
        response.headers = {{"", "x"}};
        list.emplace_back("an empty name", response);
        response.headers = {{"X-Del", std::string("a\x7f")}};
        list.emplace_back("a control character", response);
        // Cleared so that the missing file is the only reason left for the failure.
        response.headers = {};
        response.file = "/nonexistent/connector-framing/none.html";
        list.emplace_back("a file that is not there", response);
        return list;
    }();
    FramedResponse reused;
    for (const auto& [label, response] : rows) {
        // The failure must not decide about the connection: it is closed only when keepAlive is
        // false, as for any other answer.
        for (const bool keepAlive : {true, false}) {
            SCOPED_TRACE(label);
            const std::string expected = shown(framedFieldByField("GET", plain500, keepAlive, ""));
            HttpResponse copy = response;
            frameResponse(reused, "GET", std::move(copy), keepAlive, "", "test");
            EXPECT_EQ(shown(reused), expected);
            EXPECT_EQ(shown(frameResponse("GET", response, keepAlive, "", "test")), expected);
        }
    }
}

}  // namespace
}  // namespace connector::http::server::test
