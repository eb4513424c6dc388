#include "connector/testing/EnvGuard.hpp"

#include <cstdlib>
#include <utility>

namespace connector::testing {

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* current = std::getenv(name_.c_str())) {
        previous_ = current;
    }
    set(value);
}

EnvGuard::~EnvGuard() {
    set(previous_);
}

void EnvGuard::set(const std::optional<std::string>& value) const {
    // Tests set the environment before the code they check starts its threads, and put it back
    // after those have stopped.
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
}

}  // namespace connector::testing
