#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "foundation/cppmicroservices/Framework.hpp"
#include "lifecycle/PluginsInUse.hpp"

namespace connector::test {

// A started framework, set as the process's framework for the duration of a test.
class FrameworkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        framework = std::make_shared<cppmicroservices::Framework>(
            cppmicroservices::FrameworkFactory().NewFramework());
        framework->Start();
        foundation::cppmicroservices::setFramework(framework);
        context = framework->GetBundleContext();
    }

    void TearDown() override {
        // Plug-ins the dispatch keeps in use belong to this test's framework.
        connector::lifecycle::releasePluginsInUse();
        foundation::cppmicroservices::setFramework(nullptr);
        framework->Stop();
        framework->WaitForStop(std::chrono::milliseconds::zero());
    }

    std::shared_ptr<cppmicroservices::Framework> framework;
    cppmicroservices::BundleContext context;
};

}  // namespace connector::test
