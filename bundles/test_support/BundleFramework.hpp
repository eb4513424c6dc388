#pragma once

// A started framework for tests of a built bundle: the Declarative Services bundle first when
// the framework is a system CppMicroServices, then the bundle file itself.

#include <chrono>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

namespace connector::bundles::testing {

class BundleFramework {
  public:
    explicit BundleFramework(const std::string& bundleFile = BUNDLE_UNDER_TEST)
        : framework_(cppmicroservices::FrameworkFactory().NewFramework()) {
        framework_.Start();
        context_ = framework_.GetBundleContext();
        if (const std::string ds = CONNECTOR_DS_BUNDLE_PATH; !ds.empty()) {
            startAll(ds);
        }
        startAll(bundleFile);
    }
    ~BundleFramework() {
        framework_.Stop();
        framework_.WaitForStop(std::chrono::milliseconds::zero());
    }
    BundleFramework(const BundleFramework&) = delete;
    BundleFramework& operator=(const BundleFramework&) = delete;

    cppmicroservices::BundleContext& context() { return context_; }

  private:
    void startAll(const std::string& path) {
        for (auto& bundle : context_.InstallBundles(path)) {
            bundle.Start();
        }
    }

    cppmicroservices::Framework framework_;
    cppmicroservices::BundleContext context_;
};

}  // namespace connector::bundles::testing
