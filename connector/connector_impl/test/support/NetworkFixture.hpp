#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ConnectorFixture.hpp"

namespace connector::test {

// The record of a running loopback listener of the HTTP server.
inline http::ProfileEndpoint runningRecord(http::Scheme scheme, std::uint16_t port) {
    http::ProfileEndpoint record;
    record.scheme = scheme;
    record.address = "127.0.0.1";
    record.port = port;
    record.state = http::kEndpointRunning;
    return record;
}

// A stopped connector and an HTTP server the test registers when it wants one.
class NetworkFixture : public ConnectorFixture {
  protected:
    void addServer() { registerService<http::HttpServer>(server); }

    // Runs the profile work for `name` and gives its failure text ("" when it succeeded).
    std::string activate(const std::string& name) {
        auto done = connector->startConnectionProfile(name);
        return failureOf(done);
    }
    std::string deactivate(const std::string& name) {
        auto done = connector->stopConnectionProfile(name);
        return failureOf(done);
    }

    void setText(const std::string& key, const std::u16string& value) {
        connector->setConfig(key, value);
    }

    // Records of one severity on the lifecycle channel.
    std::vector<std::string> recordsAt(int severity) const {
        return logs.messages("connector::lifecycle", severity);
    }
    bool hasRecord(int severity, const std::string& message) const {
        const auto all = recordsAt(severity);
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    std::shared_ptr<FakeHttpServer> server = std::make_shared<FakeHttpServer>();
};

}  // namespace connector::test
