#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/ProfileCatalogue.hpp"

namespace {

using connector::http::ConnectionProfile;
using connector::http::InterfaceMode;
using connector::http::Scheme;
namespace cd = connector::detail;
using Names = std::vector<std::string>;

const Names kChainA = {"connector/http/contextRootFilter", "connector/http/originWhitelistFilter",
                       "connector/v1/httpNonce", "connector/http/router"};
const Names kChainB = {"connector/http/contextRootFilter", "connector/http/httpWhitelistFilter",
                       "connector/http/originWhitelistFilter", "connector/v1/httpNonce",
                       "connector/http/router"};
const Names kChainC = {"connector/http/contextRootFilter", "connector/http/originWhitelistFilter",
                       "connector/http/router"};

struct Entry {
    std::string name;
    std::uint16_t port;
    std::uint16_t portAttempts;
    bool listenerFlag;
    InterfaceMode mode;
    Scheme scheme;
    const Names& chain;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = {
        {"noop", 0, 0, true, InterfaceMode::noop, Scheme::https, kChainA},
        {"randomLoopbackHttps", 0, 500, false, InterfaceMode::loopback, Scheme::https, kChainA},
        {"loopbackHttps", 31515, 100, false, InterfaceMode::loopback, Scheme::https, kChainA},
        {"loopbackHttp", 31415, 40, true, InterfaceMode::loopback, Scheme::http, kChainB},
        {"loopbackHttpsProxied", 31515, 1, true, InterfaceMode::loopback, Scheme::https, kChainA},
        {"wildcardHttpForContainer", 8080, 1, true, InterfaceMode::wildcard, Scheme::http, kChainC},
    };
    return table;
}

TEST(ProfileCatalogue, HoldsExactlyTheSixProfiles) {
    const auto catalogue = cd::buildProfileCatalogue();
    ASSERT_EQ(catalogue.size(), entries().size());
    for (const auto& e : entries()) {
        SCOPED_TRACE(e.name);
        const auto found = catalogue.find(e.name);
        ASSERT_NE(found, catalogue.end());
        const ConnectionProfile& p = found->second;
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.port, e.port);
        EXPECT_EQ(p.portAttempts, e.portAttempts);
        EXPECT_EQ(p.listenerFlag, e.listenerFlag);
        EXPECT_EQ(p.interfaceMode, e.mode);
        EXPECT_EQ(p.scheme, e.scheme);
        EXPECT_EQ(p.reserved, connector::http::kProfileReserved);
        EXPECT_EQ(p.filterChain.names(), e.chain);
        EXPECT_TRUE(p.interfacesBlacklist.empty());
        EXPECT_TRUE(p.certificateLocation.empty());
        EXPECT_TRUE(p.pkeyLocation.empty());
        EXPECT_TRUE(p.endpoints.empty());
    }
}

TEST(ProfileCatalogue, LooksNamesUpExactly) {
    const auto catalogue = cd::buildProfileCatalogue();
    for (const char* name : {"loopbackhttps", "LoopbackHttps", "loopbackHttps ", " loopbackHttps",
                             "NOOP", "", "loopback"}) {
        EXPECT_FALSE(cd::findProfile(catalogue, name).has_value()) << "'" << name << "'";
    }
    const auto noop = cd::findProfile(catalogue, "noop");
    ASSERT_TRUE(noop.has_value());
    EXPECT_EQ(noop->scheme, Scheme::https);
    EXPECT_EQ(noop->interfaceMode, InterfaceMode::noop);
}

TEST(ProfileCatalogue, LookupHandsOutAnEditableCopy) {
    const auto catalogue = cd::buildProfileCatalogue();
    auto copy = cd::findProfile(catalogue, "loopbackHttps");
    ASSERT_TRUE(copy.has_value());
    copy->port = 9443;
    copy->certificateLocation = u"/certs/testCert.pem";
    copy->pkeyLocation = u"/certs/nimbexPkey.p12";
    copy->interfacesBlacklist = {"awdl"};
    copy->filterChain = connector::Address("a", "b", "c");

    const auto again = cd::findProfile(catalogue, "loopbackHttps");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->port, 31515);
    EXPECT_EQ(again->portAttempts, 100);
    EXPECT_TRUE(again->certificateLocation.empty());
    EXPECT_TRUE(again->pkeyLocation.empty());
    EXPECT_TRUE(again->interfacesBlacklist.empty());
    EXPECT_EQ(again->filterChain.names(), kChainA);
}

}  // namespace
