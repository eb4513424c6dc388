// Serving a StaticFileSet: the handler over files in memory (a table of requests) and the
// component that follows the sets' services in a framework.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cppmicroservices/Constants.h>

#include "Compressor.hpp"
#include "FileCache.hpp"
#include "FileSetHandler.hpp"
#include "StaticContentComponent.hpp"
#include "StaticTree.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/http/StaticFileSet.hpp"
#include "connector/testing/LogCapture.hpp"
#include "connector/testing/TestFramework.hpp"

namespace connector::static_content {
namespace {

using http::HttpRequest;
using http::HttpResponse;
using ::testing::HasSubstr;
using testing::header;
using testing::request;

// A set of named texts, the way serveBundleResources makes one.
class TextSet final : public http::StaticFileSet {
  public:
    explicit TextSet(std::map<std::string, std::string> files) : texts_(std::move(files)) {
        // Iterates over the member, since the parameter `files` has been moved from by now.
        for (const auto& [path, bytes] : texts_) {
            // Any value stands for the CRC here: the tag follows it and the size.
            files_[path] = http::StaticFile{
                bytes, 1700000000, static_cast<std::uint32_t>(std::hash<std::string>()(bytes))};
            // Registers each folder above the file: `a/b/c.txt` gives `a/b`, then `a`. A slash at
            // position 0 ends the loop, because `slash - 1` would wrap round to npos and rfind
            // would search the whole path again without end.
            for (auto slash = path.rfind('/'); slash != std::string::npos;
                 slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
                folders_.insert(path.substr(0, slash));
            }
        }
        // The root is a folder even when the set is empty or has no subfolders.
        folders_.insert("");
    }
    // Paths are relative to the root, without a leading slash. The pointer leads into `files_`,
    // which doesn't change after construction, so it holds as long as the set lives; an unknown
    // path gives null.
    const http::StaticFile* find(std::string_view path) const override {
        const auto found = files_.find(std::string(path));
        return found == files_.end() ? nullptr : &found->second;
    }
    // Folder names carry no slash at the end: `sub` is found, `sub/` is not, and the empty path is
    // the root.
    bool isFolder(std::string_view path) const override {
        return folders_.count(std::string(path)) != 0;
    }

  private:
    std::map<std::string, std::string> texts_;
    std::map<std::string, http::StaticFile> files_;
    std::set<std::string> folders_;
};

// Small enough that the gzip test below gets the packed form in its very first answer.
const std::string kScript = testing::script(4096);
// Large enough that, with a compressor present, packing is left to its threads and the first
// answer goes out plain.
const std::string kBig = testing::script(200 * 1024);

// Makes a new set on each call with the same texts, times and tags, so validators from one answer
// can be sent back to another set. The contents of `pre.css.gz` are deliberately no gzip data: a
// test can thus see that the twin is passed on untouched. `noindex` is a folder without an index
// file, and the two dot files lie at the root and below it.
std::shared_ptr<TextSet> site() {
    return std::make_shared<TextSet>(std::map<std::string, std::string>{
        {"index.html", "<h1>todo</h1>"},
        {"app.js", kScript},
        {"big.js", kBig},
        {"style.css", "body{}"},
        {"pre.css", std::string(2000, 'a')},
        {"pre.css.gz", "packed bytes"},
        {"sub/index.html", "<h1>sub</h1>"},
        {"sub/data.json", "{}"},
        {"noindex/file.txt", "x"},
        {".env", "SECRET=1"},
        {"sub/.hidden", "h"},
    });
}

// Builds a handler for one request and drops it again, with neither cache nor compressor, so no
// case in a table can depend on the one before it.
HttpResponse serve(const HttpRequest& r, ServeOptions options = {},
                   std::shared_ptr<const http::StaticFileSet> set = site()) {
    FileSetHandler handler("/todo/", std::move(set), options);
    HttpResponse response;
    handler.handle(r, response);
    return response;
}

TEST(FileSetHandler, AnswersAsForADirectoryOnDisk) {
    ServeOptions spa;
    spa.spaFallback = true;
    ServeOptions noIndex;
    noIndex.indexFiles = false;
    ServeOptions dots;
    dots.dotFiles = true;
    // Gives a request whose `target` is still percent-encoded while its `path` is already decoded.
    // The handler needs both: for `sub%2Fdata.json` the decoded path names an existing file, and
    // just the raw target shows why 403 is expected.
    const auto decoded = [](const char* target, const char* path) {
        auto r = request(target);
        r.path = path;
        return r;
    };
    struct Case {
        const char* label;
        HttpRequest request;
        ServeOptions options;
        int status;
        // Null leaves the body unchecked, as for redirects and errors.
        const char* body;      // expected exactly, when set
        const char* location;  // for 301
    };
    const Case cases[] = {
        {"index by folder", request("/todo/"), {}, 200, "<h1>todo</h1>", nullptr},
        {"file", request("/todo/style.css"), {}, 200, "body{}", nullptr},
        {"subfolder file", request("/todo/sub/data.json"), {}, 200, "{}", nullptr},
        {"subfolder index", request("/todo/sub/"), {}, 200, "<h1>sub</h1>", nullptr},
        {"prefix without slash", request("/todo"), {}, 301, nullptr, "/todo/"},
        {"folder without slash keeps the query",
         request("/todo/sub?x=1"),
         {},
         301,
         nullptr,
         "/todo/sub/?x=1"},
        {"folder without index", request("/todo/noindex/"), {}, 404, nullptr, nullptr},
        {"index files off", request("/todo/sub/"), noIndex, 404, nullptr, nullptr},
        {"missing", request("/todo/nope.html"), {}, 404, nullptr, nullptr},
        {"missing with fallback", request("/todo/route/7"), spa, 200, "<h1>todo</h1>", nullptr},
        {"dot file", request("/todo/.env"), {}, 404, nullptr, nullptr},
        {"dot file below", request("/todo/sub/.hidden"), {}, 404, nullptr, nullptr},
        {"dot file not even the fallback", request("/todo/.env"), spa, 404, nullptr, nullptr},
        {"dot files allowed", request("/todo/.env"), dots, 200, "SECRET=1", nullptr},
        {"dot dot", request("/todo/../secret"), {}, 403, nullptr, nullptr},
        {"dot dot inside", request("/todo/sub/../style.css"), {}, 403, nullptr, nullptr},
        {"dot", request("/todo/./style.css"), {}, 403, nullptr, nullptr},
        {"empty segment", request("/todo//style.css"), {}, 403, nullptr, nullptr},
        {"backslash", request("/todo/sub\\data.json"), {}, 403, nullptr, nullptr},
        {"encoded dot",
         decoded("/todo/%2e%2e/secret", "/todo/../secret"),
         {},
         403,
         nullptr,
         nullptr},
        {"encoded slash",
         decoded("/todo/sub%2Fdata.json", "/todo/sub/data.json"),
         {},
         403,
         nullptr,
         nullptr},
        {"encoded slash in the query is no path",
         request("/todo/style.css?next=%2Fhome"),
         {},
         200,
         "body{}",
         nullptr},
        {"other prefix", request("/other/style.css"), {}, 404, nullptr, nullptr},
        {"POST", request("/todo/style.css", {}, "POST"), {}, 405, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto response = serve(c.request, c.options);
        EXPECT_EQ(response.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(response.body, c.body);
        }
        if (c.location != nullptr) {
            EXPECT_EQ(header(response, "Location"), c.location);
        }
        // These two fields are expected on full answers; for redirects and errors the table makes
        // no statement about them.
        if (c.status == 200) {
            EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
        }
        EXPECT_FALSE(response.openFile.descriptor) << "nothing is streamed from a file";
    }
}

TEST(FileSetHandler, TypesValidatorsRangesAndHead) {
    // Its tag and date feed the conditional requests below. Each of those is served from a new
    // set, which works because std::hash gives equal texts equal values within one run of the
    // program.
    const auto first = serve(request("/todo/style.css"));
    const std::string tag = header(first, "ETag");
    EXPECT_EQ(header(first, "Content-Type"), "text/css; charset=utf-8");
    EXPECT_THAT(tag, HasSubstr("-6\""));  // the size follows the CRC
    // This is 1700000000, the time TextSet gives each file, written as an HTTP date.
    EXPECT_EQ(header(first, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

    struct Case {
        const char* label;
        HttpRequest request;
        int status;
        // Null means unchecked, whereas an empty string is a real expectation: 304 and HEAD must
        // carry no body. The range 1-3 includes both ends, so `body{}` yields the three bytes
        // `ody`; a range starting at 10 lies beyond the 6 bytes and gives 416.
        const char* body;
        const char* field;  // a field the answer carries, with `value`
        const char* value;
    };
    const Case cases[] = {
        {"If-None-Match", request("/todo/style.css", {{"If-None-Match", tag}}), 304, "", nullptr,
         nullptr},
        {"If-None-Match of another version",
         request("/todo/style.css", {{"If-None-Match", "\"x\""}}), 200, "body{}", nullptr, nullptr},
        {"If-Modified-Since",
         request("/todo/style.css", {{"If-Modified-Since", header(first, "Last-Modified")}}), 304,
         "", nullptr, nullptr},
        {"range", request("/todo/style.css", {{"Range", "bytes=1-3"}}), 206, "ody", "Content-Range",
         "bytes 1-3/6"},
        {"range past the end", request("/todo/style.css", {{"Range", "bytes=10-"}}), 416, nullptr,
         "Content-Range", "bytes */6"},
        {"HEAD", request("/todo/style.css", {}, "HEAD"), 200, "", "Content-Length", "6"},
        {"script type", request("/todo/app.js"), 200, nullptr, "Content-Type",
         "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto response = serve(c.request);
        EXPECT_EQ(response.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(response.body, c.body);
        }
        if (c.field != nullptr) {
            EXPECT_EQ(header(response, c.field), c.value);
        }
    }
}

TEST(FileSetHandler, GzipFormsTheTwinOrMadeHereAndNeverForASecret) {
    const http::HeaderList gzip{{"Accept-Encoding", "gzip"}};
    struct Case {
        const char* label;
        HttpRequest request;
        // Empty when the answer must carry no Content-Encoding.
        const char* coding;  // Content-Encoding
        std::string plain;   // what the body unpacks to, or is
    };
    // The same file with the same Accept-Encoding is packed in the case `made here`, so the nonce
    // in the query alone makes the difference.
    auto withNonce = request("/todo/app.js?nonce=abc", gzip);
    const Case cases[] = {
        {"twin sent as it is", request("/todo/pre.css", gzip), "gzip", "packed bytes"},
        {"twin not asked for", request("/todo/pre.css"), "", std::string(2000, 'a')},
        {"made here", request("/todo/app.js", gzip), "gzip", kScript},
        {"not accepted", request("/todo/app.js"), "", kScript},
        {"too small", request("/todo/style.css", gzip), "", "body{}"},
        {"with a nonce", withNonce, "", kScript},
        {"a range", request("/todo/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-"}}),
         "", kScript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto response = serve(c.request);
        // 206 is for the range case. Its `bytes=0-` covers the whole file, so the body can still
        // be compared with all of kScript.
        EXPECT_THAT(response.status, ::testing::AnyOf(200, 206));
        EXPECT_EQ(header(response, "Content-Encoding"), c.coding);
        // Tells the two gzip answers apart: the form made here has to be unpacked before
        // comparing, whereas the twin's `packed bytes` would not unpack and are compared as they
        // stand.
        const bool madeHere = std::string(c.coding) == "gzip" && c.plain == kScript;
        EXPECT_EQ(madeHere ? testing::gunzip(response.body) : response.body, c.plain);
    }
    const auto packed = serve(request("/todo/app.js", gzip));
    EXPECT_EQ(header(packed, "Vary"), "Accept-Encoding");
    // The packed form needs a tag of its own, since its bytes differ from the plain file's; Vary
    // tells caches between client and server that the answer depends on Accept-Encoding.
    EXPECT_THAT(header(packed, "ETag"), HasSubstr("-gzip\""));
    // A client holding the gzip form is told it is current, the form not made for it.
    EXPECT_EQ(serve(request("/todo/app.js", {{"Accept-Encoding", "gzip"},
                                             {"If-None-Match", header(packed, "ETag")}}))
                  .status,
              304);
}

TEST(FileSetHandler, ALargeFileIsCompressedOnTheCompressorsThreadsNotTheCallers) {
    auto cache = std::make_shared<FileCache>(CacheSettings{});
    auto compressor = std::make_shared<Compressor>(CompressorSettings{1, 4, 32 * 1024, {}});
    auto set = site();
    std::weak_ptr<TextSet> watched = set;
    // Unlike in serve(), one handler with its cache and compressor lives across both requests, so
    // that work begun by the first can benefit the second.
    FileSetHandler handler("/todo/", std::move(set), {}, cache, compressor);
    const auto ask = [&] {
        HttpResponse response;
        handler.handle(request("/todo/big.js", {{"Accept-Encoding", "gzip"}}), response);
        return response;
    };
    const auto first = ask();
    EXPECT_EQ(header(first, "Content-Encoding"), "") << "the file goes as it is meanwhile";
    EXPECT_EQ(first.body, kBig);
    // Without this wait the second request could arrive while the file is still being packed and
    // rightly be answered plain.
    compressor->waitIdle();
    const auto second = ask();
    EXPECT_EQ(header(second, "Content-Encoding"), "gzip");
    EXPECT_EQ(testing::gunzip(second.body), kBig);
    // Two requests, one compression: the second answer used the form made after the first.
    EXPECT_EQ(compressor->stats().compressed, 1u);
}

// The component in a framework, with sets registered as services.
class FileSetService : public ::testing::Test {
  protected:
    // Declared before `framework`, so it is built first and destroyed last, and is there to record
    // while the framework starts and ends.
    connector::testing::LogCapture log;
    connector::testing::TestFramework framework{
        connector::testing::FrameworkOptions().install(BUNDLE_UNDER_TEST)};
    testing::StaticTree tree;

    // Registers a set under `path`, with a source name built from its first file in sorted order:
    // `a.txt` gives `test:a.txt`, the text that tests look for in refusals. `files` must not be
    // empty, as its first entry is read, and that has to happen before the map is moved into the
    // set. Entries in `more` under these two keys are overwritten.
    cppmicroservices::ServiceRegistration<http::StaticFileSet> publish(
        const std::string& path, std::map<std::string, std::string> files,
        cppmicroservices::ServiceProperties more = {}) {
        more[http::kStaticFilesPathProperty] = path;
        more[http::kStaticFilesSourceProperty] = std::string("test:") + files.begin()->first;
        return framework.context().RegisterService<http::StaticFileSet>(
            std::make_shared<TextSet>(std::move(files)), more);
    }
    // Each handler's path with what it answers for `target`.
    std::map<std::string, std::string> answers(const std::string& target) {
        std::map<std::string, std::string> found;
        auto& context = framework.context();
        for (const auto& reference : context.GetServiceReferences<http::RequestHandler>()) {
            HttpResponse response;
            context.GetService(reference)->handle(request(target), response);
            found[reference.GetProperty(http::kHandlerPathProperty).ToString()] =
                std::to_string(response.status) + " " + response.body;
        }
        return found;
    }
    // Asking for the service is what activates the component, so tests call this even when they
    // don't need the result.
    std::shared_ptr<http::StaticContentService> content() {
        auto& context = framework.context();
        return context.GetService(context.GetServiceReference<http::StaticContentService>());
    }
};

TEST_F(FileSetService, ASetIsServedWhileRegisteredAndTheLowerIdWinsAPath) {
    ASSERT_TRUE(content());  // activated
    auto first = publish("/todo/", {{"a.txt", "first"}});
    EXPECT_EQ(answers("/todo/a.txt"), (std::map<std::string, std::string>{{"/todo", "200 first"}}));
    // Service ids rise with each registration, so the second set has the higher one and must wait
    // while the first holds the path.
    auto second = publish("/todo/", {{"a.txt", "second"}});
    EXPECT_EQ(answers("/todo/a.txt"), (std::map<std::string, std::string>{{"/todo", "200 first"}}));
    // The waiting set has to take over by itself, without being registered again.
    first.Unregister();
    EXPECT_EQ(answers("/todo/a.txt"),
              (std::map<std::string, std::string>{{"/todo", "200 second"}}));
    second.Unregister();
    // With no set left the handler service is withdrawn as well; a handler that stayed and
    // answered 404 would still be an entry in this map.
    EXPECT_TRUE(answers("/todo/a.txt").empty());
}

TEST_F(FileSetService, SetsRegisteredBeforeActivationAreServedWithTheirOptions) {
    framework.stop();
    // The fixture's framework installs the bundle as it is built, so it can't show a set that was
    // there first. This one begins without the bundle, which is installed and started after the
    // registration.
    connector::testing::TestFramework later{connector::testing::FrameworkOptions()};
    // Registered from the host's context before the bundle starts.
    auto registration = later.context().RegisterService<http::StaticFileSet>(
        std::make_shared<TextSet>(std::map<std::string, std::string>{{"index.html", "home"}}),
        {{http::kStaticFilesPathProperty, std::string("/app/")},
         {http::kStaticFilesSpaFallbackProperty, true},
         {http::kStaticFilesAllowHttpProperty, true}});
    for (auto& bundle : later.install(BUNDLE_UNDER_TEST)) {
        bundle.Start();
    }
    auto& context = later.context();
    // Activates the component, which must now find the set already registered, as no event will
    // announce it.
    ASSERT_TRUE(context.GetService(context.GetServiceReference<http::StaticContentService>()));
    const auto handlers = context.GetServiceReferences<http::RequestHandler>();
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_EQ(handlers[0].GetProperty(http::kHandlerPathProperty).ToString(), "/app");
    // A boolean property turns into the text `1`, which shows that the option was passed on from
    // the set to its handler.
    EXPECT_EQ(handlers[0].GetProperty(http::kHandlerAllowHttpProperty).ToString(), "1");
    HttpResponse response;
    // The set has no such file, so the home page comes back only if the fallback option reached
    // the handler too.
    context.GetService(handlers[0])->handle(request("/app/some/route"), response);
    EXPECT_EQ(response.body, "home");
}

TEST_F(FileSetService, AKeywordAndASetOnOnePathRefuseWhicheverComesSecondNamingBoth) {
    const auto site = tree.site().u16string();
    ASSERT_EQ(content()->addStaticContent("demo", site, true, false, false, true, false), "/demo/");
    auto set = publish("/demo/", {{"a.txt", "set"}});
    // Still one handler on the path. Asking for `a.txt`, which the set has and the directory
    // doesn't, then shows whose it is: the set would have answered 200.
    EXPECT_EQ(answers("/demo/style.css").size(), 1u);
    EXPECT_EQ(answers("/demo/a.txt").at("/demo").substr(0, 3), "404") << "the keyword's";
    // A set's registration has no caller to report to, so the refusal goes to the log, once,
    // naming the set's source and the directory.
    const auto refusals = log.messages("connector::static");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_THAT(refusals[0], HasSubstr("test:a.txt"));
    EXPECT_THAT(refusals[0], HasSubstr(tree.site().filename().string()));

    // The reverse order: here the set holds the path and the keyword comes second. Its caller is
    // told through an exception, and the set must go on serving afterwards.
    auto other = publish("/tools/", {{"b.txt", "tool"}});
    try {
        content()->addStaticContent("tools", site, true, false, false, true, false);
        FAIL() << "a keyword on a set's path";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("'tools'"));
        EXPECT_THAT(e.what(), HasSubstr("test:b.txt"));
    }
    EXPECT_EQ(answers("/tools/b.txt").at("/tools"), "200 tool");
}

TEST_F(FileSetService, AMalformedPathIsLoggedAndNotServed) {
    // Activates the component first, so that each path below is judged as its set is registered.
    ASSERT_TRUE(content());
    // In turn: no leading slash, no trailing slash, a dot-dot segment, an empty segment and a
    // space.
    for (const char* path : {"todo/", "/todo", "/../", "//", "/a b/"}) {
        SCOPED_TRACE(path);
        // Cleared each time, so that ElementsAre can demand exactly one message, the one quoting
        // this path.
        log.clear();
        auto registration = publish(path, {{"a.txt", "x"}});
        EXPECT_TRUE(answers("/a.txt").empty());
        EXPECT_THAT(log.messages("connector::static"),
                    ::testing::ElementsAre(HasSubstr(std::string("'") + path + "'")));
    }
}

}  // namespace
}  // namespace connector::static_content
