// Gzip forms made away from the caller's thread: what is decided before compressing, one
// compression for many requests of one file, and the bound on the forms kept.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compression.hpp"
#include "Compressor.hpp"
#include "FileCache.hpp"
#include "StaticContentHandler.hpp"
#include "StaticTree.hpp"
#include "connector/testing/Threads.hpp"

namespace connector::static_content {
namespace {

namespace fs = std::filesystem;
using http::HttpResponse;
using testing::gunzip;
using testing::header;
using testing::request;
using testing::script;
using testing::StaticTree;

// How long a test waits for what it expects to happen at once: a failure, not a pace.
constexpr auto kPatience = std::chrono::seconds(20);

// A compression that counts its calls and, while `gate` is shut, holds them.
struct HeldCompression {
    // Atomic because the compressor's threads add to it while the test's thread reads it.
    std::atomic<int> calls{0};
    // Fulfilled by the first call alone. Its future can be fetched once per instance, so a test
    // waits on it at a single place.
    std::promise<void> entered;
    ::connector::testing::Gate gate;

    // The function stored in the settings captures `this`, so this object must outlive any
    // compressor built from them. The tests declare it before the compressor, so it is destroyed
    // after their own pointer to the compressor has gone.
    CompressorSettings settings(int threads) {
        CompressorSettings settings;
        settings.threads = threads;
        settings.compress = [this](std::string_view bytes) {
            // fetch_add returns the count before the addition, so one call alone sees 0 even when
            // several threads arrive together. A second set_value on the same promise would throw
            // std::future_error.
            if (calls.fetch_add(1) == 0) {
                entered.set_value();
            }
            // Counting and signalling come before the gate: once `entered` is ready, the test
            // knows that a compression has begun and can't finish until the gate opens.
            gate.pass();
            return gzip(bytes);
        };
        return settings;
    }
};

// Each test gets a fresh tree holding a 64 KiB script, far above kMinCompressBytes, so size never
// keeps big.js from being gzipped.
class Compression : public ::testing::Test {
  protected:
    void SetUp() override { StaticTree::write(tree.site() / "big.js", original); }

    // The cache's clock runs an hour ahead of the system's, so a file written a moment ago has, by
    // that clock, a modification time about an hour back. Any clock the caller put in `settings`
    // is replaced.
    static std::shared_ptr<FileCache> settledCache(CacheSettings settings = {}) {
        settings.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
        return std::make_shared<FileCache>(std::move(settings));
    }

    StaticTree tree;
    const std::string original = script(std::size_t{64} * 1024);
    const http::HeaderList gzipped{{"Accept-Encoding", "gzip"}};
};

// Runs every case twice, with compression left to the calling thread (0 threads) and with two
// workers, and checks both the answer and how many compressions it caused.
TEST_F(Compression, A304HeadOrRangeIsAnsweredWithoutCompressing) {
    struct Case {
        const char* label;
        const char* method;
        http::HeaderList headers;  // beside Accept-Encoding: gzip
        int status;
        const char* coding;
        bool compressesInCallingThread;  // when the caller compresses itself, HEAD is as GET
    };
    // The gzip form's tag is known from the file alone.
    const std::string identityTag = header(
        [&] {
            HttpResponse response;
            // With no cache, no compressor and no Accept-Encoding in the request, the answer
            // carries the tag of the file as it is.
            StaticContentHandler("/demo/", tree.site(), {})
                .handle(request("/demo/big.js"), response);
            return response;
        }(),
        "ETag");
    // Drops the closing quote and puts the suffix inside the quotes: "abc" becomes "abc-gzip".
    const std::string gzipTag = identityTag.substr(0, identityTag.size() - 1) + "-gzip\"";
    const Case cases[] = {
        {"HEAD", "HEAD", {}, 200, "", true},
        {"the gzip form's tag", "GET", {{"If-None-Match", gzipTag}}, 304, "gzip", false},
        {"the gzip form's tag, HEAD", "HEAD", {{"If-None-Match", gzipTag}}, 304, "gzip", false},
        {"the file's own tag", "GET", {{"If-None-Match", identityTag}}, 304, "", false},
        {"a range", "GET", {{"Range", "bytes=0-9"}}, 206, "", false},
    };
    for (const int threads : {0, 2}) {
        for (const auto& c : cases) {
            const std::string label = c.label + std::string(threads ? "" : ", in the caller");
            // The counter, compressor and cache are all new for each case, so a form made in one
            // case can't answer the next and the count starts from 0.
            HeldCompression held;
            // Opened before the request: with 0 threads the compression runs inside handle(),
            // which would otherwise block at the gate with nobody left to open it.
            held.gate.open();
            const auto compressor = std::make_shared<Compressor>(held.settings(threads));
            StaticContentHandler handler("/demo/", tree.site(), {}, settledCache(), {}, compressor);
            auto headers = gzipped;
            headers.insert(headers.end(), c.headers.begin(), c.headers.end());
            HttpResponse response;
            handler.handle(request("/demo/big.js", headers, c.method), response);
            // Lets queued work end before the count is read, so a compression that was started
            // needlessly would show up in `calls`.
            compressor->waitIdle();
            EXPECT_EQ(response.status, c.status) << label;
            // True just for the plain HEAD with 0 threads, where the expected coding turns from ""
            // to "gzip" and the count from 0 to 1.
            const bool compressed = threads == 0 && c.compressesInCallingThread;
            EXPECT_EQ(header(response, "Content-Encoding"), compressed ? "gzip" : c.coding)
                << label;
            EXPECT_EQ(header(response, "Vary"), "Accept-Encoding") << label;
            EXPECT_EQ(held.calls.load(), compressed ? 1 : 0) << label;
        }
    }
}

TEST_F(Compression, ManyMissesOfOneFileCompressItOnceWhileNoCallerWaits) {
    HeldCompression held;
    const auto compressor = std::make_shared<Compressor>(held.settings(2));
    const auto cache = settledCache();
    StaticContentHandler handler("/demo/", tree.site(), {}, cache, {}, compressor);

    // 48 clients at once, the compression held all along: each is answered with the file as it
    // is, none waits for the gzip form.
    constexpr int kClients = 48;
    std::vector<std::future<HttpResponse>> answers;
    {
        std::promise<void> go;
        const std::shared_future<void> start = go.get_future().share();
        for (int i = 0; i < kClients; ++i) {
            // `start` is captured by copy because the local one ends with the block, perhaps
            // before a task has reached its wait. The rest is captured by reference and outlives
            // the tasks.
            answers.push_back(std::async(std::launch::async, [&, start] {
                start.wait();
                HttpResponse response;
                handler.handle(request("/demo/big.js", gzipped), response);
                return response;
            }));
        }
        go.set_value();
    }
    for (auto& answer : answers) {
        // The gate is still shut here, so an answer that depended on the gzip form would run out
        // of time rather than arrive.
        ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready)
            << "a request waited for the compression";
        const auto response = answer.get();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Encoding"), "");
        EXPECT_EQ(header(response, "Vary"), "Accept-Encoding");
        EXPECT_EQ(StaticTree::sentBytes(response), original);
    }
    // The answers may all be in before a worker picks the job up. This wait shows that a
    // compression really had started and was being held.
    ASSERT_EQ(held.entered.get_future().wait_for(kPatience), std::future_status::ready);
    held.gate.open();
    compressor->waitIdle();
    EXPECT_EQ(held.calls.load(), 1) << "one compression for every miss of one version";
    EXPECT_EQ(compressor->stats().compressed, 1u);

    HttpResponse after;
    handler.handle(request("/demo/big.js", gzipped), after);
    EXPECT_EQ(header(after, "Content-Encoding"), "gzip");
    // Unpacks `body` directly, since a form kept in the cache is answered from memory rather than
    // streamed.
    EXPECT_EQ(gunzip(after.body), original);
    EXPECT_THAT(header(after, "ETag"), ::testing::EndsWith("-gzip\""));
    EXPECT_EQ(held.calls.load(), 1);
}

TEST_F(Compression, ASmallFileIsCompressedAtOnceAndLargerOnesLater) {
    HeldCompression held;
    held.gate.open();
    CompressorSettings settings = held.settings(2);
    // The bound is inclusive: small.js has exactly 8192 bytes and is gzipped within its first
    // request, while large.js has 8193 and goes out plain the first time.
    settings.inlineBytes = std::size_t{8} * 1024;
    const auto compressor = std::make_shared<Compressor>(settings);
    StaticTree::write(tree.site() / "small.js", script(settings.inlineBytes));
    StaticTree::write(tree.site() / "large.js", script(settings.inlineBytes + 1));
    StaticContentHandler handler("/demo/", tree.site(), {}, settledCache(), {}, compressor);
    struct Case {
        const char* label;
        const char* target;
        const char* first;  // the coding of the first answer
    };
    const Case cases[] = {
        {"at the bound", "/demo/small.js", "gzip"},
        {"one byte above", "/demo/large.js", ""},
    };
    for (const auto& c : cases) {
        HttpResponse first;
        handler.handle(request(c.target, gzipped), first);
        EXPECT_EQ(header(first, "Content-Encoding"), c.first) << c.label;
        compressor->waitIdle();
        HttpResponse second;
        handler.handle(request(c.target, gzipped), second);
        EXPECT_EQ(header(second, "Content-Encoding"), "gzip") << c.label;
    }
    // One compression for each file: the second requests were answered from the kept forms.
    EXPECT_EQ(held.calls.load(), 2);
}

TEST_F(Compression, AFullQueueTurnsCompressionAwayAndNothingWithoutACacheIsCompressed) {
    HeldCompression held;
    // One worker and one place in the queue, so the third distinct file finds no room.
    CompressorSettings settings = held.settings(1);
    settings.maxQueued = 1;
    const auto compressor = std::make_shared<Compressor>(settings);
    for (const char* name : {"a.js", "b.js", "c.js"}) {
        StaticTree::write(tree.site() / name, original);
    }
    StaticContentHandler handler("/demo/", tree.site(), {}, settledCache(), {}, compressor);
    // Shares the compressor with the caching handler, so a compression it asked for would show in
    // the same counters.
    StaticContentHandler uncached("/demo/", tree.site(), {}, nullptr, {}, compressor);
    const auto serve = [&](StaticContentHandler& h, const char* target) {
        HttpResponse response;
        h.handle(request(target, gzipped), response);
        return response;
    };
    EXPECT_EQ(header(serve(uncached, "/demo/big.js"), "Content-Encoding"), "");
    // One running (held), one queued, the third turned away: all answered as they are.
    EXPECT_EQ(header(serve(handler, "/demo/a.js"), "Content-Encoding"), "");
    // The worker must have taken a.js off the queue before b.js is asked for. Otherwise a.js could
    // still fill the single place and b.js would be turned away instead of c.js.
    ASSERT_EQ(held.entered.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(header(serve(handler, "/demo/b.js"), "Content-Encoding"), "");
    EXPECT_EQ(StaticTree::sentBytes(serve(handler, "/demo/c.js")), original);
    EXPECT_EQ(compressor->stats().turnedAway, 1u);
    held.gate.open();
    compressor->waitIdle();
    // a.js and b.js only: c.js was refused, and the uncached request added nothing.
    EXPECT_EQ(held.calls.load(), 2);
    EXPECT_EQ(header(serve(handler, "/demo/a.js"), "Content-Encoding"), "gzip");
    EXPECT_EQ(header(serve(handler, "/demo/b.js"), "Content-Encoding"), "gzip");
    EXPECT_EQ(header(serve(uncached, "/demo/big.js"), "Content-Encoding"), "");
}

TEST_F(Compression, TheGzipFormsHoldTheirOwnBoundAndLeaveTheFilesBytes) {
    CacheSettings settings;
    settings.maxCompressedBytes = 1000;
    const auto cache = settledCache(settings);
    const auto bytes = [](std::size_t size) {
        return std::make_shared<const std::string>(size, 'x');
    };
    struct stat info {};
    // This one stat serves as the file version for all four form paths below, none of which exists
    // on the disk. What matters is that keeping and looking up use the same one.
    ASSERT_EQ(::stat((tree.site() / "style.css").c_str(), &info), 0);
    const std::string file = (tree.site() / "style.css").string();
    ASSERT_NE(cache->bytes(file, info), nullptr);  // the file's own bytes

    struct Case {
        const char* label;
        const char* path;
        std::size_t size;
        std::vector<const char*> held;  // the forms held afterwards
    };
    // The steps build on each other in one cache bounded at 1000 bytes: 600 fits, 600 + 600 = 1200
    // pushes out /site/a, 600 + 300 = 900 fits, and 1001 alone is over the bound, so it is refused
    // without displacing the two already held.
    const Case cases[] = {
        {"first form", "/site/a", 600, {"/site/a"}},
        {"second form past the bound: the older goes", "/site/b", 600, {"/site/b"}},
        {"a small one beside it", "/site/c", 300, {"/site/b", "/site/c"}},
        {"one above the bound is never kept", "/site/d", 1001, {"/site/b", "/site/c"}},
    };
    for (const auto& c : cases) {
        cache->keepCompressed(c.path, info, bytes(c.size));
        for (const char* path : {"/site/a", "/site/b", "/site/c", "/site/d"}) {
            // The string_view makes the search compare text; two plain char pointers would be
            // compared by address.
            const bool expected =
                std::find(c.held.begin(), c.held.end(), std::string_view(path)) != c.held.end();
            EXPECT_EQ(cache->compressed(path, info) != nullptr, expected)
                << c.label << ": " << path;
        }
        EXPECT_NE(cache->bytes(file, info), nullptr) << c.label << ": the file stays";
    }
}

}  // namespace
}  // namespace connector::static_content
