// A plug-in bundle as plug-in authors write them: a delayed component whose start trigger is
// "connectorStarting". Each instance numbers itself, so the journal shows whether one instance
// heard every lifecycle or the component was made anew.
#include <atomic>
#include <string>
#include <tuple>

#include <cppmicroservices/BundleInitialization.h>
#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include "Journal.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"

// Defines the bundle context access that CppMicroServices expects, once per bundle.
CPPMICROSERVICES_INITIALIZE_BUNDLE

namespace probe {

class TriggeredPlugin : public connector::lifecycle::ExtendedLifecyclePlugin {
  public:
    // The counter is raised before it is read, so the first instance notes "created 1" and a
    // second one "created 2".
    TriggeredPlugin() : number_(std::to_string(++made)) { note("created " + number_); }
    ~TriggeredPlugin() override { note("destroyed " + number_); }

    void connectorInitializing() override { note("connectorInitializing " + number_); }
    void connectorTerminating() override { note("connectorTerminating " + number_); }
    void connectorConfigurationChanging(const std::string& key) override {
        // The key stands before the instance number: a change of "port" heard by instance 1
        // becomes "connectorConfigurationChanging port 1".
        note("connectorConfigurationChanging " + key + " " + number_);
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
    // Leaves no entry in the journal, unlike the other overrides.
    std::string getDebugInfo() override { return {}; }

  private:
    // Notes the call first and then returns a future that is already complete, so this plug-in
    // never delays a lifecycle. Instance 2 hearing "connectorStopping" gives "connectorStopping
    // 2".
    connector::Future<void> heard(const char* lifecycle) {
        note(std::string(lifecycle) + " " + number_);
        return connector::makeReadyFuture();
    }

    // Shared by all instances and untouched by clear(), so numbers go on rising after the journal
    // has been emptied.
    static inline std::atomic<int> made{0};
    const std::string number_;
};

}  // namespace probe

namespace {
namespace ds = cppmicroservices::service::component::detail;
using Instance =
    ds::ComponentInstanceImpl<probe::TriggeredPlugin,
                              std::tuple<connector::lifecycle::ExtendedLifecyclePlugin>>;
}  // namespace

extern "C" {

// The declarative services runtime looks this function up by name, built from the class name with
// "_" for "::". C linkage keeps the name unmangled; renaming the class means renaming both
// functions.
US_ABI_EXPORT ds::ComponentInstance* NewInstance_probe_TriggeredPlugin() {
    return new Instance();
}

// Deletes in the same library that allocated, as the counterpart of the function above.
US_ABI_EXPORT void DeleteInstance_probe_TriggeredPlugin(ds::ComponentInstance* instance) {
    delete instance;
}

}  // extern "C"
