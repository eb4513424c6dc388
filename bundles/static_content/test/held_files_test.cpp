// Files held by each thread and served with no look at the disk: the same answers as from the
// disk, and a change told by the watch is served fresh by the next request.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compressor.hpp"
#include "FileCache.hpp"
#include "FileWatch.hpp"
#include "StaticContentHandler.hpp"
#include "StaticTree.hpp"

namespace connector::static_content {
namespace {

namespace fs = std::filesystem;
using http::HttpResponse;
using testing::header;
using testing::request;
using testing::script;
using testing::StaticTree;

// Puts a handler over a FileCache that watches the directory and checks the answers it gives once
// the serving thread holds a file. SetUp builds the cache, its watch and the handler on one shared
// tree. hold() repeats a request until the cache's hit count stands still, and serve() then gets
// the held answer. A test that changes files calls catchUp() on the watch before its next request,
// so that the result does not hang on when the change is taken in.
class HeldFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        StaticTree::write(tree.site() / "big.js", script(4096));
        CacheSettings settings;
        // The tree was written a moment ago, and a file is kept in memory only once it is old
        // enough. A clock one hour ahead makes the new files pass that test without waiting.
        settings.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
        settings.watchChanges = true;
        cache = std::make_shared<FileCache>(settings);
        // A fatal failure in SetUp keeps the test body from running, so hold() and the tests can
        // use the watch without a null check.
        ASSERT_NE(cache->watch(), nullptr) << "inotify is not available";
        handler = std::make_unique<StaticContentHandler>("/demo/", tree.site(), ServeOptions{},
                                                         cache, http::HeaderList{}, compressor);
    }
    // Runs the handler on the calling thread. Files are held per thread, so a request served from
    // another thread would not show what hold() prepared.
    HttpResponse serve(const http::HttpRequest& r) {
        HttpResponse response;
        handler->handle(r, response);
        return response;
    }
    // Serves `r` until this thread holds it: the file cache then sees no more requests. What
    // the watch has not told of yet is taken in first, so that no earlier change drops it.
    void hold(const http::HttpRequest& r) {
        cache->watch()->catchUp();
        serve(r);
        // Read between the two requests: the first may still go through the cache, while the
        // second must leave the count as it was.
        const auto hits = cache->stats().hits;
        serve(r);
        // A fatal assertion returns only from hold(), so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(cache->stats().hits, hits) << r.target << " is not held";
    }

    // Declared first and so destroyed last: the handler and the cache are released before the
    // tree.
    StaticTree tree;
    std::shared_ptr<FileCache> cache;
    const std::shared_ptr<Compressor> compressor =
        std::make_shared<Compressor>(CompressorSettings{0, 0, {}});
    std::unique_ptr<StaticContentHandler> handler;
};

TEST_F(HeldFiles, AHeldFileIsAnsweredAsFromTheDiskWithoutTheCache) {
    // The tag is taken from a real answer, since the file is newly written in each run.
    const std::string tag = header(serve(request("/demo/style.css")), "ETag");
    const http::HeaderList gzip{{"Accept-Encoding", "gzip"}};
    struct Case {
        const char* label;
        std::string target;
        http::HeaderList headers;
        const char* method;
    };
    // No expected status is listed, because a second handler supplies it. For the six bytes
    // "body{}", bytes=1-3 means "ody", and bytes=100- starts beyond the end.
    const Case cases[] = {
        {"a file", "/demo/style.css", {}, "GET"},
        {"HEAD", "/demo/style.css", {}, "HEAD"},
        {"unchanged", "/demo/style.css", {{"If-None-Match", tag}}, "GET"},
        {"a range", "/demo/style.css", {{"Range", "bytes=1-3"}}, "GET"},
        {"a range past the end", "/demo/style.css", {{"Range", "bytes=100-"}}, "GET"},
        {"a directory's index", "/demo/sub/", {}, "GET"},
        {"gzipped", "/demo/big.js", gzip, "GET"},
        {"gzip, with a range",
         "/demo/big.js",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}},
         "GET"},
        {"gzip, with a nonce", "/demo/big.js?nonce=abc", gzip, "GET"},
        {"not gzipped", "/demo/big.js", {}, "GET"},
    };
    // Given no cache, so its answers are the reference that the held ones are measured against.
    StaticContentHandler fromDisk("/demo/", tree.site(), ServeOptions{});
    for (const auto& c : cases) {
        const auto r = request(c.target, c.headers, c.method);
        ASSERT_NO_FATAL_FAILURE(hold(r));
        const auto held = serve(r);
        HttpResponse expected;
        fromDisk.handle(r, expected);
        EXPECT_EQ(held.status, expected.status) << c.label;
        EXPECT_EQ(held.headers, expected.headers) << c.label;
        EXPECT_EQ(StaticTree::sentBytes(held), StaticTree::sentBytes(expected)) << c.label;
        // sentBytes gives the content whether it is streamed or in memory, so this separate check
        // is what shows that the held answer came from memory.
        EXPECT_FALSE(StaticTree::streams(held)) << c.label;
    }
}

TEST_F(HeldFiles, AChangeToldByTheWatchIsServedByTheNextRequest) {
    const fs::path site = tree.site();
    fs::create_directories(site / "deep" / "er");
    StaticTree::write(site / "deep" / "er" / "page.html", "<p>one</p>");
    struct Case {
        const char* label;
        const char* target;
        std::function<void()> change;
        int status;
        const char* bytes;  // for 200
        const char* coding;
    };
    // The cases run in order and build on each other: the fifth renames deep to moved, and the
    // sixth starts from moved. Root can read a file whatever its mode, so the unreadable file is
    // still a 200 for root.
    const Case cases[] = {
        {"rewritten in place, same size", "/demo/style.css",
         [&] { StaticTree::write(site / "style.css", "BODY{}"); }, 200, "BODY{}", ""},
        {"renamed over", "/demo/app.js",
         [&] {
             // The new content is written under another name, so app.js changes only through the
             // rename and is never itself written to.
             StaticTree::write(site / "app.new", "2;");
             fs::rename(site / "app.new", site / "app.js");
         },
         200, "2;", ""},
        {"removed", "/demo/sub/data.json", [&] { fs::remove(site / "sub" / "data.json"); }, 404,
         nullptr, ""},
        {"made unreadable", "/demo/index.html",
         [&] { fs::permissions(site / "index.html", fs::perms::none); },
         ::geteuid() == 0 ? 200 : 404, "<html>home</html>", ""},
        {"a directory on the way moved", "/demo/deep/er/page.html",
         [&] { fs::rename(site / "deep", site / "moved"); }, 404, nullptr, ""},
        {"a directory on the way replaced by a link out", "/demo/moved/er/page.html",
         [&] {
             // The page can still be reached through the link, but it now lies outside the
             // directory, hence 403 and not 404.
             fs::rename(site / "moved", tree.base() / "outside");
             fs::create_directory_symlink(tree.base() / "outside", site / "moved");
         },
         403, nullptr, ""},
        {"a precompressed form put beside it", "/demo/big.js",
         [&] { StaticTree::write(site / "big.js.gz", "gzip bytes"); }, 200, "gzip bytes", "gzip"},
    };
    // Each file held before any change, so that no change comes before its holding.
    fs::rename(site / "deep", site / "moved");
    // The page is held under the name used by the sixth case, and then the directory gets its old
    // name back for the fifth.
    ASSERT_NO_FATAL_FAILURE(hold(request("/demo/moved/er/page.html")));
    fs::rename(site / "moved", site / "deep");
    for (const auto& c : cases) {
        const http::HeaderList headers{{"Accept-Encoding", "gzip"}};
        ASSERT_NO_FATAL_FAILURE(hold(request(c.target, headers)));
        // Taken after hold() has caught up with earlier changes, so that a higher value afterwards
        // points to this case's change.
        const auto seen = cache->watch()->generation();
        c.change();
        cache->watch()->catchUp();  // as the watch's thread does, microseconds after the change
        ASSERT_GT(cache->watch()->generation(), seen) << c.label << ": never told";
        const auto response = serve(request(c.target, headers));
        EXPECT_EQ(response.status, c.status) << c.label;
        // Each request offers gzip, yet only the case with big.js.gz beside the script expects a
        // coding.
        EXPECT_EQ(header(response, "Content-Encoding"), c.status == 200 ? c.coding : "") << c.label;
        if (c.status == 200) {
            EXPECT_EQ(StaticTree::sentBytes(response), c.bytes) << c.label;
        }
    }
}

TEST_F(HeldFiles, NothingIsHeldWithoutTheWatch) {
    CacheSettings settings;
    settings.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
    // watchChanges is left at its default here, and the cache then has no watch at all.
    const auto unwatched = std::make_shared<FileCache>(settings);
    EXPECT_EQ(unwatched->watch(), nullptr);
    StaticContentHandler plain("/demo/", tree.site(), ServeOptions{}, unwatched);
    for (int i = 0; i < 3; ++i) {
        HttpResponse response;
        plain.handle(request("/demo/style.css"), response);
        EXPECT_EQ(response.body, "body{}");
    }
    // Three requests give two hits: the first fills the cache and the next two find the file
    // there. With a held file the count would have stopped growing.
    EXPECT_EQ(unwatched->stats().hits, 2u) << "each request looks at the disk and the cache";
}

}  // namespace
}  // namespace connector::static_content
