#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceReference.h>

#include "connector/Future.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "lifecycle/PluginsInUse.hpp"
#include "lifecycle/StartTriggers.hpp"
#include "platform/Logging.hpp"

namespace connector::lifecycle {

namespace detail {

using connector::detail::readableTypeName;
namespace severity = connector::detail::severity;

// One logger per dispatch routine instance, as the records of each routine go through it.
// Never destroyed, like the module-wide loggers: a leaked connector's worker may still be
// inside a dispatch while the module's statics are torn down at exit.
template <class Plugin, bool Async>
foundation::log::basic_diagnostic_logger& dispatchLog() {
    static auto& logger = *new foundation::log::basic_diagnostic_logger("connector::lifecycle");
    return logger;
}

template <class Plugin>
struct Discovery {
    ::cppmicroservices::BundleContext context;
    std::vector<::cppmicroservices::ServiceReference<Plugin>> references;
};

template <class Plugin>
Discovery<Plugin> discover() {
    const auto framework = foundation::cppmicroservices::getFramework();
    if (!framework) {
        throw std::runtime_error("Invalid CppMicroServices framework");
    }
    auto context = framework->GetBundleContext();
    auto references = context.template GetServiceReferences<Plugin>();
    return {std::move(context), std::move(references)};
}

inline void logPluginFailure(foundation::log::basic_diagnostic_logger& log,
                             const std::string& typeName) {
    try {
        throw;
    } catch (const std::exception& e) {
        FOUNDATION_LOG(log, severity::survived)
            << "Exception in lifecycle plugin: " << typeName << ", " << e.what();
    } catch (...) {
        FOUNDATION_LOG(log, severity::survived)
            << "Unknown exception in lifecycle plugin: " << typeName;
    }
}

// Selection, service object and filter for one reference; empty when the plug-in is skipped.
template <class Plugin>
std::shared_ptr<Plugin> selectPlugin(foundation::log::basic_diagnostic_logger& log,
                                     const std::string& lifecycle,
                                     ::cppmicroservices::BundleContext& context,
                                     const ::cppmicroservices::ServiceReference<Plugin>& reference,
                                     const std::string& filter, bool logProgress,
                                     std::string& typeName) {
    std::shared_ptr<Plugin> plugin;
    try {
        if (!isPluginSelected(lifecycle, reference, logProgress)) {
            return {};
        }
        plugin = context.GetService(reference);
    } catch (...) {
        if (reference) {
            throw;
        }
        // Unregistered since discovery (its bundle is stopping): nothing left to call.
        FOUNDATION_LOG(log, severity::survived)
            << "Skipping lifecycle plugin "
            << reference.GetProperty("service.name").ToStringNoExcept() << " for lifecycle "
            << lifecycle << ": its service was unregistered";
        return {};
    }
    if (!plugin) {
        return {};
    }
    typeName = readableTypeName(typeid(*plugin));
    if (!filter.empty() && filter != typeName) {
        return {};
    }
    try {
        keepPluginInUse(context, reference, plugin);
    } catch (...) {
        // Only its later lifecycles depend on it; this call goes ahead.
    }
    if (logProgress) {
        FOUNDATION_LOG(log, severity::progress) << "Calling lifecycle plugin: " << typeName;
    }
    return plugin;
}

}  // namespace detail

// Calls `call(plugin)` on every selected plug-in registered under `Plugin`, on this thread.
// A failing plug-in never stops the others; only selection and getting a service object
// may throw out of here, and not for a plug-in whose service went away meanwhile.
template <class Plugin, class Call>
void callLifecycle(const std::string& lifecycle, Call&& call, const std::string& filter,
                   bool logProgress) {
    auto& log = detail::dispatchLog<Plugin, false>();
    detail::Discovery<Plugin> found;
    try {
        found = detail::discover<Plugin>();
    } catch (...) {
        FOUNDATION_LOG(log, detail::severity::error)
            << "Error getting service references: " << lifecycle;
        return;
    }
    if (logProgress) {
        FOUNDATION_LOG(log, detail::severity::progress)
            << "Starting to call lifecycle " << lifecycle << " for " << found.references.size()
            << " plugins " << filter;
    }
    for (const auto& reference : found.references) {
        std::string typeName;
        const auto plugin = detail::selectPlugin(log, lifecycle, found.context, reference, filter,
                                                 logProgress, typeName);
        if (!plugin) {
            continue;
        }
        try {
            call(*plugin);
        } catch (...) {
            if (logProgress) {
                detail::logPluginFailure(log, typeName);
            }
        }
    }
    if (logProgress) {
        FOUNDATION_LOG(log, detail::severity::progress)
            << "Done calling " << lifecycle << " lifecycles";
    }
}

// Calls `call(plugin)` on every selected plug-in, collecting the futures they return, and then
// waits for all of them, so the plug-ins of one lifecycle run concurrently. With `propagate`
// set, the last failure recorded is rethrown once every future has completed.
template <class Plugin, class Call>
void callAsyncLifecycle(const std::string& lifecycle, Call&& call, const std::string& filter,
                        bool logProgress, bool propagate) {
    auto& log = detail::dispatchLog<Plugin, true>();
    detail::Discovery<Plugin> found;
    try {
        found = detail::discover<Plugin>();
    } catch (...) {
        FOUNDATION_LOG(log, detail::severity::error)
            << "Error getting service references: " << lifecycle;
        if (propagate) {
            throw;
        }
        return;
    }
    std::vector<Future<void>> futures;
    std::vector<std::string> typeNames;
    futures.reserve(found.references.size());
    typeNames.reserve(found.references.size());
    std::exception_ptr error;

    if (logProgress) {
        FOUNDATION_LOG(log, detail::severity::progress)
            << "Starting to call async lifecycle " << lifecycle << " for "
            << found.references.size() << " plugins " << filter;
    }
    for (const auto& reference : found.references) {
        std::string typeName;
        const auto plugin = detail::selectPlugin(log, lifecycle, found.context, reference, filter,
                                                 logProgress, typeName);
        if (!plugin) {
            continue;
        }
        try {
            futures.push_back(call(*plugin));
            typeNames.push_back(std::move(typeName));
        } catch (...) {
            error = std::current_exception();
            if (logProgress) {
                detail::logPluginFailure(log, typeName);
            }
        }
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        if (logProgress) {
            FOUNDATION_LOG(log, detail::severity::progress)
                << "Waiting for lifecycle plugin: " << typeNames[i];
        }
        try {
            futures[i].get();
        } catch (...) {
            error = std::current_exception();
            if (logProgress) {
                detail::logPluginFailure(log, typeNames[i]);
            }
        }
    }
    if (logProgress) {
        FOUNDATION_LOG(log, detail::severity::progress)
            << "Done calling " << lifecycle << " lifecycles";
    }
    if (propagate && error) {
        std::rethrow_exception(error);
    }
}

}  // namespace connector::lifecycle
