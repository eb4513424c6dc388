#pragma once

// A hexadecimal digit's value, for the percent-encodings and ports the library reads.

namespace connector::detail {

// -1 for a character that is no hexadecimal digit.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace connector::detail
