#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/diagnostic_logger.hpp"
#include "support/ConnectorFixture.hpp"

namespace connector::test {
namespace {

using namespace std::chrono_literals;

class StateMachine : public ConnectorFixture {};

TEST_F(StateMachine, StartsToRunningAndRefusesASecondStart) {
    HeldLifecycle starting;
    addPlugin("p")->gate("connectorStarting", &starting);
    makeConnector();

    auto first = connector->startAsync();
    EXPECT_EQ(connector->getState(), ConnectorState::Starting);
    auto second = connector->startAsync();
    EXPECT_EQ(failureOf(second), "Can't start, Connector is not stopped.");

    starting.release();
    EXPECT_EQ(failureOf(first), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    EXPECT_TRUE(connector->isRunning());
    EXPECT_TRUE(logs.contains("Services running"));
}

TEST_F(StateMachine, EnsureServiceOnJoinsARunningStartAndReturnsAtOnceWhenRunning) {
    HeldLifecycle starting;
    auto plugin = addPlugin("p");
    plugin->gate("preConnectorStarting", &starting);
    makeConnector();

    auto started = connector->startAsync();
    starting.waitReached();
    auto joined = std::async(std::launch::async, [&] { connector->ensureServiceOn(); });
    auto joinedAsync = connector->ensureServiceOnAsync();
    starting.release();
    joined.get();
    EXPECT_EQ(failureOf(joinedAsync), "");
    EXPECT_EQ(failureOf(started), "");

    connector->ensureServiceOn();
    auto ready = connector->ensureServiceOnAsync();
    EXPECT_TRUE(ready.waitFor(0ms));
    connector->flushWorkQueue().get();
    const auto calls = plugin->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "preConnectorStarting"), 1);
}

TEST_F(StateMachine, EnsureServiceOnWhileStartingJoinsThatStartAndQueuesNoOther) {
    HeldLifecycle starting;
    auto plugin = addPlugin("p");
    plugin->gate("preConnectorStarting", &starting);
    makeConnector();
    // The observer runs under the connector's lock, which also orders the reads below.
    std::vector<std::pair<ConnectorState, ConnectorState>> changes;
    connector->setStateObserver(
        [&changes](ConnectorState from, ConnectorState to) { changes.emplace_back(from, to); });
    // A zero time-out lets the blocking form join and return on this thread at once.
    connector->setEnsureServiceOnTimeout(0ms);

    auto started = connector->startAsync();
    starting.waitReached();
    EXPECT_THROW(connector->ensureServiceOn(), std::runtime_error);
    auto joined = connector->ensureServiceOnAsync();
    EXPECT_FALSE(joined.waitFor(0ms));
    starting.release();
    EXPECT_EQ(failureOf(started), "");
    EXPECT_EQ(failureOf(joined), "");
    connector->flushWorkQueue().get();

    const std::vector<std::pair<ConnectorState, ConnectorState>> once = {
        {ConnectorState::Stopped, ConnectorState::Starting},
        {ConnectorState::Starting, ConnectorState::Running}};
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
    EXPECT_EQ(changes, once);
    const auto all = logs.messages("connector::lifecycle");
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const std::string& m) { return m.rfind("doStart called by: ", 0) == 0; }),
        1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Services running"), 1);
    const auto calls = plugin->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "preConnectorStarting"), 1);
    connector->setStateObserver(nullptr);  // `changes` goes before the fixture's shutdown
}

TEST_F(StateMachine, FailedStartIsReportedToEveryStartOperationUntilShutdown) {
    environment.set("QX_CONNECTOR_FORCE_STARTUP_ERROR", "true");
    makeConnector();

    auto failed = connector->startAsync();
    const std::string text = failureOf(failed);
    EXPECT_NE(text.find("Forced Connector startup error"), std::string::npos) << text;
    EXPECT_EQ(connector->getState(), ConnectorState::Failed);
    EXPECT_TRUE(logs.containsPrefix("Services failed to start: "));

    auto again = connector->startAsync();
    // A Failed connector hands the same text to startAsync() and to both forms of ensureServiceOn
    // instead of trying again. shutdown() is what takes it out of that state.
    EXPECT_EQ(failureOf(again), text);
    auto ensured = connector->ensureServiceOnAsync();
    EXPECT_EQ(failureOf(ensured), text);
    // EXPECT_THROW checks the type alone, so the inner handler compares the message and then
    // rethrows. Without the rethrow the macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                connector->ensureServiceOn();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), text);
                throw;
            }
        },
        std::runtime_error);

    // Has to change before the restart, because the text true would make the second start fail as
    // well.
    environment.set("QX_CONNECTOR_FORCE_STARTUP_ERROR", "false");
    auto stopped = connector->shutdown();
    EXPECT_EQ(failureOf(stopped), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    auto restarted = connector->startAsync();
    EXPECT_EQ(failureOf(restarted), "");
}

TEST_F(StateMachine, ForcedStartupErrorNeedsExactlyTrue) {
    // Near misses of the text true. Each pass builds a new connector and stops it before the next
    // one replaces it.
    for (const char* value : {"TRUE", "true ", "1"}) {
        CleanEnvironment env;
        env.set("QX_CONNECTOR_FORCE_STARTUP_ERROR", value);
        makeConnector();
        auto started = connector->startAsync();
        EXPECT_EQ(failureOf(started), "") << value;
        auto stopped = connector->shutdown();
        EXPECT_EQ(failureOf(stopped), "") << value;
    }
}

TEST_F(StateMachine, WaitForRunningStartsNothingAndCompletesWithTheNextStart) {
    makeConnector();
    auto waiting = connector->waitForRunning();
    // Had waitForRunning() queued a start, the flush would have let it run, and the state would no
    // longer be Stopped.
    connector->flushWorkQueue().get();
    EXPECT_FALSE(waiting.waitFor(0ms));
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);

    auto started = connector->startAsync();
    EXPECT_EQ(failureOf(started), "");
    EXPECT_EQ(failureOf(waiting), "");
    auto running = connector->waitForRunning();
    EXPECT_TRUE(running.waitFor(0ms));
}

TEST_F(StateMachine, ShutdownWhileStoppedQueuesNothing) {
    makeConnector();
    auto stopped = connector->shutdown();
    // With nothing to stop, the future is complete when it is returned. The flush and the absent
    // log record then show that no stop work ran.
    EXPECT_TRUE(stopped.waitFor(0ms));
    EXPECT_EQ(failureOf(stopped), "");
    connector->flushWorkQueue().get();
    EXPECT_FALSE(logs.contains("Services stopped"));
}

TEST_F(StateMachine, TwoShutdownsWhileRunningBothSucceed) {
    HeldLifecycle stopping;
    auto plugin = addPlugin("p");
    plugin->gate("preConnectorStopping", &stopping);
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    // The first stop is held open, so the second shutdown finds the connector still Stopping.
    auto first = connector->shutdown();
    stopping.waitReached();
    auto second = connector->shutdown();
    stopping.release();
    plugin->gate("preConnectorStopping", nullptr);
    EXPECT_EQ(failureOf(first), "");
    EXPECT_EQ(failureOf(second), "");
    const auto all = logs.messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Services stopped"), 2);
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
}

TEST_F(StateMachine, StartWhileStoppingIsRefusedByStartAsyncButNotByEnsureServiceOn) {
    HeldLifecycle stopping;
    auto plugin = addPlugin("p");
    plugin->gate("preConnectorStopping", &stopping);
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");

    auto stopped = connector->shutdown();
    stopping.waitReached();
    auto refused = connector->startAsync();
    EXPECT_EQ(failureOf(refused), "Can't start, Connector is not stopped.");
    auto restarted = connector->ensureServiceOnAsync();
    EXPECT_EQ(connector->getState(), ConnectorState::Starting);
    stopping.release();
    plugin->gate("preConnectorStopping", nullptr);

    // The stop work finds the new start pending and refuses to finish.
    EXPECT_EQ(failureOf(stopped), "Services started before it fully stopped.");
    EXPECT_TRUE(logs.contains("Services started while stopping: 1"));
    EXPECT_EQ(failureOf(restarted), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
}

TEST_F(StateMachine, FlushCompletesAfterTheStartWorkButBeforeWhatItQueued) {
    HeldLifecycle started;
    struct GatedStarted : lifecycle::LifecyclePlugin {
        HeldLifecycle* gate;
        explicit GatedStarted(HeldLifecycle* g) : gate(g) {}
        Future<void> connectorStarted() override { return gate->enter(); }
    };
    registerService<lifecycle::LifecyclePlugin>(std::make_shared<GatedStarted>(&started));
    // Holds the start work, so that the flush is queued behind it whichever thread runs first.
    HeldLifecycle working;
    addPlugin("p")->gate("preConnectorStarting", &working);
    makeConnector();

    auto starting = connector->startAsync();
    working.waitReached();
    auto flushed = connector->flushWorkQueue();
    working.release();
    flushed.get();
    EXPECT_TRUE(logs.contains("Services running"));
    EXPECT_FALSE(starting.waitFor(0ms));

    started.waitReached();
    started.release();
    EXPECT_EQ(failureOf(starting), "");
    connector->flushWorkQueue().get();
}

TEST_F(StateMachine, DestroyingTheConnectorBreaksPendingWaiters) {
    makeConnector();
    auto waiting = connector->waitForRunning();
    // The waiter's promise goes with the connector, so its future fails instead of staying pending
    // for good.
    connector.reset();
    EXPECT_EQ(failureOf(waiting), "Promise destroyed before it provided a value.");
}

TEST_F(StateMachine, EnsureServiceOnGivesUpAfterItsTimeoutAndTheStartGoesOn) {
    HeldLifecycle starting;
    addPlugin("p")->gate("preConnectorStarting", &starting);
    makeConnector();
    connector->setEnsureServiceOnTimeout(1ms);

    try {
        connector->ensureServiceOn();
        FAIL() << "expected a time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Connector did not start in 10 minutes -- possible startup deadlock or other "
                     "issue blocking startup.");
    }
    starting.release();
    auto running = connector->waitForRunning();
    EXPECT_EQ(failureOf(running), "");
    EXPECT_EQ(connector->getState(), ConnectorState::Running);
}

TEST_F(StateMachine, OperationsThatQueueWorkNeedASharedOwner) {
    // An object on the stack has no shared_ptr owner, so getting a shared reference to itself for
    // queued work throws std::bad_weak_ptr. startAsync() throws without leaving Stopped.
    // shutdown() then finds nothing to stop, queues no work and succeeds without an owner.
    ConnectorImpl unowned;
    EXPECT_THROW(unowned.startAsync(), std::bad_weak_ptr);
    EXPECT_EQ(unowned.getState(), ConnectorState::Stopped);
    EXPECT_THROW(unowned.startConnectionProfile("loopbackHttp"), std::bad_weak_ptr);
    EXPECT_THROW(unowned.stopConnectionProfile("loopbackHttp"), std::bad_weak_ptr);
    auto stopped = unowned.shutdown();
    EXPECT_EQ(failureOf(stopped), "");
}

TEST_F(StateMachine, StartAndStopAreTracedWithTheirSignatures) {
    // Adds two bits to the channel's mask for this one start. The bit 0x20 is 32, the value by
    // which the entries are picked below. The mask goes back to 0x31C afterwards, because it is
    // set for the channel and not for this connector.
    foundation::log::setChannelMask("connector::lifecycle", 0x31C | 0x20 | 0x40);
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    foundation::log::setChannelMask("connector::lifecycle", 0x31C);

    const auto entries = logs.messages("connector::lifecycle", 32);
    auto has = [&](const std::string& part) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& m) { return m.find(part) != std::string::npos; });
    };
    // Compilers spell return types differently; the qualified names are common to all.
    EXPECT_TRUE(has("connector::ConnectorImpl::startAsync()"));
    EXPECT_TRUE(has("void connector::ConnectorImpl::startServicesWork()"));
    EXPECT_TRUE(logs.containsPrefix("doStart called by: "));
}

}  // namespace
}  // namespace connector::test
