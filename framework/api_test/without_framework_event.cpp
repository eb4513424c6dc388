// Must not compile: Framework.h only declares FrameworkEvent, as CppMicroServices' own header
// does, so a host that leaves out FrameworkEvent.h learns it from either framework.

#include <chrono>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkFactory.h>

void waitForStop(cppmicroservices::Framework& framework) {
    framework.WaitForStop(std::chrono::milliseconds::zero());
}
