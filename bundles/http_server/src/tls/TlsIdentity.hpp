#pragma once

// The server's TLS identity: a certificate and its private key, as files.
//
// The certificate is a PEM file; the key is a PKCS#12 file (no password) holding the key and
// the certificate. When the certificate file does not exist, a self-signed leaf certificate
// for localhost, 127.0.0.1 and ::1 is made (CA:FALSE, serverAuth) and both files are written,
// the key file owner-only (0600) from its creation on, under a lock so that processes starting
// together make one pair and all use it. An existing pair is used as it is when it passes the
// checks of tls/CertificateFiles.hpp (who could have planted it) and is a leaf for loopback names
// only: a browser told to trust the file would otherwise trust what it signs, or other hosts.
// A foreign pair (a certificate authority, or other names) is served only when allowed. Key
// material is never logged.

#include <filesystem>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace connector::http::server {

// Whether a pair the server did not make may be a certificate authority or name other hosts.
enum class ForeignCertificates { refuse, allow };

// The environment switch that allows foreign certificates: exactly "true".
inline constexpr const char* kAllowForeignCertificatesVariable =
    "QX_CONNECTOR_ALLOW_FOREIGN_CERTIFICATES";
bool foreignCertificatesAllowedByEnvironment();

class TlsIdentity {
  public:
    // Loads the pair, or creates it when the certificate file is missing. Throws
    // std::runtime_error naming the file and what is wrong with it; nothing is written then.
    static std::shared_ptr<const TlsIdentity> loadOrCreate(
        const std::filesystem::path& certificate, const std::filesystem::path& key,
        ForeignCertificates foreign = ForeignCertificates::refuse);

    // The certificate as PEM text.
    const std::string& certificatePem() const noexcept { return certificatePem_; }
    // An OpenSSL server context with the pair: TLS 1.2 or newer, forward-secret AEAD suites
    // only, no renegotiation, no compression. Shared by the listeners that use the identity.
    ssl_ctx_st* serverContext() const noexcept { return context_.get(); }

  private:
    std::string certificatePem_;
    std::shared_ptr<ssl_ctx_st> context_;
};

// Path text as the connector hands it (UTF-16, possibly with backslashes as separators).
std::filesystem::path nativePath(const std::u16string& text);

}  // namespace connector::http::server
