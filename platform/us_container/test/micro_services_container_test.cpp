/*
 * Checks deployment matching on manifests built in memory, then the container itself against real
 * test bundles in a framework. Small helpers build the nested maps for the matching tests, which
 * need no framework. The UsContainer fixture points the process-wide install root at the test
 * tree, and remembers which bundles belong to the declarative services runtime so that
 * installedNames shows what a test or its container added. Bundle states, ids and locations then
 * tell what the container changed, and the process-wide greeter counters tell when a delayed
 * component is created or destroyed.
 */
#include "connector/us_container/MicroServicesContainer.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestApi.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace {

namespace cppms = ::cppmicroservices;
using connector::DeploymentSelection;
using connector::us_container::MicroServicesContainer;
using testing::HasSubstr;

// Relative, so it leads to the test bundles only while the fixture's guard has the install root
// set to the test tree.
const std::u16string kPluginDir = u"bin/win64/connector_plugins";

// ---------------------------------------------------------------------------------------------
// Deployment matching, on manifests built here.

cppms::AnyMap manifest(const cppms::Any& deployment) {
    cppms::AnyMap headers;
    headers["bundle.symbolic_name"] = std::string("sample");
    // An empty Any leaves the "connector" key out altogether. That differs from declaration({}),
    // which stores an object without members. The symbolic name "sample" set above is what the
    // error messages are expected to quote.
    if (!deployment.Empty()) {
        cppms::AnyMap connector;
        connector["deployment"] = deployment;
        headers["connector"] = connector;
    }
    return headers;
}

cppms::Any declaration(std::initializer_list<std::pair<std::string, cppms::Any>> members) {
    cppms::AnyMap map;
    for (const auto& [key, value] : members) {
        map[key] = value;
    }
    return map;
}

cppms::Any texts(std::initializer_list<std::string> values) {
    // A list of Any, not of std::string, because that is the form the framework gives to a JSON
    // array in a manifest.
    std::vector<cppms::Any> list;
    for (const auto& value : values) {
        list.emplace_back(value);
    }
    return list;
}

// With every flag false no entry is mandatory: a manifest may leave any of these keys out, but one
// it declares must list the value given here.
const DeploymentSelection kDefaultSelection{{"environment", {"desktop", false}},
                                            {"profile", {"nimbex", false}},
                                            {"application", {"nimbex", false}}};

struct MatchCase {
    const char* what;
    cppms::Any deployment;
    DeploymentSelection selection;
    bool expected;
};

TEST(UsContainerDeployment, FollowsTheDeclarationAndTheFlags) {
    // Declares one key with a list and one with a plain text, so both permitted forms are
    // exercised by the cases that use it.
    const auto desktopApp = declaration(
        {{"environment", texts({"desktop", "container"})}, {"application", std::string("nimbex")}});
    // Neighbouring cases differ in one respect. A missing declaration does not match, yet an empty
    // one does, since it contradicts nothing. In the last case environment and application both
    // agree, but profile is flagged true and not declared, so the result is false.
    const std::vector<MatchCase> cases{
        {"no declaration", cppms::Any(), kDefaultSelection, false},
        {"every declared key lists the value", desktopApp, kDefaultSelection, true},
        {"empty declaration, no mandatory entry", declaration({}), kDefaultSelection, true},
        {"empty declaration, empty selection", declaration({}), {}, true},
        {"declared value differs", declaration({{"environment", std::string("container")}}),
         kDefaultSelection, false},
        {"declared key not in the selection",
         desktopApp,
         {{"environment", {"desktop", false}}},
         false},
        {"wildcard value", declaration({{"profile", texts({"*"})}}), kDefaultSelection, true},
        {"key compared without case", declaration({{"ENVIRONMENT", std::string("desktop")}}),
         kDefaultSelection, true},
        {"value compared with case", declaration({{"environment", std::string("Desktop")}}),
         kDefaultSelection, false},
        {"mandatory entry declared",
         desktopApp,
         {{"environment", {"container", true}}, {"application", {"nimbex", false}}},
         true},
        {"mandatory entry not declared",
         desktopApp,
         {{"environment", {"desktop", false}},
          {"application", {"nimbex", false}},
          {"profile", {"nimbex", true}}},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connector::us_container::matchesDeployment(manifest(c.deployment), c.selection),
                  c.expected)
            << c.what;
    }
    // The declaration may also sit under a flat key.
    cppms::AnyMap flat;
    // Here the dotted name is a single key of the top-level map, in place of a "connector" object
    // with a "deployment" member.
    flat["connector.deployment"] = declaration({{"environment", std::string("desktop")}});
    EXPECT_TRUE(connector::us_container::matchesDeployment(flat, kDefaultSelection));
}

TEST(UsContainerDeployment, RejectsMalformedDeclarations) {
    // Each pair holds a declaration and a part of the expected message; an empty text marks a
    // declaration that must not throw. In that third case profile agrees, but the empty
    // environment list cannot contain "desktop", so the manifest does not match.
    const std::vector<std::pair<cppms::Any, std::string>> cases{
        {cppms::Any(std::string("desktop")),
         "Invalid connector.deployment in the manifest of sample"},
        {declaration({{"environment", cppms::Any(3)}}),
         "Invalid connector.deployment.environment in the manifest of sample"},
        {declaration({{"profile", std::string("nimbex")}, {"environment", texts({})}}), ""},
    };
    for (const auto& [deployment, message] : cases) {
        if (message.empty()) {
            // An empty list is well-formed; it matches no value.
            EXPECT_FALSE(connector::us_container::matchesDeployment(manifest(deployment),
                                                                    kDefaultSelection));
            continue;
        }
        try {
            connector::us_container::matchesDeployment(manifest(deployment), kDefaultSelection);
            // Reached only when the call above returned without throwing.
            ADD_FAILURE() << "no error for " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
    // A list holding something else than texts.
    std::vector<cppms::Any> mixed{cppms::Any(std::string("desktop")), cppms::Any(true)};
    // The selection is empty, so the manifest could not match in any event; the test requires the
    // malformed list to be reported all the same.
    EXPECT_THROW(connector::us_container::matchesDeployment(
                     manifest(declaration({{"environment", cppms::Any(mixed)}})), {}),
                 std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Install root and plug-in directory.

class InstallRootGuard {
  public:
    // The install root belongs to the whole process, so a test that left it changed would affect
    // the tests after it. The old value is read in the initialiser, before the body sets the new
    // one.
    explicit InstallRootGuard(std::filesystem::path root)
        : previous_(connector::us_container::getInstallRoot()) {
        connector::us_container::setInstallRoot(std::move(root));
    }
    // Runs also when a fatal assertion returns early from the test. An empty previous value brings
    // the default back.
    ~InstallRootGuard() { connector::us_container::setInstallRoot(previous_); }
    InstallRootGuard(const InstallRootGuard&) = delete;
    InstallRootGuard& operator=(const InstallRootGuard&) = delete;

  private:
    std::filesystem::path previous_;
};

TEST(UsContainerPluginPath, IsTheDirectoryUnderTheInstallRoot) {
    const std::filesystem::path root(USCTEST_ROOT);
    const std::filesystem::path expected = root / "bin" / "win64" / "connector_plugins";
    struct Case {
        std::filesystem::path root;
        std::u16string directory;
        std::filesystem::path expected;
    };
    // The first three rows spell one directory with slashes, with backslashes, and with "x/..",
    // "." and a trailing slash; all must give the same path. The fourth has no root and falls to
    // the current directory, and in the last an absolute directory overrides the root.
    const std::vector<Case> cases{
        {root, u"bin/win64/connector_plugins", expected},
        {root, u"bin\\win64\\connector_plugins", expected},
        {root / "x" / "..", u"bin/win64/./connector_plugins/", expected},
        {{}, u"plugins", std::filesystem::current_path() / "plugins"},
        {root, u"/opt/app/plugins", "/opt/app/plugins"},
    };
    for (const auto& c : cases) {
        // Must come before the container, which reads the install root in its constructor. Being
        // declared first, it is also destroyed last.
        const InstallRootGuard guard(c.root);
        // An invalid context is enough: construction only stores it, and the destructor's unload
        // finds no entries that would need it.
        const MicroServicesContainer container(cppms::BundleContext(), c.directory);
        EXPECT_EQ(container.pluginPath(), c.expected) << c.root << " + " << c.directory.size();
    }
    EXPECT_EQ(connector::us_container::bundleFilePath("/p", "com_x"), "/p/libcom_x.so");
}

// ---------------------------------------------------------------------------------------------
// Real bundles in a framework.

class UsContainer : public connector::testing::FrameworkTest {
  protected:
    // The containers install bundles with components themselves.
    UsContainer()
        : FrameworkTest(connector::testing::FrameworkOptions().declarativeServices()),
          rootGuard_(USCTEST_ROOT) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        // These bundles are part of the framework setup, not of what a test installs, so their ids
        // are kept for installedNames to leave out.
        for (const auto& bundle : declarativeServicesBundles()) {
            runtimeIds_.insert(bundle.GetBundleId());
        }
    }

    cppms::Bundle find(const std::string& symbolicName) {
        for (const auto& bundle : context.GetBundles()) {
            if (bundle.GetSymbolicName() == symbolicName) {
                return bundle;
            }
        }
        // An invalid bundle, which converts to false, stands for "not installed"; tests check it
        // with ASSERT_TRUE or EXPECT_FALSE.
        return {};
    }

    std::set<std::string> installedNames() {
        std::set<std::string> names;
        for (const auto& bundle : context.GetBundles()) {
            // Id 0 is the framework's own system bundle, which is there in each test.
            if (bundle.GetBundleId() != 0 && runtimeIds_.count(bundle.GetBundleId()) == 0) {
                names.insert(bundle.GetSymbolicName());
            }
        }
        return names;
    }

    std::string file(const std::string& name) {
        // Built with the same function that the container uses, so the text can be compared
        // directly with a bundle's location.
        return connector::us_container::bundleFilePath(pluginPath(), name).string();
    }

    static std::filesystem::path pluginPath() {
        return std::filesystem::path(USCTEST_ROOT) / USCTEST_PLUGIN_DIR;
    }

    // GoogleTest creates a new fixture object for each test, so the root is set and restored
    // around every one of them.
    InstallRootGuard rootGuard_;
    std::set<long> runtimeIds_;
};

TEST_F(UsContainer, StartsNamedBundlesInstallingThemFromThePluginDirectory) {
    MicroServicesContainer container(context, kPluginDir);
    // The counter runs for the whole process and earlier tests may have raised it, so the test
    // compares against this value, not against zero.
    const int created = usctest::greetersCreated();

    // The empty name in the middle must be skipped without stopping the names after it. The vector
    // type is spelled out because startBundles is also overloaded for a selection.
    container.startBundles(std::vector<std::string>{"usctest_alpha", "", "usctest_gamma"});

    for (const std::string name : {"usctest_alpha", "usctest_gamma"}) {
        const auto bundle = find(name);
        ASSERT_TRUE(bundle) << name;
        EXPECT_EQ(bundle.GetState(), cppms::Bundle::STATE_ACTIVE) << name;
        EXPECT_EQ(bundle.GetLocation(), file(name));
        const auto services = bundle.GetRegisteredServices();
        ASSERT_EQ(services.size(), 1U) << name;
        // component.id is a property that declarative services adds to a component's service, so
        // finding it shows that the runtime registered the service, not an activator.
        EXPECT_EQ(services[0].GetProperty("component.id").Type(), typeid(unsigned long)) << name;
    }
    EXPECT_EQ(installedNames(), (std::set<std::string>{"usctest_alpha", "usctest_gamma"}));
    // The service is registered, but no instance exists until somebody asks for it.
    EXPECT_EQ(usctest::greetersCreated(), created) << "components stay delayed";

    // Naming a bundle again changes nothing.
    container.startBundles(std::vector<std::string>{"usctest_gamma"});
    EXPECT_EQ(installedNames(), (std::set<std::string>{"usctest_alpha", "usctest_gamma"}));
    container.unload();
}

TEST_F(UsContainer, OnlyStartsAnInstalledBundleAndLeavesItInstalled) {
    const auto installed = context.InstallBundles(file("usctest_alpha"));
    ASSERT_EQ(installed.size(), 1U);
    const auto count = context.GetBundles().size();
    // The directory does not exist, so success proves that the name was resolved as the symbolic
    // name of an installed bundle and not through a file.
    MicroServicesContainer container(context, u"no/such/directory");

    container.startBundles(std::vector<std::string>{"usctest_alpha"});
    EXPECT_EQ(context.GetBundles().size(), count);
    EXPECT_EQ(installed[0].GetState(), cppms::Bundle::STATE_ACTIVE);

    container.unload();
    // RESOLVED and not ACTIVE: the container started this bundle, so it stops it. It did not
    // install it, so the same handle is still found below.
    EXPECT_EQ(installed[0].GetState(), cppms::Bundle::STATE_RESOLVED);
    EXPECT_EQ(find("usctest_alpha"), installed[0]);
}

TEST_F(UsContainer, AnEntryThatIsAPathIsTheFileItNames) {
    const std::string absolute = file("usctest_gamma");
    const std::string relative =
        std::filesystem::relative(absolute, std::filesystem::current_path()).string();
    // On Linux this text names no existing file as it stands; it works because the container turns
    // backslashes into slashes first.
    std::string backslashed = relative;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    const std::string roundabout =
        (pluginPath() / ".." / "connector_plugins" / "libusctest_gamma.so").string();
    // No plug-in directory: the entry alone must lead to the file.
    for (const auto& entry : {absolute, relative, backslashed, roundabout}) {
        SCOPED_TRACE(entry);
        MicroServicesContainer container(context, u"no/such/directory");
        container.startBundles(std::vector<std::string>{entry});
        const auto bundle = find("usctest_gamma");
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle.GetState(), cppms::Bundle::STATE_ACTIVE);
        // All four spellings must end in the same location, since the entry is made absolute and
        // normalised before it is installed.
        EXPECT_EQ(bundle.GetLocation(), absolute);
        container.unload();
        // Needed for the next round too: a bundle left behind would be found as installed, and the
        // next spelling would not be tested on its own.
        EXPECT_TRUE(installedNames().empty());
    }

    // A path is never a symbolic name nor looked up in the plug-in directory.
    const std::vector<std::pair<std::string, std::string>> missing{
        {"./usctest_alpha", (std::filesystem::current_path() / "usctest_alpha").string()},
        {"/no/such/libusctest_alpha.so", "/no/such/libusctest_alpha.so"},
    };
    MicroServicesContainer container(context, kPluginDir);
    // Gives the wrong interpretation something to find: if "./usctest_alpha" were cut down to a
    // name, this bundle would be started instead of an error raised.
    context.InstallBundles(file("usctest_alpha"));
    for (const auto& [entry, path] : missing) {
        try {
            // usctest_gamma is valid and comes first, so its absence afterwards shows that all
            // entries are resolved before the first is installed.
            container.startBundles(std::vector<std::string>{"usctest_gamma", entry});
            ADD_FAILURE() << "no error for " << entry;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown bundle \"")
                                                 .append(entry)
                                                 .append("\": there is no file ")
                                                 .append(path));
        }
        EXPECT_EQ(installedNames(), std::set<std::string>{"usctest_alpha"}) << entry;
        // Still INSTALLED, so the failing entry did not start the bundle of similar name.
        EXPECT_EQ(find("usctest_alpha").GetState(), cppms::Bundle::STATE_INSTALLED);
    }
}

TEST_F(UsContainer, APathStartsTheBundleInstalledFromThatFileUnderAnotherSpelling) {
    const std::vector<std::string> spellings{
        (pluginPath() / "." / "libusctest_gamma.so").string(),
        (pluginPath() / ".." / "connector_plugins" / "libusctest_gamma.so").string(),
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        // Installs under a spelling that is not normalised, so comparing location texts would miss
        // it; the container has to recognise the same file.
        auto bundle = context.InstallBundles(spelling).at(0);
        MicroServicesContainer container(context, u"no/such/directory");
        container.startBundles(std::vector<std::string>{file("usctest_gamma")});
        EXPECT_EQ(bundle.GetState(), cppms::Bundle::STATE_ACTIVE);
        EXPECT_EQ(installedNames(), std::set<std::string>{"usctest_gamma"});
        container.unload();
        EXPECT_EQ(bundle.GetState(), cppms::Bundle::STATE_RESOLVED) << "started here, so stopped";
        EXPECT_EQ(find("usctest_gamma"), bundle) << "installed by the host, so left installed";
        // Lets the next round install the same file under its own spelling.
        bundle.Uninstall();
    }
}

TEST_F(UsContainer, LeavesAnActiveBundleAsItWas) {
    auto bundle = context.InstallBundles(file("usctest_gamma")).at(0);
    // Started and installed by the test, so both flags of the container's entry stay false and
    // unload has nothing to undo.
    bundle.Start();
    MicroServicesContainer container(context, kPluginDir);

    container.startBundles(std::vector<std::string>{"usctest_gamma"});
    // The bundle is recorded and listed all the same; only stopping and uninstalling depend on the
    // flags.
    EXPECT_THAT(container.getMicroServicesString(), HasSubstr("Bundle usctest_gamma"));
    container.unload();
    EXPECT_EQ(bundle.GetState(), cppms::Bundle::STATE_ACTIVE);
}

TEST_F(UsContainer, FailuresByNameLeaveNothingBehind) {
    MicroServicesContainer container(context, kPluginDir);
    try {
        // The first name is good and the second is not. The error comes from the resolving step,
        // so usctest_alpha has not been installed when it is thrown.
        container.startBundles(std::vector<std::string>{"usctest_alpha", "usctest_nope"});
        ADD_FAILURE() << "no error for an unknown name";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unknown bundle \"usctest_nope\": it is not installed and there is no file " +
                      file("usctest_nope"));
    }
    EXPECT_TRUE(installedNames().empty());

    // A file that is not a bundle fails after alpha has been installed: alpha goes again.
    try {
        // This time both names lead to files, so resolving succeeds and the failure comes from
        // installing the second. The container must then undo the first install.
        container.startBundles(std::vector<std::string>{"usctest_alpha", "usctest_plain"});
        ADD_FAILURE() << "no error for a file that is not a bundle";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(file("usctest_plain")));
    }
    EXPECT_TRUE(installedNames().empty());
    // Nothing was recorded by the failed calls either, as entries are added only after every start
    // has succeeded.
    EXPECT_EQ(container.getMicroServicesString(), "    No bundles\n");

    // The container is still usable.
    container.startBundles(std::vector<std::string>{"usctest_alpha"});
    EXPECT_EQ(installedNames(), std::set<std::string>{"usctest_alpha"});
    container.unload();
}

TEST_F(UsContainer, StartsTheBundlesThatTheSelectionDesignates) {
    struct Case {
        const char* what;
        DeploymentSelection selection;
        std::vector<std::string> started;
    };
    // Rows two and three show both rules. usctest_alpha accepts "container", but also declares
    // application, which row two's selection lacks, so only usctest_beta starts. Row three
    // supplies application and makes it mandatory; usctest_beta does not declare it and drops out,
    // while usctest_alpha matches.
    const std::vector<Case> cases{
        {"default selection", kDefaultSelection, {"usctest_alpha"}},
        {"container only", {{"environment", {"container", false}}}, {"usctest_beta"}},
        {"container application",
         {{"environment", {"container", false}}, {"application", {"nimbex", true}}},
         {"usctest_alpha"}},
        {"none matching", {{"environment", {"server", false}}}, {}},
        {"mandatory key nobody declares",
         {{"environment", {"desktop", false}},
          {"application", {"nimbex", false}},
          {"profile", {"nimbex", true}}},
         {}},
    };
    for (const auto& c : cases) {
        MicroServicesContainer container(context, kPluginDir);
        // Scans the real plug-in directory, which also holds a plain library; the framework
        // refuses it and the scan must go on.
        container.startBundles(c.selection);

        // Compares the whole set, so a candidate that was installed just to read its manifest and
        // then left behind would fail the case.
        EXPECT_EQ(installedNames(), std::set<std::string>(c.started.begin(), c.started.end()))
            << c.what << ": unmatched bundles are uninstalled again";
        for (const auto& name : c.started) {
            EXPECT_EQ(find(name).GetState(), cppms::Bundle::STATE_ACTIVE) << c.what;
        }
        container.unload();
        EXPECT_TRUE(installedNames().empty()) << c.what;
    }
}

TEST_F(UsContainer, SelectionConsidersInstalledBundlesAndToleratesAMissingDirectory) {
    auto beta = context.InstallBundles(file("usctest_beta")).at(0);
    // With no directory to scan, the bundle installed above is the only test bundle among the
    // candidates.
    MicroServicesContainer container(context, u"no/such/directory");

    container.startBundles(DeploymentSelection{{"environment", {"container", false}}});
    EXPECT_EQ(beta.GetState(), cppms::Bundle::STATE_ACTIVE);
    container.unload();
    // Stopped because the container started it, and not uninstalled because the test had installed
    // it.
    EXPECT_EQ(beta.GetState(), cppms::Bundle::STATE_RESOLVED);
}

TEST_F(UsContainer, LoadsDelayedComponentsAndDescribesThem) {
    MicroServicesContainer container(context, kPluginDir);
    // usctest_gamma is named before usctest_alpha so that the report can be seen to follow start
    // order and not the alphabet.
    container.startBundles(std::vector<std::string>{"usctest_gamma", "usctest_alpha"});
    const auto gamma = find("usctest_gamma");
    const auto alpha = find("usctest_alpha");
    ASSERT_EQ(gamma.GetRegisteredServices().size(), 1U);
    ASSERT_EQ(alpha.GetRegisteredServices().size(), 1U);

    // Rebuilds the full report with ids read from the framework, since bundle and service ids
    // depend on what was installed and registered before. The argument is the load state expected
    // of both services.
    const auto expected = [&](const char* load) {
        std::string text;
        for (const auto& bundle : {gamma, alpha}) {
            const auto id =
                cppms::any_cast<long>(bundle.GetRegisteredServices()[0].GetProperty("service.id"));
            text += "    Bundle " + bundle.GetSymbolicName() + " (id " +
                    std::to_string(bundle.GetBundleId()) + ", ACTIVE) from " +
                    bundle.GetLocation() + "\n        Service " + std::to_string(id) +
                    ": usctest::Greeter (" + load + ")\n";
        }
        return text;
    };
    EXPECT_EQ(container.getMicroServicesString(), expected("deferred"));

    const int created = usctest::greetersCreated();
    container.loadAllServices();
    // One greeter for each of the two bundles.
    EXPECT_EQ(usctest::greetersCreated(), created + 2);
    // An absolute number, so it also relies on earlier tests having left no greeter alive.
    EXPECT_EQ(usctest::greetersAlive(), 2);
    EXPECT_EQ(container.getMicroServicesString(), expected("loaded"));

    container.loadAllServices();  // holds each service once
    // The ids held from the first call make the second skip both services.
    EXPECT_EQ(usctest::greetersCreated(), created + 2);

    container.unload();
    // Dropping the held services and stopping the bundles destroys the component instances, not
    // merely their registrations.
    EXPECT_EQ(usctest::greetersAlive(), 0);
    EXPECT_EQ(container.getMicroServicesString(), "    No bundles\n");
}

TEST_F(UsContainer, LoadingGoesOnPastAServiceThatCannotBeCreated) {
    MicroServicesContainer container(context, kPluginDir);
    // usctest_delta, whose component cannot be created, comes first, so usctest_alpha is loaded
    // only if the loop continues after the failure.
    container.startBundles(std::vector<std::string>{"usctest_delta", "usctest_alpha"});
    const auto delta = find("usctest_delta");
    ASSERT_EQ(delta.GetRegisteredServices().size(), 1U);
    const auto id =
        cppms::any_cast<long>(delta.GetRegisteredServices()[0].GetProperty("service.id"));
    try {
        container.loadAllServices();
        ADD_FAILURE() << "no error for a component that cannot be created";
    } catch (const std::runtime_error& e) {
        // "no service object" is the text for a null result: the framework reports the failed
        // creation that way and does not throw out of GetService.
        EXPECT_EQ(std::string(e.what()), "Failed to load services:\n    usctest_delta service " +
                                             std::to_string(id) +
                                             " (usctest::Greeter): no service object");
    }
    EXPECT_EQ(usctest::greetersAlive(), 1) << "alpha's component is loaded";
    // Stays deferred even if the framework counts the container's failed attempt as a use, because
    // isLoaded ignores the container's own bundle.
    EXPECT_THAT(container.getMicroServicesString(),
                HasSubstr("Service " + std::to_string(id) + ": usctest::Greeter (deferred)"));
    container.unload();
    EXPECT_TRUE(installedNames().empty());
}

TEST_F(UsContainer, UnloadUninstallsAndASecondContainerStartsAgain) {
    long firstId = 0;
    {
        MicroServicesContainer container(context, kPluginDir);
        container.startBundles(kDefaultSelection);
        container.loadAllServices();
        // Kept to tell a fresh installation from a bundle that was left in place.
        firstId = find("usctest_alpha").GetBundleId();
        container.unload();
        // The container both installed and started this bundle, so unload removes it entirely.
        EXPECT_FALSE(find("usctest_alpha"));
        container.unload();  // nothing left to do
    }
    MicroServicesContainer second(context, kPluginDir);
    second.startBundles(std::vector<std::string>{"usctest_alpha"});
    const auto alpha = find("usctest_alpha");
    ASSERT_TRUE(alpha);
    // A new id shows that the second container installed the file again; the framework does not
    // hand out an old id twice.
    EXPECT_NE(alpha.GetBundleId(), firstId);
    EXPECT_EQ(alpha.GetState(), cppms::Bundle::STATE_ACTIVE);
    second.loadAllServices();
    EXPECT_EQ(usctest::greetersAlive(), 1);
    second.unload();
    EXPECT_EQ(usctest::greetersAlive(), 0);
    EXPECT_TRUE(installedNames().empty());
}

TEST_F(UsContainer, CallsFromTwoThreadsAreSerialised) {
    MicroServicesContainer container(context, kPluginDir);
    container.startBundles(std::vector<std::string>{"usctest_alpha"});
    std::promise<void> go;
    // Both threads wait on this one future, so they are released together and their calls have a
    // chance to overlap.
    std::shared_future<void> started = go.get_future().share();
    std::thread loader([&] {
        started.wait();
        container.loadAllServices();
    });
    std::thread describer([&] {
        started.wait();
        for (int i = 0; i < 20; ++i) {
            // Checks just the bundle line, because whether the service already shows as loaded
            // depends on which thread gets the mutex first.
            EXPECT_THAT(container.getMicroServicesString(), HasSubstr("Bundle usctest_alpha"));
        }
    });
    go.set_value();
    // Both threads must be joined before the check below; after that the service is certain to be
    // loaded, and the container outlives its users.
    loader.join();
    describer.join();
    EXPECT_THAT(container.getMicroServicesString(), HasSubstr("(loaded)"));
    container.unload();
}

TEST_F(UsContainer, DestructionWithoutUnloadStillUnloads) {
    {
        // The inner scope ends without a call to unload, which leaves the work to the destructor.
        MicroServicesContainer container(context, kPluginDir);
        container.startBundles(std::vector<std::string>{"usctest_alpha"});
        container.loadAllServices();
    }
    EXPECT_TRUE(installedNames().empty());
    // The held service has been released as well, so the destructor did more than uninstall the
    // bundle.
    EXPECT_EQ(usctest::greetersAlive(), 0);
}

}  // namespace
