// The WebSocket protocol without a socket: the handshake's checks and the frame reader against
// hostile frames, each fed whole and byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/testing/WebSocketClient.hpp"
#include "websocket/WebSocketProtocol.hpp"

namespace connector::http::server::test {
namespace {

using connector::testing::clientFrame;
using connector::testing::closePayload;
using connector::testing::textFrame;
using Event = FrameReader::Event;

// Passed to each FrameReader below as its message limit. The cases sit on both sides of it: a text
// of 64 bytes is delivered, and one of 65 ends in a fault with code 1009.
constexpr std::size_t kLimit = 64;

// One row of input and the outcome it must have. Which of the last two fields counts depends on
// `last`: a text or ping row is compared by payload, a close or fault row by code, and the other
// field is not looked at.
struct FrameCase {
    const char* label;
    std::string bytes;
    Event last;           // the event the bytes end in
    // Text and ping rows carry 0 here, which is not compared with anything.
    std::uint16_t code;   // for close and fault
    // Close rows leave this empty even when the frame carries a reason, as "bye" does, because the
    // reason is not compared.
    std::string payload;  // for text and ping
};

// Builds a frame header by hand, for length forms that break the rules or announce more than is
// sent. `second` holds the mask bit and the length marker: 0xFE is the mask bit plus 126, so two
// length bytes follow, and 0xFF is the mask bit plus 127, so eight follow. No payload comes after
// the masking key, so the reader has to fault on the header alone.
std::string lengthBytes(std::uint8_t first, std::uint8_t second, const std::string& extended) {
    // The braces make a string of these two characters; with parentheses the first would be taken
    // as a repeat count. Callers pass `extended` with an explicit size, since its zero bytes would
    // otherwise end the literal early.
    return std::string{static_cast<char>(first), static_cast<char>(second)} + extended +
           std::string("\x01\x02\x03\x04", 4);
}

// The rows run in groups: accepted input first, then faults with 1002 for framing, 1007 for text
// that is not UTF-8, 1009 for size and 1003 for binary. Some rows also fix which check wins. A
// ping of 126 bytes is over kLimit too, yet must give 1002 and not 1009. Code 1005 is what the
// reader reports for a close without a code, but a fault when a frame carries it.
const std::vector<FrameCase>& frameCases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<FrameCase> cases = {
        {"a masked text frame", textFrame("hello"), Event::text, 0, "hello"},
        {"an empty text frame", textFrame(""), Event::text, 0, ""},
        {"a text in three fragments",
         clientFrame(0x01, "he") + clientFrame(0x00, "ll") + clientFrame(0x80, "o"), Event::text, 0,
         "hello"},
        {"a ping between fragments",
         clientFrame(0x01, "he") + clientFrame(0x89, "p") + clientFrame(0x80, "llo"), Event::text,
         0, "hello"},
        {"a character split over fragments",
         clientFrame(0x01, "\xE2\x82") + clientFrame(0x80, "\xAC"), Event::text, 0, "\xE2\x82\xAC"},
        {"a four-byte character", textFrame("\xF0\x9F\x98\x80"), Event::text, 0,
         "\xF0\x9F\x98\x80"},
        {"a message of exactly the limit", textFrame(std::string(kLimit, 'x')), Event::text, 0,
         std::string(kLimit, 'x')},
        {"a ping", clientFrame(0x89, "are you there"), Event::ping, 0, "are you there"},
        {"a close with a code", clientFrame(0x88, closePayload(1000, "bye")), Event::close, 1000,
         ""},
        {"a close without a code", clientFrame(0x88, ""), Event::close, 1005, ""},
        {"a close with an application code", clientFrame(0x88, closePayload(4000)), Event::close,
         4000, ""},

        {"an unmasked frame", clientFrame(0x81, "hi", false), Event::fault, 1002, ""},
        {"reserved bit 1", clientFrame(0xC1, "hi"), Event::fault, 1002, ""},
        {"reserved bit 2", clientFrame(0xA1, "hi"), Event::fault, 1002, ""},
        {"reserved bit 3", clientFrame(0x91, "hi"), Event::fault, 1002, ""},
        {"a fragmented ping", clientFrame(0x09, "p"), Event::fault, 1002, ""},
        {"a fragmented close", clientFrame(0x08, closePayload(1000)), Event::fault, 1002, ""},
        {"a ping over 125 bytes", clientFrame(0x89, std::string(126, 'p')), Event::fault, 1002, ""},
        {"opcode 3", clientFrame(0x83, "x"), Event::fault, 1002, ""},
        {"opcode 11", clientFrame(0x8B, "x"), Event::fault, 1002, ""},
        {"a continuation without a message", clientFrame(0x80, "x"), Event::fault, 1002, ""},
        {"a text inside a fragmented text", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
         Event::fault, 1002, ""},
        {"a 16-bit length for a short frame", lengthBytes(0x81, 0xFE, std::string("\x00\x05", 2)),
         Event::fault, 1002, ""},
        {"a 64-bit length for a short frame",
         lengthBytes(0x81, 0xFF, std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8)), Event::fault,
         1002, ""},
        {"a 64-bit length with its top bit set",
         lengthBytes(0x81, 0xFF, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)), Event::fault,
         1002, ""},
        {"a close of one byte", clientFrame(0x88, "\x03"), Event::fault, 1002, ""},
        {"close code 1005", clientFrame(0x88, closePayload(1005)), Event::fault, 1002, ""},
        {"close code 999", clientFrame(0x88, closePayload(999)), Event::fault, 1002, ""},
        {"close code 5000", clientFrame(0x88, closePayload(5000)), Event::fault, 1002, ""},

        {"a byte that is never UTF-8", textFrame("ok\xFF"), Event::fault, 1007, ""},
        {"an overlong slash", textFrame("\xC0\xAF"), Event::fault, 1007, ""},
        {"a surrogate", textFrame("\xED\xA0\x80"), Event::fault, 1007, ""},
        {"a code point past U+10FFFF", textFrame("\xF4\x90\x80\x80"), Event::fault, 1007, ""},
        {"a character cut off at the end", textFrame("\xE2\x82"), Event::fault, 1007, ""},
        {"a bad byte in the last fragment", clientFrame(0x01, "\xE2\x82") + clientFrame(0x80, "("),
         Event::fault, 1007, ""},
        {"a close reason that is not UTF-8", clientFrame(0x88, closePayload(1000, "\xFF")),
         Event::fault, 1007, ""},

        {"a frame over the limit", textFrame(std::string(kLimit + 1, 'x')), Event::fault, 1009, ""},
        {"fragments over the limit together",
         clientFrame(0x01, std::string(kLimit, 'x')) + clientFrame(0x80, "y"), Event::fault, 1009,
         ""},
        {"a huge announced length",
         lengthBytes(0x81, 0xFF, std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8)), Event::fault,
         1009, ""},

        {"a binary message", clientFrame(0x82, "\x01\x02"), Event::fault, 1003, ""},
    };
    return cases;
}

// Feeds `bytes` in pieces of `step` and returns the last event, skipping pings and texts that
// come before the end.
Event feed(FrameReader& reader, const std::string& bytes, std::size_t step) {
    // The result if there are no bytes to feed.
    Event last = Event::more;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // substr stops at the end of the string, so a step longer than the input gives it all in
        // one piece.
        const std::string piece = bytes.substr(at, step);
        std::size_t offset = 0;
        while (offset < piece.size()) {
            std::size_t used = 0;
            // put may stop in the middle of a piece, after a complete message, so it is called
            // again with what it left. With a ping between fragments, the whole input comes back
            // first as a ping and later as the text.
            last = reader.put(std::string_view(piece).substr(offset), used);
            offset += used;
            // Both events end the stream, so bytes behind them are not offered and cannot replace
            // the result.
            if (last == Event::fault || last == Event::close) {
                return last;
            }
            // Without progress the same bytes would be offered forever.
            if (used == 0) {
                break;
            }
        }
        at += step;
    }
    // A text or ping is seen here only if its event comes with the final byte, since a later
    // Event::more would replace it.
    return last;
}

TEST(WebSocketFrames, EachCaseEndsInItsEventWholeAndByteByByte) {
    for (const auto& c : frameCases()) {
        // The added 1 keeps the first step above zero, which would never advance in feed, and
        // apart from the step of 1 for any input that is not empty.
        for (const std::size_t step : {c.bytes.size() + 1, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.label) + (step == 1 ? ", byte by byte" : ", whole"));
            // A new reader for each run, because a fault is final and fragments are remembered
            // between calls.
            FrameReader reader(kLimit);
            const Event last = feed(reader, c.bytes, step);
            // Stops the test on a wrong event, as the payload or code would then mean nothing. The
            // casts make a mismatch print as numbers.
            ASSERT_EQ(static_cast<int>(last), static_cast<int>(c.last));
            if (c.last == Event::text || c.last == Event::ping) {
                EXPECT_EQ(reader.payload(), c.payload);
            } else {
                EXPECT_EQ(reader.closeCode(), c.code);
            }
        }
    }
}

// The second frame is well formed, so only the remembered fault can refuse it. `used` must be set
// to 0 by that call and not keep the count of the first.
TEST(WebSocketFrames, AFaultIsFinalAndTakesNoMoreBytes) {
    FrameReader reader(kLimit);
    std::size_t used = 0;
    ASSERT_EQ(reader.put(clientFrame(0x81, "x", false), used), Event::fault);
    const std::string next = textFrame("after");
    EXPECT_EQ(reader.put(next, used), Event::fault);
    EXPECT_EQ(used, 0u);
}

// put returns at the end of the first message even though more bytes are at hand, and `used` says
// where the second begins. Each frame is 2 bytes of header, 4 of masking key and 3 of text, so the
// two counts must add up to 18.
TEST(WebSocketFrames, ConsecutiveMessagesComeOneAtATime) {
    FrameReader reader(kLimit);
    const std::string bytes = textFrame("one") + textFrame("two");
    std::size_t used = 0;
    ASSERT_EQ(reader.put(bytes, used), Event::text);
    EXPECT_EQ(reader.payload(), "one");
    std::size_t rest = 0;
    // The first payload is checked before this call, which replaces it.
    ASSERT_EQ(reader.put(std::string_view(bytes).substr(used), rest), Event::text);
    EXPECT_EQ(reader.payload(), "two");
    EXPECT_EQ(used + rest, bytes.size());
}

// The sizes lie on both sides of each change of length form: up to 125 the length fits the second
// byte, up to 65535 it takes two more bytes, and beyond that eight more. A text of 126 bytes thus
// makes a frame of 130.
TEST(WebSocketFrames, ServerFramesUseTheShortestLength) {
    struct Case {
        std::size_t size;
        std::size_t header;
    };
    for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        SCOPED_TRACE(c.size);
        const std::string frame = serverFrame(Opcode::text, std::string(c.size, 'a'));
        EXPECT_EQ(frame.size(), c.header + c.size);
        // The final-fragment bit, 0x80, together with the text opcode, 1.
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0);  // servers never mask
    }
}

// A request that is accepted as it stands, from which the refused ones are made by changing one
// thing. Connection and Sec-WebSocket-Protocol hold lists with the wanted entry last, so a check
// that compared the whole value would refuse it.
HttpRequest handshake() {
    HttpRequest request;
    request.method = "GET";
    request.headers = {{"Host", "127.0.0.1:4000"},
                       {"Upgrade", "websocket"},
                       {"Connection", "keep-alive, Upgrade"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Protocol", "other, connector.v1"},
                       {"Origin", "http://127.0.0.1:4000"}};
    return request;
}

// The name must match handshake() in spelling and case; otherwise the request comes back complete
// and the case tests nothing.
HttpRequest without(const char* name) {
    HttpRequest request = handshake();
    for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
        if (it->first == name) {
            request.headers.erase(it);
            // Erasing invalidates the iterator, so the loop must end here.
            break;
        }
    }
    return request;
}

// Removes the old header first, so that the request holds the new value alone and not two headers
// of one name.
HttpRequest with(const char* name, const char* value) {
    HttpRequest request = without(name);
    request.headers.emplace_back(name, value);
    return request;
}

// A wrong version gives 426, a missing Origin 403 and other faults of the request 400. The last
// row has a valid request and gives 500, because the bad value is the handler's own: its line
// break would start another header line in the response.
TEST(WebSocketHandshake, RefusalsNameTheirReason) {
    struct Case {
        const char* label;
        HttpRequest request;
        std::string subprotocol;
        int status;
    };
    HttpRequest post = handshake();
    post.method = "POST";
    const std::vector<Case> cases = {
        {"a POST", post, "connector.v1", 400},
        {"no Upgrade", without("Upgrade"), "connector.v1", 400},
        {"Upgrade to something else", with("Upgrade", "h2c"), "connector.v1", 400},
        {"Connection without upgrade", with("Connection", "keep-alive"), "connector.v1", 400},
        {"no version", without("Sec-WebSocket-Version"), "connector.v1", 426},
        {"version 8", with("Sec-WebSocket-Version", "8"), "connector.v1", 426},
        {"no key", without("Sec-WebSocket-Key"), "connector.v1", 400},
        {"a key of the wrong length", with("Sec-WebSocket-Key", "c2hvcnQ="), "connector.v1", 400},
        {"no Origin", without("Origin"), "connector.v1", 403},
        {"no subprotocol", without("Sec-WebSocket-Protocol"), "connector.v1", 400},
        {"another subprotocol", with("Sec-WebSocket-Protocol", "chat"), "connector.v1", 400},
        {"a subprotocol differing in case", with("Sec-WebSocket-Protocol", "Connector.V1"),
         "connector.v1", 400},
        {"a handler's subprotocol that is no token", handshake(), "a\r\nSet-Cookie: x", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh for each row, so the check that it is empty shows that a refusal writes no accept
        // value.
        std::string accept;
        HttpResponse response;
        EXPECT_FALSE(acceptWebSocketHandshake(c.request, c.subprotocol, accept, response));
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(accept.empty());
    }
}

TEST(WebSocketHandshake, AcceptsTheSampleOfTheProtocol) {
    std::string accept;
    HttpResponse response;
    ASSERT_TRUE(acceptWebSocketHandshake(handshake(), "connector.v1", accept, response));
    // Depends only on the Sec-WebSocket-Key in handshake(), so the two strings must be changed
    // together.
    EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace connector::http::server::test
