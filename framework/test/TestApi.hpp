#pragma once

// Interfaces and counters shared by the framework tests and their test bundle. They live in a
// shared library so that type information and counters are one per process.

#include <atomic>
#include <string>

#include <cppmicroservices/GlobalConfig.h>

namespace fwtest {

class US_ABI_EXPORT Greeter {
  public:
    virtual ~Greeter();
    virtual std::string greet() = 0;
    /// The symbolic name of the bundle context the bundle's own code saw when it built this.
    virtual std::string ownBundleName() = 0;
};

class US_ABI_EXPORT Broken {
  public:
    virtual ~Broken();
};

struct US_ABI_EXPORT Counters {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> instancesDeleted{0};
};

US_ABI_EXPORT Counters& counters();

}  // namespace fwtest
