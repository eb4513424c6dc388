/*
 * Keeps the registered services, tells listeners about their changes and hands out service objects
 * while counting the uses of each bundle. One mutex guards the list of registrations, another the
 * listeners, and each registration has its own for properties, service object and users. Listeners
 * and factories are called with none of these held, so they may call back into the registry.
 * Unregistering follows a fixed order: claim the service, announce it, take it off the list,
 * withdraw the object. References and registration handles share the registration, which can
 * outlive its place in the list.
 */
#include "ServiceRegistry.h"

#include "Access.h"
#include "BundlePrivate.h"
#include "CoreContext.h"

#include "cppmicroservices/Constants.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace cppmicroservices {

// ---- registrations -------------------------------------------------------------------------

ServiceRegistrationBasePrivate::ServiceRegistrationBasePrivate(
    std::weak_ptr<CoreContext> coreArg, std::weak_ptr<BundlePrivate> bundleArg, long idArg,
    std::vector<std::string> interfacesArg, InterfaceMapConstPtr serviceArg,
    ServiceFactoryFunction factoryArg)
    : core(std::move(coreArg)),
      bundle(std::move(bundleArg)),
      id(idArg),
      interfaces(std::move(interfacesArg)),
      factory(std::move(factoryArg)),
      service(std::move(serviceArg)) {}

// Builds the new set without the lock and swaps it in at the end, so a throw leaves the old
// properties in place and readers see either the old set or the new one.
void ServiceRegistrationBasePrivate::SetProperties(const ServiceProperties& props) {
    any_map::unordered_any_cimap merged;
    for (const auto& entry : props) {
        const auto inserted = merged.insert(entry);
        if (!inserted.second) {
            throw std::runtime_error("Properties contain case variants of the key: " +
                                     inserted.first->first);
        }
    }
    // These keys are written below. The map ignores case, so writing to an entry with another
    // spelling would keep that spelling; a variant is therefore refused, while the exact key is
    // accepted and its value overwritten.
    for (const std::string& key :
         {Constants::OBJECTCLASS, Constants::SERVICE_ID, Constants::SERVICE_SCOPE}) {
        auto it = merged.find(key);
        if (it != merged.end() && it->first != key) {
            throw std::runtime_error("Properties contain case variants of the key: " + key);
        }
    }
    merged[Constants::OBJECTCLASS] = interfaces;
    merged[Constants::SERVICE_ID] = id;
    merged[Constants::SERVICE_SCOPE] = Constants::SCOPE_SINGLETON;
    auto rank = merged.find(Constants::SERVICE_RANKING);
    // Only an int counts as ranking. A long or a string gives 0, although the property itself
    // keeps the value it was given.
    const int newRanking = rank != merged.end() && rank->second.Type() == typeid(int)
                               ? ref_any_cast<int>(rank->second)
                               : 0;
    std::lock_guard<std::mutex> lock(mutex);
    properties = std::move(merged);
    ranking = newRanking;
}

// Moving from the member leaves it null, so a second call returns null. With users cleared, a
// ReleaseUse run later by a holder of the object finds no entry and does nothing.
InterfaceMapConstPtr ServiceRegistrationBasePrivate::Withdraw() {
    std::lock_guard<std::mutex> lock(mutex);
    users.clear();
    return std::move(service);
}

int ServiceRegistrationBasePrivate::Ranking() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ranking;
}

std::size_t ServiceRegistrationBasePrivate::UseCount(long bundleId) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = users.find(bundleId);
    return it == users.end() ? 0 : it->second.second;
}

// ---- registry -------------------------------------------------------------------------------

std::shared_ptr<ServiceRegistrationBasePrivate> ServiceRegistry::Register(
    const std::shared_ptr<CoreContext>& core, const std::shared_ptr<BundlePrivate>& bundle,
    std::vector<std::string> interfaces, InterfaceMapConstPtr service,
    ServiceFactoryFunction factory, const ServiceProperties& properties) {
    // Keep the caller's order (objectclass lists it, the first is the default interface).
    std::vector<std::string> unique;
    for (auto& id : interfaces) {
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) {
            unique.push_back(std::move(id));
        }
    }
    // At least one interface has to be given, since Notify binds its reference to the first.
    interfaces = std::move(unique);
    std::shared_ptr<ServiceRegistrationBasePrivate> reg;
    {
        // Held from taking the id to adding the entry, which keeps the list in ascending id order.
        // SetProperties takes the registration's mutex inside this one, so code holding a
        // registration's mutex must not ask for the registry's.
        std::lock_guard<std::mutex> lock(mutex);
        reg = std::make_shared<ServiceRegistrationBasePrivate>(
            core, bundle, nextId, std::move(interfaces), std::move(service), std::move(factory));
        reg->SetProperties(properties);
        // Reached only if the properties were accepted: a refused registration uses up no id and
        // leaves no entry.
        ++nextId;
        registrations.push_back(reg);
    }
    // Runs after the lock is released, because a listener may look up services, and Snapshot takes
    // the same mutex.
    Notify(ServiceEvent::SERVICE_REGISTERED, reg);
    return reg;
}

void ServiceRegistry::Unregister(const std::shared_ptr<ServiceRegistrationBasePrivate>& reg) {
    // The exchange lets exactly one caller through, even when several threads unregister at once,
    // so the event goes out once.
    if (reg->unregistering.exchange(true)) {
        throw std::logic_error("Service is already unregistered");
    }
    // Listeners hear of it while the service can still be used.
    Notify(ServiceEvent::SERVICE_UNREGISTERING, reg);
    {
        std::lock_guard<std::mutex> lock(mutex);
        reg->available = false;
        registrations.erase(std::remove(registrations.begin(), registrations.end(), reg),
                            registrations.end());
    }
    // Holders of the object keep it alive; the registry's reference goes now.
    reg->Withdraw();
}

// Unlike Unregister, skips a service whose unregistration has already begun instead of throwing.
void ServiceRegistry::UnregisterAll(const BundlePrivate* bundle) {
    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> gone;
    for (const auto& reg : Snapshot()) {
        // The order of the tests matters: exchange sets the flag, so it may run only for services
        // of this bundle.
        if (reg->bundle.lock().get() == bundle && !reg->unregistering.exchange(true)) {
            gone.push_back(reg);
        }
    }
    // The events go out before the first of these services is taken away, so listeners can still
    // use the bundle's other claimed services.
    for (const auto& reg : gone) {
        Notify(ServiceEvent::SERVICE_UNREGISTERING, reg);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& reg : gone) {
            reg->available = false;
            registrations.erase(std::remove(registrations.begin(), registrations.end(), reg),
                                registrations.end());
        }
    }
    // Done without the registry's mutex, since dropping the last reference to a service object
    // runs its destructor, which may call the registry.
    for (const auto& reg : gone) {
        reg->Withdraw();
    }
}

// A filter without data lets every event through. The returned id serves RemoveListener, while the
// bundle id lets RemoveListeners drop a bundle's listeners together.
ListenerTokenId ServiceRegistry::AddListener(long bundleId, ServiceListener listener,
                                             const LDAPFilter& filter) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    const ListenerTokenId id = nextListenerId++;
    listeners.push_back({id, bundleId, filter, std::move(listener)});
    return id;
}

// An unknown id is ignored. A Notify already under way works on its own copy, so the listener can
// still be called after this returns.
void ServiceRegistry::RemoveListener(ListenerTokenId id) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [id](const Listener& l) { return l.id == id; }),
                    listeners.end());
}

void ServiceRegistry::RemoveListeners(long bundleId) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(
        std::remove_if(listeners.begin(), listeners.end(),
                       [bundleId](const Listener& l) { return l.bundleId == bundleId; }),
        listeners.end());
}

// Collects the matching listeners under the lock and calls them after its release, so a listener
// may add or remove listeners. The caller must hold neither the registry's mutex nor the
// registration's: matching a filter locks the latter, and a listener may need either.
void ServiceRegistry::Notify(ServiceEvent::Type type,
                             const std::shared_ptr<ServiceRegistrationBasePrivate>& reg) {
    const ServiceReferenceU reference = detail::Access::MakeReference(reg, reg->interfaces.front());
    std::vector<ServiceListener> matching;
    {
        std::lock_guard<std::mutex> lock(listenersMutex);
        for (const auto& l : listeners) {
            if (!l.filter || l.filter.Match(reference)) {
                matching.push_back(l.listener);
            }
        }
    }
    const ServiceEvent event(type, reference);
    for (const auto& listener : matching) {
        // An exception ends only that listener's call; the others still get the event.
        try {
            listener(event);
        } catch (const std::exception& e) {
            if (auto core = reg->core.lock()) {
                core->Log(std::string("A service listener threw: ") + e.what());
            }
        } catch (...) {
            if (auto core = reg->core.lock()) {
                core->Log("A service listener threw");
            }
        }
    }
}

// Copies the pointers so that callers can go through them without the mutex. A registration in the
// copy may be unregistered in the meantime.
std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> ServiceRegistry::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return registrations;
}

// An empty clazz accepts every interface and leaves the services in registration order; otherwise
// the best comes first. Rankings 0, 5, 5 with ids 1, 2, 3 give the order 2, 3, 1.
std::vector<ServiceReferenceU> ServiceRegistry::Find(const std::string& clazz,
                                                     const LDAPFilter& filter) const {
    // The ranking is read once and kept, since a change by SetProperties in the middle of the sort
    // would make the comparison inconsistent.
    struct Candidate {
        ServiceReferenceU ref;
        int ranking;
        long id;
    };
    std::vector<Candidate> found;
    for (const auto& reg : Snapshot()) {
        const auto& ifs = reg->interfaces;
        if (!clazz.empty() && std::find(ifs.begin(), ifs.end(), clazz) == ifs.end()) {
            continue;
        }
        // A reference found without a class is bound to no interface of its own.
        ServiceReferenceU ref = detail::Access::MakeReference(reg, clazz);
        if (filter && !filter.Match(ref)) {
            continue;
        }
        found.push_back({ref, reg->Ranking(), reg->id});
    }
    if (!clazz.empty()) {
        std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
            return a.ranking != b.ranking ? a.ranking > b.ranking : a.id < b.id;
        });
    }
    std::vector<ServiceReferenceU> result;
    result.reserve(found.size());
    for (auto& c : found) {
        result.push_back(std::move(c.ref));
    }
    return result;
}

namespace {

// Ends one use; the entry goes with the last one, so the bundle is no longer listed as a user.
// Takes a weak pointer because a service object can outlive its registration, and then there is
// nothing to count.
void ReleaseUse(const std::weak_ptr<ServiceRegistrationBasePrivate>& weakReg, long bundleId) {
    if (auto reg = weakReg.lock()) {
        std::lock_guard<std::mutex> lock(reg->mutex);
        auto it = reg->users.find(bundleId);
        if (it != reg->users.end() && --it->second.second == 0) {
            reg->users.erase(it);
        }
    }
}

}  // namespace

// Counts the use first and then gets the object: the registered one or, if there is none, the
// result of calling the factory anew for this request. Returns null, with no use left counted,
// when the service is unregistered or the factory throws or yields nothing.
InterfaceMapConstPtr ServiceRegistry::Acquire(
    CoreContext& core, const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
    const std::shared_ptr<BundlePrivate>& user) {
    InterfaceMapConstPtr object;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        // Read under the mutex that Withdraw takes too. The flag is cleared before Withdraw runs,
        // so while it is set a registered object is still in place.
        if (!reg->available) {
            return nullptr;
        }
        auto& entry = reg->users[user->id];
        entry.first = user;
        ++entry.second;
        object = reg->service;
    }
    if (!object && reg->factory) {
        try {
            // Called with the mutex released, as the factory is foreign code that may use this
            // registration. Its exceptions are logged and treated like a null result.
            object = reg->factory(user);
        } catch (const std::exception& e) {
            core.Log("Service factory of service " + std::to_string(reg->id) +
                     " failed: " + e.what());
        } catch (...) {
            core.Log("Service factory of service " + std::to_string(reg->id) + " failed");
        }
    }
    const std::weak_ptr<ServiceRegistrationBasePrivate> weakReg = reg;
    if (!object) {
        ReleaseUse(weakReg, user->id);
        return nullptr;
    }
    // The deleter keeps the object alive and ends this use when the last copy goes.
    const long userId = user->id;
    // A second control block around the same pointer: copies of one result share one use, while
    // two calls of Acquire count two. The last copy must not be released under the registration's
    // mutex, since the deleter locks it.
    return InterfaceMapConstPtr(object.get(),
                                [object, weakReg, userId](const InterfaceMap*) mutable {
                                    ReleaseUse(weakReg, userId);
                                    object.reset();
                                });
}

std::shared_ptr<void> ServiceRegistry::AcquireInterface(
    CoreContext& core, const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
    const std::shared_ptr<BundlePrivate>& user, const std::string& interfaceId) {
    InterfaceMapConstPtr map = Acquire(core, reg, user);
    if (!map) {
        return nullptr;
    }
    std::shared_ptr<void> object = ExtractInterface(map, interfaceId);
    if (!object) {
        core.Log("Service " + std::to_string(reg->id) + " provides no object for interface '" +
                 interfaceId + "'");
        return nullptr;
    }
    // Shares ownership with the map but points at the interface's object, so the use lasts as long
    // as the caller keeps this pointer. On the null returns above, the use ends with the map.
    return std::shared_ptr<void>(map, object.get());
}

// ---- ServiceReferenceBase -----------------------------------------------------------------

ServiceReferenceBase::ServiceReferenceBase() = default;

ServiceReferenceBase::ServiceReferenceBase(std::shared_ptr<ServiceRegistrationBasePrivate> regArg,
                                           std::string interfaceIdArg)
    : reg(std::move(regArg)), interfaceId(std::move(interfaceIdArg)) {}

ServiceReferenceBase::ServiceReferenceBase(const ServiceReferenceBase& ref) = default;

ServiceReferenceBase& ServiceReferenceBase::operator=(const ServiceReferenceBase& reference) =
    default;

ServiceReferenceBase::~ServiceReferenceBase() = default;

// False once the service is taken off the registry; while SERVICE_UNREGISTERING is being announced
// it is still true.
ServiceReferenceBase::operator bool() const {
    return reg && reg->available;
}

ServiceReferenceBase& ServiceReferenceBase::operator=(std::nullptr_t) {
    reg.reset();
    interfaceId.clear();
    return *this;
}

// Works for an unregistered service as well, because the registration keeps its properties. The
// result is made under the lock.
Any ServiceReferenceBase::GetProperty(const std::string& key) const {
    if (!reg) {
        return Any();
    }
    std::lock_guard<std::mutex> lock(reg->mutex);
    auto it = reg->properties.find(key);
    return it == reg->properties.end() ? Any() : it->second;
}

void ServiceReferenceBase::GetPropertyKeys(std::vector<std::string>& keys) const {
    keys = GetPropertyKeys();
}

std::vector<std::string> ServiceReferenceBase::GetPropertyKeys() const {
    std::vector<std::string> keys;
    if (reg) {
        std::lock_guard<std::mutex> lock(reg->mutex);
        for (const auto& entry : reg->properties) {
            keys.push_back(entry.first);
        }
    }
    return keys;
}

// Unlike GetProperty, gives an empty handle once the service is unregistered, and also when the
// core or the bundle is gone.
Bundle ServiceReferenceBase::GetBundle() const {
    if (!reg || !reg->available) {
        return Bundle();
    }
    auto core = reg->core.lock();
    auto bundle = reg->bundle.lock();
    return core && bundle ? core->MakeBundle(bundle) : Bundle();
}

std::vector<Bundle> ServiceReferenceBase::GetUsingBundles() const {
    std::vector<Bundle> result;
    if (!reg) {
        return result;
    }
    auto core = reg->core.lock();
    if (!core) {
        return result;
    }
    std::vector<std::shared_ptr<BundlePrivate>> users;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        for (const auto& entry : reg->users) {
            if (auto b = entry.second.first.lock()) {
                users.push_back(std::move(b));
            }
        }
    }
    // The handles are made after the mutex is released, so no call into the core runs under it.
    for (const auto& b : users) {
        result.push_back(core->MakeBundle(b));
    }
    return result;
}

std::string ServiceReferenceBase::GetInterfaceId() const {
    return interfaceId;
}

bool ServiceReferenceBase::IsConvertibleTo(const std::string& interfaceid) const {
    return reg && std::find(reg->interfaces.begin(), reg->interfaces.end(), interfaceid) !=
                      reg->interfaces.end();
}

// The better service is the greater one: higher ranking or, on a tie, lower id, so with equal
// rankings id 5 is less than id 3. Find sorts the other way round, best first. SetProperties can
// change the ranking and with it the order of two references.
bool ServiceReferenceBase::operator<(const ServiceReferenceBase& reference) const {
    if (!reg || !reference.reg) {
        return std::less<>()(reg.get(), reference.reg.get());
    }
    const int mine = reg->Ranking();
    const int theirs = reference.reg->Ranking();
    return mine != theirs ? mine < theirs : reg->id > reference.reg->id;
}

// The interface id is left out, so references to one service under different interfaces are equal,
// and Hash likewise uses only the registration.
bool ServiceReferenceBase::operator==(const ServiceReferenceBase& reference) const {
    return reg == reference.reg;
}

std::size_t ServiceReferenceBase::Hash() const {
    return std::hash<const void*>()(reg.get());
}

void ServiceReferenceBase::SetInterfaceId(const std::string& id) {
    interfaceId = id;
}

std::ostream& operator<<(std::ostream& os, const ServiceReferenceBase& serviceRef) {
    if (!serviceRef) {
        return os << "Invalid service reference";
    }
    os << "Reference for service object registered from "
       << serviceRef.GetBundle().GetSymbolicName() << " ("
       << serviceRef.GetProperty(Constants::SERVICE_ID).ToStringNoExcept() << ")";
    return os;
}

// ---- ServiceRegistrationBase --------------------------------------------------------------

ServiceRegistrationBase::ServiceRegistrationBase() = default;
ServiceRegistrationBase::ServiceRegistrationBase(
    std::shared_ptr<ServiceRegistrationBasePrivate> reg)
    : d(std::move(reg)) {}
ServiceRegistrationBase::ServiceRegistrationBase(const ServiceRegistrationBase& reg) = default;
ServiceRegistrationBase::ServiceRegistrationBase(ServiceRegistrationBase&& reg) noexcept = default;
ServiceRegistrationBase& ServiceRegistrationBase::operator=(const ServiceRegistrationBase& reg) =
    default;
ServiceRegistrationBase& ServiceRegistrationBase::operator=(
    ServiceRegistrationBase&& reg) noexcept = default;
ServiceRegistrationBase::~ServiceRegistrationBase() = default;

ServiceRegistrationBase::operator bool() const {
    return d && d->available;
}

// Lets go of the handle only; the service stays registered.
ServiceRegistrationBase& ServiceRegistrationBase::operator=(std::nullptr_t) {
    d.reset();
    return *this;
}

ServiceReferenceBase ServiceRegistrationBase::GetReference(const std::string& interfaceId) const {
    if (!d || !d->available) {
        throw std::logic_error(
            "The service registration is invalid or the service is unregistered");
    }
    if (!interfaceId.empty() &&
        std::find(d->interfaces.begin(), d->interfaces.end(), interfaceId) == d->interfaces.end()) {
        throw std::invalid_argument("The service is not registered under '" + interfaceId + "'");
    }
    return detail::Access::MakeReference(d,
                                         interfaceId.empty() ? d->interfaces.front() : interfaceId);
}

void ServiceRegistrationBase::SetProperties(const ServiceProperties& properties) {
    if (!d || !d->available) {
        throw std::logic_error(
            "The service registration is invalid or the service is unregistered");
    }
    // If the new properties are refused, the exception leaves before the event. Without a core the
    // properties change and no event is sent.
    d->SetProperties(properties);
    if (auto core = d->core.lock()) {
        core->registry.Notify(ServiceEvent::SERVICE_MODIFIED, d);
    }
}

void ServiceRegistrationBase::SetProperties(ServiceProperties&& properties) {
    SetProperties(static_cast<const ServiceProperties&>(properties));
}

void ServiceRegistrationBase::Unregister() {
    if (!d) {
        throw std::logic_error("The service registration is invalid");
    }
    // The shared pointer keeps the core, and with it the registry, alive during the call. A
    // repeated call is caught by the registry's flag, which raises the same error.
    auto core = d->core.lock();
    if (!core) {
        throw std::logic_error("Service is already unregistered");
    }
    core->registry.Unregister(d);
}

// Orders by address, as containers need; it says nothing about ranking.
bool ServiceRegistrationBase::operator<(const ServiceRegistrationBase& o) const {
    return std::less<>()(d.get(), o.d.get());
}

bool ServiceRegistrationBase::operator==(const ServiceRegistrationBase& registration) const {
    return d == registration.d;
}

// ---- ServiceEvent and ListenerToken ------------------------------------------------------------

ServiceEvent::ServiceEvent() : type(SERVICE_REGISTERED) {}

ServiceEvent::ServiceEvent(Type typeArg, const ServiceReferenceBase& referenceArg)
    : type(typeArg), reference(referenceArg) {}

// True as long as the event carries a registration, even after the service was unregistered, when
// the reference itself would convert to false.
ServiceEvent::operator bool() const {
    return static_cast<bool>(detail::Access::Registration(reference));
}

ServiceReferenceU ServiceEvent::GetServiceReference() const {
    return reference;
}

ServiceEvent::Type ServiceEvent::GetType() const {
    return type;
}

std::ostream& operator<<(std::ostream& os, const ServiceEvent::Type& type) {
    switch (type) {
        case ServiceEvent::SERVICE_REGISTERED:
            return os << "REGISTERED";
        case ServiceEvent::SERVICE_MODIFIED:
            return os << "MODIFIED";
        case ServiceEvent::SERVICE_UNREGISTERING:
            return os << "UNREGISTERING";
        case ServiceEvent::SERVICE_MODIFIED_ENDMATCH:
            return os << "MODIFIED_ENDMATCH";
    }
    return os << "unknown service event type (" << static_cast<std::uint32_t>(type) << ")";
}

ListenerToken::ListenerToken() : tokenId(0) {}

ListenerToken::ListenerToken(ListenerTokenId id) : tokenId(id) {}

// An id of 0 stands for no listener. Emptying the source leaves a single token naming this one.
ListenerToken::ListenerToken(ListenerToken&& other) noexcept : tokenId(other.tokenId) {
    other.tokenId = 0;
}

// Replaces the id only; the listener named by the old one stays registered.
ListenerToken& ListenerToken::operator=(ListenerToken&& other) noexcept {
    tokenId = other.tokenId;
    other.tokenId = 0;
    return *this;
}

ListenerToken::operator bool() const {
    return tokenId != 0;
}

ListenerTokenId ListenerToken::Id() const {
    return tokenId;
}

}  // namespace cppmicroservices
