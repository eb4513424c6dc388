#pragma once

#include <cstdint>

namespace connector {

// How long joinShutdownOrLeak lets the process's connector stop before leaking it.
inline constexpr std::uint32_t defaultJoinShutdownTimeoutMs = 10000;

// Hosts may change the time-out, for instance to fit their own exit deadline.
void setJoinShutdownTimeout(std::uint32_t timeoutMs);
std::uint32_t getJoinShutdownTimeout();

}  // namespace connector
