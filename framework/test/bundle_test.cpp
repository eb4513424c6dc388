// Bundles: installing from a library's appended resources, life cycle, uninstalling, and the
// component runtime driving the test bundle's components.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Zip/Compress.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "TestApi.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace {

using namespace cppmicroservices;
namespace fs = std::filesystem;

// FRAMEWORK_TEST_BUNDLE has to expand to a string: the path of the library that the component
// tests pass to InstallBundles.
const std::string kBundlePath = FRAMEWORK_TEST_BUNDLE;

// A base of its own, so that the framework's diagnostics outlive the framework.
struct FrameworkLog {
    std::ostringstream log;
};

// Bases are built in the order listed and destroyed in reverse, so log exists before FrameworkTest
// is given it and is still there while FrameworkTest is torn down. Swapping the bases, or making
// log a member here, would break both.
class BundleLifecycle : protected FrameworkLog, public connector::testing::FrameworkTest {
  protected:
    BundleLifecycle() : FrameworkTest(connector::testing::FrameworkOptions().log(log)) {}

    // A file in this test's own scratch folder.
    fs::path scratch(const std::string& name) {
        // GoogleTest gives null here when no test is running, so scratch() must be called from a
        // test, not from static setup. The folder takes the test's name without its suite, and it
        // is not emptied first: files of an earlier run may still be there.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path dir = fs::path(FRAMEWORK_TEST_SCRATCH) / info->name();
        fs::create_directories(dir);
        return dir / name;
    }

    // Bytes that look like a library, followed by a zip of the given entries.
    fs::path libraryWithZip(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
        std::ostringstream zip;
        // The archive is finished in memory before anything is put in front of it, so the offsets
        // stored in it count from the start of the zip. In the written file they are 1000 bytes
        // short, and a reader has to allow for that.
        Poco::Zip::Compress compress(zip, true);
        for (const auto& [path, content] : entries) {
            // A trailing slash marks a folder entry, whose content is ignored. The path must not
            // be empty, since back() on an empty string is undefined.
            if (path.back() == '/') {
                compress.addDirectory(Poco::Path(path), Poco::DateTime());
            } else {
                std::istringstream in(content);
                compress.addFile(in, Poco::DateTime(), Poco::Path(path));
            }
        }
        // close() writes the zip's central directory; taking zip.str() before it would give an
        // archive without an index.
        compress.close();
        fs::path file = scratch(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when its path is returned.
        std::ofstream(file, std::ios::binary) << std::string(1000, '\x7f') << zip.str();
        return file;
    }

    // The system bundle is counted too, so one installed bundle makes 2.
    std::size_t bundleCount() { return context.GetBundles().size(); }
};

TEST_F(BundleLifecycle, InstallErrorsNameTheFileAndTheProblemAndInstallNothing) {
    const fs::path plain = scratch("plain.so");
    std::ofstream(plain) << "no zip in here";
    struct Case {
        fs::path file;
        std::string problem;
    };
    // missing.so is never written, but asking scratch() for its path creates the folder, which
    // then serves as the directory case. The two zips get as far as the manifest: one has none,
    // the other's JSON breaks off after a colon.
    const std::vector<Case> cases = {
        {scratch("missing.so"), "does not exist"},
        {scratch("missing.so").parent_path(), "is a directory"},
        {plain, "no zip archive"},
        {libraryWithZip("nomanifest.so", {{"thing/", ""}, {"thing/readme.txt", "hi"}}),
         "manifest.json"},
        {libraryWithZip("badjson.so", {{"thing/", ""}, {"thing/manifest.json", "{ \"a\": "}}),
         "malformed JSON"},
    };
    // Compared after each case, so a failed install that leaves a bundle behind shows up at the
    // case that caused it.
    const std::size_t before = bundleCount();
    for (const auto& c : cases) {
        try {
            context.InstallBundles(c.file.string());
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "installed " << c.file;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << what;
        }
        EXPECT_EQ(bundleCount(), before);
    }
}

TEST_F(BundleLifecycle, InstallsFromAppendedZipOnceAndUninstalls) {
    const fs::path file = libraryWithZip(
        "plain_bundle.so",
        {{"plain_bundle/", ""},
         {"plain_bundle/manifest.json",
          R"({"bundle.symbolic_name": "plain_bundle", "qx": {"module": {"name": "m"}}})"}});
    auto bundles = context.InstallBundles(file.string());
    ASSERT_EQ(bundles.size(), 1u);
    Bundle bundle = bundles.front();
    EXPECT_EQ(bundle.GetSymbolicName(), "plain_bundle");
    EXPECT_EQ(bundle.GetLocation(), file.string());
    // The dotted key walks the nested manifest objects: qx, then module, then name, which holds
    // "m".
    EXPECT_EQ(bundle.GetHeaders().AtCompoundKey("qx.module.name").ToString(), "m");
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_INSTALLED);
    // Installing from a known location hands back the bundle already there instead of failing or
    // adding a second one.
    EXPECT_EQ(context.InstallBundles(file.string()), bundles);
    // Another spelling of the same file is another location, and its bundle a duplicate.
    EXPECT_THROW(context.InstallBundles((file.parent_path() / "." / file.filename()).string()),
                 std::runtime_error);
    // Three install calls leave two bundles: the system bundle and plain_bundle.
    EXPECT_EQ(bundleCount(), 2u);

    bundle.Start();
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_ACTIVE);
    EXPECT_TRUE(bundle.GetBundleContext());
    // Uninstalled while active, with no Stop() first. The handle can still be asked for its state
    // afterwards, but Uninstall() and Start() on it throw.
    bundle.Uninstall();
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_UNINSTALLED);
    EXPECT_FALSE(bundle.GetBundleContext());
    EXPECT_EQ(bundleCount(), 1u);
    EXPECT_THROW(bundle.Uninstall(), std::logic_error);
    EXPECT_THROW(bundle.Start(), std::logic_error);
    EXPECT_THROW(framework->Uninstall(), std::runtime_error);

    // Uninstalling frees the location. The same file now gives a new bundle with an id of its own,
    // and the old handle does not come to mean the new bundle.
    auto again = context.InstallBundles(file.string());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again.front(), bundle);
    EXPECT_NE(again.front().GetBundleId(), bundle.GetBundleId());
}

TEST_F(BundleLifecycle, ComponentIsCreatedOnFirstUseAndDeletedWhenItsBundleStops) {
    auto& counters = fwtest::counters();
    // The counters are one set per process and other tests raise them too, so the checks compare
    // with the values at the start, not with zero.
    const int constructed = counters.constructed;
    const int destroyed = counters.destroyed;
    const int deleted = counters.instancesDeleted;

    auto bundles = context.InstallBundles(kBundlePath);
    ASSERT_EQ(bundles.size(), 1u);
    Bundle bundle = bundles.front();
    EXPECT_EQ(bundle.GetSymbolicName(), "framework_test_bundle");
    bundle.Start();

    auto ref = context.GetServiceReference<fwtest::Greeter>();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref.GetBundle(), bundle);
    EXPECT_EQ(ref.GetProperty("component.name").ToString(), "fwtest::GreeterImpl");
    EXPECT_EQ(counters.constructed, constructed);  // delayed until asked for

    {
        // This pointer is gone before Stop(), so no holder in the test keeps the object alive and
        // destroyed has gone up by the time Stop() returns.
        auto greeter = context.GetService(ref);
        ASSERT_TRUE(greeter);
        EXPECT_EQ(greeter->greet(), "hello");
        EXPECT_EQ(greeter->ownBundleName(), "framework_test_bundle");
        EXPECT_EQ(context.GetService(ref), greeter);  // a singleton
        EXPECT_EQ(counters.constructed, constructed + 1);
    }

    bundle.Stop();
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_RESOLVED);
    EXPECT_FALSE(ref);
    EXPECT_EQ(counters.destroyed, destroyed + 1);
    EXPECT_EQ(counters.instancesDeleted, deleted + 1);

    // A restart gives a fresh instance.
    bundle.Start();
    // Looked up anew, because the service behind ref went away with the first stop.
    auto greeter = context.GetService(context.GetServiceReference<fwtest::Greeter>());
    ASSERT_TRUE(greeter);
    EXPECT_EQ(counters.constructed, constructed + 2);
    // An object still held when its bundle stops lives on with its holder.
    bundle.Stop();
    // The instance is deleted at Stop() although greeter still holds the object; destroyed is
    // compared after reset() has dropped that hold.
    EXPECT_EQ(counters.instancesDeleted, deleted + 2);
    // Runs code from the bundle's library, so the library has to stay loaded after the bundle has
    // stopped.
    EXPECT_EQ(greeter->greet(), "hello");
    greeter.reset();
    EXPECT_EQ(counters.destroyed, destroyed + 2);
}

TEST_F(BundleLifecycle, ComponentWhoseConstructorThrowsGivesNoServiceAndALoggedReason) {
    auto& counters = fwtest::counters();
    const int deleted = counters.instancesDeleted;
    for (auto& b : context.InstallBundles(kBundlePath)) {
        b.Start();
    }
    // Starting the bundle does not run the component's constructor, so the reference is valid. The
    // constructor throws in GetService, which turns that into null.
    auto ref = context.GetServiceReference<fwtest::Broken>();
    ASSERT_TRUE(ref);
    EXPECT_EQ(context.GetService(ref), nullptr);
    // A failed fetch must not leave the caller counted as a user, and the instance is still
    // deleted once.
    EXPECT_TRUE(ref.GetUsingBundles().empty());
    EXPECT_EQ(counters.instancesDeleted, deleted + 1);
    // Null tells the caller nothing about the cause, so the log has to hold both the component's
    // name and the exception's text.
    const std::string text = log.str();
    EXPECT_NE(text.find("BrokenComponent"), std::string::npos) << text;
    EXPECT_NE(text.find("the broken component refuses to start"), std::string::npos) << text;
}

TEST_F(BundleLifecycle, FrameworkStopStopsBundlesAndWaitForStopReports) {
    auto bundles = context.InstallBundles(kBundlePath);
    bundles.front().Start();
    // Held throughout, so the framework must be able to stop while a service is in use.
    auto greeter = context.GetService(context.GetServiceReference<fwtest::Greeter>());
    ASSERT_TRUE(greeter);
    // The framework is still running, so the wait runs out and reports that as an event type
    // rather than by throwing.
    EXPECT_EQ(framework->WaitForStop(std::chrono::milliseconds(1)).GetType(),
              FrameworkEvent::FRAMEWORK_WAIT_TIMEDOUT);

    framework->Stop();
    // Zero means wait without a limit. The states are checked after this, when the stop is
    // complete.
    EXPECT_EQ(framework->WaitForStop(std::chrono::milliseconds::zero()).GetType(),
              FrameworkEvent::FRAMEWORK_STOPPED);
    EXPECT_EQ(framework->GetState(), Bundle::STATE_RESOLVED);
    EXPECT_EQ(bundles.front().GetState(), Bundle::STATE_RESOLVED);
    // Not running: returns at once.
    EXPECT_EQ(framework->WaitForStop(std::chrono::milliseconds::zero()).GetType(),
              FrameworkEvent::FRAMEWORK_STOPPED);

    // The same framework object can be started again after a stop and has a context once more.
    framework->Start();
    EXPECT_EQ(framework->GetState(), Bundle::STATE_ACTIVE);
    EXPECT_TRUE(framework->GetBundleContext());
}

// Does without the fixture because it needs a framework that has not been initialised yet.
TEST(Framework, InitGivesAContextAndTheLastHandleShutsDown) {
    Framework framework = FrameworkFactory().NewFramework();
    EXPECT_EQ(framework.GetState(), Bundle::STATE_INSTALLED);
    EXPECT_FALSE(framework.GetBundleContext());
    // Init() alone gives a usable context; the state stays at STARTING until Start() is called.
    framework.Init();
    EXPECT_EQ(framework.GetState(), Bundle::STATE_STARTING);
    BundleContext context = framework.GetBundleContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context.GetBundle().GetSymbolicName(), "system_bundle");
    EXPECT_EQ(framework.GetBundleId(), 0);
    // The assignment drops the last handle to the first framework. The context does not keep that
    // framework alive, so it turns false.
    framework = FrameworkFactory().NewFramework();  // the first one ends here
    EXPECT_FALSE(context);
    // The braces matter: with parentheses the statement would be read as a function declaration
    // and nothing would be constructed or thrown.
    EXPECT_THROW(Framework{Bundle()}, std::logic_error);
}

}  // namespace
