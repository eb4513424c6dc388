// Reading a bundle's appended resources: looking paths up, listing and finding folders' entries,
// streaming content stored and deflated, and what an invalid resource or handle gives.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Checksum.h>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/BundleResource.h>
#include <cppmicroservices/BundleResourceStream.h>
#include <cppmicroservices/Framework.h>

#include "connector/testing/FrameworkTest.hpp"

namespace {

using namespace cppmicroservices;
namespace fs = std::filesystem;

// Takes every character from the stream buffer, so blanks and newlines survive, which formatted
// extraction would skip. A file stream that could not open has an empty buffer and gives an empty
// string, not an error.
std::string ReadStream(std::istream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each call opens a stream of its own, so repeated reads of one resource all start at its first
// byte. The default mode is binary because text mode leaves out a last newline and would not
// compare equal with Source().
std::string Read(const BundleResource& resource,
                 std::ios_base::openmode mode = std::ios_base::in | std::ios_base::binary) {
    BundleResourceStream in(resource, mode);
    return ReadStream(in);
}

// The file the build put into the bundle.
std::string Source(const std::string& path) {
    // The path must be relative: joining with a path that starts with a slash would replace the
    // folder instead of extending it.
    std::ifstream in(fs::path(FRAMEWORK_API_RESOURCES_SOURCE) / path, std::ios::binary);
    return ReadStream(in);
}

// Keeps the order of its input, so a comparison with an expected list checks the order of the
// results as well as their content.
std::vector<std::string> Paths(const std::vector<BundleResource>& resources) {
    std::vector<std::string> paths;
    paths.reserve(resources.size());
    for (const auto& resource : resources) {
        paths.push_back(resource.GetResourcePath());
    }
    return paths;
}

// Gives each test one installed bundle, the one that holds the resources, on top of what the base
// fixture sets up.
class BundleResources : public connector::testing::FrameworkTest {
  protected:
    // The base goes first because the install runs through the fixture's context.
    void SetUp() override {
        FrameworkTest::SetUp();
        const auto installed = context.InstallBundles(FRAMEWORK_API_RESOURCES);
        // A fatal failure here leaves SetUp before front() is called on an empty list. GoogleTest
        // then skips the test body but still runs TearDown, which therefore has to cope with a
        // handle that was never set.
        ASSERT_EQ(installed.size(), 1u);
        bundle = installed.front();
    }

    void TearDown() override {
        // Members are destroyed only after TearDown has returned, so without this line the handle
        // would outlast the base's tear-down.
        bundle = nullptr;
        FrameworkTest::TearDown();
    }

    Bundle bundle;
};

TEST_F(BundleResources, APathNamesAFileOrAFolderAndItsNameSplitsAtItsDots) {
    struct Case {
        const char* label;
        const char* path;
        bool dir;
        const char* resourcePath;
        const char* name;
        const char* folder;
        const char* base;
        const char* completeBase;
        const char* suffix;
        const char* completeSuffix;
    };
    // The base name ends at the first dot and the complete base name at the last: "archive.tar.gz"
    // gives "archive" and "archive.tar". The suffixes are what follows, "gz" after the last dot
    // and "tar.gz" after the first. In ".hidden" the only dot comes first, so both base names are
    // empty. A folder has an empty name and is its own path.
    const Case cases[] = {
        {"file", "notes/archive.tar.gz", false, "/notes/archive.tar.gz", "archive.tar.gz",
         "/notes/", "archive", "archive.tar", "gz", "tar.gz"},
        {"leading slash", "/web/app.js", false, "/web/app.js", "app.js", "/web/", "app", "app",
         "js", "js"},
        {"doubled slashes", "//web//css//site.css", false, "/web/css/site.css", "site.css",
         "/web/css/", "site", "site", "css", "css"},
        {"dot file", "web/.hidden", false, "/web/.hidden", ".hidden", "/web/", "", "", "hidden",
         "hidden"},
        {"manifest", "manifest.json", false, "/manifest.json", "manifest.json", "/", "manifest",
         "manifest", "json", "json"},
        {"letters' case ignored", "WEB/App.JS", false, "/WEB/App.JS", "App.JS", "/WEB/", "App",
         "App", "JS", "JS"},
        {"folder", "web/css/", true, "/web/css/", "", "/web/css/", "", "", "", ""},
        {"root", "/", true, "/", "", "/", "", "", "", ""},
        {"root as empty path", "", true, "/", "", "/", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The lookup normalizes the path: it adds a leading slash and folds doubled ones. It
        // ignores letters' case but keeps the spelling asked for, so "WEB/App.JS" finds the file
        // and reports "/WEB/App.JS".
        const auto resource = bundle.GetResource(c.path);
        ASSERT_TRUE(resource.IsValid());
        EXPECT_TRUE(static_cast<bool>(resource));
        EXPECT_EQ(resource.IsDir(), c.dir);
        EXPECT_EQ(resource.IsFile(), !c.dir);
        EXPECT_EQ(resource.GetResourcePath(), c.resourcePath);
        EXPECT_EQ(resource.GetName(), c.name);
        EXPECT_EQ(resource.GetPath(), c.folder);
        EXPECT_EQ(resource.GetBaseName(), c.base);
        EXPECT_EQ(resource.GetCompleteBaseName(), c.completeBase);
        EXPECT_EQ(resource.GetSuffix(), c.suffix);
        EXPECT_EQ(resource.GetCompleteSuffix(), c.completeSuffix);
        std::ostringstream printed;
        printed << resource;
        EXPECT_EQ(printed.str(), c.resourcePath);
    }
}

TEST_F(BundleResources, WhatTheBundleDoesNotHoldIsAnInvalidResourceThatReadsAsNothing) {
    // None of these is repaired by the normalizing: a folder needs its trailing slash here, and
    // dot segments are not resolved. FindResources is more lenient and takes "web" for the folder.
    const struct {
        const char* label;
        const char* path;
    } cases[] = {
        {"missing file", "web/missing.html"},
        {"folder without its slash", "web/css"},
        {"missing folder", "images/"},
        {"dot segment", "./web/app.js"},
        {"parent segment", "web/../manifest.json"},
        {"bundle folder repeated", "apitest_resources/manifest.json"},
    };
    // The default-constructed resource takes index 0, so the result of case i sits at i + 1 and
    // the trace below looks up cases[i - 1].
    std::vector<BundleResource> invalid{BundleResource()};
    for (const auto& c : cases) {
        invalid.push_back(bundle.GetResource(c.path));
    }
    for (std::size_t i = 0; i < invalid.size(); ++i) {
        const auto& resource = invalid[i];
        SCOPED_TRACE(i == 0 ? "default-constructed" : cases[i - 1].label);
        EXPECT_FALSE(resource.IsValid());
        EXPECT_FALSE(static_cast<bool>(resource));
        EXPECT_FALSE(resource.IsDir());
        EXPECT_TRUE(resource.IsFile()) << "not a folder, as CppMicroServices says";
        EXPECT_EQ(resource.GetResourcePath(), "");
        EXPECT_EQ(resource.GetName(), "");
        EXPECT_EQ(resource.GetPath(), "");
        EXPECT_EQ(resource.GetSize(), 0);
        EXPECT_EQ(resource.GetCompressedSize(), 0);
        EXPECT_EQ(resource.GetCrc32(), 0u);
        EXPECT_EQ(resource.GetLastModified(), 0);
        EXPECT_TRUE(resource.GetChildren().empty());
        EXPECT_EQ(Read(resource), "");
        EXPECT_EQ(resource, BundleResource()) << "invalid resources are all equal";
    }
}

TEST_F(BundleResources, AFolderListsItsOwnEntriesSortedWithTheFoldersSlash) {
    // Children are bare names of one level, so "css/" shows up under "web/" but not here. Child
    // resources follow the same order with full paths.
    const std::vector<std::string> root{"manifest.json", "notes/", "web/"};
    EXPECT_EQ(bundle.GetResource("/").GetChildren(), root);
    EXPECT_EQ(Paths(bundle.GetResource("/").GetChildResources()),
              (std::vector<std::string>{"/manifest.json", "/notes/", "/web/"}));
    EXPECT_EQ(bundle.GetResource("web/").GetChildren(),
              (std::vector<std::string>{".hidden", "app.js", "css/", "index.html"}));
    EXPECT_EQ(
        Paths(bundle.GetResource("web/").GetChildResources()),
        (std::vector<std::string>{"/web/.hidden", "/web/app.js", "/web/css/", "/web/index.html"}));
    // A file is no error here; it just has no entries.
    EXPECT_TRUE(bundle.GetResource("web/app.js").GetChildren().empty());
    EXPECT_TRUE(bundle.GetResource("web/app.js").GetChildResources().empty());
}

TEST_F(BundleResources, FindResourcesMatchesNamesPieceByPieceAndRecursesDepthFirst) {
    struct Case {
        const char* label;
        const char* path;
        const char* pattern;
        bool recurse;
        std::vector<std::string> found;
    };
    // Matching is not anchored: the pieces between stars need only occur in the name in this
    // order. So "cs*" finds "site.css" as well as the folder "css/", and "a*.g*" finds "a" and
    // then ".g" in "archive.tar.gz". An empty pattern matches everything. Unlike GetResource, the
    // path is compared with regard to case, and the folder searched is not itself among the
    // results.
    const std::vector<Case> cases = {
        {"everything, subfolders' entries before the subfolder",
         "",
         "",
         true,
         {"/manifest.json", "/notes/archive.tar.gz", "/notes/words.txt", "/notes/", "/web/.hidden",
          "/web/app.js", "/web/css/site.css", "/web/css/", "/web/index.html", "/web/"}},
        {"one level of the root", "/", "*", false, {"/manifest.json", "/notes/", "/web/"}},
        {"a folder without its slash",
         "web",
         "",
         false,
         {"/web/.hidden", "/web/app.js", "/web/css/", "/web/index.html"}},
        {"by suffix, recursing", "", "*.css", true, {"/web/css/site.css"}},
        {"by suffix, not recursing", "", "*.css", false, {}},
        {"a pattern without a star matches inside names",
         "web",
         "ndex",
         false,
         {"/web/index.html"}},
        {"pieces in order", "", "a*.g*", true, {"/notes/archive.tar.gz"}},
        {"a folder's name matches", "web", "cs*", true, {"/web/css/site.css", "/web/css/"}},
        {"case counts in names", "", "*.CSS", true, {}},
        {"case counts in the path", "WEB", "", false, {}},
        {"a missing folder", "images", "", true, {}},
        {"a file is no folder", "web/app.js", "", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Paths(bundle.FindResources(c.path, c.pattern, c.recurse)), c.found);
    }
}

TEST_F(BundleResources, AStreamReadsTheBytesTheBuildPutInStoredOrDeflated) {
    for (const char* path :
         {"notes/words.txt", "notes/archive.tar.gz", "web/index.html", "web/css/site.css"}) {
        SCOPED_TRACE(path);
        const auto resource = bundle.GetResource(path);
        const auto expected = Source(path);
        // Source() gives an empty string for a file it cannot open, and an unreadable resource
        // reads as empty too, so without this check the two could agree on nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Read(resource), expected);
        EXPECT_EQ(resource.GetSize(), static_cast<int>(expected.size()));
        // The checksum is worked out afresh from the source file, which shows that the resource's
        // CRC covers the uncompressed bytes.
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(expected);
        EXPECT_EQ(resource.GetCrc32(), crc.checksum());
    }
    const auto words = bundle.GetResource("notes/words.txt");
    // A stored entry has equal sizes and would fail this, so the loop above has read at least one
    // entry that really was inflated.
    EXPECT_LT(words.GetCompressedSize(), words.GetSize() / 4) << "deflated";
    const auto css = bundle.GetResource("web/css/site.css");
    EXPECT_EQ(css.GetCompressedSize(), css.GetSize()) << "stored: deflate would not shrink it";
}

TEST_F(BundleResources, TextModeLeavesOutALastNewlineAndTheStreamSeeks) {
    const auto words = bundle.GetResource("notes/words.txt");
    const auto bytes = Source("notes/words.txt");
    // The next check cuts off one character, which must be the newline and not part of the text.
    ASSERT_EQ(bytes.back(), '\n');
    EXPECT_EQ(Read(words, std::ios_base::in), bytes.substr(0, bytes.size() - 1));

    // Binary mode again, so that the end position counts the last newline and equals the full
    // size.
    BundleResourceStream in(words, std::ios_base::in | std::ios_base::binary);
    in.seekg(0, std::ios_base::end);
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), bytes.size());
    in.seekg(5);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "1");
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    EXPECT_EQ(line, "line 2 of a text that deflate shrinks well, line after line");
}

TEST_F(BundleResources, TheManifestIsAResourceToo) {
    const auto manifest = bundle.GetResource("manifest.json");
    ASSERT_TRUE(manifest.IsValid());
    EXPECT_EQ(Read(manifest), Source("manifest.json"));
    // The framework's own manifest file is served unparsed, with the bundle's private keys and
    // their quotes.
    EXPECT_NE(Read(manifest).find("\"apitest.purpose\""), std::string::npos);
}

TEST_F(BundleResources, ResourcesCarryTheTimeTheBuildStamped) {
    // The build stamps every staged file with 2020-01-01 00:00, local time.
    std::tm stamp{};
    // tm_year counts from 1900, so 120 means 2020. The month counts from 0 and stays at the zero
    // of the initializer, January.
    stamp.tm_year = 120;
    stamp.tm_mday = 1;
    // A negative value lets mktime find out whether daylight saving time applies. Zero would claim
    // that it does not, and be an hour off where January falls in summer time.
    stamp.tm_isdst = -1;
    const std::time_t expected = std::mktime(&stamp);
    EXPECT_EQ(bundle.GetResource("web/app.js").GetLastModified(), expected);
    EXPECT_EQ(bundle.GetResource("web/").GetLastModified(), expected);
}

TEST_F(BundleResources, ResourcesAreValuesComparedByBundleAndPath) {
    const auto app = bundle.GetResource("web/app.js");
    // The normalized paths are compared, so the doubled slash makes no difference.
    EXPECT_EQ(app, bundle.GetResource("//web/app.js"));
    EXPECT_NE(app, bundle.GetResource("web/index.html"));
    EXPECT_NE(app, BundleResource());
    // Within one bundle the path decides: "/manifest.json" sorts before "/web/app.js". The check
    // the other way round shows that the order is strict.
    EXPECT_TRUE(bundle.GetResource("manifest.json") < app);
    EXPECT_FALSE(app < bundle.GetResource("manifest.json"));
    // The copy is what is tested.
    const auto copy = app;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, app);
    EXPECT_EQ(std::hash<BundleResource>()(copy), std::hash<BundleResource>()(app));
    // Needs equality and hash to agree: three handles to one file, two of them looked up
    // separately, collapse into one element.
    const std::unordered_set<BundleResource> unique{app, copy, bundle.GetResource("web/app.js")};
    EXPECT_EQ(unique.size(), 1u);
    const auto found = bundle.FindResources("web", "*.js", false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front(), app);
}

TEST_F(BundleResources, AnInvalidHandleOrAnUninstalledBundleRefusesAndTheFrameworkHasNone) {
    // A handle to no bundle is a bad argument, while an uninstalled bundle below is a bad state.
    // Since std::invalid_argument derives from std::logic_error, the later checks would accept
    // either type.
    EXPECT_THROW(Bundle().GetResource("manifest.json"), std::invalid_argument);
    EXPECT_THROW(Bundle().FindResources("", "", true), std::invalid_argument);

    // The framework is a valid bundle without resources, so it answers with an invalid resource
    // and an empty list instead of throwing.
    EXPECT_FALSE(framework->GetResource("manifest.json").IsValid());
    EXPECT_TRUE(framework->FindResources("", "", true).empty());

    // Has to be taken before the uninstall, because afterwards the bundle refuses to hand out
    // resources.
    const auto kept = bundle.GetResource("web/app.js");
    bundle.Uninstall();
    EXPECT_THROW(bundle.GetResource("web/app.js"), std::logic_error);
    EXPECT_THROW(bundle.FindResources("", "", true), std::logic_error);
    EXPECT_EQ(Read(kept), Source("web/app.js")) << "a resource taken before stays readable";
}

}  // namespace
