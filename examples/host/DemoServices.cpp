#include "DemoServices.hpp"

namespace example {

void DemoPlugin::tell(const char* notification) {
    if (out_ != nullptr) {
        *out_ << "Plug-in: " << notification << std::endl;
    }
}

void DemoPlugin::connectorTerminating() {
    tell("connectorTerminating");
}

void DemoPlugin::connectorConfigurationChanging(const std::string&) {}

connector::Future<void> DemoPlugin::preConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStarting() {
    tell("connectorStarting");
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::postConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::preConnectorStopping() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStopping() {
    tell("connectorStopping");
    return connector::makeReadyFuture();
}

std::string DemoPlugin::getDebugInfo() {
    return "demo plug-in";
}

}  // namespace example
