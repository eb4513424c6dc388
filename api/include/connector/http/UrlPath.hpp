#pragma once

// The characters that a URL path carries as themselves: RFC 3986's pchar without its
// percent-encoded form (unreserved, sub-delims, ":" and "@"), and "/" between segments.
//
// A context root is held to these, less ";", "," and "=" (below). The connector writes the root
// into the URLs it hands out as it stands, and the server's context root filter compares it with
// the request's decoded path; only text that reads the same encoded and decoded keeps the two in
// agreement. A blank, "?", "#", "%", a control character or any non-ASCII byte would either break
// the URL or make the filter refuse every request under the root, so the connector refuses such a
// root and the filter serves nothing under one.

#include <cstddef>
#include <string_view>

namespace connector::http {

// The characters below, as messages that refuse a context root name them.
inline constexpr char kUrlPathCharacters[] = "[A-Za-z0-9-._~!$&'()*+,;=:@/]";

constexpr bool isUrlPathCharacter(char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// The position of the first character of `path` that is not a URL path character, or npos.
constexpr std::size_t findNonUrlPathCharacter(std::string_view path) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!isUrlPathCharacter(path[i])) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The root is also the session cookie's Path attribute, written as it stands: ";" would end the
// attribute there (a root of "/x;Path=/" would widen the cookie to every path), and "," and "="
// split cookie text in some readers. A context root is held to the URL path characters without
// these three.
inline constexpr char kContextRootCharacters[] = "[A-Za-z0-9-._~!$&'()*+:@/]";

constexpr bool isContextRootCharacter(char c) noexcept {
    return isUrlPathCharacter(c) && c != ';' && c != ',' && c != '=';
}

// The position of the first character of `root` that a context root may not hold, or npos.
constexpr std::size_t findNonContextRootCharacter(std::string_view root) noexcept {
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (!isContextRootCharacter(root[i])) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace connector::http
