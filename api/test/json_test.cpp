// JSON both ways for bundles: bounded reading, request bodies a route refuses, and text that
// stays UTF-8 whatever bytes went in.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>

#include "ResponseHeader.hpp"
#include "connector/http/JsonBody.hpp"
#include "connector/http/Router.hpp"
#include "connector/json/Json.hpp"
#include "connector/messaging/MessageService.hpp"

namespace {

namespace http = connector::http;
namespace json = connector::json;
using http::testing::header;

// Checked by another reader than the one under test: Poco's converter counts what it replaced.
bool isUtf8(const std::string& text) {
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, utf8);
    std::string out;
    return converter.convert(text, out) == 0;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, ReadsAnyValueWithinItsBoundsAndWritesItBack) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> written;  // nullopt: refused
        bool tooLarge = false;
    };
    const std::vector<Case> cases = {
        {"an object keeps its key order", R"({"b":1, "a":[true,null,"x"]})",
         R"({"b":1,"a":[true,null,"x"]})"},
        {"a string at the top", R"("caf\u00e9")", "\"caf\xC3\xA9\""},
        {"a number at the top", " 12 ", "12"},
        {"null at the top", "null", "null"},
        {"a repeated key keeps its last value", R"({"a":1,"a":2})", R"({"a":2})"},
        {"64 levels", nested(64), nested(64)},
        {"65 levels", nested(65), std::nullopt},
        {"a hundred thousand levels", nested(100000), std::nullopt},
        {"two values", "1,2", std::nullopt},
        {"a value and then more", "[1]]", std::nullopt},
        {"an array closed early", "1],[2", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks only", "  ", std::nullopt},
        {"a trailing comma", "[1,]", std::nullopt},
        {"single quotes", "{'a':1}", std::nullopt},
        {"a comment", "[1] // one", std::nullopt},
        {"a stray byte", "[\"\xFF\"]", std::nullopt},
        {"an overlong form", "[\"\xC0\xAF\"]", std::nullopt},
        {"an encoded surrogate", "[\"\xED\xA0\x80\"]", std::nullopt},
        {"an escaped lone surrogate", R"(["\ud800"])", std::nullopt},
        {"past the size limit", "[" + std::string(1 << 20, ' ') + "]", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            const auto value = json::parse(c.text);
            ASSERT_TRUE(c.written) << "read as " << json::stringify(value);
            EXPECT_EQ(json::stringify(value), *c.written);
        } catch (const json::ParseError& e) {
            EXPECT_FALSE(c.written) << e.what();
            EXPECT_EQ(e.tooLarge(), c.tooLarge) << e.what();
        }
    }
}

TEST(Json, RefusalsNameTheRuleAndNotTheText) {
    const std::string secret = R"({"token":"s3cr3t")";
    try {
        json::parse(secret);
        FAIL() << "read an object that is not closed";
    } catch (const json::ParseError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
    json::Limits small;
    small.maxBytes = 4;
    small.maxDepth = 1;
    EXPECT_THROW(json::parse("[1,2]", small), json::ParseError);
    EXPECT_THROW(json::parse("[[]]", {64, 1}), json::ParseError);
    EXPECT_NO_THROW(json::parse("[[]]", {64, 2}));
    EXPECT_NO_THROW(json::parse(nested(200), {1024, std::numeric_limits<std::size_t>::max()}));
}

TEST(Json, ObjectsWriteTheirKeysInTheOrderSet) {
    auto item = json::object();
    item->set("z", "last \"first\"");
    item->set("a", 1);
    auto list = json::array();
    list->add(item);
    list->add(Poco::Dynamic::Var());
    EXPECT_EQ(json::stringify(list), R"([{"z":"last \"first\"","a":1},null])");
}

struct BodyCase {
    const char* label;
    const char* contentType;  // nullptr: no Content-Type field
    std::string body;
    int status;  // 200: read
    const char* contentEncoding = nullptr;
};

TEST(JsonBody, ReadsAJsonBodyAndRefusesAnyOtherWithoutEchoingIt) {
    const std::vector<BodyCase> cases = {
        {"application/json", "application/json", R"({"title":"milk"})", 200},
        {"a utf-8 charset", "application/json; charset=utf-8", "[1]", 200},
        {"a quoted charset in capitals", "Application/JSON;charset=\"UTF-8\"", "[1]", 200},
        {"a +json type", "application/merge-patch+json", "{}", 200},
        {"a scalar body", "application/json", "\"milk\"", 200},
        {"no content type", nullptr, "{}", 415},
        {"plain text", "text/plain", "{}", 415},
        {"a form", "application/x-www-form-urlencoded", "a=1", 415},
        {"a json-like text type", "text/json", "{}", 415},
        {"a bare +json", "application/+json", "{}", 415},
        {"another charset", "application/json; charset=latin1", "{}", 415},
        {"another parameter", "application/json; profile=x", "{}", 415},
        {"a prefix of the type", "application/jsonx", "{}", 415},
        {"gzipped", "application/json", "{}", 415, "gzip"},
        {"the identity coding", "application/json", "{}", 200, "identity"},
        {"an empty body", "application/json", "", 400},
        {"malformed", "application/json", R"({"title":<script>})", 400},
        {"not UTF-8", "application/json", "[\"\xFF<script>\"]", 400},
        {"nested too deep", "application/json", nested(65), 400},
        {"too large", "application/json", "[" + std::string(1 << 20, ' ') + "]", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http::HttpRequest request;
        request.method = "POST";
        request.path = "/api/todo";
        if (c.contentType != nullptr) {
            request.headers.emplace_back("Content-Type", c.contentType);
        }
        if (c.contentEncoding != nullptr) {
            request.headers.emplace_back("Content-Encoding", c.contentEncoding);
        }
        request.body = c.body;
        http::HttpResponse response;
        const auto value = http::readJsonBody(request, response);
        ASSERT_EQ(value.has_value(), c.status == 200);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(response.body.empty());
            continue;
        }
        EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.body.find("script"), std::string::npos) << response.body;
    }
}

// A route that reads a body and echoes a query value, as a bundle writes one.
class JsonRoutes : public ::testing::Test {
  protected:
    JsonRoutes() {
        router_.post("/api/todo",
                     [](const http::RouteRequest& request, http::HttpResponse& response) {
                         const auto body = http::readJsonBody(request, response);
                         if (!body) {
                             return;
                         }
                         const auto todo = body->extract<Poco::JSON::Object::Ptr>();
                         auto created = json::object();
                         created->set("title", todo->getValue<std::string>("title"));
                         created->set("by", request.query("by").value_or(""));
                         http::setJson(response, created, 201);
                     });
        router_.get(
            "/api/echo", [](const http::RouteRequest& request, http::HttpResponse& response) {
                http::setJson(response,
                              "{\"q\":" + http::jsonQuote(request.query("q").value_or("")) + "}");
            });
    }

    http::HttpResponse send(const std::string& method, const std::string& path,
                            const std::string& query, const std::string& body = {}) {
        http::HttpRequest request;
        request.method = method;
        request.path = path;
        request.query = query;
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body;
        http::HttpResponse response;
        router_.handle(request, response);
        return response;
    }

    http::Router router_;
};

TEST_F(JsonRoutes, ARouteReadsTheBodyAndAnswersInJson) {
    const auto created = send("POST", "/api/todo", "by=ann", R"({"title":"milk \u00e9"})");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(header(created, "Content-Type"), "application/json");
    EXPECT_EQ(created.body, "{\"title\":\"milk \xC3\xA9\",\"by\":\"ann\"}");

    const auto refused = send("POST", "/api/todo", "", "{\"title\":");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Bad Request");
}

TEST_F(JsonRoutes, AQueryValueThatIsNotUtf8IsAnsweredAsUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* label;
        std::string query;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"a stray byte", "q=%FF", replacement},
        {"between letters", "q=a%FFb", "a" + replacement + "b"},
        {"a cut sequence is one part", "q=x%E2%82", "x" + replacement},
        {"a cut sequence keeps the quote after it", "q=%E2%82%22%5C", replacement + R"(\"\\)"},
        {"a cut sequence keeps the letter after it", "q=%F0%9F%98a", replacement + "a"},
        {"an overlong slash is two parts", "q=%C0%AF", replacement + replacement},
        {"an encoded surrogate is three", "q=%ED%A0%80", replacement + replacement + replacement},
        {"past U+10FFFF is four", "q=%F4%90%80%80",
         replacement + replacement + replacement + replacement},
        {"UTF-8 passes", "q=%C3%A9%F0%9F%98%80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"controls are escaped", "q=%01%0A%22", R"(\u0001\n\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& response :
             {send("GET", "/api/echo", c.query),
              send("POST", "/api/todo", "by=" + c.query.substr(2), R"({"title":""})")}) {
            EXPECT_TRUE(isUtf8(response.body)) << response.body;
            EXPECT_NE(response.body.find("\"" + c.echoed + "\""), std::string::npos)
                << response.body;
            EXPECT_NO_THROW(json::parse(response.body)) << response.body;
        }
    }
}

// What a subscriber writes (the messaging page's example), driven with a message from plain
// values.
class RecordingReplier final : public connector::messaging::IncomingMessage::Replier {
  public:
    bool reply(const std::string& data) override {
        replies.push_back(data);
        return true;
    }
    bool fail(const std::string& error) override {
        replies.push_back("failed: " + error);
        return true;
    }
    std::vector<std::string> replies;
};

TEST(JsonMessages, ASubscriberReadsTheDataAndRepliesInJson) {
    const connector::messaging::MessageHandler add =
        [](const connector::messaging::IncomingMessage& message) {
            const auto numbers = json::parse(message.data()).extract<Poco::JSON::Object::Ptr>();
            auto answer = json::object();
            answer->set("sum", numbers->getValue<double>("a") + numbers->getValue<double>("b"));
            message.reply(json::stringify(answer));
        };
    const auto replier = std::make_shared<RecordingReplier>();
    add(connector::messaging::IncomingMessage("calc.add", R"({"a":2,"b":3.5})", 1, true, replier));
    EXPECT_EQ(replier->replies, std::vector<std::string>{R"({"sum":5.5})"});
    EXPECT_THROW(add(connector::messaging::IncomingMessage("calc.add", "[1", 1, true, replier)),
                 json::ParseError);
}

}  // namespace
