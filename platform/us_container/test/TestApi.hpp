// The service interface that the test bundles implement, with counters of its instances.
#pragma once

#include <string>

namespace usctest {

class Greeter {
  public:
    // Out of line, so that the type information is one across the test bundles.
    virtual ~Greeter();
    virtual std::string greet() const = 0;
};

// Greeters constructed so far, and those alive now, across the whole process.
int greetersCreated();
int greetersAlive();

// Counts one greeter for as long as it lives.
class GreeterCount {
  public:
    GreeterCount();
    ~GreeterCount();
    GreeterCount(const GreeterCount&) = delete;
    GreeterCount& operator=(const GreeterCount&) = delete;
};

}  // namespace usctest
