#pragma once

// A connector's surroundings for the benchmarks: the sibling services it talks to, as fakes.

#include <memory>
#include <stdexcept>

#include <cstdlib>

#include "BenchSupport.hpp"
#include "ConnectorImpl.hpp"
#include "support/FakeServices.hpp"

namespace connector::bench {

// The sibling services a start talks to; the server reports one loopback listener.
struct Siblings {
    explicit Siblings(const FrameworkScope& framework) {
        // The secure profile wants a certificate location; the fake server never reads it.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the connector starts any thread.
        ::setenv("QX_CERTFILE", "/nonexistent/bench.pem", 1);
        http::ProfileEndpoint record;
        record.scheme = http::Scheme::http;
        record.address = "127.0.0.1";
        record.port = 31415;
        record.state = http::kEndpointRunning;
        server->setEndpoints("loopbackHttp", {record});
        auto context = framework.context();
        context.RegisterService<http::HttpServer>(server);
        context.RegisterService<security::v1::NonceService>(nonces);
        context.RegisterService<http::StaticContentService>(content);
    }
    std::shared_ptr<test::FakeHttpServer> server = std::make_shared<test::FakeHttpServer>();
    std::shared_ptr<test::FakeNonceService> nonces = std::make_shared<test::FakeNonceService>();
    std::shared_ptr<test::FakeStaticContentService> content =
        std::make_shared<test::FakeStaticContentService>();
};

inline void startAndStop(ConnectorImpl& connector) {
    connector.startAsync().get();
    if (!connector.isRunning()) {
        throw std::runtime_error("connector did not reach Running");
    }
    connector.shutdown().get();
}

}  // namespace connector::bench
