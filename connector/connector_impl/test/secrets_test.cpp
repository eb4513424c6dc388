#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "support/ReliabilityFixture.hpp"

namespace connector::test {
namespace {

using testing::ChannelMaskGuard;
using testing::errorOf;

constexpr std::uint32_t everySeverity = 0xFFFFFFFFu;

// Issues nonces no other text contains, and applies each to a URL either in its query or, as
// some services do, in a path parameter where no "?" shows it.
class SecretNonceService : public security::v1::NonceService {
  public:
    explicit SecretNonceService(bool inQuery) : inQuery_(inQuery) {}

    Future<std::string> generateNonce() override { return ready(issue()); }
    Future<std::string> applyNonce(const std::string& url, std::uint16_t, std::uint16_t,
                                   bool) override {
        const std::string nonce = issue();
        return ready(inQuery_ ? url + "?nonce=" + nonce : url + ";nonce=" + nonce);
    }
    std::vector<std::string> issued() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return issued_;
    }

  private:
    std::string issue() {
        const foundation::core::sync::LockGuard lock(mutex_);
        issued_.push_back("Nq7" + std::to_string(issued_.size()) + "xSecretNonceZ");
        return issued_.back();
    }
    static Future<std::string> ready(std::string value) {
        Promise<std::string> promise;
        auto future = promise.getFuture();
        promise.setValue(std::move(value));
        return future;
    }

    bool inQuery_;
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> issued_ FOUNDATION_GUARDED_BY(mutex_);
};

class Secrets : public ReliabilityFixture, public ::testing::WithParamInterface<bool> {
  protected:
    const std::string environmentKey = "EnvKey-0123456789abc";
    const std::string configuredKey = "SetKey.9876543210xyz";
};

// With every channel open, a whole session of the connector writes no key and no nonce into
// any record, report, standard output or error text.
TEST_P(Secrets, NoKeyOrNonceReachesAnyRecordReportOrError) {
    const ChannelMaskGuard lifecycle("connector::lifecycle", everySeverity);
    const ChannelMaskGuard detail("connector::lifecycle::detail", everySeverity);
    const ChannelMaskGuard work("connector::common::workQueue", everySeverity);
    ::testing::internal::CaptureStdout();

    environment.set("QXAPIKEY", environmentKey);
    nonceRegistration.Unregister();
    auto secretNonces = std::make_shared<SecretNonceService>(GetParam());
    auto registration = context.RegisterService<security::v1::NonceService>(secretNonces);
    makeConnector();
    connector->setConfig("apiKey", fl::i18n::to_ustring(configuredKey));
    startCleanly();

    std::vector<std::string> texts;  // everything handed back that a host might show or log
    const std::string issued = connector->generateNonce();
    const std::string signedUrl = connector->getUrl(std::string("/index.html"));
    texts.push_back(connector->getUrl(std::string("page.html?view=1")));
    texts.push_back(connector->getUrlWithoutNonce(std::string("/plain")));
    // A host that feeds a signed URL back in.
    texts.push_back(connector->getUrl(signedUrl));
    texts.push_back(connector->applyNonce(signedUrl, false));
    texts.push_back(connector->buildDiagnosticReport());
    // A refused key names the rule, not the text given.
    const std::string refused = "refused key " + configuredKey;
    texts.push_back(
        errorOf([&] { connector->setConfig("apiKey", fl::i18n::to_ustring(refused)); }));
    connector->setConfig("apiKey", fl::i18n::to_ustring(configuredKey));
    // Without the service, the URL passes unchanged, and its record must not show the nonce.
    registration.Unregister();
    EXPECT_EQ(connector->applyNonce(signedUrl, false), signedUrl);
    texts.push_back(errorOf([&] { connector->generateNonce(); }));
    auto stopped = connector->shutdown();
    ASSERT_TRUE(settles(stopped));
    texts.push_back(failureOf(stopped));
    texts.push_back(connector->buildDiagnosticReport());
    const std::string output = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> secrets = secretNonces->issued();
    ASSERT_GE(secrets.size(), 4u);
    EXPECT_TRUE(contains(signedUrl, secrets[1])) << "the URL carries the nonce";
    EXPECT_EQ(issued, secrets[0]);
    secrets.push_back(environmentKey);
    secrets.push_back(configuredKey);
    secrets.push_back(refused);

    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(logs.containsPrefix("Detailed Connector information:\n"));
    for (const auto& secret : secrets) {
        for (const auto& record : records) {
            EXPECT_FALSE(contains(record.message, secret))
                << secret << " in a record of " << record.channel << ": " << record.message;
        }
        EXPECT_FALSE(contains(output, secret)) << secret << " on standard output";
    }
    for (const auto& text : texts) {
        for (const auto& secret : {environmentKey, configuredKey, refused}) {
            EXPECT_FALSE(contains(text, secret)) << secret << " in " << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NonceIn, Secrets, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Query" : "PathParameter"; });

}  // namespace
}  // namespace connector::test
