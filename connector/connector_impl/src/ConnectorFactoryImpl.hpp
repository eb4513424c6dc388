#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "connector/ConnectorFactory.hpp"
#include "connector/Future.hpp"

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
    void holdOwnService();
    std::shared_ptr<ConnectorFactory> takeOwnService();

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

    std::mutex mutex_;
    // Set while a startShutdown runs its steps, so that shutdownOrLeak can wait for its future.
    bool starting_ = false;
    std::thread::id startingThread_;
    std::condition_variable startingDone_;
    std::shared_ptr<ConnectorApi> connector_;
    std::shared_ptr<ConnectorApi> shuttingDownConnector_;
    Future<void> shutdownFuture_;
    bool shutdownStarted_ = false;
    // Whether the factory holds its own service object (while it holds a connector).
    bool ownServiceHeld_ = false;
    bool holdingOwnService_ = false;
};

}  // namespace connector::detail
