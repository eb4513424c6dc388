/*
 * Gives an HTTPS listener its TLS identity: a server SSL_CTX and the PEM text of the certificate
 * it presents. loadOrCreate is the entry point and branches on whether the certificate file
 * exists: without one it makes a self-signed pair, serialises both halves and writes them to disk,
 * otherwise it loads both files and checks that they belong together. Either way the resulting
 * Pair goes into one context, set up the same for both. Failures leave as std::runtime_error
 * through fail, and the OpenSSL objects sit in Owned pointers so that a throw at any step releases
 * them.
 */
#include "Tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fl/i18n/ustring.hpp"

namespace connector::http::server {

namespace {

namespace fs = std::filesystem;

// One deleter for several OpenSSL types, the overload chosen by the pointer. The one for stacks
// frees the certificates in the stack too, not only the stack itself.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Drains the calling thread's OpenSSL error queue, oldest entry first and joined by "; ", so
// nothing is left over to show up in the message of a later, unrelated failure.
std::string openSslError() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? std::string("unknown error") : text;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Binary mode matters for the PKCS#12 key, whose bytes must arrive unchanged; `what` only words
// the error message.
std::string readFile(const fs::path& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(std::string("Cannot read the ") + what + " file " + path.string() + ": " +
             std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `bytes` to a new temporary file beside `path`, of mode `mode` from its creation on, so
// that a key is never readable by others; returns the temporary file's path.
fs::path stageFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    // Staying in the target's folder lets the later rename replace the target in one step. The
    // name is fixed, so a leftover of an interrupted run is removed first; O_EXCL would otherwise
    // fail on it.
    const fs::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("Cannot create " + temporary.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered: if it takes 600 of 1000, the next call starts at
    // offset 600 and offers 400. An interrupted call is simply repeated, and a return of 0 counts
    // as failure, which keeps the loop from spinning.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Kept before the cleanup calls, which may overwrite errno.
            const std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("Cannot write " + temporary.string() + ": " + error);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        fail("Cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    // The contents have been flushed by now, so the caller's rename cannot give the final name to
    // data that has not reached the disk.
    return temporary;
}

// Writes both files whole or, as far as the file system allows, neither: both are staged
// first and then renamed into place, the key first (a certificate without its key would be
// taken as an existing pair).
void writePair(const fs::path& key, const std::string& keyBytes, const fs::path& certificate,
               const std::string& certificateText) {
    const fs::path stagedKey = stageFile(key, keyBytes, 0600);
    fs::path stagedCertificate;
    try {
        stagedCertificate = stageFile(certificate, certificateText, 0644);
    } catch (...) {
        ::unlink(stagedKey.c_str());
        throw;
    }
    // The order of this list is the order of the renames. If the second one fails, the new key
    // stays in place without a certificate, and the next loadOrCreate makes a fresh pair that
    // replaces it.
    for (const auto& [from, to] : {std::pair{stagedKey, key}, {stagedCertificate, certificate}}) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            const std::string error = std::strerror(errno);
            ::unlink(stagedKey.c_str());
            ::unlink(stagedCertificate.c_str());
            fail("Cannot write " + to.string() + ": " + error);
        }
    }
}

// The certificate is passed as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so the extension made here is still freed here.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!extension || !X509_add_ext(certificate, extension.get(), -1)) {
        fail("Cannot make the certificate: " + openSslError());
    }
}

// The two halves belong together: makeSelfSigned creates them as one, and loadPair returns them
// only after checking the match.
struct Pair {
    Owned<X509> certificate;
    Owned<EVP_PKEY> key;
};

// Every field and extension has to be set before X509_sign, since the signature covers them all.
Pair makeSelfSigned() {
    Pair pair;
    pair.key.reset(EVP_EC_gen("P-256"));
    if (!pair.key) {
        fail("Cannot make a key: " + openSslError());
    }
    pair.certificate.reset(X509_new());
    X509* certificate = pair.certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        fail("Cannot make a serial number: " + openSslError());
    }
    serial[0] &= 0x7F;  // positive
    Owned<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
    // Starting a day in the past tolerates clients whose clocks run behind. With the 397 days
    // ahead, the whole validity comes to 398 days.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
    // Browsers refuse server certificates valid for longer than 398 days.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 397L * 24 * 3600);
    X509_set_pubkey(certificate, pair.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Copies the subject as it stands, so the CN must already have been added.
    X509_set_issuer_name(certificate, name);
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with these entries, so a client that reaches the
    // server by another name or address sees a mismatch.
    addExtension(certificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // "hash" is computed from the public key, which is why X509_set_pubkey comes earlier.
    addExtension(certificate, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate, pair.key.get(), EVP_sha256()) == 0) {
        fail("Cannot sign the certificate: " + openSslError());
    }
    return pair;
}

std::string certificateToPem(X509* certificate) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), certificate)) {
        fail("Cannot write the certificate: " + openSslError());
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// Bundles the certificate with the key in DER form; loadPair later takes only the key from it. The
// zeros leave algorithms and iteration counts to the library's defaults.
std::string keyToPkcs12(const Pair& pair) {
    Owned<PKCS12> p12(PKCS12_create("", "localhost", pair.key.get(), pair.certificate.get(),
                                    nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        fail("Cannot write the private key: " + openSslError());
    }
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!i2d_PKCS12_bio(bio.get(), p12.get())) {
        fail("Cannot write the private key: " + openSslError());
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificate comes from the PEM file, where the first one found is used, and the key from the
// PKCS#12 file.
Pair loadPair(const fs::path& certificatePath, const fs::path& keyPath) {
    Pair pair;
    const std::string certificateText = readFile(certificatePath, "certificate");
    {
        Owned<BIO> bio(
            BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size())));
        pair.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!pair.certificate) {
            ERR_clear_error();
            fail("The certificate file " + certificatePath.string() + " holds no PEM certificate");
        }
    }
    const std::string keyBytes = readFile(keyPath, "private key");
    {
        Owned<BIO> bio(BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())));
        Owned<PKCS12> p12(d2i_PKCS12_bio(bio.get(), nullptr));
        if (!p12) {
            ERR_clear_error();
            fail("The private key file " + keyPath.string() + " is not a PKCS#12 file");
        }
        EVP_PKEY* key = nullptr;
        X509* ignoredCertificate = nullptr;
        STACK_OF(X509)* ignoredChain = nullptr;
        if (!PKCS12_parse(p12.get(), "", &key, &ignoredCertificate, &ignoredChain) &&
            !PKCS12_parse(p12.get(), nullptr, &key, &ignoredCertificate, &ignoredChain)) {
            ERR_clear_error();
            fail("The private key file " + keyPath.string() +
                 " cannot be opened without a password");
        }
        // PKCS12_parse hands over ownership of whatever it returns, so the unwanted certificate
        // and chain need owners too.
        Owned<X509> dropCertificate(ignoredCertificate);
        Owned<STACK_OF(X509)> dropChain(ignoredChain);
        pair.key.reset(key);
        if (!pair.key) {
            fail("The private key file " + keyPath.string() + " holds no private key");
        }
    }
    // Checked here so that the message can name both files of a mismatched pair.
    if (X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
        ERR_clear_error();
        fail("The certificate " + certificatePath.string() +
             " does not belong to the private key in " + keyPath.string());
    }
    return pair;
}

}  // namespace

fs::path nativePath(const std::u16string& text) {
    std::string utf8 = fl::i18n::ustring_to_utf8(text);
    // Replacing single bytes is sound in UTF-8, where a backslash byte never occurs inside a
    // longer character: "certs\server.pem" becomes "certs/server.pem".
    for (auto& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    return fs::path(utf8);
}

// Only a missing certificate leads to a new pair. A certificate whose key file is missing makes
// loadPair throw, so the existing certificate is not overwritten.
std::shared_ptr<const TlsIdentity> TlsIdentity::loadOrCreate(const fs::path& certificate,
                                                             const fs::path& key) {
    if (certificate.empty() || key.empty()) {
        fail("HTTPS needs both a certificate and a private key location");
    }
    Pair pair;
    std::error_code error;
    if (!fs::exists(certificate, error)) {
        pair = makeSelfSigned();
        // Both halves are serialised before any folder or file is touched, so a failure here
        // leaves the disk as it was.
        const std::string keyBytes = keyToPkcs12(pair);
        const std::string certificateText = certificateToPem(pair.certificate.get());
        for (const auto& folder : {certificate.parent_path(), key.parent_path()}) {
            if (!folder.empty() && !fs::exists(folder, error)) {
                fs::create_directories(folder, error);
                if (error) {
                    fail("Cannot create the folder " + folder.string() + ": " + error.message());
                }
            }
        }
        writePair(key, keyBytes, certificate, certificateText);
    } else {
        pair = loadPair(certificate, key);
    }

    auto identity = std::make_shared<TlsIdentity>();
    // Encoded anew from the parsed certificate, so it holds that one alone, whatever else the file
    // contains.
    identity->certificatePem_ = certificateToPem(pair.certificate.get());
    identity->context_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX* ctx = identity->context_.get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        fail("Cannot make a TLS context: " + openSslError());
    }
    // Forward-secret AEAD suites only (TLS 1.3's are that already); no renegotiation.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
        fail("Cannot set the TLS cipher suites: " + openSslError());
    }
    // The server's order of suites decides rather than the client's, and compression stays off
    // because compressed lengths can reveal secrets.
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // Idle connections give their read and write buffers back, which saves memory when many are
    // kept open.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The context takes its own references to certificate and key, so it outlives `pair`.
    if (SSL_CTX_use_certificate(ctx, pair.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        fail("The certificate " + certificate.string() + " cannot be used: " + openSslError());
    }
    return identity;
}

}  // namespace connector::http::server
