// A page's bytes after the upgrade: frames read by the server's frame reader, and each text
// message read as a messaging envelope. Properties: the bytes give the same events whatever
// pieces they arrive in (the input's first byte chooses the pieces); a message handed on is
// UTF-8 and within the size limit, and nothing more is held than the limit allows; an envelope
// that is read names a valid channel and JSON data, and every answer written for it is JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Envelope.hpp"
#include "FuzzSupport.hpp"
#include "connector/messaging/MessageService.hpp"
#include "websocket/WebSocketProtocol.hpp"

namespace {

namespace fz = connector::fuzz;
namespace messaging = connector::messaging;
using connector::http::server::FrameReader;
using connector::http::server::isUtf8;

constexpr std::size_t kLimit = 2048;

struct Outcome {
    std::vector<std::string> events;  // kind and payload or code, in order
    bool operator==(const Outcome& other) const { return events == other.events; }
};

Outcome readAll(std::string_view bytes, std::size_t step) {
    Outcome outcome;
    FrameReader reader(kLimit);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        std::string_view piece = bytes.substr(at, step);
        while (!piece.empty()) {
            std::size_t used = 0;
            const auto event = reader.put(piece, used);
            piece.remove_prefix(used);
            fz::check(reader.buffered() <= kLimit + 125, "the reader holds more than its limit");
            switch (event) {
                case FrameReader::Event::more:
                    fz::check(piece.empty(), "more bytes wanted with bytes left");
                    break;
                case FrameReader::Event::text:
                    fz::check(reader.payload().size() <= kLimit, "a message over the limit");
                    fz::check(isUtf8(reader.payload()), "a message that is not UTF-8");
                    outcome.events.push_back("text:" + reader.payload());
                    break;
                case FrameReader::Event::ping:
                case FrameReader::Event::pong:
                    fz::check(reader.payload().size() <= 125, "a control frame over 125 bytes");
                    outcome.events.push_back(
                        (event == FrameReader::Event::ping ? "ping:" : "pong:") + reader.payload());
                    break;
                case FrameReader::Event::close:
                case FrameReader::Event::fault:
                    outcome.events.push_back(
                        (event == FrameReader::Event::close ? "close:" : "fault:") +
                        std::to_string(reader.closeCode()));
                    return outcome;
            }
        }
    }
    return outcome;
}

void checkEnvelope(const std::string& text) {
    messaging::Envelope envelope;
    std::string error;
    std::optional<std::uint64_t> id;
    if (!messaging::readEnvelope(text, envelope, error, id)) {
        fz::check(!error.empty(), "a refusal without a reason");
        fz::check(messaging::isJson(messaging::errorEnvelope(id, error)),
                  "an error answer that is not JSON");
        return;
    }
    fz::check(messaging::isChannelName(envelope.channel), "an envelope with a bad channel");
    fz::check(messaging::isJson(envelope.data), "envelope data that is not JSON");
    fz::check(messaging::isJson(messaging::messageEnvelope(envelope.channel, envelope.data)),
              "a message envelope that is not JSON");
    if (envelope.op == messaging::Envelope::Op::request) {
        fz::check(envelope.id <= messaging::kMaxRequestId, "a request id past 2^53");
        fz::check(messaging::isJson(messaging::replyEnvelope(envelope.id, envelope.data)),
                  "a reply envelope that is not JSON");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::silenceLogs();
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 17;
    const std::string bytes = fz::text(data + 1, size - 1);
    const Outcome whole = readAll(bytes, bytes.size() + 1);
    const Outcome pieces = readAll(bytes, step);
    fz::check(whole == pieces, "the events depend on how the bytes arrive");
    for (const auto& event : whole.events) {
        if (event.rfind("text:", 0) == 0) {
            checkEnvelope(event.substr(5));
        }
    }
    // The message itself as an envelope, so that envelopes are fuzzed without framing too.
    if (isUtf8(bytes)) {
        checkEnvelope(bytes);
    }
    return 0;
}
