#include "Tokens.hpp"

#include <cstring>
#include <memory>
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

namespace {

struct FreeDigest {
    void operator()(EVP_MD* digest) const noexcept { EVP_MD_free(digest); }
};
struct FreeDigestContext {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Fetched once: EVP_sha256() makes every use look the algorithm up again in the provider
// store, behind a lock that all request threads share.
const EVP_MD* sha256() {
    static const std::unique_ptr<EVP_MD, FreeDigest> digest(
        EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return digest.get();
}

}  // namespace

Digest digestOf(std::string_view token) {
    // A context per call: one kept per thread would need a thread-local destructor in a module
    // that may be unloaded, which the leak checker's exit-time scan does not survive. The
    // fetched digest saves the most; the context costs two small allocations.
    const std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
    const EVP_MD* const algorithm = sha256();
    Digest digest{};
    unsigned int length = 0;
    if (algorithm == nullptr || !context ||
        EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), token.data(), token.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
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
