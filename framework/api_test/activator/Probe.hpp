#pragma once

// What the activator bundles and the test share: the test's journal and the bundles' greeting.

#include <string>

namespace apitest {

struct Journal {
    virtual ~Journal() = default;
    virtual void note(const std::string& line) = 0;
};

struct Greeting {
    virtual ~Greeting() = default;
    virtual std::string text() const = 0;
};

}  // namespace apitest
