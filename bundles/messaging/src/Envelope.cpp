/*
 * Turns the text a page sends into an Envelope and builds the text that goes back as a message, a
 * reply or an error. Reading goes through a JSON parser with a nesting limit, and every parse
 * failure becomes a false result with a fixed error text. Writing joins strings by hand: channel
 * names and error texts are escaped, while data goes in as it stands, so it must already be JSON.
 * No state is kept between calls.
 */
#include "Envelope.hpp"

#include <sstream>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "connector/messaging/MessageService.hpp"

namespace connector::messaging {

namespace {

Poco::Dynamic::Var parse(std::string_view text) {
    Poco::JSON::Parser parser;
    parser.setDepth(kMaxJsonDepth);
    return parser.parse(std::string(text));
}

std::string quoted(const std::string& text) {
    std::ostringstream out;
    Poco::JSON::Stringifier::formatString(text, out, Poco::JSON_WRAP_STRINGS);
    return out.str();
}

// Booleans are ruled out by name because Poco counts them as integers. `id` may be written even
// when the result is false, so a caller uses it only on true.
bool readId(const Poco::JSON::Object& object, std::uint64_t& id) {
    const Poco::Dynamic::Var value = object.get("id");
    if (value.isEmpty() || !value.isInteger() || value.isBoolean()) {
        return false;
    }
    if (value.isSigned()) {
        const auto number = value.convert<Poco::Int64>();
        if (number < 0) {
            return false;
        }
        id = static_cast<std::uint64_t>(number);
    } else {
        id = value.convert<Poco::UInt64>();
    }
    // 9007199254740991 passes and 9007199254740992 does not.
    return id <= kMaxRequestId;
}

}  // namespace

bool isJson(std::string_view text) {
    try {
        // The parser takes only objects and arrays whole: a value of any kind is checked as the
        // one element of an array, so that "1,2" does not pass as one.
        std::string wrapped = "[";
        wrapped.append(text);
        wrapped += "]";
        Poco::JSON::Parser parser;
        // The added brackets are one level themselves, so a text nested 64 deep still passes.
        parser.setDepth(kMaxJsonDepth + 1);
        const Poco::Dynamic::Var value = parser.parse(wrapped);
        // Empty text becomes "[]", which parses but has size 0, and so is no value.
        return value.extract<Poco::JSON::Array::Ptr>()->size() == 1;
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// On false, `envelope` may be partly filled and must not be used. The id is read before the
// channel, so a request with a good id and a bad channel still gets an error that carries its id.
bool readEnvelope(std::string_view text, Envelope& envelope, std::string& error,
                  std::optional<std::uint64_t>& id) {
    id.reset();
    Poco::JSON::Object::Ptr object;
    try {
        const Poco::Dynamic::Var value = parse(text);
        // An array such as [1] parses too, but is turned away here.
        if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
            error = "an envelope is a JSON object";
            return false;
        }
        object = value.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        error = "the envelope is not JSON";
        return false;
    } catch (const std::exception&) {
        error = "the envelope is not JSON";
        return false;
    }
    try {
        const Poco::Dynamic::Var op = object->get("op");
        // A missing op comes back as an empty value, which is no string, so it ends here as well.
        if (!op.isString()) {
            error = "the envelope has no op";
            return false;
        }
        const std::string name = op.extract<std::string>();
        if (name == "subscribe") {
            envelope.op = Envelope::Op::subscribe;
        } else if (name == "unsubscribe") {
            envelope.op = Envelope::Op::unsubscribe;
        } else if (name == "publish") {
            envelope.op = Envelope::Op::publish;
        } else if (name == "request") {
            envelope.op = Envelope::Op::request;
        } else {
            error = "unknown op; expected subscribe, unsubscribe, publish or request";
            return false;
        }
        if (envelope.op == Envelope::Op::request) {
            std::uint64_t number = 0;
            if (!readId(*object, number)) {
                error = "a request needs an id, a whole number from 0 to 2^53-1";
                return false;
            }
            id = number;
            envelope.id = number;
        }
        const Poco::Dynamic::Var channel = object->get("channel");
        if (!channel.isString() || !isChannelName(channel.extract<std::string>())) {
            error = "the channel must be 1 to 128 characters of [a-z0-9._-]";
            return false;
        }
        envelope.channel = channel.extract<std::string>();
        envelope.data = "null";
        if (object->has("data")) {
            std::ostringstream data;
            // The value is written out again from its parsed form, so it is one well-formed JSON
            // text that can be put into another envelope. A string keeps its quotes: "data":"a"
            // gives the three characters "a".
            Poco::JSON::Stringifier::stringify(object->get("data"), data);
            envelope.data = data.str();
        }
        return true;
    } catch (const Poco::Exception&) {
        error = "the envelope cannot be read";
        return false;
    }
}

// `data` is not checked or escaped here; the caller must pass JSON, or the whole envelope stops
// being JSON. Channel a.b with data 1 gives {"op":"message","channel":"a.b","data":1}.
std::string messageEnvelope(const std::string& channel, const std::string& data) {
    return "{\"op\":\"message\",\"channel\":" + quoted(channel) + ",\"data\":" + data + "}";
}

std::string replyEnvelope(std::uint64_t id, const std::string& data) {
    return "{\"op\":\"reply\",\"id\":" + std::to_string(id) + ",\"data\":" + data + "}";
}

// Without an id the member is left out altogether, so the page gets an error tied to no request.
std::string errorEnvelope(std::optional<std::uint64_t> id, const std::string& error) {
    std::string text = "{\"op\":\"error\",";
    if (id) {
        text += "\"id\":" + std::to_string(*id) + ",";
    }
    return text + "\"error\":" + quoted(error) + "}";
}

}  // namespace connector::messaging
