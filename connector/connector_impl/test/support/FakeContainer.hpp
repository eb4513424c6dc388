#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectorImpl.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "support/FakePlugins.hpp"

namespace connector::test {

// A micro-services container that starts nothing: it records each call (also into a shared
// EventLog, to order it against plug-in and server calls) and fails the calls a test names.
class FakeContainer : public us_container::MicroServicesContainer {
  public:
    FakeContainer(const cppmicroservices::BundleContext& context, std::u16string directory,
                  EventLog* events)
        : MicroServicesContainer(context, directory),
          pluginDirectory(std::move(directory)),
          events_(events) {}

    void startBundles(const std::vector<std::string>& names) override {
        std::string text = "startBundles names";
        for (const auto& name : names) {
            text += " " + name;
        }
        call("startBundles", text);
    }
    void startBundles(const DeploymentSelection& selection) override {
        call("startBundles", describe(selection));
    }
    // The recorded text of startBundles with `selection`: sorted, so that it does not depend
    // on the hash map's order; a mandatory entry is marked with "!".
    static std::string describe(const DeploymentSelection& selection) {
        const std::map<std::string, std::pair<std::string, bool>> sorted(selection.begin(),
                                                                         selection.end());
        std::string text = "startBundles selection";
        for (const auto& [key, entry] : sorted) {
            text += " " + key + "=" + entry.first + (entry.second ? "!" : "");
        }
        return text;
    }
    void loadAllServices() override { call("loadAllServices", "loadAllServices"); }
    std::string getMicroServicesString() override { return "    fake services\n"; }
    void unload() override { call("unload", "unload"); }

    // `operation` (startBundles, loadAllServices, unload) throws `message` from now on.
    void failOn(const std::string& operation, const std::string& message) {
        const foundation::core::sync::LockGuard lock(mutex_);
        failures_[operation] = message;
    }
    std::vector<std::string> calls() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return calls_;
    }
    // The calls with the selection entries left out.
    std::vector<std::string> callKinds() const {
        auto kinds = calls();
        for (auto& call : kinds) {
            if (call.rfind("startBundles selection", 0) == 0) {
                call = "startBundles selection";
            }
        }
        return kinds;
    }

    const std::u16string pluginDirectory;

  private:
    void call(const std::string& operation, const std::string& text) {
        std::string failure;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            calls_.push_back(text);
            if (const auto found = failures_.find(operation); found != failures_.end()) {
                failure = found->second;
            }
        }
        if (events_ != nullptr) {
            events_->add("container " + text);
        }
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }

    EventLog* events_;
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> calls_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, std::string> failures_ FOUNDATION_GUARDED_BY(mutex_);
};

// Hands a connector FakeContainers and keeps them for the test to inspect. Failures set with
// failNext apply to the next container created.
class FakeContainerFactory {
  public:
    explicit FakeContainerFactory(EventLog* events = nullptr) : events_(events) {}

    void installOn(ConnectorImpl& connector) {
        connector.setContainerFactory(
            [this](const cppmicroservices::BundleContext& context, const std::u16string& directory)
                -> std::shared_ptr<us_container::MicroServicesContainer> {
                const foundation::core::sync::LockGuard lock(mutex_);
                if (!createFailure_.empty()) {
                    throw std::runtime_error(createFailure_);
                }
                auto container = std::make_shared<FakeContainer>(context, directory, events_);
                for (const auto& [operation, message] : nextFailures_) {
                    container->failOn(operation, message);
                }
                nextFailures_.clear();
                created_.push_back(container);
                return container;
            });
    }
    void failNext(const std::string& operation, const std::string& message) {
        const foundation::core::sync::LockGuard lock(mutex_);
        nextFailures_[operation] = message;
    }
    // Creating a container throws `message` (empty: creating works again).
    void failCreation(const std::string& message) {
        const foundation::core::sync::LockGuard lock(mutex_);
        createFailure_ = message;
    }
    std::vector<std::shared_ptr<FakeContainer>> created() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return created_;
    }

  private:
    EventLog* events_;
    mutable foundation::core::sync::Mutex mutex_;
    std::string createFailure_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, std::string> nextFailures_ FOUNDATION_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<FakeContainer>> created_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::test
