// The built module as a host meets it: its exports, its manifest, and its components created by
// the framework's component runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/LogCapture.hpp"
#include "support/ConnectorFixture.hpp"
#include "support/FakePlugins.hpp"
#include "support/FakeServices.hpp"
#include "support/probe/Journal.hpp"

namespace connector::test {
namespace {

constexpr const char* modulePath = CONNECTOR_MODULE_PATH;
// The name serves three checks: it is the directory inside the embedded archive, the symbolic name
// in the manifest and the one the framework reports. The export test spells it out again as the
// tail of its last entry, so a new name must be changed there too.
constexpr const char* bundleName = "com_velarion_connectorconnectorimpl";

// Gives what the command wrote to standard output, or an empty string when the pipe can't be
// opened. The exit status that pclose returns is dropped, so a failed command shows up just as
// missing text and callers must check the text itself.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return {};
    }
    std::string out;
    std::array<char, 4096> buffer{};
    // A read of zero bytes ends the loop, at the end of the output or on an error. Appending by
    // length keeps a short last block exact and doesn't depend on a terminator in the buffer.
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
        out.append(buffer.data(), n);
    }
    return out;
}

TEST(Module, ExportsExactlyTheFiveEntryPoints) {
    std::istringstream symbols(run(std::string("nm -D --defined-only ") + modulePath));
    std::set<std::string> functions;
    std::string address, type, name;
    // With --defined-only each line has an address, a type letter and a name, so reading three
    // words at a time stays in step. Names are left mangled, because demangled C++ names can hold
    // spaces and would shift the reading.
    while (symbols >> address >> type >> name) {
        // T is global code, W a weak symbol and i an indirect function. Data symbols have other
        // letters and are not counted as entry points.
        if (type == "T" || type == "W" || type == "i") {
            functions.insert(name);
        }
    }
    // These two come from the toolchain's startup objects rather than the module's sources.
    // Erasing a name that isn't in the set does nothing, so the test also holds where they are not
    // exported.
    functions.erase("_init");
    functions.erase("_fini");
    // Comparing whole sets fails on a missing entry point as well as on an extra one, such as a
    // C++ function that became visible by accident.
    EXPECT_EQ(functions, (std::set<std::string>{
                             "NewInstance_connector_ConnectorImpl",
                             "DeleteInstance_connector_ConnectorImpl",
                             "NewInstance_connector_detail_ConnectorFactoryImpl",
                             "DeleteInstance_connector_detail_ConnectorFactoryImpl",
                             "_us_set_bundle_context_instance_com_velarion_connectorconnectorimpl",
                         }));
}

TEST(Module, CarriesItsManifestInKeyOrder) {
    // The bundle's resources sit in a zip archive carried by the library file, so unzip can read
    // the module directly. Its complaints go to /dev/null to keep the listing to standard output.
    const std::string listing = run(std::string("unzip -l ") + modulePath + " 2>/dev/null");
    // The slash followed by a line end matches the directory's own entry. The manifest's line has
    // the same prefix but goes on after the slash, so it can't satisfy this check.
    EXPECT_NE(listing.find(std::string(bundleName) + "/\n"), std::string::npos) << listing;
    const std::string text = run(std::string("unzip -p ") + modulePath + " " + bundleName +
                                 "/manifest.json 2>/dev/null");
    ASSERT_FALSE(text.empty());

    // Objects keep their keys in document order, as the manifest is written.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    const auto manifest = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    // These are vectors, so the order of the keys is compared along with their names.
    EXPECT_EQ(manifest->getNames(),
              (std::vector<std::string>{"bundle.activator", "bundle.symbolic_name", "bundle.vendor",
                                        "qx", "scr"}));
    EXPECT_EQ(manifest->getObject("qx")->getNames(),
              (std::vector<std::string>{"clientdir", "component", "installpath", "module"}));
    EXPECT_EQ(manifest->getObject("scr")->getNames(),
              (std::vector<std::string>{"components", "version"}));

    EXPECT_FALSE(manifest->getValue<bool>("bundle.activator"));
    EXPECT_EQ(manifest->getValue<std::string>("bundle.symbolic_name"), bundleName);
    EXPECT_EQ(manifest->getValue<std::string>("bundle.vendor"), "The Velarion, Inc.");
    const auto qx = manifest->getObject("qx");
    EXPECT_EQ(qx->getValue<std::string>("clientdir"), "connector/connector_impl");
    EXPECT_EQ(qx->getObject("component")->getValue<std::string>("name"),
              "connector/connector_impl");
    EXPECT_EQ(qx->getValue<std::string>("installpath"),
              "bin/win64/connector_bootstrap_plugins/connector/connector_impl/"
              "libqxconnectorconnectorimpl.dll");
    EXPECT_EQ(qx->getObject("module")->getValue<std::string>("name"),
              "libqxconnectorconnectorimpl");

    const auto scr = manifest->getObject("scr");
    EXPECT_EQ(scr->getValue<int>("version"), 1);
    const auto components = scr->getArray("components");
    // This has to stop the test on failure, because the loop below indexes the array by the
    // positions of the expected list.
    ASSERT_EQ(components->size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"connector::ConnectorImpl", "connector::ConnectorApi"},
        {"connector::detail::ConnectorFactoryImpl", "connector::detail::ConnectorFactory"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto component = components->getObject(static_cast<unsigned>(i));
        // The two keys are implementation-class and service, both read below. A third one, such as
        // a list of references, would make the size 3 and fail here.
        EXPECT_EQ(component->size(), 2u) << "no references, properties or policies";
        EXPECT_EQ(component->getValue<std::string>("implementation-class"), expected[i].first);
        const auto interfaces = component->getObject("service")->getArray("interfaces");
        ASSERT_EQ(interfaces->size(), 1u);
        EXPECT_EQ(interfaces->getElement<std::string>(0), expected[i].second);
    }
}

// Gives each test a framework with the component runtime, and the services registered, but leaves
// installing the module to the test. That lets a test set environment variables or register
// plugins first.
class ModuleInFramework : public testing::FrameworkTest {
  protected:
    // The module's components need the framework's component runtime.
    ModuleInFramework()
        : FrameworkTest(testing::FrameworkOptions().processFramework().declarativeServices()) {}

    // The base set-up goes first because the registrations below use its context. Both services
    // are in the registry before a test installs the module, so they can be found when a connector
    // is built.
    void SetUp() override {
        FrameworkTest::SetUp();
        environment.set("QX_UNITTEST_LOG_DIR", ::testing::TempDir());
        context.RegisterService<http::HttpServer>(server);
        context.RegisterService<security::v1::NonceService>(nonces);
    }

    // The size check can't be an ASSERT, since those return void and this method returns a bundle.
    // If nothing was installed, at(0) throws and ends the test instead of reading past the end.
    // The bundle is started here, so callers can look up its services at once.
    cppmicroservices::Bundle installModule() {
        auto bundles = context.InstallBundles(modulePath);
        EXPECT_EQ(bundles.size(), 1u);
        bundles.at(0).Start();
        return bundles.at(0);
    }

    std::shared_ptr<FakeHttpServer> server = std::make_shared<FakeHttpServer>();
    std::shared_ptr<FakeNonceService> nonces = std::make_shared<FakeNonceService>(false);
    CleanEnvironment environment;
    testing::LogCapture logs;
};

TEST_F(ModuleInFramework, OffersBothComponentsAsDelayedServices) {
    auto bundle = installModule();
    EXPECT_EQ(bundle.GetSymbolicName(), bundleName);
    // Looking up a reference finds the registration without asking for the object. Calling
    // GetService here would create the component and spoil the log check below.
    EXPECT_TRUE(context.GetServiceReference<ConnectorApi>());
    EXPECT_TRUE(context.GetServiceReference<detail::ConnectorFactory>());
    EXPECT_FALSE(logs.contains("Constructing Connector")) << "nothing is created before use";
}

TEST_F(ModuleInFramework, HostStartsUsesAndShutsDownTheConnector) {
    auto bundle = installModule();
    auto factory = context.GetService(context.GetServiceReference<detail::ConnectorFactory>());
    ASSERT_TRUE(factory);
    std::shared_ptr<ConnectorApi> connector = factory->getConnector();
    ASSERT_TRUE(connector);
    EXPECT_TRUE(logs.contains("Constructing Connector"));
    EXPECT_EQ(factory->getConnector(), connector);

    connector->ensureServiceOn();
    EXPECT_TRUE(connector->isRunning());
    EXPECT_NE(connector->getUrl(std::string("/index.html")).find("/index.html"), std::string::npos);

    // The weak pointer watches the connector's lifetime without extending it. The test's own
    // strong pointer is dropped next, as it would keep the connector alive past the bundle's stop
    // and make the last check fail.
    std::weak_ptr<ConnectorApi> weak = connector;
    connector.reset();
    factory->shutdownOrLeak(30000);
    EXPECT_FALSE(logs.contains("Connector did not shutdown successfully, leaking it!"));
    // The factory is released before the stop so that the test holds no object of the bundle while
    // it goes down.
    factory.reset();
    bundle.Stop();
    EXPECT_TRUE(weak.expired()) << "stopping the bundle releases the cleanly stopped connector";
}

// The component runtime keeps a delayed component it made when its last user lets go: the
// next request gets the same factory, made once.
TEST_F(ModuleInFramework, AReleasedFactoryIsTheOneTheNextRequestGets) {
    // The plugin is registered before the module is installed, so it is there to hear the factory
    // being made. Its record of calls then serves as a count of factories.
    const auto plugin = std::make_shared<RecordingPlugin>("counting");
    context.RegisterService<lifecycle::ExtendedLifecyclePlugin>(plugin);
    auto bundle = installModule();
    const auto reference = context.GetServiceReference<detail::ConnectorFactory>();
    // The returned pointer is a temporary that dies with this statement, so the service is
    // released at once. The empty list of using bundles on the next line confirms it.
    ASSERT_TRUE(context.GetService(reference));
    EXPECT_TRUE(reference.GetUsingBundles().empty());
    ASSERT_TRUE(context.GetService(reference));
    const auto calls = plugin->calls();
    // The factory was requested twice. Had the release destroyed it, the second request would have
    // made another and the count would be 2.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "connectorInitializing"), 1);
}

// A host that drops the factory but leaves its connector running to the process-exit hook: the
// factory stays the one in service, so the hook reaches it and stops the connector it handed out.
TEST_F(ModuleInFramework, TheExitHookStopsTheConnectorOfAHostThatDroppedTheFactory) {
    auto bundle = installModule();
    const auto reference = context.GetServiceReference<detail::ConnectorFactory>();
    auto factory = context.GetService(reference);
    ASSERT_TRUE(factory);
    // A raw pointer is kept for comparing identity and is not dereferenced. A second shared
    // pointer would keep the service in use and hide what the test wants to see.
    const detail::ConnectorFactory* const handedOut = factory.get();
    const std::shared_ptr<ConnectorApi> connector = factory->getConnector();
    connector->ensureServiceOn();
    ASSERT_TRUE(connector->isRunning());
    factory.reset();

    EXPECT_FALSE(reference.GetUsingBundles().empty())
        << "the factory keeps its service in use while it holds a running connector";
    EXPECT_EQ(context.GetService(reference).get(), handedOut);

    joinShutdownOrLeak();
    // The test still holds the connector, so its state can be read after the hook has run.
    EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
    EXPECT_FALSE(logs.contains("Connector did not shutdown successfully, leaking it!"));
}

TEST_F(ModuleInFramework, AComponentStartedByItsTriggerHearsTheLaterLifecyclesAsOneInstance) {
    auto bundle = installModule();
    for (auto& b : context.InstallBundles(CONNECTOR_PROBE_BUNDLE_PATH)) {
        b.Start();
    }
    // Drops whatever was recorded up to here, so the list starts with the lifecycle driven below.
    probe::clear();
    auto factory = context.GetService(context.GetServiceReference<detail::ConnectorFactory>());
    ASSERT_TRUE(factory);
    auto connector = factory->getConnector();
    connector->ensureServiceOn();
    // The connector is shut down explicitly first, and shutdownOrLeak follows on the stopped
    // connector. The expected list has one pair of stopping events, so the second call must not
    // repeat them.
    auto stopped = connector->shutdown();
    EXPECT_EQ(failureOf(stopped), "");
    connector.reset();
    factory->shutdownOrLeak(30000);
    EXPECT_FALSE(logs.contains("Connector did not shutdown successfully, leaking it!"));

    // Made by its trigger, then kept: one instance hears every later lifecycle up to the
    // termination, after which the connector lets it go (when the component runtime destroys
    // an unused component is the runtime's).
    std::vector<std::string> heard;
    for (const auto& event : probe::events()) {
        // rfind with position 0 tests for a prefix. Configuration changes are left out along with
        // destruction, so their number and timing don't affect the comparison.
        if (event.rfind("connectorConfigurationChanging", 0) != 0 &&
            event.rfind("destroyed", 0) != 0) {
            heard.push_back(event);
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"created 1", "connectorStarting 1",
                                               "postConnectorStarting 1", "preConnectorStopping 1",
                                               "connectorStopping 1", "connectorTerminating 1"}));
    factory.reset();
    bundle.Stop();
}

TEST_F(ModuleInFramework, AConnectorThatCannotBeBuiltIsExplainedInTheLog) {
    // The variable must be set before getConnector, which is where the build fails. 70000 is above
    // 65535, the highest port number.
    environment.set("QX_CONNECTOR_PORT", "70000");
    auto bundle = installModule();
    auto factory = context.GetService(context.GetServiceReference<detail::ConnectorFactory>());
    ASSERT_TRUE(factory);
    try {
        factory->getConnector();
        // Reached when no exception came. An exception of another type isn't caught here and fails
        // the test through the framework.
        ADD_FAILURE() << "a connector was made";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connector is not in registry.");
    }
    // The caller's exception has just the general message, so the log is the place where the cause
    // can be found. The list is compared in order: the cause first, then the message that is also
    // thrown.
    EXPECT_EQ(
        logs.messages("connector::lifecycle", 512),
        (std::vector<std::string>{
            "QX_CONNECTOR_PORT = '70000' is not a port number (0 to 65535): stoi argument out "
            "of range",
            "Connector is not in registry."}));
    factory.reset();
    bundle.Stop();
}

}  // namespace
}  // namespace connector::test
