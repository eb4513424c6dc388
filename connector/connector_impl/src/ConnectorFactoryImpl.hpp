#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "connector/ConnectorFactory.hpp"
#include "connector/Future.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::detail {

// Keeps the process's connector: fetches it from the registry on first use and shuts it down
// on request. A connector that does not stop in time is leaked (kept for ever) rather than
// destroyed while its work may still be running.
class ConnectorFactoryImpl : public ConnectorFactory {
  public:
    ConnectorFactoryImpl();
    ~ConnectorFactoryImpl() override;
    ConnectorFactoryImpl(const ConnectorFactoryImpl&) = delete;
    ConnectorFactoryImpl& operator=(const ConnectorFactoryImpl&) = delete;

    std::shared_ptr<ConnectorApi> getConnector() override;
    void startShutdown() override;
    void shutdownOrLeak(std::uint32_t timeoutMs) override;
    void clearShutdown() override;
    void leakConnector() override;

  private:
    void holdOwnService() FOUNDATION_EXCLUDES(mutex_);
    std::shared_ptr<ConnectorFactory> takeOwnService() FOUNDATION_EXCLUDES(mutex_);

    // Ends the running startShutdown's part of the shutdown on every way out of it.
    class StartingDone {
      public:
        explicit StartingDone(ConnectorFactoryImpl& factory) : factory_(factory) {}
        ~StartingDone();
        StartingDone(const StartingDone&) = delete;
        StartingDone& operator=(const StartingDone&) = delete;

      private:
        ConnectorFactoryImpl& factory_;
    };

    foundation::core::sync::Mutex mutex_;
    // Set while a startShutdown runs its steps, so that shutdownOrLeak can wait for its future.
    bool starting_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread::id startingThread_ FOUNDATION_GUARDED_BY(mutex_);
    foundation::core::sync::CondVar startingDone_;
    std::shared_ptr<ConnectorApi> connector_ FOUNDATION_GUARDED_BY(mutex_);
    std::shared_ptr<ConnectorApi> shuttingDownConnector_ FOUNDATION_GUARDED_BY(mutex_);
    Future<void> shutdownFuture_ FOUNDATION_GUARDED_BY(mutex_);
    bool shutdownStarted_ FOUNDATION_GUARDED_BY(mutex_) = false;
    // Whether the factory holds its own service object (while it holds a connector).
    bool ownServiceHeld_ FOUNDATION_GUARDED_BY(mutex_) = false;
    bool holdingOwnService_ FOUNDATION_GUARDED_BY(mutex_) = false;
};

}  // namespace connector::detail
