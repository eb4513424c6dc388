/*
 * Decides whether a URL leads to one of the endpoint's own loopback listeners. isOwnEndpoint has
 * parseUrlOrigin split off scheme and authority, parseAuthority sort the host into name, IPv4 or
 * IPv6, and isOwnHost compare it with the loopback spellings. The parsers are strict: malformed
 * input yields nullopt, which ends in a refusal. Nothing is shared between calls.
 */
#include "connector/LoopbackOrigin.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "Hex.hpp"

namespace connector {

namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

constexpr Ipv6 kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 1};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

using connector::detail::hexValue;

// Changes ASCII letters only, whatever the process's locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// unreserved / sub-delims of RFC 3986; pct-encoded is checked where it is read.
bool isPlainHostChar(char c) {
    static constexpr std::string_view others = "-._~!$&'()*+,;=";
    return isAlpha(c) || isDigit(c) || others.find(c) != std::string_view::npos;
}

// reg-name or userinfo: plain characters and complete percent escapes; `colon` lets ':' in.
bool isRegName(std::string_view text, bool colon) {
    // Empty text passes, so a caller that needs a host has to test for that itself.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4" the escape starts at 1 and 1 + 2
            // reaches the size 3, so it is refused.
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!isPlainHostChar(c) && !(colon && c == ':')) {
            return false;
        }
    }
    return true;
}

// RFC 3986 IPv4address: four dec-octets, without leading zeros, so one spelling per address.
std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads up to four digits so that an overlong part is noticed below; the value stays at
        // 9999 or less and cannot overflow.
        while (digits < text.size() && digits < 4 && isDigit(text[digits])) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        // `text` still starts at this part, so front() is its first digit: "0" passes, "01" and
        // "256" do not.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) {
            return std::nullopt;
        }
        address = address << 8 | value;
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    return address;
}

// RFC 3986 IPv6address: eight groups of up to four hex digits, one "::" standing for one or
// more zero groups, the last two groups optionally written as an IPv4 address.
std::optional<Ipv6> parseIpv6(std::string_view text) {
    Ipv6 groups{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;  // how many groups came before "::"
    std::size_t i = 0;
    // A leading "::" is taken here, since the loop expects a group at `i`. Text that is just "::"
    // skips the loop and ends as eight zero groups.
    if (text.substr(0, 2) == "::") {
        gap = 0;
        i = 2;
    } else if (text.empty() || text.front() == ':') {
        return std::nullopt;
    }
    while (i < text.size()) {
        const auto end = text.find(':', i);
        const auto piece = text.substr(i, end == std::string_view::npos ? end : end - i);
        if (piece.find('.') != std::string_view::npos) {
            const auto v4 = parseIpv4(piece);
            // The IPv4 form must come last and fills two groups, so at most six may precede it.
            if (!v4 || end != std::string_view::npos || count > 6) {
                return std::nullopt;
            }
            groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(*v4 & 0xffff);
            break;
        }
        // An empty piece comes from a third colon in a row, as in ":::". The count test keeps the
        // write below inside the array.
        if (piece.empty() || piece.size() > 4 || count == groups.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = hexValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == std::string_view::npos) {
            break;
        }
        i = end + 1;
        if (i < text.size() && text[i] == ':') {
            // With a second "::" the number of zero groups each stands for would be ambiguous.
            if (gap) {
                return std::nullopt;
            }
            gap = count;
            ++i;
        } else if (i == text.size()) {
            return std::nullopt;  // a lone ':' at the end
        }
    }
    if (!gap) {
        return count == groups.size() ? std::optional<Ipv6>(groups) : std::nullopt;
    }
    if (count == groups.size()) {
        return std::nullopt;  // "::" must stand for at least one group
    }
    // Groups before the gap stay at the front and the rest move to the end: "1::2" has count 2 and
    // gap 1, so 1 goes to index 0, 2 to index 7, and zeros fill the middle.
    Ipv6 spread{};
    const std::size_t after = count - *gap;
    for (std::size_t k = 0; k < *gap; ++k) {
        spread[k] = groups[k];
    }
    for (std::size_t k = 0; k < after; ++k) {
        spread[groups.size() - after + k] = groups[*gap + k];
    }
    return spread;
}

// Digits only, no sign or blank, at most 65535; leading zeros are digits like any other.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned long value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run of digits is refused before `value` can overflow.
        // "00080" gives 80.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

// Expects a lower-case scheme, as parseUrlOrigin produces. 0 means that no default is known.
std::uint16_t defaultPort(std::string_view scheme) {
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    return 0;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
    Authority authority;
    // Splits at the first '@'; a second one lands in the host or behind it, where it is refused.
    const auto at = text.find('@');
    if (at != std::string_view::npos) {
        if (!isRegName(text.substr(0, at), true)) {
            return std::nullopt;
        }
        // Recorded rather than refused here; isOwnHost turns such an authority down.
        authority.userinfo = true;
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !parseIpv6(text.substr(1, close - 1))) {
            return std::nullopt;
        }
        // The brackets stay part of the host, and isOwnHost strips them again.
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
        authority.kind = HostKind::ipv6;
    } else {
        // An IPv6 address without brackets fails: "::1" leaves an empty host before its first
        // colon.
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty() || !isRegName(host, false)) {
            return std::nullopt;
        }
        // Whatever is not a strict dotted quad counts as a name, so "127.1" is a name and never
        // matches the loopback address.
        authority.kind = parseIpv4(host) ? HostKind::ipv4 : HostKind::name;
    }
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        // A colon with nothing after it, as in "localhost:", leaves the port unset, as if no colon
        // were there.
        if (!rest.empty()) {
            authority.port = parsePort(rest);
            if (!authority.port) {
                return std::nullopt;
            }
        }
    }
    // Only case is normalised; percent escapes stay undecoded, so a host that spells "localhost"
    // with escapes does not compare equal to it.
    authority.host.reserve(host.size());
    for (const char c : host) {
        authority.host += lower(c);
    }
    return authority;
}

bool isOwnHost(const Authority& authority, LoopbackListeners served) {
    if (authority.userinfo) {
        return false;
    }
    switch (authority.kind) {
        case HostKind::name:
            return authority.host == "localhost" && (served.ipv4 || served.ipv6);
        case HostKind::ipv4:
            // Comparing text is enough, since parseIpv4 admits one spelling per address.
            return served.ipv4 && authority.host == "127.0.0.1";
        case HostKind::ipv6: {
            const std::string_view host = authority.host;
            // IPv6 has many spellings, so the groups are compared: "[::1]" and "[0:0:0:0:0:0:0:1]"
            // both match. The size and bracket tests come first because the substr relies on them;
            // a failed parse compares unequal.
            return served.ipv6 && host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                   parseIpv6(host.substr(1, host.size() - 2)) == kIpv6Loopback;
        }
    }
    return false;
}

std::optional<UrlOrigin> parseUrlOrigin(std::string_view url) {
    const auto separator = url.find("://");
    // The separator tests also ensure that `url` is not empty when front() reads it.
    if (separator == std::string_view::npos || separator == 0 || !isAlpha(url.front())) {
        return std::nullopt;
    }
    UrlOrigin origin;
    for (const char c : url.substr(0, separator)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        origin.scheme += lower(c);
    }
    const auto start = separator + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' or ':' in the path or query
    // cannot be taken for part of it.
    const auto end = url.find_first_of("/?#", start);
    auto authority =
        parseAuthority(url.substr(start, end == std::string_view::npos ? end : end - start));
    if (!authority) {
        return std::nullopt;
    }
    origin.port = authority->port.value_or(defaultPort(origin.scheme));
    origin.authority = std::move(*authority);
    return origin;
}

bool isOwnEndpoint(std::string_view url, std::uint16_t port, std::uint16_t securePort,
                   LoopbackListeners served) {
    const auto origin = parseUrlOrigin(url);
    if (!origin) {
        return false;
    }
    const std::uint16_t listener = origin->scheme == "http"    ? port
                                   : origin->scheme == "https" ? securePort
                                                               : 0;
    return listener != 0 && origin->port == listener && isOwnHost(origin->authority, served);
}

}  // namespace connector
