#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "config/Environment.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "support/ServicesFixture.hpp"

namespace connector::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Declared ahead of StartRow because a row's function takes a StartWork&. StartOutcome can't be
// named there, as its own base list needs StartRow.
class StartWork : public ServicesFixture {};

// What a start leads to, for each way it can end.
struct StartRow {
    const char* name;
    // Runs after addServer() and before makeConnector(), so a row can change the server, the
    // factory or the environment before the connector is built.
    std::function<void(StartWork&)> arrange;
    std::string failure;       // text the waiters fail with ("" for success)
    Strings pluginLifecycles;  // calls that reached plug-in "p"
    // False for the rows whose start ends before the factory hands out a container: creation
    // itself fails, there is no framework, or the start-up error is forced.
    bool containerCreated;
};

// Test names carry the row's name rather than its bytes.
void PrintTo(const StartRow& row, std::ostream* out) {
    *out << row.name;
}

// Gives the row functions, which are not members, a way to the fixture's fakes. They receive a
// StartWork& and cast it down to this type with static_cast, which is valid because the one test
// that calls arrange is a TEST_P of StartOutcome and passes *this. Running a casting row from a
// plain StartWork test would be undefined behaviour.
class StartOutcome : public StartWork, public ::testing::WithParamInterface<StartRow> {
  public:
    FakeContainerFactory& containerFactory() { return containers; }
    CleanEnvironment& env() { return environment; }
    RecordingPlugin& extendedPlugin() { return *plugin; }
    // Dereferences the server pointer, so the test calls addServer() before arrange.
    FakeHttpServer& httpServer() { return *server; }
};

// The plug-in calls of a start, in the order in which they are made. This has to stay above
// startRows, whose rows copy it: objects at namespace scope in one file are initialised from top
// to bottom.
const Strings allStarting = {"preConnectorStarting", "connectorStarting", "postConnectorStarting"};

// A plug-in call that fails is still recorded, so for those rows pluginLifecycles ends with the
// failing call: one name when preConnectorStarting throws, all three when postConnectorStarting
// does. The last argument of failOn is true in the row for a failing future and false in the rows
// for a throw.
const StartRow startRows[] = {
    {"Success", [](StartWork&) {}, "", allStarting, true},
    {"PreStartingPluginThrows",
     [](StartWork& t) {
         static_cast<StartOutcome&>(t).extendedPlugin().failOn("preConnectorStarting", "pre boom",
                                                               false);
     },
     "pre boom",
     {"preConnectorStarting"},
     true},
    {"StartingPluginFutureFails",
     [](StartWork& t) {
         static_cast<StartOutcome&>(t).extendedPlugin().failOn("connectorStarting", "starting boom",
                                                               true);
     },
     "starting boom",
     {"preConnectorStarting", "connectorStarting"},
     true},
    {"PostStartingPluginThrows",
     [](StartWork& t) {
         static_cast<StartOutcome&>(t).extendedPlugin().failOn("postConnectorStarting", "post boom",
                                                               false);
     },
     "post boom", allStarting, true},
    {"ContainerCannotBeCreated",
     [](StartWork& t) {
         static_cast<StartOutcome&>(t).containerFactory().failCreation("no container");
     },
     "no container",
     {},
     false},
    {"StartBundlesThrows",
     [](StartWork& t) {
         // failNext arms a container that does not exist yet. The factory therefore still delivers
         // one, and the start ends at startBundles, before a plug-in is told anything.
         static_cast<StartOutcome&>(t).containerFactory().failNext("startBundles", "bundle broken");
     },
     "bundle broken",
     {},
     true},
    {"ProfileActivationFails",
     [](StartWork& t) {
         // Profiles are activated between connectorStarting and postConnectorStarting, so a
         // failure here leaves exactly the first two calls. A server that refuses a profile fails
         // the start, whereas having no server at all does not, as
         // MissingHttpServerLeavesProfilesInactiveButStillRuns shows.
         static_cast<StartOutcome&>(t).httpServer().log.failOn("createProfile", "cannot listen");
     },
     "cannot listen",
     {"preConnectorStarting", "connectorStarting"},
     true},
    {"NoFramework",
     [](StartWork&) { foundation::cppmicroservices::setFramework(nullptr); },
     "Invalid CppMicroServices framework",
     {},
     false},
    {"ForcedStartupError",
     [](StartWork& t) {
         // The forced error strikes before the container is created, which is why this row expects
         // neither a container nor a plug-in call.
         static_cast<StartOutcome&>(t).env().set("QX_CONNECTOR_FORCE_STARTUP_ERROR", "true");
     },
     "Forced Connector startup error",
     {},
     false},
};

TEST_P(StartOutcome, ReachesStateRecordAndEveryWaiter) {
    const StartRow& row = GetParam();
    addServer();
    row.arrange(*this);
    makeConnector();
    setProfiles({u"loopbackHttp"});

    // Taken before startAsync(), so one waiter is older than the start and the other comes from
    // it. Both must end with the same text.
    auto waiting = connector->waitForRunning();
    auto starting = connector->startAsync();
    const std::string text = failureOf(starting);
    EXPECT_EQ(failureOf(waiting), text);
    // A future can resolve while the work that resolved it is still finishing. Flushing the queue
    // lets that work end, so the logs, events and counters read below are complete.
    connector->flushWorkQueue().get();

    EXPECT_EQ(pluginLifecycles(), row.pluginLifecycles);
    EXPECT_EQ(!containers.created().empty(), row.containerCreated);
    if (row.failure.empty()) {
        EXPECT_EQ(text, "");
        EXPECT_EQ(connector->getState(), ConnectorState::Running);
        EXPECT_TRUE(logs.contains("Services running"));
        EXPECT_EQ(started->count, 1);
        return;
    }
    // The waiters carry Boost's diagnostic text of the failure, which is also the message.
    EXPECT_TRUE(contains(text, whatLine(row.failure))) << text;
    EXPECT_TRUE(contains(text, "Dynamic exception type: ")) << text;
    EXPECT_EQ(connector->getState(), ConnectorState::Failed);
    EXPECT_TRUE(logs.contains("Services failed to start: " + text));
    EXPECT_FALSE(logs.contains("Services running"));
    EXPECT_EQ(started->count, 0);  // no deferred loading after a failure
    // The report is written after a failed start too.
    EXPECT_TRUE(logs.containsPrefix("Detailed Connector information:\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, StartOutcome, ::testing::ValuesIn(startRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Fixes the whole order of a successful start. Each profile goes through destroy, create, start
// and a getProfiles call before the next one begins. The profiles follow the configured order:
// wildcardHttpForContainer comes first because it is listed first, although loopbackHttp would
// sort before it.
TEST_F(StartWork, NotifiesActivatesProfilesInOrderAndResolvesWaitersLast) {
    addServer();
    makeConnector();
    setProfiles({u"wildcardHttpForContainer", u"loopbackHttp"});

    auto starting = connector->startAsync();
    // Adds "waiter resolved" to the event list when the start's future completes, which ranks the
    // waiters among the fakes' calls. Getting the returned future also makes sure the entry is
    // there before the lists are compared.
    const auto resolution = recordResolution(starting);
    EXPECT_EQ(resolution.get(), "");

    const Strings expected = {
        "container startBundles selection",
        "p preConnectorStarting",
        "p connectorStarting",
        "server destroyProfile wildcardHttpForContainer",
        "server createProfile wildcardHttpForContainer",
        "server startProfile wildcardHttpForContainer",
        "server getProfiles",
        "server destroyProfile loopbackHttp",
        "server createProfile loopbackHttp",
        "server startProfile loopbackHttp",
        "server getProfiles",
        "p postConnectorStarting",
        "connectorStarted",
        "waiter resolved",
    };
    EXPECT_EQ(eventsWithoutSelection(), expected);
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
}

TEST_F(StartWork, BundleListWinsOverTheDeploymentSelection) {
    struct Row {
        std::vector<std::u16string> bundles;
        std::string expected;
    };
    // An empty bundle list falls back to the deployment selection, while a filled one replaces it,
    // though both rows set the same selection. In the selection text application comes before
    // environment, the reverse of how they are given below, and "!" follows the value whose flag
    // is true: {"desktop", true} becomes desktop!.
    const Row rows[] = {
        {{}, "startBundles selection application=nimbex environment=desktop!"},
        {{u"alpha", u"beta"}, "startBundles names alpha beta"},
    };
    for (const auto& row : rows) {
        makeConnector();
        connector->setConfig("bundleList", row.bundles);
        connector->setDeploymentSelection(
            {{"environment", {"desktop", true}}, {"application", {"nimbex", false}}});
        auto starting = connector->startAsync();
        ASSERT_EQ(failureOf(starting), "") << row.expected;
        // The factory keeps the containers of earlier rows, so the last one belongs to this row.
        const auto container = containers.created().back();
        EXPECT_EQ(container->calls(), Strings{row.expected});
        // The plug-in directory, joined with the native separator.
        EXPECT_EQ(container->pluginDirectory, u"bin/win64/connector_plugins");
        auto stopped = connector->shutdown();
        ASSERT_EQ(failureOf(stopped), "");
    }
}

TEST_F(StartWork, LoadsAllServicesOnlyWhenToldExactlyAndThenSaysStarted) {
    struct Row {
        std::optional<std::string> value;
        bool loadsAll;
    };
    // Loading is forced by the exact text true. Another case, a trailing space or an unset
    // variable leaves it deferred.
    const Row rows[] = {{"true", true}, {"TRUE", false}, {"true ", false}, {std::nullopt, false}};
    for (const auto& row : rows) {
        const std::string label = row.value.value_or("<unset>");
        // Made anew in each pass, because the nullopt row sets nothing and must not see a value
        // from an earlier row.
        CleanEnvironment env;
        if (row.value) {
            env.set("QX_CONNECTOR_LOAD_ALL_SERVICES", *row.value);
        }
        logs.clear();
        // The logs are cleared for each row but the event list keeps growing, so its length is
        // noted here. If 9 events exist before the row, seen starts at index 9 and holds this
        // row's events alone.
        const std::size_t before = events.events().size();
        makeConnector();
        auto starting = connector->startAsync();
        ASSERT_EQ(failureOf(starting), "") << label;
        // No flush is needed before reading: loading and connectorStarted come ahead of the
        // waiters, so a resolved start means that both are done.
        const auto calls = containers.created().back()->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "loadAllServices"), row.loadsAll ? 1 : 0)
            << label;
        EXPECT_EQ(logs.contains("Forced loading of all services"), row.loadsAll) << label;
        EXPECT_EQ(logs.contains("Deferred loading services"), !row.loadsAll) << label;
        // Forced or deferred, the plug-ins hear "connectorStarted" once, after any loading.
        const auto all = events.events();
        const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "connectorStarted"), 1) << label;
        if (row.loadsAll) {
            const auto loaded = std::find(seen.begin(), seen.end(), "container loadAllServices");
            // Compares positions in seen. If loadAllServices were absent, find would return the
            // end, whose position is past every entry, and the comparison would fail as it should.
            EXPECT_LT(loaded - seen.begin(),
                      std::find(seen.begin(), seen.end(), "connectorStarted") - seen.begin())
                << label;
        }
        auto stopped = connector->shutdown();
        ASSERT_EQ(failureOf(stopped), "") << label;
    }
}

// The state is Running before the forced loading begins, so a failure there no longer fails the
// start: the waiters succeed and the state stays. The exception ends that step early, which skips
// the success record and connectorStarted, and the work queue logs it.
TEST_F(StartWork, FailedForcedLoadingChangesNoStateAndSkipsConnectorStarted) {
    environment.set("QX_CONNECTOR_LOAD_ALL_SERVICES", "true");
    containers.failNext("loadAllServices", "service refused");
    makeConnector();

    auto starting = connector->startAsync();
    EXPECT_EQ(failureOf(starting), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    EXPECT_EQ(started->count, 0);
    EXPECT_FALSE(logs.contains("Forced loading of all services"));
    const auto caught = logs.messages("connector::common::workQueue", 16);
    EXPECT_TRUE(std::any_of(caught.begin(), caught.end(), [](const std::string& m) {
        return contains(m, "Exception caught: ") && contains(m, whatLine("service refused"));
    }));
}

TEST_F(StartWork, MissingHttpServerLeavesProfilesInactiveButStillRuns) {
    makeConnector();  // default profile list: loopbackHttps
    auto starting = connector->startAsync();
    EXPECT_EQ(failureOf(starting), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    const auto survived = logs.messages("connector::lifecycle", 256);
    // The default list holds one profile and the record appears once. The start then carries on as
    // far as postConnectorStarting.
    EXPECT_EQ(std::count(survived.begin(), survived.end(), "HttpServer not found"), 1);
    EXPECT_EQ(pluginLifecycles(), allStarting);
}

TEST_F(StartWork, ForcedStartupErrorNeedsExactlyTrue) {
    const std::pair<const char*, bool> rows[] = {
        {"true", true}, {"TRUE", false}, {"true ", false}, {"", false}};
    for (const auto& [value, fails] : rows) {
        CleanEnvironment env;
        env.set("QX_CONNECTOR_FORCE_STARTUP_ERROR", value);
        makeConnector();
        auto starting = connector->startAsync();
        const std::string text = failureOf(starting);
        // For a start that succeeds, text is empty and contains() yields false, so this one
        // comparison covers both kinds of row.
        EXPECT_EQ(contains(text, whatLine("Forced Connector startup error")), fails)
            << "'" << value << "': " << text;
        EXPECT_EQ(connector->getState(), fails ? ConnectorState::Failed : ConnectorState::Running);
        // Also runs after a failed start: shutdown() accepts Failed and completes without an
        // error, so no pass leaves a started connector behind.
        auto stopped = connector->shutdown();
        EXPECT_EQ(failureOf(stopped), "") << value;
    }
}

TEST_F(StartWork, NewStartAfterAFailedOneUsesAFreshContainer) {
    containers.failNext("startBundles", "bundle broken");
    makeConnector();

    auto failed = connector->startAsync();
    const std::string text = failureOf(failed);
    EXPECT_TRUE(contains(text, whatLine("bundle broken"))) << text;
    // While the connector is Failed, a new start is turned away with the stored failure text and
    // not with the one for a connector that is not stopped. It creates no second container either.
    auto refused = connector->startAsync();
    EXPECT_EQ(failureOf(refused), text);

    // The container of the failed start stays loaded until the stop work unloads it.
    ASSERT_EQ(containers.created().size(), 1u);
    const auto first = containers.created()[0];
    EXPECT_EQ(first->callKinds(), Strings{"startBundles selection"});
    auto stopped = connector->shutdown();
    EXPECT_EQ(failureOf(stopped), "");
    EXPECT_EQ(first->callKinds(), (Strings{"startBundles selection", "unload"}));

    auto restarted = connector->startAsync();
    EXPECT_EQ(failureOf(restarted), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    // The first container was unloaded by the shutdown, so the restart asks the factory for
    // another one. The failure armed by failNext was spent on the first.
    ASSERT_EQ(containers.created().size(), 2u);
    EXPECT_EQ(containers.created()[1]->callKinds(), Strings{"startBundles selection"});
}

TEST_F(StartWork, ShutdownBeforeTheStartWorkRunsLoadsNothing) {
    addServer();
    // The work of startConnectionProfile calls destroyProfile, so holding that call blocks the
    // queue. Start and stop work then line up behind it, and the stop is requested before the
    // start work has run a single step.
    hold.installOn(*server, events, "destroyProfile loopbackHttp");
    makeConnector();
    auto profile = connector->startConnectionProfile("loopbackHttp");
    hold.waitReached();

    auto waiting = connector->waitForRunning();
    auto starting = connector->startAsync();
    auto stopped = connector->shutdown();
    // shutdown() changes the state at the call, while its work is still queued. When the start
    // work gets its turn it finds Stopping instead of Starting, fails its waiters and creates no
    // container.
    EXPECT_EQ(connector->getState(), ConnectorState::Stopping);
    hold.release();

    EXPECT_EQ(failureOf(profile), "");
    EXPECT_EQ(failureOf(starting), "Services stopped before it fully started.");
    EXPECT_EQ(failureOf(waiting), "Services stopped before it fully started.");
    EXPECT_EQ(failureOf(stopped), "");
    EXPECT_TRUE(containers.created().empty());
    EXPECT_TRUE(logs.contains("Services stopped while starting: 3"));
    EXPECT_TRUE(logs.contains("Services stopped"));
    // The stop work makes its plug-in calls even though the start did not get as far as telling
    // the plug-ins anything.
    EXPECT_EQ(pluginLifecycles(), (Strings{"preConnectorStopping", "connectorStopping"}));
    EXPECT_EQ(started->count, 0);
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
}

TEST_F(StartWork, ShutdownDuringAGatedStartRunsTheStopBeforeDeferredLoadingAndWaiters) {
    HeldLifecycle gate;
    plugin->gate("connectorStarting", &gate);
    addServer();
    makeConnector();
    setProfiles({u"loopbackHttp"});

    auto starting = connector->startAsync();
    const auto resolution = recordResolution(starting);
    gate.waitReached();
    auto stopped = connector->shutdown();
    EXPECT_EQ(connector->getState(), ConnectorState::Stopping);
    gate.release();

    EXPECT_EQ(failureOf(stopped), "");
    EXPECT_EQ(resolution.get(), "Services stopped before it fully started.");
    EXPECT_TRUE(logs.contains("Services stopped while starting: 3"));
    EXPECT_LT(logs.indexOf("Services stopped while starting: 3"), logs.indexOf("Services stopped"));
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);

    const Strings expected = {
        "container startBundles selection",
        "p preConnectorStarting",
        "p connectorStarting",
        "server destroyProfile loopbackHttp",
        "server createProfile loopbackHttp",
        "server startProfile loopbackHttp",
        "server getProfiles",
        "p postConnectorStarting",
        "p preConnectorStopping",
        "p connectorStopping",
        "server getProfiles",
        "server destroyProfile loopbackHttp",
        "server getProfiles",
        "container unload",
        "connectorStarted",
        "waiter resolved",
    };
    EXPECT_EQ(eventsWithoutSelection(), expected);
}

TEST_F(StartWork, StartFailingAfterShutdownWasRequestedLeavesTheConnectorFailed) {
    HeldLifecycle gate;
    plugin->gate("connectorStarting", &gate);
    makeConnector();

    auto starting = connector->startAsync();
    gate.waitReached();
    auto stopped = connector->shutdown();
    gate.fail("late failure");

    const std::string text = failureOf(starting);
    EXPECT_TRUE(contains(text, whatLine("late failure"))) << text;
    // The stop work finds Failed: it stops nothing and reports the start's failure.
    EXPECT_EQ(failureOf(stopped), text);
    EXPECT_TRUE(logs.contains("Services failed to stop: " + text));
    EXPECT_EQ(connector->getState(), ConnectorState::Failed);
    EXPECT_EQ(containers.created().at(0)->callKinds(), Strings{"startBundles selection"});
    EXPECT_EQ(pluginLifecycles(), (Strings{"preConnectorStarting", "connectorStarting"}));

    // The next shutdown unloads the container that stayed loaded.
    auto again = connector->shutdown();
    EXPECT_EQ(failureOf(again), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    EXPECT_EQ(containers.created().at(0)->callKinds(),
              (Strings{"startBundles selection", "unload"}));
}

TEST_F(StartWork, StartQueuedBeforeAPendingStopReusesTheLoadedContainer) {
    addServer();
    hold.installOn(*server, events, "destroyProfile loopbackHttp");
    makeConnector();
    // The hold is already installed and waits for loopbackHttp. Configuring another profile lets
    // the first start pass it, so that the later startConnectionProfile call is the one that gets
    // held.
    setProfiles({u"wildcardHttpForContainer"});
    auto first = connector->startAsync();
    ASSERT_EQ(failureOf(first), "");

    auto profile = connector->startConnectionProfile("loopbackHttp");
    hold.waitReached();
    auto stopped = connector->shutdown();
    // The queue now holds the profile work, the stop and the new start, in this order.
    // ensureServiceOnAsync() accepts a connector in Stopping and sets Starting at once, where
    // startAsync() would refuse.
    auto restarted = connector->ensureServiceOnAsync();
    EXPECT_EQ(connector->getState(), ConnectorState::Starting);
    hold.release();

    // The stop work finds the new start and stops nothing.
    EXPECT_EQ(failureOf(stopped), "Services started before it fully stopped.");
    EXPECT_TRUE(logs.contains("Services started while stopping: 1"));
    EXPECT_EQ(failureOf(restarted), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    ASSERT_EQ(containers.created().size(), 1u);
    // The stop gave up before unloading, so the second start finds the container still there and
    // calls startBundles on it again: two calls, one container.
    EXPECT_EQ(containers.created()[0]->callKinds(),
              (Strings{"startBundles selection", "startBundles selection"}));
    const auto lifecycles = pluginLifecycles();
    EXPECT_EQ(std::count(lifecycles.begin(), lifecycles.end(), "preConnectorStopping"), 0);
}

}  // namespace
}  // namespace connector::test
