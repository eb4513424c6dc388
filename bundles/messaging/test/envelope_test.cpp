// The envelopes a page may send, well-formed and not, and the ones the server writes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Envelope.hpp"

namespace connector::messaging {
namespace {

// One row of the table below. A refused row fills op, channel and data with placeholders that are
// not compared, while reads and id are checked for each row the loop reaches.
struct ReadCase {
    const char* label;
    std::string text;
    bool reads;
    Envelope::Op op;
    const char* channel;
    // The expected data as JSON text, compared byte for byte. An envelope that has no data field
    // is expected to read as the text null, not as an empty string.
    std::string data;
    std::optional<std::uint64_t> id;  // also when the envelope is refused
};

// Runs readEnvelope over a table: the first rows must be read into exactly these fields, the rows
// after the blank line must be refused with some error text. The wording of that text is left
// open, so it can change without touching this test.
TEST(Envelope, PagesEnvelopesAreReadOrRefusedWithAReason) {
    using Op = Envelope::Op;
    // Well-formed JSON of 65 nested arrays, so the row that uses it is refused for its depth and
    // not for its syntax. Inside the envelope's own object the innermost array sits at level 66.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    // The id rows pin the range and the spelling. 9007199254740991 is 2^53 - 1, the highest id
    // read, and one more is refused. 1.0 and 1e3 are whole numbers in value but are refused for
    // how they are written, and true, false, null and "1" are not converted to numbers.
    const std::vector<ReadCase> cases = {
        {"a subscribe", R"({"op":"subscribe","channel":"demo.clock"})", true, Op::subscribe,
         "demo.clock", "null", std::nullopt},
        {"an unsubscribe", R"({"op":"unsubscribe","channel":"a-b_c.9"})", true, Op::unsubscribe,
         "a-b_c.9", "null", std::nullopt},
        {"a publish", R"({"op":"publish","channel":"x","data":{"n":1}})", true, Op::publish, "x",
         R"({"n":1})", std::nullopt},
        {"a publish of a string", R"({"op":"publish","channel":"x","data":"t\"q"})", true,
         Op::publish, "x", R"("t\"q")", std::nullopt},
        {"a request", R"({"op":"request","channel":"demo.echo","id":7,"data":[1,2]})", true,
         Op::request, "demo.echo", "[1,2]", 7},
        {"a request of the highest id", R"({"op":"request","channel":"e","id":9007199254740991})",
         true, Op::request, "e", "null", 9007199254740991u},
        {"fields in another order", R"({"data":true,"channel":"x","op":"publish"})", true,
         Op::publish, "x", "true", std::nullopt},
        {"data keeps the page's key order",
         R"({"op":"publish","channel":"x","data":{"b":1,"a":2}})", true, Op::publish, "x",
         R"({"b":1,"a":2})", std::nullopt},

        {"not JSON", "subscribe demo", false, Op::subscribe, "", "", std::nullopt},
        {"an array", R"(["subscribe"])", false, Op::subscribe, "", "", std::nullopt},
        {"no op", R"({"channel":"x"})", false, Op::subscribe, "", "", std::nullopt},
        {"an unknown op", R"({"op":"shout","channel":"x"})", false, Op::subscribe, "", "",
         std::nullopt},
        {"an op that is no string", R"({"op":1,"channel":"x"})", false, Op::subscribe, "", "",
         std::nullopt},
        {"no channel", R"({"op":"subscribe"})", false, Op::subscribe, "", "", std::nullopt},
        {"an empty channel", R"({"op":"subscribe","channel":""})", false, Op::subscribe, "", "",
         std::nullopt},
        {"a channel in capitals", R"({"op":"subscribe","channel":"Demo"})", false, Op::subscribe,
         "", "", std::nullopt},
        {"a channel with a slash", R"({"op":"subscribe","channel":"a/b"})", false, Op::subscribe,
         "", "", std::nullopt},
        {"a channel of 129 bytes",
         R"({"op":"subscribe","channel":")" + std::string(129, 'a') + R"("})", false, Op::subscribe,
         "", "", std::nullopt},
        {"a request without an id", R"({"op":"request","channel":"x"})", false, Op::request, "", "",
         std::nullopt},
        {"a request with a negative id", R"({"op":"request","channel":"x","id":-1})", false,
         Op::request, "", "", std::nullopt},
        {"a request with a fractional id", R"({"op":"request","channel":"x","id":1.5})", false,
         Op::request, "", "", std::nullopt},
        {"a request with an id past 2^53",
         R"({"op":"request","channel":"x","id":9007199254740992})", false, Op::request, "", "",
         std::nullopt},
        {"a request with a string id", R"({"op":"request","channel":"x","id":"1"})", false,
         Op::request, "", "", std::nullopt},
        {"a request with the id true", R"({"op":"request","channel":"x","id":true})", false,
         Op::request, "", "", std::nullopt},
        {"a request with the id false", R"({"op":"request","channel":"x","id":false})", false,
         Op::request, "", "", std::nullopt},
        {"a request with the id null", R"({"op":"request","channel":"x","id":null})", false,
         Op::request, "", "", std::nullopt},
        {"a request with a whole id written as a fraction",
         R"({"op":"request","channel":"x","id":1.0})", false, Op::request, "", "", std::nullopt},
        {"a request with an id in exponent form", R"({"op":"request","channel":"x","id":1e3})",
         false, Op::request, "", "", std::nullopt},
        {"a request with an id of 2^63",
         R"({"op":"request","channel":"x","id":9223372036854775808})", false, Op::request, "", "",
         std::nullopt},
        {"a request with an id of 2^64 - 1",
         R"({"op":"request","channel":"x","id":18446744073709551615})", false, Op::request, "", "",
         std::nullopt},
        {"a request with an id of 2^64, which wraps to 0 as it is read",
         R"({"op":"request","channel":"x","id":18446744073709551616})", false, Op::request, "", "",
         std::nullopt},
        {"a request with an id in an array", R"({"op":"request","channel":"x","id":[1]})", false,
         Op::request, "", "", std::nullopt},
        {"a request to a bad channel keeps its id", R"({"op":"request","channel":"X","id":3})",
         false, Op::request, "", "", 3},
        {"data nested too deep", R"({"op":"publish","channel":"x","data":)" + deep + "}", false,
         Op::publish, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each row, so that a field, an error or an id left by the row before cannot
        // satisfy a check.
        Envelope envelope;
        std::string error;
        std::optional<std::uint64_t> id;
        // A wrong verdict ends the whole test, as the checks below would then look at an envelope
        // that was not filled as the row expects. The error text is printed to show why a good
        // envelope was refused.
        ASSERT_EQ(readEnvelope(c.text, envelope, error, id), c.reads) << error;
        // Checked before the refused rows leave the loop, because an id can come back from a
        // refusal too: the request to channel "X" is refused, yet its id 3 is reported, which lets
        // an error be matched to the request.
        EXPECT_EQ(id, c.id);
        if (!c.reads) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(envelope.op, c.op);
        EXPECT_EQ(envelope.channel, c.channel);
        EXPECT_EQ(envelope.data, c.data);
        // Rows without an id leave envelope.id unchecked, so its value for a subscribe or a
        // publish is not part of what this test holds fixed.
        if (c.id) {
            EXPECT_EQ(envelope.id, *c.id);
        }
    }
}

// Compares whole strings, so the order of the fields and the absence of spaces between them are
// fixed here as well as the values.
TEST(Envelope, ServerEnvelopesAreJsonWithTheirFields) {
    EXPECT_EQ(messageEnvelope("demo.clock", R"({"time":1})"),
              R"({"op":"message","channel":"demo.clock","data":{"time":1}})");
    // The data argument is JSON text that is put in as it stands: "[1]" becomes an array in the
    // envelope, not a quoted string.
    EXPECT_EQ(replyEnvelope(12, "[1]"), R"({"op":"reply","id":12,"data":[1]})");
    // The application's data goes out as it wrote it: not read again, so neither reordered nor
    // respelt (a reader would also wrap the integer past 2^64 - 1 to 0).
    const std::string data = R"({ "b" : 1.0, "a" : 18446744073709551616 })";
    // The expected text is joined from the same data string, so its inner spaces, the 1.0 and the
    // key order b before a must all come through unchanged.
    EXPECT_EQ(replyEnvelope(1, data), R"({"op":"reply","id":1,"data":)" + data + "}");
    EXPECT_EQ(messageEnvelope("x", data), R"({"op":"message","channel":"x","data":)" + data + "}");
    // Unlike data, the error is plain text that the function itself quotes and escapes: no "x"
    // goes in with bare quotes and comes out with a backslash before each.
    EXPECT_EQ(errorEnvelope(4, "no \"x\""), R"({"op":"error","id":4,"error":"no \"x\""})");
    // Without an id the field is left out, not written as null.
    EXPECT_EQ(errorEnvelope(std::nullopt, "bad"), R"({"op":"error","error":"bad"})");
    // JSON forbids raw control characters inside a string, so the newline and the byte 1 must be
    // escaped. Only validity is checked, which leaves the choice of escape open.
    EXPECT_TRUE(isJson(errorEnvelope(1, "line\nbreak \x01")));
    // A handler's failure text may carry any bytes; the page still gets UTF-8, which it can read.
    EXPECT_EQ(errorEnvelope(2, "bad \xFF byte"),
              "{\"op\":\"error\",\"id\":2,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace connector::messaging
