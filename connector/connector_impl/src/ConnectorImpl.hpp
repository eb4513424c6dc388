#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/ConnectorApi.hpp"
#include "connector/common/SimpleWorkQueue.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace cppmicroservices {
class BundleContext;
}

namespace connector::http {
class HttpServer;
}

namespace connector::us_container {
class MicroServicesContainer;
}

namespace connector::detail {
class PublishedContextRoot;
}

namespace connector {

// The embedded web connector. Client threads only change the state under `mutex_` and queue
// work; everything that changes what runs happens on the connector's own work queue, one item
// after another. Always owned by a shared pointer: queued work holds weak references only.
//
// State transitions, all under `mutex_` and through enterState ("worker" is the work queue's
// thread, "client" any caller's):
//
//   from                      to        moved by                                      thread
//   Stopped                   Starting  doStart: startAsync, ensureServiceOn(Async)   client
//   Stopping                  Starting  doStart: ensureServiceOn(Async)               client
//   Starting                  Running   startServicesWork, still Starting at its end  worker
//   any                       Failed    startServicesWork or stopServicesWork throwing worker
//                                       inside (message_ keeps the reason)
//   Starting, Running,        Stopping  shutdown                                      client
//   Stopping, Failed
//   Stopping                  Stopped   stopServicesWork, still Stopping at its end   worker
//
// Start waiters (the promises of the futures that callers wait on):
//   added     under `mutex_` by startAsync (Stopped), ensureServiceOnAsync (neither Running nor
//             Failed) and waitForRunning (not Running) to asyncWaiters_, and by ensureServiceOn
//             (neither Running nor Failed) to blockingWaiters_;
//   taken     all of both lists, with the state and message_, at the end of every start work
//             (finishStart), whatever it did;
//   resolved  on the worker by the waiter resolution item that the start work queues last
//             (behind the deferred loading item of a successful start, so after
//             connectorStarted): a value when the state taken was Running, otherwise message_
//             ("Services stopped before it fully started." when a shutdown overtook the start,
//             "Unknown startup error" when empty);
//   broken    by the destructor, when still listed or queued ("Promise destroyed before it
//             provided a value.").
// A stop work never resolves them; a refused start answers with a future made on the spot.
class ConnectorImpl : public ConnectorApi, public std::enable_shared_from_this<ConnectorImpl> {
  public:
    using ContainerFactory = std::function<std::shared_ptr<us_container::MicroServicesContainer>(
        const ::cppmicroservices::BundleContext&, const std::u16string& pluginDirectory)>;

    ConnectorImpl();
    ~ConnectorImpl() override;
    ConnectorImpl(const ConnectorImpl&) = delete;
    ConnectorImpl& operator=(const ConnectorImpl&) = delete;

    Future<void> startAsync() override;
    void ensureServiceOn() override;
    Future<void> ensureServiceOnAsync() override;
    Future<void> waitForRunning() override;
    ConnectorState getState() override;
    bool isRunning() override;
    HostInfo getHostInfo() override;
    std::string getHostName() override;
    std::u16string getUrl(const std::u16string& pathOrUrl) override;
    std::string getUrl(const std::string& pathOrUrl) override;
    std::u16string getUrlWithoutNonce(const std::u16string& path) override;
    std::string getUrlWithoutNonce(const std::string& path) override;
    std::u16string applyNonce(const std::u16string& url, bool anyHost) override;
    std::string applyNonce(const std::string& url, bool anyHost) override;
    std::string generateNonce() override;
    void setConfig(const std::string& key, ConfigValue value) override;
    ConfigValue getConfig(const std::string& key) override;
    ConfigMap getAllConfig() override;
    std::string addStaticContentOnPath(const std::string& keyword, const std::u16string& path,
                                       bool allowHttp, bool indexFiles, bool replace) override;
    std::string addStaticContentOnPath(const std::string& keyword,
                                       const std::u16string& path) override;
    Future<void> startConnectionProfile(const std::string& name) override;
    Future<void> stopConnectionProfile(const std::string& name) override;
    bool isConnectionProfileRunning(const std::string& name) override;
    void setDeploymentSelection(const DeploymentSelection& selection) override;
    Future<void> flushWorkQueue() override;
    Future<void> shutdown() override;

    // How long ensureServiceOn waits for a start; ten minutes by default. Its failure's text
    // keeps saying "10 minutes" whatever this is: that text is part of the contract.
    void setEnsureServiceOnTimeout(std::chrono::milliseconds timeout);
    // Replaces how a start creates its micro-services container (tests inject failures).
    void setContainerFactory(ContainerFactory factory);
    // Called with every change of the state, old and new, in the order they happen. It runs
    // with the connector's lock held: it must not call the connector.
    using StateObserver = std::function<void(ConnectorState from, ConnectorState to)>;
    void setStateObserver(StateObserver observer);

    // The report written after every start; exposed for diagnostics.
    std::string buildDiagnosticReport();

  private:
    // What the waiter resolution work of a start is given: every waiter, the state and the
    // message as the start left them.
    struct StartOutcome {
        std::vector<Promise<void>> waiters;
        ConnectorState state = ConnectorState::Stopped;
        std::string message;
    };

    void doStart() FOUNDATION_REQUIRES(mutex_);
    void runStartWork() FOUNDATION_EXCLUDES(mutex_);
    void runStopWork() FOUNDATION_EXCLUDES(mutex_);
    void startServicesWork() FOUNDATION_EXCLUDES(mutex_);
    void stopServicesWork() FOUNDATION_EXCLUDES(mutex_);
    StartOutcome finishStart() FOUNDATION_REQUIRES(mutex_);
    void logDiagnosticReport() FOUNDATION_EXCLUDES(mutex_);

    void activateConnectionProfile(const std::string& name) FOUNDATION_EXCLUDES(mutex_);
    void destroyConnectionProfile(const std::string& name) FOUNDATION_EXCLUDES(mutex_);
    void refreshHostInfo() FOUNDATION_EXCLUDES(mutex_);
    // The HTTP server looked up with `mutex_` held, on purpose: profile activation and the host
    // information each take the server in the same step as the members they read.
    std::shared_ptr<http::HttpServer> lookupHttpServerHoldingLock() const
        FOUNDATION_REQUIRES(mutex_);

    // Typed readers; callers hold `mutex_`.
    std::uint16_t configAsUInt16(const std::string& key) const FOUNDATION_REQUIRES(mutex_);
    std::u16string configAsText(const std::string& key) const FOUNDATION_REQUIRES(mutex_);
    std::string configAsUtf8(const std::string& key) const FOUNDATION_REQUIRES(mutex_);
    std::vector<std::string> configAsUtf8List(const std::string& key) const
        FOUNDATION_REQUIRES(mutex_);
    std::string readContextRoot() FOUNDATION_EXCLUDES(mutex_);
    // Hands the stored context root to the published copy; after every change of the store.
    void publishContextRoot() FOUNDATION_REQUIRES(mutex_);
    // The ContextRootProvider service: registered by the start work before the profiles come up,
    // unregistered by the stop work after they are gone.
    void registerContextRootProvider() FOUNDATION_EXCLUDES(mutex_);
    void unregisterContextRootProvider() FOUNDATION_EXCLUDES(mutex_);

    // Every write of `state_` goes through here; callers hold `mutex_`.
    void enterState(ConnectorState next) FOUNDATION_REQUIRES(mutex_);

    Promise<void>& addWaiter(std::vector<Promise<void>>& waiters, Future<void>& future);

    mutable foundation::core::sync::Mutex mutex_;
    common::SimpleWorkQueue workQueue_;
    std::vector<Promise<void>> blockingWaiters_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<Promise<void>> asyncWaiters_ FOUNDATION_GUARDED_BY(mutex_);
    std::string message_ FOUNDATION_GUARDED_BY(mutex_);
    ConnectorState state_ FOUNDATION_GUARDED_BY(mutex_) = ConnectorState::Stopped;
    HostInfo hostInfo_ FOUNDATION_GUARDED_BY(mutex_);
    ConfigMap config_ FOUNDATION_GUARDED_BY(mutex_);
    DeploymentSelection deploymentSelection_ FOUNDATION_GUARDED_BY(mutex_);
    // Not guarded: only the start and stop work change it, on the work queue's thread.
    std::shared_ptr<us_container::MicroServicesContainer> microServices_;
    // Never replaced; its own lock guards its value, which publishContextRoot sets.
    const std::shared_ptr<detail::PublishedContextRoot> publishedContextRoot_;
    // Unregisters the ContextRootProvider service when released; the start and stop work (and
    // the destructor) change it, on the work queue's thread.
    std::shared_ptr<void> contextRootRegistration_;

    std::chrono::milliseconds ensureServiceOnTimeout_ FOUNDATION_GUARDED_BY(mutex_) =
        std::chrono::minutes(10);
    ContainerFactory containerFactory_ FOUNDATION_GUARDED_BY(mutex_);
    StateObserver stateObserver_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector
