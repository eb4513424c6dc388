/*
 * Makes certificate and key files for tests and reads the names back out of a certificate.
 * freshFolder() gives a place for the files, writeUserPair() signs a certificate with its own new
 * key and stores both, and subjectAltNames() turns PEM text, such as readAll() returns, into
 * printable names. The folders outlive the single test: a static list in freshFolder() deletes
 * them when the process ends.
 */
#pragma once

// Helpers of the certificate tests: files, test folders, the names a certificate holds, and
// pairs made the way a user would bring them.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

namespace connector::http::server::test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeAll(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder of the running test's own, empty at the start and owner-only whatever the umask, as
// the server refuses a certificate folder that others may write to.
inline fs::path freshFolder() {
    // There is a current test only while one runs, so this must be called from within a test.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path folder =
        fs::path(::testing::TempDir()) / ("http_tls_" + std::to_string(::getpid()) + "_" +
                                          info->test_suite_name() + "_" + info->name());
    // The name is fixed for a test in one process, so a second call in the same test empties the
    // folder the first one gave.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // Removed when the test process ends: each holds a key.
    struct Made {
        std::vector<fs::path> folders;
        ~Made() {
            for (const auto& made : folders) {
                // The overload with an error code does not throw on a failed removal; an exception
                // leaving the destructor would end the process.
                std::error_code ignored;
                fs::remove_all(made, ignored);
            }
        }
    };
    static Made made;
    made.folders.push_back(folder);
    return folder;
}

// Gives entries such as "DNS:localhost" in the certificate's order and skips other kinds of name.
// Text that holds no PEM certificate gives an empty list.
inline std::vector<std::string> subjectAltNames(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::vector<std::string> names;
    if (!certificate) {
        return names;
    }
    // Null when the certificate has no such extension; the loop condition tests for it, and
    // GENERAL_NAMES_free accepts null.
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                     ASN1_STRING_get0_data(name->d.dNSName)),
                                                 ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            const int length = ASN1_STRING_length(name->d.iPAddress);
            std::string text;
            for (int b = 0; length == 4 && b < 4; ++b) {
                text += (b ? "." : "") + std::to_string(bytes[b]);
            }
            // 16 bytes make eight hex groups without the "::" short form, so the loopback address
            // reads "0:0:0:0:0:0:0:1".
            for (int b = 0; length == 16 && b < 16; b += 2) {
                std::ostringstream group;
                group << std::hex << ((bytes[b] << 8) | bytes[b + 1]);
                text += (b ? ":" : "") + group.str();
            }
            names.push_back("IP:" + text);
        }
    }
    GENERAL_NAMES_free(general);
    X509_free(certificate);
    return names;
}

// A certificate as a user might make it: `extensions` as openssl's configuration writes them,
// e.g. {NID_basic_constraints, "critical,CA:TRUE"}; version 1 takes none.
struct UserCertificate {
    int version = 3;
    std::string commonName = "localhost";
    std::vector<std::pair<int, std::string>> extensions;
};

// Writes the certificate (PEM, 0644) and its key (PKCS#12 without password, 0600).
inline void writeUserPair(const fs::path& certificatePath, const fs::path& keyPath,
                          const UserCertificate& wanted) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // A failed ASSERT returns from this function only; the calling test runs on unless it checks
    // for a fatal failure.
    ASSERT_NE(key, nullptr);
    X509* certificate = X509_new();
    // X.509 stores the version counted from zero, so version 3 is written as 2.
    X509_set_version(certificate, wanted.version - 1);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4242);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    // Set before the extensions, as one that hashes the subject's key reads it from the
    // certificate.
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()),
                               -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate: it is
    // self-signed.
    X509_set_issuer_name(certificate, name);
    for (const auto& [nid, value] : wanted.extensions) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate stands as both issuer and subject, so extensions that refer to either
        // can be built.
        X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        ASSERT_NE(extension, nullptr) << value;
        X509_add_ext(certificate, extension, -1);
        // X509_add_ext stores a copy, so this one still has to be freed.
        X509_EXTENSION_free(extension);
    }
    // The signature covers the names, dates, key and extensions, so it must come after all of them
    // are set.
    ASSERT_NE(X509_sign(certificate, key, EVP_sha256()), 0);
    BIO* pem = BIO_new_file(certificatePath.c_str(), "wb");
    PEM_write_bio_X509(pem, certificate);
    BIO_free(pem);
    // The key file holds the certificate as well as the key.
    PKCS12* p12 = PKCS12_create("", "mine", key, certificate, nullptr, 0, 0, 0, 0, 0);
    BIO* der = BIO_new_file(keyPath.c_str(), "wb");
    i2d_PKCS12_bio(der, p12);
    BIO_free(der);
    PKCS12_free(p12);
    X509_free(certificate);
    EVP_PKEY_free(key);
    ::chmod(certificatePath.c_str(), 0644);
    ::chmod(keyPath.c_str(), 0600);
}

}  // namespace connector::http::server::test
