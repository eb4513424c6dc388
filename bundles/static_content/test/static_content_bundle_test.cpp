// The built static content bundle in a framework: published directories become request-handler
// services with their path and HTTP properties; bad input changes nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StaticContentComponent.hpp"
#include "StaticTree.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/TestFramework.hpp"

namespace connector::static_content {
namespace {

using ::testing::HasSubstr;

// Installs the built bundle in a test framework and reaches it through the service registry, as a
// client would. service() looks up the publishing service, handlers() lists the request handlers
// registered so far, and the tests call those handlers directly with requests built by hand. Bad
// input has to throw std::invalid_argument with the offending value in its text and leave the
// registry as it was. The cache settings test stands apart: it needs no framework and reads its
// bounds straight from environment variables.
class StaticContentBundle : public ::testing::Test {
  protected:
    connector::testing::TestFramework framework{
        connector::testing::FrameworkOptions().install(BUNDLE_UNDER_TEST)};
    testing::StaticTree tree;

    // Looks the service up anew on each call. The returned pointer is the caller's only hold on
    // it, so a temporary lets the service go at the end of the statement.
    std::shared_ptr<http::StaticContentService> service() {
        auto& context = framework.context();
        return context.GetService(context.GetServiceReference<http::StaticContentService>());
    }
    std::vector<cppmicroservices::ServiceReference<http::RequestHandler>> handlers() {
        return framework.context().GetServiceReferences<http::RequestHandler>();
    }
    std::u16string site() const { return tree.site().u16string(); }
};

TEST_F(StaticContentBundle, PublishesADirectoryAsAHandlerUnderItsKeywordPath) {
    auto content = service();
    ASSERT_TRUE(content);
    // The keyword gains a slash on both sides in the returned path, while the handler's path
    // property below has no trailing slash: "demo" gives "/demo/" here and "/demo" there. This
    // call and the next differ in the third flag, which shows up as the allow-HTTP property, false
    // here and true there.
    EXPECT_EQ(content->addStaticContent("demo", site(), true, false, false, true, false), "/demo/");
    EXPECT_EQ(content->addStaticContent("/tools/v1/", site(), true, false, true, true, false),
              "/tools/v1/");
    const auto refs = handlers();
    ASSERT_EQ(refs.size(), 2u);
    // Keyed by path, so that the check does not depend on the order in which the registry lists
    // the handlers. any_cast throws on another type, so the property types are checked too.
    std::map<std::string, bool> allowHttp;
    for (const auto& ref : refs) {
        allowHttp[cppmicroservices::any_cast<std::string>(
            ref.GetProperty(http::kHandlerPathProperty))] =
            cppmicroservices::any_cast<bool>(ref.GetProperty(http::kHandlerAllowHttpProperty));
    }
    EXPECT_EQ(allowHttp, (std::map<std::string, bool>{{"/demo", false}, {"/tools/v1", true}}));

    http::HttpRequest request;
    request.method = "GET";
    // The raw target and the decoded path are separate fields and both must be set. They are equal
    // here because nothing in the path is encoded.
    request.target = request.path = "/demo/style.css";
    http::HttpResponse response;
    for (const auto& ref : refs) {
        if (cppmicroservices::any_cast<std::string>(ref.GetProperty(http::kHandlerPathProperty)) ==
            "/demo") {
            framework.context().GetService(ref)->handle(request, response);
        }
    }
    EXPECT_EQ(response.status, 200);
    // Streamed from disk, or from memory once the file is old enough to be kept.
    const auto css = std::filesystem::canonical(tree.site() / "style.css");
    std::ifstream in(css, std::ios::binary);
    EXPECT_EQ(testing::StaticTree::sentBytes(response),
              std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(StaticContentBundle, PublishedContentStaysWhileNobodyHoldsTheService) {
    // The connector looks the service up afresh for every call and lets it go again.
    service()->addStaticContent("demo", site(), true, false, false, true, false);
    // The temporary service pointer is already gone at this point, so the registration has to live
    // on without it.
    EXPECT_EQ(handlers().size(), 1u);
    // A new lookup must add to what is published, not start again from nothing.
    EXPECT_EQ(service()->addStaticContent("other", site(), true, false, false, true, false),
              "/other/");
    EXPECT_EQ(handlers().size(), 2u);
}

TEST_F(StaticContentBundle, RepublishingIsIdempotentAndMovingNeedsReplace) {
    auto content = service();
    const auto other = (tree.site() / "sub").u16string();
    content->addStaticContent("demo", site(), true, false, false, true, false);
    // The same keyword with the same directory is accepted without replace and adds no second
    // handler.
    content->addStaticContent("demo", site(), true, false, false, true, false);
    EXPECT_EQ(handlers().size(), 1u);
    try {
        // The last flag is replace. With false, giving the keyword another directory must throw;
        // the same call with true succeeds below.
        content->addStaticContent("demo", other, true, false, false, true, false);
        ADD_FAILURE() << "moved without replace";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("'demo' already serves"));
    }
    EXPECT_EQ(content->addStaticContent("demo", other, true, false, false, true, true), "/demo/");
    const auto refs = handlers();
    ASSERT_EQ(refs.size(), 1u);
    http::HttpRequest request;
    request.method = "GET";
    // data.json lies in sub, so it is found directly under /demo/ only if the handler now serves
    // the new directory. Under the old one its path was /demo/sub/data.json.
    request.target = request.path = "/demo/data.json";
    http::HttpResponse response;
    framework.context().GetService(refs.front())->handle(request, response);
    EXPECT_EQ(response.status, 200);
}

TEST_F(StaticContentBundle, BadKeywordsAndDirectoriesAreNamedAndChangeNothing) {
    auto content = service();
    const std::string missing = (tree.base() / "missing").string();
    const std::string file = (tree.base() / "secret.txt").string();
    struct Case {
        const char* label;
        std::string keyword;
        std::u16string path;
        // Text that the error message must contain, so that the user can see which value was
        // wrong.
        std::string named;
    };
    // Keywords are quoted as they were given: "a%2fb" is refused in its encoded form and is not
    // decoded in the message. Directories must be absolute, exist and be directories.
    const Case cases[] = {
        {"empty keyword", "", site(), "keyword ''"},
        {"only slashes", "//", site(), "keyword '//'"},
        {"dot dot keyword", "a/../b", site(), "keyword 'a/../b'"},
        {"blank in keyword", "my app", site(), "keyword 'my app'"},
        {"encoded keyword", "a%2fb", site(), "keyword 'a%2fb'"},
        {"relative directory", "demo", u"site", "directory 'site'"},
        {"empty directory", "demo", u"", "directory ''"},
        {"missing directory", "demo", (tree.base() / "missing").u16string(), missing},
        {"file, not directory", "demo", (tree.base() / "secret.txt").u16string(), file},
    };
    for (const auto& c : cases) {
        try {
            content->addStaticContent(c.keyword, c.path, true, false, false, true, false);
            // This failure is not fatal, so the remaining cases still run. An exception of another
            // type would leave the loop and fail the test.
            ADD_FAILURE() << c.label << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.named)) << c.label;
        }
    }
    // Checked after all the cases, so a handler left behind by any refused call would show here.
    EXPECT_TRUE(handlers().empty());
}

TEST_F(StaticContentBundle, AnUnreadableDirectoryIsNamed) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every directory";
    }
    const auto locked = tree.base() / "locked";
    // The directory exists and is absolute, so only its mode, set to 0 next, can be the reason for
    // refusal. The mode is restored at the end.
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    try {
        service()->addStaticContent("demo", locked.u16string(), true, false, false, true, false);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("is not readable"));
    }
    ::chmod(locked.c_str(), 0700);
}

TEST_F(StaticContentBundle, DotFilesAreServedOnlyWhenTheSettingAllowsThem) {
    using connector::testing::EnvGuard;
    std::filesystem::create_directories(tree.site() / ".git");
    // Two shapes are covered: a dot name as the file itself, and a dot name as a directory on the
    // way to an ordinary file.
    testing::StaticTree::write(tree.site() / ".git" / "config", "[core]");
    testing::StaticTree::write(tree.site() / ".env", "TOKEN=1");
    struct Case {
        const char* label;
        std::optional<std::string> setting;
        int status;  // for /demo/.env and /demo/.git/config
    };
    const Case cases[] = {
        {"unset", std::nullopt, 404},
        {"false", std::string("false"), 404},
        {"true", std::string("true"), 200},
    };
    for (const auto& c : cases) {
        // Set before publishing, because the setting has to be in place when addStaticContent
        // runs.
        EnvGuard guard(kDotFilesVariable, c.setting);
        auto content = service();
        // Replace is true, so each round swaps the handler for one made under the new setting and
        // the count stays at one.
        content->addStaticContent("demo", site(), true, false, false, true, true);
        const auto refs = handlers();
        ASSERT_EQ(refs.size(), 1u) << c.label;
        for (const char* path : {"/demo/.env", "/demo/.git/config"}) {
            http::HttpRequest request;
            request.method = "GET";
            request.target = request.path = path;
            http::HttpResponse response;
            framework.context().GetService(refs.front())->handle(request, response);
            EXPECT_EQ(response.status, c.status) << c.label << " " << path;
        }
    }
    // "yes" is neither taken as true nor ignored: publishing fails, and the message names both the
    // variable and the value.
    EnvGuard bad(kDotFilesVariable, std::string("yes"));
    try {
        service()->addStaticContent("other", site(), true, false, false, true, false);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr(kDotFilesVariable));
        EXPECT_THAT(e.what(), HasSubstr("'yes'"));
    }
    // The one handler left is "demo" from the last round of the loop.
    EXPECT_EQ(handlers().size(), 1u) << "a bad setting publishes nothing";
}

TEST(StaticContentCacheSettings, BoundsComeFromTheEnvironmentAndBadValuesAreNamed) {
    using connector::testing::EnvGuard;
    {
        // Clearing the variables keeps values from the surrounding environment out of the check of
        // the defaults: 8 MiB in total, 64 KiB per file and 4 MiB compressed.
        EnvGuard total(kCacheBytesVariable, std::nullopt);
        EnvGuard file(kCacheFileBytesVariable, std::nullopt);
        EnvGuard compressed(kCompressedBytesVariable, std::nullopt);
        const auto settings = cacheSettingsFromEnvironment();
        EXPECT_EQ(settings.maxTotalBytes, 8u << 20);
        EXPECT_EQ(settings.maxFileBytes, 64u << 10);
        EXPECT_EQ(settings.maxCompressedBytes, 4u << 20);
        EXPECT_TRUE(settings.watchChanges) << "the bundle serves held files without the disk";
    }
    {
        // Zero is a valid bound, and 1073741824, which is 1 << 30, is the largest one accepted:
        // one more is refused below. The bound per file may exceed the total.
        EnvGuard total(kCacheBytesVariable, "0");
        EnvGuard file(kCacheFileBytesVariable, "1073741824");
        EnvGuard compressed(kCompressedBytesVariable, "1000");
        const auto settings = cacheSettingsFromEnvironment();
        EXPECT_EQ(settings.maxTotalBytes, 0u);
        EXPECT_EQ(settings.maxFileBytes, 1u << 30);
        EXPECT_EQ(settings.maxCompressedBytes, 1000u);
    }
    for (const char* variable :
         {kCacheBytesVariable, kCacheFileBytesVariable, kCompressedBytesVariable}) {
        // A sign, a unit suffix, a leading blank, one above the limit, and a number too large for
        // 64 bits. Each must be refused whole, not read up to the first bad character or wrapped
        // round.
        for (const char* bad : {"-1", "4k", " 5", "1073741825", "99999999999999999999999"}) {
            EnvGuard guard(variable, std::string(bad));
            try {
                cacheSettingsFromEnvironment();
                ADD_FAILURE() << variable << "=" << bad << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_THAT(e.what(), HasSubstr(variable));
                EXPECT_THAT(e.what(), HasSubstr(std::string("'") + bad + "'"));
            }
        }
    }
}

}  // namespace
}  // namespace connector::static_content
