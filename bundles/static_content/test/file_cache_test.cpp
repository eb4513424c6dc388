// Small files served from memory: the same bytes as on disk, never a version the disk no longer
// holds, within both bounds, and safe under concurrent requests.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileCache.hpp"
#include "StaticContentHandler.hpp"
#include "StaticTree.hpp"

namespace connector::static_content {
namespace {

namespace fs = std::filesystem;
using http::HttpRequest;
using http::HttpResponse;
using std::chrono::system_clock;
using testing::header;

// `target` and `path` get the same text, which holds as long as a path has no query and no
// percent-encoding.
HttpRequest get(const std::string& path, const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.target = r.path = path;
    return r;
}

struct stat statOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info;
}

// Sets access and modification time alike. The change time can't be chosen this way: the call
// itself moves it to the present.
void setModified(const fs::path& file, const struct timespec& when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Long after every file of the test was written, so that all of them have settled.
system_clock::time_point later() {
    return system_clock::now() + std::chrono::hours(1);
}

// A test first calls use(), which builds a FileCache and a StaticContentHandler sharing it over
// the tree's site folder, then sends requests through serve(). Until use() has run, `handler` and
// `cache` are null. Since a hit and a fresh read should give the same answer, the tests tell them
// apart through the cache's stats().
class CachedFiles : public ::testing::Test {
  protected:
    testing::StaticTree tree;

    void use(CacheSettings settings) {
        // Without a clock of its own a test gets one an hour ahead, so that a file's first request
        // can already fill the cache. A test about settling has to set `now` itself.
        if (!settings.now) {
            settings.now = later;
        }
        // A second use() within one test starts again with an empty cache; the handler is rebuilt
        // after it because it shares the cache it was given.
        cache = std::make_shared<FileCache>(std::move(settings));
        handler =
            std::make_unique<StaticContentHandler>("/demo/", tree.site(), ServeOptions{}, cache);
    }
    HttpResponse serve(const std::string& path, const std::string& method = "GET") {
        HttpResponse response;
        handler->handle(get(path, method), response);
        return response;
    }
    // The text a response carries, from memory or streamed from its file.
    static std::string content(const HttpResponse& response) {
        return testing::StaticTree::sentBytes(response);
    }
    void write(const char* name, const std::string& text) {
        testing::StaticTree::write(tree.site() / name, text);
    }

    std::shared_ptr<FileCache> cache;
    std::unique_ptr<StaticContentHandler> handler;
};

TEST_F(CachedFiles, AHitServesTheFilesBytesFromMemoryWithTheSameValidators) {
    use({});
    const auto first = serve("/demo/style.css");
    const auto second = serve("/demo/style.css");
    // The first request filled the cache and the second was the one hit. Without this count both
    // answers could have come from disk.
    EXPECT_EQ(cache->stats().hits, 1u);
    for (const auto* response : {&first, &second}) {
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "body{}");
        EXPECT_EQ(response->file, "");
        EXPECT_EQ(header(*response, "Content-Type"), "text/css; charset=utf-8");
    }
    EXPECT_EQ(header(second, "ETag"), header(first, "ETag"));
    EXPECT_EQ(header(second, "Last-Modified"), header(first, "Last-Modified"));

    HttpRequest conditional = get("/demo/style.css");
    conditional.headers = {{"If-None-Match", header(first, "ETag")}};
    HttpResponse notModified;
    handler->handle(conditional, notModified);
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");
    const auto head = serve("/demo/style.css", "HEAD");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(header(head, "Content-Length"), "6");
}

TEST_F(CachedFiles, AChangedFileOfTheSameSizeIsServedFresh) {
    use({});
    const fs::path file = tree.site() / "app.js";
    struct Case {
        const char* label;
        // Gets the modification time from before the change, so that a case can shift it minimally
        // or reproduce it exactly.
        void (*change)(const fs::path& file, const struct timespec& modified);
        const char* text;
    };
    const Case cases[] = {
        {"rewritten in place, one nanosecond later",
         [](const fs::path& f, const struct timespec& modified) {
             testing::StaticTree::write(f, "2;");
             // The modulo keeps tv_nsec within the range utimensat accepts: 999999999 wraps to 0,
             // which still differs from the old time.
             setModified(f, {modified.tv_sec, (modified.tv_nsec + 1) % 1000000000});
         },
         "2;"},
        {"replaced by another file with the same time",
         [](const fs::path& f, const struct timespec& modified) {
             // Size and modification time will match the old file; the inode is what tells the two
             // apart, along with the change time.
             const fs::path next = f.string() + ".next";
             testing::StaticTree::write(next, "3;");
             setModified(next, modified);
             fs::rename(next, f);
         },
         "3;"},
    };
    for (const auto& c : cases) {
        // Loads the present version, in the second round the `2;` left by the first. The assertion
        // then makes sure a copy is in memory, as otherwise a fresh answer after the change would
        // prove nothing.
        serve("/demo/app.js");
        ASSERT_FALSE(testing::StaticTree::streams(serve("/demo/app.js")))
            << c.label << ": kept before the change";
        const auto before = statOf(file);
        c.change(file, before.st_mtim);
        const auto response = serve("/demo/app.js");
        EXPECT_EQ(content(response), c.text) << c.label;
        // Asked again because the request before may have refilled the cache, and what it stored
        // must be the new text too.
        EXPECT_EQ(content(serve("/demo/app.js")), c.text) << c.label;
    }
}

TEST_F(CachedFiles, AFileChangedTooRecentlyIsStreamedUntilItSettles) {
    // A rewrite within the same tick of the file system's clock would leave every time
    // unchanged; only a file left alone for `settle` is kept.
    const fs::path file = tree.site() / "app.js";
    const auto info = statOf(file);
    // Built from the change time because, unlike the modification time, it can't be set to a
    // chosen value. The table leaves the file alone, so one value serves all its cases.
    const auto changed =
        system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds(info.st_ctim.tv_sec) +
            std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
    struct Case {
        const char* label;
        system_clock::duration since;
        bool kept;
    };
    const Case cases[] = {
        {"just written", {}, false},
        {"a nanosecond short of settling", std::chrono::seconds(2) - std::chrono::nanoseconds(1),
         false},
        {"settled", std::chrono::seconds(2), true},
    };
    for (const auto& c : cases) {
        CacheSettings settings;
        settings.settle = std::chrono::seconds(2);
        // A frozen clock puts the request exactly `since` after the change. With `settle` at 2 s,
        // 1.999999999 s is too early and 2 s is enough: the bound is inclusive.
        settings.now = [at = changed + c.since] { return at; };
        use(settings);
        const auto response = serve("/demo/app.js");
        EXPECT_EQ(content(response), "1;") << c.label;
        EXPECT_EQ(!testing::StaticTree::streams(response), c.kept) << c.label;
        EXPECT_EQ(cache->stats().entries, c.kept ? 1u : 0u) << c.label;
    }

    // With the real clock: written just now, rewritten at once with the same size.
    use([] {
        CacheSettings settings;
        // Has to be given explicitly, or use() would put in the clock that runs an hour ahead.
        settings.now = [] { return system_clock::now(); };
        return settings;
    }());
    EXPECT_EQ(content(serve("/demo/app.js")), "1;");
    testing::StaticTree::write(file, "4;");
    // Puts the old time back, so that size and modification time both equal those of `1;` and
    // can't reveal the rewrite.
    setModified(file, info.st_mtim);
    EXPECT_EQ(content(serve("/demo/app.js")), "4;");
}

TEST_F(CachedFiles, FilesAboveTheLimitPerFileAreNeverKept) {
    CacheSettings settings;
    settings.maxFileBytes = 100;
    use(settings);
    struct Case {
        const char* label;
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {
        {"empty", 0, true},
        {"at the limit", 100, true},
        {"one byte above", 101, false},
        {"far above", 5000, false},
    };
    for (const auto& c : cases) {
        write("sized.bin", std::string(c.size, 'x'));
        // The first request gives the cache the chance to keep the file, the second shows whether
        // it did.
        serve("/demo/sized.bin");
        const auto response = serve("/demo/sized.bin");
        EXPECT_EQ(content(response), std::string(c.size, 'x')) << c.label;
        EXPECT_EQ(!testing::StaticTree::streams(response), c.kept) << c.label;
        // At 101 bytes the total must fall to 0: the 100-byte version kept one case earlier has to
        // go, although its successor isn't kept. For the empty file the total is 0 either way, so
        // there the check on streaming decides.
        EXPECT_EQ(cache->stats().bytes, c.kept ? c.size : 0u) << c.label;
    }
}

TEST_F(CachedFiles, TheTotalBoundEvictsTheLeastRecentlyServed) {
    CacheSettings settings;
    settings.maxFileBytes = 5000;
    settings.maxTotalBytes = 3000;
    use(settings);
    for (const char* name : {"a", "b", "c", "d"}) {
        write(name, std::string(1000, name[0]));
    }
    // Serving `a` again makes it more recent than `b` and `c`, so `b` has to make room for `d`.
    // Eviction by order of arrival would have taken `a`.
    for (const char* name : {"a", "b", "c", "a", "d"}) {
        serve(std::string("/demo/") + name);
    }
    EXPECT_EQ(cache->stats().entries, 3u);
    EXPECT_EQ(cache->stats().bytes, 3000u);
    const auto hitsBefore = cache->stats().hits;
    for (const char* name : {"a", "c", "d"}) {
        EXPECT_EQ(serve(std::string("/demo/") + name).body, std::string(1000, name[0])) << name;
    }
    EXPECT_EQ(cache->stats().hits, hitsBefore + 3) << "a, c and d were kept";
    EXPECT_EQ(serve("/demo/b").body, std::string(1000, 'b'));
    EXPECT_EQ(cache->stats().hits, hitsBefore + 3) << "b was evicted";
    EXPECT_EQ(cache->stats().bytes, 3000u);

    // 3001 bytes pass the limit per file of 5000 but can't fit into 3000 even with the cache
    // emptied.
    write("huge", std::string(3001, 'h'));
    EXPECT_EQ(content(serve("/demo/huge")), std::string(3001, 'h'));
    EXPECT_EQ(cache->stats().entries, 3u) << "a file above the whole bound evicts nothing";
}

TEST_F(CachedFiles, AFileRemovedOrReplacedByALinkOutIsNotServedFromMemory) {
    use({});
    ASSERT_EQ(serve("/demo/style.css").body, "body{}");
    ASSERT_EQ(serve("/demo/app.js").body, "1;");
    fs::remove(tree.site() / "style.css");
    const auto removed = serve("/demo/style.css");
    EXPECT_EQ(removed.status, 404);
    EXPECT_EQ(removed.body, "Not found\n");
    fs::remove(tree.site() / "app.js");
    fs::create_symlink(tree.base() / "secret.txt", tree.site() / "app.js");
    const auto linked = serve("/demo/app.js");
    EXPECT_EQ(linked.status, 403);
    EXPECT_THAT(linked.body, ::testing::Not(::testing::HasSubstr("1;")));
    // Each file was loaded once while it was in place; neither of the later requests may count as
    // a hit, although their names were known to the cache.
    EXPECT_EQ(cache->stats().hits, 0u);
}

TEST_F(CachedFiles, ConcurrentRequestsGetWholeFilesUnderTheirOwnValidators) {
    // Readers race each other, the eviction of a bound too small for all files, and a writer
    // that swaps in one of two versions of a file: every answer is one whole version, sent
    // with that version's Last-Modified.
    CacheSettings settings;
    // Room for three of the six files, each exactly at the limit per file, so that readers keep
    // evicting each other's entries.
    settings.maxFileBytes = 512;
    settings.maxTotalBytes = std::size_t{3} * 512;
    use(settings);
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "swapped"};
    for (const auto& name : names) {
        write(name.c_str(), std::string(512, name[1]));
    }
    const fs::path swapped = tree.site() / "swapped";
    const std::string versions[2] = {std::string(512, 'A'), std::string(512, 'B')};
    testing::StaticTree::write(swapped, versions[0]);
    setModified(swapped, {1600000000, 0});
    std::map<std::string, std::string> byModified;  // read-only once the threads run
    // Learns from the handler which Last-Modified text goes with which version. The times are a
    // full second apart because that header has no finer resolution; equal texts would merge into
    // one key, which the size check catches.
    for (int v = 0; v < 2; ++v) {
        const fs::path next = tree.site() / ("next" + std::to_string(v));
        testing::StaticTree::write(next, versions[v]);
        setModified(next, {1600000000 + v, 0});
        byModified[header(serve("/demo/next" + std::to_string(v)), "Last-Modified")] = versions[v];
    }
    ASSERT_EQ(byModified.size(), 2u);

    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    // Must equal the number of readers started below, since the writer runs until it reaches 0.
    std::atomic<int> readersLeft{4};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            start.wait();
            // Each name twice in a row: six names cycled through three places would otherwise
            // miss every time whenever one reader runs alone, as on a loaded machine.
            for (int i = 0; i < 300; ++i) {
                // Reader 0 asks for f0, f0, f1, f1 and so on while reader 3 starts at f3, which
                // spreads the readers over the names.
                const auto& name = names[static_cast<std::size_t>(i / 2 + r) % names.size()];
                const auto response = serve("/demo/" + name);
                if (!testing::StaticTree::streams(response) && response.status == 200) {
                    const auto version = byModified.find(header(response, "Last-Modified"));
                    // For `swapped` the expected bytes are looked up by the time sent along, so an
                    // 'A' body under the time of 'B' is a fault although both versions exist. An
                    // unknown time yields a text that no 512-byte body equals.
                    const std::string expected = name != "swapped" ? std::string(512, name[1])
                                                 : version != byModified.end() ? version->second
                                                                               : "no such version";
                    faults += response.body == expected ? 0 : 1;
                }
            }
            --readersLeft;
        });
    }
    threads.emplace_back([&] {
        start.wait();
        for (int v = 0; readersLeft > 0; v ^= 1) {
            const fs::path next = tree.site() / "writing";
            testing::StaticTree::write(next, versions[v]);
            // Set before the rename, or `swapped` would briefly show its time of writing, which
            // byModified doesn't know. The rename itself is atomic, so a reader opens one whole
            // version or the other.
            setModified(next, {1600000000 + v, 0});
            fs::rename(next, swapped);
        }
    });
    go.set_value();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_LE(cache->stats().bytes, 3u * 512);
    // Keeps the test from passing emptily: without a hit the readers would have tried the disk and
    // not the cache.
    EXPECT_GT(cache->stats().hits, 0u);
}

}  // namespace
}  // namespace connector::static_content
