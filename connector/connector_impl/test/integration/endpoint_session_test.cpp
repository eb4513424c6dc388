#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.hpp"
#include "fl/i18n/ustring.hpp"
#include "support/EndpointFixture.hpp"

namespace connector::test {
namespace {

using testing::ChannelMaskGuard;

// A browser's session with the endpoint: a nonce URL from the connector, redeemed for a session
// cookie, then requests with the cookie.
class EndpointSession : public EndpointFixture {
  protected:
    void SetUp() override {
        EndpointFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        content = directory / "content";
        std::filesystem::create_directories(content);
        writeFile(content / "index.html", "<p>hello</p>\n");
    }

    // The target (path and query) of a URL of this endpoint.
    static std::string targetOf(const std::string& url) {
        const auto authority = url.find("//");
        const auto path = url.find('/', authority == std::string::npos ? 0 : authority + 2);
        return path == std::string::npos ? "/" : url.substr(path);
    }
    static std::string nonceOf(const std::string& url) {
        const auto at = url.find("nonce=");
        if (at == std::string::npos) {
            return {};
        }
        const auto end = url.find_first_of("&#", at);
        return url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    }

    // Opens a session with a fresh nonce URL for `path`; gives the cookie header to send.
    std::string openSession(const std::string& path) {
        const std::string url = connector->getUrl(path);
        nonces.push_back(nonceOf(url));
        const auto redeemed = httpsRequest(port, targetOf(url));
        EXPECT_EQ(redeemed.status, 303) << url << ": " << redeemed.body << redeemed.error;
        const std::string* setCookie = http::findHeader(redeemed.headers, "Set-Cookie");
        if (setCookie == nullptr) {
            ADD_FAILURE() << "no session cookie for " << url;
            return {};
        }
        std::string pair = setCookie->substr(0, setCookie->find(';'));
        cookies.push_back(pair.substr(pair.find('=') + 1));
        return pair;
    }

    HttpsReply get(const std::string& target, const std::string& cookie) {
        auto reply = httpsRequest(port, target, {}, {{"Cookie", cookie}});
        pages.push_back(reply.body);
        return reply;
    }

    std::filesystem::path content;
    std::vector<std::string> nonces;
    std::vector<std::string> cookies;
    std::vector<std::string> pages;  // bodies the endpoint sent, error pages among them
};

// With every channel open, a whole session (start, URLs, nonces redeemed and replayed, a session
// cookie in use, the report, a stop) writes no key, nonce or cookie into a record, the report,
// standard output or a page; the generated private key file is the owner's alone.
TEST_F(EndpointSession, NoSecretReachesRecordsReportsOrPages) {
    const ChannelMaskGuard lifecycle("connector::lifecycle", 0xFFFFFFFFu);
    const ChannelMaskGuard detail("connector::lifecycle::detail", 0xFFFFFFFFu);
    const ChannelMaskGuard work("connector::common::workQueue", 0xFFFFFFFFu);
    const std::string environmentKey = "EnvEndpointKey-0123456789";
    const std::string configuredKey = "SetEndpointKey.9876543210";
    environment.set("QXAPIKEY", environmentKey);
    ::testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(startRunning());
    connector->setConfig("apiKey", fl::i18n::to_ustring(configuredKey));
    ASSERT_EQ(connector->addStaticContentOnPath("docs", content.u16string()), "/docs/");

    const std::string cookie = openSession("/docs/index.html");
    ASSERT_FALSE(cookie.empty());
    const auto page = get("/docs/index.html", cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>hello</p>\n");
    // Replayed, guessed and missing nonces and a guessed cookie are refused, with pages that
    // name none of them.
    const std::string used = connector->getUrl(std::string("/docs/index.html"));
    nonces.push_back(nonceOf(used));
    EXPECT_EQ(httpsRequest(port, targetOf(used)).status, 303);
    const auto replayed = httpsRequest(port, targetOf(used));
    pages.push_back(replayed.body);
    EXPECT_EQ(replayed.status, 403);
    const auto guessed = get("/docs/index.html?nonce=" + nonces.front() + "x", "");
    EXPECT_EQ(guessed.status, 403);
    EXPECT_EQ(get("/docs/index.html", cookie + "x").status, 403);
    nonces.push_back(connector->generateNonce());
    const std::string report = connector->buildDiagnosticReport();
    auto stopped = connector->shutdown();
    ASSERT_TRUE(settles(stopped));
    ASSERT_EQ(failureOf(stopped), "");
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(modeOf(key), 0600) << key;
    std::vector<std::string> secrets = {environmentKey, configuredKey};
    for (const auto& nonce : nonces) {
        ASSERT_GE(nonce.size(), 16u) << "a nonce too short to be searched for: " << nonce;
        secrets.push_back(nonce);
    }
    for (const auto& value : cookies) {
        ASSERT_GE(value.size(), 16u) << value;
        secrets.push_back(value);
    }
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    for (const auto& secret : secrets) {
        for (const auto& record : records) {
            EXPECT_FALSE(contains(record.message, secret))
                << secret << " in a record of " << record.channel << ": " << record.message;
        }
        EXPECT_FALSE(contains(output, secret)) << secret << " on standard output";
        EXPECT_FALSE(contains(report, secret)) << secret << " in the report";
        for (const auto& body : pages) {
            EXPECT_FALSE(contains(body, secret)) << secret << " in a page: " << body;
        }
    }
}

class ThrowingHandler : public http::RequestHandler {
  public:
    void handle(const http::HttpRequest&, http::HttpResponse&) override {
        throw std::runtime_error("handler broke with internal detail 7f3a");
    }
};

// Faults behind a served path: content removed while served, a handler that throws. Each is a
// refusal for that request alone; other content goes on being served, and once the fault is
// gone it is served again.
TEST_F(EndpointSession, ContentRemovedAndThrowingHandlerHarmOnlyTheirRequests) {
    ASSERT_NO_FATAL_FAILURE(startRunning());
    const auto other = directory / "other";
    std::filesystem::create_directories(other);
    writeFile(other / "a.txt", "other\n");
    ASSERT_EQ(connector->addStaticContentOnPath("docs", content.u16string()), "/docs/");
    ASSERT_EQ(connector->addStaticContentOnPath("other", other.u16string()), "/other/");
    auto handler = context.RegisterService<http::RequestHandler>(
        std::make_shared<ThrowingHandler>(), {{http::kHandlerPathProperty, std::string("/boom")}});
    const std::string cookie = openSession("/other/a.txt");
    ASSERT_FALSE(cookie.empty());
    ASSERT_EQ(get("/docs/index.html", cookie).status, 200);

    std::filesystem::remove_all(content);
    const auto removed = get("/docs/index.html", cookie);
    EXPECT_EQ(removed.status, 404) << removed.body;
    const auto broken = get("/boom/x", cookie);
    EXPECT_EQ(broken.status, 500);
    EXPECT_FALSE(contains(broken.body, "7f3a")) << "the page shows the handler's text";
    EXPECT_EQ(get("/other/a.txt", cookie).status, 200) << "other content is still served";
    EXPECT_EQ(connector->getState(), ConnectorState::Running);

    std::filesystem::create_directories(content);
    writeFile(content / "index.html", "<p>back</p>\n");
    const auto back = get("/docs/index.html", cookie);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, "<p>back</p>\n");
    handler.Unregister();
    EXPECT_EQ(get("/boom/x", cookie).status, 404);

    ASSERT_NO_FATAL_FAILURE(expectShutdownThenRunning(*connector));
}

}  // namespace
}  // namespace connector::test
