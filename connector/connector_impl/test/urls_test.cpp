#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/FakeContainer.hpp"
#include "support/NetworkFixture.hpp"

namespace connector::test {
namespace {

using Strings = std::vector<std::string>;

const char* const plainHttpRefused =
    "HTTP is not longer supported. Please use getUrl with a path instead of constructing a url "
    "manually.";

// A nonce service whose futures fail.
class BrokenNonceService : public security::v1::NonceService {
  public:
    Future<std::string> generateNonce() override { return failed(); }
    Future<std::string> applyNonce(const std::string&, std::uint16_t, std::uint16_t,
                                   bool) override {
        return failed();
    }

  private:
    static Future<std::string> failed() {
        Promise<std::string> promise;
        auto future = promise.getFuture();
        promise.setException(std::make_exception_ptr(std::runtime_error("nonce broke")));
        return future;
    }
};

// Host information https://127.0.0.1:31515/ (securePort 31515, port 0), context root /ctx.
class Urls : public NetworkFixture {
  protected:
    void SetUp() override {
        NetworkFixture::SetUp();
        environment.set("QX_CERTFILE", "/certs/my.pem");
        environment.set("QX_CONNECTOR_CONTEXT_ROOT", "/ctx");
        server->setEndpoints("loopbackHttps", {runningRecord(http::Scheme::https, 31515)});
    }

    std::shared_ptr<ConnectorImpl> makeConnector() {
        NetworkFixture::makeConnector();
        containers.installOn(*connector);
        return connector;
    }

    void startRunning() {
        addServer();
        makeConnector();
        auto started = connector->startAsync();
        ASSERT_EQ(failureOf(started), "");
        ASSERT_EQ(connector->getHostInfo().url, "https://127.0.0.1:31515/");
    }

    void addNonces(bool identity = true) {
        nonces = std::make_shared<FakeNonceService>(identity);
        registerService<security::v1::NonceService>(nonces);
    }

    std::string urlFailure(const std::string& text) {
        try {
            connector->getUrl(text);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    }

    FakeContainerFactory containers;
    std::shared_ptr<FakeNonceService> nonces;
};

TEST_F(Urls, PathsAndAbsoluteUrlsGetContextRootNonceAndPlaceholder) {
    struct Row {
        std::string given;
        std::string expected;
        std::string nonceCall;  // what the nonce service was asked, "" for nothing
    };
    const Row rows[] = {
        {"/index.html", "https://127.0.0.1:31515/ctx/index.html?dk=dv",
         "applyNonce https://127.0.0.1:31515/ctx/index.html 0 31515 0"},
        {"index.html", "https://127.0.0.1:31515/ctx/index.html?dk=dv",
         "applyNonce https://127.0.0.1:31515/ctx/index.html 0 31515 0"},
        {"", "https://127.0.0.1:31515/ctx/?dk=dv",
         "applyNonce https://127.0.0.1:31515/ctx/ 0 31515 0"},
        {"/a?b=1", "https://127.0.0.1:31515/ctx/a?b=1",
         "applyNonce https://127.0.0.1:31515/ctx/a?b=1 0 31515 0"},
        {"https://127.0.0.1:31515", "https://127.0.0.1:31515/ctx/?dk=dv",
         "applyNonce https://127.0.0.1:31515/ctx/ 0 31515 0"},
        {"https://localhost:31515", "https://localhost:31515/ctx/?dk=dv",
         "applyNonce https://localhost:31515/ctx/ 0 31515 0"},
        {"https://localhost:31515/a?x=1", "https://localhost:31515/ctx/a?x=1",
         "applyNonce https://localhost:31515/ctx/a?x=1 0 31515 0"},
        // Someone else's URL: the context root goes in, neither nonce nor placeholder.
        {"https://example.com/a", "https://example.com/ctx/a", ""},
        {"https://127.0.0.1:4000/a", "https://127.0.0.1:4000/ctx/a", ""},
        {"http://127.0.0.1:31415/x", "http://127.0.0.1:31415/ctx/x", ""},
        {"//example.com/a", "//example.com/a", ""},
    };
    addNonces();
    startRunning();
    for (const auto& row : rows) {
        const auto before = nonces->log.calls().size();
        EXPECT_EQ(connector->getUrl(row.given), row.expected) << row.given;
        const auto calls = nonces->log.calls();
        EXPECT_EQ(Strings(calls.begin() + before, calls.end()),
                  row.nonceCall.empty() ? Strings{} : Strings{row.nonceCall})
            << row.given;
        // Records leave out the query: it may carry a nonce.
        const auto query = row.given.find('?');
        const std::string shown = query == std::string::npos
                                      ? row.given
                                      : row.given.substr(0, query) + " (parameters withheld)";
        EXPECT_TRUE(logs.contains("Original path without adding contextRoot: " + shown))
            << row.given;
    }
    EXPECT_TRUE(logs.contains("Input is a path : /index.html"));
    EXPECT_TRUE(logs.contains("Input is a path : index.html"));
    EXPECT_TRUE(logs.contains("Input is an absolute URL: https://127.0.0.1:31515/ctx/"));
    EXPECT_TRUE(
        logs.contains("Added \"?dk=dv\" to the url: "
                      "https://127.0.0.1:31515/ctx/index.html?dk=dv"));
}

TEST_F(Urls, OwnPlainHttpPrefixIsRefused) {
    addNonces();
    startRunning();
    for (const char* given : {"http://127.0.0.1:0/x", "http://localhost:0", "http://127.0.0.1:0"}) {
        EXPECT_EQ(urlFailure(given), plainHttpRefused) << given;
    }
    EXPECT_TRUE(nonces->log.calls().empty());
}

TEST_F(Urls, OnlyTheConnectorsOwnOriginGetsANonceOrIsRefused) {
    // Ports that other ports begin with: text prefixes would take 31515 for 3151.
    server->setEndpoints("loopbackHttps", {runningRecord(http::Scheme::https, 3151),
                                           runningRecord(http::Scheme::http, 3141)});
    addNonces();
    addServer();
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    ASSERT_EQ(connector->getHostInfo().url, "https://127.0.0.1:3151/");

    struct Row {
        std::string given;
        std::string expected;  // "" when refused as the connector's own plain HTTP
        bool nonce;
    };
    const Row rows[] = {
        {"https://127.0.0.1:3151/a", "https://127.0.0.1:3151/ctx/a?dk=dv", true},
        {"https://LOCALHOST:3151/a#f", "https://localhost:3151/ctx/a?dk=dv#f", true},
        {"https://127.0.0.1:03151/a", "https://127.0.0.1:3151/ctx/a?dk=dv", true},
        // The bare origin gets its root path whatever the spelling of host and port.
        {"https://LOCALHOST:3151", "https://localhost:3151/ctx/?dk=dv", true},
        {"https://127.0.0.1:003151", "https://127.0.0.1:3151/ctx/?dk=dv", true},
        {"https://127.0.0.2:3151/x", "https://127.0.0.2:3151/ctx/x", false},
        {"https://localhost.:3151/x", "https://localhost.:3151/ctx/x", false},
        {"https://127.0.0.1:31515/a", "https://127.0.0.1:31515/ctx/a", false},
        {"https://127.0.0.1:3151@evil.example/x", "https://127.0.0.1:3151@evil.example/ctx/x",
         false},
        {"https://user@localhost:3151/x", "https://user@localhost:3151/ctx/x", false},
        {"https://127.0.0.1.evil.example:3151/x", "https://127.0.0.1.evil.example:3151/ctx/x",
         false},
        {"https://127.0.0.1/x", "https://127.0.0.1/ctx/x", false},
        {"http://127.0.0.1:3151/x", "http://127.0.0.1:3151/ctx/x", false},
        {"http://127.0.0.1:31415/x", "http://127.0.0.1:31415/ctx/x", false},
        {"http://127.0.0.1:3141@evil.example/x", "http://127.0.0.1:3141@evil.example/ctx/x", false},
        {"http://127.0.0.1:3141/x", "", false},
        {"http://localhost:3141", "", false},
        {"HTTP://127.0.0.1:3141/x", "", false},
    };
    for (const auto& row : rows) {
        const auto before = nonces->log.calls().size();
        if (row.expected.empty()) {
            EXPECT_EQ(urlFailure(row.given), plainHttpRefused) << row.given;
        } else {
            EXPECT_EQ(connector->getUrl(row.given), row.expected) << row.given;
        }
        EXPECT_EQ(nonces->log.calls().size() - before, row.nonce ? 1u : 0u) << row.given;
    }
}

TEST_F(Urls, QueryGoesBeforeTheFragment) {
    struct Row {
        std::string given;
        bool identity;  // the nonce service returns its input; otherwise it appends "?nonce=n1"
        std::string expected;
        std::string nonceCall;
    };
    const Row rows[] = {
        {"/a#frag", true, "https://127.0.0.1:31515/ctx/a?dk=dv#frag",
         "applyNonce https://127.0.0.1:31515/ctx/a 0 31515 0"},
        {"/a#frag", false, "https://127.0.0.1:31515/ctx/a?nonce=n1#frag",
         "applyNonce https://127.0.0.1:31515/ctx/a 0 31515 0"},
        {"/a?x=1#frag", true, "https://127.0.0.1:31515/ctx/a?x=1#frag",
         "applyNonce https://127.0.0.1:31515/ctx/a?x=1 0 31515 0"},
        {"/a#frag?x=1", true, "https://127.0.0.1:31515/ctx/a?dk=dv#frag?x=1",
         "applyNonce https://127.0.0.1:31515/ctx/a 0 31515 0"},
        {"https://127.0.0.1:31515/a#frag", false, "https://127.0.0.1:31515/ctx/a?nonce=n1#frag",
         "applyNonce https://127.0.0.1:31515/ctx/a 0 31515 0"},
        {"#top", true, "https://127.0.0.1:31515/ctx/?dk=dv#top",
         "applyNonce https://127.0.0.1:31515/ctx/ 0 31515 0"},
    };
    addServer();
    makeConnector();
    auto started = connector->startAsync();
    ASSERT_EQ(failureOf(started), "");
    for (const auto& row : rows) {
        auto service = std::make_shared<FakeNonceService>(row.identity);
        auto registration = context.RegisterService<security::v1::NonceService>(service);
        EXPECT_EQ(connector->getUrl(row.given), row.expected) << row.given;
        EXPECT_EQ(service->log.calls(), Strings{row.nonceCall}) << row.given;
        registration.Unregister();
    }
    // Without a nonce service the placeholder still goes before the fragment.
    EXPECT_EQ(connector->getUrl("/a#frag"), "https://127.0.0.1:31515/ctx/a?dk=dv#frag");
    EXPECT_EQ(connector->applyNonce("https://h/a#frag", false), "https://h/a#frag");
}

TEST_F(Urls, PlaceholderIsLeftOutOnlyForExactlyTrue) {
    const std::pair<const char*, bool> rows[] = {
        {"true", false}, {"TRUE", true}, {"true1", true}, {"", true}};
    addNonces();
    startRunning();
    for (const auto& [value, placeholder] : rows) {
        CleanEnvironment env;
        env.set("CONNECTOR_DISABLE_PLACEHOLDER_SEP", value);
        EXPECT_EQ(
            connector->getUrl("/index.html"),
            std::string("https://127.0.0.1:31515/ctx/index.html") + (placeholder ? "?dk=dv" : ""))
            << value;
    }
}

TEST_F(Urls, NonceServiceDecidesTheQuery) {
    addNonces(false);  // appends "?nonce=n1"
    startRunning();
    EXPECT_EQ(connector->getUrl("/index.html"), "https://127.0.0.1:31515/ctx/index.html?nonce=n1");
    EXPECT_EQ(connector->getUrl(u"/d\u00e4t"), u"https://127.0.0.1:31515/ctx/d\u00e4t?nonce=n1");
}

TEST_F(Urls, WithoutNonceServiceTheUrlIsStillMade) {
    startRunning();
    EXPECT_EQ(connector->getUrl("/index.html"), "https://127.0.0.1:31515/ctx/index.html?dk=dv");
    EXPECT_TRUE(hasRecord(256,
                          "Nonce service is not running, not applying nonce to url: "
                          "https://127.0.0.1:31515/ctx/index.html"));
}

TEST_F(Urls, EmptyContextRootAndEmptyHostUrl) {
    addNonces();
    startRunning();
    connector->setConfig("contextRoot", std::u16string());
    EXPECT_EQ(connector->getUrl("/a"), "https://127.0.0.1:31515/a?dk=dv");
    EXPECT_EQ(connector->getUrl("https://example.com/a"), "https://example.com/a");

    // No records any more: the base URL is made from the ports.
    server->setEndpoints("loopbackHttps", {});
    auto stopped = connector->stopConnectionProfile("loopbackHttps");
    ASSERT_EQ(failureOf(stopped), "");
    connector->setConfig("contextRoot", std::u16string(u"/ctx"));
    EXPECT_EQ(connector->getUrl("/a"), "http://127.0.0.1:0/ctx/a?dk=dv");
    EXPECT_EQ(connector->getUrlWithoutNonce("/a"), "http://127.0.0.1:0/ctx/a");
}

TEST_F(Urls, GetUrlNeedsARunningConnector) {
    addNonces();
    addServer();
    makeConnector();
    ASSERT_EQ(activate("loopbackHttps"), "");
    EXPECT_EQ(urlFailure("/index.html"), "Connector must be running to generate a URL");
    EXPECT_THROW(connector->getUrl(u"/index.html"), std::runtime_error);
    EXPECT_TRUE(nonces->log.calls().empty());
}

TEST_F(Urls, WithoutNonceWorksWhileStoppedAndNeedsALeadingSlash) {
    addNonces();
    addServer();
    makeConnector();
    ASSERT_EQ(activate("loopbackHttps"), "");
    EXPECT_EQ(connector->getUrlWithoutNonce("/a"), "https://127.0.0.1:31515/ctx/a");
    EXPECT_EQ(connector->getUrlWithoutNonce(u"/\u00e4"), u"https://127.0.0.1:31515/ctx/\u00e4");
    for (const char* path : {"a", ""}) {
        try {
            connector->getUrlWithoutNonce(path);
            ADD_FAILURE() << "no failure for '" << path << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Paths must start with /");
        }
    }
    EXPECT_THROW(connector->getUrlWithoutNonce(u"a"), std::runtime_error);
    EXPECT_TRUE(nonces->log.calls().empty());
}

TEST_F(Urls, ApplyNonceForwardsPortsAndFlag) {
    addServer();
    makeConnector();
    ASSERT_EQ(activate("loopbackHttps"), "");
    const std::string url = "https://127.0.0.1:31515/x";

    EXPECT_EQ(connector->applyNonce(url, true), url);
    EXPECT_TRUE(hasRecord(256, "Nonce service is not running, not applying nonce to url: " + url));

    addNonces(false);
    EXPECT_EQ(connector->applyNonce(url, true), url + "?nonce=n1");
    EXPECT_EQ(connector->applyNonce(u"https://h/\u00e4", false), u"https://h/\u00e4?nonce=n1");
    EXPECT_EQ(nonces->log.calls(), (Strings{"applyNonce " + url + " 0 31515 1",
                                            "applyNonce https://h/\xc3\xa4 0 31515 0"}));
}

TEST_F(Urls, GenerateNonceNeedsTheServiceAndPassesItsFailure) {
    makeConnector();
    try {
        connector->generateNonce();
        ADD_FAILURE() << "no failure without a nonce service";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Nonce service is not running, not able to generate a nonce.");
    }
    addNonces();
    EXPECT_EQ(connector->generateNonce(), "nonce-1");
}

TEST_F(Urls, NonceServiceFailuresPassThrough) {
    registerService<security::v1::NonceService>(std::make_shared<BrokenNonceService>());
    makeConnector();
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { connector->generateNonce(); },
             [&] { connector->applyNonce(std::string("https://h/"), false); }}) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "nonce broke");
        }
    }
}

}  // namespace
}  // namespace connector::test
