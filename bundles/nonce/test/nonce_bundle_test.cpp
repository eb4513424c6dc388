// The built nonce bundle in a framework: one object behind its three services, the filter found
// by its chain name, and the lifetime setting from the environment.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NonceComponent.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/TestFramework.hpp"

namespace connector::nonce {
namespace {

TEST(NonceBundleTest, OffersServiceValidatorAndFilterOnOneObject) {
    testing::TestFramework framework(testing::FrameworkOptions().install(BUNDLE_UNDER_TEST));
    auto& context = framework.context();
    auto serviceRef = context.GetServiceReference<security::v1::NonceService>();
    ASSERT_TRUE(serviceRef);
    auto service = context.GetService(serviceRef);
    auto validator =
        context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    const auto filters = context.GetServiceReferences<http::RequestFilter>(
        std::string("(") + http::kFilterNameProperty + "=connector/v1/httpNonce)");
    ASSERT_EQ(filters.size(), 1u);
    auto filter = context.GetService(filters.front());
    ASSERT_TRUE(service && validator && filter);

    const auto nonce = service->generateNonce().get();
    EXPECT_TRUE(validator->consumeNonce(nonce));
    EXPECT_FALSE(validator->consumeNonce(nonce));

    const auto url = service->applyNonce("https://127.0.0.1:4443/x", 0, 4443, false).get();
    http::HttpRequest request;
    request.target = url.substr(url.find("/x"));
    request.query = url.substr(url.find('?') + 1);
    request.localPort = 4443;
    http::HttpResponse response;
    EXPECT_EQ(filter->filter(request, response), http::FilterResult::respond);
    EXPECT_EQ(response.status, 303);
}

TEST(NonceBundleTest, KeepsItsNoncesWhileNobodyHoldsTheService) {
    // The connector looks the service up afresh for every URL and lets it go again.
    testing::TestFramework framework(testing::FrameworkOptions().install(BUNDLE_UNDER_TEST));
    auto& context = framework.context();
    auto service = context.GetService(context.GetServiceReference<security::v1::NonceService>());
    const auto nonce = service->generateNonce().get();
    service.reset();
    auto validator =
        context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    EXPECT_TRUE(validator->consumeNonce(nonce));
}

TEST(NonceSettingsTest, LifetimeComesFromTheEnvironmentAndBadValuesAreNamed) {
    {
        connector::testing::EnvGuard guard(kNonceLifetimeVariable, std::nullopt);
        EXPECT_EQ(settingsFromEnvironment().nonceLifetime, std::chrono::seconds(60));
    }
    {
        connector::testing::EnvGuard guard(kNonceLifetimeVariable, "5");
        EXPECT_EQ(settingsFromEnvironment().nonceLifetime, std::chrono::seconds(5));
    }
    for (const char* bad : {"0", "-3", "86401", "5s", "x", " 5"}) {
        connector::testing::EnvGuard guard(kNonceLifetimeVariable, std::string(bad));
        try {
            settingsFromEnvironment();
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(kNonceLifetimeVariable));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("'") + bad + "'"));
        }
    }
}

}  // namespace
}  // namespace connector::nonce
