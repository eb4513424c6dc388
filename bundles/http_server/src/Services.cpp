/*
 * Looks up request filters by name and request handlers by path among the services registered in
 * the CppMicroServices framework, and caches what it finds. A filter stays cached while its
 * service reference is valid. Handlers are listed afresh on each match, but a registration's
 * properties and service are fetched only while its id is not cached, and entries no longer listed
 * are dropped. Each cache is used under its class's mutex_, and emptying it sends later lookups
 * back to the framework.
 */
#include "Services.hpp"

#include <exception>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>

#include "Logging.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::http::server {

namespace {

// Without a framework the result is an invalid context, which callers must test before use, as
// find and match do.
cppmicroservices::BundleContext frameworkContext() {
    const auto framework = foundation::cppmicroservices::getFramework();
    return framework ? framework->GetBundleContext() : cppmicroservices::BundleContext();
}

// Property values are taken in the forms a manifest or a registration may give them.
bool boolProperty(const cppmicroservices::Any& value) {
    if (value.Empty()) {
        return false;
    }
    if (value.Type() == typeid(bool)) {
        return cppmicroservices::any_cast<bool>(value);
    }
    // Other types count by their text: "true" and 1 mean true, while "TRUE", "yes" or 2 mean
    // false.
    return value.ToStringNoExcept() == "true" || value.ToStringNoExcept() == "1";
}

long serviceId(const cppmicroservices::ServiceReferenceBase& reference) {
    const auto id = reference.GetProperty("service.id");
    if (id.Type() == typeid(long)) {
        return cppmicroservices::any_cast<long>(id);
    }
    // Throws when the id is not a number; match catches that for each registration, so the others
    // are still considered.
    return std::stol(id.ToString());
}

}  // namespace

std::shared_ptr<RequestFilter> RegistryFilterSource::find(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(name); it != entries_.end()) {
        if (it->second.reference) {
            return it->second.filter;
        }
        // The service behind this entry was unregistered. Going on after the erase lets a new
        // filter of the same name be found in this same call.
        entries_.erase(it);
    }
    try {
        auto context = frameworkContext();
        if (!context) {
            return {};
        }
        for (const auto& reference : context.GetServiceReferences<RequestFilter>()) {
            if (reference.GetProperty(kFilterNameProperty).ToStringNoExcept() != name) {
                continue;
            }
            // The service may be gone since the listing; a null one is skipped and the next of
            // that name tried. Misses are not cached.
            auto filter = context.GetService(reference);
            if (filter) {
                entries_[name] = Entry{reference, filter};
                return filter;
            }
        }
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Looking up filter " << name << " failed: " << e.what();
    }
    return {};
}

void RegistryFilterSource::release() {
    // Declared before the lock and so destroyed after it: the filters are let go with the mutex
    // free.
    decltype(entries_) old;
    const std::lock_guard<std::mutex> lock(mutex_);
    old.swap(entries_);
}

// Compares whole path segments: "/api" covers "/api" and "/api/x" but not "/apix", and "/api/"
// covers "/api/x" but not "/api". The size test comes first, so the index in the last test stays
// inside the path.
bool prefixCovers(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

std::optional<HandlerMatch> HandlerDirectory::match(const std::string& path) {
    auto context = frameworkContext();
    if (!context) {
        return std::nullopt;
    }
    std::vector<cppmicroservices::ServiceReference<RequestHandler>> references;
    try {
        references = context.GetServiceReferences<RequestHandler>();
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error) << "Listing handlers failed: " << e.what();
        return std::nullopt;
    }
    std::vector<std::shared_ptr<RequestHandler>> released;  // destroyed outside the lock
    const std::lock_guard<std::mutex> lock(mutex_);
    // Mark and sweep: each entry listed this time is marked below, and what stays unmarked is
    // removed at the end.
    for (auto& [id, entry] : entries_) {
        entry.seen = false;
    }
    std::optional<HandlerMatch> best;
    for (const auto& reference : references) {
        try {
            const long id = serviceId(reference);
            auto it = entries_.find(id);
            if (it == entries_.end()) {
                HandlerMatch match;
                match.prefix = reference.GetProperty(kHandlerPathProperty).ToStringNoExcept();
                match.allowHttp = boolProperty(reference.GetProperty(kHandlerAllowHttpProperty));
                match.handler = context.GetService(reference);
                // An unusable registration is skipped without being cached, so the next match
                // tries it again.
                if (!match.handler || match.prefix.empty() || match.prefix.front() != '/') {
                    continue;
                }
                it = entries_.emplace(id, Entry{std::move(match), false}).first;
            }
            it->second.seen = true;
            const auto& candidate = it->second.match;
            // References come in ranking order, so only a strictly longer prefix wins.
            if (prefixCovers(candidate.prefix, path) &&
                (!best || candidate.prefix.size() > best->prefix.size())) {
                // A copy, which shares ownership: the handler outlives its cache entry for as long
                // as the caller holds the match.
                best = candidate;
            }
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Reading a handler registration failed: " << e.what();
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.seen) {
            ++it;
        } else {
            released.push_back(std::move(it->second.match.handler));
            it = entries_.erase(it);
        }
    }
    return best;
}

void HandlerDirectory::clear() {
    decltype(entries_) old;
    const std::lock_guard<std::mutex> lock(mutex_);
    old.swap(entries_);
}

}  // namespace connector::http::server
