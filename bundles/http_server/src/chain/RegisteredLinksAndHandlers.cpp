#include "chain/RegisteredLinksAndHandlers.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceInterface.h>

#include "common/Logging.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::http::server {

namespace {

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
    return value.ToStringNoExcept() == "true" || value.ToStringNoExcept() == "1";
}

long serviceId(const cppmicroservices::ServiceReferenceBase& reference) {
    const auto id = reference.GetProperty("service.id");
    if (id.Type() == typeid(long)) {
        return cppmicroservices::any_cast<long>(id);
    }
    return std::stol(id.ToString());
}

}  // namespace

std::shared_ptr<RequestFilter> RegistryFilterSource::find(const std::string& name) {
    return findLink(name, Reach::any).filter;
}

FoundLink RegistryFilterSource::findLink(const std::string& name, Reach reach) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(name); it != entries_.end()) {
        if (it->second.reference) {
            return it->second.link;
        }
        entries_.erase(it);
    }
    if (reach == Reach::nonBlocking) {
        FoundLink unknown;
        unknown.unknown = true;
        return unknown;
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
            auto filter = context.GetService(reference);
            if (filter) {
                FoundLink link{std::move(filter),
                               boolProperty(reference.GetProperty(kNonBlockingProperty))};
                entries_[name] = Entry{reference, link};
                return link;
            }
        }
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Looking up filter " << name << " failed: " << e.what();
    }
    return {};
}

void RegistryFilterSource::release() {
    decltype(entries_) old;
    const std::lock_guard<std::mutex> lock(mutex_);
    old.swap(entries_);
}

bool prefixCovers(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// Written by the listener on the thread that changes a handler's registration.
struct HandlerDirectory::Events {
    std::atomic<std::uint64_t> generation{1};
    std::mutex mutex;
    // Handlers being unregistered: the framework announces it before the registration goes, so
    // a listing taken in between must not bring them back. Pruned once a listing lacks them
    // (service ids are never reused).
    std::set<long> gone;
};

HandlerDirectory::HandlerDirectory() = default;

HandlerDirectory::~HandlerDirectory() {
    clear();
}

std::shared_ptr<const HandlerDirectory::Table> HandlerDirectory::current(
    std::shared_ptr<const Table>& released) {
    auto context = frameworkContext();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!context) {
        return {};
    }
    if (!context_ || context != context_ || !events_) {
        // First use, or another framework: its handlers are other services.
        if (token_) {
            try {
                context_.RemoveListener(std::move(token_));
            } catch (...) {
                // A stopped framework has dropped its listeners itself.
            }
        }
        released = std::move(table_);
        context_ = {};
        auto events = std::make_shared<Events>();
        try {
            token_ = context.AddServiceListener(
                [events](const cppmicroservices::ServiceEvent& event) {
                    if (event.GetType() == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING) {
                        const std::lock_guard<std::mutex> lock(events->mutex);
                        events->gone.insert(serviceId(event.GetServiceReference()));
                    }
                    events->generation.fetch_add(1, std::memory_order_acq_rel);
                },
                "(" + std::string(cppmicroservices::Constants::OBJECTCLASS) + "=" +
                    std::string(us_service_interface_iid<RequestHandler>()) + ")");
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Listening to handler registrations failed: " << e.what();
            return {};
        }
        context_ = context;
        events_ = std::move(events);
    }
    // Read before listing: an event during the listing makes the next request list again.
    const auto generation = events_->generation.load(std::memory_order_acquire);
    if (table_ && generation == listedAt_) {
        return table_;
    }
    std::vector<cppmicroservices::ServiceReference<RequestHandler>> references;
    try {
        references = context.GetServiceReferences<RequestHandler>();
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error) << "Listing handlers failed: " << e.what();
        return {};
    }
    std::set<long> gone;
    {
        const std::lock_guard<std::mutex> eventsLock(events_->mutex);
        gone = events_->gone;
    }
    auto table = std::make_shared<Table>();
    std::set<long> listed;
    for (const auto& reference : references) {
        try {
            const long id = serviceId(reference);
            listed.insert(id);
            if (gone.count(id) != 0) {
                continue;
            }
            HandlerMatch match;
            match.prefix = reference.GetProperty(kHandlerPathProperty).ToStringNoExcept();
            match.allowHttp = boolProperty(reference.GetProperty(kHandlerAllowHttpProperty));
            match.nonBlocking = boolProperty(reference.GetProperty(kNonBlockingProperty));
            if (match.prefix.empty() || match.prefix.front() != '/') {
                continue;
            }
            // The service object of a listed handler is kept; only its properties are read anew.
            if (table_) {
                const auto kept =
                    std::find_if(table_->begin(), table_->end(),
                                 [id](const auto& entry) { return entry.first == id; });
                if (kept != table_->end()) {
                    match.handler = kept->second.handler;
                }
            }
            if (!match.handler) {
                match.handler = context.GetService(reference);
            }
            if (match.handler) {
                table->emplace_back(id, std::move(match));
            }
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Reading a handler registration failed: " << e.what();
        }
    }
    {
        const std::lock_guard<std::mutex> eventsLock(events_->mutex);
        for (const long id : gone) {
            if (listed.count(id) == 0) {
                events_->gone.erase(id);
            }
        }
    }
    if (auto previous = std::exchange(table_, std::move(table))) {
        released = std::move(previous);
    }
    listedAt_ = generation;
    return table_;
}

std::optional<HandlerMatch> HandlerDirectory::match(const std::string& path) {
    std::shared_ptr<const Table> released;  // handlers let go of outside the lock
    const auto table = current(released);
    if (!table) {
        return std::nullopt;
    }
    const HandlerMatch* best = nullptr;
    for (const auto& [id, candidate] : *table) {
        // The table is in ranking order, so only a strictly longer prefix wins.
        if (prefixCovers(candidate.prefix, path) &&
            (!best || candidate.prefix.size() > best->prefix.size())) {
            best = &candidate;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return *best;
}

void HandlerDirectory::clear() {
    std::shared_ptr<const Table> released;
    cppmicroservices::BundleContext context;
    cppmicroservices::ListenerToken token;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(table_);
        context = std::exchange(context_, {});
        token = std::move(token_);
        events_.reset();
    }
    if (token) {
        try {
            context.RemoveListener(std::move(token));
        } catch (...) {
            // A stopped framework has dropped its listeners itself.
        }
    }
}

}  // namespace connector::http::server
