#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/EndpointFixture.hpp"

namespace connector::test {
namespace {

class EndpointFaults;

// A fault of the real endpoint, arranged before a start.
struct EndpointRow {
    const char* name;
    std::function<void(EndpointFaults&)> inject;
    std::function<void(EndpointFaults&)> clear;
    std::vector<std::string> failure;  // texts the failed start names; none: the start succeeds
    // After the start with the fault, given the start's outcome.
    std::function<void(EndpointFaults&, const std::string&)> check;
};

void PrintTo(const EndpointRow& row, std::ostream* out) {
    *out << row.name;
}

class EndpointFaults : public EndpointFixture, public ::testing::WithParamInterface<EndpointRow> {
  public:
    // Starts and stops a connector once, so that the server has written a good TLS pair.
    void makePair() {
        makeConnector();
        auto started = connector->startAsync();
        ASSERT_TRUE(settles(started));
        ASSERT_EQ(failureOf(started), "");
        auto stopped = connector->shutdown();
        ASSERT_TRUE(settles(stopped));
        ASSERT_EQ(failureOf(stopped), "");
        ASSERT_TRUE(std::filesystem::exists(certificate));
        ASSERT_TRUE(std::filesystem::exists(key));
    }
    void removePair() {
        std::filesystem::remove_all(certificate);
        std::filesystem::remove_all(key);
    }
    void holdPort(const std::string& profile) {
        holder = std::make_unique<PortHolder>();
        environment.set("QX_CONNECTOR_SECURE_PORT", std::to_string(holder->port()));
        useProfile(profile);
    }

    std::unique_ptr<PortHolder> holder;
};

void none(EndpointFaults&, const std::string&) {}

const EndpointRow endpointRows[] = {
    // A profile with one port to try cannot start while another process holds it.
    {"PortTakenByAnotherProcess",
     [](EndpointFaults& t) { t.holdPort("loopbackHttpsProxied"); },
     [](EndpointFaults& t) { t.holder->release(); },
     {"127.0.0.1"},
     [](EndpointFaults& t, const std::string& outcome) {
         EXPECT_TRUE(contains(outcome, std::to_string(t.holder->port()))) << outcome;
     }},
    // With attempts left, the server moves on to a free port and reports it.
    {"PortTakenIsPassedOver",
     [](EndpointFaults& t) { t.holdPort("loopbackHttps"); },
     [](EndpointFaults& t) { t.holder->release(); },
     {},
     [](EndpointFaults& t, const std::string&) {
         EXPECT_NE(t.securePort(), 0);
         EXPECT_NE(t.securePort(), t.holder->port());
     }},
    {"CorruptCertificate",
     [](EndpointFaults& t) {
         writeFile(t.certificate, "not a certificate\n");
         writeFile(t.key, "not a key\n");
     },
     [](EndpointFaults& t) { t.removePair(); },
     {"cert.pem"},
     none},
    {"CorruptKey",
     [](EndpointFaults& t) {
         t.makePair();
         writeFile(t.key, "not a key\n");
     },
     [](EndpointFaults& t) { t.removePair(); },
     {"nimbexPkey.p12"},
     none},
    // As root every file is readable: a folder in the file's place cannot be read.
    {"UnreadableKey",
     [](EndpointFaults& t) {
         t.makePair();
         std::filesystem::remove(t.key);
         std::filesystem::create_directory(t.key);
     },
     [](EndpointFaults& t) { t.removePair(); },
     {"nimbexPkey.p12"},
     none},
    {"UnreadableCertificate",
     [](EndpointFaults& t) {
         t.makePair();
         std::filesystem::remove(t.certificate);
         std::filesystem::create_directory(t.certificate);
     },
     [](EndpointFaults& t) { t.removePair(); },
     {"cert.pem"},
     none},
};

// Each fault of the endpoint in turn: the start reports it (naming what is wrong) or passes it
// over, no waiter is left, and once the fault is gone a shutdown and a new start serve again.
TEST_P(EndpointFaults, StartReportsTheFaultAndRecovers) {
    const EndpointRow& row = GetParam();
    row.inject(*this);
    ASSERT_FALSE(HasFatalFailure());
    makeConnector();
    auto waiting = connector->waitForRunning();
    auto started = connector->startAsync();
    const std::string outcome = outcomeOf(started);
    EXPECT_EQ(outcomeOf(waiting), outcome);
    if (row.failure.empty()) {
        EXPECT_EQ(outcome, "");
        EXPECT_EQ(connector->getState(), ConnectorState::Running);
        EXPECT_NE(httpsRequest(securePort(), "/").status, 0) << "the endpoint answers";
    } else {
        EXPECT_EQ(connector->getState(), ConnectorState::Failed);
        for (const auto& text : row.failure) {
            EXPECT_TRUE(contains(outcome, text)) << text << " not in: " << outcome;
        }
    }
    row.check(*this, outcome);

    row.clear(*this);
    ASSERT_NO_FATAL_FAILURE(expectShutdownThenRunning(*connector));
    const auto reply = httpsRequest(securePort(), "/");
    EXPECT_NE(reply.status, 0) << "the endpoint answers after the fault: " << reply.error;
    auto last = connector->shutdown();
    EXPECT_EQ(outcomeOf(last), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, EndpointFaults, ::testing::ValuesIn(endpointRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace connector::test
