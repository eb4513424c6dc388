// Serving one directory: what is reachable, what is refused, validators, HEAD and the options.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StaticContentHandler.hpp"
#include "StaticTree.hpp"

namespace connector::static_content {
namespace {

using http::HttpRequest;
using http::HttpResponse;
using ::testing::HasSubstr;
using testing::header;
using testing::request;

// Sends requests to a StaticContentHandler over a real directory tree and checks the status, the
// headers and which file is streamed. serve() builds a new handler without a cache for each
// request, so the answer depends only on the request, the options and what is on the disk at that
// moment. Tests that replace the directory under a live handler, or give it header fields of its
// own, build one themselves and keep it across requests. Streamed files are compared by identity,
// not by path, so a link counts as the file it leads to.
class ServedDirectory : public ::testing::Test {
  protected:
    testing::StaticTree tree;

    HttpResponse serve(const HttpRequest& r, ServeOptions options = {}) {
        StaticContentHandler handler("/demo/", tree.site(), std::move(options));
        HttpResponse response;
        handler.handle(r, response);
        return response;
    }
};

TEST_F(ServedDirectory, ServesFilesInsideTheDirectoryAndRefusesEveryWayOut) {
    struct Case {
        const char* label;
        HttpRequest request;
        int status;
        const char* file;  // under the site directory, for 200
    };
    // Sets the decoded path apart from the raw target, so a case can pair any encoding with the
    // path that a server would pass on after decoding it.
    auto decoded = [](const char* target, const char* path) {
        auto r = request(target);
        r.path = path;
        return r;
    };
    // Both forms of the path are checked. "%252e" decodes once to "%2e", which is still encoded
    // and so is refused. "style%2ecss" is refused although its decoded path names a real file. The
    // same sequences after the '?' do no harm, since the query takes no part in finding the file.
    const Case cases[] = {
        {"index by directory", request("/demo/"), 200, "index.html"},
        {"file", request("/demo/style.css"), 200, "style.css"},
        {"subdirectory file", request("/demo/sub/data.json"), 200, "sub/data.json"},
        {"subdirectory index", request("/demo/sub/"), 200, "sub/index.html"},
        {"link inside", request("/demo/alias.css"), 200, "style.css"},
        {"missing", request("/demo/nope.html"), 404, nullptr},
        {"empty directory", request("/demo/empty/"), 404, nullptr},
        {"other prefix", request("/other/index.html"), 404, nullptr},
        {"dot dot", request("/demo/../secret.txt"), 403, nullptr},
        {"dot dot inside", request("/demo/sub/../style.css"), 403, nullptr},
        {"dot", request("/demo/./style.css"), 403, nullptr},
        {"empty segment", request("/demo//etc/passwd"), 403, nullptr},
        {"backslash", request("/demo/..\\secret.txt"), 403, nullptr},
        {"encoded dots", decoded("/demo/%2e%2e/secret.txt", "/demo/../secret.txt"), 403, nullptr},
        {"encoded dots, lower path kept", decoded("/demo/%2E%2E/x", "/demo/%2E%2E/x"), 403,
         nullptr},
        {"encoded slash", decoded("/demo/..%2fsecret.txt", "/demo/../secret.txt"), 403, nullptr},
        {"encoded backslash", decoded("/demo/..%5Csecret.txt", "/demo/..\\secret.txt"), 403,
         nullptr},
        {"double encoding", decoded("/demo/%252e%252e/secret.txt", "/demo/%2e%2e/secret.txt"), 403,
         nullptr},
        {"link out to a file", request("/demo/leak.txt"), 403, nullptr},
        {"link out to a directory", request("/demo/up/secret.txt"), 403, nullptr},
        {"link into a sibling named like the directory", request("/demo/private.txt"), 403,
         nullptr},
        {"encoded single dot in a name", decoded("/demo/style%2ecss", "/demo/style.css"), 403,
         nullptr},
        {"encoded slash in the query", request("/demo/style.css?next=%2Fhome"), 200, "style.css"},
        {"encoded dots in the query", request("/demo/style.css?a=%2e%2e&b=%5c"), 200, "style.css"},
        {"encoded slash before a query",
         decoded("/demo/..%2fsecret.txt?x=1", "/demo/../secret.txt"), 403, nullptr},
    };
    for (const auto& c : cases) {
        const auto response = serve(c.request);
        EXPECT_EQ(response.status, c.status) << c.label;
        if (c.file) {
            // A request for alias.css must stream the very file that style.css names.
            EXPECT_EQ(testing::StaticTree::streamedFile(response),
                      testing::StaticTree::fileIdentity(tree.site() / c.file))
                << c.label;
        } else {
            EXPECT_FALSE(testing::StaticTree::streams(response)) << c.label;
        }
        // Empty even for a 200: the answer hands over the content and no path that would have to
        // be looked up a second time.
        EXPECT_EQ(response.file, "") << c.label;
    }
}

TEST_F(ServedDirectory, IndexFilesFallbacksAndAReplacedDirectoryCannotLeadOut) {
    namespace fs = std::filesystem;
    fs::create_directories(tree.site() / "linked");
    // The request path is harmless here, and only the index file chosen by the handler leads out,
    // so the index needs the same check as a named file.
    fs::create_symlink(tree.base() / "secret.txt", tree.site() / "linked" / "index.html");
    fs::create_directories(tree.site() / "aliased");
    fs::create_symlink(tree.site() / "index.html", tree.site() / "aliased" / "index.html");
    EXPECT_EQ(serve(request("/demo/linked/")).status, 403);
    const auto aliased = serve(request("/demo/aliased/"));
    EXPECT_EQ(aliased.status, 200);
    EXPECT_EQ(testing::StaticTree::streamedFile(aliased),
              testing::StaticTree::fileIdentity(tree.site() / "index.html"));

    ServeOptions fallback;
    // With this option a path that matches no file is answered with the index page.
    fallback.spaFallback = true;
    EXPECT_EQ(serve(request("/demo/route/x"), fallback).status, 200);
    // The fallback page now leads out of the directory. The answer is a plain 404, as the path
    // asked for does not exist, and nothing is streamed.
    fs::remove(tree.site() / "index.html");
    fs::create_symlink(tree.base() / "secret.txt", tree.site() / "index.html");
    const auto leaked = serve(request("/demo/route/x"), fallback);
    EXPECT_EQ(leaked.status, 404);
    EXPECT_FALSE(testing::StaticTree::streams(leaked));

    // The directory's path made to lead elsewhere after the handler resolved it: the
    // directory itself replaced by a link, then one of its parents.
    StaticContentHandler handler("/demo/", tree.site(), {});
    // Uses the one handler made above, so that the directory it resolved at construction can be
    // changed beneath it.
    auto served = [&](const char* target) {
        HttpResponse response;
        handler.handle(request(target), response);
        return std::make_pair(response.status, testing::StaticTree::streams(response));
    };
    const fs::path base = tree.base();
    fs::rename(tree.site(), base / "moved");
    // The site path now leads to its own parent, where secret.txt really exists, so a plain open
    // of the path would succeed.
    fs::create_directory_symlink(base, tree.site());
    EXPECT_EQ(served("/demo/secret.txt"), std::make_pair(403, false));
    // Removes only the link and not the directory it points to, which frees the name for the
    // rename that follows.
    fs::remove(tree.site());
    fs::rename(base / "moved", tree.site());
    // The refusal is not remembered: once the real directory is back, the same handler serves it
    // again.
    EXPECT_EQ(served("/demo/style.css").first, 200);

    // The directory made anew at its path (the old one kept, so that its inode is not reused):
    // the same path without a link on the way, served.
    fs::rename(tree.site(), base / "old");
    fs::create_directories(tree.site());
    testing::StaticTree::write(tree.site() / "style.css", "anew");
    HttpResponse anew;
    handler.handle(request("/demo/style.css"), anew);
    EXPECT_EQ(anew.status, 200);
    EXPECT_EQ(testing::StaticTree::sentBytes(anew), "anew");
    fs::remove_all(tree.site());
    fs::rename(base / "old", tree.site());

    // Both names lie beside the base directory and not in it, because the base itself is about to
    // be renamed.
    const fs::path elsewhere = base.string() + ".elsewhere";
    const fs::path kept = base.string() + ".kept";
    fs::create_directories(elsewhere / "site");
    // The file exists at the swapped path, so a 404 could not be mistaken for the refusal expected
    // below.
    testing::StaticTree::write(elsewhere / "site" / "other.txt", "not served");
    fs::rename(base, kept);
    fs::create_directory_symlink(elsewhere, base);
    // The result is only stored here and is compared after everything is back in place. The link
    // has to go before the rename, as a directory cannot be renamed over a link.
    const auto swapped = served("/demo/other.txt");
    fs::remove(base);
    fs::rename(kept, base);
    fs::remove_all(elsewhere);
    EXPECT_EQ(swapped, std::make_pair(403, false));
}

TEST_F(ServedDirectory, LinksAreFollowedWhereverTheyGoWhileTheyEndInside) {
    namespace fs = std::filesystem;
    const fs::path site = tree.site();
    // A relative link is read from the directory that holds it: this one climbs to the base and
    // comes back into site.
    fs::create_symlink("../site/style.css", site / "back.css");
    fs::create_symlink("../site-private/private.txt", site / "around.txt");
    // Mixes "/./", "..", and a doubled slash in an absolute link target; all of them must resolve
    // to sub/data.json.
    fs::create_symlink(tree.base().string() + "/./site/../site//sub/data.json", site / "dots.json");
    fs::create_symlink("..", site / "parent");
    fs::create_symlink("sub", site / "inner");
    // More steps up than the path is likely to have. At the root ".." stays at the root, so the
    // link ends there.
    fs::create_symlink("../../../../../../../../../../../..", site / "top");
    // Each link points to the other, so following them never reaches a file. The answer must be a
    // 404, not an endless search.
    fs::create_symlink("loop-b", site / "loop-a");
    fs::create_symlink("loop-a", site / "loop-b");
    struct Case {
        const char* label;
        const char* target;
        int status;
        const char* file;  // under the site directory, for 200
    };
    // Where the path ends decides, not the way it takes: parent/site/style.css leaves and returns
    // and is served, while parent/secret.txt stays outside and is refused.
    const Case cases[] = {
        {"out and back in", "/demo/back.css", 200, "style.css"},
        {"out into a sibling", "/demo/around.txt", 403, nullptr},
        {"absolute, with dots on the way", "/demo/dots.json", 200, "sub/data.json"},
        {"the parent itself", "/demo/parent/", 403, nullptr},
        {"through the parent and back", "/demo/parent/site/style.css", 200, "style.css"},
        {"through the parent elsewhere", "/demo/parent/secret.txt", 403, nullptr},
        {"a directory inside", "/demo/inner/data.json", 200, "sub/data.json"},
        {"far above the root", "/demo/top/etc/passwd", 403, nullptr},
        {"a loop", "/demo/loop-a", 404, nullptr},
    };
    for (const auto& c : cases) {
        const auto response = serve(request(c.target));
        EXPECT_EQ(response.status, c.status) << c.label;
        if (c.file) {
            EXPECT_EQ(testing::StaticTree::streamedFile(response),
                      testing::StaticTree::fileIdentity(site / c.file))
                << c.label;
        } else {
            EXPECT_FALSE(testing::StaticTree::streams(response)) << c.label;
        }
    }
}

TEST_F(ServedDirectory, NulInTheDecodedPathIsRefused) {
    auto r = request("/demo/style.css%00.html");
    // The length is given because a string built from the literal alone would stop at the NUL and
    // become /demo/style.css, a file that is served. The count is 15 characters, the NUL, and 5
    // for ".html", 21 in all.
    r.path = std::string("/demo/style.css\0.html", 21);
    EXPECT_EQ(serve(r).status, 403);
}

TEST_F(ServedDirectory, DirectoriesWithoutTheirSlashAreRedirected) {
    auto r = request("/demo/sub?x=1");
    // The redirect must carry the context root, as the browser sees it as part of the path. The
    // slash goes before the query: /ctx, /demo/sub, / and ?x=1.
    r.contextRoot = "/ctx";
    auto response = serve(r);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(header(response, "Location"), "/ctx/demo/sub/?x=1");
    // The handler's own prefix without its final slash still belongs to it and is redirected, not
    // reported as missing.
    response = serve(request("/demo"));
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(header(response, "Location"), "/demo/");
}

TEST_F(ServedDirectory, ContentTypesFollowTheExtension) {
    // The type comes from the index file that is served, since the request path has no extension.
    EXPECT_EQ(header(serve(request("/demo/")), "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(serve(request("/demo/style.css")), "Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(header(serve(request("/demo/app.js")), "Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(header(serve(request("/demo/sub/data.json")), "Content-Type"), "application/json");
    // The extension is matched without regard to case. An unknown one and a name without any both
    // fall back to the generic binary type.
    EXPECT_EQ(contentTypeFor("x.PNG"), "image/png");
    EXPECT_EQ(contentTypeFor("x.unknown"), "application/octet-stream");
    EXPECT_EQ(contentTypeFor("Makefile"), "application/octet-stream");
    // Tells browsers to keep to the declared type and not to guess one from the content.
    EXPECT_EQ(header(serve(request("/demo/style.css")), "X-Content-Type-Options"), "nosniff");
}

TEST_F(ServedDirectory, ValidatorsAnswerConditionalRequestsWith304) {
    const auto first = serve(request("/demo/style.css"));
    const auto tag = header(first, "ETag");
    const auto modified = header(first, "Last-Modified");
    ASSERT_FALSE(tag.empty());
    EXPECT_THAT(modified, HasSubstr(" GMT"));

    struct Case {
        const char* label;
        http::HeaderList headers;
        int status;
    };
    // If-None-Match uses the weak comparison, so W/ before the tag still matches, also within a
    // list and under a lower-case field name. When it is present the date is ignored: a tag that
    // differs gives 200 even with a matching date. A date that cannot be parsed counts as absent.
    const Case cases[] = {
        {"same tag", {{"If-None-Match", tag}}, 304},
        {"weak form in a list", {{"if-none-match", "\"x\", W/" + tag}}, 304},
        {"any", {{"If-None-Match", "*"}}, 304},
        {"other tag", {{"If-None-Match", "\"other\""}}, 200},
        {"other tag wins over a date",
         {{"If-None-Match", "\"o\""}, {"If-Modified-Since", modified}},
         200},
        {"same date", {{"If-Modified-Since", modified}}, 304},
        {"earlier date", {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200},
        {"garbage date", {{"If-Modified-Since", "yesterday"}}, 200},
    };
    for (const auto& c : cases) {
        auto r = request("/demo/style.css");
        r.headers = c.headers;
        const auto response = serve(r);
        EXPECT_EQ(response.status, c.status) << c.label;
        // A 304 carries no content; each of the other answers here streams the file.
        EXPECT_EQ(testing::StaticTree::streams(response), c.status != 304) << c.label;
    }

    // Rewritten at the same size, with a new time: the time alone tells the versions apart.
    testing::StaticTree::write(tree.site() / "style.css", "BODY{}");
    struct timespec times[2] = {};
    // A fixed time in the past, unlike the time at which the file was just written, so the test
    // does not rely on the resolution of the clock.
    times[0].tv_sec = times[1].tv_sec = 1700000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.site() / "style.css").c_str(), times, 0), 0);
    auto r = request("/demo/style.css");
    r.headers = {{"If-None-Match", tag}};
    const auto sameSize = serve(r);
    EXPECT_EQ(sameSize.status, 200) << "a file rewritten at the same size has a new tag";
    EXPECT_NE(header(sameSize, "ETag"), tag);

    // Now the size changes too, from 6 to 15 bytes. The request still carries the first tag, which
    // must not match.
    testing::StaticTree::write(tree.site() / "style.css", "body{color:red}");
    EXPECT_EQ(serve(r).status, 200) << "a changed file has a new tag";
    // The third option turns the tag off.
    auto plain = serve(request("/demo/style.css"), ServeOptions{false, false, true});
    EXPECT_EQ(header(plain, "ETag"), "");
    // "*" gave a 304 above. With tags turned off the field is not acted on and the whole file is
    // sent.
    r.headers = {{"If-None-Match", "*"}};
    EXPECT_EQ(serve(r, ServeOptions{false, false, true}).status, 200);
}

TEST_F(ServedDirectory, HeadSendsTheHeadersAndLengthWithoutTheFile) {
    const auto response = serve(request("/demo/style.css", {}, "HEAD"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.file, "");
    EXPECT_FALSE(testing::StaticTree::streams(response));
    EXPECT_EQ(response.body, "");
    // The length of "body{}", which a GET would send, although the body here is empty.
    EXPECT_EQ(header(response, "Content-Length"), "6");
    EXPECT_FALSE(header(response, "ETag").empty());
    // Method names are case-sensitive, so "get" is refused like any other unsupported method.
    for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
        const auto refused = serve(request("/demo/style.css", {}, method));
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(header(refused, "Allow"), "GET, HEAD") << method;
    }
}

TEST_F(ServedDirectory, OptionsForIndexFilesAndClientRoutes) {
    // The first option stops a directory from being answered with its index file; files asked for
    // by name are not affected.
    const ServeOptions noIndex{true, false, false};
    EXPECT_EQ(serve(request("/demo/"), noIndex).status, 404);
    EXPECT_EQ(serve(request("/demo/style.css"), noIndex).status, 200);
    // Index files are off here as well, yet the fallback still serves index.html: the first option
    // governs requests for directories, not client routes.
    const ServeOptions spa{true, true, true};
    const auto routed = serve(request("/demo/settings/profile"), spa);
    EXPECT_EQ(routed.status, 200);
    EXPECT_EQ(testing::StaticTree::streamedFile(routed),
              testing::StaticTree::fileIdentity(tree.site() / "index.html"));
    // The fallback stands in only for files that are missing. A path that is refused stays a 403.
    EXPECT_EQ(serve(request("/demo/../secret.txt"), spa).status, 403);
}

TEST_F(ServedDirectory, ADirectorysOwnFieldsComeWithEveryAnswer) {
    // No cache is passed. The last argument holds the fields that this directory adds to its
    // answers.
    StaticContentHandler framable(
        "/demo/", tree.site(), {}, nullptr,
        {{"Content-Security-Policy", "frame-ancestors 'self'"}, {"X-Frame-Options", "SAMEORIGIN"}});
    struct Case {
        const char* label;
        HttpRequest request;
        int status;
    };
    // Covers the ways an answer can come about: a file, headers only, a redirect, and the three
    // kinds of refusal, since the fields must not be lost when the handler returns early.
    const Case cases[] = {
        {"a file", request("/demo/style.css"), 200},
        {"HEAD", request("/demo/style.css", {}, "HEAD"), 200},
        {"the directory without its slash", request("/demo"), 301},
        {"a missing file", request("/demo/missing.css"), 404},
        {"a way out", request("/demo/../secret.txt"), 403},
        {"another method", request("/demo/style.css", {}, "POST"), 405},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        framable.handle(c.request, response);
        EXPECT_EQ(response.status, c.status) << c.label;
        EXPECT_EQ(header(response, "Content-Security-Policy"), "frame-ancestors 'self'") << c.label;
        EXPECT_EQ(header(response, "X-Frame-Options"), "SAMEORIGIN") << c.label;
        // The same request to a handler without such fields leaves the header out, so the value
        // seen above comes from the constructor argument.
        EXPECT_EQ(header(serve(c.request), "Content-Security-Policy"), "")
            << c.label << ": the server's default applies";
    }
}

TEST_F(ServedDirectory, ADirectoryThatCannotBeResolvedIsNamed) {
    // One path does not exist, and the other exists but is a file.
    for (const auto& bad : {tree.base() / "missing", tree.base() / "secret.txt"}) {
        try {
            // The constructor itself must throw, so a bad directory is found when the handler is
            // made and not at the first request.
            const StaticContentHandler handler("/demo/", bad, {});
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(bad.string()));
        }
    }
}

}  // namespace
}  // namespace connector::static_content
