/*
 * Brings up a CppMicroServices framework from a set of recorded options and takes it down again.
 * The option setters only store values; the constructor acts on them, sending each file through
 * the same install() that a test can call later. install() first makes sure the Declarative
 * Services bundle runs. Constructor failure, destructor and test all share stop(), which keeps the
 * process's framework in place until the shutdown is complete.
 */
#include "connector/testing/TestFramework.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <cppmicroservices/FrameworkEvent.h>

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::testing {

// Calls add up and their order is the start order, whereas configuration() and log() replace what
// an earlier call set.
FrameworkOptions& FrameworkOptions::install(std::string file) {
    files_.push_back(std::move(file));
    return *this;
}

FrameworkOptions& FrameworkOptions::declarativeServices() {
    declarativeServices_ = true;
    return *this;
}

FrameworkOptions& FrameworkOptions::processFramework() {
    processFramework_ = true;
    return *this;
}

FrameworkOptions& FrameworkOptions::configuration(
    cppmicroservices::FrameworkConfiguration configuration) {
    configuration_ = std::move(configuration);
    return *this;
}

FrameworkOptions& FrameworkOptions::log(std::ostream& log) {
    log_ = &log;
    return *this;
}

TestFramework::TestFramework(const FrameworkOptions& options)
    : framework_(std::make_shared<cppmicroservices::Framework>(
          cppmicroservices::FrameworkFactory().NewFramework(options.configuration_,
                                                            options.log_))) {
    framework_->Start();
    context_ = framework_->GetBundleContext();
    // The destructor does not run for an object whose constructor throws, so the handler has to
    // stop the running framework itself before it passes the error on.
    try {
        if (options.processFramework_) {
            foundation::cppmicroservices::setFramework(framework_);
        }
        if (options.declarativeServices_) {
            startDeclarativeServices();
        }
        for (const auto& file : options.files_) {
            install(file);
        }
    } catch (...) {
        stop();
        throw;
    }
}

TestFramework::~TestFramework() {
    try {
        stop();
    } catch (const std::exception&) {
        // A framework that cannot stop has nothing left that a test could still check.
    }
}

const std::string& TestFramework::declarativeServicesFile() {
    static const std::string file = CONNECTOR_DS_BUNDLE_PATH;
    return file;
}

std::vector<cppmicroservices::Bundle> TestFramework::install(const std::string& file) {
    // Outside the try below, so that a failure here keeps its own message instead of being blamed
    // on `file`.
    startDeclarativeServices();
    std::vector<cppmicroservices::Bundle> bundles;
    try {
        bundles = context_.InstallBundles(file);
    } catch (const std::exception& e) {
        throw std::runtime_error("Bundle file '" + file + "' did not install: " + e.what());
    }
    if (bundles.empty()) {
        throw std::runtime_error("Bundle file '" + file + "' holds no bundle");
    }
    for (auto& bundle : bundles) {
        try {
            bundle.Start();
        } catch (const std::exception& e) {
            const std::string name = bundle.GetSymbolicName();
            // All bundles of the file go, also those already running: if the second of three fails
            // to start, the first and third are uninstalled with it.
            for (auto& installed : bundles) {
                try {
                    installed.Uninstall();
                } catch (const std::exception&) {
                    // Gone with the framework's stop at the latest.
                }
            }
            throw std::runtime_error(std::string("Bundle '")
                                         .append(name)
                                         .append("' of file '")
                                         .append(file)
                                         .append("' did not start: ")
                                         .append(e.what()));
        }
    }
    return bundles;
}

void TestFramework::startDeclarativeServices() {
    const std::string& file = declarativeServicesFile();
    // A filled runtime_ marks the work as done, which lets every install() call this.
    if (file.empty() || !runtime_.empty()) {
        return;
    }
    std::vector<cppmicroservices::Bundle> bundles;
    try {
        bundles = context_.InstallBundles(file);
        for (auto& bundle : bundles) {
            bundle.Start();
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("The Declarative Services bundle '" + file +
                                 "' did not start: " + e.what());
    }
    // Stored only once each bundle has started; after a failure runtime_ stays empty and the next
    // call tries again.
    runtime_ = std::move(bundles);
}

void TestFramework::stop() {
    framework_->Stop();
    // Stop() only begins the shutdown, and a time-out of zero means waiting without a limit. Going
    // on earlier would clear the process's framework under bundles that are still stopping.
    framework_->WaitForStop(std::chrono::milliseconds::zero());
    // Cleared only now: components deactivated by the stop still look their services up
    // through the process's framework.
    if (foundation::cppmicroservices::getFramework() == framework_) {
        // Reached only while the process's framework is this one, so a framework that other code
        // has set since stays in place.
        foundation::cppmicroservices::setFramework(nullptr);
    }
}

}  // namespace connector::testing
