/*
 * Tallies greeters through the lifetime of their GreeterCount; only the alive count ever falls.
 */
#include "TestApi.hpp"

#include <atomic>

namespace usctest {

namespace {
std::atomic<int> created{0};
std::atomic<int> alive{0};
}  // namespace

Greeter::~Greeter() = default;

int greetersCreated() {
    return created.load();
}

int greetersAlive() {
    return alive.load();
}

GreeterCount::GreeterCount() {
    ++created;
    ++alive;
}

// Also runs when the owning greeter's constructor body throws, which leaves created raised.
GreeterCount::~GreeterCount() {
    --alive;
}

}  // namespace usctest
