/*
 * Turns a certificate path and a key path into a ready TLS server context, making the files first
 * when the certificate is absent. loadOrCreate drives everything: it checks the folders, then
 * either creates a pair under the lock or loads and vets the one on disk, and hands the resulting
 * Pair to OpenSSL. Loaded certificates go through foreignReason, while freshly made ones skip it.
 * Failures leave as std::runtime_error, with OpenSSL's per-thread error queue either drained into
 * the message or cleared, so that no stale entry turns up in a later one.
 */
#include "tls/TlsIdentity.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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

#include "common/Logging.hpp"
#include "fl/i18n/ustring.hpp"
#include "tls/CertificateFiles.hpp"

namespace connector::http::server {

namespace {

namespace fs = std::filesystem;

// One deleter for the OpenSSL types used here, picked by overload. The stack overload frees the
// certificates in the stack as well as the stack itself, so it suits only stacks that own their
// elements.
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

// Empties the calling thread's error queue, oldest entry first, joining the entries with "; ". A
// second call straight after the first therefore gives "unknown error": call it once for each
// failure.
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

// The certificate is both subject and issuer in the context, as it signs itself. The "hash" key
// identifier is computed from the subject's public key, so the key must be set on the certificate
// before this is called.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `extension` still owns its own object and frees it; -1
    // appends at the end.
    if (!extension || !X509_add_ext(certificate, extension.get(), -1)) {
        fail("Cannot make the certificate: " + openSslError());
    }
}

// Sole owner of both halves. It starts out empty, and makeSelfSigned and loadPair return it only
// with both members set.
struct Pair {
    Owned<X509> certificate;
    Owned<EVP_PKEY> key;
};

Pair makeSelfSigned() {
    Pair pair;
    pair.key.reset(EVP_EC_gen("P-256"));
    if (!pair.key) {
        fail("Cannot make a key: " + openSslError());
    }
    pair.certificate.reset(X509_new());
    X509* certificate = pair.certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that may carry
    // extensions.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        fail("Cannot make a serial number: " + openSslError());
    }
    // DER integers are signed. Clearing the top bit turns a first byte of 0xFF into 0x7F and
    // leaves 127 random bits.
    serial[0] &= 0x7F;  // positive
    Owned<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
    // Starting a day in the past lets clients whose clock runs up to 24 hours behind accept the
    // new certificate. That day counts towards the validity: 1 day back and 397 ahead make 398 in
    // total, so moving one end means adjusting the other.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
    // Browsers refuse server certificates valid for longer than 398 days.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 397L * 24 * 3600);
    X509_set_pubkey(certificate, pair.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject, together with signing by the pair's own key below, is what makes
    // the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, NID_ext_key_usage, "serverAuth");
    // These names must stay within what isLoopbackName accepts. The next start loads this
    // certificate from disk and puts it through foreignReason, which would refuse any other host
    // by default.
    addExtension(certificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    addExtension(certificate, NID_subject_key_identifier, "hash");
    // The signature covers all the fields set above, so anything changed after this point would
    // invalidate it.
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
    // `data` points into memory the BIO owns; the string copies it before `bio` is destroyed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyToPkcs12(const Pair& pair) {
    // The certificate is packed in beside the key, but loadPair drops that copy and takes the
    // certificate from the PEM file. The zeros leave algorithms and iteration counts to the
    // library's defaults.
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

// Both files are read through readCheckedFile, so owner and mode are checked before a byte is
// parsed. The result is a pair whose halves belong together, but whose names have not been judged:
// that is left to the caller.
Pair loadPair(const fs::path& certificatePath, const fs::path& keyPath) {
    Pair pair;
    const std::string certificateText = readCheckedFile(certificatePath, FileKind::certificate);
    {
        Owned<BIO> bio(
            BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size())));
        pair.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!pair.certificate) {
            // The message names the file instead of quoting OpenSSL, so the queued errors are
            // discarded here.
            ERR_clear_error();
            fail("The certificate file " + certificatePath.string() + " holds no PEM certificate");
        }
    }
    const std::string keyBytes = readCheckedFile(keyPath, FileKind::privateKey);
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
        // The second form is tried only when the first fails; the file is rejected when neither
        // opens it.
        if (!PKCS12_parse(p12.get(), "", &key, &ignoredCertificate, &ignoredChain) &&
            !PKCS12_parse(p12.get(), nullptr, &key, &ignoredCertificate, &ignoredChain)) {
            ERR_clear_error();
            fail("The private key file " + keyPath.string() +
                 " cannot be opened without a password");
        }
        // PKCS12_parse passes ownership of its outputs to the caller. The unwanted certificate and
        // chain get owners before the key test below, which may throw.
        Owned<X509> dropCertificate(ignoredCertificate);
        Owned<STACK_OF(X509)> dropChain(ignoredChain);
        pair.key.reset(key);
        // A PKCS#12 file may parse well and still hold only certificates, which leaves `key` null.
        if (!pair.key) {
            fail("The private key file " + keyPath.string() + " holds no private key");
        }
    }
    // Compares the certificate's public key with the one in the key file, which catches files
    // replaced one at a time.
    if (X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
        ERR_clear_error();
        fail("The certificate " + certificatePath.string() +
             " does not belong to the private key in " + keyPath.string() +
             ". Nothing was changed: put the matching key there, or remove both files to have a "
             "new pair made.");
    }
    return pair;
}

bool isLoopbackName(std::string name) {
    for (auto& c : name) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name == "localhost") {
        return true;
    }
    unsigned char address[16];
    if (::inet_pton(AF_INET, name.c_str(), address) == 1) {
        return address[0] == 127;
    }
    in6_addr address6{};
    return ::inet_pton(AF_INET6, name.c_str(), &address6) == 1 && IN6_IS_ADDR_LOOPBACK(&address6);
}

// Takes the length from the ASN.1 string and not from a terminator, so a NUL byte inside stays
// part of the text.
std::string asciiText(const ASN1_STRING* text) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// Why `certificate` is not a leaf for loopback names only; empty when it is one.
std::string foreignReason(X509* certificate) {
    // Tested apart from X509_check_ca, which answers 0 for a CA:TRUE certificate whose keyUsage
    // lacks keyCertSign.
    if ((X509_get_extension_flags(certificate) & EXFLAG_CA) != 0) {
        return "is a certificate authority (basicConstraints CA:TRUE): a browser that trusts it "
               "trusts every certificate it signs";
    }
    switch (X509_check_ca(certificate)) {
        case 0:
            break;
        case 3:
            return "is a self-signed version 1 certificate, which clients may take as a "
                   "certificate authority";
        default:
            return "may sign certificates (keyUsage keyCertSign)";
    }
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    std::string reason;
    // The loop stops at the first reason instead of returning, so that `names` is freed below.
    // Without a subjectAltName `names` is null and the common name alone decides. Entries other
    // than DNS names and addresses are passed over.
    for (int i = 0; reason.empty() && names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const std::string host = asciiText(name->d.dNSName);
            if (!isLoopbackName(host)) {
                reason = "names the host '" + host + "', which is not a loopback host";
            }
        } else if (name->type == GEN_IPADD) {
            const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            const int length = ASN1_STRING_length(name->d.iPAddress);
            // An address that is neither 4 nor 16 bytes long keeps the "?", which is no loopback
            // name, so it is reported as foreign.
            char text[INET6_ADDRSTRLEN] = "?";
            if (length == 4 || length == 16) {
                ::inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
            }
            if (!isLoopbackName(text)) {
                reason = std::string("names the address ") + text +
                         ", which is not a loopback "
                         "address";
            }
        }
    }
    GENERAL_NAMES_free(names);
    if (!reason.empty()) {
        return reason;
    }
    // Clients without subjectAltName support take the common name as the host.
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // A subject may hold several common names; each search resumes after the previous index and
    // gives a negative one when none is left.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        // A value that cannot be converted becomes "?" and so counts as foreign. The text is
        // copied before OpenSSL's buffer is freed.
        const std::string common = length < 0 ? std::string("?")
                                              : std::string(reinterpret_cast<char*>(utf8),
                                                            static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
        if (!isLoopbackName(common)) {
            return "names '" + common + "' as its common name, which is not a loopback host";
        }
    }
    return {};
}

// Whether the path names something, a dangling link included; throws for what cannot be told.
bool present(const fs::path& path, FileKind kind) {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as present and is never taken for a
    // free place to create the pair.
    if (::lstat(path.c_str(), &info) == 0) {
        return true;
    }
    // A missing parent folder gives ENOENT too, which lets loadOrCreate ask before the folder
    // exists. Other errors, such as EACCES, must not read as "missing", or a new pair would be
    // attempted.
    if (errno == ENOENT) {
        return false;
    }
    fail(std::string("Cannot use the ") +
         (kind == FileKind::certificate ? "certificate" : "private key") + " location " +
         path.string() + ": " + std::strerror(errno));
}

// Makes the pair unless another process made it while this one waited for the lock.
// Returns false when the certificate is there to be loaded.
bool createPair(const fs::path& certificate, const fs::path& key, Pair& pair) {
    // Taken before looking again, as the caller looked without the lock. It is held until return,
    // so a waiting process finds both files finished; `pair` stays untouched when this returns
    // false.
    const CreationLock lock(certificate);
    if (present(certificate, FileKind::certificate)) {
        return false;
    }
    if (present(key, FileKind::privateKey)) {
        fail("The private key file " + key.string() + " exists but the certificate file " +
             certificate.string() +
             " does not; the server does not replace a key it cannot pair. Put the key's "
             "certificate there, or remove the key to have a new pair made.");
    }
    pair = makeSelfSigned();
    writePair(key, keyToPkcs12(pair), certificate, certificateToPem(pair.certificate.get()));
    return true;
}

}  // namespace

// "TRUE", "1" and an unset variable all give false. loadOrCreate does not consult this itself; its
// caller passes the choice in.
bool foreignCertificatesAllowedByEnvironment() {
    const char* value = std::getenv(kAllowForeignCertificatesVariable);
    return value != nullptr && std::strcmp(value, "true") == 0;
}

// For example, "certs\server.pem" becomes "certs/server.pem". A backslash can therefore never be
// part of a file name here.
fs::path nativePath(const std::u16string& text) {
    std::string utf8 = fl::i18n::ustring_to_utf8(text);
    for (auto& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    return fs::path(utf8);
}

std::shared_ptr<const TlsIdentity> TlsIdentity::loadOrCreate(const fs::path& certificate,
                                                             const fs::path& key,
                                                             ForeignCertificates foreign) {
    if (certificate.empty() || key.empty()) {
        fail("HTTPS needs both a certificate and a private key location");
    }
    // Asked before the folder checks because it decides whether they may create folders: with a
    // certificate in place, nothing is made.
    const bool missing = !present(certificate, FileKind::certificate);
    requirePrivateFolder(certificate, FileKind::certificate, missing);
    requirePrivateFolder(key, FileKind::privateKey, missing);
    Pair pair;
    // createPair runs only when the certificate was missing. If it returns false, another process
    // made the pair meanwhile, and that one is loaded and vetted like any existing pair.
    if (!missing || !createPair(certificate, key, pair)) {
        pair = loadPair(certificate, key);
        const std::string reason = foreignReason(pair.certificate.get());
        if (!reason.empty() && foreign == ForeignCertificates::refuse) {
            fail("The certificate " + certificate.string() + " " + reason +
                 ". The server serves a certificate it did not make only when it is a leaf for "
                 "localhost, 127.0.0.1 and ::1, unless " +
                 kAllowForeignCertificatesVariable +
                 " is true. Remove both files to have such a pair made.");
        }
        if (!reason.empty()) {
            FOUNDATION_LOG(serverLog(), severity::survived)
                << "Serving a foreign certificate, as the server's settings allow: "
                << certificate.string() << " " << reason;
        }
    }

    auto identity = std::make_shared<TlsIdentity>();
    identity->certificatePem_ = certificateToPem(pair.certificate.get());
    // The deleter is stored here, where OpenSSL's headers are included; TlsIdentity.hpp only
    // forward-declares the type.
    identity->context_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX* ctx = identity->context_.get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        fail("Cannot make a TLS context: " + openSslError());
    }
    // Forward-secret AEAD suites only (TLS 1.3's are that already); no renegotiation.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
        fail("Cannot set the TLS cipher suites: " + openSslError());
    }
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The context takes its own references to certificate and key, so `pair` may be destroyed on
    // return while the identity lives on.
    if (SSL_CTX_use_certificate(ctx, pair.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        fail("The certificate " + certificate.string() + " cannot be used: " + openSslError());
    }
    return identity;
}

}  // namespace connector::http::server
