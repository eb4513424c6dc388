#pragma once

// The envelopes of the messaging wire format (connector/messaging/MessageService.hpp): reading
// what a page sends, writing what the server sends. No socket involved, so that every input a
// page can send is checked (and fuzzed) here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector::messaging {

// The deepest nesting of arrays and objects a message may carry.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The highest request id: the integers a page's JavaScript holds exactly.
inline constexpr std::uint64_t kMaxRequestId = (std::uint64_t{1} << 53) - 1;

struct Envelope {
    enum class Op { subscribe, unsubscribe, publish, request };
    Op op = Op::subscribe;
    std::string channel;
    std::uint64_t id = 0;  // for a request
    std::string data;      // JSON text; "null" when the envelope has none
};

// Reads one envelope from a page. False when it cannot be read, with `error` saying why
// (never echoing more than the names of what is wrong) and `id` set when a request's id could
// still be read, so that the error answers it.
bool readEnvelope(std::string_view text, Envelope& envelope, std::string& error,
                  std::optional<std::uint64_t>& id);

// Whether `text` is one JSON value, nested no deeper than kMaxJsonDepth.
bool isJson(std::string_view text);

std::string messageEnvelope(const std::string& channel, const std::string& data);
std::string replyEnvelope(std::uint64_t id, const std::string& data);
std::string errorEnvelope(std::optional<std::uint64_t> id, const std::string& error);

}  // namespace connector::messaging
