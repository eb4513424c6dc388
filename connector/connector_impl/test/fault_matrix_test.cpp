#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ConnectorFactoryImpl.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "support/ReliabilityFixture.hpp"

namespace connector::test {
namespace {

using testing::errorOf;

// Where a fault is met: during a start, during a stop, or by one call on a running connector.
enum class Phase { start, stop, call };

// Declared ahead because the two types need each other: the row's functions take the fixture, and
// the fixture takes the row as its parameter.
class FaultMatrix;

// One call the connector makes on a sibling, failing.
struct FaultRow {
    // Used as the test's name suffix, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    Phase phase;
    // Called after the connector is made: before startAsync for a start row, and after a clean
    // start for the other two phases.
    std::function<void(FaultMatrix&)> inject;
    // Must undo whatever inject made fail, because the recovery runs on the same fixture and the
    // same connector.
    std::function<void(FaultMatrix&)> clear;
    // Phase::call only: the client operation that meets the fault; gives its outcome ("" for
    // success, else the failure text).
    std::function<std::string(FaultMatrix&)> call;
    std::string failure;  // "" when the fault must not show, else a text the outcome contains
    // The state once the work queue has been flushed, before the fault is cleared.
    ConnectorState after;
    std::string record;  // "" or the start of a record the fault must leave
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the row's namespace.
// Without it a failing test would print the row as raw bytes.
void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

class FaultMatrix : public ReliabilityFixture, public ::testing::WithParamInterface<FaultRow> {
  public:
    // Looks at the messages of the whole log and accepts the text anywhere in them, so a row can
    // give just the fixed part of a record.
    bool anyRecordContains(const std::string& text) const {
        for (const auto& message : logs.messages()) {
            if (contains(message, text)) {
                return true;
            }
        }
        return false;
    }
    // Every container created so far stops failing `operation`.
    void healContainers(const std::string& operation) {
        // An empty message takes the failure away. All containers are visited because a fault
        // armed for the next container ends up on one that the row never gets to see.
        for (const auto& container : containers.created()) {
            container->failOn(operation, "");
        }
    }
};

// Fills the call field of start and stop rows, whose outcome comes from the future of the start or
// stop instead.
std::string noCall(FaultMatrix&) {
    return "no call";
}

constexpr const char* pluginFailure = "Exception in lifecycle plugin: ";

// Builds a row whose failure text follows from the operation. "unload" gives the message "fault:
// unload"; with shows false the row's failure is empty, so the stop must succeed in spite of the
// fault.
FaultRow containerRow(const char* name, const char* operation, Phase phase, bool shows,
                      ConnectorState after) {
    const std::string message = std::string("fault: ") + operation;
    return {name,
            phase,
            [operation, message, phase](FaultMatrix& t) {
                // Before a start the container does not exist yet, so the failure is armed for the
                // next one created. Before a stop the connector is already running, and the
                // container created last is the one to fail.
                if (phase == Phase::start) {
                    t.containers.failNext(operation, message);
                } else {
                    t.containers.created().back()->failOn(operation, message);
                }
                // Deferred loading has to be requested through the environment, or the fault would
                // never be met. The row's clear heals the containers but leaves the variable set.
                if (std::string(operation) == "loadAllServices") {
                    t.environment.set("QX_CONNECTOR_LOAD_ALL_SERVICES", "true");
                }
            },
            [operation](FaultMatrix& t) { t.healContainers(operation); },
            noCall,
            shows ? message : "",
            after,
            ""};
}

// The fault is keyed by the operation's name in the fake server's log, and clearing uses the same
// key. Call rows pass the client operation that leads to it; start and stop rows pass noCall.
FaultRow serverRow(const char* name, const char* operation, Phase phase,
                   std::function<std::string(FaultMatrix&)> call, bool shows,
                   ConnectorState after) {
    const std::string message = std::string("fault: ") + operation;
    return {name,
            phase,
            [operation, message](FaultMatrix& t) { t.server->log.failOn(operation, message); },
            [operation](FaultMatrix& t) { t.server->log.clearFailure(operation); },
            std::move(call),
            shows ? message : "",
            after,
            ""};
}

// An asynchronous lifecycle of the extended plug-in failing by exception or by failed future.
FaultRow pluginRow(const char* name, const char* lifecycle, bool inFuture, Phase phase, bool shows,
                   ConnectorState after) {
    // The suffix keeps the two ways of failing apart: "connectorStarting" gives "fault:
    // connectorStarting" when thrown and "fault: connectorStarting future" when it comes through
    // the future. The record is expected in either case, also where the client sees no failure.
    const std::string message = std::string("fault: ") + lifecycle + (inFuture ? " future" : "");
    return {name,
            phase,
            [lifecycle, message, inFuture](FaultMatrix& t) {
                t.plugin->failOn(lifecycle, message, inFuture);
            },
            [lifecycle](FaultMatrix& t) { t.plugin->clearFailure(lifecycle); },
            noCall,
            shows ? message : "",
            after,
            pluginFailure};
}

// By the time this plug-in is told, the start has succeeded. A failure here therefore leaves the
// outcome empty and the connector Running, and the log record is its one trace.
FaultRow startedPluginRow(const char* name, bool inFuture) {
    return {
        name,
        Phase::start,
        [inFuture](FaultMatrix& t) { t.started->failWith("fault: connectorStarted", inFuture); },
        [](FaultMatrix& t) { t.started->failWith("", false); },
        noCall,
        "",
        ConnectorState::Running,
        pluginFailure};
}

// A client call that fails with the text it throws.
std::function<std::string(FaultMatrix&)> throwing(std::function<void(FaultMatrix&)> call) {
    // Turns an exception into the outcome text, and a call that returns into "". The given call is
    // moved into the result, so it lives as long as the row.
    return [call = std::move(call)](FaultMatrix& t) { return errorOf([&] { call(t); }); };
}

FaultRow nonceRow(const char* name, const char* operation, bool inFuture,
                  std::function<void(FaultMatrix&)> call) {
    // The message is the same for both ways of failing, because the client must get the same text
    // whether the service throws or returns a failed future.
    const std::string message = std::string("fault: ") + operation;
    return {name,
            Phase::call,
            [operation, message, inFuture](FaultMatrix& t) {
                if (inFuture) {
                    t.nonces->failInFuture(operation, message);
                } else {
                    t.nonces->log.failOn(operation, message);
                }
            },
            [operation](FaultMatrix& t) {
                // Both kinds of failure are removed whichever was set, so the row needs no second
                // branch here.
                t.nonces->failInFuture(operation, "");
                t.nonces->log.clearFailure(operation);
            },
            throwing(std::move(call)),
            message,
            ConnectorState::Running,
            ""};
}

// The URL is dropped: these two helpers serve rows in which the thrown failure is what counts.
// This one reaches applyNonce, the next one generateNonce.
const auto getUrl = [](FaultMatrix& t) { t.connector->getUrl(std::string("/a")); };
const auto generateNonce = [](FaultMatrix& t) { t.connector->generateNonce(); };

// Takes the future by value, which gives the temporary returned by a profile call a name to pass
// on.
std::string profileWork(Future<void> done) {
    return outcomeOf(done);
}

// The states follow a pattern. A fault in a call leaves the connector Running. A fault in a start
// ends in Failed, except in deferred loading, the started notification and the debug information.
// In a stop, plug-ins and a container that will not unload still allow Stopped, while a failing
// server or a missing framework gives Failed.
const FaultRow faultRows[] = {
    // The micro-services container.
    {"ContainerCreation", Phase::start,
     [](FaultMatrix& t) { t.containers.failCreation("fault: container"); },
     [](FaultMatrix& t) { t.containers.failCreation(""); }, noCall, "fault: container",
     ConnectorState::Failed, "Services failed to start: "},
    containerRow("StartBundles", "startBundles", Phase::start, true, ConnectorState::Failed),
    // Deferred loading fails on its own work item: the start has already succeeded.
    containerRow("LoadAllServices", "loadAllServices", Phase::start, false,
                 ConnectorState::Running),
    // A container that cannot unload is kept; the stop still ends.
    containerRow("Unload", "unload", Phase::stop, false, ConnectorState::Stopped),

    // The HTTP server, each operation the connector calls.
    serverRow("ServerGetInterfaces", "getInterfaces", Phase::call,
              throwing([](FaultMatrix& t) { t.connector->getHostName(); }), true,
              ConnectorState::Running),
    serverRow(
        "ServerGetProfileMeansNotRunning", "getProfile", Phase::call,
        [](FaultMatrix& t) -> std::string {
            // The query turns the server's exception into false, so there is no text to catch. The
            // lambda returns the message that serverRow expects for getProfile when the answer is
            // false; an answer of true gives "running" and fails the row.
            return t.connector->isConnectionProfileRunning("loopbackHttps") ? "running"
                                                                            : "fault: getProfile";
        },
        true, ConnectorState::Running),
    serverRow("ServerGetProfilesAtStart", "getProfiles", Phase::start, noCall, true,
              ConnectorState::Failed),
    serverRow("ServerGetProfilesAtStop", "getProfiles", Phase::stop, noCall, true,
              ConnectorState::Failed),
    serverRow("ServerDestroyProfileAtStart", "destroyProfile", Phase::start, noCall, true,
              ConnectorState::Failed),
    serverRow("ServerDestroyProfileAtStop", "destroyProfile", Phase::stop, noCall, true,
              ConnectorState::Failed),
    serverRow("ServerCreateProfile", "createProfile", Phase::start, noCall, true,
              ConnectorState::Failed),
    serverRow("ServerStartProfile", "startProfile", Phase::start, noCall, true,
              ConnectorState::Failed),
    serverRow(
        "ServerCreateProfileForAStartedProfile", "createProfile", Phase::call,
        [](FaultMatrix& t) {
            // A failed profile start comes back in the future and not as an exception, so this
            // goes through profileWork and not through throwing.
            return profileWork(t.connector->startConnectionProfile("loopbackHttp"));
        },
        true, ConnectorState::Running),
    serverRow(
        "ServerDestroyProfileForAStoppedProfile", "destroyProfile", Phase::call,
        [](FaultMatrix& t) {
            return profileWork(t.connector->stopConnectionProfile("loopbackHttps"));
        },
        true, ConnectorState::Running),

    // The nonce service, by exception and by failed future.
    nonceRow("NonceGenerateThrows", "generateNonce", false, generateNonce),
    nonceRow("NonceGenerateFuture", "generateNonce", true, generateNonce),
    nonceRow("NonceApplyThrows", "applyNonce", false, getUrl),
    nonceRow("NonceApplyFuture", "applyNonce", true, getUrl),

    // The static content service.
    {"StaticContent", Phase::call,
     [](FaultMatrix& t) { t.staticContent->log.failOn("addStaticContent", "fault: static"); },
     [](FaultMatrix& t) { t.staticContent->log.clearFailure("addStaticContent"); },
     throwing([](FaultMatrix& t) { t.connector->addStaticContentOnPath("docs", u"/srv/docs"); }),
     "fault: static", ConnectorState::Running, ""},

    // Each plug-in operation of a start or stop; the starting ones fail the start.
    pluginRow("PreStartingThrows", "preConnectorStarting", false, Phase::start, true,
              ConnectorState::Failed),
    pluginRow("PreStartingFuture", "preConnectorStarting", true, Phase::start, true,
              ConnectorState::Failed),
    pluginRow("StartingThrows", "connectorStarting", false, Phase::start, true,
              ConnectorState::Failed),
    pluginRow("StartingFuture", "connectorStarting", true, Phase::start, true,
              ConnectorState::Failed),
    pluginRow("PostStartingThrows", "postConnectorStarting", false, Phase::start, true,
              ConnectorState::Failed),
    pluginRow("PostStartingFuture", "postConnectorStarting", true, Phase::start, true,
              ConnectorState::Failed),
    startedPluginRow("StartedThrows", false),
    startedPluginRow("StartedFuture", true),
    pluginRow("PreStoppingThrows", "preConnectorStopping", false, Phase::stop, false,
              ConnectorState::Stopped),
    pluginRow("PreStoppingFuture", "preConnectorStopping", true, Phase::stop, false,
              ConnectorState::Stopped),
    pluginRow("StoppingThrows", "connectorStopping", false, Phase::stop, false,
              ConnectorState::Stopped),
    pluginRow("StoppingFuture", "connectorStopping", true, Phase::stop, false,
              ConnectorState::Stopped),
    {"DebugInfoThrows", Phase::start,
     [](FaultMatrix& t) { t.plugin->failOn("getDebugInfo", "fault: debug", false); },
     [](FaultMatrix& t) { t.plugin->clearFailure("getDebugInfo"); }, noCall, "",
     ConnectorState::Running, pluginFailure},
    {"ConfigurationChangingThrows", Phase::call,
     [](FaultMatrix& t) {
         // The operation's name includes the changed property's key, and the clear function must
         // repeat it exactly.
         t.plugin->failOn("connectorConfigurationChanging contextRoot", "fault: changing", false);
     },
     [](FaultMatrix& t) { t.plugin->clearFailure("connectorConfigurationChanging contextRoot"); },
     [](FaultMatrix& t) {
         std::string outcome =
             errorOf([&] { t.connector->setConfig("contextRoot", std::u16string(u"/ctx")); });
         // Two things must hold: the setter does not throw, and the value is stored although the
         // plug-in failed. Either violation makes the outcome non-empty, while the row expects "".
         if (boost::get<std::u16string>(t.connector->getConfig("contextRoot")) != u"/ctx") {
             outcome += "not stored";
         }
         return outcome;
     },
     "", ConnectorState::Running, pluginFailure},

    // No framework at all.
    {"NoFrameworkAtStart", Phase::start,
     [](FaultMatrix&) { foundation::cppmicroservices::setFramework(nullptr); },
     [](FaultMatrix& t) { foundation::cppmicroservices::setFramework(t.framework); }, noCall,
     "Invalid CppMicroServices framework", ConnectorState::Failed, ""},
    // The stop cannot reach the server without a framework; a later shutdown completes it.
    {"NoFrameworkAtStop", Phase::stop,
     [](FaultMatrix&) { foundation::cppmicroservices::setFramework(nullptr); },
     [](FaultMatrix& t) { foundation::cppmicroservices::setFramework(t.framework); }, noCall,
     "Invalid CppMicroServices framework", ConnectorState::Failed, "Services failed to stop: "},
    {"NoFrameworkForACall", Phase::call,
     [](FaultMatrix&) { foundation::cppmicroservices::setFramework(nullptr); },
     [](FaultMatrix& t) { foundation::cppmicroservices::setFramework(t.framework); },
     throwing(generateNonce), "Invalid CppMicroServices framework", ConnectorState::Running, ""},
};

// Each fault in turn: the outcome it has, no waiter left pending, and once the fault is gone a
// shutdown and a new start bring the connector back to Running.
TEST_P(FaultMatrix, FaultHasItsOutcomeAndTheConnectorRecovers) {
    const FaultRow& row = GetParam();
    makeConnector();
    std::vector<Future<void>> waiters;
    // Taken before anything has started, so this waiter lives through the fault, the clearing and
    // the recovery.
    waiters.push_back(connector->waitForRunning());

    std::string outcome;
    switch (row.phase) {
        case Phase::start: {
            row.inject(*this);
            auto starting = connector->startAsync();
            // Asked for while the failing start may still be running. A start row thus ends with
            // three waiters to check, the other rows with two.
            waiters.push_back(connector->ensureServiceOnAsync());
            outcome = outcomeOf(starting);
            break;
        }
        case Phase::stop: {
            // The fault must meet a connector that is fully running. If the clean start fails, the
            // test ends here and the fault is not blamed for it.
            ASSERT_NO_FATAL_FAILURE(startCleanly());
            row.inject(*this);
            auto stopping = connector->shutdown();
            outcome = outcomeOf(stopping);
            break;
        }
        case Phase::call:
            ASSERT_NO_FATAL_FAILURE(startCleanly());
            row.inject(*this);
            outcome = row.call(*this);
            break;
    }
    // Some work runs as an item of its own after the start or stop has reported; deferred loading
    // is one. Flushing first lets its state changes and records arrive before they are checked.
    auto flushed = connector->flushWorkQueue();
    ASSERT_TRUE(settles(flushed));
    if (row.failure.empty()) {
        EXPECT_EQ(outcome, "");
    } else {
        EXPECT_TRUE(contains(outcome, row.failure)) << outcome;
    }
    EXPECT_EQ(connector->getState(), row.after);
    if (!row.record.empty()) {
        EXPECT_TRUE(anyRecordContains(row.record)) << row.record;
    }
    // Registered after the fault: resolved by the next start, never lost.
    waiters.push_back(connector->waitForRunning());

    // Has to come before the recovery, which uses the same services and, in the rows without a
    // framework, needs the framework put back.
    row.clear(*this);
    ASSERT_NO_FATAL_FAILURE(expectShutdownThenRunning(*connector));
    for (auto& waiter : waiters) {
        // A waiter may have succeeded or failed with the fault's text; the one thing ruled out is
        // that it was forgotten.
        EXPECT_NE(outcomeOf(waiter), "pending");
    }
    // Running alone would not show that the services are usable again, so this asks for a URL,
    // which needs the nonce service.
    EXPECT_TRUE(contains(connector->getUrl(std::string("/a")), "nonce=n1"));
    auto last = connector->shutdown();
    EXPECT_EQ(outcomeOf(last), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(faultRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The two plug-in operations that only the factory calls, failing together: construction and
// the shutdown at the end of the process go on, and the connector stops and starts again.
class FactoryFaults : public ReliabilityFixture {};

TEST_F(FactoryFaults, LifecyclesThatThrowStopNothing) {
    // Set before the factory is built, since its constructor makes the first of these two calls.
    plugin->failOn("connectorInitializing", "fault: initializing", false);
    plugin->failOn("connectorTerminating", "fault: terminating", false);
    auto impl = makeConnector();
    auto registration = context.RegisterService<ConnectorApi>(impl);
    auto factory = std::make_unique<detail::ConnectorFactoryImpl>();
    // The factory must hand out the very connector the fixture holds, as the start and the state
    // checks below go through the fixture's pointer.
    ASSERT_EQ(factory->getConnector(), impl);
    ASSERT_NO_FATAL_FAILURE(startCleanly());

    // shutdownOrLeak takes milliseconds as a 32-bit count, so the fixture's bound is converted
    // explicitly.
    factory->shutdownOrLeak(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(settleBound).count()));
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    EXPECT_FALSE(logs.contains("Connector did not shutdown successfully, leaking it!"));
    EXPECT_TRUE(logs.contains(std::string(pluginFailure) +
                              "connector::test::RecordingPlugin, fault: initializing"));

    plugin->clearFailure("connectorInitializing");
    plugin->clearFailure("connectorTerminating");
    // getConnector would keep throwing after the shutdown without this. The service was never
    // withdrawn, so the lookup finds the same connector again and it is started a second time.
    factory->clearShutdown();
    ASSERT_EQ(factory->getConnector(), impl);
    ASSERT_NO_FATAL_FAILURE(startCleanly());
    factory->shutdownOrLeak(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(settleBound).count()));
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    // The factory goes while the service it obtained the connector from is still registered.
    factory.reset();
    registration.Unregister();
}

}  // namespace
}  // namespace connector::test
