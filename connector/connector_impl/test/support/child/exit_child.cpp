// A host that leaves its running connector to the process's end: started with the endpoint's
// bundles of the build tree, it writes the secure port and a line feed to file descriptor 3,
// waits for a line on standard input (its parent connects meanwhile) and then ends by returning
// from main or through std::exit. Its records go to standard output, unless it is told to
// install no sink (as a host that leaves logging alone).
//
//   connector_exit_child return|exit <build root> [no-sink]

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "foundation/log/console_sink.hpp"

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) ||
        (std::strcmp(argv[1], "return") != 0 && std::strcmp(argv[1], "exit") != 0) ||
        (argc == 4 && std::strcmp(argv[3], "no-sink") != 0)) {
        std::cerr << "usage: connector_exit_child return|exit <build root> [no-sink]\n";
        return 2;
    }
    const bool throughExit = std::strcmp(argv[1], "exit") == 0;
    if (argc == 3) {
        foundation::log::addConsoleSink(std::cout);
    }
    // The connector's container finds the plug-in directory relative to the working directory.
    if (::chdir(argv[2]) != 0) {
        std::cerr << "cannot enter the build root " << argv[2] << "\n";
        return 2;
    }
    try {
        auto framework = std::make_shared<cppmicroservices::Framework>(
            cppmicroservices::FrameworkFactory().NewFramework());
        framework->Start();
        // The framework stays the process's framework: the exit hook finds the connector there.
        foundation::cppmicroservices::setFramework(framework);
        auto context = framework->GetBundleContext();
        if (const std::string ds = CONNECTOR_DS_BUNDLE_PATH; !ds.empty()) {
            for (auto& bundle : context.InstallBundles(ds)) {
                bundle.Start();
            }
        }
        for (auto& bundle : context.InstallBundles(CONNECTOR_MODULE_PATH)) {
            bundle.Start();
        }
        auto factory =
            context.GetService(context.GetServiceReference<connector::detail::ConnectorFactory>());
        auto connector = factory->getConnector();
        connector->startAsync().get();
        const std::string port = std::to_string(connector->getHostInfo().securePort) + "\n";
        if (::write(3, port.data(), port.size()) != static_cast<ssize_t>(port.size())) {
            std::cerr << "cannot report the port on descriptor 3\n";
            return 3;
        }
        ::close(3);
    } catch (const std::exception& e) {
        std::cerr << "exit child failed: " << e.what() << "\n";
        return 3;
    }
    std::string line;
    std::getline(std::cin, line);
    if (throughExit) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the exit handlers are what this child tests.
        std::exit(EXIT_SUCCESS);
    }
    return EXIT_SUCCESS;
}
