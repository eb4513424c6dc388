// serveBundleResources: a folder of a bundle's resources becomes a StaticFileSet service held in
// memory, once per bundle and path, gone when the bundle stops; malformed input registers
// nothing and names itself.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleResource.h>
#include <cppmicroservices/ServiceReference.h>

#include "connector/http/BundleResources.hpp"
#include "connector/http/StaticFileSet.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace {

using connector::http::BundleResourceOptions;
using connector::http::serveBundleResources;
using connector::http::StaticFileSet;
namespace fs = std::filesystem;

// Reads in binary mode, so that the bytes compare exactly with those served. A file that cannot be
// opened gives an empty string.
std::string Source(const std::string& path) {
    std::ifstream in(fs::path(SITE_SOURCE) / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Installs the site bundle and finds it again by its symbolic name, so that tests can register
// resources on behalf of that bundle.
class ServeBundleResources : public connector::testing::FrameworkTest {
  protected:
    ServeBundleResources()
        : FrameworkTest(connector::testing::FrameworkOptions().install(SITE_BUNDLE)) {}

    void SetUp() override {
        FrameworkTest::SetUp();
        for (auto& b : context.GetBundles()) {
            if (b.GetSymbolicName() == "apitest_site") {
                bundle = b;
            }
        }
        ASSERT_TRUE(bundle);
        bundleContext = bundle.GetBundleContext();
        // A bundle has a valid context only while it is starting, active or stopping, so this also
        // shows that the bundle was started.
        ASSERT_TRUE(bundleContext);
    }

    // Lets go of the bundle and its context before the base class tears down.
    void TearDown() override {
        bundleContext = {};
        bundle = nullptr;
        FrameworkTest::TearDown();
    }

    // Asks the framework anew on each call, so a test sees what is registered at that moment.
    std::vector<cppmicroservices::ServiceReference<StaticFileSet>> sets() {
        return context.GetServiceReferences<StaticFileSet>();
    }

    cppmicroservices::Bundle bundle;
    // Belongs to one run of the bundle: a test that stops and starts the bundle must fetch it
    // again.
    cppmicroservices::BundleContext bundleContext;
};

TEST_F(ServeBundleResources, TheFolderIsServedFromMemoryUnderThePath) {
    // Taken before the call as the lower bound for lastModified; an older time stamp from when the
    // bundle was built would fail.
    const auto before = std::time(nullptr);
    EXPECT_EQ(serveBundleResources(bundleContext, "web/", "/todo/"), "/todo/");
    const auto references = sets();
    ASSERT_EQ(references.size(), 1u);
    const auto& reference = references.front();
    EXPECT_EQ(reference.GetBundle(), bundle);
    EXPECT_EQ(reference.GetProperty(connector::http::kStaticFilesPathProperty).ToString(),
              "/todo/");
    EXPECT_EQ(reference.GetProperty(connector::http::kStaticFilesSourceProperty).ToString(),
              "bundle:apitest_site/web/");
    using cppmicroservices::any_cast;
    EXPECT_FALSE(
        any_cast<bool>(reference.GetProperty(connector::http::kStaticFilesSpaFallbackProperty)));
    EXPECT_FALSE(
        any_cast<bool>(reference.GetProperty(connector::http::kStaticFilesAllowHttpProperty)));
    EXPECT_TRUE(
        any_cast<bool>(reference.GetProperty(connector::http::kStaticFilesIndexFilesProperty)));

    const auto set = context.GetService(reference);
    // The name with a leading dot is included to show that hidden files are served too. The bytes
    // are compared with the source folder, the checksum with the bundle's own resource.
    for (const char* path : {"index.html", "css/site.css", ".hidden"}) {
        SCOPED_TRACE(path);
        const auto* file = set->find(path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->bytes, Source(std::string("web/") + path));
        EXPECT_EQ(file->crc32, bundle.GetResource(std::string("web/") + path).GetCrc32());
        EXPECT_GE(file->lastModified, before);
    }
    // Folders, files outside "web/", and names with the folder's prefix or a leading slash all
    // miss: find takes paths relative to the served folder.
    for (const char* path : {"css", "css/", "", "manifest.json", "../manifest.json",
                             "other/readme.txt", "web/index.html", "/index.html"}) {
        EXPECT_EQ(set->find(path), nullptr) << path;
    }
    // The empty path stands for the served folder itself, although find returns no file for it.
    EXPECT_TRUE(set->isFolder(""));
    EXPECT_TRUE(set->isFolder("css"));
    EXPECT_FALSE(set->isFolder("index.html"));
    EXPECT_FALSE(set->isFolder("other"));
}

TEST_F(ServeBundleResources, RepeatingTheCallKeepsOneSetAndOtherOptionsAreRefused) {
    serveBundleResources(bundleContext, "web/", "/todo/");
    const auto first = context.GetService(sets().at(0));
    // "/web" and "web/" name the same folder, so this counts as a repeat of the first call.
    EXPECT_EQ(serveBundleResources(bundleContext, "/web", "/todo/"), "/todo/");
    ASSERT_EQ(sets().size(), 1u);
    // The same object comes back, so the repeat did not replace the set with an equal one.
    EXPECT_EQ(context.GetService(sets().at(0)), first);

    BundleResourceOptions spa;
    spa.spaFallback = true;
    // Caught by hand rather than with EXPECT_THROW, because the message must name the path in
    // conflict.
    try {
        serveBundleResources(bundleContext, "web/", "/todo/", spa);
        ADD_FAILURE() << "other options at a path already served";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("/todo/"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sets().size(), 1u);

    // The new path lies below one already served, which is allowed, and may use its own options.
    serveBundleResources(bundleContext, "web/", "/todo/spa/", spa);
    EXPECT_EQ(sets().size(), 2u) << "another path is another set";
}

TEST_F(ServeBundleResources, TheSetGoesWhenTheBundleStopsAndComesBackWithTheNextStart) {
    serveBundleResources(bundleContext, "web/", "/todo/");
    // This pointer shares ownership of the set, which must therefore outlive its registration when
    // the bundle stops.
    const auto held = context.GetService(sets().at(0));
    bundle.Stop();
    EXPECT_TRUE(sets().empty());
    ASSERT_NE(held->find("index.html"), nullptr);
    EXPECT_EQ(held->find("index.html")->bytes, Source("web/index.html"))
        << "what the server still holds stays readable";

    bundle.Start();
    // The context from before the stop is no longer valid, so the next call needs the one of the
    // new run.
    bundleContext = bundle.GetBundleContext();
    serveBundleResources(bundleContext, "web/", "/todo/");
    // Exactly one set shows that nothing of the earlier run is left beside the new registration.
    EXPECT_EQ(sets().size(), 1u);
}

TEST_F(ServeBundleResources, MalformedInputIsRefusedByNameAndRegistersNothing) {
    // The last field is text the error message must contain: mostly the quoted folder or path, but
    // for a forbidden character just that character, such as '%' for "/to%20do/".
    struct Case {
        const char* label;
        const char* folder;
        const char* urlPath;
        const char* named;
    };
    const Case cases[] = {
        {"the root folder", "/", "/todo/", "'/'"},
        {"an empty folder name", "", "/todo/", "root"},
        {"a missing folder", "pages/", "/todo/", "'pages/'"},
        {"a file as folder", "web/index.html", "/todo/", "'web/index.html'"},
        {"no leading slash", "web/", "todo/", "'todo/'"},
        {"no trailing slash", "web/", "/todo", "'/todo'"},
        {"the bare root", "web/", "/", "'/'"},
        {"an empty segment", "web/", "/a//b/", "'/a//b/'"},
        {"a dot segment", "web/", "/a/./", "'/a/./'"},
        {"a parent segment", "web/", "/../", "'/../'"},
        {"a blank", "web/", "/to do/", "' '"},
        {"a query mark", "web/", "/todo?/", "'?'"},
        {"a percent sign", "web/", "/to%20do/", "'%'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            serveBundleResources(bundleContext, c.folder, c.urlPath);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        // Checked after every case, so that a set left registered is reported under the label of
        // the case that caused it.
        EXPECT_TRUE(sets().empty());
    }
    // A default-constructed context belongs to no bundle and must be refused with the same
    // exception type.
    EXPECT_THROW(serveBundleResources(cppmicroservices::BundleContext(), "web/", "/todo/"),
                 std::invalid_argument);
}

}  // namespace
