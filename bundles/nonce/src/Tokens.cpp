#include "Tokens.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace connector::nonce::detail {

std::string randomToken() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[33];  // a multiple of three: base64 without padding
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("The random number generator could not produce a nonce");
    }
    std::string token;
    token.reserve(44);
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            token += alphabet[(value >> shift) & 0x3f];
        }
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return token;
}

Digest digestOf(std::string_view token) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

bool sameDigest(const Digest& a, const Digest& b) noexcept {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

}  // namespace connector::nonce::detail
