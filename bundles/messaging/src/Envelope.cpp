#include "Envelope.hpp"

#include <limits>

#include "connector/json/Json.hpp"
#include "connector/messaging/MessageService.hpp"

namespace connector::messaging {
namespace {

// Data that was checked to be one JSON value (isJson) when it was published or replied: written
// into an envelope as it stands, so that the application's text reaches the page unchanged
// (its key order, its spelling of numbers) and is not read a second time per envelope.
struct CheckedJson {
    std::string text;
};

}  // namespace
}  // namespace connector::messaging

// Poco's stringifier writes a value of a type it does not know as the text the value converts
// to, unquoted: the extension point Poco names for user types.
template <>
class Poco::Dynamic::VarHolderImpl<connector::messaging::CheckedJson> : public VarHolder {
  public:
    explicit VarHolderImpl(connector::messaging::CheckedJson value) : value_(std::move(value)) {}
    const std::type_info& type() const override {
        return typeid(connector::messaging::CheckedJson);
    }
    VarHolder* clone(Placeholder<VarHolder>* holder = nullptr) const override {
        return cloneHolder(holder, value_);
    }
    using VarHolder::convert;
    void convert(std::string& text) const override { text = value_.text; }
    const connector::messaging::CheckedJson& value() const { return value_; }

  private:
    connector::messaging::CheckedJson value_;
};

namespace connector::messaging {

namespace {

// Message sizes are bounded by the channel's frame limit; the depth is the envelope's own.
Poco::Dynamic::Var parse(std::string_view text) {
    json::Limits limits;
    limits.maxBytes = std::numeric_limits<std::size_t>::max();
    limits.maxDepth = kMaxJsonDepth;
    return json::parse(text, limits);
}

// Poco reads every whole number that fits as an Int64 and only larger ones as a UInt64, which
// wraps past 2^64 - 1 (2^64 reads as 0), and a boolean as a bool that converts to 1: an id is
// an Int64 in range and nothing else.
bool readId(const Poco::JSON::Object& object, std::uint64_t& id) {
    const Poco::Dynamic::Var value = object.get("id");
    if (value.type() != typeid(Poco::Int64)) {
        return false;
    }
    const auto number = value.extract<Poco::Int64>();
    if (number < 0 || static_cast<std::uint64_t>(number) > kMaxRequestId) {
        return false;
    }
    id = static_cast<std::uint64_t>(number);
    return true;
}

}  // namespace

bool isJson(std::string_view text) {
    try {
        parse(text);
        return true;
    } catch (const json::ParseError&) {
        return false;
    }
}

bool readEnvelope(std::string_view text, Envelope& envelope, std::string& error,
                  std::optional<std::uint64_t>& id) {
    id.reset();
    Poco::JSON::Object::Ptr object;
    try {
        const Poco::Dynamic::Var value = parse(text);
        if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
            error = "an envelope is a JSON object";
            return false;
        }
        object = value.extract<Poco::JSON::Object::Ptr>();
    } catch (const json::ParseError&) {
        error = "the envelope is not JSON";
        return false;
    }
    try {
        const Poco::Dynamic::Var op = object->get("op");
        if (!op.isString()) {
            error = "the envelope has no op";
            return false;
        }
        const std::string& name = op.extract<std::string>();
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
            envelope.data = json::stringify(object->get("data"));
        }
        return true;
    } catch (const Poco::Exception&) {
        error = "the envelope cannot be read";
        return false;
    }
}

std::string messageEnvelope(const std::string& channel, const std::string& data) {
    auto envelope = json::object();
    envelope->set("op", "message");
    envelope->set("channel", channel);
    envelope->set("data", CheckedJson{data});
    return json::stringify(envelope);
}

std::string replyEnvelope(std::uint64_t id, const std::string& data) {
    auto envelope = json::object();
    envelope->set("op", "reply");
    envelope->set("id", id);
    envelope->set("data", CheckedJson{data});
    return json::stringify(envelope);
}

std::string errorEnvelope(std::optional<std::uint64_t> id, const std::string& error) {
    auto envelope = json::object();
    envelope->set("op", "error");
    if (id) {
        envelope->set("id", *id);
    }
    envelope->set("error", error);
    return json::stringify(envelope);
}

}  // namespace connector::messaging
