#pragma once

// Which URLs and Host headers name the connector's own endpoint.
//
// One rule for all who ask: the connector before it treats a URL as its own, the nonce service
// before it puts a nonce on one, the HTTP server before it answers a request. A host is ours
// only if one of the endpoint's listeners answers on it:
//   - 127.0.0.1, while the IPv4 loopback is listened on;
//   - [::1], in any of its spellings, while the IPv6 loopback is listened on (the HTTP server
//     binds both);
//   - localhost, in any letter case (host names are case-insensitive): it resolves to those.
// Refused, although some of it reaches the loopback too:
//   - the rest of 127.0.0.0/8: another local process can bind 127.0.0.2 on our port;
//   - "localhost." and the other spellings of 127.0.0.1 (127.1, 127.000.000.001): a browser
//     keeps them apart from ours as origins (no session cookie, no matching Origin), the
//     certificate does not name them, and how they resolve is not ours to know;
//   - user information ("user@127.0.0.1"): no URL of ours carries it, and it is how a link dresses
//     another host up as ours ("https://127.0.0.1:31515@evil.example/").
// A port is decimal digits, leading zeros allowed, for 0 to 65535; an empty one ("127.0.0.1:")
// is the scheme's default, as RFC 3986 reads it and browsers do. Port 0 names no listener and is
// never ours.
//
// Pure functions on values: no lookups, no locks, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

enum class HostKind : std::uint8_t { name, ipv4, ipv6 };

// An authority of RFC 3986, [userinfo "@"] host [":" port], or a Host header's value.
struct Authority {
    bool userinfo = false;  // its text is not kept: it may be a credential
    std::string host;       // lower-cased; an IPv6 literal keeps its brackets
    HostKind kind = HostKind::name;
    std::optional<std::uint16_t> port;  // none when none, or an empty one, was written
};

// Empty for anything else: an empty host, characters RFC 3986 does not allow in a host (blanks,
// '\\', '/'), an IP literal that is not IPv6, a zone identifier, a port with other characters
// than digits (a sign, blanks) or above 65535.
std::optional<Authority> parseAuthority(std::string_view text);

// The loopback addresses that the endpoint's listeners are bound to.
struct LoopbackListeners {
    bool ipv4 = true;   // 127.0.0.1
    bool ipv6 = false;  // ::1
};

// What the HTTP server binds: loopback profiles listen on 127.0.0.1 and on ::1 with the same
// port (where the machine has an IPv6 loopback; without one nothing else can take [::1] either),
// and clients on this machine reach a wildcard listener through 127.0.0.1.
inline constexpr LoopbackListeners kServedLoopback{true, true};

// Whether `authority` names, without user information, a host one of `served` answers on.
// Ports are not looked at.
bool isOwnHost(const Authority& authority, LoopbackListeners served = kServedLoopback);

// The start of an absolute URL: scheme "://" authority, up to the first '/', '?' or '#'.
struct UrlOrigin {
    std::string scheme;  // lower-cased
    Authority authority;
    std::uint16_t port = 0;  // the written port, else the scheme's default: 80, 443, 0 for others
};

// Empty when `url` does not begin with a scheme and "://", or its authority does not parse.
std::optional<UrlOrigin> parseUrlOrigin(std::string_view url);

// Whether `url` is one of the endpoint's own: http on `port` or https on `securePort` (a port
// of 0 is no listener), on a host that isOwnHost takes.
bool isOwnEndpoint(std::string_view url, std::uint16_t port, std::uint16_t securePort,
                   LoopbackListeners served = kServedLoopback);

}  // namespace connector
