#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/Constants.h>

#include "connector/testing/ErrorText.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "lifecycle/LifecycleDispatch.hpp"
#include "lifecycle/Lifecycles.hpp"
#include "lifecycle/PluginsInUse.hpp"
#include "lifecycle/StartTriggers.hpp"
#include "support/FakePlugins.hpp"

namespace connector::test {
namespace {

namespace dispatch = lifecycle::dispatch;
using cppmicroservices::Any;
using cppmicroservices::AnyMap;
using cppmicroservices::ServiceProperties;
using lifecycle::ExtendedLifecyclePlugin;

// The dispatch names a plug-in by its C++ type, in its records and in its filter, so this must
// equal the full name of RecordingPlugin, namespaces included.
const std::string pluginType = "connector::test::RecordingPlugin";

class Dispatch : public testing::FrameworkTest {
  protected:
    // The dispatch functions take no context and look the framework up process-wide, so the test's
    // framework has to be the one registered there.
    Dispatch() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}

    void TearDown() override {
        // Plug-ins the dispatch keeps in use belong to this test's framework.
        lifecycle::releasePluginsInUse();
        FrameworkTest::TearDown();
    }

    // Registered in calling order: a higher ranking comes first.
    std::shared_ptr<RecordingPlugin> add(const std::string& name, int ranking,
                                         ServiceProperties properties = {}) {
        // The plug-in also writes to the shared `events`, which shows the order across plug-ins;
        // its own calls() shows only what it received itself.
        auto plugin = std::make_shared<RecordingPlugin>(name, &events);
        // Replaces any ranking in the properties passed in, so `ranking` alone decides the place
        // in the calling order.
        properties[cppmicroservices::Constants::SERVICE_RANKING] = Any(ranking);
        // Records about a skipped plug-in use this name, not the type.
        properties["service.name"] = Any(name);
        // The registration object is dropped, which does not unregister the service: it stays
        // until the framework goes.
        context.RegisterService<ExtendedLifecyclePlugin>(plugin, properties);
        return plugin;
    }

    static ServiceProperties triggers(const std::vector<Any>& lifecycles) {
        AnyMap startTriggers(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        startTriggers["lifecycles"] = Any(lifecycles);
        AnyMap embedded(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        embedded["startTriggers"] = Any(startTriggers);
        AnyMap qx(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
        qx["embeddedConnector"] = Any(embedded);
        return ServiceProperties{{"qx", Any(qx)}};
    }

    testing::LogCapture logs;
    // The plug-ins hold a pointer to this log, so none may be called once the fixture is gone.
    EventLog events;
};

// Checks one lifecycle of each kind: both report the count of 0, but the asynchronous one words
// its record differently.
TEST_F(Dispatch, NoPluginCallsNothingAndReportsZero) {
    dispatch::connectorInitializing();
    dispatch::connectorStarting();
    EXPECT_TRUE(logs.contains("Starting to call lifecycle connectorInitializing for 0 plugins "));
    EXPECT_TRUE(logs.contains("Done calling connectorInitializing lifecycles"));
    EXPECT_TRUE(logs.contains("Starting to call async lifecycle connectorStarting for 0 plugins "));
}

TEST_F(Dispatch, SynchronousLifecycleCallsEveryPluginInOrderDespiteFailures) {
    auto first = add("first", 2);
    auto second = add("second", 1);
    // The last argument chooses how the failure shows: false makes the call itself throw, true
    // makes the future it returns fail.
    first->failOn("connectorConfigurationChanging port", "no", false);
    dispatch::connectorConfigurationChanging("port");

    // The second plug-in is reached although the first one threw, and the argument "port" is
    // passed on to both.
    EXPECT_EQ(events.events(),
              (std::vector<std::string>{"first connectorConfigurationChanging port",
                                        "second connectorConfigurationChanging port"}));
    EXPECT_TRUE(logs.contains("Exception in lifecycle plugin: " + pluginType + ", no"));
    EXPECT_TRUE(logs.contains("Calling lifecycle plugin: " + pluginType));
}

// One combination of failures for two plug-ins, of which the first has the higher ranking and is
// called first.
struct AsyncCase {
    const char* name;
    bool firstThrows;  // the call itself throws
    // The call returns normally and the failure shows only when its future is waited for.
    bool firstFutureFails;
    bool secondFutureFails;
    const char* expected;  // what the starting lifecycle throws ("" for nothing)
};

// Test names carry the row's name rather than its bytes.
void PrintTo(const AsyncCase& row, std::ostream* out) {
    *out << row.name;
}

class AsyncFailures : public Dispatch, public ::testing::WithParamInterface<AsyncCase> {};

TEST_P(AsyncFailures, StartingLifecycleRethrowsTheLastFailureAfterWaitingForAll) {
    const auto& c = GetParam();
    auto first = add("first", 2);
    auto second = add("second", 1);
    if (c.firstThrows) {
        first->failOn("connectorStarting", "first threw", false);
    }
    if (c.firstFutureFails) {
        first->failOn("connectorStarting", "first failed", true);
    }
    if (c.secondFutureFails) {
        second->failOn("connectorStarting", "second failed", true);
    }
    // errorOf gives the message of what was thrown, or "" for nothing. Failures of calls are met
    // before those of futures, and the later one replaces the earlier: with "callThenFuture",
    // "first threw" gives way to "second failed", while with "callOnly" it remains and is thrown
    // at the end.
    EXPECT_EQ(testing::errorOf([] { dispatch::connectorStarting(); }), c.expected);
    // Exactly one call, whatever the first plug-in did: its failure neither stops the round nor
    // repeats it.
    EXPECT_EQ(second->calls(), std::vector<std::string>{"connectorStarting"});

    // The same failures never leave a stopping lifecycle.
    if (c.firstThrows) {
        first->failOn("connectorStopping", "first threw", false);
    }
    if (c.secondFutureFails) {
        second->failOn("connectorStopping", "second failed", true);
    }
    EXPECT_NO_THROW(dispatch::connectorStopping());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncFailures,
    ::testing::Values(AsyncCase{"none", false, false, false, ""},
                      AsyncCase{"firstFuture", false, true, false, "first failed"},
                      AsyncCase{"secondFuture", false, false, true, "second failed"},
                      AsyncCase{"bothFutures", false, true, true, "second failed"},
                      AsyncCase{"callThenFuture", true, false, true, "second failed"},
                      AsyncCase{"callOnly", true, false, false, "first threw"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Dispatch, AsyncLifecycleCallsEveryPluginBeforeWaitingForAny) {
    HeldLifecycle gates[3];
    for (int i = 0; i < 3; ++i) {
        add("p" + std::to_string(i), 3 - i)->gate("preConnectorStarting", &gates[i]);
    }
    auto done = std::async(std::launch::async, [] { dispatch::preConnectorStarting(); });
    // Each gate is reached only if the dispatch did not wait for the previous plug-in.
    for (auto& gate : gates) {
        gate.waitReached();
    }
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (auto& gate : gates) {
        gate.release();
    }
    done.get();
    EXPECT_TRUE(logs.contains("Waiting for lifecycle plugin: " + pluginType));
}

TEST_F(Dispatch, TerminatingWritesNoRecordsEvenWhenAPluginThrows) {
    auto plugin = add("p", 0);
    plugin->failOn("connectorTerminating", "bad", false);
    dispatch::connectorTerminating();
    // The call is still made and its exception does not come out of the dispatch; only the records
    // are left out.
    EXPECT_EQ(plugin->calls(), std::vector<std::string>{"connectorTerminating"});
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(Dispatch, UnknownExceptionsAreNamedAsSuch) {
    struct Odd : RecordingPlugin {
        Odd() : RecordingPlugin("odd") {}
        // An int is not derived from std::exception, so there is no message to log and only a
        // catch-all handler takes it.
        void connectorInitializing() override { throw 42; }
    };
    context.RegisterService<ExtendedLifecyclePlugin>(std::make_shared<Odd>());
    dispatch::connectorInitializing();
    // Compares just the beginning, because the printed name of a type local to a function differs
    // between compilers.
    EXPECT_TRUE(logs.containsPrefix("Unknown exception in lifecycle plugin: "));
}

TEST_F(Dispatch, DebugInfoCollectsNonEmptyAnswersEachWithALineFeed) {
    // Rankings 3, 2, 1 fix the order a, b, c. The empty answer of "a" adds no line of its own, so
    // the result starts with "two".
    add("a", 3)->debugInfo = "";
    add("b", 2)->debugInfo = "two";
    add("c", 1)->debugInfo = "three";
    EXPECT_EQ(dispatch::getDebugInfo(), "two\nthree\n");
}

TEST_F(Dispatch, FilterCallsOnlyThePluginOfThatTypeName) {
    // Derives from RecordingPlugin but has a type name of its own: the filter must go by the type
    // of the object, not by a base class.
    struct Other : RecordingPlugin {
        Other() : RecordingPlugin("other") {}
    };
    auto recording = add("r", 1);
    auto other = std::make_shared<Other>();
    context.RegisterService<ExtendedLifecyclePlugin>(other);
    dispatch::connectorInitializing(pluginType);
    EXPECT_EQ(recording->calls().size(), 1u);
    EXPECT_TRUE(other->calls().empty());
}

TEST_F(Dispatch, WithoutFrameworkStartingLifecyclesThrowAndOthersReturn) {
    // Takes the process-wide framework away while the fixture still holds its own, so the lookup
    // is what fails and not a plug-in.
    foundation::cppmicroservices::setFramework(nullptr);
    try {
        dispatch::preConnectorStarting();
        // Reached only if nothing was thrown. It records a failure and returns without throwing,
        // so the handler below cannot swallow it.
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid CppMicroServices framework");
    }
    EXPECT_TRUE(logs.contains("Error getting service references: preConnectorStarting"));
    // A stopping or initializing lifecycle writes a record of the failed lookup and returns, where
    // a starting one passes the error on to its caller.
    EXPECT_NO_THROW(dispatch::connectorStopping());
    EXPECT_NO_THROW(dispatch::connectorInitializing());
    EXPECT_TRUE(logs.contains("Error getting service references: connectorInitializing"));
}

// One lifecycle for the test below. `name` serves both as the test's name and as the lifecycle
// name expected in the calls and in the log.
struct GoneCase {
    const char* name;
    std::function<void()> dispatch;
    // True when the lifecycle hands back futures, so that the dispatch has something to wait for.
    bool async;
};

void PrintTo(const GoneCase& row, std::ostream* out) {
    *out << row.name;
}

class PluginGoneDuringDispatch : public Dispatch, public ::testing::WithParamInterface<GoneCase> {};

// The first plug-in's call unregisters the second's service, as a plug-in bundle stopping
// meanwhile does: the second is skipped with a record, the third is still called, and an
// asynchronous dispatch still waits for the first plug-in's future.
TEST_P(PluginGoneDuringDispatch, SkipsItAndGoesOn) {
    const GoneCase& row = GetParam();
    const std::string lifecycleName = row.name;
    std::promise<std::string> firstOutcome;
    std::once_flag settled;
    const auto settle = [&](const char* what) {
        std::call_once(settled, [&] { firstOutcome.set_value(what); });
    };
    cppmicroservices::ServiceRegistration<ExtendedLifecyclePlugin> goneRegistration;
    HeldLifecycle firstGate;
    auto first = std::make_shared<HookedPlugin>("first", [&] { goneRegistration.Unregister(); });
    first->gate(lifecycleName, &firstGate);
    auto gone = std::make_shared<RecordingPlugin>("gone");
    auto last = std::make_shared<HookedPlugin>("last", [&] { settle("last called"); });
    context.RegisterService<ExtendedLifecyclePlugin>(
        first, {{cppmicroservices::Constants::SERVICE_RANKING, Any(3)}});
    goneRegistration = context.RegisterService<ExtendedLifecyclePlugin>(
        gone, {{cppmicroservices::Constants::SERVICE_RANKING, Any(2)},
               {"service.name", Any(std::string("goneService"))}});
    context.RegisterService<ExtendedLifecyclePlugin>(
        last, {{cppmicroservices::Constants::SERVICE_RANKING, Any(1)}});

    auto done = std::async(std::launch::async, [&] {
        const auto end = [&] { settle("dispatch ended"); };
        try {
            row.dispatch();
        } catch (...) {
            end();
            throw;
        }
        end();
    });
    // Whichever comes first: the last plug-in's call, or the end of the dispatch.
    EXPECT_EQ(firstOutcome.get_future().get(), "last called");
    if (row.async) {
        // The first plug-in's future is still pending, so the dispatch must still be waiting.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    firstGate.release();
    EXPECT_EQ(testing::errorOf([&] { done.get(); }), "");
    EXPECT_TRUE(gone->calls().empty());
    EXPECT_EQ(last->calls(), std::vector<std::string>{lifecycleName});
    EXPECT_TRUE(logs.contains("Skipping lifecycle plugin goneService for lifecycle " +
                              lifecycleName + ": its service was unregistered"));
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycles, PluginGoneDuringDispatch,
    ::testing::Values(
        GoneCase{"connectorStopping", [] { dispatch::connectorStopping(); }, true},
        GoneCase{"connectorStarting", [] { dispatch::connectorStarting(); }, true},
        GoneCase{"connectorTerminating", [] { dispatch::connectorTerminating(); }, false},
        GoneCase{"connectorInitializing", [] { dispatch::connectorInitializing(); }, false}),
    [](const auto& row) { return std::string(row.param.name); });

// googletest runs suites whose names end in "DeathTest" before the others, while few threads
// exist.
class DispatchDeathTest : public Dispatch {};

// A leaked connector's worker may still dispatch while the module's statics are destroyed at
// exit: the dispatch and selection loggers must outlive them. The handler is registered before
// the first dispatch of the (fresh) process, so it runs after that dispatch's statics are gone.
TEST_F(DispatchDeathTest, DispatchingAtExitLogsThroughLiveLoggers) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Sets up one record for each logger: stopping skips this plug-in, which the selection logs,
    // and the one below throws, which the asynchronous dispatch logs. The synchronous record comes
    // from the initializing lifecycle.
    add("delayed", 2, triggers({Any(std::string("connectorStarted"))}));
    add("failing", 1)->failOn("connectorStopping", "stop refused", false);
    EXPECT_EXIT(
        {
            // What the framework and the module-wide loggers create on first use stays theirs.
            context.GetServiceReferences<ExtendedLifecyclePlugin>();
            FOUNDATION_LOG(connector::detail::lifecycleLog(), 8) << "warming up";
            static const testing::LogCapture* capture = &logs;
            std::atexit([] {
                // The dispatches made before the exit write the same records, so only those after
                // this point may count. The captured log is still there because std::exit does not
                // destroy the fixture.
                const auto before = capture->messages().size();
                dispatch::connectorStopping();
                dispatch::connectorInitializing();
                const auto all = capture->messages();
                const std::vector<std::string> written(all.begin() + before, all.end());
                const auto has = [&](const std::string& message) {
                    return std::find(written.begin(), written.end(), message) != written.end();
                };
                // An assertion here would not reach the parent process; EXPECT_EXIT compares the
                // exit code and the text on stderr, so each result is printed as 0 or 1.
                std::fprintf(stderr, "[selection %d][async %d][sync %d]",
                             has("Skipping plugin delayed for lifecycle connectorStopping"),
                             has("Exception in lifecycle plugin: " + pluginType + ", stop refused"),
                             has("Done calling connectorInitializing lifecycles"));
                std::fflush(stderr);
            });
            dispatch::connectorStopping();
            dispatch::connectorInitializing();
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the child runs its exit handlers on purpose.
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[selection 1\\]\\[async 1\\]\\[sync 1\\]");
}

class Selection : public Dispatch {};

TEST_F(Selection, TriggersDelayAPluginUntilItsLifecycleAndUseKeepsItSelected) {
    // The trigger names connectorStarted, so the connectorStarting below is not yet its turn.
    auto plugin = add("delayed", 0, triggers({Any(std::string("connectorStarted"))}));
    dispatch::connectorStarting();
    EXPECT_TRUE(plugin->calls().empty());
    EXPECT_TRUE(logs.contains("Skipping plugin delayed for lifecycle connectorStarting"));

    auto reference = context.GetServiceReference<ExtendedLifecyclePlugin>();
    EXPECT_TRUE(lifecycle::isPluginSelected("connectorStarted", reference, true));
    {
        // Holding the service puts it in use, and a plug-in in use is selected for any lifecycle:
        // connectorStarting is not among its triggers, yet the answer is now yes. The dispatch
        // inside this block calls it for the same reason.
        auto held = context.GetService(reference);
        EXPECT_TRUE(lifecycle::isPluginSelected("connectorStarting", reference, true));
        dispatch::connectorStopping();
    }
    EXPECT_EQ(plugin->calls(), std::vector<std::string>{"connectorStopping"});
}

TEST_F(Selection, APluginStartedByItsTriggerTakesPartInEveryLaterLifecycleUntilTerminating) {
    auto plugin = add("delayed", 0, triggers({Any(std::string("connectorStarting"))}));
    const auto reference = context.GetServiceReference<ExtendedLifecyclePlugin>();
    dispatch::preConnectorStarting();
    EXPECT_TRUE(plugin->calls().empty());
    // Skipping a plug-in must not fetch its service: that alone would put it in use and so
    // override its triggers from then on.
    EXPECT_TRUE(reference.GetUsingBundles().empty());

    dispatch::connectorStarting();
    dispatch::postConnectorStarting();
    dispatch::connectorConfigurationChanging("port");
    dispatch::getDebugInfo();
    dispatch::preConnectorStopping();
    dispatch::connectorStopping();
    dispatch::connectorTerminating();
    // Of these seven only the first matches the trigger; the others come because the dispatch
    // keeps the plug-in in use after that call.
    EXPECT_EQ(
        plugin->calls(),
        (std::vector<std::string>{
            "connectorStarting", "postConnectorStarting", "connectorConfigurationChanging port",
            "getDebugInfo", "preConnectorStopping", "connectorStopping", "connectorTerminating"}));

    // Terminating was its last lifecycle: no longer in use, its triggers apply again.
    EXPECT_TRUE(reference.GetUsingBundles().empty());
    dispatch::connectorStopping();
    // Still seven: connectorStopping was delivered earlier while the plug-in was in use, and is
    // now skipped because it is not a trigger.
    EXPECT_EQ(plugin->calls().size(), 7u);
}

TEST_F(Selection, AKeptPluginIsLetGoWhenItsServiceIsUnregistered) {
    auto object = std::make_shared<RecordingPlugin>("p");
    const std::weak_ptr<RecordingPlugin> watch = object;
    auto registration = context.RegisterService<ExtendedLifecyclePlugin>(object);
    // Gives up the test's own pointer, so that `watch` depends only on what the framework and the
    // dispatch hold.
    object.reset();
    dispatch::connectorInitializing();
    EXPECT_FALSE(watch.expired()) << "kept in use after its call";
    // The one using bundle is the dispatch's hold, still there although the call has returned.
    EXPECT_EQ(registration.GetReference().GetUsingBundles().size(), 1u);

    // The dispatch has to drop its pointer when the service goes. If it did not, the object would
    // live on and `watch` would not expire.
    registration.Unregister();
    EXPECT_TRUE(watch.expired()) << "an unregistered plug-in is not kept";
}

TEST_F(Selection, MalformedOrEmptyTriggersSelectForEveryLifecycle) {
    // In turn: nothing declared, a value of the wrong type under "qx", an empty list, and an empty
    // map under "qx". All four must read as no triggers, which means selected for every lifecycle
    // and not for none.
    const std::vector<ServiceProperties> declarations = {
        {},
        {{"qx", Any(std::string("not a map"))}},
        triggers({}),
        {{"qx", Any(AnyMap(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS))}},
    };
    for (const auto& properties : declarations) {
        auto registration = context.RegisterService<ExtendedLifecyclePlugin>(
            std::make_shared<RecordingPlugin>("p"), properties);
        EXPECT_TRUE(lifecycle::getStartTriggers(registration.GetReference()).empty());
        EXPECT_TRUE(
            lifecycle::isPluginSelected("connectorStarting", registration.GetReference(), true));
        // Removed before the next round, so that only one declaration is registered at a time.
        registration.Unregister();
    }
    // An empty reference, which points to no service, also gives an empty list instead of an
    // error.
    EXPECT_TRUE(lifecycle::getStartTriggers(cppmicroservices::ServiceReferenceU()).empty());
}

TEST_F(Selection, TriggersAreReadAsTextAndMatchedExactly) {
    // The second trigger differs from the lifecycle name only in its capital C. It is read back
    // unchanged but does not select the plug-in for connectorStopping.
    auto registration = context.RegisterService<ExtendedLifecyclePlugin>(
        std::make_shared<RecordingPlugin>("p"),
        triggers({Any(std::string("connectorStarting")), Any(std::string("ConnectorStopping"))}));
    const auto reference = registration.GetReference();
    EXPECT_EQ(lifecycle::getStartTriggers(reference),
              (std::vector<std::string>{"connectorStarting", "ConnectorStopping"}));
    EXPECT_TRUE(lifecycle::isPluginSelected("connectorStarting", reference, false));
    EXPECT_FALSE(lifecycle::isPluginSelected("connectorStopping", reference, false));
    // Without log progress a skip writes nothing.
    EXPECT_FALSE(logs.containsPrefix("Skipping plugin "));
}

}  // namespace
}  // namespace connector::test
