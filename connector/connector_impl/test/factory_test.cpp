/*
 * Tests how the connector factory obtains, shares and gives up the connector service. The factory
 * fetches the connector on demand, startShutdown begins the stop and bars further use, and
 * shutdownOrLeak waits for the stop up to a limit in milliseconds. If the stop is late or fails,
 * the factory must keep the connector alive for good rather than destroy it while work may still
 * run. The tests watch this through a weak pointer taken at registration, so they can tell release
 * from leak once the registration and the factory have let go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Constants.h>

#include "ConnectorFactoryImpl.hpp"
#include "support/ConnectorFixture.hpp"

namespace connector::test {
namespace {

// Compared as a whole message, so its presence or absence is how the tests tell a leak from a
// clean stop.
constexpr const char* leakRecord = "Connector did not shutdown successfully, leaking it!";

// A factory over a real connector registered as the connector service, as the component
// runtime would offer it.
class Factory : public ConnectorFixture {
  protected:
    // The plug-in is registered before a test builds the factory, because construction already
    // notifies plug-ins.
    void SetUp() override {
        ConnectorFixture::SetUp();
        // The default profile is secure; its certificate goes where test runs keep their files.
        environment.set("QX_UNITTEST_LOG_DIR", ::testing::TempDir());
        server = std::make_shared<FakeHttpServer>();
        registerService<http::HttpServer>(server);
        plugin = addPlugin("p");
    }

    // The factory goes first, while the log capture and the framework of the base fixture are
    // still there: its destructor may yet have a connector to leak and a record to write.
    void TearDown() override {
        factory.reset();
        connector.reset();
        ConnectorFixture::TearDown();
    }

    // Registers a connector service; the fixture keeps no reference of its own.
    std::weak_ptr<ConnectorImpl> registerConnector() {
        auto impl = std::make_shared<ConnectorImpl>();
        registration = context.RegisterService<ConnectorApi>(impl);
        return impl;
    }

    // Withdraws the connector service and drops the registration's hold on it.
    void unregisterConnector() {
        registration.Unregister();
        registration = {};
    }

    // The returned pointer is a temporary, so after this call the test holds no strong reference
    // that would hide a release.
    void startThroughFactory() {
        auto started = factory->getConnector()->startAsync();
        ASSERT_EQ(failureOf(started), "");
    }

    // Counts whole messages in the lifecycle channel; a message that merely contains the text is
    // not counted.
    std::size_t count(const std::string& message) const {
        const auto all = logs.messages("connector::lifecycle");
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    std::shared_ptr<FakeHttpServer> server;
    std::shared_ptr<RecordingPlugin> plugin;
    cppmicroservices::ServiceRegistration<ConnectorApi> registration;
    std::unique_ptr<detail::ConnectorFactoryImpl> factory;
};

TEST_F(Factory, ConstructionNotifiesPluginsOfInitializing) {
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    EXPECT_EQ(plugin->calls(), std::vector<std::string>{"connectorInitializing"});
}

// An exception from a plug-in must stay inside the constructor, or a single plug-in could keep the
// factory from existing at all.
TEST_F(Factory, ConstructionSurvivesAPluginThatThrows) {
    plugin->failOn("connectorInitializing", "not today", false);
    EXPECT_NO_THROW(factory = std::make_unique<detail::ConnectorFactoryImpl>());
}

TEST_F(Factory, HandsOutOneConnectorUntilShutdownStarts) {
    registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    auto first = factory->getConnector();
    EXPECT_EQ(factory->getConnector(), first);
    // Two calls but one record: the second call returned the connector already held instead of
    // fetching it again.
    EXPECT_EQ(count("Constructing Connector"), 1u);

    // The service is still registered at this point, so the refusal below comes from the factory's
    // own state and not from a failed lookup.
    factory->startShutdown();
    try {
        factory->getConnector();
        FAIL() << "getConnector after startShutdown must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connector has been shutdown and can no longer be used.");
    }
}

// Construction succeeds without a connector service; the lookup, and with it the failure, happens
// at getConnector. The exception and the single error record carry the same text.
TEST_F(Factory, MissingConnectorServiceIsReported) {
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    try {
        factory->getConnector();
        FAIL() << "expected a failure without a connector service";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connector is not in registry.");
    }
    EXPECT_EQ(logs.messages("connector::lifecycle", 512),
              std::vector<std::string>{"Connector is not in registry."});
}

// The second call leaves its own "called by" record, which helps to see who asked, but it must not
// notify plug-ins of the termination again.
TEST_F(Factory, SecondStartShutdownOnlyRecordsItsCaller) {
    registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    factory->getConnector();
    factory->startShutdown();
    factory->startShutdown();

    const auto progress = logs.messages("connector::lifecycle", 8);
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const std::string& m) {
                                // rfind with position 0 can match only at the start, which makes
                                // this a prefix test.
                                return m.rfind("Shutdown starting, called by: ", 0) == 0;
                            }),
              2);
    const auto calls = plugin->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorTerminating"), 1);
    // Waits for the stop begun above, so that it does not run on into the teardown.
    factory->shutdownOrLeak(30000);
}

TEST_F(Factory, CleanStopReleasesTheConnector) {
    auto weak = registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    startThroughFactory();

    // Without a prior startShutdown, shutdownOrLeak starts the shutdown itself.
    factory->shutdownOrLeak(30000);
    EXPECT_FALSE(logs.contains(leakRecord));
    EXPECT_FALSE(logs.containsPrefix("Error while shutting down Connector: "));
    const auto calls = plugin->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorStopping"), 1);

    // The registration is an owner as well, so it has to go before an expired weak pointer can say
    // anything about the factory.
    unregisterConnector();
    EXPECT_TRUE(weak.expired()) << "the factory must no longer keep a cleanly stopped connector";
}

TEST_F(Factory, ConnectorThatDoesNotStopWithinTheMillisecondsGivenIsLeaked) {
    // The stop is held until the call has given up. 200 read as seconds would outlast the
    // test's time limit.
    for (const std::uint32_t timeoutMs : {0u, 200u}) {
        SCOPED_TRACE(timeoutMs);
        // Needed for the second pass: the leak record of the first would otherwise satisfy the
        // check whatever the factory did.
        logs.clear();
        auto weak = registerConnector();
        factory = std::make_unique<detail::ConnectorFactoryImpl>();
        startThroughFactory();
        // Local to the pass while the plug-in outlives it, so the gate must be taken off again
        // before this object ends.
        HeldLifecycle stopping;
        plugin->gate("connectorStopping", &stopping);

        // Returns although the stop is held, so the stop runs on another thread. Waiting until it
        // has reached the gate makes sure that shutdownOrLeak meets a stop under way, not one
        // still to begin.
        factory->startShutdown();
        stopping.waitReached();
        factory->shutdownOrLeak(timeoutMs);
        EXPECT_TRUE(logs.contains(leakRecord));

        // Registration and factory both let go first. If the lock below still succeeds, what keeps
        // the connector alive is the deliberate leak.
        unregisterConnector();
        factory.reset();
        auto leaked = weak.lock();
        ASSERT_TRUE(leaked) << "a leaked connector must never be destroyed";

        // Let its stop work finish so that nothing runs once the framework goes.
        stopping.release();
        plugin->gate("connectorStopping", nullptr);
        auto flushed = leaked->flushWorkQueue();
        EXPECT_EQ(failureOf(flushed), "");
    }
}

TEST_F(Factory, FailedStopIsReportedAndLeaksTheConnector) {
    auto weak = registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    startThroughFactory();
    // Set only after the start, because activation also drops a profile before creating one and
    // would fail on this.
    server->log.failOn("destroyProfile", "server gone");

    // The limit is generous, so the leak here comes from the failure and not from time running
    // out: a stop that fails counts as not stopped.
    factory->shutdownOrLeak(30000);
    EXPECT_TRUE(logs.containsPrefix("Error while shutting down Connector: "));
    EXPECT_TRUE(logs.contains(leakRecord));
    unregisterConnector();
    factory.reset();
    EXPECT_FALSE(weak.expired());
}

TEST_F(Factory, PluginGoneDuringTerminatingStillLetsTheConnectorShutDown) {
    registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    startThroughFactory();
    // A plug-in bundle stopping while the others hear of the termination.
    cppmicroservices::ServiceRegistration<lifecycle::ExtendedLifecyclePlugin> gone;
    // The hook refers to a registration that is still empty and is filled further down; the check
    // inside makes a further call after the withdrawal do nothing.
    auto withdrawing = std::make_shared<HookedPlugin>("withdrawing", [&] {
        if (gone) {
            gone.Unregister();
        }
    });
    // Ranked 2 against 1 for the plug-in below, so that by service ranking this one comes first
    // and its hook takes the other away before that one has had its turn.
    context.RegisterService<lifecycle::ExtendedLifecyclePlugin>(
        withdrawing, {{cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(2)}});
    gone = context.RegisterService<lifecycle::ExtendedLifecyclePlugin>(
        std::make_shared<RecordingPlugin>("gone"),
        {{cppmicroservices::Constants::SERVICE_RANKING, cppmicroservices::Any(1)}});

    factory->shutdownOrLeak(30000);
    EXPECT_FALSE(logs.contains(leakRecord));
    EXPECT_FALSE(logs.containsPrefix("Exception while shutdownOrLeak: "));
    const auto calls = plugin->calls();
    // The ordinary plug-in must still hear of the termination and of the stop, once each, despite
    // the one that vanished in between.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorTerminating"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorStopping"), 1);
}

// A plug-in that holds the termination open until the test lets it go.
struct HeldTermination {
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<HookedPlugin> plugin = std::make_shared<HookedPlugin>("holding", [this] {
        reached.set_value();
        released.wait();
    });
};

// A started connector whose startShutdown, on a thread of its own, is held in the termination.
class HeldShutdown : public Factory {
  protected:
    // The holding plug-in is registered after the start and before the shutdown thread begins. The
    // final wait returns once that thread is inside the hook, so each test begins with
    // startShutdown halfway through.
    void SetUp() override {
        Factory::SetUp();
        weak = registerConnector();
        factory = std::make_unique<detail::ConnectorFactoryImpl>();
        startThroughFactory();
        registerService<lifecycle::ExtendedLifecyclePlugin>(held.plugin);
        shutdown = std::async(std::launch::async, [this] { factory->startShutdown(); });
        held.reached.get_future().wait();
    }
    void TearDown() override {
        // False once a test has called release(), since get() empties the future. If a test ended
        // early, the thread is let go here; otherwise the factory would be reset while
        // startShutdown is still using it.
        if (shutdown.valid()) {
            release();
        }
        Factory::TearDown();
    }
    // May be called once per test: the promise accepts one value and the future one get(). On
    // return startShutdown has ended, and an exception from it would surface here.
    void release() {
        held.release.set_value();
        shutdown.get();
    }

    std::weak_ptr<ConnectorImpl> weak;
    HeldTermination held;
    std::future<void> shutdown;
};

TEST_F(HeldShutdown, ShutdownOrLeakMeanwhileNeverKeepsTheConnectorFromItsShutdown) {
    // Nothing to wait for yet, so the connector is leaked at once...
    factory->shutdownOrLeak(0);
    EXPECT_TRUE(logs.contains(leakRecord));
    release();

    // ...and still shut down by the startShutdown that took it.
    auto leaked = weak.lock();
    ASSERT_TRUE(leaked);
    // The stop is queued work, so the queue is flushed before the state is read; otherwise Stopped
    // might be checked too early.
    auto flushed = leaked->flushWorkQueue();
    EXPECT_EQ(failureOf(flushed), "");
    EXPECT_EQ(leaked->getState(), ConnectorState::Stopped);
    const auto calls = plugin->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorStopping"), 1);
}

TEST_F(HeldShutdown, ShutdownOrLeakOfAnotherThreadWaitsForIt) {
    // The release below may come before or after this thread enters shutdownOrLeak. Both orders
    // must end in a clean stop, so the test does not force one.
    auto joined = std::async(std::launch::async, [this] { factory->shutdownOrLeak(30000); });
    release();
    joined.get();

    EXPECT_FALSE(logs.contains(leakRecord));
    unregisterConnector();
    EXPECT_TRUE(weak.expired()) << "a connector that stopped in time is released";
}

// No shutdown was asked for, yet the destructor must not destroy the connector: it reports the
// leak and keeps it alive even after the registration has ended.
TEST_F(Factory, DestroyingTheFactoryLeaksAConnectorItStillHolds) {
    auto weak = registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    factory->getConnector();
    factory.reset();
    EXPECT_TRUE(logs.contains(leakRecord));
    unregisterConnector();
    EXPECT_FALSE(weak.expired());
}

TEST_F(Factory, ClearShutdownLetsANewConnectorBeFetched) {
    registerConnector();
    factory = std::make_unique<detail::ConnectorFactoryImpl>();
    startThroughFactory();
    factory->shutdownOrLeak(30000);
    ASSERT_FALSE(logs.contains(leakRecord));
    unregisterConnector();

    registerConnector();
    // Lifts the bar that the shutdown set; without it the getConnector below would throw, as it
    // does after startShutdown in the test above.
    factory->clearShutdown();
    // Removes the "Constructing Connector" record of the first connector, so the check below can
    // be met only by a new fetch.
    logs.clear();
    auto next = factory->getConnector();
    EXPECT_TRUE(next);
    EXPECT_TRUE(logs.contains("Constructing Connector"));
    // This connector was fetched but not started, and shutting it down must still count as a clean
    // stop.
    factory->shutdownOrLeak(30000);
    EXPECT_FALSE(logs.contains(leakRecord));
}

}  // namespace
}  // namespace connector::test
