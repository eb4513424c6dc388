#include "connector/LoopbackOrigin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace connector {
namespace {

constexpr std::uint16_t kPort = 31415;
constexpr std::uint16_t kSecurePort = 31515;
constexpr LoopbackListeners kIpv4Only{true, false};
constexpr LoopbackListeners kBothLoopbacks{true, true};

struct AuthorityCase {
    const char* label;
    const char* text;
    bool parses;
    const char* host;  // as parsed
    std::optional<std::uint16_t> port;
    bool ownIpv4Only;  // isOwnHost where only 127.0.0.1 is listened on (no IPv6 loopback)
    bool ownWithIpv6;  // isOwnHost with ::1 listened on too, as the server does
};

const std::vector<AuthorityCase>& authorityCases() {
    static const std::vector<AuthorityCase> cases = {
        {"IPv4 loopback", "127.0.0.1", true, "127.0.0.1", std::nullopt, true, true},
        {"IPv4 loopback and port", "127.0.0.1:31515", true, "127.0.0.1", 31515, true, true},
        {"localhost", "localhost:31515", true, "localhost", 31515, true, true},
        {"localhost in capitals", "LOCALHOST:31515", true, "localhost", 31515, true, true},
        {"localhost as an absolute name", "localhost.:31515", true, "localhost.", 31515, false,
         false},
        {"another loopback address", "127.0.0.2:31515", true, "127.0.0.2", 31515, false, false},
        {"127.0.0.1 shortened", "127.1:31515", true, "127.1", 31515, false, false},
        {"127.0.0.1 with leading zeros", "127.000.000.001", true, "127.000.000.001", std::nullopt,
         false, false},
        {"IPv6 loopback", "[::1]:31515", true, "[::1]", 31515, false, true},
        {"IPv6 loopback written out", "[0:0:0:0:0:0:0:1]", true, "[0:0:0:0:0:0:0:1]", std::nullopt,
         false, true},
        {"IPv4-mapped loopback", "[::ffff:127.0.0.1]", true, "[::ffff:127.0.0.1]", std::nullopt,
         false, false},
        {"IPv6 unspecified", "[::]", true, "[::]", std::nullopt, false, false},
        {"user info", "user@127.0.0.1:31515", true, "127.0.0.1", 31515, false, false},
        {"empty user info", "@localhost", true, "localhost", std::nullopt, false, false},
        {"a name ending in localhost", "evil.localhost", true, "evil.localhost", std::nullopt,
         false, false},
        {"localhost as a subdomain", "localhost.evil.example", true, "localhost.evil.example",
         std::nullopt, false, false},
        {"a DNS name", "Evil.Example:80", true, "evil.example", 80, false, false},
        {"port 0", "127.0.0.1:0", true, "127.0.0.1", 0, true, true},
        {"port 65535", "127.0.0.1:65535", true, "127.0.0.1", 65535, true, true},
        {"port with leading zeros", "127.0.0.1:031515", true, "127.0.0.1", 31515, true, true},
        {"empty port: the scheme's default", "127.0.0.1:", true, "127.0.0.1", std::nullopt, true,
         true},
        {"port 65536", "127.0.0.1:65536", false, "", std::nullopt, false, false},
        {"a long run of digits", "127.0.0.1:00000000000000000000099999", false, "", std::nullopt,
         false, false},
        {"signed port", "127.0.0.1:+80", false, "", std::nullopt, false, false},
        {"blank before the port", "127.0.0.1: 80", false, "", std::nullopt, false, false},
        {"port with junk", "127.0.0.1:80x", false, "", std::nullopt, false, false},
        {"two colons", "127.0.0.1:80:80", false, "", std::nullopt, false, false},
        {"empty", "", false, "", std::nullopt, false, false},
        {"port only", ":80", false, "", std::nullopt, false, false},
        {"blank in the host", "local host", false, "", std::nullopt, false, false},
        {"backslash", "127.0.0.1\\@evil.example", false, "", std::nullopt, false, false},
        {"a path", "127.0.0.1:80/x", false, "", std::nullopt, false, false},
        {"two at signs", "a@b@127.0.0.1", false, "", std::nullopt, false, false},
        {"broken escape", "local%4", false, "", std::nullopt, false, false},
        {"unclosed bracket", "[::1", false, "", std::nullopt, false, false},
        {"IPv6 unbracketed", "::1", false, "", std::nullopt, false, false},
        {"IPv6 zone", "[fe80::1%25lo]", false, "", std::nullopt, false, false},
        {"IPv6 two gaps", "[1::2::3]", false, "", std::nullopt, false, false},
        {"IPv6 nine groups", "[1:2:3:4:5:6:7:8:9]", false, "", std::nullopt, false, false},
        {"IPv6 gap among eight groups", "[1:2:3:4::5:6:7:8]", false, "", std::nullopt, false,
         false},
        {"IPv6 group too long", "[::12345]", false, "", std::nullopt, false, false},
        {"IPv6 trailing colon", "[1:2:3:4:5:6:7:]", false, "", std::nullopt, false, false},
        {"IPv6 after the brackets", "[::1]x", false, "", std::nullopt, false, false},
        {"IP literal of the future", "[v1.loopback]", false, "", std::nullopt, false, false},
    };
    return cases;
}

TEST(LoopbackOrigin, AuthoritiesParseAndOnlyServedLoopbackHostsAreOwn) {
    for (const auto& c : authorityCases()) {
        const auto parsed = parseAuthority(c.text);
        ASSERT_EQ(parsed.has_value(), c.parses) << c.label;
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->host, c.host) << c.label;
        EXPECT_EQ(parsed->port, c.port) << c.label;
        EXPECT_EQ(isOwnHost(*parsed, kIpv4Only), c.ownIpv4Only) << c.label;
        EXPECT_EQ(isOwnHost(*parsed, kBothLoopbacks), c.ownWithIpv6) << c.label;
        EXPECT_EQ(isOwnHost(*parsed), c.ownWithIpv6) << c.label;
    }
}

TEST(LoopbackOrigin, HostKindsFollowTheGrammar) {
    const std::pair<const char*, HostKind> rows[] = {
        {"127.0.0.1", HostKind::ipv4},       {"10.1.2.3:8080", HostKind::ipv4},
        {"255.255.255.255", HostKind::ipv4}, {"256.1.1.1", HostKind::name},
        {"010.1.2.3", HostKind::name},       {"1.2.3", HostKind::name},
        {"1.2.3.4.", HostKind::name},        {"[::1]", HostKind::ipv6},
        {"[2001:DB8::7]:1", HostKind::ipv6}, {"localhost", HostKind::name},
    };
    for (const auto& [text, kind] : rows) {
        const auto parsed = parseAuthority(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->kind, kind) << text;
    }
}

TEST(LoopbackOrigin, LocalhostIsOwnWhileEitherLoopbackIsServed) {
    const auto localhost = parseAuthority("localhost");
    ASSERT_TRUE(localhost);
    EXPECT_TRUE(isOwnHost(*localhost, {true, false}));
    EXPECT_TRUE(isOwnHost(*localhost, {false, true}));
    EXPECT_FALSE(isOwnHost(*localhost, {false, false}));
    const auto v4 = parseAuthority("127.0.0.1");
    ASSERT_TRUE(v4);
    EXPECT_FALSE(isOwnHost(*v4, {false, true}));
    // Records built by hand, not by the parser, are answered too.
    EXPECT_FALSE(isOwnHost({false, "", HostKind::ipv6, std::nullopt}, kBothLoopbacks));
    EXPECT_FALSE(isOwnHost({false, "::1", HostKind::ipv6, std::nullopt}, kBothLoopbacks));
}

TEST(LoopbackOrigin, OwnEndpointsPairTheSchemeWithItsPort) {
    struct Case {
        const char* label;
        const char* url;
        std::uint16_t port;
        std::uint16_t securePort;
        bool own;
    };
    const Case cases[] = {
        {"secure port", "https://127.0.0.1:31515/a", kPort, kSecurePort, true},
        {"plain port", "http://127.0.0.1:31415/a", kPort, kSecurePort, true},
        {"localhost in capitals", "HTTPS://LOCALHOST:31515", kPort, kSecurePort, true},
        {"query right after the authority", "https://localhost:31515?x=1", kPort, kSecurePort,
         true},
        {"fragment right after the authority", "https://127.0.0.1:31515#f", kPort, kSecurePort,
         true},
        {"localhost as an absolute name", "https://localhost.:31515/", kPort, kSecurePort, false},
        {"another loopback address", "https://127.0.0.2:31515/", kPort, kSecurePort, false},
        {"IPv6 loopback", "https://[::1]:31515/", kPort, kSecurePort, true},
        {"user info", "https://user@127.0.0.1:31515/", kPort, kSecurePort, false},
        {"our origin as user info", "https://127.0.0.1:31515@evil.example/", kPort, kSecurePort,
         false},
        {"a backslash before an at sign", "https://127.0.0.1:31515\\@evil.example/", kPort,
         kSecurePort, false},
        {"a port that ours begins with", "https://127.0.0.1:315150/", kPort, kSecurePort, false},
        {"secure scheme on the plain port", "https://127.0.0.1:31415/", kPort, kSecurePort, false},
        {"plain scheme on the secure port", "http://127.0.0.1:31515/", kPort, kSecurePort, false},
        {"port 0 written, no listener", "http://127.0.0.1:0/", 0, kSecurePort, false},
        {"no port: 443", "https://127.0.0.1/", kPort, kSecurePort, false},
        {"no port: 443, listened on", "https://127.0.0.1/", kPort, 443, true},
        {"empty port: 443, listened on", "https://127.0.0.1:/", kPort, 443, true},
        {"empty port: 80, listened on", "http://localhost:/x", 80, 0, true},
        {"port 65535", "https://127.0.0.1:65535/", kPort, 65535, true},
        {"port 65536", "https://127.0.0.1:65536/", kPort, 65535, false},
        {"other scheme", "ftp://127.0.0.1:31515/", kPort, kSecurePort, false},
        {"scheme-relative", "//127.0.0.1:31515/", kPort, kSecurePort, false},
        {"a path", "/a", kPort, kSecurePort, false},
        {"no slashes after the scheme", "https:127.0.0.1:31515/", kPort, kSecurePort, false},
        {"empty", "", kPort, kSecurePort, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOwnEndpoint(c.url, c.port, c.securePort), c.own) << c.label;
    }
    EXPECT_FALSE(isOwnEndpoint("https://[::1]:31515/", kPort, kSecurePort, kIpv4Only));
}

TEST(LoopbackOrigin, UrlOriginsCarryTheEffectivePort) {
    const auto origin = parseUrlOrigin("HTTPS://User@LocalHost/x");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "https");
    EXPECT_EQ(origin->authority.host, "localhost");
    EXPECT_TRUE(origin->authority.userinfo);
    EXPECT_EQ(origin->port, 443);
    EXPECT_EQ(parseUrlOrigin("http://h")->port, 80);
    EXPECT_EQ(parseUrlOrigin("ws://h")->port, 0);
    EXPECT_EQ(parseUrlOrigin("http://h:8080")->port, 8080);
    for (const char* text : {"1http://h/", "ht tp://h/", "://h/", "http://", "http:///x"}) {
        EXPECT_FALSE(parseUrlOrigin(text)) << text;
    }
}

}  // namespace
}  // namespace connector
