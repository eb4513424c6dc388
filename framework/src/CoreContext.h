#ifndef CPPMICROSERVICES_SRC_CORECONTEXT_H
#define CPPMICROSERVICES_SRC_CORECONTEXT_H

#include "ServiceRegistry.h"
#include "cppmicroservices/Bundle.h"
#include "cppmicroservices/FrameworkEvent.h"
#include "cppmicroservices/FrameworkFactory.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cppmicroservices {

class BundleContextPrivate;
class BundlePrivate;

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

    /// The bundles of the file at location. A location is known by its exact text: the same
    /// text gives the bundles installed from it, while a bundle with the symbolic name and version
    /// of an installed one is refused, also when it is the same file under another spelling of its
    /// path. Throws std::runtime_error naming the location, installing nothing.
    std::vector<Bundle> InstallBundles(const std::string& location);
    void StartBundle(const std::shared_ptr<BundlePrivate>& b);
    void StopBundle(const std::shared_ptr<BundlePrivate>& b);
    // Loads the library of a bundle that declares an activator and starts the activator; throws
    // with the reason when the library, its exports or the activator's Start fail.
    void StartActivator(const std::shared_ptr<BundlePrivate>& b);
    void Retire(const std::shared_ptr<BundlePrivate>& b);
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
    std::map<std::string, std::vector<std::shared_ptr<BundlePrivate>>> byLocation;  // as given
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
