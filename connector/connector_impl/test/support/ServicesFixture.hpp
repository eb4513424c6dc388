#pragma once

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/ConnectorFixture.hpp"
#include "support/FakeContainer.hpp"

namespace connector::test {

// Holds the work queue: blocks the worker inside the server's call `call`, the first time.
class QueueHold {
  public:
    void installOn(FakeHttpServer& server, EventLog& events, const std::string& call) {
        server.log.setHook([this, &events, call](const std::string& c) {
            events.add("server " + c);
            if (c == call && !used_.exchange(true)) {
                reached_.set_value();
                release_.get_future().wait();
            }
        });
    }
    void waitReached() { reached_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::atomic<bool> used_{false};
    std::promise<void> reached_;
    std::promise<void> release_;
};

// A connector whose containers are fakes, with an HTTP server, one extended plug-in "p" and one
// plain plug-in, all writing into the shared event log.
class ServicesFixture : public ConnectorFixture {
  protected:
    void SetUp() override {
        ConnectorFixture::SetUp();
        plugin = addPlugin("p");
        registerService<lifecycle::LifecyclePlugin>(started);
    }

    std::shared_ptr<ConnectorImpl> makeConnector() {
        ConnectorFixture::makeConnector();
        containers.installOn(*connector);
        return connector;
    }

    // Registers the HTTP server; its calls go to the event log as "server <call>".
    void addServer() {
        server->log.setHook([this](const std::string& call) { events.add("server " + call); });
        registerService<http::HttpServer>(server);
    }

    void setProfiles(const std::vector<std::u16string>& names) {
        connector->setConfig("connectionProfiles", names);
    }

    // Events without the configuration changes and debug-info requests of the plug-in.
    std::vector<std::string> mainEvents() const {
        auto all = events.events();
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const std::string& e) {
                                     return e.find("connectorConfigurationChanging") !=
                                                std::string::npos ||
                                            e == "p getDebugInfo";
                                 }),
                  all.end());
        return all;
    }

    // The main events with the first container call shortened to its kind: the default
    // deployment selection's entries are not the business of tests of the start's order.
    std::vector<std::string> eventsWithoutSelection() const {
        auto seen = mainEvents();
        const std::string selection = "container startBundles selection";
        if (!seen.empty() && seen[0].rfind(selection, 0) == 0) {
            seen[0] = selection;
        }
        return seen;
    }

    // Records "waiter resolved" in the event log when `future` completes; the returned future
    // then gives its failure text ("" for a value).
    std::shared_future<std::string> recordResolution(Future<void>& future) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto result = done->get_future().share();
        future.then([this, done](Future<void>&& resolved) {
            events.add("waiter resolved");
            done->set_value(failureOf(resolved));
        });
        return result;
    }

    // The calls of the extended plug-in among the starting and stopping lifecycles.
    std::vector<std::string> pluginLifecycles() const {
        auto calls = plugin->calls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& c) {
                                       return c.rfind("connectorConfigurationChanging", 0) == 0 ||
                                              c == "getDebugInfo";
                                   }),
                    calls.end());
        return calls;
    }

    FakeContainerFactory containers{&events};
    QueueHold hold;
    std::shared_ptr<FakeHttpServer> server = std::make_shared<FakeHttpServer>();
    std::shared_ptr<RecordingPlugin> plugin;
    std::shared_ptr<StartedPlugin> started = std::make_shared<StartedPlugin>(&events);
};

// The diagnostic text of a std::runtime_error carries its message after this.
inline std::string whatLine(const std::string& message) {
    return "std::exception::what: " + message;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace connector::test
