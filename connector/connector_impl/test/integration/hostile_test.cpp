// Hostile clients against the real endpoint (the server, nonce and static content bundles in a
// framework, started by the connector): each attack is refused, and a normal request still
// succeeds while it goes on.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fl/i18n/ustring.hpp"
#include "support/EndpointFixture.hpp"
#include "support/HostileClient.hpp"

namespace connector::test {
namespace {

constexpr char welcome[] = "welcome to the site";
constexpr char secret[] = "secret beside the site";

// The connections the server holds at once, set through its environment.
constexpr std::size_t heldConnections = 64;

class Hostile : public EndpointFixture {
  protected:
    void SetUp() override {
        EndpointFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        site = directory / "site";
        std::filesystem::create_directories(site);
        writeFile(site / "index.html", welcome);
        secretFile = directory / "secret.txt";
        writeFile(secretFile, secret);
        environment.set("QX_CONNECTOR_HTTP_MAX_CONNECTIONS", std::to_string(heldConnections));
        startRunning();
        ASSERT_FALSE(HasFatalFailure());
        prefix = connector->addStaticContentOnPath("site", fl::i18n::to_ustring(site.string()));
        ASSERT_FALSE(prefix.empty());
        if (prefix.back() != '/') {
            prefix += '/';
        }
        cookie = openSession();
        ASSERT_FALSE(cookie.empty());
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // The target of a URL the connector signs for `path`.
    std::string signedTarget(const std::string& path) {
        const std::string url = connector->getUrl(path);
        const std::string origin = "https://" + host();
        EXPECT_EQ(url.compare(0, origin.size(), origin), 0) << url;
        return url.substr(origin.size());
    }

    // Redeems a fresh nonce; the session cookie ("name=value") it gives.
    std::string openSession() {
        HostileClient client(port);
        const RawReply reply = client.exchange(get(signedTarget(prefix + "index.html"), ""));
        EXPECT_EQ(reply.status, 303) << reply.head;
        const auto at = reply.head.find("\r\nSet-Cookie: ");
        if (at == std::string::npos) {
            return {};
        }
        const auto start = at + 14;
        return reply.head.substr(start, reply.head.find(';', start) - start);
    }

    std::string get(const std::string& target, const std::string& cookieLine,
                    const std::string& extra = {}) const {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra;
        if (!cookieLine.empty()) {
            request += "Cookie: " + cookieLine + "\r\n";
        }
        return request + "\r\n";
    }

    // A request as the application's page makes it, on a connection of its own.
    void expectNormalRequestServed() {
        HostileClient client(port);
        const RawReply reply = client.exchange(get(prefix + "index.html", cookie));
        EXPECT_EQ(reply.status, 200) << reply.head;
        EXPECT_EQ(reply.body, welcome);
    }

    // Restarts the profile with the server's request time-out set to `ms` (the time a silent
    // client may hold a connection), and opens a session on its new port.
    void restartWithRequestTimeout(std::uint32_t ms) {
        const auto reference = context.GetServiceReference<http::HttpServer>();
        ASSERT_TRUE(reference);
        context.GetService(reference)->setRequestTimeoutMs(ms);
        auto stopped = connector->stopConnectionProfile("randomLoopbackHttps");
        ASSERT_TRUE(settles(stopped));
        ASSERT_EQ(failureOf(stopped), "");
        auto started = connector->startConnectionProfile("randomLoopbackHttps");
        ASSERT_TRUE(settles(started));
        ASSERT_EQ(failureOf(started), "");
        port = securePort();
        cookie = openSession();
        ASSERT_FALSE(cookie.empty());
    }

    std::filesystem::path site;
    std::filesystem::path secretFile;
    std::string prefix;
    std::string cookie;
};

TEST_F(Hostile, ForeignHostsAndOriginsAreRefused) {
    const std::string p = std::to_string(port);
    struct Row {
        std::string label;
        std::string head;  // the lines after the request line
    };
    const std::vector<Row> rows = {
        {"rebound name", "Host: evil.example\r\n"},
        {"rebound name with the port", "Host: evil.example:" + p + "\r\n"},
        {"loopback as a subdomain", "Host: 127.0.0.1.evil.example:" + p + "\r\n"},
        {"user information", "Host: user@127.0.0.1:" + p + "\r\n"},
        {"another port", "Host: localhost:1\r\n"},
        {"no Host", ""},
        {"foreign origin", "Host: " + host() + "\r\nOrigin: https://evil.example\r\n"},
        {"opaque origin", "Host: " + host() + "\r\nOrigin: null\r\n"},
        {"plain origin", "Host: " + host() + "\r\nOrigin: http://" + host() + "\r\n"},
        {"origin on another port", "Host: " + host() + "\r\nOrigin: https://127.0.0.1:1\r\n"},
    };
    for (const auto& row : rows) {
        HostileClient client(port);
        const RawReply reply = client.exchange("GET " + prefix + "index.html HTTP/1.1\r\n" +
                                               row.head + "Cookie: " + cookie + "\r\n\r\n");
        EXPECT_EQ(reply.status, 403) << row.label << "\n" << reply.head;
        EXPECT_EQ(reply.body.find(welcome), std::string::npos) << row.label;
        expectNormalRequestServed();
    }
    // The page's own origin passes.
    HostileClient same(port);
    EXPECT_EQ(
        same.exchange(get(prefix + "index.html", cookie, "Origin: https://" + host() + "\r\n"))
            .status,
        200);
}

TEST_F(Hostile, NoncesAndCookiesThatAreNotLiveAreRefused) {
    const std::string target = signedTarget(prefix + "index.html");
    const std::string guessedNonce = prefix + "index.html?nonce=" + std::string(43, 'A');
    const std::string name = cookie.substr(0, cookie.find('='));
    const std::string otherPortName = "connector_session_" + std::to_string(port == 1 ? 2 : 1);
    const std::string value = cookie.substr(cookie.find('=') + 1);
    {
        HostileClient first(port);
        EXPECT_EQ(first.exchange(get(target, "")).status, 303);
    }
    struct Row {
        const char* label;
        std::string target;
        std::string cookieLine;
    };
    const Row rows[] = {
        {"replayed nonce", target, ""},
        {"replayed nonce with a live session", target, cookie},
        {"guessed nonce", guessedNonce, ""},
        {"empty nonce", prefix + "index.html?nonce=", ""},
        {"two nonces", signedTarget(prefix + "index.html") + "&nonce=" + std::string(43, 'B'), ""},
        {"no cookie", prefix + "index.html", ""},
        {"guessed cookie", prefix + "index.html", name + "=" + std::string(value.size(), 'A')},
        {"cookie of another port", prefix + "index.html", otherPortName + "=" + value},
        {"cookie value without its name", prefix + "index.html", value},
        {"truncated cookie", prefix + "index.html", cookie.substr(0, cookie.size() - 1)},
    };
    for (const auto& row : rows) {
        HostileClient client(port);
        const RawReply reply = client.exchange(get(row.target, row.cookieLine));
        EXPECT_EQ(reply.status, 403) << row.label << "\n" << reply.head;
        EXPECT_EQ(reply.head.find("Set-Cookie"), std::string::npos) << row.label;
        EXPECT_EQ(reply.body.find(welcome), std::string::npos) << row.label;
        expectNormalRequestServed();
    }
}

TEST_F(Hostile, PathTraversalInEveryEncodingIsRefused) {
    const std::vector<std::string> attacks = {
        "../secret.txt",
        "..%2fsecret.txt",
        "..%2Fsecret.txt",
        "%2e%2e/secret.txt",
        "%2E%2E/secret.txt",
        ".%2e/secret.txt",
        "%2e%2e%2fsecret.txt",
        "%252e%252e/secret.txt",
        "%252e%252e%252fsecret.txt",
        "..\\secret.txt",
        "..%5csecret.txt",
        "..%5Csecret.txt",
        "....//secret.txt",
        "./../secret.txt",
        "%2fsecret.txt",
        "/" + secretFile.string(),
        "%2f" + secretFile.string().substr(1),
        "/etc/passwd",
        "%2fetc%2fpasswd",
        "index.html%00",
        "index.html%00.txt",
        "%00../secret.txt",
        "%c0%ae%c0%ae/secret.txt",
    };
    for (const auto& attack : attacks) {
        HostileClient client(port);
        const RawReply reply = client.exchange(get(prefix + attack, cookie));
        EXPECT_NE(reply.status, 200) << attack << "\n" << reply.head;
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << attack;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << attack;
    }
    // Outside the content's prefix, the same steps lead nowhere either.
    for (const std::string& attack :
         {std::string("/../secret.txt"), std::string("/%2e%2e/x"), "/" + secretFile.string()}) {
        HostileClient client(port);
        const RawReply reply = client.exchange(get(attack, cookie));
        EXPECT_NE(reply.status, 200) << attack;
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << attack;
    }
    expectNormalRequestServed();
}

TEST_F(Hostile, OversizedHeadsAndBodiesAreRefused) {
    const std::string index = prefix + "index.html";
    struct Row {
        const char* label;
        std::string request;
    };
    const Row rows[] = {
        {"long header value", "GET " + index + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " +
                                  std::string(std::size_t{256} * 1024, 'a') + "\r\n\r\n"},
        {"many headers",
         [&] {
             std::string r = "GET " + index + " HTTP/1.1\r\nHost: " + host() + "\r\n";
             for (int i = 0; i < 2000; ++i) {
                 r += "X-H" + std::to_string(i) + ": v\r\n";
             }
             return r + "\r\n";
         }()},
        {"long target", "GET " + index + "?" + std::string(std::size_t{256} * 1024, 'q') +
                            " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
        {"long header name", "GET " + index + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                 std::string(std::size_t{64} * 1024, 'N') + ": v\r\n\r\n"},
        {"announced huge body", "POST " + index + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " +
                                    cookie + "\r\nContent-Length: 1099511627776\r\n\r\n"},
        {"body over the limit", "POST " + index + " HTTP/1.1\r\nHost: " + host() +
                                    "\r\nCookie: " + cookie +
                                    "\r\nContent-Length: " + std::to_string(2 * 1024 * 1024) +
                                    "\r\n\r\n" + std::string(std::size_t{2} * 1024 * 1024, 'b')},
        {"chunked body over the limit",
         [&] {
             std::string r = "POST " + index + " HTTP/1.1\r\nHost: " + host() +
                             "\r\nCookie: " + cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n";
             const std::string chunk(std::size_t{64} * 1024, 'c');
             for (int i = 0; i < 40; ++i) {
                 r += "10000\r\n" + chunk + "\r\n";
             }
             return r + "0\r\n\r\n";
         }()},
    };
    for (const auto& row : rows) {
        HostileClient client(port);
        client.send(row.request);  // the server may stop reading part-way
        const RawReply reply = client.receive();
        EXPECT_TRUE(reply.status == 0 || (reply.status >= 400 && reply.status < 500))
            << row.label << "\n"
            << reply.head;
        EXPECT_EQ(reply.body.find(welcome), std::string::npos) << row.label;
        expectNormalRequestServed();
    }
}

// A client context that offers only `version`, with every suite that version may use.
Poco::Net::Context::Ptr onlyProtocol(int version) {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                             Poco::Net::Context::VERIFY_NONE);
    SSL_CTX* ctx = context->sslContext();
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    return context;
}

TEST_F(Hostile, OldTlsProtocolsAreRefused) {
    const std::pair<int, const char*> old[] = {{TLS1_VERSION, "TLS 1.0"},
                                               {TLS1_1_VERSION, "TLS 1.1"}};
    for (const auto& [version, name] : old) {
        bool answered = false;
        try {
            HostileClient client(port, onlyProtocol(version));
            answered = client.exchange(get(prefix + "index.html", cookie)).status != 0;
        } catch (const std::exception&) {
            // The handshake fails.
        }
        EXPECT_FALSE(answered) << "a client offering only " << name;
        expectNormalRequestServed();
    }
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        HostileClient client(port, onlyProtocol(version));
        EXPECT_EQ(client.exchange(get(prefix + "index.html", cookie)).status, 200);
    }
}

// Many complete requests at once, on connections of their own, released together: every one is
// served (the server queues what its threads cannot take at once).
TEST_F(Hostile, ManyConnectionsAtOnceAreAllServed) {
    constexpr int clients = 48;
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::vector<std::future<RawReply>> replies;
    replies.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        replies.push_back(std::async(std::launch::async, [this, released] {
            HostileClient client(port);
            released.wait();
            return client.exchange(get(prefix + "index.html", cookie));
        }));
    }
    go.set_value();
    for (auto& reply : replies) {
        const RawReply r = reply.get();
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, welcome);
    }
    expectNormalRequestServed();
}

// How long a new client may take to be served while others load the server: generous, a
// failure rather than a pace (the figures are the static content benchmarks'); the variable
// CONNECTOR_TEST_UNDER_LOAD_MS sets it.
std::chrono::milliseconds underLoadBound() {
    const char* text = std::getenv("CONNECTOR_TEST_UNDER_LOAD_MS");
    return std::chrono::milliseconds(text != nullptr && *text != '\0' ? std::atol(text) : 10000);
}

// Text that gzip shrinks, `size` bytes of it.
std::string compressibleText(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "console.log('line " + std::to_string(line) + " of a large script');\n";
    }
    text.resize(size);
    return text;
}

TEST_F(Hostile, ANewClientIsServedWhileLargeFilesAreCompressedForOthers) {
    // Files just written are not kept in memory, so each request that asks for gzip finds none
    // held, and compression goes on for as long as the clients ask.
    constexpr int files = 12;
    for (int i = 0; i < files; ++i) {
        writeFile(site / ("large-" + std::to_string(i) + ".js"), compressibleText(2 << 20));
    }
    constexpr int clients = 48;
    std::atomic<bool> done{false};
    std::vector<std::promise<void>> answered(clients);
    std::vector<std::future<int>> load;
    load.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        load.push_back(std::async(std::launch::async, [this, i, &done, &answered] {
            HostileClient client(port);
            int failures = 0;
            for (int n = 0; !done; ++n) {
                const std::string file = "large-" + std::to_string((i + n) % files) + ".js";
                const RawReply reply =
                    client.exchange(get(prefix + file, cookie, "Accept-Encoding: gzip\r\n"));
                failures += reply.status == 200 ? 0 : 1;
                if (n == 0) {
                    answered[static_cast<std::size_t>(i)].set_value();
                }
                if (reply.status == 0) {
                    break;
                }
            }
            return failures;
        }));
    }
    // Every client has been answered once: the load is on.
    for (auto& one : answered) {
        ASSERT_EQ(one.get_future().wait_for(underLoadBound()), std::future_status::ready);
    }
    auto fresh = std::async(std::launch::async, [this] {
        HostileClient client(port);  // the TLS handshake
        return client.exchange(get(prefix + "index.html", cookie));
    });
    const bool inTime = fresh.wait_for(underLoadBound()) == std::future_status::ready;
    done = true;
    for (auto& client : load) {
        EXPECT_EQ(client.get(), 0) << "a loading client was refused";
    }
    ASSERT_TRUE(inTime) << "a new client waited behind the compression";
    const RawReply reply = fresh.get();
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.body, welcome);
}

// Clients that connect and then send half a request, or nothing at all (not even a TLS hello).
enum class Silence { halfRequest, noHandshake };

std::vector<std::unique_ptr<HostileClient>> holdConnections(std::uint16_t port, int count,
                                                            Silence silence,
                                                            const std::string& halfRequest) {
    std::vector<std::unique_ptr<HostileClient>> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<HostileClient>(port, anyServerContext(),
                                                       silence == Silence::noHandshake));
        if (silence == Silence::halfRequest) {
            held.back()->send(halfRequest);
        }
    }
    return held;
}

class HostileHolders : public Hostile, public ::testing::WithParamInterface<Silence> {};

// True when the server has closed the client's TCP connection; what it sent before (a TLS
// session ticket, say) is read past below TLS, so that a socket that is only readable never
// blocks the test.
bool drainedToEnd(const HostileClient& client) {
    const int fd = client.socket().impl()->sockfd();
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until `count` of `clients` are seen closed by the server, or none more closes within a
// minute; how many were seen.
std::size_t awaitClosed(const std::vector<std::unique_ptr<HostileClient>>& clients,
                        std::size_t count) {
    std::vector<const HostileClient*> open;
    open.reserve(clients.size());
    for (const auto& client : clients) {
        open.push_back(client.get());
    }
    std::size_t closed = 0;
    while (closed < count && !open.empty()) {
        Poco::Net::Socket::SocketList readable;
        for (const auto* client : open) {
            readable.push_back(client->socket());
        }
        Poco::Net::Socket::SocketList none;
        Poco::Net::Socket::SocketList failed;
        if (Poco::Net::Socket::select(readable, none, failed, Poco::Timespan(60, 0)) == 0) {
            break;
        }
        for (const auto& socket : readable) {
            const auto at = std::find_if(open.begin(), open.end(), [&](const HostileClient* c) {
                return c->socket() == socket;
            });
            if (drainedToEnd(**at)) {
                ++closed;
                open.erase(at);
            }
        }
    }
    return closed;
}

// Fewer silent clients than the server holds: others are served at once. Many more of them than
// it holds: a normal request is still served meanwhile, long before the request time-out, and
// the clients that do not fit are closed by the server.
TEST_P(HostileHolders, SilentClientsHoldingConnectionsGiveWay) {
    const std::string half = "GET " + prefix + "index.html HTTP/1.1\r\nHost: 127";
    {
        const auto held = holdConnections(port, 8, GetParam(), half);
        expectNormalRequestServed();
    }
    restartWithRequestTimeout(60000);
    const auto held = holdConnections(port, 120, GetParam(), half);
    expectNormalRequestServed();
    // One of the connections that gave way may be the session's, closed by its client already.
    const std::size_t beyond = held.size() - heldConnections;
    EXPECT_GE(awaitClosed(held, beyond), beyond);
}

INSTANTIATE_TEST_SUITE_P(Clients, HostileHolders,
                         ::testing::Values(Silence::halfRequest, Silence::noHandshake),
                         [](const auto& row) {
                             return row.param == Silence::halfRequest ? "HalfRequest"
                                                                      : "NoHandshake";
                         });

}  // namespace
}  // namespace connector::test
