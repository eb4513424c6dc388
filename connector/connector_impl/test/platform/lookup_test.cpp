/*
 * Checks which registered service the platform lookups return, from an empty registry to one whose
 * services disappear midway. Tests register fakes through the fixture's context and compare the
 * returned pointer with the fake that should win. One test goes a layer down and hands an older
 * reference list to the two helpers that walk it, and another removes the framework to show where
 * the two lookups differ.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <cppmicroservices/LDAPFilter.h>

#include "connector/http/StaticContentService.hpp"
#include "connector/testing/FrameworkTest.hpp"
#include "foundation/cppmicroservices/Framework.hpp"
#include "platform/ServiceLookup.hpp"
#include "support/FakeServices.hpp"

namespace connector::test {
namespace {

using detail::lookupService;
using detail::lookupServiceObject;

class Lookup : public testing::FrameworkTest {
  protected:
    // The lookups are given no context, so they depend on the framework set for the process, which
    // is the one `context` registers into here.
    Lookup() : FrameworkTest(testing::FrameworkOptions().processFramework()) {}
};

TEST_F(Lookup, FindsNothingWhenNothingIsRegistered) {
    EXPECT_EQ(lookupService<http::StaticContentService>(), nullptr);
    EXPECT_EQ(lookupServiceObject<http::StaticContentService>(cppmicroservices::LDAPFilter()),
              nullptr);
}

TEST_F(Lookup, TakesTheFirstReferenceTheFrameworkLists) {
    auto low = std::make_shared<FakeStaticContentService>();
    auto high = std::make_shared<FakeStaticContentService>();
    auto later = std::make_shared<FakeStaticContentService>();
    // Registered without a ranking, which counts as 0, so `low` loses to 5 although it came first.
    context.RegisterService<http::StaticContentService>(low);
    context.RegisterService<http::StaticContentService>(high, {{"service.ranking", 5}});
    context.RegisterService<http::StaticContentService>(later, {{"service.ranking", 5}});

    // Highest ranking first, then the earliest registration.
    EXPECT_EQ(lookupService<http::StaticContentService>(), high);
    EXPECT_EQ(lookupServiceObject<http::StaticContentService>(cppmicroservices::LDAPFilter()),
              high);
}

TEST_F(Lookup, ServiceObjectLookupHonoursItsFilter) {
    auto plain = std::make_shared<FakeStaticContentService>();
    auto tagged = std::make_shared<FakeStaticContentService>();
    // Ranking 9 would win an unfiltered lookup, so getting `tagged` back shows that the filter
    // decides before the ranking does.
    context.RegisterService<http::StaticContentService>(plain, {{"service.ranking", 9}});
    context.RegisterService<http::StaticContentService>(tagged,
                                                        {{"flavour", std::string("tagged")}});

    EXPECT_EQ(lookupServiceObject<http::StaticContentService>(
                  cppmicroservices::LDAPFilter("(flavour=tagged)")),
              tagged);
    // With no match the result is null; the higher ranked `plain` is not used as a fallback.
    EXPECT_EQ(lookupServiceObject<http::StaticContentService>(
                  cppmicroservices::LDAPFilter("(flavour=none)")),
              nullptr);
}

// A bundle stopping on another thread may unregister a service after its reference was listed:
// the lookup goes on with the next reference, or finds nothing, and never throws for it.
TEST_F(Lookup, AReferenceUnregisteredAfterTheListingCountsAsNotListed) {
    auto first = std::make_shared<FakeStaticContentService>();
    auto second = std::make_shared<FakeStaticContentService>();
    auto firstRegistration =
        context.RegisterService<http::StaticContentService>(first, {{"service.ranking", 5}});
    auto secondRegistration = context.RegisterService<http::StaticContentService>(second);
    // The list is taken while both services are registered and keeps its two references
    // afterwards, so the helpers below meet stale ones.
    const auto references = context.GetServiceReferences<http::StaticContentService>();
    ASSERT_EQ(references.size(), 2u);
    firstRegistration.Unregister();

    EXPECT_EQ(detail::firstRegisteredService(context, references), second);
    EXPECT_EQ(detail::firstRegisteredServiceObject(context, references), second);
    secondRegistration.Unregister();
    EXPECT_EQ(detail::firstRegisteredService(context, references), nullptr);
    EXPECT_EQ(detail::firstRegisteredServiceObject(context, references), nullptr);
}

TEST_F(Lookup, WithoutFrameworkOnlyTheSingletonLookupThrows) {
    foundation::cppmicroservices::setFramework(nullptr);
    try {
        lookupService<http::StaticContentService>();
        FAIL() << "expected a failure without framework";
    } catch (const std::runtime_error& e) {
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(e.what(), "Invalid CppMicroServices framework");
    }
    // This lookup reports a missing framework just as it reports a missing service.
    EXPECT_EQ(lookupServiceObject<http::StaticContentService>(cppmicroservices::LDAPFilter()),
              nullptr);
}

}  // namespace
}  // namespace connector::test
