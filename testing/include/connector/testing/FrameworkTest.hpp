#pragma once

// A GoogleTest fixture around TestFramework: SetUp starts the framework as the options given to
// the constructor say and fills `framework` and `context`; TearDown stops it. A fixture deriving
// from this one lets go of what it holds of the framework's services in its own TearDown before
// it calls this one's.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connector/testing/TestFramework.hpp"

namespace connector::testing {

class FrameworkTest : public ::testing::Test {
  protected:
    explicit FrameworkTest(FrameworkOptions options = {}) : options_(std::move(options)) {}

    void SetUp() override {
        running_.emplace(options_);
        framework = running_->framework();
        context = running_->context();
    }

    void TearDown() override {
        if (running_) {
            running_->stop();
        }
    }

    // Installs and starts the bundles of a file (see TestFramework::install).
    std::vector<cppmicroservices::Bundle> install(const std::string& file) {
        return running_->install(file);
    }

    // The running framework's Declarative Services bundles (see TestFramework).
    const std::vector<cppmicroservices::Bundle>& declarativeServicesBundles() const {
        return running_->declarativeServicesBundles();
    }

    std::shared_ptr<cppmicroservices::Framework> framework;
    cppmicroservices::BundleContext context;

  private:
    FrameworkOptions options_;
    std::optional<TestFramework> running_;
};

}  // namespace connector::testing
