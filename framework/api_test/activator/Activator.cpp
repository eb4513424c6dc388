// An activator that notes its Start and Stop in the test's journal and registers a greeting;
// when its manifest says "apitest.fail", its Start throws after registering.

#include <memory>
#include <stdexcept>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleActivator.h>
#include <cppmicroservices/BundleContext.h>

#include "Probe.hpp"

namespace {

class Hello final : public apitest::Greeting {
  public:
    std::string text() const override { return "hello from an activator"; }
};

class Activator final : public cppmicroservices::BundleActivator {
  public:
    void Start(cppmicroservices::BundleContext context) override {
        journal(context)->note("start " + context.GetBundle().GetSymbolicName());
        context.RegisterService<apitest::Greeting>(std::make_shared<Hello>());
        if (context.GetBundle().GetHeaders().count("apitest.fail") != 0) {
            throw std::runtime_error("refused to start");
        }
    }
    void Stop(cppmicroservices::BundleContext context) override {
        journal(context)->note("stop " + context.GetBundle().GetSymbolicName());
    }

  private:
    static std::shared_ptr<apitest::Journal> journal(cppmicroservices::BundleContext& context) {
        return context.GetService(context.GetServiceReference<apitest::Journal>());
    }
};

}  // namespace

CPPMICROSERVICES_EXPORT_BUNDLE_ACTIVATOR(Activator)
