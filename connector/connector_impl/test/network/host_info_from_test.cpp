#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "network/HostInfo.hpp"
#include "support/ProfileRecords.hpp"

namespace {

namespace cd = connector::detail;
namespace http = connector::http;
using connector::HostInfo;

http::ProfileEndpoint reported(http::Scheme scheme, const std::string& address, std::uint16_t port,
                               std::int32_t state = http::kEndpointRunning, bool hidden = false,
                               const std::string& certificate = "") {
    auto e = connector::test::listenerRecord(scheme, address, port, state, "", hidden);
    e.certificate = certificate;
    return e;
}

http::ConnectionProfile profile(std::vector<http::ProfileEndpoint> endpoints,
                                http::InterfaceMode mode = http::InterfaceMode::loopback) {
    http::ConnectionProfile p;
    p.name = "p";
    p.interfaceMode = mode;
    p.endpoints = std::move(endpoints);
    return p;
}

const auto https = http::Scheme::https;
const auto plain = http::Scheme::http;

struct ServedRow {
    const char* name;
    std::vector<http::ConnectionProfile> profiles;
    bool running;
    std::string url;
    std::uint16_t port;
    std::uint16_t securePort;
    std::string certificate;
};

void PrintTo(const ServedRow& row, std::ostream* out) {
    *out << row.name;
}

class HostInfoFrom : public ::testing::TestWithParam<ServedRow> {};

TEST_P(HostInfoFrom, ReadsTheServersReport) {
    const ServedRow& row = GetParam();
    const cd::ServedHost served = cd::hostInfoFrom(row.profiles);
    EXPECT_EQ(served.info.running, row.running);
    EXPECT_EQ(served.info.url, row.url);
    EXPECT_EQ(served.info.port, row.port);
    EXPECT_EQ(served.info.securePort, row.securePort);
    EXPECT_EQ(served.certificate, row.certificate);
    EXPECT_EQ(served.info.protocol, "http");
    EXPECT_EQ(served.info.host, "");
}

const ServedRow kServedRows[] = {
    {"NoProfiles", {}, false, "", 0, 0, ""},
    {"RunningSecureEndpoint",
     {profile({reported(https, "127.0.0.1", 31515)})},
     true,
     "https://127.0.0.1:31515/",
     0,
     31515,
     ""},
    {"StoppedSecureEndpoint",
     {profile({reported(https, "127.0.0.1", 31515, http::kEndpointNotRunning)})},
     false,
     "https://127.0.0.1:31515/",
     0,
     31515,
     ""},
    {"NoopProfileIsPassedOver",
     {profile({reported(https, "127.0.0.1", 1)}, http::InterfaceMode::noop)},
     false,
     "",
     0,
     0,
     ""},
    {"HiddenEndpointIsPassedOver",
     {profile({reported(https, "127.0.0.1", 1, http::kEndpointRunning, true, "pem")})},
     false,
     "",
     0,
     0,
     ""},
    {"FirstCertificateIsKept",
     {profile({reported(https, "127.0.0.1", 31515, http::kEndpointRunning, false, "first"),
               reported(https, "127.0.0.1", 31516, http::kEndpointRunning, false, "second")})},
     true,
     "https://127.0.0.1:31515/",
     0,
     31516,
     "first"},
    {"PlainThenSecureAcrossProfiles",
     {profile({reported(plain, "127.0.0.1", 31415)}),
      profile({reported(https, "127.0.0.1", 31515)})},
     true,
     "http://127.0.0.1:31415/",
     31415,
     31515,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostInfoFrom, ::testing::ValuesIn(kServedRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HostInfoFromAddress, TheLastEndpointGivesIt) {
    const auto served = cd::hostInfoFrom(
        {profile({reported(plain, "10.0.0.1", 1), reported(https, "10.0.0.2", 2)})});
    EXPECT_EQ(served.info.address, "10.0.0.2");
    EXPECT_EQ(cd::hostInfoFrom({}).info.address, "127.0.0.1");
}

TEST(IsProfileRunning, OnlyAVisibleRunningEndpointCounts) {
    EXPECT_FALSE(cd::isProfileRunning(profile({})));
    EXPECT_FALSE(cd::isProfileRunning(
        profile({reported(https, "127.0.0.1", 1, http::kEndpointRunning, true)})));
    EXPECT_FALSE(cd::isProfileRunning(profile({reported(https, "127.0.0.1", 1, 2)})));
    EXPECT_TRUE(cd::isProfileRunning(
        profile({reported(https, "127.0.0.1", 1, 2), reported(plain, "127.0.0.1", 2)})));
}

TEST(HostNameFrom, FirstNamedRecordNotIgnored) {
    http::InterfaceRecord ignored;
    ignored.hostName = "skipped";
    ignored.ignored = true;
    http::InterfaceRecord unnamed;
    http::InterfaceRecord named;
    named.hostName = "box";
    EXPECT_EQ(cd::hostNameFrom({}), "localhost");
    EXPECT_EQ(cd::hostNameFrom({ignored, unnamed}), "localhost");
    EXPECT_EQ(cd::hostNameFrom({ignored, unnamed, named}), "box");
}

}  // namespace
