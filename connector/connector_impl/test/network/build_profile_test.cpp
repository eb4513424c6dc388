#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fl/filesystem/path.hpp"
#include "network/ProfileBuilder.hpp"
#include "network/ProfileCatalogue.hpp"

namespace {

namespace cd = connector::detail;
namespace http = connector::http;

const std::u16string sep(1, fl::filesystem::native_separator);

struct ProfileRow {
    const char* name;
    const char* entry;  // the catalogue's name
    cd::ProfileSettings settings;
    std::uint16_t port;          // expected
    std::u16string certificate;  // expected
    std::u16string key;          // expected
    std::string failure;         // expected instead, when not empty
};

void PrintTo(const ProfileRow& row, std::ostream* out) {
    *out << row.name;
}

cd::ProfileSettings settings(std::uint16_t port, std::uint16_t securePort,
                             std::u16string certificate, std::u16string key,
                             std::u16string logDirectory = u"") {
    cd::ProfileSettings s;
    s.interfacesBlacklist = {"awdl", "utun"};
    s.port = port;
    s.securePort = securePort;
    s.certificateLocation = std::move(certificate);
    s.pkeyLocation = std::move(key);
    s.unittestLogDirectory = std::move(logDirectory);
    return s;
}

const char* const kKeyWithoutCertificate =
    "Connector misconfiguration: private key location specified but certificate location empty.";
const char* const kNoCertificate =
    "Invalid certificate location! Must specify a pem file name to either create or use.";

class BuildProfile : public ::testing::TestWithParam<ProfileRow> {};

TEST_P(BuildProfile, CompletesTheCatalogueEntry) {
    const ProfileRow& row = GetParam();
    const auto entry = cd::findProfile(cd::profileCatalogue(), row.entry);
    ASSERT_TRUE(entry);
    try {
        const http::ConnectionProfile built = cd::buildProfile(*entry, row.settings);
        ASSERT_EQ(row.failure, "") << "built, should have failed";
        EXPECT_EQ(built.port, row.port);
        EXPECT_EQ(built.certificateLocation, row.certificate);
        EXPECT_EQ(built.pkeyLocation, row.key);
        EXPECT_EQ(built.interfacesBlacklist, (std::vector<std::string>{"awdl", "utun"}));
        // Everything else is the catalogue's.
        EXPECT_EQ(built.name, entry->name);
        EXPECT_EQ(built.portAttempts, entry->portAttempts);
        EXPECT_EQ(built.filterChain.names(), entry->filterChain.names());
        EXPECT_EQ(built.scheme, entry->scheme);
        EXPECT_EQ(built.reserved, http::kProfileReserved);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), row.failure);
    }
}

const std::u16string kDir = sep + u"certs";

const ProfileRow kProfileRows[] = {
    {"PlainTakesThePort", "loopbackHttp", settings(9000, 9443, u"", u""), 9000, u"", u"", ""},
    {"PlainZeroKeepsTheEntrysPort", "loopbackHttp", settings(0, 9443, u"", u""), 31415, u"", u"",
     ""},
    {"SecureTakesTheSecurePort", "loopbackHttps", settings(9000, 9443, u"c.pem", u"k.p12"), 9443,
     u"c.pem", u"k.p12", ""},
    {"SecureZeroKeepsTheEntrysPort", "loopbackHttps", settings(9000, 0, u"c.pem", u"k.p12"), 31515,
     u"c.pem", u"k.p12", ""},
    {"KeyBesideTheCertificate", "loopbackHttps", settings(0, 0, kDir + sep + u"my.pem", u""), 31515,
     kDir + sep + u"my.pem", kDir + sep + u"nimbexPkey.p12", ""},
    {"BareCertificateKeepsTheKeyBare", "loopbackHttps", settings(0, 0, u"my.pem", u""), 31515,
     u"my.pem", u"nimbexPkey.p12", ""},
    {"KeyWithoutCertificateIsRefused", "loopbackHttps", settings(0, 0, u"", u"k.p12"), 0, u"", u"",
     kKeyWithoutCertificate},
    {"NeitherUsesTheTestDirectory", "randomLoopbackHttps", settings(0, 0, u"", u"", kDir), 0,
     kDir + sep + u"testCert.pem", kDir + sep + u"nimbexPkey.p12", ""},
    {"NeitherWithoutTestDirectoryIsRefused", "loopbackHttps", settings(0, 0, u"", u""), 0, u"", u"",
     kNoCertificate},
};

INSTANTIATE_TEST_SUITE_P(Rows, BuildProfile, ::testing::ValuesIn(kProfileRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ProfileCatalogueOnce, IsBuiltOnceAndHoldsTheSixEntries) {
    EXPECT_EQ(&cd::profileCatalogue(), &cd::profileCatalogue());
    EXPECT_EQ(cd::profileCatalogue().size(), 6u);
    EXPECT_EQ(cd::profileCatalogue().size(), cd::buildProfileCatalogue().size());
}

}  // namespace
