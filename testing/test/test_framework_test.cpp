// The tests' framework: bundle files with components start on either framework, failures name
// the file and leave nothing running, and the process's framework lasts exactly as long as the
// framework runs.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cppmicroservices/ServiceEvent.h>

#include "connector/security/v1/NonceService.hpp"
#include "connector/testing/ErrorText.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "connector/testing/TestFramework.hpp"
#include "foundation/cppmicroservices/Framework.hpp"

namespace {

namespace fs = std::filesystem;
using connector::testing::errorOf;
using connector::testing::FrameworkOptions;
using connector::testing::TestFramework;

const std::string kBundle = TESTING_TEST_BUNDLE;

// A file in this test's own folder.
std::string scratchFile(const std::string& name, const std::string& content) {
    // current_test_info() is null when no test is running, so this helper may only be called from
    // a test body. The test's name becomes the folder, so two tests can both write notes.txt
    // without touching each other's copy.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::path(::testing::TempDir()) / "test_framework" / info->name();
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Opening it also truncates a copy left by an earlier run.
    std::ofstream(dir / name) << content;
    return (dir / name).string();
}

TEST(TestFramework, StartsBundlesWithComponentsAfterTheRuntimeTheyNeed) {
    TestFramework framework(FrameworkOptions().install(kBundle));
    auto context = framework.context();
    EXPECT_TRUE(context.GetServiceReference<connector::security::v1::NonceService>())
        << "the bundle's components are running";
    // The expected count follows the build: 0 when declarativeServicesFile() is empty, 1 when it
    // names a file.
    EXPECT_EQ(framework.declarativeServicesBundles().size(),
              TestFramework::declarativeServicesFile().empty() ? 0u : 1u);
    EXPECT_FALSE(foundation::cppmicroservices::getFramework()) << "not asked to be the process's";
}

TEST(TestFramework, IsTheProcessFrameworkUntilItHasStopped) {
    TestFramework framework(FrameworkOptions().processFramework().install(kBundle));
    EXPECT_EQ(foundation::cppmicroservices::getFramework(), framework.framework());

    // Bundles stopping with the framework still find it as the process's framework.
    std::atomic<int> unregistering{0};
    // Both counters are declared after the framework, so they are destroyed before it. The
    // listener holds references to them, which is why stop() is called in the body, while they
    // still exist.
    std::atomic<int> withoutFramework{0};
    auto context = framework.context();
    context.AddServiceListener([&](const cppmicroservices::ServiceEvent& event) {
        if (event.GetType() == cppmicroservices::ServiceEvent::SERVICE_UNREGISTERING) {
            ++unregistering;
            if (!foundation::cppmicroservices::getFramework()) {
                ++withoutFramework;
            }
        }
    });
    framework.stop();
    // Without at least one unregistering event the listener would have checked nothing, and the
    // zero expected below would hold trivially.
    EXPECT_GT(unregistering.load(), 0);
    EXPECT_EQ(withoutFramework.load(), 0);
    EXPECT_FALSE(foundation::cppmicroservices::getFramework());
}

TEST(TestFramework, LeavesAnotherProcessFrameworkAlone) {
    TestFramework own(FrameworkOptions().processFramework());
    {
        // Built with default options, so it never asks to be the process's framework. It goes
        // through both stop() and destruction before the check that the outer one is still
        // registered.
        TestFramework other;
        other.stop();
    }
    EXPECT_EQ(foundation::cppmicroservices::getFramework(), own.framework());
}

// Starts that fail: the error names the file, and neither a framework nor the process's
// framework is left behind.
TEST(TestFramework, AFailedStartNamesTheFileAndLeavesNothingRunning) {
    const std::string missing = (fs::path(::testing::TempDir()) / "no-such-bundle.so").string();
    const std::string text = scratchFile("notes.txt", "no bundle in here");
    struct Case {
        std::string label;
        std::vector<std::string> files;
        std::string named;
    };
    // In the last case kBundle comes first and is valid, so the error must name the second file,
    // and the work done for the first must be undone as well.
    const std::vector<Case> cases = {
        {"a missing file", {missing}, missing},
        {"a file that is no bundle", {text}, text},
        {"a bad file after a good one", {kBundle, text}, text},
    };
    for (const auto& c : cases) {
        // Options are built afresh for each case, because install() adds to them and files from an
        // earlier case would otherwise carry over.
        FrameworkOptions options;
        options.processFramework();
        for (const auto& file : c.files) {
            options.install(file);
        }
        const std::string error = errorOf([&] { TestFramework framework(options); });
        EXPECT_NE(error.find("Bundle file '" + c.named + "'"), std::string::npos)
            << c.label << ": " << error;
        // Checked inside the loop, so a framework left registered is reported under the case that
        // left it.
        EXPECT_FALSE(foundation::cppmicroservices::getFramework()) << c.label;
    }
}

TEST(TestFramework, AFileThatDoesNotInstallLaterChangesNothing) {
    TestFramework framework(FrameworkOptions().processFramework().install(kBundle));
    auto context = framework.context();
    const auto before = context.GetBundles().size();
    const std::string text = scratchFile("notes.txt", "no bundle in here");
    // rfind with position 0 can match only at index 0, so this requires the message to begin with
    // the file's name, where the failed starts above accept it anywhere in the text.
    EXPECT_EQ(errorOf([&] { framework.install(text); }).rfind("Bundle file '" + text + "'", 0), 0u);
    EXPECT_EQ(context.GetBundles().size(), before);
    EXPECT_EQ(framework.framework()->GetState(), cppmicroservices::Bundle::STATE_ACTIVE);
    EXPECT_EQ(foundation::cppmicroservices::getFramework(), framework.framework());
}

// Hides the library fixture of the same name inside this namespace, so the base is written fully
// qualified. TEST_F needs a default constructor, hence the options are fixed here.
class FrameworkTest : public connector::testing::FrameworkTest {
  protected:
    FrameworkTest()
        : connector::testing::FrameworkTest(
              FrameworkOptions().processFramework().install(kBundle)) {}
};

TEST_F(FrameworkTest, GivesTheRunningFrameworkAndItsContext) {
    EXPECT_EQ(foundation::cppmicroservices::getFramework(), framework);
    EXPECT_EQ(context.GetBundle().GetBundleId(), 0);
    EXPECT_TRUE(context.GetServiceReference<connector::security::v1::NonceService>());
    // GoogleTest calls TearDown() again after the body, so the fixture has to tolerate a second
    // call.
    TearDown();
    EXPECT_FALSE(foundation::cppmicroservices::getFramework());
    // The framework pointer is still used after TearDown(), so the fixture must keep it set; a
    // stopped framework reports RESOLVED, not ACTIVE.
    EXPECT_EQ(framework->GetState(), cppmicroservices::Bundle::STATE_RESOLVED);
}

}  // namespace
