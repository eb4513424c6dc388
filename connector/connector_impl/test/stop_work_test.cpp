#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "config/Environment.hpp"
#include "support/ServicesFixture.hpp"

namespace connector::test {
namespace {

using Strings = std::vector<std::string>;

class StopWork : public ServicesFixture {
  public:
    // The functions in the rows are not members of the fixture, so they reach its fakes through
    // these accessors.
    FakeContainerFactory& containerFactory() { return containers; }
    RecordingPlugin& extendedPlugin() { return *plugin; }
    void withServer() { addServer(); }
    std::shared_ptr<FakeHttpServer> httpServer() { return server; }
};

// Stops that end in Stopped although something on the way went wrong or was missing.
struct CleanStopRow {
    const char* name;
    std::function<void(StopWork&)> arrange;  // before the connector starts
    // Has to wait for the start because a row may arm the container: before that the factory has
    // created none, and created().at(0) would throw.
    std::function<void(StopWork&)> breakIt;  // after it has started
    std::string expectedRecord;              // a record the stop must have written
    std::string expectedOutput;              // the start of what it wrote to standard output
};

// Test names carry the row's name rather than its bytes.
void PrintTo(const CleanStopRow& row, std::ostream* out) {
    *out << row.name;
}

class CleanStop : public StopWork, public ::testing::WithParamInterface<CleanStopRow> {};

const CleanStopRow cleanStopRows[] = {
    {"NoHttpServer", [](StopWork&) {}, [](StopWork&) {}, "Services stopped", ""},
    {"StoppingPluginsFail", [](StopWork&) {},
     [](StopWork& t) {
         // Two failing callbacks in one row show that the stop goes on past each:
         // connectorStopping is called although preConnectorStopping failed, and the container is
         // still unloaded.
         t.extendedPlugin().failOn("preConnectorStopping", "pre stop boom", false);
         t.extendedPlugin().failOn("connectorStopping", "stop boom", true);
     },
     "Exception in lifecycle plugin: connector::test::RecordingPlugin, stop boom", ""},
    {"UnloadThrows", [](StopWork&) {},
     [](StopWork& t) { t.containerFactory().created().at(0)->failOn("unload", "unload broke"); },
     "Services stopped", "Problem shutting down Connector microservices: "},
};

TEST_P(CleanStop, EndsStoppedAndResetsTheConfiguration) {
    const CleanStopRow& row = GetParam();
    // The environment supplies 4321 and setConfig() overrides it with 1234 after the start.
    // Reading 4321 once stopped shows that the reset takes the environment into account and does
    // not just drop to a built-in value.
    environment.set("QX_CONNECTOR_PORT", "4321");
    row.arrange(*this);
    makeConnector();
    auto starting = connector->startAsync();
    ASSERT_EQ(failureOf(starting), "");
    connector->setConfig("port", std::uint16_t{1234});
    row.breakIt(*this);

    ::testing::internal::CaptureStdout();
    auto stopped = connector->shutdown();
    // Waits for the stop while standard output is still captured, so that what the stop prints
    // ends up in output.
    const std::string text = failureOf(stopped);
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(text, "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    EXPECT_TRUE(logs.contains(row.expectedRecord)) << row.expectedRecord;
    EXPECT_TRUE(logs.contains("Services stopped"));
    EXPECT_EQ(pluginLifecycles(),
              (Strings{"preConnectorStarting", "connectorStarting", "postConnectorStarting",
                       "preConnectorStopping", "connectorStopping"}));
    EXPECT_EQ(containers.created().at(0)->calls().back(), "unload");
    EXPECT_EQ(boost::get<std::uint16_t>(connector->getConfig("port")), 4321);
    if (row.expectedOutput.empty()) {
        EXPECT_EQ(output, "");
    } else {
        // A failed unload is told on standard output and does not fail the stop. rfind with
        // position 0 returns 0 exactly when the output begins with the expected text.
        EXPECT_EQ(output.rfind(row.expectedOutput, 0), 0u) << output;
        EXPECT_TRUE(contains(output, whatLine("unload broke"))) << output;
        EXPECT_EQ(output.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanStop, ::testing::ValuesIn(cleanStopRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StopWork, DestroysEveryServerProfileThenRefreshesAndUnloads) {
    addServer();
    makeConnector();
    setProfiles({u"loopbackHttp"});
    http::ConnectionProfile seeded;
    seeded.name = "alien";
    server->seed(seeded);
    http::ProfileEndpoint record;
    record.scheme = http::Scheme::http;
    record.port = 31415;
    record.address = "127.0.0.1";
    server->setEndpoints("loopbackHttp", {record});

    auto starting = connector->startAsync();
    ASSERT_EQ(failureOf(starting), "");
    ASSERT_EQ(connector->getHostInfo().port, 31415);

    auto stopped = connector->shutdown();
    ASSERT_EQ(failureOf(stopped), "");
    const auto all = mainEvents();
    const Strings stopEvents(all.end() - 7, all.end());
    EXPECT_EQ(stopEvents,
              (Strings{"p preConnectorStopping", "p connectorStopping", "server getProfiles",
                       "server destroyProfile alien", "server destroyProfile loopbackHttp",
                       "server getProfiles", "container unload"}));
    const HostInfo info = connector->getHostInfo();
    EXPECT_EQ(info.port, 0);
    EXPECT_EQ(info.url, "");
    EXPECT_EQ(info.address, "127.0.0.1");
}

TEST_F(StopWork, AfterAStopTheNextStartGetsTheDefaultDeploymentSelectionAgain) {
    // The stop drops the custom selection, so the same connector starts with the defaults the next
    // time. They are compared through FakeContainer::describe(), which gives the text that the
    // fake records for startBundles.
    const DeploymentSelection defaults = detail::buildDefaultDeploymentSelection();
    makeConnector();
    connector->setDeploymentSelection({{"custom", {"value", true}}});
    auto first = connector->startAsync();
    ASSERT_EQ(failureOf(first), "");
    EXPECT_EQ(containers.created().at(0)->calls().at(0), "startBundles selection custom=value!");
    auto stopped = connector->shutdown();
    ASSERT_EQ(failureOf(stopped), "");

    auto second = connector->startAsync();
    ASSERT_EQ(failureOf(second), "");
    // What a fresh connector hands over.
    EXPECT_EQ(containers.created().at(1)->calls().at(0), FakeContainer::describe(defaults));
}

TEST_F(StopWork, FailingStopStepLeavesFailedKeepsConfigurationAndContainer) {
    addServer();
    makeConnector();
    setProfiles({});
    auto starting = connector->startAsync();
    ASSERT_EQ(failureOf(starting), "");
    connector->setConfig("port", std::uint16_t{1234});
    // Armed after the start has succeeded, so it is the stop's own query that fails.
    server->log.failOn("getProfiles", "profiles unavailable");

    auto stopped = connector->shutdown();
    const std::string text = failureOf(stopped);
    EXPECT_TRUE(contains(text, whatLine("profiles unavailable"))) << text;
    EXPECT_TRUE(logs.contains("Services failed to stop: " + text));
    EXPECT_EQ(connector->getState(), ConnectorState::Failed);
    // The override 1234 is still there because a failed stop does not get as far as the reset. The
    // container has no unload call for the same reason.
    EXPECT_EQ(boost::get<std::uint16_t>(connector->getConfig("port")), 1234);
    EXPECT_EQ(containers.created().at(0)->callKinds(), Strings{"startBundles selection"});

    // Start operations report the failure; a shutdown then stops cleanly.
    auto refused = connector->startAsync();
    EXPECT_EQ(failureOf(refused), text);
    // Has to come before the second shutdown, which queries the profiles again and would otherwise
    // fail in the same way.
    server->log.clearFailure("getProfiles");
    auto again = connector->shutdown();
    EXPECT_EQ(failureOf(again), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    EXPECT_EQ(containers.created().at(0)->calls().back(), "unload");
}

TEST_F(StopWork, SecondShutdownFindsStoppedAndStopsNothing) {
    HeldLifecycle gate;
    plugin->gate("preConnectorStopping", &gate);
    makeConnector();
    auto starting = connector->startAsync();
    ASSERT_EQ(failureOf(starting), "");
    auto first = connector->shutdown();
    gate.waitReached();
    auto second = connector->shutdown();  // queued behind the running stop
    gate.release();
    EXPECT_EQ(failureOf(first), "");
    EXPECT_EQ(failureOf(second), "");
    const auto lifecycles = pluginLifecycles();
    EXPECT_EQ(std::count(lifecycles.begin(), lifecycles.end(), "connectorStopping"), 1);
    const auto calls = containers.created().at(0)->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unload"), 1);
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Services stopped"), 2);
}

}  // namespace
}  // namespace connector::test
