/*
 * Implements the public handles for bundles, the framework and framework events as thin views over
 * shared private state. Bundle getters go through Checked, which refuses an invalid handle;
 * service queries and lifecycle calls go on through CoreOf, which locks the weak pointer to the
 * CoreContext and passes the work to it. A bundle's id, location and headers can therefore be read
 * without a living core, while starting, stopping or uninstalling then throws. A Framework is a
 * Bundle whose id is 0, and its start and stop act on the core itself.
 */
#include "Access.h"
#include "BundleContextPrivate.h"
#include "BundlePrivate.h"
#include "BundleResourceArchive.h"
#include "CoreContext.h"

#include "cppmicroservices/BundleResource.h"
#include "cppmicroservices/Framework.h"
#include "cppmicroservices/FrameworkEvent.h"
#include "cppmicroservices/FrameworkFactory.h"

#include <stdexcept>

namespace cppmicroservices {

namespace {

// Returns its argument by reference so that callers can chain on it; the result is no new owner.
const std::shared_ptr<BundlePrivate>& Checked(const std::shared_ptr<BundlePrivate>& d) {
    if (!d) {
        throw std::invalid_argument("The bundle handle is invalid");
    }
    return d;
}

// The bundle's link to the core is weak, so the pointer returned here is what keeps the core alive
// during the caller's work. Hold it for as long as the core is used.
std::shared_ptr<CoreContext> CoreOf(const std::shared_ptr<BundlePrivate>& d) {
    auto core = Checked(d)->core.lock();
    if (!core) {
        throw std::runtime_error("The framework of bundle " + d->symbolicName + " has ended");
    }
    return core;
}

// Resources outlive neither the bundle's install nor a valid handle.
const std::shared_ptr<BundlePrivate>& Installed(const std::shared_ptr<BundlePrivate>& d) {
    // Checked runs first, so an invalid handle gives std::invalid_argument. That is itself a
    // std::logic_error, so a handler for std::logic_error catches both cases.
    if (Checked(d)->state == Bundle::STATE_UNINSTALLED) {
        throw std::logic_error("Bundle " + d->symbolicName + " (location " + d->location +
                               ") is uninstalled: its resources can no longer be read");
    }
    return d;
}

}  // namespace

// ---- Bundle --------------------------------------------------------------------------------

Bundle::Bundle() = default;
Bundle::Bundle(const Bundle&) = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(const Bundle&) = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

// keepAlive is copied along with d, so what it points to lives at least as long as any handle
// carrying it.
Bundle::Bundle(std::shared_ptr<BundlePrivate> dArg, std::shared_ptr<void> keepAliveArg)
    : d(std::move(dArg)), keepAlive(std::move(keepAliveArg)) {}

// Compares identity: two handles are equal when they share the same private state, and two invalid
// handles are equal as well. keepAlive plays no part.
bool Bundle::operator==(const Bundle& rhs) const {
    return d == rhs.d;
}
bool Bundle::operator!=(const Bundle& rhs) const {
    return d != rhs.d;
}
// An invalid handle counts as -1 and so sorts ahead of the system bundle, whose id is 0.
bool Bundle::operator<(const Bundle& rhs) const {
    return (d ? d->id : -1) < (rhs.d ? rhs.d->id : -1);
}

Bundle::operator bool() const {
    return static_cast<bool>(d);
}

Bundle& Bundle::operator=(std::nullptr_t) {
    d.reset();
    keepAlive.reset();
    return *this;
}

Bundle::State Bundle::GetState() const {
    return Checked(d)->state;
}

// A bundle with no context, or with one no longer marked valid, gives a default-constructed
// BundleContext instead of an exception. An invalid handle still throws.
BundleContext Bundle::GetBundleContext() const {
    auto ctx = Checked(d)->Context();
    return ctx && ctx->valid ? detail::Access::MakeContext(ctx) : BundleContext();
}

long Bundle::GetBundleId() const {
    return Checked(d)->id;
}
std::string Bundle::GetLocation() const {
    return Checked(d)->location;
}
std::string Bundle::GetSymbolicName() const {
    return Checked(d)->symbolicName;
}
// The reference points into the shared private state, so it must not be used after the last owner
// of that state is gone.
const AnyMap& Bundle::GetHeaders() const {
    return Checked(d)->headers;
}

// A missing key gives an empty Any, which a caller cannot tell from a header stored with an empty
// value.
Any Bundle::GetProperty(const std::string& key) const {
    const auto& headers = Checked(d)->headers;
    auto it = headers.find(key);
    return it == headers.end() ? Any() : it->second;
}

std::vector<std::string> Bundle::GetPropertyKeys() const {
    std::vector<std::string> keys;
    for (const auto& entry : Checked(d)->headers) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::vector<ServiceReferenceU> Bundle::GetRegisteredServices() const {
    auto core = CoreOf(d);
    std::vector<ServiceReferenceU> result;
    for (const auto& reg : core->registry.Snapshot()) {
        // A registration whose bundle is gone locks to null and cannot match, because CoreOf has
        // already refused a null d. The call to front() below relies on each registration naming
        // at least one interface.
        if (reg->bundle.lock() == d) {
            result.push_back(detail::Access::MakeReference(reg, reg->interfaces.front()));
        }
    }
    return result;
}

std::vector<ServiceReferenceU> Bundle::GetServicesInUse() const {
    auto core = CoreOf(d);
    std::vector<ServiceReferenceU> result;
    for (const auto& reg : core->registry.Snapshot()) {
        // The count is looked up by this bundle's id, so a service can be listed whichever bundle
        // registered it.
        if (reg->UseCount(d->id) > 0) {
            result.push_back(detail::Access::MakeReference(reg, reg->interfaces.front()));
        }
    }
    return result;
}

BundleResource Bundle::GetResource(const std::string& path) const {
    return GetBundleResource(Installed(d)->resources, path);
}

std::vector<BundleResource> Bundle::FindResources(const std::string& path,
                                                  const std::string& filePattern,
                                                  bool recurse) const {
    return FindBundleResources(Installed(d)->resources, path, filePattern, recurse);
}

// The argument is unused: this overload does the same as Start().
void Bundle::Start(std::uint32_t) {
    Start();
}

void Bundle::Start() {
    auto core = CoreOf(d);
    // The system bundle stands for the framework, so starting it starts the core instead of going
    // through StartBundle.
    if (d == core->SystemBundle()) {
        core->Start();
    } else {
        core->StartBundle(d);
    }
}

void Bundle::Stop(std::uint32_t) {
    Stop();
}

void Bundle::Stop() {
    // The local pointer keeps the core from being destroyed while Stop runs, even if stopping
    // drops its other owners.
    auto core = CoreOf(d);
    if (d == core->SystemBundle()) {
        core->Stop();
    } else {
        core->StopBundle(d);
    }
}

// Unlike Start and Stop, this has no separate branch for the system bundle: UninstallBundle
// receives it like any other.
void Bundle::Uninstall() {
    CoreOf(d)->UninstallBundle(d);
}

std::ostream& operator<<(std::ostream& os, const Bundle& bundle) {
    // Validity is tested first because the getters below throw for an invalid handle.
    if (!bundle) {
        return os << "Bundle[invalid]";
    }
    return os << "Bundle[id=" << bundle.GetBundleId() << ", loc=" << bundle.GetLocation()
              << ", name=" << bundle.GetSymbolicName() << "]";
}

std::ostream& operator<<(std::ostream& os, Bundle::State state) {
    switch (state) {
        case Bundle::STATE_UNINSTALLED:
            return os << "UNINSTALLED";
        case Bundle::STATE_INSTALLED:
            return os << "INSTALLED";
        case Bundle::STATE_RESOLVED:
            return os << "RESOLVED";
        case Bundle::STATE_STARTING:
            return os << "STARTING";
        case Bundle::STATE_STOPPING:
            return os << "STOPPING";
        case Bundle::STATE_ACTIVE:
            return os << "ACTIVE";
    }
    // Without a default label a compiler can warn about an enumerator left out of the switch; a
    // value matching no case ends up here.
    return os << "unknown";
}

// ---- Framework -----------------------------------------------------------------------------

Framework::Framework(Bundle b) : Bundle(std::move(b)) {
    // b has already been moved into the base, so the test reads d. An invalid handle is refused
    // along with any bundle other than the system bundle.
    if (!d || d->id != 0) {
        throw std::logic_error("The bundle is not a framework (system bundle)");
    }
}

Framework::Framework(const Framework& fw) = default;
Framework::Framework(Framework&& fw) noexcept = default;
Framework& Framework::operator=(const Framework& fw) = default;
Framework& Framework::operator=(Framework&& fw) noexcept = default;
Framework::~Framework() = default;

void Framework::Init() {
    CoreOf(d)->Init();
}

FrameworkEvent Framework::WaitForStop(const std::chrono::milliseconds& timeout) {
    // CoreOf is not used here because it would throw: a core that is already gone means the
    // framework has stopped, so the event is returned at once without waiting.
    auto core = Checked(d)->core.lock();
    if (!core) {
        return FrameworkEvent(FrameworkEvent::FRAMEWORK_STOPPED, *this, "Framework stopped");
    }
    return core->WaitForStop(timeout);
}

// ---- FrameworkFactory ----------------------------------------------------------------------

Framework FrameworkFactory::NewFramework(const FrameworkConfiguration& configuration,
                                         std::ostream* logger) {
    auto created = CoreContext::Create(configuration, logger);
    // The Framework constructor throws unless the system bundle handed to it has id 0.
    return Framework(created.first->MakeBundle(created.first->SystemBundle()));
}

Framework FrameworkFactory::NewFramework() {
    return NewFramework(FrameworkConfiguration());
}

Framework FrameworkFactory::NewFramework(const std::map<std::string, Any>& configuration,
                                         std::ostream* logger) {
    return NewFramework(FrameworkConfiguration(configuration.begin(), configuration.end()), logger);
}

// ---- FrameworkEvent ------------------------------------------------------------------------

class FrameworkEventData {
  public:
    // The FrameworkEvent constructor fills these members by position in a braced list, so their
    // order must match it.
    FrameworkEvent::Type type;
    Bundle bundle;
    std::string message;
    std::exception_ptr exception;
};

// Leaves d null, which is what marks an event as invalid.
FrameworkEvent::FrameworkEvent() = default;

// The by-value exception_ptr is CppMicroServices' own signature.
// NOLINTBEGIN(performance-unnecessary-value-param)
FrameworkEvent::FrameworkEvent(Type type, const Bundle& bundle, const std::string& message,
                               const std::exception_ptr exception)
    : d(std::make_shared<FrameworkEventData>(
          FrameworkEventData{type, bundle, message, exception})) {}
// NOLINTEND(performance-unnecessary-value-param)

FrameworkEvent::operator bool() const {
    return static_cast<bool>(d);
}

Bundle FrameworkEvent::GetBundle() const {
    return d ? d->bundle : Bundle();
}
std::string FrameworkEvent::GetMessage() const {
    return d ? d->message : std::string();
}
std::exception_ptr FrameworkEvent::GetThrowable() const {
    return d ? d->exception : nullptr;
}
// No type stands for an absent event, so this throws where the other getters return an empty
// value.
FrameworkEvent::Type FrameworkEvent::GetType() const {
    if (!d) {
        throw std::logic_error("The framework event is invalid");
    }
    return d->type;
}

std::ostream& operator<<(std::ostream& os, FrameworkEvent::Type eventType) {
    switch (eventType) {
        case FrameworkEvent::FRAMEWORK_STARTED:
            return os << "STARTED";
        case FrameworkEvent::FRAMEWORK_ERROR:
            return os << "ERROR";
        case FrameworkEvent::FRAMEWORK_WARNING:
            return os << "WARNING";
        case FrameworkEvent::FRAMEWORK_INFO:
            return os << "INFO";
        case FrameworkEvent::FRAMEWORK_STOPPED:
            return os << "STOPPED";
        case FrameworkEvent::FRAMEWORK_STOPPED_UPDATE:
            return os << "STOPPED_UPDATE";
        case FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT:
            return os << "WAIT_TIMEDOUT";
    }
    return os << "unknown";
}

std::ostream& operator<<(std::ostream& os, const FrameworkEvent& evt) {
    if (!evt) {
        return os << "NONE";
    }
    return os << "FrameworkEvent: [" << evt.GetType() << "] " << evt.GetMessage();
}

// Two invalid events are equal, and an invalid one differs from a valid one. Settling that first
// keeps GetType from throwing. Exceptions are compared by identity, so events holding two
// separately thrown exceptions with the same text differ.
bool operator==(const FrameworkEvent& rhs, const FrameworkEvent& lhs) {
    if (!rhs || !lhs) {
        return !rhs && !lhs;
    }
    return rhs.GetType() == lhs.GetType() && rhs.GetBundle() == lhs.GetBundle() &&
           rhs.GetMessage() == lhs.GetMessage() && rhs.GetThrowable() == lhs.GetThrowable();
}

}  // namespace cppmicroservices
