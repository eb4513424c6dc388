// The deployment block of the hosting page, loaded as the connector loads one: a bundle whose
// manifest holds it (built by the install test from the page's block) is installed, its headers
// read by the framework and matched by the connector's own rule against the default deployment
// selection, which the page says the block matches. Usage: doc_deployment_check <bundle file>.
// Prints "The documented deployment block matches" and returns 0, or says why not and returns 1.

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include <chrono>
#include <exception>
#include <iostream>

#include "connector/us_container/MicroServicesContainer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: doc_deployment_check <bundle file>" << std::endl;
        return 2;
    }
    auto fw = cppmicroservices::FrameworkFactory().NewFramework();
    fw.Start();
    int status = 1;
    try {
        const connector::DeploymentSelection defaults{{"environment", {"desktop", false}},
                                                      {"profile", {"nimbex", false}},
                                                      {"application", {"nimbex", false}}};
        const connector::DeploymentSelection elsewhere{{"environment", {"server", false}},
                                                       {"profile", {"nimbex", false}},
                                                       {"application", {"nimbex", false}}};
        for (auto& bundle : fw.GetBundleContext().InstallBundles(argv[1])) {
            const auto& headers = bundle.GetHeaders();
            if (!connector::us_container::matchesDeployment(headers, defaults)) {
                std::cout << "The documented deployment block does not match the default selection"
                          << std::endl;
            } else if (connector::us_container::matchesDeployment(headers, elsewhere)) {
                std::cout
                    << "The documented deployment block matches an environment it does not list"
                    << std::endl;
            } else {
                std::cout << "The documented deployment block matches" << std::endl;
                status = 0;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "The documented deployment block cannot be read: " << e.what() << std::endl;
    }
    fw.Stop();
    fw.WaitForStop(std::chrono::milliseconds::zero());
    return status;
}
