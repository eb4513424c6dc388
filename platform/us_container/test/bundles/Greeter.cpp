// One test bundle: a delayed component offering usctest::Greeter. GREETER_CLASS names the
// implementation class, US_BUNDLE_NAME the bundle; with GREETER_THROWS set the component cannot
// be created.
#include <stdexcept>
#include <string>
#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "TestApi.hpp"

#define USCTEST_STR2(x) #x
#define USCTEST_STR(x) USCTEST_STR2(x)
#define USCTEST_CAT2(a, b) a##b
#define USCTEST_CAT(a, b) USCTEST_CAT2(a, b)

CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace usctest {

class GREETER_CLASS : public Greeter {
  public:
#ifdef GREETER_THROWS
    GREETER_CLASS() {
        throw std::runtime_error("greeter refused");
    }
#endif
    std::string greet() const override {
        return USCTEST_STR(US_BUNDLE_NAME);
    }

  private:
    GreeterCount count_;
};

}  // namespace usctest

namespace {
namespace ds = cppmicroservices::service::component::detail;
using Instance = ds::ComponentInstanceImpl<usctest::GREETER_CLASS, std::tuple<usctest::Greeter>>;
}  // namespace

extern "C" {

US_ABI_EXPORT ds::ComponentInstance* USCTEST_CAT(NewInstance_usctest_, GREETER_CLASS)() {
    return new Instance();
}

US_ABI_EXPORT void USCTEST_CAT(DeleteInstance_usctest_,
                               GREETER_CLASS)(ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
