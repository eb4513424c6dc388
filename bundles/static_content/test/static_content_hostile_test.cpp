// What a hostile page or local process tries against served content, and what pages need of it:
// dot files, names swapped for links while requests run, byte ranges, precompressed and
// gzipped forms.

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compression.hpp"
#include "Descriptor.hpp"
#include "FileCache.hpp"
#include "StaticContentHandler.hpp"
#include "StaticTree.hpp"

namespace connector::static_content {
namespace {

namespace fs = std::filesystem;
using http::HttpRequest;
using http::HttpResponse;
using testing::gunzip;
using testing::header;
using testing::request;
using testing::script;
using testing::StaticTree;

// Serves files from a temporary site through StaticContentHandler and checks status, headers and
// body, mostly once without a cache and once with one. The fixture holds the tree on disk, and
// serve() makes a new handler for each call, so only the files and a cache passed in link one
// request to the next. Tests that need a longer-lived handler, for threads, preset headers or
// remembered state, build their own. Clocks and file times are set by hand where an outcome
// depends on a file's age. The AcceptEncoding test at the end needs no tree and calls the
// negotiation functions directly.
class HostileContent : public ::testing::Test {
  protected:
    StaticTree tree;

    // The response is returned after its handler is gone, and callers read its bytes only then, so
    // a streamed body must not depend on the handler.
    HttpResponse serve(const HttpRequest& r, ServeOptions options = {},
                       std::shared_ptr<FileCache> cache = nullptr) {
        StaticContentHandler handler("/demo/", tree.site(), std::move(options), std::move(cache));
        HttpResponse response;
        handler.handle(r, response);
        return response;
    }
    // Must run after the last write to the file, since writing sets the modification time again.
    static void setModified(const fs::path& file, std::time_t seconds, long nanoseconds) {
        struct timespec times[2] = {};
        times[0].tv_sec = times[1].tv_sec = seconds;
        times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
        // With flags 0 a link is followed and its target's times are set. A failed ASSERT returns
        // from this helper only, so the calling test is marked as failed but runs on.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    // The cache's clock runs an hour ahead, so files written a moment ago already look old enough
    // to be remembered. With the real clock the cached passes could run without anything being
    // kept. A clock given by the caller is overwritten; the other settings, such as
    // maxCompressBytes, are passed on.
    static std::shared_ptr<FileCache> settledCache(CacheSettings settings = {}) {
        settings.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
        return std::make_shared<FileCache>(std::move(settings));
    }
};

TEST_F(HostileContent, DotFilesAndDotFoldersAreMissingUnlessAllowed) {
    fs::create_directories(tree.site() / ".git");
    StaticTree::write(tree.site() / ".git" / "config", "[core]");
    StaticTree::write(tree.site() / ".git" / "index.html", "<html>git</html>");
    StaticTree::write(tree.site() / ".env", "TOKEN=1");
    StaticTree::write(tree.site() / ".hidden", "hidden");
    StaticTree::write(tree.site() / "sub" / ".secret.json", "{}");
    // The target is relative, so it resolves in the link's own directory, to the site's .env.
    // Neither link has a dot in front of its own name: the 404 rows for them hold only if the
    // place a link leads to is judged, not just the requested path.
    fs::create_symlink(".env", tree.site() / "env-link");
    fs::create_symlink(tree.site() / ".git", tree.site() / "git-link");
    struct Case {
        const char* label;
        const char* target;
        int hidden;   // status by default, and with the client-route fallback
        int allowed;  // status with dot files allowed
    };
    // The last two rows are controls. Allowing dot files must not turn a missing one into a 200,
    // and an ordinary file must stay at 200 in all three set-ups.
    const Case cases[] = {
        {"dot file", "/demo/.hidden", 404, 200},
        {"environment file", "/demo/.env", 404, 200},
        {"file in a dot folder", "/demo/.git/config", 404, 200},
        {"dot folder's index", "/demo/.git/", 404, 200},
        {"dot file in a subdirectory", "/demo/sub/.secret.json", 404, 200},
        {"link to a dot file", "/demo/env-link", 404, 200},
        {"link to a dot folder", "/demo/git-link/config", 404, 200},
        {"missing dot file", "/demo/.nothing", 404, 404},
        {"plain file beside them", "/demo/style.css", 200, 200},
    };
    // With the fallback on, a path that is not found could be answered by a page with status 200.
    // Dot names must keep their 404 there too.
    ServeOptions fallback;
    fallback.spaFallback = true;
    ServeOptions allowed;
    allowed.dotFiles = true;
    for (const auto& c : cases) {
        const auto hidden = serve(request(c.target));
        EXPECT_EQ(hidden.status, c.hidden) << c.label;
        // A refused name must not have a file attached to its response; a stream is expected in
        // just the rows that expect 200.
        EXPECT_EQ(StaticTree::streams(hidden), c.hidden == 200) << c.label;
        EXPECT_EQ(serve(request(c.target), fallback).status, c.hidden) << c.label << ", fallback";
        EXPECT_EQ(serve(request(c.target), allowed).status, c.allowed) << c.label << ", allowed";
    }
}

// For each case one thread swaps the names while two clients send requests to one shared handler,
// so the check also covers concurrent calls of handle().
TEST_F(HostileContent, ANameSwappedForALinkWhileRequestsRunNeverServesTheOutside) {
    // A file and a directory inside, each exchanged in a loop with a link to the outside; the
    // requests that run meanwhile get the inside or a refusal, never a byte of the outside.
    fs::create_directories(tree.site() / "dir");
    StaticTree::write(tree.site() / "dir" / "secret.txt", "inside");
    StaticTree::write(tree.site() / "swap.txt", "inside");
    fs::create_symlink(tree.base() / "secret.txt", tree.site() / "swap-link");
    // This link leads to the folder that holds secret.txt, so /demo/dir/secret.txt names an
    // existing file in both states: the inside one through the directory, the outside one through
    // the link. A mere 404 for a missing name cannot hide a leak.
    fs::create_symlink(tree.base(), tree.site() / "dir-link");
    struct Case {
        const char* label;
        const char* target;
        const char* name;  // in the site, exchanged with
        const char* link;  // this link to the outside
        bool cached;
    };
    const Case cases[] = {
        {"file", "/demo/swap.txt", "swap.txt", "swap-link", false},
        {"file, cache on", "/demo/swap.txt", "swap.txt", "swap-link", true},
        {"directory", "/demo/dir/secret.txt", "dir", "dir-link", false},
    };
    // Each case makes 2 x 1500 = 3000 requests. The swapper stops after 20000 exchanges or when
    // the clients are finished, whichever comes first.
    constexpr int kRequests = 1500;
    constexpr int kSwaps = 20000;
    // Both names given to renameat2 are relative to this descriptor. RENAME_EXCHANGE needs both to
    // exist, which is why each link is created before the loop starts.
    const Descriptor site(::open(tree.site().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(site);
    for (const auto& c : cases) {
        StaticContentHandler handler("/demo/", tree.site(), {},
                                     c.cached ? settledCache() : nullptr);
        // One set_value releases the swapper and both clients together, so requests do not run
        // before the swapping thread has been started.
        std::promise<void> go;
        const std::shared_future<void> start = go.get_future().share();
        std::atomic<bool> done{false};
        std::atomic<int> leaks{0};
        // A plain int is enough: only the swapper writes it, and the test reads it after joining
        // that thread.
        int swaps = 0;
        std::thread swapper([&] {
            start.wait();
            // One atomic exchange: the name is always there, a file one moment, a link the next.
            for (; swaps < kSwaps && !done; ++swaps) {
                // A failure ends the swapper's lambda, not the test. The counter is raised only
                // after a successful exchange, so its parity still tells which of the two now has
                // the name.
                ASSERT_EQ(::renameat2(site.get(), c.name, site.get(), c.link, RENAME_EXCHANGE), 0)
                    << c.label;
            }
        });
        std::vector<std::thread> clients;
        clients.reserve(2);
        for (int t = 0; t < 2; ++t) {
            clients.emplace_back([&] {
                start.wait();
                for (int i = 0; i < kRequests; ++i) {
                    HttpResponse response;
                    handler.handle(request(c.target), response);
                    const std::string bytes = StaticTree::sentBytes(response);
                    // Two signs count as a leak: the word from the outside file in any response,
                    // whatever its status, or a 200 whose body is not exactly "inside", which also
                    // catches an empty or mixed body. A refusal with another status is allowed.
                    if (bytes.find("secret") != std::string::npos ||
                        (response.status == 200 && bytes != "inside")) {
                        ++leaks;
                    }
                }
            });
        }
        go.set_value();
        for (auto& client : clients) {
            client.join();
        }
        // Set only after the clients are joined, so swapping can go on for as long as requests
        // run. The swapper must then be joined before its counter is read.
        done = true;
        swapper.join();
        EXPECT_EQ(leaks.load(), 0) << c.label;
        // An odd count leaves the link under the served name: after 7 exchanges it is in place,
        // and an eighth puts the file back. The two file cases use the same pair of names, so the
        // second depends on this.
        if (swaps % 2 != 0) {
            ASSERT_EQ(::renameat2(site.get(), c.name, site.get(), c.link, RENAME_EXCHANGE), 0);
        }
        // A handler that refused everything would also show no leaks. This request shows that the
        // name is served again once the swapping has ended.
        EXPECT_EQ(StaticTree::sentBytes(serve(request(c.target))), "inside") << c.label;
    }
}

TEST_F(HostileContent, ASingleRangeIsServedAndEverythingElseIsTheWholeFile) {
    StaticTree::write(tree.site() / "digits.txt", "0123456789");
    // The row with If-Range and the date expects 206, and a date is accepted only when its second
    // has passed. The time of a file written just now might not meet that.
    setModified(tree.site() / "digits.txt", 1700000000, 0);  // its second long over
    const auto plain = serve(request("/demo/digits.txt"));
    const std::string tag = header(plain, "ETag");
    const std::string modified = header(plain, "Last-Modified");
    EXPECT_EQ(header(plain, "Accept-Ranges"), "bytes");
    struct Case {
        const char* label;
        http::HeaderList headers;
        int status;
        const char* bytes;
        const char* contentRange;
    };
    // The file has 10 bytes, at offsets 0 to 9. A suffix counts from the end: -3 starts at 10 - 3
    // = 7, and -30 is cut to the whole file. An end past the file is cut to 9, so 8-100 gives two
    // bytes. A start at 10 or later, or a suffix of 0, has nothing to send and gives 416. A
    // malformed, multiple or foreign range is ignored and gives 200. If-Range must match strongly,
    // so W/ does not count, and a matching If-None-Match gives 304 before the range is considered.
    const Case cases[] = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {"from an offset", {{"Range", "bytes=5-"}}, 206, "56789", "bytes 5-9/10"},
        {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"suffix longer than the file",
         {{"Range", "bytes=-30"}},
         206,
         "0123456789",
         "bytes 0-9/10"},
        {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        {"one byte, unit in capitals", {{"range", "BYTES=4-4"}}, 206, "4", "bytes 4-4/10"},
        {"start at the size", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
        {"start past the size", {{"Range", "bytes=20-30"}}, 416, "", "bytes */10"},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
        {"last before first", {{"Range", "bytes=3-1"}}, 200, "0123456789", ""},
        {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
        {"another unit", {{"Range", "items=0-1"}}, 200, "0123456789", ""},
        {"not a number", {{"Range", "bytes=a-b"}}, 200, "0123456789", ""},
        {"no range at all", {{"Range", "bytes="}}, 200, "0123456789", ""},
        {"sign", {{"Range", "bytes=+1-2"}}, 200, "0123456789", ""},
        {"If-Range with the tag",
         {{"Range", "bytes=0-1"}, {"If-Range", tag}},
         206,
         "01",
         "bytes 0-1/10"},
        {"If-Range with the date",
         {{"Range", "bytes=0-1"}, {"If-Range", modified}},
         206,
         "01",
         "bytes 0-1/10"},
        {"If-Range with another tag",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}},
         200,
         "0123456789",
         ""},
        {"If-Range with the weak tag",
         {{"Range", "bytes=0-1"}, {"If-Range", "W/" + tag}},
         200,
         "0123456789",
         ""},
        {"If-Range with another date",
         {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 1990 00:00:00 GMT"}},
         200,
         "0123456789",
         ""},
        {"unchanged file and a range",
         {{"Range", "bytes=0-1"}, {"If-None-Match", tag}},
         304,
         "",
         ""},
        {"If-Range with tabs around its value",
         {{"Range", "bytes=0-1"}, {"If-Range", "\t" + tag + "\t"}},
         206,
         "01",
         "bytes 0-1/10"},
        {"unchanged file named among others, with tabs",
         {{"Range", "bytes=0-1"}, {"If-None-Match", "\"other\",\t" + tag + "\t"}},
         304,
         "",
         ""},
    };
    // One cache serves all rows, so later cached rows can meet what earlier ones left in it;
    // neither a range nor a condition of one request may show in the next.
    const auto cache = settledCache();
    for (const auto& c : cases) {
        for (const bool cached : {false, true}) {
            const auto response =
                serve(request("/demo/digits.txt", c.headers), {}, cached ? cache : nullptr);
            const std::string label = std::string(c.label) + (cached ? ", cached" : "");
            EXPECT_EQ(response.status, c.status) << label;
            // Rows that expect 416 or 304 are checked by status and Content-Range alone, as no
            // part of the file is due in them.
            if (c.status != 416 && c.status != 304) {
                EXPECT_EQ(StaticTree::sentBytes(response), c.bytes) << label;
            }
            EXPECT_EQ(header(response, "Content-Range"), c.contentRange) << label;

            // HEAD must come to the same decision as GET, including 206, 304 and 416, but without
            // attaching the file.
            const auto head =
                serve(request("/demo/digits.txt", c.headers, "HEAD"), {}, cached ? cache : nullptr);
            EXPECT_EQ(head.status, c.status) << label << ", HEAD";
            EXPECT_EQ(header(head, "Content-Range"), c.contentRange) << label << ", HEAD";
            EXPECT_FALSE(StaticTree::streams(head)) << label << ", HEAD";
            if (c.status == 200 || c.status == 206) {
                // The length is that of the selected part, not of the file: bytes=0-3 gives 4, and
                // an ignored range gives 10. strlen works because the contents hold no zero byte.
                EXPECT_EQ(header(head, "Content-Length"), std::to_string(std::strlen(c.bytes)))
                    << label << ", HEAD";
            }
        }
    }
}

// Both versions have 10 bytes and the same modification second, so size and Last-Modified cannot
// tell them apart; the tag has to come from something finer.
TEST_F(HostileContent, ARewriteWithinTheSameSecondChangesTheTagAndVoidsItsDate) {
    constexpr std::time_t second = 1700000000;
    const fs::path file = tree.site() / "digits.txt";
    const fs::path fresh = tree.site() / "fresh.txt";
    struct Case {
        const char* label;
        // Puts a second version of the same size in place, modified at the same second.
        void (*rewrite)(const fs::path& file, const fs::path& fresh);
    };
    const Case cases[] = {
        {"in place, later in the second",
         [](const fs::path& target, const fs::path&) {
             StaticTree::write(target, "abcdefghij");
             // The first version has 100 nanoseconds and this one 700, so only the part below the
             // second differs in the modification time.
             setModified(target, second, 700);
         }},
        {"renamed over it, to the nanosecond",
         [](const fs::path& target, const fs::path& spare) {
             StaticTree::write(spare, "abcdefghij");
             // Size and modification time now equal those of the first version down to the
             // nanosecond. What differs is the file itself, as another one takes over the name, so
             // a tag made from size and time alone would fail this row.
             setModified(spare, second, 100);
             fs::rename(spare, target);
         }},
    };
    for (const auto& c : cases) {
        // Every row starts again from the first version, since the row before left the second one
        // under this name.
        StaticTree::write(file, "0123456789");
        setModified(file, second, 100);
        // What a client kept of the first version.
        const std::string tag = header(serve(request("/demo/digits.txt")), "ETag");
        c.rewrite(file, fresh);

        const auto revalidated = serve(request("/demo/digits.txt", {{"If-None-Match", tag}}));
        EXPECT_EQ(revalidated.status, 200) << c.label;
        EXPECT_NE(header(revalidated, "ETag"), tag) << c.label;
        EXPECT_EQ(StaticTree::sentBytes(revalidated), "abcdefghij") << c.label;
        // Honouring the range here would send "fghij" to a client that holds "01234" of the first
        // version, and the joined result would be a file that never existed. The whole new file
        // must come instead.
        const auto resumed =
            serve(request("/demo/digits.txt", {{"Range", "bytes=5-"}, {"If-Range", tag}}));
        EXPECT_EQ(resumed.status, 200) << c.label << ": the old tag resumes nothing";
        EXPECT_EQ(StaticTree::sentBytes(resumed), "abcdefghij") << c.label;
    }

    // A date names a version only once its second is over: until then, another write within it
    // keeps the date.
    const auto at = [](std::time_t seconds, std::chrono::milliseconds after) {
        // Captures by value because the returned clock is kept in the options and called after
        // at() has returned. It stands still, so the result does not depend on how fast the test
        // runs.
        return [=] { return std::chrono::system_clock::from_time_t(seconds) + after; };
    };
    struct DateCase {
        const char* label;
        std::chrono::milliseconds after;  // the time of the request after the second began
        int status;
        const char* bytes;
    };
    // The same request is sent at three moments. The limit is inclusive: at 999 ms a further write
    // could still carry this date, so the whole file is sent, and at exactly 1000 ms the range is
    // honoured. The bytes are those of the second version, which the loop above left in place;
    // offset 5 onwards is "fghij".
    const DateCase dates[] = {
        {"within the second", std::chrono::milliseconds(500), 200, "abcdefghij"},
        {"at its last millisecond", std::chrono::milliseconds(999), 200, "abcdefghij"},
        {"once it is over", std::chrono::milliseconds(1000), 206, "fghij"},
    };
    const std::string date = header(serve(request("/demo/digits.txt")), "Last-Modified");
    for (const auto& d : dates) {
        ServeOptions options;
        // Only the handler's clock is moved; the time of the file on disk stays the same for all
        // three rows.
        options.now = at(second, d.after);
        const auto response = serve(
            request("/demo/digits.txt", {{"Range", "bytes=5-"}, {"If-Range", date}}), options);
        EXPECT_EQ(response.status, d.status) << d.label;
        EXPECT_EQ(StaticTree::sentBytes(response), d.bytes) << d.label;
    }
}

// The siblings hold plain words instead of compressed data, so the body alone shows which form was
// chosen and that a sibling is sent as it is.
TEST_F(HostileContent, APrecompressedSiblingIsSentWhenTheClientAcceptsIt) {
    StaticTree::write(tree.site() / "lib.js", "var identity = 1;");
    StaticTree::write(tree.site() / "lib.js.br", "brotli bytes");
    StaticTree::write(tree.site() / "lib.js.gz", "gzip bytes");
    // A sibling that is a link is never taken, wherever it leads.
    StaticTree::write(tree.site() / "linked.js", "var linked = 1;");
    // The row for this file accepts gzip and still expects the identity text without
    // Content-Encoding, so the link is passed over and the request does not fail.
    fs::create_symlink(tree.base() / "secret.txt", tree.site() / "linked.js.gz");
    const std::string identityTag = header(serve(request("/demo/lib.js")), "ETag");
    struct Case {
        const char* label;
        const char* target;
        http::HeaderList headers;
        int status;
        const char* bytes;
        const char* encoding;
    };
    // br wins over gzip when both are accepted, even if gzip is listed first. A coding's own entry
    // overrides the wildcard, so "*, br;q=0" leaves gzip. A quality that is not a number or is
    // above 1 rules its coding out, so "br;q=x, gzip;q=2" ends at identity. A range is cut from
    // the identity form: bytes 0-2 are "var". A nonce in the query also selects the identity form.
    const Case cases[] = {
        {"both accepted",
         "/demo/lib.js",
         {{"Accept-Encoding", "gzip, deflate, br"}},
         200,
         "brotli bytes",
         "br"},
        {"gzip only", "/demo/lib.js", {{"Accept-Encoding", "gzip"}}, 200, "gzip bytes", "gzip"},
        {"old gzip name",
         "/demo/lib.js",
         {{"Accept-Encoding", "x-gzip"}},
         200,
         "gzip bytes",
         "gzip"},
        {"br refused by quality",
         "/demo/lib.js",
         {{"Accept-Encoding", "br;q=0, gzip;q=0.5"}},
         200,
         "gzip bytes",
         "gzip"},
        {"anything", "/demo/lib.js", {{"Accept-Encoding", "*"}}, 200, "brotli bytes", "br"},
        {"anything but br",
         "/demo/lib.js",
         {{"Accept-Encoding", "*, br;q=0"}},
         200,
         "gzip bytes",
         "gzip"},
        {"identity asked",
         "/demo/lib.js",
         {{"Accept-Encoding", "identity"}},
         200,
         "var identity = 1;",
         ""},
        {"nothing said", "/demo/lib.js", {}, 200, "var identity = 1;", ""},
        {"malformed quality",
         "/demo/lib.js",
         {{"Accept-Encoding", "br;q=x, gzip;q=2"}},
         200,
         "var identity = 1;",
         ""},
        {"a range",
         "/demo/lib.js",
         {{"Accept-Encoding", "br"}, {"Range", "bytes=0-2"}},
         206,
         "var",
         ""},
        {"sibling is a link",
         "/demo/linked.js",
         {{"Accept-Encoding", "gzip"}},
         200,
         "var linked = 1;",
         ""},
        {"nonce in the query",
         "/demo/lib.js?nonce=abc",
         {{"Accept-Encoding", "br"}},
         200,
         "var identity = 1;",
         ""},
    };
    const auto cache = settledCache();
    std::vector<std::string> tags{identityTag};
    for (const auto& c : cases) {
        for (const bool cached : {false, true}) {
            const std::string label = std::string(c.label) + (cached ? ", cached" : "");
            const auto response = serve(request(c.target, c.headers), {}, cached ? cache : nullptr);
            EXPECT_EQ(response.status, c.status) << label;
            EXPECT_EQ(StaticTree::sentBytes(response), c.bytes) << label;
            EXPECT_EQ(header(response, "Content-Encoding"), c.encoding) << label;
            // Vary is due on identity answers too: without it a shared cache could store one form
            // and give it to clients that asked for another. The comparison is with the exact
            // target, so the row with a query is not checked here.
            if (std::string(c.target) == "/demo/lib.js") {
                EXPECT_EQ(header(response, "Vary"), "Accept-Encoding") << label;
            }
            if (*c.encoding != '\0') {
                tags.push_back(header(response, "ETag"));
                EXPECT_NE(header(response, "ETag"), identityTag) << label;
                auto again = c.headers;
                // The tag may come from a cached response but is presented to a handler without a
                // cache, so a form must have the same tag with and without one.
                again.emplace_back("If-None-Match", header(response, "ETag"));
                EXPECT_EQ(serve(request(c.target, again)).status, 304) << label;
            }
        }
    }
    // Each form its own tag: the identity's does not answer for the br form, nor the other way.
    auto brForm = serve(request("/demo/lib.js", {{"Accept-Encoding", "br"}}));
    auto gzForm = serve(request("/demo/lib.js", {{"Accept-Encoding", "gzip"}}));
    // Two encoded forms of one file differ in their bytes, so a shared tag would let a client keep
    // the wrong one after a 304.
    EXPECT_NE(header(brForm, "ETag"), header(gzForm, "ETag"));
    EXPECT_EQ(
        serve(request("/demo/lib.js", {{"Accept-Encoding", "br"}, {"If-None-Match", identityTag}}))
            .status,
        200);
    EXPECT_EQ(serve(request("/demo/lib.js", {{"If-None-Match", header(brForm, "ETag")}})).status,
              200);
}

// What lies beside a file is remembered, but a sibling added or removed later is seen by the
// next request: whether the directory was left alone long ago (its change shows in its times)
// or changed just now (nothing is remembered before it settles).
TEST_F(HostileContent, ASiblingAddedOrRemovedLaterIsSeenByTheNextRequest) {
    struct Case {
        const char* label;
        const char* folder;
        bool leftAloneLongAgo;
    };
    const Case cases[] = {
        {"directory left alone long ago", "old", true},
        {"directory changed just now", "fresh", false},
    };
    for (const auto& c : cases) {
        // Each row has its own folder, so the times and siblings of one cannot affect the other.
        const fs::path folder = tree.site() / c.folder;
        fs::create_directories(folder);
        StaticTree::write(folder / "lib.js", "var identity = 1;");
        CacheSettings settings;
        if (c.leftAloneLongAgo) {
            settings.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
            // Has to follow the write of lib.js, because creating an entry updates the folder's
            // own time. With the clock an hour ahead and the folder set back 24 hours, it appears
            // about 25 hours old and counts as settled.
            fs::last_write_time(folder, fs::last_write_time(folder) - std::chrono::hours(24));
        } else {
            // The folder was changed a moment ago and would need an hour to settle, so during this
            // test its listing is not remembered.
            settings.settle = std::chrono::hours(1);
        }
        // The handler and its cache live through the whole row, so whatever the first request left
        // in the cache is still there when the sibling appears and disappears.
        StaticContentHandler handler("/demo/", tree.site(), {},
                                     std::make_shared<FileCache>(settings));
        const std::string target = std::string("/demo/") + c.folder + "/lib.js";
        const auto serveGzip = [&] {
            HttpResponse response;
            handler.handle(request(target, {{"Accept-Encoding", "gzip"}}), response);
            return response;
        };
        const auto before = serveGzip();
        EXPECT_EQ(StaticTree::sentBytes(before), "var identity = 1;") << c.label;
        // With no sibling there is only one form of this small file, so the answer does not vary
        // although the client accepts gzip.
        EXPECT_EQ(header(before, "Vary"), "") << c.label;

        // The new entry gives the folder a new modification time, which is what makes a remembered
        // listing out of date.
        StaticTree::write(folder / "lib.js.gz", "gzip bytes");
        const auto added = serveGzip();
        EXPECT_EQ(header(added, "Content-Encoding"), "gzip") << c.label << ", added";
        EXPECT_EQ(StaticTree::sentBytes(added), "gzip bytes") << c.label << ", added";
        // The sibling matters even to a client that does not accept gzip: it gets the same bytes
        // as before, but the answer now depends on Accept-Encoding and has to say so.
        HttpResponse plain;
        handler.handle(request(target), plain);
        EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding") << c.label << ", asked for none";
        EXPECT_EQ(StaticTree::sentBytes(plain), "var identity = 1;") << c.label;

        // Removal changes the folder's time as well. A listing that still named the sibling would
        // point at a file that is gone.
        fs::remove(folder / "lib.js.gz");
        const auto removed = serveGzip();
        EXPECT_EQ(header(removed, "Content-Encoding"), "") << c.label << ", removed";
        EXPECT_EQ(StaticTree::sentBytes(removed), "var identity = 1;") << c.label << ", removed";
    }
}

TEST_F(HostileContent, CompressibleFilesAreGzippedOnTheFlyAndKeptByVersion) {
    const std::string big = script(4096);
    StaticTree::write(tree.site() / "big.js", big);
    StaticTree::write(tree.site() / "big.svg", script(2048));
    StaticTree::write(tree.site() / "edge.css", script(kMinCompressBytes));
    StaticTree::write(tree.site() / "small.css", script(kMinCompressBytes - 1));
    // The same well-compressible text as big.js under an image name, so it is the type and not the
    // content that keeps it from being compressed.
    StaticTree::write(tree.site() / "big.png", script(4096));
    StaticTree::write(tree.site() / "huge.json", script(std::size_t{64} * 1024));
    struct Case {
        const char* label;
        std::string target;
        http::HeaderList headers;
        http::HeaderList preset;  // set on the response before the handler runs
        bool gzipped;
    };
    const http::HeaderList gzip{{"Accept-Encoding", "gzip, br"}};
    // Only gzip is made on the fly: a client that accepts br alone gets the file as it is, since
    // no .br sibling exists. A range, a nonce in the query and a Set-Cookie already on the
    // response each turn compression off, although big.js qualifies by type and size.
    const Case cases[] = {
        {"script", "/demo/big.js", gzip, {}, true},
        {"svg", "/demo/big.svg", gzip, {}, true},
        {"exactly the smallest size", "/demo/edge.css", gzip, {}, true},
        {"one byte too small", "/demo/small.css", gzip, {}, false},
        {"an image", "/demo/big.png", gzip, {}, false},
        {"above the bound", "/demo/huge.json", gzip, {}, false},
        {"gzip not accepted", "/demo/big.js", {{"Accept-Encoding", "br"}}, {}, false},
        {"nothing accepted", "/demo/big.js", {}, {}, false},
        {"a range",
         "/demo/big.js",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}},
         {},
         false},
        {"nonce in the query", "/demo/big.js?x=1&nonce=abc", gzip, {}, false},
        {"a session cookie set", "/demo/big.js", gzip, {{"Set-Cookie", "s=token"}}, false},
    };
    CacheSettings settings;
    // The bound lies between the files: 32 KiB lets the 4096-byte script through and keeps out the
    // 64 KiB huge.json. It belongs to the cache, so it applies to the cached pass only.
    settings.maxCompressBytes = std::size_t{32} * 1024;
    for (const bool cached : {false, true}) {
        const auto cache = cached ? settledCache(settings) : nullptr;
        const ServeOptions options;
        // One handler and one cache serve all rows of a pass, so the hit count further down can
        // rely on big.js having been compressed already.
        StaticContentHandler handler("/demo/", tree.site(), options, cache);
        for (const auto& c : cases) {
            const std::string label = c.label + std::string(cached ? ", cached" : "");
            HttpResponse response;
            // Must be set before handle(), which is to see the cookie and decide by it.
            response.headers = c.preset;
            handler.handle(request(c.target, c.headers), response);
            // Takes the name between the last slash and the query: in "/demo/big.js?x=1&nonce=abc"
            // the slash is at 5 and the question mark at 12, so 12 - 5 - 1 = 6 characters,
            // "big.js". Without a query the count is huge and substr stops at the end. A slash
            // inside a query would break this.
            const std::string file = c.target.substr(c.target.rfind('/') + 1,
                                                     c.target.find('?') - c.target.rfind('/') - 1);
            std::ifstream in(tree.site() / file, std::ios::binary);
            const std::string original(std::istreambuf_iterator<char>(in), {});
            if (!cached && std::string(c.label) == "above the bound") {
                continue;  // without a cache the default bound, 4 MiB, holds it
            }
            EXPECT_EQ(header(response, "Content-Encoding"), c.gzipped ? "gzip" : "") << label;
            const std::string sent = StaticTree::sentBytes(response);
            if (c.gzipped) {
                EXPECT_LT(sent.size(), original.size()) << label;
                EXPECT_EQ(gunzip(sent), original) << label;
                EXPECT_EQ(header(response, "Vary"), "Accept-Encoding") << label;
                // The suffix stands inside the quotes and keeps the tag of the gzipped form apart
                // from that of the plain file.
                EXPECT_THAT(header(response, "ETag"), ::testing::EndsWith("-gzip\"")) << label;
                auto again = c.headers;
                again.emplace_back("If-None-Match", header(response, "ETag"));
                HttpResponse unchanged;
                handler.handle(request(c.target, again), unchanged);
                EXPECT_EQ(unchanged.status, 304) << label;
                HttpResponse head;
                handler.handle(request(c.target, c.headers, "HEAD"), head);
                // HEAD has to report the compressed size, not the size on disk. In the pass
                // without a cache this also needs two compressions of the same file to give the
                // same length.
                EXPECT_EQ(header(head, "Content-Length"), std::to_string(sent.size())) << label;
            } else if (response.status == 200) {
                // The row with a range answers 206 with ten bytes, so it is left out of the
                // comparison with the whole file.
                EXPECT_EQ(sent, original) << label;
            }
            if (!c.preset.empty()) {
                EXPECT_EQ(header(response, "Set-Cookie"), "s=token") << label << ": kept";
            }
        }
        if (cache) {
            // The count is read just before the request, so the rise of exactly one belongs to it:
            // the compressed form comes from the cache and is not made again.
            const auto hits = cache->stats().hits;
            HttpResponse again;
            handler.handle(request("/demo/big.js", gzip), again);
            EXPECT_EQ(cache->stats().hits, hits + 1) << "compressed once per version";
            EXPECT_EQ(gunzip(again.body), big);
            // A new version of the file is compressed anew, under a new tag.
            const std::string changed = script(5000);
            StaticTree::write(tree.site() / "big.js", changed);
            struct timespec times[2] = {};
            // A fixed time far in the past is sure to differ from that of the first version, which
            // was written during this run. The size changes as well, from 4096 to 5000.
            times[0].tv_sec = times[1].tv_sec = 1700000000;
            ASSERT_EQ(::utimensat(AT_FDCWD, (tree.site() / "big.js").c_str(), times, 0), 0);
            HttpResponse fresh;
            handler.handle(request("/demo/big.js", gzip), fresh);
            EXPECT_EQ(gunzip(fresh.body), changed);
            EXPECT_NE(header(fresh, "ETag"), header(again, "ETag"));
            StaticTree::write(tree.site() / "big.js", big);
        }
    }
}

// Calls acceptsCoding directly, with a null pointer when the header is absent, so that an absent
// header and an empty one are separate cases.
TEST(AcceptEncoding, CodingsAreAcceptedByNameOrByWildcardWithAQualityAboveZero) {
    struct Case {
        const char* label;
        const char* header;  // nullptr: none sent
        bool gzip;
    };
    // A quality counts when it is above 0 and at most 1: 0.001 accepts, while 0.000 and 1.5 do
    // not. Names match as a whole and in any case, so GZIP is accepted and gzipx is not. An entry
    // for gzip itself outweighs the wildcard.
    const Case cases[] = {
        {"none sent", nullptr, false},
        {"named", "gzip", true},
        {"named among others", "deflate, GZIP;q=0.8", true},
        {"quality zero", "gzip;q=0", false},
        {"quality zero with decimals", "gzip; q=0.000", false},
        {"small quality", "gzip;q=0.001", true},
        {"full quality", "gzip;q=1.000", true},
        {"quality above one", "gzip;q=1.5", false},
        {"wildcard", "*", true},
        {"wildcard, gzip refused", "*;q=1, gzip;q=0", false},
        {"wildcard refused", "*;q=0", false},
        {"empty", "", false},
        {"a coding that only starts alike", "gzipx", false},
    };
    for (const auto& c : cases) {
        // The value needs a named variable because its address is passed on; it stays alive until
        // the call has returned.
        const std::string value = c.header ? c.header : "";
        EXPECT_EQ(acceptsCoding(c.header ? &value : nullptr, "gzip"), c.gzip) << c.label;
    }
    // The type is judged without its parameters, so a charset after the semicolon does not prevent
    // compression.
    EXPECT_TRUE(compressibleType("text/css; charset=utf-8"));
    EXPECT_TRUE(compressibleType("application/wasm"));
    EXPECT_FALSE(compressibleType("image/png"));
    // Empty input still has to give a complete gzip stream, one that unpacks to nothing.
    EXPECT_EQ(gunzip(static_content::gzip("")), "");
}

}  // namespace
}  // namespace connector::static_content
