#pragma once

#include <memory>
#include <stdexcept>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/LDAPFilter.h>
#include <cppmicroservices/ServiceObjects.h>

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::detail {

// Fresh lookups in the process's framework: nothing here keeps a service beyond the returned
// pointer.

// The service of the first reference the framework lists for `S`; empty when none is
// registered. Throws when there is no framework.
template <class S>
std::shared_ptr<S> lookupService() {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        throw std::runtime_error("Invalid CppMicroServices framework");
    }
    auto context = framework->GetBundleContext();
    const auto references = context.template GetServiceReferences<S>();
    if (references.empty()) {
        return {};
    }
    return context.GetService(references.front());
}

// Like lookupService, but through the framework's service objects, so that a prototype-scope
// service yields an instance of its own; empty (not an error) when there is no framework.
template <class S>
std::shared_ptr<S> lookupServiceObject(const ::cppmicroservices::LDAPFilter& filter) {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        return {};
    }
    auto context = framework->GetBundleContext();
    const auto references = context.template GetServiceReferences<S>(filter.ToString());
    if (references.empty()) {
        return {};
    }
    const auto objects = context.GetServiceObjects(references.front());
    return objects.GetService();
}

}  // namespace connector::detail
