/*
 * Holds the one set of counters that tests and bundle share.
 */
#include "TestApi.hpp"

namespace fwtest {

Greeter::~Greeter() = default;
Broken::~Broken() = default;

Counters& counters() {
    static Counters instance;
    return instance;
}

}  // namespace fwtest
