#include "chain/RegisteredLinksAndHandlers.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Constants.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceInterface.h>

#include "chain/Filters.hpp"
#include "chain/ServiceListening.hpp"
#include "common/Logging.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::http::server {

cppmicroservices::BundleContext frameworkContext() {
    const auto framework = foundation::cppmicroservices::getFramework();
    return framework ? framework->GetBundleContext() : cppmicroservices::BundleContext();
}

namespace {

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

using foundation::core::sync::LockGuard;
using foundation::core::sync::Mutex;

// Written by the framework's listener on the thread that changes a link's registration.
struct RegistryFilterSource::Tracked {
    struct Entry {
        cppmicroservices::ServiceReference<RequestFilter> reference;
        long id = 0;
        FoundLink link;
    };

    std::atomic<std::uint64_t> generation{1};
    std::atomic<bool> following{false};

    Mutex mutex;
    std::unordered_map<std::string, Entry> entries FOUNDATION_GUARDED_BY(mutex);
    // Links being unregistered: announced before the registration goes, so a look-up taken in
    // between must not bring them back. Pruned once a listing lacks them.
    std::set<long> gone FOUNDATION_GUARDED_BY(mutex);
    // Moves on when the source starts or stops following: a listener of before is not heard.
    std::uint64_t session FOUNDATION_GUARDED_BY(mutex) = 0;
    // Moves on whenever a link's registration goes: a look-up that began before keeps what it
    // found for its own request only.
    std::uint64_t changes FOUNDATION_GUARDED_BY(mutex) = 0;

    void onEvent(std::uint64_t heard, const cppmicroservices::ServiceEvent& event)
        FOUNDATION_EXCLUDES(mutex) {
        std::vector<Entry> dropped;  // let go of outside the lock
        try {
            const auto reference = event.GetServiceReference();
            const long id = serviceId(reference);
            const auto type = event.GetType();
            const bool leaving = type == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING;
            // A component runtime may announce a change of a registration's properties as its
            // component is activated: only a new name or declaration counts.
            const std::string name = reference.GetProperty(kFilterNameProperty).ToStringNoExcept();
            const bool nonBlocking = boolProperty(reference.GetProperty(kNonBlockingProperty));
            const LockGuard lock(mutex);
            if (heard != session) {
                return;
            }
            if (leaving) {
                gone.insert(id);
                ++changes;
            }
            if (type != cppmicroservices::ServiceEvent::SERVICE_REGISTERED) {
                // Gone, or its name or declaration changed: found again when next reached.
                for (auto it = entries.begin(); it != entries.end();) {
                    if (it->second.id == id && (leaving || it->first != name ||
                                                it->second.link.nonBlocking != nonBlocking)) {
                        dropped.push_back(std::move(it->second));
                        it = entries.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            generation.fetch_add(1, std::memory_order_acq_rel);
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Following a filter registration failed: " << e.what();
        }
    }
};

RegistryFilterSource::RegistryFilterSource() : RegistryFilterSource(handlerDirectory()) {}

RegistryFilterSource::RegistryFilterSource(HandlerDirectory& handlers)
    : handlers_(handlers), tracked_(std::make_shared<Tracked>()) {}

RegistryFilterSource::~RegistryFilterSource() {
    stopFollowing();
}

std::shared_ptr<RequestFilter> RegistryFilterSource::find(const std::string& name) {
    return findLink(name, Reach::any).filter;
}

FoundLink RegistryFilterSource::findLink(const std::string& name, Reach reach) {
    const bool following = tracked_->following.load(std::memory_order_acquire);
    std::uint64_t session = 0;
    std::uint64_t changes = 0;
    {
        std::vector<Tracked::Entry> dropped;  // let go of outside the lock
        const LockGuard lock(tracked_->mutex);
        session = tracked_->session;
        changes = tracked_->changes;
        if (const auto it = tracked_->entries.find(name); it != tracked_->entries.end()) {
            // Followed, the listener drops what went; else the reference says.
            if (following || it->second.reference) {
                return it->second.link;
            }
            dropped.push_back(std::move(it->second));
            tracked_->entries.erase(it);
        }
    }
    if (reach == Reach::nonBlocking) {
        FoundLink unknown;
        unknown.unknown = true;
        return unknown;
    }
    // Looked up without the lock: getting a service object may construct a component, whose
    // registrations call the listener back on this thread.
    try {
        auto context = frameworkContext();
        if (!context) {
            return {};
        }
        const auto references = context.GetServiceReferences<RequestFilter>();
        std::set<long> listed;
        for (const auto& reference : references) {
            listed.insert(serviceId(reference));
        }
        {
            // A link no longer listed has gone for good (service ids are never reused).
            const LockGuard lock(tracked_->mutex);
            for (auto it = tracked_->gone.begin(); it != tracked_->gone.end();) {
                it = listed.count(*it) == 0 ? tracked_->gone.erase(it) : std::next(it);
            }
        }
        for (const auto& reference : references) {
            if (reference.GetProperty(kFilterNameProperty).ToStringNoExcept() != name) {
                continue;
            }
            const long id = serviceId(reference);
            {
                const LockGuard lock(tracked_->mutex);
                if (tracked_->gone.count(id) != 0) {
                    continue;
                }
            }
            auto filter = context.GetService(reference);
            if (!filter) {
                continue;
            }
            FoundLink link{std::move(filter),
                           boolProperty(reference.GetProperty(kNonBlockingProperty))};
            const LockGuard lock(tracked_->mutex);
            if (tracked_->session != session || tracked_->changes != changes ||
                tracked_->gone.count(id) != 0) {
                // Stopped following, or a link changed or went meanwhile (perhaps this one, its
                // unregistration already forgotten): good for this request alone.
                return link;
            }
            const auto [it, added] =
                tracked_->entries.try_emplace(name, Tracked::Entry{reference, id, link});
            if (added) {
                tracked_->generation.fetch_add(1, std::memory_order_acq_rel);
            }
            return it->second.link;
        }
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Looking up filter " << name << " failed: " << e.what();
    }
    return {};
}

void RegistryFilterSource::follow() {
    auto context = frameworkContext();
    if (!context) {
        return;
    }
    handlers_.follow(context);
    cppmicroservices::ListenerToken oldToken;
    cppmicroservices::BundleContext oldContext;
    {
        const LockGuard lock(mutex_);
        if (token_ && context_ == context) {
            return;
        }
        oldToken = std::move(token_);
        oldContext = std::exchange(context_, {});
    }
    removeListener(oldContext, std::move(oldToken));
    std::uint64_t session = 0;
    decltype(tracked_->entries) dropped;
    {
        const LockGuard lock(tracked_->mutex);
        session = ++tracked_->session;
        dropped.swap(tracked_->entries);
        tracked_->gone.clear();
    }
    try {
        auto tracked = tracked_;
        auto token = context.AddServiceListener(
            [tracked, session](const cppmicroservices::ServiceEvent& event) {
                tracked->onEvent(session, event);
            },
            interfaceFilter<RequestFilter>());
        const LockGuard lock(mutex_);
        token_ = std::move(token);
        context_ = context;
        tracked_->following.store(true, std::memory_order_release);
        tracked_->generation.fetch_add(1, std::memory_order_acq_rel);
    } catch (const std::exception& e) {
        FOUNDATION_LOG(serverLog(), severity::error)
            << "Listening to filter registrations failed: " << e.what();
    }
}

void RegistryFilterSource::stopFollowing() {
    cppmicroservices::ListenerToken token;
    cppmicroservices::BundleContext context;
    {
        const LockGuard lock(mutex_);
        token = std::move(token_);
        context = std::exchange(context_, {});
        tracked_->following.store(false, std::memory_order_release);
    }
    removeListener(context, std::move(token));
    decltype(tracked_->entries) dropped;
    {
        const LockGuard lock(tracked_->mutex);
        ++tracked_->session;
        dropped.swap(tracked_->entries);
        tracked_->gone.clear();
        tracked_->generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void RegistryFilterSource::release() {
    stopFollowing();
    handlers_.clear();
}

std::uint64_t RegistryFilterSource::generation() const noexcept {
    if (!tracked_->following.load(std::memory_order_acquire)) {
        return 0;
    }
    // Both only move on, so their sum moves whenever either does.
    return tracked_->generation.load(std::memory_order_acquire) + handlers_.generation();
}

std::shared_ptr<const ChainSnapshot> RegistryFilterSource::snapshot(
    const std::vector<std::string>& chain) {
    auto snapshot = std::make_shared<ChainSnapshot>();
    snapshot->links.resize(chain.size());
    snapshot->handlers = handlers_.table();
    const LockGuard lock(tracked_->mutex);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto it = tracked_->entries.find(chain[i]);
        if (it == tracked_->entries.end()) {
            // Not obtained yet, or not there: asked of findLink when a request reaches it.
            snapshot->links[i].unknown = true;
            continue;
        }
        snapshot->set(i, it->second.link.filter, it->second.link.nonBlocking);
    }
    return snapshot;
}

// Written by the listener on the thread that changes a handler's registration.
struct HandlerDirectory::Events {
    explicit Events(const void* owner) : directory(owner) {}

    const void* const directory;
    std::atomic<std::uint64_t> generation{1};

    Mutex mutex;
    // Moves on when the directory starts or stops following: a listing of before is dropped.
    std::uint64_t session FOUNDATION_GUARDED_BY(mutex) = 0;
    // Each listing takes a ticket; one that ends after a later one was published is dropped.
    std::uint64_t tickets FOUNDATION_GUARDED_BY(mutex) = 0;
    std::uint64_t applied FOUNDATION_GUARDED_BY(mutex) = 0;
    // Handlers being unregistered: the framework announces it before the registration goes, so
    // a listing taken in between must not bring them back. Pruned once a listing lacks them
    // (service ids are never reused).
    std::set<long> gone FOUNDATION_GUARDED_BY(mutex);
    std::shared_ptr<const HandlerTable> table FOUNDATION_GUARDED_BY(mutex);
    // Moves on at every unregistration: a listing that began before keeps none of what it got
    // unless it is published.
    std::uint64_t unregistrations FOUNDATION_GUARDED_BY(mutex) = 0;
    // The service objects obtained so far, by service.id, as long as a listing holds them.
    std::map<long, std::shared_ptr<RequestHandler>> obtained FOUNDATION_GUARDED_BY(mutex);

    // Lists `context`'s handlers and publishes the table. Calls the framework without the lock.
    void list(cppmicroservices::BundleContext context, std::uint64_t listing, bool retry = false)
        FOUNDATION_EXCLUDES(mutex) {
        // Getting a handler may activate its component, whose changes call the listener back on
        // this thread: the nested listing, later, is published first and cannot have that one
        // (the component is not done). A listing found stale therefore leaves what it got, and
        // lists once more when what was published lacks a handler.
        for (int round = 0; round < 2; ++round) {
            if (!listOnce(context, listing, retry)) {
                return;
            }
        }
    }

    // One listing; true when it came too late and what was published lacks a handler.
    bool listOnce(cppmicroservices::BundleContext& context, std::uint64_t listing, bool retry)
        FOUNDATION_EXCLUDES(mutex) {
        std::uint64_t ticket = 0;
        std::uint64_t unregistered = 0;
        std::map<long, std::shared_ptr<RequestHandler>> known;
        std::set<long> leaving;
        {
            const LockGuard lock(mutex);
            if (listing != session) {
                return false;
            }
            ticket = ++tickets;
            unregistered = unregistrations;
            known = obtained;
            leaving = gone;
        }
        std::vector<cppmicroservices::ServiceReference<RequestHandler>> references;
        try {
            references = context.GetServiceReferences<RequestHandler>();
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error) << "Listing handlers failed: " << e.what();
            return false;
        }
        auto fresh = std::make_shared<HandlerTable>();
        fresh->directory = directory;
        fresh->retried = retry;
        std::set<long> listed;
        std::map<long, std::shared_ptr<RequestHandler>> got;  // obtained by this listing
        for (const auto& reference : references) {
            try {
                const long id = serviceId(reference);
                listed.insert(id);
                if (leaving.count(id) != 0) {
                    continue;
                }
                HandlerMatch match;
                match.prefix = reference.GetProperty(kHandlerPathProperty).ToStringNoExcept();
                match.allowHttp = boolProperty(reference.GetProperty(kHandlerAllowHttpProperty));
                match.nonBlocking = boolProperty(reference.GetProperty(kNonBlockingProperty));
                if (match.prefix.empty() || match.prefix.front() != '/') {
                    continue;
                }
                // The service object of a handler obtained once is kept; only its properties
                // are read anew.
                if (const auto kept = known.find(id); kept != known.end()) {
                    match.handler = kept->second;
                } else if ((match.handler = context.GetService(reference))) {
                    got.emplace(id, match.handler);
                }
                // Kept without its handler too: in its place a lower ranked or shorter one
                // would serve what is not its own.
                fresh->incomplete = fresh->incomplete || !match.handler;
                fresh->entries.emplace_back(id, std::move(match));
            } catch (const std::exception& e) {
                FOUNDATION_LOG(serverLog(), severity::error)
                    << "Reading a handler registration failed: " << e.what();
            }
        }
        std::shared_ptr<const HandlerTable> released;  // let go of outside the lock
        std::map<long, std::shared_ptr<RequestHandler>> dropped;
        const LockGuard lock(mutex);
        if (listing != session) {
            released = std::move(fresh);
            return false;
        }
        const bool stale = ticket < applied;
        if (stale && unregistered != unregistrations) {
            released = std::move(fresh);
            dropped.swap(got);  // perhaps of a handler gone meanwhile
            return false;
        }
        const bool gotSome = !got.empty();
        for (auto& [id, handler] : got) {
            if (gone.count(id) == 0) {
                obtained.emplace(id, std::move(handler));
            }
        }
        if (stale) {
            released = std::move(fresh);
            return gotSome && table && table->incomplete;
        }
        applied = ticket;
        released = std::exchange(table, std::move(fresh));
        for (auto it = gone.begin(); it != gone.end();) {
            it = listed.count(*it) == 0 ? gone.erase(it) : std::next(it);
        }
        for (auto it = obtained.begin(); it != obtained.end();) {
            if (listed.count(it->first) == 0 || gone.count(it->first) != 0) {
                dropped.insert(obtained.extract(it++));
            } else {
                ++it;
            }
        }
        generation.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }

    void onEvent(cppmicroservices::BundleContext context, std::uint64_t listing,
                 const cppmicroservices::ServiceEvent& event) FOUNDATION_EXCLUDES(mutex) {
        try {
            if (event.GetType() == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING) {
                const long id = serviceId(event.GetServiceReference());
                const LockGuard lock(mutex);
                gone.insert(id);
                ++unregistrations;
            }
            list(std::move(context), listing);
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Following a handler registration failed: " << e.what();
        }
    }

    // Lists again in the current session, as a link asks for a handler not obtained before.
    void relist(cppmicroservices::BundleContext context) FOUNDATION_EXCLUDES(mutex) {
        std::uint64_t listing = 0;
        {
            const LockGuard lock(mutex);
            listing = session;
        }
        list(std::move(context), listing, true);
    }

    // What a new session lets go of, outside the lock.
    struct Released {
        std::shared_ptr<const HandlerTable> table;
        std::map<long, std::shared_ptr<RequestHandler>> handlers;
    };

    // A new session: nothing listed, nothing heard of before.
    std::uint64_t restart(Released& released) FOUNDATION_EXCLUDES(mutex) {
        const LockGuard lock(mutex);
        released.table = std::move(table);
        released.handlers.swap(obtained);
        gone.clear();
        applied = tickets;
        generation.fetch_add(1, std::memory_order_acq_rel);
        return ++session;
    }
};

HandlerDirectory::HandlerDirectory() : events_(std::make_shared<Events>(this)) {}

HandlerDirectory::~HandlerDirectory() {
    clear();
}

void HandlerDirectory::follow(cppmicroservices::BundleContext context) {
    if (!context) {
        context = frameworkContext();
        if (!context) {
            return;
        }
    }
    cppmicroservices::ListenerToken oldToken;
    cppmicroservices::BundleContext oldContext;
    Events::Released released;
    std::uint64_t session = 0;
    {
        // Held while the listener is swapped: two callers following at once add one listener.
        // The framework never calls a listener while adding or removing one.
        const LockGuard lock(mutex_);
        if (token_ && context_ == context) {
            return;
        }
        oldToken = std::move(token_);
        oldContext = std::exchange(context_, {});
        removeListener(oldContext, std::move(oldToken));
        session = events_->restart(released);
        try {
            auto events = events_;
            token_ = context.AddServiceListener(
                [events, context, session](const cppmicroservices::ServiceEvent& event) {
                    events->onEvent(context, session, event);
                },
                interfaceFilter<RequestHandler>());
            context_ = context;
        } catch (const std::exception& e) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Listening to handler registrations failed: " << e.what();
            return;
        }
    }
    // Listed without the lock: getting a handler may construct its component.
    events_->list(context, session);
}

std::shared_ptr<const HandlerTable> HandlerDirectory::table() const {
    const LockGuard lock(events_->mutex);
    return events_->table;
}

std::uint64_t HandlerDirectory::generation() const noexcept {
    return events_->generation.load(std::memory_order_acquire);
}

std::optional<HandlerMatch> HandlerDirectory::match(const std::string& path) {
    auto context = frameworkContext();
    if (!context) {
        return std::nullopt;
    }
    follow(context);
    auto table = this->table();
    if (table && table->incomplete && !table->retried) {
        // Once: a component announced while it registered is obtained once that is over; one
        // that gives no service object then stays out until its registration changes.
        events_->relist(context);
        table = this->table();
    }
    const HandlerMatch* best = table ? table->match(path, true) : nullptr;
    if (!best) {
        return std::nullopt;
    }
    return *best;
}

void HandlerDirectory::clear() {
    Events::Released released;
    cppmicroservices::BundleContext context;
    cppmicroservices::ListenerToken token;
    {
        const LockGuard lock(mutex_);
        context = std::exchange(context_, {});
        token = std::move(token_);
        events_->restart(released);
    }
    removeListener(context, std::move(token));
}

}  // namespace connector::http::server
