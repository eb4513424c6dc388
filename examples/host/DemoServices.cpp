/*
 * Prints a line to the console when the connector starts, stops or terminates, and lets the other
 * notifications pass silently. Each future it returns is already complete, so the connector never
 * has to wait for this plug-in.
 */
#include "DemoServices.hpp"

#include <iostream>

namespace example {

void DemoPlugin::connectorTerminating() {
    std::cout << "Plug-in: connectorTerminating" << std::endl;
}

void DemoPlugin::connectorConfigurationChanging(const std::string&) {}

connector::Future<void> DemoPlugin::preConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStarting() {
    // Printed before the future is returned, and flushed by std::endl, so the line appears at
    // once.
    std::cout << "Plug-in: connectorStarting" << std::endl;
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::postConnectorStarting() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::preConnectorStopping() {
    return connector::makeReadyFuture();
}

connector::Future<void> DemoPlugin::connectorStopping() {
    std::cout << "Plug-in: connectorStopping" << std::endl;
    return connector::makeReadyFuture();
}

std::string DemoPlugin::getDebugInfo() {
    return "demo plug-in";
}

}  // namespace example
