#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/cppmicroservices/Framework.hpp"
#include "support/NetworkFixture.hpp"
#include "support/ProfileRecords.hpp"

namespace connector::test {
namespace {

using Strings = std::vector<std::string>;

http::ProfileEndpoint reported(http::Scheme scheme, const std::string& address, std::uint16_t port,
                               std::int32_t state = http::kEndpointRunning,
                               const std::string& url = "", bool hidden = false) {
    return listenerRecord(scheme, address, port, state, url, hidden);
}

const auto https = http::Scheme::https;
const auto plain = http::Scheme::http;

struct HostInfoRow {
    const char* name;
    std::vector<http::ProfileEndpoint> endpoints;
    HostInfo expected;
};

// Test names carry the row's name rather than its bytes.
void PrintTo(const HostInfoRow& row, std::ostream* out) {
    *out << row.name;
}

HostInfo info(bool running, const std::string& address, const std::string& url, std::uint16_t port,
              std::uint16_t securePort) {
    HostInfo h;
    h.running = running;
    h.address = address;
    h.url = url;
    h.port = port;
    h.securePort = securePort;
    return h;
}

const HostInfoRow hostInfoRows[] = {
    {"RunningHttpsEndpoint",
     {reported(https, "127.0.0.1", 31515)},
     info(true, "127.0.0.1", "https://127.0.0.1:31515/", 0, 31515)},
    {"HttpsEndpointNotRunning",
     {reported(https, "127.0.0.1", 31515, 2)},
     info(false, "127.0.0.1", "https://127.0.0.1:31515/", 0, 31515)},
    {"FirstEndpointDecidesTheUrlLastTheAddress",
     {reported(plain, "127.0.0.1", 31415), reported(https, "10.1.2.3", 31515)},
     info(true, "10.1.2.3", "http://127.0.0.1:31415/", 31415, 31515)},
    {"OwnUrlIsTakenUnchanged",
     {reported(https, "127.0.0.1", 31515, 3, "https://box.example:31515/base")},
     info(true, "127.0.0.1", "https://box.example:31515/base", 0, 31515)},
    {"HttpAloneIsNotRunning",
     {reported(plain, "0.0.0.0", 8080)},
     info(false, "0.0.0.0", "http://0.0.0.0:8080/", 8080, 0)},
    {"LastHttpsEndpointDecidesRunningAndPort",
     {reported(https, "127.0.0.1", 31515), reported(https, "127.0.0.1", 31516, 1)},
     info(false, "127.0.0.1", "https://127.0.0.1:31515/", 0, 31516)},
    {"HiddenEndpointChangesNothing",
     {reported(https, "10.0.0.1", 31515, 3, "", true), reported(plain, "127.0.0.1", 31415)},
     info(false, "127.0.0.1", "http://127.0.0.1:31415/", 31415, 0)},
    {"OtherSchemeChangesNothing",
     {reported(static_cast<http::Scheme>(7), "10.0.0.1", 1)},
     HostInfo{}},
};

class HostInfoRefresh : public NetworkFixture, public ::testing::WithParamInterface<HostInfoRow> {};

TEST_P(HostInfoRefresh, FollowsTheServersEndpoints) {
    const HostInfoRow& row = GetParam();
    addServer();
    makeConnector();
    server->setEndpoints("loopbackHttp", row.endpoints);
    ASSERT_EQ(activate("loopbackHttp"), "");

    const HostInfo got = connector->getHostInfo();
    EXPECT_EQ(got.running, row.expected.running);
    EXPECT_EQ(got.address, row.expected.address);
    EXPECT_EQ(got.protocol, "http");
    EXPECT_EQ(got.url, row.expected.url);
    EXPECT_EQ(got.host, "");
    EXPECT_EQ(got.port, row.expected.port);
    EXPECT_EQ(got.securePort, row.expected.securePort);

    // Every record is logged before any test, hidden or not.
    for (const auto& e : row.endpoints) {
        EXPECT_TRUE(hasRecord(
            8, "Connection profile name: loopbackHttp, name: " + e.name + ", url: " + e.url))
            << e.name;
    }
    const std::string summary = "HostInfo:\nrunning: " + std::to_string(got.running ? 1 : 0) +
                                "\nport: " + std::to_string(got.port) +
                                "\nsecurePort: " + std::to_string(got.securePort) +
                                "\nhost: \nurl: " + got.url + "\naddress: " + got.address;
    EXPECT_TRUE(hasRecord(8, summary)) << summary;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostInfoRefresh, ::testing::ValuesIn(hostInfoRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HostInfoRefresh, NoopProfilesAreIgnoredAndDestroyingResets) {
    addServer();
    makeConnector();
    http::ConnectionProfile noop;
    noop.name = "noop";
    noop.interfaceMode = http::InterfaceMode::noop;
    server->seed(noop);
    server->setEndpoints("noop", {reported(https, "10.9.9.9", 1)});
    server->setEndpoints("loopbackHttp", {reported(plain, "127.0.0.1", 31415)});

    ASSERT_EQ(activate("loopbackHttp"), "");
    EXPECT_TRUE(hasRecord(8, "Ignoring noop connection profile: noop"));
    EXPECT_FALSE(logs.containsPrefix("Connection profile name: noop"));
    EXPECT_EQ(connector->getHostInfo().port, 31415);

    ASSERT_EQ(deactivate("loopbackHttp"), "");
    const HostInfo reset = connector->getHostInfo();
    EXPECT_FALSE(reset.running);
    EXPECT_EQ(reset.address, "127.0.0.1");
    EXPECT_EQ(reset.url, "");
    EXPECT_EQ(reset.port, 0);
    EXPECT_EQ(reset.securePort, 0);
}

bool sameRecord(const HostInfo& a, const HostInfo& b) {
    return std::tie(a.running, a.address, a.protocol, a.url, a.host, a.port, a.securePort) ==
           std::tie(b.running, b.address, b.protocol, b.url, b.host, b.port, b.securePort);
}

// The record is rewritten on the work queue while clients read it: every read must see one
// whole record (and, under ThreadSanitizer, no read may go unguarded).
TEST_F(HostInfoRefresh, ReadsDuringRefreshesSeeWholeRecords) {
    addServer();
    makeConnector();
    server->setEndpoints("loopbackHttp", {reported(https, "10.0.0.5", 31515)});
    const HostInfo active = info(true, "10.0.0.5", "https://10.0.0.5:31515/", 0, 31515);
    const HostInfo reset{};

    std::atomic<bool> done{false};
    std::promise<void> reading;
    int reads = 0;
    int torn = 0;
    HostInfo firstTorn;
    std::thread reader([&] {
        reading.set_value();
        do {
            const HostInfo got = connector->getHostInfo();
            ++reads;
            if (!sameRecord(got, active) && !sameRecord(got, reset) && torn++ == 0) {
                firstTorn = got;
            }
        } while (!done.load());
    });
    reading.get_future().wait();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(activate("loopbackHttp"), "");
        EXPECT_EQ(deactivate("loopbackHttp"), "");
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "url '" << firstTorn.url << "', address '" << firstTorn.address << "'";
}

TEST_F(HostInfoRefresh, FirstHttpsCertificateBecomesTheCertificateString) {
    addServer();
    makeConnector();
    auto first = reported(https, "127.0.0.1", 31515);
    first.certificate = "-----CERT ONE-----";
    auto second = reported(https, "127.0.0.1", 31516);
    second.certificate = "-----CERT TWO-----";
    auto plainWithCertificate = reported(plain, "127.0.0.1", 31415);
    plainWithCertificate.certificate = "-----NOT THIS-----";
    server->setEndpoints("loopbackHttp", {plainWithCertificate, first, second});
    ASSERT_EQ(activate("loopbackHttp"), "");
    EXPECT_EQ(boost::get<std::u16string>(connector->getConfig("certificateString")),
              u"-----CERT ONE-----");

    // Without a certificate text, or without a server, the key keeps its value.
    server->setEndpoints("loopbackHttp", {reported(https, "127.0.0.1", 31515)});
    ASSERT_EQ(activate("loopbackHttp"), "");
    ASSERT_EQ(deactivate("loopbackHttp"), "");
    EXPECT_EQ(boost::get<std::u16string>(connector->getConfig("certificateString")),
              u"-----CERT ONE-----");
}

TEST_F(HostInfoRefresh, NoServerGivesTheResetRecordAndLeavesTheCertificateString) {
    makeConnector();
    ASSERT_EQ(deactivate("loopbackHttp"), "");
    const HostInfo got = connector->getHostInfo();
    EXPECT_FALSE(got.running);
    EXPECT_EQ(got.address, "127.0.0.1");
    EXPECT_EQ(got.url, "");
    EXPECT_EQ(got.port, 0);
    EXPECT_TRUE(hasRecord(
        8, "HostInfo:\nrunning: 0\nport: 0\nsecurePort: 0\nhost: \nurl: \naddress: 127.0.0.1"));
    EXPECT_EQ(boost::get<std::u16string>(connector->getConfig("certificateString")), u"");
}

class HostName : public NetworkFixture {};

TEST_F(HostName, FirstUsableInterfaceNamesTheHost) {
    auto record = [](const std::string& hostName, bool ignored) {
        http::InterfaceRecord r;
        r.hostName = hostName;
        r.ignored = ignored;
        return r;
    };
    struct Row {
        const char* name;
        std::vector<http::InterfaceRecord> interfaces;
        std::string expected;
    };
    const Row rows[] = {
        {"none", {}, "localhost"},
        {"onlyIgnored", {record("hidden-host", true)}, "localhost"},
        {"onlyEmpty", {record("", false), record("", false)}, "localhost"},
        {"firstUsable",
         {record("ignored-host", true), record("", false), record("box-b", false),
          record("box-c", false)},
         "box-b"},
    };
    makeConnector();
    EXPECT_EQ(connector->getHostName(), "localhost");  // no server
    addServer();
    for (const auto& row : rows) {
        server->interfaces = row.interfaces;
        EXPECT_EQ(connector->getHostName(), row.expected) << row.name;
    }
    const auto calls = server->log.calls();
    EXPECT_EQ(calls, Strings(std::size(rows), "getInterfaces 1"));
}

class ProfileRunning : public NetworkFixture {};

TEST_F(ProfileRunning, WhenAVisibleEndpointRuns) {
    struct Row {
        const char* name;
        std::vector<http::ProfileEndpoint> endpoints;
        bool expected;
    };
    const Row rows[] = {
        {"noEndpoints", {}, false},
        {"running", {reported(https, "127.0.0.1", 1)}, true},
        {"notRunning", {reported(https, "127.0.0.1", 1, 2)}, false},
        {"hiddenRunning", {reported(https, "127.0.0.1", 1, 3, "", true)}, false},
        {"laterVisibleRunning",
         {reported(https, "127.0.0.1", 1, http::kEndpointRunning, "", true),
          reported(plain, "127.0.0.1", 2, http::kEndpointRunning)},
         true},
    };
    makeConnector();
    EXPECT_FALSE(connector->isConnectionProfileRunning("loopbackHttp"));  // no server
    addServer();
    EXPECT_FALSE(connector->isConnectionProfileRunning("unknown"));  // the server throws
    http::ConnectionProfile profile;
    profile.name = "loopbackHttp";
    server->seed(profile);
    for (const auto& row : rows) {
        server->setEndpoints("loopbackHttp", row.endpoints);
        EXPECT_EQ(connector->isConnectionProfileRunning("loopbackHttp"), row.expected) << row.name;
    }
    server->log.failOn("getProfile", "server broken");
    EXPECT_FALSE(connector->isConnectionProfileRunning("loopbackHttp"));
}

TEST_F(ProfileRunning, WithoutAFrameworkTheLookupFailureReachesTheCaller) {
    makeConnector();
    addServer();
    foundation::cppmicroservices::setFramework(nullptr);
    EXPECT_EQ(testing::errorOf([&] { connector->isConnectionProfileRunning("loopbackHttp"); }),
              "Invalid CppMicroServices framework");
    foundation::cppmicroservices::setFramework(framework);
}

}  // namespace
}  // namespace connector::test
