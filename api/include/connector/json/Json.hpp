#pragma once

// Reading and writing JSON in a bundle, with Poco JSON: the one JSON library of the project.
//
// Bundles hand JSON to the connector and to each other as text (a response body, message data),
// so that no interface of the API carries a type of a JSON library and no bundle's ABI depends
// on its version. This header is therefore compiled into the bundle that includes it, against
// the Poco that bundle links: link the target `connector_json` (`ConnectorImpl::connector_json`
// outside the tree), which brings Poco::JSON and Poco::Foundation along.
//
//     const Poco::Dynamic::Var value = connector::json::parse(text);   // throws ParseError
//     auto reply = connector::json::object();
//     reply->set("count", 3);
//     const std::string out = connector::json::stringify(reply);       // {"count":3}
//
// Reading is bounded, because its input usually comes from a page: the text may hold at most
// Limits::maxBytes bytes and nest arrays and objects at most Limits::maxDepth deep, so that a
// hostile text can neither exhaust memory through its size nor the stack through its depth (the
// values are freed, and written again, recursively). The reader takes RFC 8259 JSON only: any
// value at the top, no comments, no trailing commas, and UTF-8 without invalid sequences. An
// object that repeats a key keeps its last value. Object keys keep the order of the text.
//
// Writing gives compact UTF-8 text: a string that holds bytes that are not UTF-8 (a decoded
// query value of "%FF", say) is written with each invalid sequence replaced by U+FFFD, as a
// browser decodes it, so that what a client sent can never make the answer unreadable.
//
// All of this is inline but validUtf8, which has no Poco type in its signature and lives in
// connector_api.
//
// Threading: the functions share no state; Poco's values are not synchronised, so one value is
// used by one thread at a time.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

namespace connector::json {

struct Limits {
    std::size_t maxBytes = std::size_t{1} << 20;  // 1 MiB
    std::size_t maxDepth = 64;                    // arrays and objects nested in each other
};

// A text that parse() refuses. The message names the rule broken, never the text itself, so
// that it can be logged or answered without echoing what a client sent.
class ParseError : public std::invalid_argument {
  public:
    ParseError(const std::string& what, bool tooLarge)
        : std::invalid_argument(what), tooLarge_(tooLarge) {}
    // True when the text was refused for its size alone, before it was read.
    bool tooLarge() const noexcept { return tooLarge_; }

  private:
    bool tooLarge_;
};

// The value `text` holds: an object or array as Poco::JSON::Object::Ptr or Array::Ptr, a string
// as std::string, a whole number as Poco::Int64 (Poco::UInt64 past its range), a fraction as
// double, true and false as bool, null as an empty Var. Throws ParseError. Check a value's
// type() before you take it as a number: a bool converts to 1, and Poco 1.11 reads some whole
// numbers past 2^64 - 1 wrapped (2^64 as 0), so an id or a count is an Int64 or nothing.
inline Poco::Dynamic::Var parse(std::string_view text, const Limits& limits = {}) {
    if (text.size() > limits.maxBytes) {
        throw ParseError("JSON text of " + std::to_string(text.size()) +
                             " bytes is larger than the limit of " +
                             std::to_string(limits.maxBytes) + " bytes",
                         true);
    }
    // Poco's reader takes an object or an array at the top only: any value is read as the one
    // element of an array, one level deeper, which also makes "1,2" two values and no JSON.
    std::string wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append("[").append(text).append("]");
    const std::string refusal =
        "the text is not JSON, or nests deeper than " + std::to_string(limits.maxDepth) + " levels";
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        // Poco keeps the depth as an int.
        constexpr auto deepest = static_cast<std::size_t>(std::numeric_limits<int>::max() - 1);
        parser.setDepth(std::min(limits.maxDepth, deepest) + 1);
        const Poco::Dynamic::Var outer = parser.parse(wrapped);
        const auto& array = outer.extract<Poco::JSON::Array::Ptr>();
        if (array->size() != 1) {
            throw ParseError(refusal, false);
        }
        return array->get(0);
    } catch (const Poco::Exception&) {
        throw ParseError(refusal, false);
    } catch (const std::bad_cast&) {
        throw ParseError(refusal, false);
    }
}

// `text` with each maximal part that is not UTF-8 (a stray byte, an overlong form, an encoded
// surrogate, a cut sequence) replaced by U+FFFD. A replacement never takes an ASCII byte along,
// so that a quote or a backslash after a cut sequence keeps its meaning in JSON text around it.
std::string validUtf8(std::string text);

// Compact JSON text of `value`, UTF-8 as validUtf8 makes it.
inline std::string stringify(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return validUtf8(out.str());
}
inline std::string stringify(const Poco::JSON::Object::Ptr& value) {
    return stringify(Poco::Dynamic::Var(value));
}
inline std::string stringify(const Poco::JSON::Array::Ptr& value) {
    return stringify(Poco::Dynamic::Var(value));
}

// A new empty object that writes its keys in the order they were set (a default Poco object
// writes them sorted).
inline Poco::JSON::Object::Ptr object() {
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

inline Poco::JSON::Array::Ptr array() {
    return new Poco::JSON::Array();
}

}  // namespace connector::json
