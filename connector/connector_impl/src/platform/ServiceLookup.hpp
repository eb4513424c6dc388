#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/LDAPFilter.h>
#include <cppmicroservices/ServiceObjects.h>

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::detail {

// Fresh lookups in the process's framework: nothing here keeps a service beyond the returned
// pointer.

// The service of the first of `references` still registered. A bundle stopping on another
// thread can unregister a service between the listing and the get; such a reference counts as
// not listed rather than as a failure.
template <class S>
std::shared_ptr<S> firstRegisteredService(
    ::cppmicroservices::BundleContext& context,
    const std::vector<::cppmicroservices::ServiceReference<S>>& references) {
    for (const auto& reference : references) {
        try {
            return context.GetService(reference);
        } catch (...) {
            if (reference) {
                throw;
            }
        }
    }
    return {};
}

// As firstRegisteredService, through the framework's service objects.
template <class S>
std::shared_ptr<S> firstRegisteredServiceObject(
    ::cppmicroservices::BundleContext& context,
    const std::vector<::cppmicroservices::ServiceReference<S>>& references) {
    for (const auto& reference : references) {
        try {
            auto service = context.GetServiceObjects(reference).GetService();
            if (service || reference) {
                return service;
            }
        } catch (...) {
            if (reference) {
                throw;
            }
        }
    }
    return {};
}

// The service of the first reference the framework lists for `S`; empty when none is
// registered. Throws when there is no framework.
template <class S>
std::shared_ptr<S> lookupService() {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        throw std::runtime_error("Invalid CppMicroServices framework");
    }
    auto context = framework->GetBundleContext();
    return firstRegisteredService<S>(context, context.template GetServiceReferences<S>());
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
    return firstRegisteredServiceObject<S>(
        context, context.template GetServiceReferences<S>(filter.ToString()));
}

}  // namespace connector::detail
