#pragma once

// A connector that starts the real endpoint bundles of the build tree, and the helpers its tests
// need: a port held by another process, HTTPS requests to 127.0.0.1, files for the TLS pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <cppmicroservices/Bundle.h>

#include "connector/http/RequestHandler.hpp"
#include "connector/testing/TempDir.hpp"
#include "connector/us_container/MicroServicesContainer.hpp"
#include "support/ReliabilityFixture.hpp"

namespace connector::test {

// A listening socket on 127.0.0.1 that a child process holds until release() or destruction.
// The child only makes system calls between fork and _exit, as a multi-threaded parent needs.
class PortHolder {
  public:
    // Holds `port`, or a port the system chooses when it is 0.
    explicit PortHolder(std::uint16_t port = 0) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            std::uint16_t held = 0;
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 4) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                held = ntohs(address.sin_port);
            }
            (void)!::write(ready[1], &held, sizeof(held));
            char byte = 0;
            (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        std::uint16_t held = 0;
        const auto got = ::read(ready[0], &held, sizeof(held));
        ::close(ready[0]);
        if (got != static_cast<ssize_t>(sizeof(held)) || held == 0) {
            this->release();
            throw std::runtime_error("the child could not hold a port");
        }
        port_ = held;
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends the child; its port is free once this returns.
    void release() {
        if (releaseFd_ >= 0) {
            ::close(releaseFd_);
            releaseFd_ = -1;
        }
        if (child_ > 0) {
            int status = 0;
            while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            child_ = -1;
        }
    }

  private:
    pid_t child_ = -1;
    int releaseFd_ = -1;
    std::uint16_t port_ = 0;
};

struct HttpsReply {
    int status = 0;  // 0: no HTTP answer
    std::string body;
    std::string error;
    http::HeaderList headers;
};

// One request over TLS to 127.0.0.1:port, the server's certificate not verified (it is
// self-signed); Host names the listener unless `host` says otherwise.
inline HttpsReply httpsRequest(std::uint16_t port, const std::string& target,
                               const std::string& host = {}, const http::HeaderList& headers = {}) {
    HttpsReply reply;
    try {
        static const Poco::Net::Context::Ptr client = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::HTTPSClientSession session("127.0.0.1", port, client);
        session.setTimeout(Poco::Timespan(30, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
        for (const auto& [name, value] : headers) {
            request.add(name, value);
        }
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        Poco::StreamCopier::copyToString(in, reply.body);
        reply.status = response.getStatus();
        for (const auto& [name, value] : response) {
            reply.headers.emplace_back(name, value);
        }
    } catch (const std::exception& e) {
        reply.error = e.what();
    }
    return reply;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Permission bits of a file (-1 when it cannot be read).
inline int modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

#ifdef CONNECTOR_BUILD_ROOT
inline constexpr bool endpointBundlesBuilt = true;
inline constexpr const char* buildRoot = CONNECTOR_BUILD_ROOT;
#else
inline constexpr bool endpointBundlesBuilt = false;
inline constexpr const char* buildRoot = "";
#endif

// The connector starts the bundles of the build tree's plug-in directory (the endpoint's
// services) by its default deployment selection, and activates one secure profile whose TLS pair
// lives in a folder of the test's own. Everything it reads comes from the environment, so that
// every stop, which rebuilds the configuration from it, keeps it.
class EndpointFixture : public ConnectorFixture {
  public:
    // The connector installs the bundles with components itself.
    EndpointFixture() : ConnectorFixture(testing::FrameworkOptions().declarativeServices()) {}

    void SetUp() override {
        if (!endpointBundlesBuilt) {
            GTEST_SKIP() << "the endpoint bundles are not part of this build";
        }
        ConnectorFixture::SetUp();
        previousRoot_ = us_container::getInstallRoot();
        us_container::setInstallRoot(buildRoot);
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        folder_.emplace("endpoint-" + name);
        directory = folder_->path();
        certificate = directory / "cert.pem";
        key = directory / "nimbexPkey.p12";
        environment.set("QX_CERTFILE", certificate.string());
        useProfile("randomLoopbackHttps");
    }
    void TearDown() override {
        if (!endpointBundlesBuilt) {
            return;
        }
        ConnectorFixture::TearDown();
        us_container::setInstallRoot(previousRoot_);
        folder_.reset();
    }

    void useProfile(const std::string& name) {
        environment.set("QX_CONNECTOR_CONNECTION_PROFILES", name);
    }

    // The secure port the running connector reports.
    std::uint16_t securePort() { return connector->getHostInfo().securePort; }

    // Makes the connector and starts it; `port` is then the secure port it listens on.
    void startRunning() {
        makeConnector();
        auto started = connector->startAsync();
        ASSERT_TRUE(settles(started));
        ASSERT_EQ(failureOf(started), "");
        port = securePort();
        ASSERT_NE(port, 0);
    }

    std::uint16_t port = 0;

    std::filesystem::path directory;
    std::filesystem::path certificate;
    std::filesystem::path key;

    using ConnectorFixture::connector;
    using ConnectorFixture::environment;
    using ConnectorFixture::logs;

  private:
    std::filesystem::path previousRoot_;
    std::optional<testing::TempDir> folder_;
};

}  // namespace connector::test
