#pragma once

// A started framework for a test, on the bundled framework and on an installed CppMicroServices
// alike.
//
// Start order: the framework, then the process's framework (when asked for, so that code
// started below finds it), then the Declarative Services bundle where the framework keeps the
// component runtime apart (a system CppMicroServices: before any bundle with components), then
// the bundle files in the order given. Stop order, the reverse: whatever the test holds goes
// first (a fixture's own TearDown), then the framework stops and is waited for while it is still
// the process's framework, so that bundles stopping with it still reach it, and only then is the
// process's framework cleared. A start that fails stops what it started and leaves no process
// framework behind; its error names the bundle file.
//
// Not thread-safe: one test thread builds, uses and stops it.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

namespace connector::testing {

// What a TestFramework does once it runs. By default: nothing but start a framework of its own
// with the default configuration; no bundle, no process framework.
class FrameworkOptions {
  public:
    // Installs and starts the bundles of `file` after those of the files named before it.
    FrameworkOptions& install(std::string file);
    // Starts the Declarative Services bundle where the framework needs one, also when no file
    // is installed here: for code under test that installs bundles with components itself.
    FrameworkOptions& declarativeServices();
    // Makes the framework the process's (foundation::cppmicroservices::setFramework) until it
    // stops.
    FrameworkOptions& processFramework();
    FrameworkOptions& configuration(cppmicroservices::FrameworkConfiguration configuration);
    // Where the framework writes its diagnostics; it must outlive the framework.
    FrameworkOptions& log(std::ostream& log);

  private:
    friend class TestFramework;

    std::vector<std::string> files_;
    bool declarativeServices_ = false;
    bool processFramework_ = false;
    cppmicroservices::FrameworkConfiguration configuration_;
    std::ostream* log_ = nullptr;
};

class TestFramework {
  public:
    explicit TestFramework(const FrameworkOptions& options = {});
    ~TestFramework();
    TestFramework(const TestFramework&) = delete;
    TestFramework& operator=(const TestFramework&) = delete;

    // The Declarative Services bundle a framework of this build needs before bundles with
    // components; empty where the framework has the component runtime built in.
    static const std::string& declarativeServicesFile();

    // Installs and starts the bundles of `file`, the Declarative Services bundle first where it
    // is needed and not started yet. A file that does not install, holds no bundle or whose
    // bundle does not start is named in the std::runtime_error; the bundles it installed are
    // uninstalled again.
    std::vector<cppmicroservices::Bundle> install(const std::string& file);

    // Stops the framework and waits for it, then clears the process's framework if it is still
    // this one. Later calls stop a framework the test started again.
    void stop();

    const std::shared_ptr<cppmicroservices::Framework>& framework() const { return framework_; }
    cppmicroservices::BundleContext& context() { return context_; }
    // The Declarative Services bundles started so far (none on the bundled framework).
    const std::vector<cppmicroservices::Bundle>& declarativeServicesBundles() const {
        return runtime_;
    }

  private:
    void startDeclarativeServices();

    std::shared_ptr<cppmicroservices::Framework> framework_;
    cppmicroservices::BundleContext context_;
    std::vector<cppmicroservices::Bundle> runtime_;
};

}  // namespace connector::testing
