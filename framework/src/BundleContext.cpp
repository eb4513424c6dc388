#include "Access.h"
#include "BundleContextPrivate.h"
#include "BundlePrivate.h"
#include "CoreContext.h"

#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/ServiceObjects.h"

#include <algorithm>
#include <stdexcept>

namespace cppmicroservices {

namespace {

// A handle without state and a context that has become invalid end in the same exception. Callers
// that use the core keep the result in a local, because its two shared pointers are what holds
// core and bundle for the rest of the call.
BundleContextPrivate::Locked Check(const std::shared_ptr<BundleContextPrivate>& d) {
    if (!d) {
        throw std::runtime_error("The bundle context is no longer valid");
    }
    return d->Lock();
}

void CheckReference(const ServiceReferenceBase& reference) {
    if (!reference) {
        throw std::invalid_argument(
            "The service reference is invalid (default-constructed or the service is "
            "unregistered)");
    }
}

}  // namespace

BundleContextPrivate::Locked BundleContextPrivate::Lock() const {
    // Both links are locked before they are tested, so an object that passes the test can't vanish
    // afterwards. The result keeps the objects alive but doesn't keep the context valid: the flag
    // may be cleared while the caller is still working.
    Locked locked{core.lock(), bundle.lock()};
    if (!valid || !locked.core || !locked.bundle) {
        throw std::runtime_error("The bundle context is no longer valid");
    }
    return locked;
}

BundleContext::BundleContext() = default;

BundleContext::BundleContext(std::shared_ptr<BundleContextPrivate> ctx) : d(std::move(ctx)) {}

bool BundleContext::operator==(const BundleContext& rhs) const {
    return d == rhs.d;
}
bool BundleContext::operator!=(const BundleContext& rhs) const {
    return d != rhs.d;
}
bool BundleContext::operator<(const BundleContext& rhs) const {
    return std::less<>()(d.get(), rhs.d.get());
}

BundleContext::operator bool() const {
    // Looks at the flag alone, not at the weak links that Lock() tests as well.
    return d && d->valid;
}

BundleContext& BundleContext::operator=(std::nullptr_t) {
    // Empties this handle only; copies of it keep the shared state.
    d.reset();
    return *this;
}

Any BundleContext::GetProperty(const std::string& key) const {
    auto l = Check(d);
    auto it = l.core->config.find(key);
    return it == l.core->config.end() ? Any() : it->second;
}

AnyMap BundleContext::GetProperties() const {
    auto l = Check(d);
    // The caller gets a copy whose lookups ignore the case of keys; changing it leaves the
    // framework's configuration as it was.
    AnyMap result(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
    for (const auto& entry : l.core->config) {
        result[entry.first] = entry.second;
    }
    return result;
}

Bundle BundleContext::GetBundle() const {
    auto l = Check(d);
    return l.core->MakeBundle(l.bundle);
}

Bundle BundleContext::GetBundle(long id) const {
    auto l = Check(d);
    auto b = l.core->FindBundle(id);
    // An unknown id gives an invalid Bundle, not an exception.
    return b ? l.core->MakeBundle(b) : Bundle();
}

std::vector<Bundle> BundleContext::GetBundles(const std::string& location) const {
    auto l = Check(d);
    std::vector<Bundle> result;
    for (const auto& b : l.core->Bundles()) {
        // Locations are compared as exact text, so another spelling of the same path doesn't
        // match. Several bundles can match, since one file may hold more than one.
        if (b->location == location) {
            result.push_back(l.core->MakeBundle(b));
        }
    }
    return result;
}

std::vector<Bundle> BundleContext::GetBundles() const {
    auto l = Check(d);
    std::vector<Bundle> result;
    for (const auto& b : l.core->Bundles()) {
        result.push_back(l.core->MakeBundle(b));
    }
    return result;
}

ServiceRegistrationU BundleContext::RegisterService(const InterfaceMapConstPtr& service,
                                                    const ServiceProperties& properties) {
    std::vector<std::string> interfaces;
    // A null map is passed on without names, so that RegisterInOrder() rejects it after checking
    // the context.
    if (service) {
        for (const auto& entry : *service) {
            interfaces.push_back(entry.first);
        }
    }
    // Sorting makes the order independent of how the map iterates: keys "b::B" and "a::A" are
    // registered as "a::A", "b::B".
    std::sort(interfaces.begin(), interfaces.end());
    return RegisterInOrder(service, properties, std::move(interfaces));
}

// Keeps the order of interfaces as given. The names must be keys of service; the checks below
// cover the map's entries, not this list.
ServiceRegistrationU BundleContext::RegisterInOrder(const InterfaceMapConstPtr& service,
                                                    const ServiceProperties& properties,
                                                    std::vector<std::string> interfaces) {
    auto l = Check(d);
    if (!service || service->empty()) {
        throw std::invalid_argument("Can't register an empty InterfaceMap as a service");
    }
    // One bad entry rejects the whole map before the registry is touched.
    for (const auto& entry : *service) {
        if (entry.first.empty() || !entry.second) {
            throw std::invalid_argument(
                "Can't register a service with a null object or an empty "
                "interface identifier");
        }
    }
    // The null argument stands where a component passes its factory function; here the objects
    // already exist in service.
    auto reg = l.core->registry.Register(l.core, l.bundle, std::move(interfaces), service, nullptr,
                                         properties);
    return ServiceRegistrationU(detail::Access::MakeRegistration(reg));
}

std::vector<ServiceReferenceU> BundleContext::GetServiceReferences(const std::string& clazz,
                                                                   const std::string& filter) {
    auto l = Check(d);
    const LDAPFilter parsed = filter.empty() ? LDAPFilter() : LDAPFilter(filter);
    // "::ns::Type" names the same class as "ns::Type".
    const bool qualified = clazz.compare(0, 2, "::") == 0;
    return l.core->registry.Find(qualified ? clazz.substr(2) : clazz, parsed);
}

ServiceReferenceU BundleContext::GetServiceReference(const std::string& clazz) {
    auto refs = GetServiceReferences(clazz);
    // Takes the first reference in the order Find() returns them, so any preference between
    // services is decided there.
    return refs.empty() ? ServiceReferenceU() : refs.front();
}

std::shared_ptr<void> BundleContext::GetService(const ServiceReferenceBase& reference) {
    auto l = Check(d);
    CheckReference(reference);
    // Gives the single object for the interface the reference was obtained for, whereas the
    // overload below gives the whole interface map.
    return ServiceRegistry::AcquireInterface(*l.core, detail::Access::Registration(reference),
                                             l.bundle, reference.GetInterfaceId());
}

InterfaceMapConstPtr BundleContext::GetService(const ServiceReferenceU& reference) {
    auto l = Check(d);
    CheckReference(reference);
    return ServiceRegistry::Acquire(*l.core, detail::Access::Registration(reference), l.bundle);
}

ListenerToken BundleContext::AddServiceListener(const ServiceListener& listener,
                                                const std::string& filter) {
    auto l = Check(d);
    LDAPFilter parsed = filter.empty() ? LDAPFilter() : LDAPFilter(filter);
    return detail::Access::MakeToken(l.core->registry.AddListener(l.bundle->id, listener, parsed));
}

void BundleContext::RemoveListener(ListenerToken token) {
    auto l = Check(d);
    l.core->registry.RemoveListener(detail::Access::TokenId(token));
}

std::vector<Bundle> BundleContext::InstallBundles(const std::string& location) {
    auto l = Check(d);
    return l.core->InstallBundles(location);
}

BundleContext MakeBundleContext(BundleContextPrivate* d) {
    // Joins the ownership that already exists; building a new shared_ptr from the raw pointer
    // would delete the object twice. If no shared_ptr owns it any more, lock() gives null and the
    // handle is invalid.
    return d ? BundleContext(d->weak_from_this().lock()) : BundleContext();
}

// ---- ServiceObjects ------------------------------------------------------------------------

class ServiceObjectsBasePrivate {
  public:
    ServiceObjectsBasePrivate(std::shared_ptr<BundleContextPrivate> contextArg,
                              const ServiceReferenceBase& referenceArg)
        : context(std::move(contextArg)), reference(referenceArg) {}

    // A strong link, yet it doesn't hold the framework, because the context's own links are weak.
    std::shared_ptr<BundleContextPrivate> context;
    ServiceReferenceBase reference;
};

ServiceObjectsBase::ServiceObjectsBase(const std::shared_ptr<BundleContextPrivate>& context,
                                       const ServiceReferenceBase& reference) {
    // Only the exception matters here: the strong pointers are released at once and taken again on
    // each request.
    Check(context);
    CheckReference(reference);
    d = std::make_unique<ServiceObjectsBasePrivate>(context, reference);
}

// Defaulted here, where ServiceObjectsBasePrivate is complete, as the unique_ptr needs to delete
// it. A moved-from object has a null d, which the methods below test for.
ServiceObjectsBase::ServiceObjectsBase(ServiceObjectsBase&& other) noexcept = default;
ServiceObjectsBase& ServiceObjectsBase::operator=(ServiceObjectsBase&& other) noexcept = default;
ServiceObjectsBase::~ServiceObjectsBase() = default;

std::shared_ptr<void> ServiceObjectsBase::GetService() const {
    // A moved-from object or a reference that has become invalid gives null, while an invalid
    // context still throws.
    if (!d || !d->reference) {
        return nullptr;
    }
    auto l = Check(d->context);
    return ServiceRegistry::AcquireInterface(*l.core, detail::Access::Registration(d->reference),
                                             l.bundle, d->reference.GetInterfaceId());
}

InterfaceMapConstPtr ServiceObjectsBase::GetServiceInterfaceMap() const {
    if (!d || !d->reference) {
        return nullptr;
    }
    auto l = Check(d->context);
    return ServiceRegistry::Acquire(*l.core, detail::Access::Registration(d->reference), l.bundle);
}

ServiceReferenceBase ServiceObjectsBase::GetReference() const {
    if (!d) {
        throw std::logic_error("The service objects were moved from");
    }
    return d->reference;
}

}  // namespace cppmicroservices
