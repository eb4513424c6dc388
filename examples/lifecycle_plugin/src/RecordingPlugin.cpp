// A plug-in that takes part in every lifecycle and lists, in getDebugInfo, those it has heard.

#include <string>
#include <vector>

#include "connector/Future.hpp"
#include "connector/bundle/Component.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace example::lifecycle {

// Every lifecycle callback passes its own name to heard(), which appends it to heard_, and
// getDebugInfo() joins the entries into one line. Both sides take mutex_, so a reader sees whole
// entries only.
class RecordingPlugin final : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    void connectorInitializing() override { heard("connectorInitializing"); }
    void connectorTerminating() override { heard("connectorTerminating"); }
    void connectorConfigurationChanging(const std::string& key) override {
        // The key becomes part of the entry: a key of "x" is listed as
        // "connectorConfigurationChanging(x)".
        heard("connectorConfigurationChanging(" + key + ")");
    }
    connector::Future<void> preConnectorStarting() override {
        return heard("preConnectorStarting");
    }
    connector::Future<void> connectorStarting() override { return heard("connectorStarting"); }
    connector::Future<void> postConnectorStarting() override {
        return heard("postConnectorStarting");
    }
    connector::Future<void> preConnectorStopping() override {
        return heard("preConnectorStopping");
    }
    connector::Future<void> connectorStopping() override { return heard("connectorStopping"); }

    std::string getDebugInfo() override {
        foundation::core::sync::LockGuard lock(mutex_);
        std::string info = "example plug-in heard:";
        for (const auto& name : heard_) {
            // The space goes in front of each name, so two entries read "example plug-in heard:
            // connectorInitializing preConnectorStarting", and with none the text ends at the
            // colon.
            info += " " + name;
        }
        return info;
    }

  private:
    // Lifecycles come from the connector's work queue, getDebugInfo from anywhere.
    connector::Future<void> heard(std::string name) {
        foundation::core::sync::LockGuard lock(mutex_);
        // Entries keep the order of arrival and repeats are kept, so a second start shows up as a
        // second set of names.
        heard_.push_back(std::move(name));
        // The future is already complete, so the plug-in holds no lifecycle up; the void callbacks
        // simply drop it.
        return connector::makeReadyFuture();
    }

    foundation::core::sync::Mutex mutex_;
    std::vector<std::string> heard_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace example::lifecycle

CONNECTOR_DS_COMPONENT(example_lifecycle_RecordingPlugin, example::lifecycle::RecordingPlugin,
                       connector::lifecycle::ExtendedLifecyclePlugin);
