#pragma once

// The connector's context root as request threads need it. Reading it means calling into the
// connector, which must never happen on the connector's own worker thread (profile calls run
// there while the factory may wait for it), so it is read lazily on a request thread and kept
// until a change is announced.

#include <atomic>
#include <mutex>
#include <string>

#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"

namespace connector::http::server {

class ContextRootSource {
  public:
    // "" or "/x", as the connector's configuration holds it; "" when no connector is there.
    std::string get();
    // The next get reads the configuration again. Cheap; safe on any thread.
    void invalidate() noexcept { stale_.store(true, std::memory_order_release); }

  private:
    std::atomic<bool> stale_{true};
    std::mutex mutex_;
    std::string value_;
};

// The bundle-wide instance.
ContextRootSource& contextRootSource();

// Hears configuration changes and starts, and lets the context root be read again.
class ContextRootWatcher : public lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override {}
    void connectorTerminating() override {}
    void connectorConfigurationChanging(const std::string& key) override;
    Future<void> preConnectorStarting() override;
    Future<void> connectorStarting() override;
    Future<void> postConnectorStarting() override;
    Future<void> preConnectorStopping() override;
    Future<void> connectorStopping() override;
    std::string getDebugInfo() override { return {}; }
};

}  // namespace connector::http::server
