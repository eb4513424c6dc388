#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>
#include <vector>

#include "fl/i18n/ustring.hpp"
#include "support/NetworkFixture.hpp"

namespace connector::test {
namespace {

using Strings = std::vector<std::string>;

class ProfileActivation : public NetworkFixture {};

TEST_F(ProfileActivation, CompletesPortsFromTheConfigurationBySchemeOnly) {
    struct Row {
        const char* profile;
        std::uint16_t port;
        std::uint16_t securePort;
        std::uint16_t expected;
    };
    const Row rows[] = {
        {"loopbackHttp", 0, 0, 31415},
        {"loopbackHttp", 8000, 9443, 8000},  // securePort is not consulted
        {"wildcardHttpForContainer", 0, 9443, 8080},
        {"wildcardHttpForContainer", 8081, 0, 8081},
        {"loopbackHttps", 0, 0, 31515},
        {"loopbackHttps", 8000, 0, 31515},  // port is not consulted
        {"loopbackHttps", 8000, 9443, 9443},
        {"loopbackHttpsProxied", 0, 9444, 9444},
        {"randomLoopbackHttps", 0, 0, 0},
    };
    environment.set("QX_UNITTEST_LOG_DIR", "/logs");
    addServer();
    makeConnector();
    for (const auto& row : rows) {
        const std::string label = std::string(row.profile) + " " + std::to_string(row.port) + "/" +
                                  std::to_string(row.securePort);
        connector->setConfig("port", row.port);
        connector->setConfig("securePort", row.securePort);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(activate(row.profile), "") << label;
        ::testing::internal::GetCapturedStdout();
        const auto sent = server->createdProfiles().back();
        EXPECT_EQ(sent.name, row.profile) << label;
        EXPECT_EQ(sent.port, row.expected) << label;
        EXPECT_TRUE(sent.endpoints.empty()) << label;
    }
}

TEST_F(ProfileActivation, CopiesTheBlacklistAndLeavesTheCatalogueUntouched) {
    addServer();
    makeConnector();
    ASSERT_EQ(activate("loopbackHttp"), "");
    EXPECT_EQ(server->createdProfiles().back().interfacesBlacklist, Strings{"awdl"});

    connector->setConfig("interfacesBlacklist", std::vector<std::u16string>{u"eth9", u"lo"});
    connector->setConfig("port", std::uint16_t{8000});
    ASSERT_EQ(activate("loopbackHttp"), "");
    const auto sent = server->createdProfiles().back();
    EXPECT_EQ(sent.interfacesBlacklist, (Strings{"eth9", "lo"}));
    EXPECT_EQ(sent.portAttempts, 40);
    EXPECT_TRUE(sent.listenerFlag);
    EXPECT_EQ(sent.scheme, http::Scheme::http);
    EXPECT_EQ(sent.interfaceMode, http::InterfaceMode::loopback);
    EXPECT_TRUE(sent.certificateLocation.empty());
    EXPECT_TRUE(sent.pkeyLocation.empty());

    // Later activations start again from the catalogue's record.
    connector->setConfig("port", std::uint16_t{0});
    ASSERT_EQ(activate("loopbackHttp"), "");
    EXPECT_EQ(server->createdProfiles().back().port, 31415);
}

// The certificate and key locations handed to the server for an HTTPS profile.
struct CertificateRow {
    const char* name;
    std::u16string certificate;  // configured certificateLocation
    std::u16string key;          // configured pkeyLocation
    std::optional<std::string> logDirectory;
    std::u16string expectedCertificate;
    std::u16string expectedKey;
    std::string failure;      // text of the activation's failure, "" for none
    std::string errorRecord;  // severity 512 record of a failure
    bool keyDerived;          // the severity 4 notice about the missing key
    bool notice;              // the notice on standard output
};

// Test names carry the row's name rather than its bytes.
void PrintTo(const CertificateRow& row, std::ostream* out) {
    *out << row.name;
}

const char* const keyWithoutCertificate =
    "Connector misconfiguration: private key location specified but certificate location empty.";
const char* const noCertificate =
    "Invalid certificate location! Must specify a pem file name to either create or use.";

const CertificateRow certificateRows[] = {
    {"CertificateOnlyPutsTheKeyBesideIt", u"/certs/my.pem", u"", std::nullopt, u"/certs/my.pem",
     u"/certs/nimbexPkey.p12", "", "", true, false},
    {"BareFileNamePutsTheKeyInTheCurrentDirectory", u"my.pem", u"", std::nullopt, u"my.pem",
     u"nimbexPkey.p12", "", "", true, false},
    {"NonAsciiDirectory", u"/c\u00e9rts/my.pem", u"", std::nullopt, u"/c\u00e9rts/my.pem",
     u"/c\u00e9rts/nimbexPkey.p12", "", "", true, false},
    {"BothConfiguredStayAsTheyAre", u"/certs/my.pem", u"/keys/k.p12", "/logs", u"/certs/my.pem",
     u"/keys/k.p12", "", "", false, false},
    {"KeyWithoutCertificate", u"", u"/keys/k.p12", "/logs", u"", u"", keyWithoutCertificate,
     "Private key location specified but certificate location empty.", false, false},
    {"NeitherAndNoLogDirectory", u"", u"", std::nullopt, u"", u"", noCertificate,
     "Certificate location empty, QX_UNITTEST_LOG_DIR not set.", false, false},
    {"NeitherAndAnEmptyLogDirectory", u"", u"", "", u"", u"", noCertificate,
     "Certificate location empty, QX_UNITTEST_LOG_DIR not set.", false, false},
    {"NeitherUsesTheLogDirectory", u"", u"", "/logs", u"/logs/testCert.pem",
     u"/logs/nimbexPkey.p12", "", "", false, true},
    {"LogDirectoryIsUsedUnchanged", u"", u"", "/logs/", u"/logs//testCert.pem",
     u"/logs//nimbexPkey.p12", "", "", false, true},
};

class CertificateRules : public ProfileActivation,
                         public ::testing::WithParamInterface<CertificateRow> {};

TEST_P(CertificateRules, ResolveLocationsOrRefuse) {
    const CertificateRow& row = GetParam();
    if (row.logDirectory) {
        environment.set("QX_UNITTEST_LOG_DIR", *row.logDirectory);
    }
    addServer();
    makeConnector();
    setText("certificateLocation", row.certificate);
    setText("pkeyLocation", row.key);

    ::testing::internal::CaptureStdout();
    const std::string failure = activate("loopbackHttps");
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(failure, row.failure);
    EXPECT_EQ(hasRecord(4, "Certificate location set, private key location empty."),
              row.keyDerived);
    EXPECT_EQ(output, row.notice ? "\nNo Connector certificateLocation specified, but running in "
                                   "a unittest so using QX_UNITTEST_LOG_DIR\n"
                                 : "");
    if (!row.failure.empty()) {
        EXPECT_TRUE(hasRecord(512, row.errorRecord));
        EXPECT_TRUE(server->log.calls().empty());  // nothing reached the server
        EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
        return;
    }
    const auto sent = server->createdProfiles().at(0);
    EXPECT_EQ(sent.certificateLocation, row.expectedCertificate);
    EXPECT_EQ(sent.pkeyLocation, row.expectedKey);
    EXPECT_TRUE(hasRecord(
        8, "Certificate location: " + fl::i18n::ustring_to_utf8(row.expectedCertificate)));
    EXPECT_TRUE(
        hasRecord(8, "Private key location: " + fl::i18n::ustring_to_utf8(row.expectedKey)));
    EXPECT_LT(logs.indexOfPrefix("Certificate location: "),
              logs.indexOfPrefix("Private key location: "));
}

INSTANTIATE_TEST_SUITE_P(Rows, CertificateRules, ::testing::ValuesIn(certificateRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProfileActivation, NoopFollowsTheHttpsRules) {
    addServer();
    makeConnector();
    EXPECT_EQ(activate("noop"), noCertificate);
    EXPECT_TRUE(server->log.calls().empty());
}

TEST_F(ProfileActivation, UnknownNamesAndAMissingServerChangeNothing) {
    makeConnector();
    EXPECT_EQ(activate("loopbackHttp"), "");
    EXPECT_TRUE(hasRecord(256, "HttpServer not found"));
    EXPECT_TRUE(logs.indexOfPrefix("HostInfo:") == testing::LogCapture::npos);

    addServer();
    for (const std::string name : {"LoopbackHttp", "loopbackHttp ", "", "unknown"}) {
        EXPECT_EQ(activate(name), "") << name;
        EXPECT_TRUE(hasRecord(256, "No profile found with name " + name)) << name;
    }
    EXPECT_TRUE(server->log.calls().empty());  // not even a refresh
}

TEST_F(ProfileActivation, ActivatingTwiceRecreatesTheProfile) {
    addServer();
    makeConnector();
    ASSERT_EQ(activate("loopbackHttp"), "");
    ASSERT_EQ(activate("loopbackHttp"), "");
    const Strings once = {"destroyProfile loopbackHttp", "createProfile loopbackHttp",
                          "startProfile loopbackHttp", "getProfiles"};
    Strings twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(server->log.calls(), twice);
}

TEST_F(ProfileActivation, ServerFailureEndsTheActivationAndHostInformationForgetsTheProfile) {
    struct Row {
        const char* failing;
        Strings calls;  // after the successful first activation
        bool held;      // the server still holds the profile afterwards
    };
    const Row rows[] = {
        {"createProfile",
         {"destroyProfile loopbackHttp", "createProfile loopbackHttp", "getProfiles"},
         false},
        {"startProfile",
         {"destroyProfile loopbackHttp", "createProfile loopbackHttp", "startProfile loopbackHttp",
          "getProfiles"},
         true},
    };
    server->setEndpoints("loopbackHttp", {runningRecord(http::Scheme::http, 31415)});
    addServer();
    makeConnector();
    for (const auto& row : rows) {
        ASSERT_EQ(activate("loopbackHttp"), "") << row.failing;
        ASSERT_EQ(connector->getHostInfo().url, "http://127.0.0.1:31415/") << row.failing;
        const auto before = server->log.calls().size();
        server->log.failOn(row.failing, "cannot listen");

        EXPECT_EQ(activate("loopbackHttp"), "cannot listen") << row.failing;
        const auto calls = server->log.calls();
        EXPECT_EQ(Strings(calls.begin() + before, calls.end()), row.calls) << row.failing;
        // Host information is the server's view after the failure: a destroyed listener is not
        // handed out any more.
        EXPECT_EQ(connector->getHostInfo().url, row.held ? "http://127.0.0.1:31415/" : "")
            << row.failing;
        // The mutex was released: the connector still answers.
        EXPECT_EQ(connector->getState(), ConnectorState::Stopped);
        server->log.clearFailure(row.failing);
    }
}

TEST_F(ProfileActivation, DestroyingCallsTheServerWhenThereIsOneAndRefreshes) {
    makeConnector();
    EXPECT_EQ(deactivate("loopbackHttp"), "");
    EXPECT_TRUE(hasRecord(8, "Destroying connection profile loopbackHttp"));
    EXPECT_TRUE(logs.containsPrefix("HostInfo:"));

    addServer();
    ASSERT_EQ(activate("loopbackHttp"), "");
    EXPECT_EQ(deactivate("loopbackHttp"), "");
    const auto calls = server->log.calls();
    EXPECT_EQ(Strings(calls.end() - 2, calls.end()),
              (Strings{"destroyProfile loopbackHttp", "getProfiles"}));
    // Any name goes to the server; it accepts names it does not hold.
    EXPECT_EQ(deactivate("unknown"), "");
    EXPECT_EQ(server->log.calls().at(calls.size()), "destroyProfile unknown");
}

}  // namespace
}  // namespace connector::test
