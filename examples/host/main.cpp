// An example host: the framework, demo sibling services, the connector module installed from
// its file, a start, URLs, and a shutdown through the factory, with the connector's records on
// the console.
//
//   connector_example_host [module path] [--trace] [--exit-hook]
//
// With --exit-hook the host leaves the running connector to the process-exit hook
// (connector::joinShutdownOrLeak), as a host that never shuts down explicitly does.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "DemoServices.hpp"
#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "foundation/log/console_sink.hpp"
#include "foundation/log/diagnostic_logger.hpp"

int main(int argc, char** argv) {
    std::string modulePath = CONNECTOR_MODULE_PATH;
    bool leaveToExitHook = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-hook") == 0) {
            leaveToExitHook = true;
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            foundation::log::setChannelMask("connector::lifecycle",
                                            foundation::log::default_mask | 0x60);
        } else {
            modulePath = argv[i];
        }
    }
    foundation::log::addConsoleSink(std::cout);

    auto fw = std::make_shared<cppmicroservices::Framework>(
        cppmicroservices::FrameworkFactory().NewFramework());
    fw->Start();
    foundation::cppmicroservices::setFramework(fw);
    auto ctx = fw->GetBundleContext();
    if (const std::string ds = CONNECTOR_DS_BUNDLE_PATH; !ds.empty()) {
        for (auto& b : ctx.InstallBundles(ds)) {
            b.Start();
        }
    }

    // What the sibling bundles would provide.
    ctx.RegisterService<connector::http::HttpServer>(std::make_shared<example::DemoHttpServer>());
    ctx.RegisterService<connector::security::v1::NonceService>(
        std::make_shared<example::DemoNonceService>());
    ctx.RegisterService<connector::lifecycle::ExtendedLifecyclePlugin>(
        std::make_shared<example::DemoPlugin>());

    int status = EXIT_SUCCESS;
    try {
        for (auto& b : ctx.InstallBundles(modulePath)) {
            b.Start();
        }
        auto factory =
            ctx.GetService(ctx.GetServiceReference<connector::detail::ConnectorFactory>());
        std::shared_ptr<connector::ConnectorApi> connector = factory->getConnector();

        const auto certificates = std::filesystem::temp_directory_path() / "connector-example";
        connector->setConfig("certificateLocation", (certificates / "cert.pem").u16string());
        connector->setConfig("contextRoot", std::u16string(u"app/"));
        connector->startAsync().get();

        const auto info = connector->getHostInfo();
        std::cout << "Connector running: " << info.url << " (host " << connector->getHostName()
                  << ")\n";
        std::cout << "URL for /index.html: " << connector->getUrl(std::string("/index.html"))
                  << "\n";
        std::cout << "URL without nonce:  " << connector->getUrlWithoutNonce(std::string("/a"))
                  << "\n";

        if (leaveToExitHook) {
            // The framework stays the process's framework; the exit hook finds it there.
            std::cout << "Leaving the connector to the exit hook\n";
            return EXIT_SUCCESS;
        }
        factory->shutdownOrLeak(30000);
        if (connector->getState() == connector::ConnectorState::Stopped) {
            std::cout << "Connector stopped cleanly\n";
        } else {
            std::cout << "Connector did not stop in time\n";
            status = EXIT_FAILURE;
        }
    } catch (const std::exception& e) {
        std::cout << "Example host failed: " << e.what() << "\n";
        status = EXIT_FAILURE;
    }

    foundation::cppmicroservices::setFramework(nullptr);
    fw->Stop();
    fw->WaitForStop(std::chrono::milliseconds::zero());
    return status;
}
