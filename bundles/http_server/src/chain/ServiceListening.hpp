#pragma once

// What the chain's registry followers share: the filter that selects one interface's
// services, and the removal of a listener from a framework that may have stopped already.

#include <string>
#include <utility>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceInterface.h>

namespace connector::http::server {

// "(objectclass=<T's interface id>)".
template <class Interface>
std::string interfaceFilter() {
    return "(" + std::string(cppmicroservices::Constants::OBJECTCLASS) + "=" +
           std::string(us_service_interface_iid<Interface>()) + ")";
}

// Removes `token`'s listener, if any, from `context`.
inline void removeListener(cppmicroservices::BundleContext& context,
                           cppmicroservices::ListenerToken token) noexcept {
    if (!token) {
        return;
    }
    try {
        context.RemoveListener(std::move(token));
    } catch (...) {
        // A stopped framework has dropped its listeners itself.
    }
}

}  // namespace connector::http::server
