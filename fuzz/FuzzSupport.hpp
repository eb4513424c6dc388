#pragma once

// What every fuzz target shares: records go to a sink that drops them (they are still formatted,
// so that formatting is fuzzed too), broken invariants abort with a message, and the input is cut
// into fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace connector::fuzz {

// Installs the dropping sink once; call from each target's LLVMFuzzerInitialize or first input.
void silenceLogs();

// Prints `what` and aborts; libFuzzer then reports the input and keeps it as a crash.
[[noreturn]] void fail(const std::string& what);

inline void check(bool holds, const std::string& what) {
    if (!holds) {
        fail(what);
    }
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at every `separator`; always at least one field.
std::vector<std::string> fields(std::string_view input, char separator);

// Whether `bracketed` is "[" an IPv6 address "]" naming ::1, in any spelling the C library reads:
// an oracle for the endpoint's own hosts that shares no code with the rule it checks.
bool isIpv6LoopbackLiteral(std::string_view bracketed);

}  // namespace connector::fuzz
