// The request as the chain sees it, read from the raw bytes of a request without a socket.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http1/RequestReader.hpp"

namespace connector::http::server::test {
namespace {

// What one call of readRequest left behind: the request matters when accepted is true, the
// response holds the refusal when it is false.
struct Read {
    bool accepted = false;
    HttpRequest request;
    HttpResponse response;
};

// Reads one request as if it had come to a loopback listener on port 31415. The default limit of
// 64 bytes keeps the limit tests short: 64 bytes pass and 65 do not. Tests about something else
// pass a larger limit so that size does not interfere.
Read readRaw(const std::string& raw, std::size_t maxBody = 64) {
    ListenerInfo listener;
    listener.profile = "loopbackHttp";
    listener.localAddress = "127.0.0.1";
    listener.localPort = 31415;
    Read read;
    read.accepted = readRequest(raw, maxBody, listener, read.request, read.response);
    return read;
}

// The target goes in exactly as given, without any encoding, so each row controls the bytes that
// the reader sees.
std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:31415\r\n\r\n";
}

// The target is split at the "?" and only the path part is decoded: "%20" becomes a space in the
// path, while "%2F" stays as it is in the query. The raw target is kept beside both.
TEST(RequestReader, SplitsAndDecodesTheTarget) {
    const Read read = readRaw(
        "POST /ctx/a%20b/c?x=%2F&y HTTP/1.1\r\nHost: 127.0.0.1:31415\r\nCookie: s=1\r\n"
        "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(read.accepted);
    EXPECT_EQ(read.request.method, "POST");
    EXPECT_EQ(read.request.target, "/ctx/a%20b/c?x=%2F&y");
    EXPECT_EQ(read.request.path, "/ctx/a b/c");
    EXPECT_EQ(read.request.query, "x=%2F&y") << "the query stays encoded";
    EXPECT_EQ(read.request.body, "hello");
    EXPECT_EQ(read.request.localPort, 31415);
    // The field was sent as "Cookie" and is looked up as "cookie", so this also checks that names
    // match in any case. The assertion protects the dereference that follows.
    ASSERT_NE(findHeader(read.request.headers, "cookie"), nullptr);
    EXPECT_EQ(*findHeader(read.request.headers, "cookie"), "s=1");
}

TEST(RequestReader, RefusesPathsThatClimbOrHideNul) {
    struct Row {
        const char* target;
        bool accepted;
    };
    // A step is judged after decoding and with both kinds of slash as separators:
    // "/app/%2e%2e/secret" becomes "/app/../secret" and is refused, and so is "..%5c", which
    // becomes "..\". Only a segment of exactly two dots counts, so "...", "..x" and "x.." are
    // plain names. A broken escape such as "%zz", a decoded NUL, and targets that do not start
    // with "/" are refused too.
    const Row rows[] = {
        {"/app/../secret", false},
        {"/app/..", false},
        {"/..", false},
        {"/app/%2e%2e/secret", false},
        {"/app/%2E%2E/secret", false},
        {"/app/.%2e/secret", false},
        {"/app/..%2fsecret", false},
        {"/app/..%2Fsecret", false},
        {"/app/..\\secret", false},
        {"/app/..%5csecret", false},
        {R"(/app\..\..\win.ini)", false},
        {"/app/%00", false},
        {"/app/x%00.html", false},
        {"/app/%zz", false},
        {"http://127.0.0.1:31415/app", false},
        {"*", false},
        {"//etc/passwd", true},       // a path beginning "//" is still under the endpoint's root
        {"/app/%252e%252e/x", true},  // decoded once: "%2e%2e" is a name, not a step
        {"/app/.../x", true},
        {"/app/..x/y", true},
        {"/app/./x", true},
        {"/app/x..", true},
    };
    for (const auto& row : rows) {
        const Read read = readRaw(get(row.target));
        EXPECT_EQ(read.accepted, row.accepted) << row.target;
        if (!row.accepted) {
            EXPECT_EQ(read.response.status, 400) << row.target;
            // The refusal must not contain the target, so text chosen by the client does not come
            // back in the answer.
            EXPECT_EQ(read.response.body.find(row.target), std::string::npos)
                << "the refusal echoes " << row.target;
        }
    }
}

TEST(RequestReader, RefusesBodiesOverTheLimitAndClosesTheConnection) {
    struct Row {
        const char* label;
        std::string raw;
        int status;
    };
    // Chunk sizes are hexadecimal: 29 is 41 bytes and 18 is 24, together 65. Each chunk alone is
    // under the limit of 64, so only a running total over all chunks catches this row. The
    // announced length of 65 is refused from the head, with no body sent. A negative length is a
    // malformed number, hence 400 and not 413.
    const Row rows[] = {
        {"an announced length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n", 413},
        {"chunks",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n29\r\n" +
             std::string(41, 'b') + "\r\n18\r\n" + std::string(24, 'b') + "\r\n0\r\n\r\n",
         413},
        {"a negative length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
    };
    for (const auto& row : rows) {
        const Read read = readRaw(row.raw);
        EXPECT_FALSE(read.accepted) << row.label;
        EXPECT_EQ(read.response.status, row.status) << row.label;
        // The refused body was not read in full, so the connection cannot carry another request.
        // The pointer is asserted first because the next line dereferences it.
        ASSERT_NE(findHeader(read.response.headers, "Connection"), nullptr) << row.label;
        EXPECT_EQ(*findHeader(read.response.headers, "Connection"), "close") << row.label;
    }
    // The limit itself is still allowed: exactly 64 bytes are accepted and arrive whole.
    const Read full =
        readRaw("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b'));
    ASSERT_TRUE(full.accepted);
    EXPECT_EQ(full.request.body, std::string(64, 'b'));
}

// Without Content-Length or chunked coding a request has no body: what follows its head is the
// next request, never read as this one's body.
TEST(RequestReader, ARequestWithoutFramingHasNoBody) {
    // The 65 bytes behind the head are one more than the default limit. Had they been counted as a
    // body, the request would have been refused with 413 instead of accepted.
    const Read read = readRaw("POST /a HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(65, 'b'));
    ASSERT_TRUE(read.accepted);
    EXPECT_TRUE(read.request.body.empty());
}

TEST(RequestReader, RefusesALengthThatIsNotANumber) {
    // "5p" begins with a valid number that even fits "hello"; a parser that stops at the first
    // non-digit would accept it. The whole value has to be digits, and "1 2" must become neither 1
    // nor 12.
    for (const char* length : {"5p", "x", "1 2"}) {
        const Read read = readRaw(std::string("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                                  length + "\r\n\r\nhello");
        EXPECT_FALSE(read.accepted) << length;
        EXPECT_EQ(read.response.status, 400) << length;
    }
}

}  // namespace
}  // namespace connector::http::server::test

namespace connector::http::server::test {
namespace {

TEST(RequestReader, RefusesFramingThatCouldBeReadTwoWays) {
    struct Row {
        const char* label;
        const char* headers;
        bool accepted;
    };
    // One framing per request: one Content-Length with one number, or one Transfer-Encoding that
    // is just "chunked" in any case. Repeated or listed lengths are refused even when they agree,
    // so no reader has to choose between them. The last row adds only one Host because the request
    // below already has the first.
    const Row rows[] = {
        {"a length", "Content-Length: 2\r\n", true},
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", true},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 2\r\n", false},
        {"a list of equal lengths", "Content-Length: 2, 2\r\n", false},
        {"a list of equal lengths without a space", "Content-Length: 2,2\r\n", false},
        {"a list of two lengths", "Content-Length: 2, 3\r\n", false},
        {"two fields of two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", false},
        {"length and chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", false},
        {"another coding", "Transfer-Encoding: gzip, chunked\r\n", false},
        {"two codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
        {"two hosts", "Host: evil.example\r\n", false},
    };
    for (const auto& row : rows) {
        // The text ends with the head, so the accepted rows announce a body that does not follow.
        // What is judged here is the framing, not the body.
        const Read read = readRaw(std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1:31415\r\n") +
                                  row.headers + "\r\n");
        EXPECT_EQ(read.accepted, row.accepted) << row.label;
        if (!row.accepted) {
            EXPECT_EQ(read.response.status, 400) << row.label;
            ASSERT_NE(findHeader(read.response.headers, "Connection"), nullptr) << row.label;
        }
    }
}

}  // namespace
}  // namespace connector::http::server::test

namespace connector::http::server::test {
namespace {

// Framings that a lenient reader takes in more than one way, or that are not HTTP/1.1 at all:
// each is refused, and framing faults close the connection, so no byte after them is ever read
// as a request.
TEST(RequestReader, RefusesMalformedFraming) {
    // This piece stops before the blank line so that a row can add its own fields. The next one is
    // a finished head, and a row using it starts directly with the first chunk size.
    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* label;
        std::string raw;
        int status;  // 0: accepted
    };
    // Hex 100000005 cut to 32 bits would be 5, just the size of "hello", so a truncating parser
    // would accept it; read whole it is a valid number far over the limit, hence 413. The 20
    // digits do not fit 64 bits, and their low 64 bits are 5 again; that size is refused as
    // malformed with 400. Chunk extensions are allowed, quoted ones with a tab or a quoted pair
    // included, but control characters and delete are refused inside quotes, even behind a
    // backslash.
    const Row rows[] = {
        // Larger than any body taken.
        {"a chunk size of 9 hex digits", chunked + "100000005\r\nhello\r\n0\r\n\r\n", 413},
        {"a chunk size of 20 digits", chunked + "10000000000000000005\r\nhello\r\n0\r\n\r\n", 400},
        {"a negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", 400},
        {"a chunk size in C's hex", chunked + "0x5\r\nhello\r\n0\r\n\r\n", 400},
        {"a chunk size that is no number", chunked + "x\r\nhello\r\n0\r\n\r\n", 400},
        {"junk after the chunk size", chunked + "5 junk\r\nhello\r\n0\r\n\r\n", 400},
        {"no CRLF after the chunk data", chunked + "5\r\nhelloX0\r\n\r\n", 400},
        {"a trailer field", chunked + "5\r\nhello\r\n0\r\nA: 1\r\n\r\n", 400},
        {"two trailer fields", chunked + "5\r\nhello\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", 400},
        {"a space before the coding's colon",
         post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"a space before the length's colon", post + "Content-Length : 5\r\n\r\nhello", 400},
        {"a signed length", post + "Content-Length: +5\r\n\r\nhello", 400},
        {"a target with a space", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a target with a fragment", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a version in small letters", "GET /a http/1.1\r\nHost: x\r\n\r\n", 400},
        {"another protocol", "GET /a XYZ/1.1\r\nHost: x\r\n\r\n", 400},
        {"HTTP/2.0 on this connection", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"a control character in a quoted chunk extension",
         chunked + "5;a=\"b\x03\"\r\nhello\r\n0\r\n\r\n", 400},
        {"a control character quoted in a chunk extension",
         chunked + "5;a=\"b\\\x03\"\r\nhello\r\n0\r\n\r\n", 400},
        {"a delete in a quoted chunk extension", chunked + "5;a=\"b\x7f\"\r\nhello\r\n0\r\n\r\n",
         400},
        {"a chunk extension", chunked + "5;a=b\r\nhello\r\n0\r\n\r\n", 0},
        {"a quoted chunk extension with a tab and a quoted pair",
         chunked + "5;a=\"b\tc\\\"d\"\r\nhello\r\n0\r\n\r\n", 0},
        {"plain chunks", chunked + "5\r\nhello\r\n0\r\n\r\n", 0},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\n\r\n", 0},
    };
    for (const auto& row : rows) {
        // A limit of 1 MiB, so that the five bytes of "hello" never come near it and each refusal
        // is due to the framing of its row.
        const Read read = readRaw(row.raw, 1 << 20);
        if (row.status == 0) {
            EXPECT_TRUE(read.accepted) << row.label << ": " << read.response.status;
            continue;
        }
        EXPECT_FALSE(read.accepted) << row.label;
        EXPECT_EQ(read.response.status, row.status) << row.label;
        ASSERT_NE(findHeader(read.response.headers, "Connection"), nullptr) << row.label;
        EXPECT_EQ(*findHeader(read.response.headers, "Connection"), "close") << row.label;
    }
}

}  // namespace
}  // namespace connector::http::server::test

namespace connector::http::server::test {
namespace {

// Puts all of `data` as a connection would, the body after the head.
RequestParser::Status feed(RequestParser& parser, std::string_view data) {
    // put() reports in used how much it took, and the rest is given to it again. With
    // "Content-Length: 3" and "abc", a first call that returns head leaves "abc" for the next,
    // which returns complete. When the data ends with the head, the result stays head. After
    // complete or refused the loop stops, and bytes still left are dropped.
    for (;;) {
        std::size_t used = 0;
        const RequestParser::Status status = parser.put(data, used);
        data.remove_prefix(used);
        if (status != RequestParser::Status::head || data.empty()) {
            return status;
        }
    }
}

// A connection's parser is reset between its requests: nothing of the one before may show in
// the next, however the one before ended.
TEST(RequestReader, AResetParserReadsTheNextRequestAsANewOneWould) {
    struct Case {
        const char* label;
        std::string first;
        RequestParser::Status firstStatus;
    };
    // Five ways for a request to end, each leaving different state behind: a stored body, a body
    // still awaited, a refusal for size, a connection meant to close, and a refusal in the middle
    // of the fields.
    const Case cases[] = {
        {"complete with a body",
         "POST /a HTTP/1.1\r\nHost: x\r\nX-Old: 1\r\nContent-Length: 3\r\n\r\nabc",
         RequestParser::Status::complete},
        {"head whose body is still to come",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", RequestParser::Status::head},
        {"refused, body over the limit",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n",
         RequestParser::Status::refused},
        {"closing", "GET /a HTTP/1.0\r\nHost: x\r\n\r\n", RequestParser::Status::complete},
        {"malformed", "GET /a HTTP/1.1\r\nBad Header\r\n\r\n", RequestParser::Status::refused},
    };
    // Kept minimal, with one field, no body and HTTP/1.1, so that anything carried over stands out
    // in the checks below.
    const std::string next = "GET /b HTTP/1.1\r\nHost: y\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestParser parser(1024);
        // Makes sure the parser really is in the state the case names before it is reset.
        ASSERT_EQ(feed(parser, c.first), c.firstStatus);
        parser.reset();
        ASSERT_EQ(feed(parser, next), RequestParser::Status::complete);
        EXPECT_EQ(parser.head().method, "GET");
        EXPECT_EQ(parser.head().target, "/b");
        // Exactly one field: "X-Old" or a Host of the first request would raise the count. It is
        // asserted because the next line indexes the list.
        ASSERT_EQ(parser.head().headers.size(), 1u);
        EXPECT_EQ(parser.head().headers[0].second, "y");
        // The HTTP/1.0 case ended with a connection to be closed; that decision must not pass to
        // the next request.
        EXPECT_TRUE(parser.keepAlive());
        EXPECT_FALSE(parser.announcesBody());
        EXPECT_EQ(parser.takeBody(), "");
        // 200 is what the parser's refusal holds when nothing was refused, so a 413 or 400 from
        // the first request would show here.
        EXPECT_EQ(parser.refusal().status, 200);
    }
}

// What the chain sees of a request, every member, to compare a reused request with a new one.
std::string everything(const HttpRequest& request) {
    // Joins the members with "|" so that text which moved from one member to another changes the
    // result. A member added to HttpRequest has to be added here as well, or the comparison below
    // will not notice when it is left over.
    std::string text = request.method + "|" + request.target + "|" + request.path + "|" +
                       request.query + "|" + request.body + "|" + (request.secure ? "s" : "") +
                       "|" + request.profile + "|" + request.localAddress + "|" +
                       std::to_string(request.localPort) + "|" + request.contextRoot + "|";
    for (const auto& [name, value] : request.headers) {
        text.append(name).append(": ").append(value).append("\n");
    }
    return text;
}

// A connection reads its requests into one parser and one HttpRequest, which keep their
// buffers: the request after any other must read as it would on a connection of its own,
// with nothing left of the one before (fields, body, query, cookies, a path changed by a link),
// however that one ended.
TEST(RequestReader, AReusedRequestHoldsNothingOfTheOneBefore) {
    const std::string longValue(300, 'v');
    struct Case {
        const char* label;
        std::string first;
        bool firstAccepted;
    };
    // The first case fills the most members and also prepares the reused request for all the
    // others. Each of the remaining ones ends differently: chunked, refused for its path, for its
    // size, or for its two lengths.
    const Case cases[] = {
        {"more and longer fields, a query and a body",
         "POST /first/a%20b?x=1&y=" + longValue +
             " HTTP/1.1\r\nHost: first.example:31415\r\n"
             "Cookie: session=" +
             longValue + "\r\nX-Long: " + longValue +
             "\r\nX-More: 1\r\n"
             "Content-Length: 10\r\n\r\n0123456789",
         true},
        {"a chunked body",
         "POST /first HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\nCookie: b=2\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true},
        {"refused on its path (400)",
         "GET /a/../b?q=1 HTTP/1.1\r\nHost: x\r\nCookie: c=" + longValue + "\r\n\r\n", false},
        {"refused, body over the limit (413)",
         "POST /big?q HTTP/1.1\r\nHost: x\r\nCookie: c=1\r\nContent-Length: 99999\r\n\r\n", false},
        {"refused, two lengths (400)",
         "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false},
    };
    // Each leaves out something that a request before it had: the first has no query, cookie or
    // body, the second no cookie, the third no query or body.
    const std::string nexts[] = {
        "GET /b HTTP/1.1\r\nHost: y\r\n\r\n",
        "POST /c?z HTTP/1.1\r\nHost: y\r\nContent-Length: 2\r\n\r\nhi",
        "GET / HTTP/1.1\r\nHost: y\r\nCookie: s=2\r\n\r\n",
    };
    // The same values that readRaw() uses, because profile, address and port are part of the text
    // compared at the end.
    ListenerInfo listener;
    listener.profile = "loopbackHttp";
    listener.localAddress = "127.0.0.1";
    listener.localPort = 31415;
    for (const auto& c : cases) {
        for (const auto& next : nexts) {
            SCOPED_TRACE(std::string(c.label) + " then " + next);
            // The reference: the same request read with a new parser into a new HttpRequest, under
            // the same limit of 1024.
            const Read alone = readRaw(next, 1024);
            ASSERT_TRUE(alone.accepted);
            RequestParser parser(1024);
            // As a connection's request after one that had everything.
            HttpRequest request = readRaw(cases[0].first, 1024).request;
            HttpResponse response;
            const RequestParser::Status status = feed(parser, c.first);
            // A request can be refused by the parser or by acceptHead. The && skips acceptHead
            // when the parser has refused, since the head may then be incomplete; request in that
            // case still holds what the first case left in it.
            bool accepted = status != RequestParser::Status::refused &&
                            acceptHead(parser.head(), listener, request, response);
            if (accepted) {
                parser.takeBody(request.body);
                // A link may change the request: nothing of that may stay either.
                request.contextRoot = "/first";
                // The path and context root are altered the way a link might do it. Reading the
                // next head has to overwrite both, or the final comparison fails.
                request.path = "/changed";
            }
            EXPECT_EQ(accepted, c.firstAccepted);
            // Only the parser is reset. The request and response are passed on as they are, so it
            // is up to acceptHead() and takeBody() to replace every old value.
            parser.reset();
            ASSERT_EQ(feed(parser, next), RequestParser::Status::complete);
            ASSERT_TRUE(acceptHead(parser.head(), listener, request, response));
            // Called for requests without a body too, so that a body kept from before, such as
            // "0123456789", is replaced by an empty one.
            parser.takeBody(request.body);
            EXPECT_EQ(everything(request), everything(alone.request));
            EXPECT_EQ(parser.refusal().status, 200);
        }
    }
}

}  // namespace
}  // namespace connector::http::server::test
