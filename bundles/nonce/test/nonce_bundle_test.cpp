// The built nonce bundle in a framework: one object behind its four services, the filter found
// by its chain name, its sessions and nonces across a restart of the bundle, and the lifetime
// settings from the environment.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NonceComponent.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/TestFramework.hpp"

namespace connector::nonce {
namespace {

// The request of a browser that opens `link`, a URL of "https://127.0.0.1:4443/x" with a nonce.
http::HttpRequest openingOf(const std::string& link) {
    http::HttpRequest request;
    // The first "/x" in the link is the start of its path, so the target becomes "/x?nonce=..."
    // and the query "nonce=...".
    request.target = link.substr(link.find("/x"));
    request.query = link.substr(link.find('?') + 1);
    // The port decides both the cookie's name and which listener the session belongs to, so later
    // requests have to use 4443 too.
    request.localPort = 4443;
    return request;
}

TEST(NonceBundle, OffersServiceValidatorAndFilterOnOneObject) {
    testing::TestFramework framework(testing::FrameworkOptions().install(BUNDLE_UNDER_TEST));
    auto& context = framework.context();
    auto serviceRef = context.GetServiceReference<security::v1::NonceService>();
    ASSERT_TRUE(serviceRef);
    auto service = context.GetService(serviceRef);
    auto validator =
        context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    // The filter is looked up by its name property, as a service query of the form
    // "(property=value)", and exactly one must match.
    const auto filters = context.GetServiceReferences<http::RequestFilter>(
        std::string("(") + http::kFilterNameProperty + "=connector/v1/httpNonce)");
    ASSERT_EQ(filters.size(), 1u);
    auto filter = context.GetService(filters.front());
    ASSERT_TRUE(service && validator && filter);

    // A nonce made through one interface is redeemed through another, which works only if both
    // reach the same store. The second attempt must fail, as a nonce is good once.
    const auto nonce = service->generateNonce().get();
    EXPECT_TRUE(validator->consumeNonce(nonce));
    EXPECT_FALSE(validator->consumeNonce(nonce));

    // The ports are the plain one, 0 here, and the secure one, 4443, which this https URL has to
    // match to be given a nonce.
    auto request = openingOf(service->applyNonce("https://127.0.0.1:4443/x", 0, 4443, false).get());
    http::HttpResponse response;
    EXPECT_EQ(filter->filter(request, response), http::FilterResult::respond);
    EXPECT_EQ(response.status, 303);

    // The session the redirect opened is the one the session validator knows.
    auto sessions =
        context.GetService(context.GetServiceReference<security::v1::SessionValidator>());
    ASSERT_TRUE(sessions);
    http::HttpRequest later;
    later.localPort = 4443;
    // Checked without a cookie first, so that the later success can come only from the cookie.
    EXPECT_FALSE(sessions->touchSession(later));
    const std::string setCookie = *http::findHeader(response.headers, "Set-Cookie");
    // Cut at the first ';', the Set-Cookie value leaves the name=value pair, which is what a
    // browser sends back.
    later.headers = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    EXPECT_TRUE(sessions->touchSession(later));
    EXPECT_EQ(filter->filter(later, response), http::FilterResult::proceed);
}

TEST(NonceBundle, KeepsItsNoncesWhileNobodyHoldsTheService) {
    // The connector looks the service up afresh for every URL and lets it go again.
    testing::TestFramework framework(testing::FrameworkOptions().install(BUNDLE_UNDER_TEST));
    auto& context = framework.context();
    auto service = context.GetService(context.GetServiceReference<security::v1::NonceService>());
    const auto nonce = service->generateNonce().get();
    // Drops the test's only reference to the service. The nonce can be redeemed below only if the
    // state behind it does not end with its last user.
    service.reset();
    auto validator =
        context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    EXPECT_TRUE(validator->consumeNonce(nonce));
}

// The connector's stop stops and uninstalls the endpoint's bundles, its start installs them
// again: a page that stays open meanwhile keeps its session, and an unused link still works.
TEST(NonceBundle, SessionsAndUnusedNoncesOutliveARestartOfTheBundle) {
    testing::TestFramework framework(testing::FrameworkOptions().install(BUNDLE_UNDER_TEST));
    auto& context = framework.context();
    // Gives null unless exactly one filter matches, so a missing or doubled registration fails the
    // ASSERT_TRUE that follows each call.
    const auto filterNamed = [&context] {
        const auto filters = context.GetServiceReferences<http::RequestFilter>(
            std::string("(") + http::kFilterNameProperty + "=connector/v1/httpNonce)");
        return filters.size() == 1 ? context.GetService(filters.front()) : nullptr;
    };
    auto service = context.GetService(context.GetServiceReference<security::v1::NonceService>());
    auto filter = filterNamed();
    ASSERT_TRUE(service && filter);
    auto opening = openingOf(service->applyNonce("https://127.0.0.1:4443/x", 0, 4443, false).get());
    http::HttpResponse redirect;
    ASSERT_EQ(filter->filter(opening, redirect), http::FilterResult::respond);
    const std::string setCookie = *http::findHeader(redirect.headers, "Set-Cookie");
    http::HttpRequest page;
    page.localPort = 4443;
    page.headers = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    // Two nonces, one spent before the restart and one not, show that what is carried over is the
    // unspent one and that a spent one does not come back.
    const auto unused = service->generateNonce().get();
    const auto used = service->generateNonce().get();
    auto validator =
        context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    ASSERT_TRUE(validator->consumeNonce(used));
    // The test lets go of its references before the bundle stops, so that everything used
    // afterwards has to come from the new installation.
    validator.reset();
    service.reset();
    filter.reset();

    for (auto& bundle : context.GetBundles()) {
        if (bundle.GetSymbolicName() == "com_velarion_connectornonce") {
            bundle.Stop();
            bundle.Uninstall();
        }
    }
    // Proves that the loop really stopped the bundle. Had the symbolic name matched nothing, the
    // old instance would still be running and the checks below would pass without a restart.
    ASSERT_FALSE(context.GetServiceReference<security::v1::NonceService>());
    framework.install(BUNDLE_UNDER_TEST);

    // Looked up again through the framework; the filter from before the restart was released
    // above.
    filter = filterNamed();
    ASSERT_TRUE(filter);
    http::HttpResponse response;
    // `page` brings only the cookie and port from before the restart, no nonce, so proceeding
    // means that the session itself was carried over.
    EXPECT_EQ(filter->filter(page, response), http::FilterResult::proceed) << response.status;
    validator = context.GetService(context.GetServiceReference<security::v1::NonceValidator>());
    EXPECT_TRUE(validator->consumeNonce(unused));
    EXPECT_FALSE(validator->consumeNonce(used));
    // The link that opened the session was spent before the restart and stays spent.
    http::HttpResponse again;
    EXPECT_EQ(filter->filter(opening, again), http::FilterResult::respond);
    EXPECT_EQ(again.status, 403);
}

TEST(NonceSettings, LifetimeAndIdleTimeComeFromTheEnvironmentAndBadValuesAreNamed) {
    using std::chrono::seconds;
    struct Case {
        const char* variable;
        // A pointer to member lets one loop check either setting.
        seconds NonceSettings::*field;
        seconds fallback;
    };
    // The fallbacks equal the defaults in NonceSettings: 60 seconds, and 2 hours as 7200 seconds.
    const Case cases[] = {
        {kNonceLifetimeVariable, &NonceSettings::nonceLifetime, seconds(60)},
        {kSessionIdleVariable, &NonceSettings::sessionIdleTimeout, seconds(7200)},
    };
    for (const auto& c : cases) {
        {
            connector::testing::EnvGuard guard(c.variable, std::nullopt);
            EXPECT_EQ(settingsFromEnvironment().*c.field, c.fallback) << c.variable;
        }
        {
            connector::testing::EnvGuard guard(c.variable, "5");
            EXPECT_EQ(settingsFromEnvironment().*c.field, seconds(5)) << c.variable;
        }
        // Zero, a negative number, one second more than a day (86400 + 1), a trailing unit, no
        // number at all, and a leading blank. Each has to be refused, not cut to a usable number.
        for (const char* bad : {"0", "-3", "86401", "5s", "x", " 5"}) {
            connector::testing::EnvGuard guard(c.variable, std::string(bad));
            try {
                settingsFromEnvironment();
                // Records the failure without leaving the test, so the remaining values are still
                // tried.
                ADD_FAILURE() << c.variable << "=" << bad << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(c.variable));
                // The value must appear in quotes, which makes a stray blank as in ' 5' visible
                // and keeps a lone "0" from matching some other digit in the message.
                EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("'") + bad + "'"));
            }
        }
    }
}

}  // namespace
}  // namespace connector::nonce
