#pragma once

// Secrets handed to browsers: random, URL-safe, and kept only as digests.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace connector::nonce::detail {

// 264 bits from OpenSSL's generator, base64url (44 characters, no padding needed). Throws
// std::runtime_error when the generator fails; never falls back to a weaker source.
std::string randomToken();

using Digest = std::array<unsigned char, 32>;

// SHA-256 of a token. Tables are keyed by digests, so that looking a token up compares digests
// of what the client sent, never the secret itself, and its timing tells nothing about a secret.
Digest digestOf(std::string_view token);

// Comparison of two digests that takes the same time wherever they differ.
bool sameDigest(const Digest& a, const Digest& b) noexcept;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
};
struct DigestEqual {
    bool operator()(const Digest& a, const Digest& b) const noexcept { return sameDigest(a, b); }
};

}  // namespace connector::nonce::detail
