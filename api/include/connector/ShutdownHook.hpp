#pragma once

#include <cstdint>
#include <memory>

namespace connector {

namespace detail {
class ConnectorFactory;

// A factory that holds a running connector keeps its own service object here while it does:
// the component runtime then never deactivates it, and the exit hook reaches it without asking
// the framework while the process ends.
void holdFactoryForExit(std::shared_ptr<ConnectorFactory> service);
// Forgets the service object held for `factory` and hands it back (empty when none is held),
// for the caller to release outside its locks.
std::shared_ptr<ConnectorFactory> releaseFactoryForExit(const ConnectorFactory* factory);
}  // namespace detail

// How long joinShutdownOrLeak lets the process's connector stop before leaking it.
inline constexpr std::uint32_t defaultJoinShutdownTimeoutMs = 10000;

// Hosts may change the time-out, for instance to fit their own exit deadline.
void setJoinShutdownTimeout(std::uint32_t timeoutMs);
std::uint32_t getJoinShutdownTimeout();

}  // namespace connector
