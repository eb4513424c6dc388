// A bundle with two components: a working greeter and one whose constructor throws.

#include <stdexcept>
#include <tuple>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GetBundleContext.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "TestApi.hpp"

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace fwtest {

class GreeterImpl final : public Greeter {
  public:
    GreeterImpl() {
        auto context = cppmicroservices::GetBundleContext();
        // Read once and kept, so ownBundleName() still reports what the constructor saw after the
        // bundle has stopped.
        name = context ? context.GetBundle().GetSymbolicName() : std::string("<no context>");
        ++counters().constructed;
    }
    ~GreeterImpl() override { ++counters().destroyed; }

    std::string greet() override { return "hello"; }
    std::string ownBundleName() override { return name; }

  private:
    std::string name;
};

class FailingImpl final : public Broken {
  public:
    FailingImpl() { throw std::runtime_error("the broken component refuses to start"); }
};

}  // namespace fwtest

namespace {
namespace ds = cppmicroservices::service::component::detail;
}

extern "C" {

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain text. The caller
// owns the result and gives it back through DeleteInstance_fwtest_GreeterImpl().
US_ABI_EXPORT ds::ComponentInstance* NewInstance_fwtest_GreeterImpl() {
    return new ds::ComponentInstanceImpl<fwtest::GreeterImpl, std::tuple<fwtest::Greeter>>();
}

// Counts deleted component instances, not greeters: a greeter that a client still holds is
// destroyed later, so this count can run ahead of destroyed.
US_ABI_EXPORT void DeleteInstance_fwtest_GreeterImpl(ds::ComponentInstance* instance) {
    ++fwtest::counters().instancesDeleted;
    delete instance;
}

// Creating the instance does not yet run FailingImpl's constructor, so there is an instance to
// delete after the throw.
US_ABI_EXPORT ds::ComponentInstance* NewInstance_BrokenComponent() {
    return new ds::ComponentInstanceImpl<fwtest::FailingImpl, std::tuple<fwtest::Broken>>();
}

US_ABI_EXPORT void DeleteInstance_BrokenComponent(ds::ComponentInstance* instance) {
    ++fwtest::counters().instancesDeleted;
    delete instance;
}

}  // extern "C"
