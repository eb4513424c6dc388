#ifndef CPPMICROSERVICES_SRC_CORECONTEXT_H
#define CPPMICROSERVICES_SRC_CORECONTEXT_H

#include "cppmicroservices/Bundle.h"
#include "cppmicroservices/BundleContext.h"
#include "cppmicroservices/FrameworkEvent.h"
#include "cppmicroservices/FrameworkFactory.h"
#include "cppmicroservices/LDAPFilter.h"
#include "cppmicroservices/ListenerFunctors.h"
#include "cppmicroservices/ListenerToken.h"
#include "cppmicroservices/ServiceEvent.h"
#include "cppmicroservices/ServiceProperties.h"
#include "cppmicroservices/ServiceRegistrationBase.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cppmicroservices {

class BundleComponents;
class BundlePrivate;
class CoreContext;

/// Reaches the private parts of the public handle classes.
struct detail::Access {
    static ListenerToken MakeToken(ListenerTokenId id) { return ListenerToken(id); }
    static ListenerTokenId TokenId(const ListenerToken& token) { return token.Id(); }
    static ServiceReferenceU MakeReference(std::shared_ptr<ServiceRegistrationBasePrivate> reg,
                                           std::string interfaceId) {
        return ServiceReferenceU(ServiceReferenceBase(std::move(reg), std::move(interfaceId)));
    }
    static const std::shared_ptr<ServiceRegistrationBasePrivate>& Registration(
        const ServiceReferenceBase& ref) {
        return ref.reg;
    }
    static ServiceRegistrationBase MakeRegistration(
        std::shared_ptr<ServiceRegistrationBasePrivate> reg) {
        return ServiceRegistrationBase(std::move(reg));
    }
    static Bundle MakeBundle(std::shared_ptr<BundlePrivate> b, std::shared_ptr<void> keepAlive) {
        return Bundle(std::move(b), std::move(keepAlive));
    }
    static const std::shared_ptr<BundlePrivate>& Private(const Bundle& b) { return b.d; }
    static BundleContext MakeContext(std::shared_ptr<BundleContextPrivate> ctx) {
        return BundleContext(std::move(ctx));
    }
    static const std::shared_ptr<BundleContextPrivate>& Private(const BundleContext& ctx) {
        return ctx.d;
    }
};

/// The state behind BundleContext handles. Stays alive as long as its bundle; invalid while the
/// bundle is not started.
class BundleContextPrivate : public std::enable_shared_from_this<BundleContextPrivate> {
  public:
    BundleContextPrivate(std::weak_ptr<CoreContext> core, std::weak_ptr<BundlePrivate> bundle)
        : core(std::move(core)), bundle(std::move(bundle)) {}

    struct Locked {
        std::shared_ptr<CoreContext> core;
        std::shared_ptr<BundlePrivate> bundle;
    };

    /// Throws std::logic_error when the context is no longer valid.
    Locked Lock() const;

    std::atomic<bool> valid{false};
    const std::weak_ptr<CoreContext> core;
    const std::weak_ptr<BundlePrivate> bundle;
};

class BundlePrivate : public std::enable_shared_from_this<BundlePrivate> {
  public:
    static std::shared_ptr<BundlePrivate> Create(std::weak_ptr<CoreContext> core, long id,
                                                 std::string location, std::string symbolicName,
                                                 AnyMap headers);

    BundlePrivate(std::weak_ptr<CoreContext> core, long id, std::string location,
                  std::string symbolicName, AnyMap headers);
    ~BundlePrivate();

    const std::weak_ptr<CoreContext> core;
    const long id;
    const std::string location;
    const std::string symbolicName;
    const AnyMap headers;
    std::atomic<Bundle::State> state{Bundle::STATE_INSTALLED};

    /// The context of the current start; null when the bundle never started.
    std::shared_ptr<BundleContextPrivate> Context() const;
    void SetContext(std::shared_ptr<BundleContextPrivate> ctx);

    // Serialises Start, Stop and Uninstall of this bundle.
    std::recursive_mutex lifecycle;
    std::unique_ptr<BundleComponents> components;

  private:
    mutable std::mutex contextMutex;
    std::shared_ptr<BundleContextPrivate> context;
};

/// Produces the service object for one using bundle (components are created on demand).
using ServiceFactoryFunction =
    std::function<InterfaceMapConstPtr(const std::shared_ptr<BundlePrivate>& user)>;

class ServiceRegistrationBasePrivate {
  public:
    ServiceRegistrationBasePrivate(std::weak_ptr<CoreContext> core,
                                   std::weak_ptr<BundlePrivate> bundle, long id,
                                   std::vector<std::string> interfaces,
                                   InterfaceMapConstPtr service, ServiceFactoryFunction factory);

    /// Replaces the user part of the properties and recomputes the ranking. Throws
    /// std::runtime_error, changing nothing, when keys differ only in case.
    void SetProperties(const ServiceProperties& props);

    /// Ends the registration's hold on the service object and its users; the caller destroys
    /// the returned object outside every lock.
    InterfaceMapConstPtr Withdraw();

    int Ranking() const;
    std::size_t UseCount(long bundleId) const;

    const std::weak_ptr<CoreContext> core;
    const std::weak_ptr<BundlePrivate> bundle;
    const long id;
    const std::vector<std::string> interfaces;
    const ServiceFactoryFunction factory;
    std::atomic<bool> available{true};
    // Set by the first unregistration, which announces it while the service is still available.
    std::atomic<bool> unregistering{false};

    mutable std::mutex mutex;
    InterfaceMapConstPtr service;  // null once unregistered
    any_map::unordered_any_cimap properties;
    int ranking = 0;
    std::map<long, std::pair<std::weak_ptr<BundlePrivate>, std::size_t>> users;
};

class ServiceRegistry {
  public:
    std::shared_ptr<ServiceRegistrationBasePrivate> Register(
        const std::shared_ptr<CoreContext>& core, const std::shared_ptr<BundlePrivate>& bundle,
        std::vector<std::string> interfaces, InterfaceMapConstPtr service,
        ServiceFactoryFunction factory, const ServiceProperties& properties);

    /// Throws std::logic_error when already unregistered.
    void Unregister(const std::shared_ptr<ServiceRegistrationBasePrivate>& reg);

    /// Available services under clazz matching filter, best first; every service in
    /// registration order when clazz is empty.
    std::vector<ServiceReferenceU> Find(const std::string& clazz, const LDAPFilter& filter) const;

    /// Unregisters every service that bundle registered.
    void UnregisterAll(const BundlePrivate* bundle);

    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> Snapshot() const;

    /// The service object for user, counted as used until the result is released; null when the
    /// service is gone or could not be produced.
    static InterfaceMapConstPtr Acquire(CoreContext& core,
                                        const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
                                        const std::shared_ptr<BundlePrivate>& user);

    /// Acquire, narrowed to one interface.
    static std::shared_ptr<void> AcquireInterface(
        CoreContext& core, const std::shared_ptr<ServiceRegistrationBasePrivate>& reg,
        const std::shared_ptr<BundlePrivate>& user, const std::string& interfaceId);

    /// Service listeners, by the bundle whose context added them.
    ListenerTokenId AddListener(long bundleId, ServiceListener listener, LDAPFilter filter);
    void RemoveListener(ListenerTokenId id);
    void RemoveListeners(long bundleId);

    /// Calls the matching listeners, without any lock held; a listener's exception is logged.
    void Notify(ServiceEvent::Type type,
                const std::shared_ptr<ServiceRegistrationBasePrivate>& reg);

  private:
    struct Listener {
        ListenerTokenId id;
        long bundleId;
        LDAPFilter filter;
        ServiceListener listener;
    };

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ServiceRegistrationBasePrivate>> registrations;
    long nextId = 1;

    std::mutex listenersMutex;
    std::vector<Listener> listeners;
    ListenerTokenId nextListenerId = 1;
};

/**
 * One framework instance: its bundles, service registry, logger and life cycle. Public handles
 * keep it alive through the owner object returned by Create; the owner's end shuts it down.
 */
class CoreContext : public std::enable_shared_from_this<CoreContext> {
  public:
    /// The core and its owner (the keep-alive of every Bundle handle).
    static std::pair<std::shared_ptr<CoreContext>, std::shared_ptr<void>> Create(
        FrameworkConfiguration config, std::ostream* logger);

    CoreContext(FrameworkConfiguration config, std::ostream* logger);
    ~CoreContext();

    CoreContext(const CoreContext&) = delete;
    CoreContext& operator=(const CoreContext&) = delete;

    void Log(const std::string& message);

    /// A handle on b; it keeps the framework alive unless the framework is being shut down.
    Bundle MakeBundle(const std::shared_ptr<BundlePrivate>& b) const;

    const std::shared_ptr<BundlePrivate>& SystemBundle() const { return systemBundle; }
    std::vector<std::shared_ptr<BundlePrivate>> Bundles() const;
    std::shared_ptr<BundlePrivate> FindBundle(long id) const;

    std::vector<Bundle> InstallBundles(const std::string& location);
    void StartBundle(const std::shared_ptr<BundlePrivate>& b);
    void StopBundle(const std::shared_ptr<BundlePrivate>& b);
    void UninstallBundle(const std::shared_ptr<BundlePrivate>& b);

    void Init();
    void Start();
    void Stop();
    FrameworkEvent WaitForStop(std::chrono::milliseconds timeout);
    /// The last handle went away: stop if needed and wait for it.
    void Shutdown();

    const FrameworkConfiguration config;
    ServiceRegistry registry;

  private:
    static bool IsRunning(Bundle::State s);
    void RunStop();
    void JoinStopThread();
    std::shared_ptr<BundleContextPrivate> NewContext(const std::shared_ptr<BundlePrivate>& b);

    std::ostream* const logger;
    std::mutex logMutex;

    std::weak_ptr<void> owner;
    std::shared_ptr<BundlePrivate> systemBundle;

    mutable std::mutex bundlesMutex;
    std::vector<std::shared_ptr<BundlePrivate>> bundles;  // install order, system bundle first
    std::map<std::string, std::vector<std::shared_ptr<BundlePrivate>>> byLocation;
    long nextBundleId = 1;
    std::mutex installMutex;

    // Guards the system bundle's state changes and the stop thread.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::uint64_t stopsCompleted = 0;
    std::thread stopThread;
    std::mutex stopThreadMutex;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_CORECONTEXT_H
