// The smallest host: a framework, the module installed from its file, the factory service, a
// connector started and shut down.

#include <iostream>
#include <memory>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

int main() {
    auto fw = std::make_shared<cppmicroservices::Framework>(
        cppmicroservices::FrameworkFactory().NewFramework());
    fw->Start();
    foundation::cppmicroservices::setFramework(fw);
    auto ctx = fw->GetBundleContext();
    if (const std::string ds = DS_BUNDLE_PATH; !ds.empty()) {
        for (auto& b : ctx.InstallBundles(ds))
            b.Start();
    }
    for (auto& b : ctx.InstallBundles(MODULE_PATH))
        b.Start();
    auto factory = ctx.GetService(ctx.GetServiceReference<connector::detail::ConnectorFactory>());
    std::shared_ptr<connector::ConnectorApi> connector = factory->getConnector();

    connector->ensureServiceOn();
    const bool running = connector->isRunning();
    connector.reset();
    factory->shutdownOrLeak(30000);
    factory.reset();

    foundation::cppmicroservices::setFramework(nullptr);
    fw->Stop();
    fw->WaitForStop(std::chrono::milliseconds::zero());
    if (!running) {
        std::cout << "Outside host: connector did not run" << std::endl;
        return 1;
    }
    std::cout << "Outside host: connector stopped" << std::endl;
    return 0;
}
