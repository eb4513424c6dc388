// Certificates and HTTPS: the generated pair, an existing pair, pairs that cannot be used, and
// TLS requests through a real socket on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "CertificateSupport.hpp"
#include "HttpServerImpl.hpp"
#include "TestSupport.hpp"
#include "connector/testing/ErrorText.hpp"
#include "connector/testing/RawConnection.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server::test {
namespace {

namespace fs = std::filesystem;

// The two paths lie in different subfolders that the test itself never creates, so both files can
// only appear if loadOrCreate makes the parent folder of each.
TEST(Certificates, MakesASelfSignedPairWhenTheCertificateIsMissing) {
    const fs::path folder = freshFolder();
    const fs::path certificate = folder / "new" / "cert.pem";
    const fs::path key = folder / "keys" / "key.p12";
    const auto identity = TlsIdentity::loadOrCreate(certificate, key);

    ASSERT_TRUE(fs::exists(certificate));
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(identity->certificatePem(), readAll(certificate));
    // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
    // sticky, so the comparison with 0600 is exact.
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600) << "the key file is the owner's only";
    EXPECT_EQ(subjectAltNames(identity->certificatePem()),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1"}));
    // A PEM key of any kind carries the words PRIVATE KEY in its header line, while PKCS#12 is
    // binary, so finding none of them tells the formats apart.
    const std::string keyBytes = readAll(key);
    EXPECT_EQ(keyBytes.find("PRIVATE KEY"), std::string::npos) << "PKCS#12, not PEM";
    EXPECT_FALSE(fs::exists(key.string() + ".tmp"));
}

TEST(Certificates, UsesAnExistingPairAsItIs) {
    const fs::path folder = freshFolder();
    const fs::path certificate = folder / "cert.pem";
    const fs::path key = folder / "key.p12";
    const auto first = TlsIdentity::loadOrCreate(certificate, key);
    const std::string keyBytes = readAll(key);
    const auto second = TlsIdentity::loadOrCreate(certificate, key);
    // A second generation would draw a new key and so give another certificate. Comparing the key
    // file byte for byte also catches a rewrite that keeps the same key.
    EXPECT_EQ(second->certificatePem(), first->certificatePem());
    EXPECT_EQ(readAll(key), keyBytes);
}

// Two valid pairs are made first, then damaged variants. In most rows just one side is bad, so the
// message can be checked for blaming the right file.
TEST(Certificates, RefusesPairsThatCannotBeUsedAndChangesNothing) {
    const fs::path folder = freshFolder();
    const fs::path goodCertificate = folder / "good.pem";
    const fs::path goodKey = folder / "good.p12";
    TlsIdentity::loadOrCreate(goodCertificate, goodKey);
    const fs::path otherCertificate = folder / "other.pem";
    const fs::path otherKey = folder / "other.p12";
    TlsIdentity::loadOrCreate(otherCertificate, otherKey);

    const fs::path junkCertificate = folder / "junk.pem";
    writeAll(junkCertificate, "not a certificate");
    const fs::path junkKey = folder / "junk.p12";
    writeAll(junkKey, "not a key file");
    const fs::path truncatedKey = folder / "truncated.p12";
    // The outer DER header still announces the full length, so a file of 100 bytes ends before the
    // structure does and cannot be decoded.
    writeAll(truncatedKey, readAll(goodKey).substr(0, 100));
    const fs::path lockedKey = folder / "locked.p12";
    {
        // The same key, behind a password the server does not know.
        const std::string bytes = readAll(goodKey);
        // The memory BIO reads straight from `bytes` without copying it, so the string must live
        // until decoding is done. The decoded PKCS12 owns its data, which is why the BIO can be
        // freed at once.
        BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
        BIO_free(in);
        EVP_PKEY* pkey = nullptr;
        X509* cert = nullptr;
        ASSERT_EQ(PKCS12_parse(p12, "", &pkey, &cert, nullptr), 1);
        // The zeros leave the choice of algorithms and iteration counts to OpenSSL. Key and
        // certificate are those of the good pair, so the password alone separates this file from
        // one that loads.
        PKCS12* locked = PKCS12_create("secret", "x", pkey, cert, nullptr, 0, 0, 0, 0, 0);
        BIO* out = BIO_new_file(lockedKey.c_str(), "wb");
        i2d_PKCS12_bio(out, locked);
        // Freeing the file BIO flushes and closes it, so locked.p12 is complete before a row reads
        // it.
        BIO_free(out);
        PKCS12_free(locked);
        PKCS12_free(p12);
        EVP_PKEY_free(pkey);
        X509_free(cert);
    }

    struct Row {
        const char* label;
        fs::path certificate;
        fs::path key;
        // Text the refusal must contain: the path of the file at fault, or the words "private key"
        // where there is no path to quote.
        std::string named;
    };
    // An existing certificate without its key is refused, not completed with a new key. In the
    // last row junk.pem is a regular file, so no folder of that name can be made and the
    // certificate has nowhere to go.
    const std::vector<Row> rows = {
        {"certificate not PEM", junkCertificate, goodKey, junkCertificate.string()},
        {"key not PKCS#12", goodCertificate, junkKey, junkKey.string()},
        {"key cut short", goodCertificate, truncatedKey, truncatedKey.string()},
        {"key behind a password", goodCertificate, lockedKey, lockedKey.string()},
        {"key missing", goodCertificate, folder / "absent.p12", "absent.p12"},
        {"key of another certificate", goodCertificate, otherKey, otherKey.string()},
        {"no key location", goodCertificate, fs::path(), "private key"},
        {"a folder that cannot be made", junkCertificate / "cert.pem", folder / "made.p12",
         (junkCertificate / "cert.pem").string()},
    };
    // Owner-only, as a key must be, so that each row is refused for what it names.
    for (const auto& made : {junkKey, truncatedKey, lockedKey}) {
        fs::permissions(made, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    const std::string goodBytes = readAll(goodKey);
    for (const auto& row : rows) {
        // Read anew for each row, since several rows share good.pem: a change made by one row is
        // charged to that row and not to a later one.
        const std::string before = readAll(row.certificate);
        const std::string text = connector::testing::errorOf(
            [&] { TlsIdentity::loadOrCreate(row.certificate, row.key); });
        EXPECT_NE(text.find(row.named), std::string::npos) << row.label << ": " << text;
        EXPECT_EQ(readAll(row.certificate), before) << row.label;
    }
    // The good key serves the first row, and the last two paths belong to rows where a key might
    // have been created. Checked after the loop, they show that no row left a trace.
    EXPECT_EQ(readAll(goodKey), goodBytes);
    EXPECT_FALSE(fs::exists(folder / "absent.p12"));
    EXPECT_FALSE(fs::exists(folder / "made.p12")) << "no key without its certificate";
}

TEST(Certificates, ConnectorPathsUseBackslashesAsSeparators) {
    // In the source `\\` is one backslash. On POSIX it is an ordinary character in a file name, so
    // without the translation this would be a single file `x\testCert.pem` in /tmp instead of
    // testCert.pem in the folder x.
    EXPECT_EQ(nativePath(u"/tmp/x\\testCert.pem"), fs::path("/tmp/x/testCert.pem"));
    EXPECT_EQ(nativePath(u"rel/dir\\k.p12"), fs::path("rel/dir/k.p12"));
}

// GoogleTest builds a new fixture for each test, so folder, filters and server are not shared
// between tests. The usual order is createProfile, startProfile, then trustingClient, because the
// client loads cert.pem, which has to exist by then.
class Https : public ::testing::Test {
  protected:
    void SetUp() override { folder = freshFolder(); }

    // No port is set here, so the tests take it from the endpoint that startProfile reports.
    ConnectionProfile profile(const std::string& name) {
        ConnectionProfile p;
        p.name = name;
        p.scheme = Scheme::https;
        p.filterChain = Address("answer", "answer", "answer");
        p.certificateLocation = fl_path(folder / "cert.pem");
        p.pkeyLocation = fl_path(folder / "key.p12");
        return p;
    }
    // Widens each byte to one UTF-16 unit, which is correct for ASCII paths only; a multi-byte
    // UTF-8 character would come out as several wrong units.
    static std::u16string fl_path(const fs::path& path) {
        const std::string text = path.string();
        return std::u16string(text.begin(), text.end());
    }
    // A client that trusts exactly the generated certificate and checks the host name.
    Poco::Net::Context::Ptr trustingClient() {
        // The generated certificate is given as the CA file, which works because a self-signed
        // certificate is its own issuer. The final `false` keeps the system's default CAs out, so
        // no other root can make the check pass.
        return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                      (folder / "cert.pem").string(),
                                      Poco::Net::Context::VERIFY_STRICT, 9, false);
    }
    // The address used here is among the certificate's alternative names, as the host check needs.
    // Connection and handshake happen inside sendRequest, so a refused handshake leaves this
    // method as a Poco exception, which the protocol test relies on.
    Reply secureGet(std::uint16_t port, Poco::Net::Context::Ptr context) {
        Poco::Net::HTTPSClientSession session("127.0.0.1", port, std::move(context));
        session.setTimeout(Poco::Timespan(30, 0));
        Poco::Net::HTTPRequest request("GET", "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Reply reply;
        Poco::StreamCopier::copyToString(session.receiveResponse(reply.response), reply.body);
        reply.status = reply.response.getStatus();
        return reply;
    }

    fs::path folder;
    // Must stay declared before `server`, whose initializer uses it: members are initialized in
    // order of declaration. The answer tells "secure" from "plain", so a body of "secure" shows
    // that the request was marked as having come over TLS.
    std::shared_ptr<MapFilterSource> filters =
        answeringLinks([](HttpRequest& request, HttpResponse& response) {
            response.body = request.secure ? "secure" : "plain";
        });
    HttpServerImpl server{filters};
};

TEST_F(Https, ServesWithTheGeneratedCertificateAndReportsIt) {
    server.createProfile(profile("secure"));
    const auto started = server.startProfile("secure");
    // Stops the test here if the list is empty, because front() on an empty vector is undefined.
    ASSERT_EQ(started.endpoints.size(), 1u);
    const ProfileEndpoint& reported = started.endpoints.front();
    EXPECT_EQ(reported.scheme, Scheme::https);
    EXPECT_EQ(reported.state, kEndpointRunning);
    EXPECT_EQ(reported.url, "https://127.0.0.1:" + std::to_string(reported.port) + "/");
    // The reported PEM equals the file that trustingClient trusts, so the request below succeeds
    // only if the server presents that certificate.
    EXPECT_EQ(reported.certificate, readAll(folder / "cert.pem"));

    const Reply reply = secureGet(reported.port, trustingClient());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "secure");
}

TEST_F(Https, RefusesOldProtocolsAndWeakSuites) {
    server.createProfile(profile("modern"));
    const std::uint16_t port = server.startProfile("modern").endpoints.front().port;
    struct Row {
        const char* label;
        int version;
        const char* ciphers;
        bool accepted;
    };
    // SECLEVEL=0 lifts the client's own restrictions, so a refusal comes from the server. The two
    // ECDHE-ECDSA rows differ in CBC against GCM, which pins the refusal on the cipher mode. The
    // list does not govern TLS 1.3 suites, which OpenSSL configures separately.
    const std::vector<Row> rows = {
        {"TLS 1.0", TLS1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.2, CBC without forward secrecy", TLS1_2_VERSION, "AES128-SHA:@SECLEVEL=0", false},
        {"TLS 1.2, CBC with ECDHE", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false},
        {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
    };
    for (const auto& row : rows) {
        // A new context for each row, because the version bounds and ciphers set below would
        // otherwise carry over to the next one.
        Poco::Net::Context::Ptr client = trustingClient();
        SSL_CTX_set_min_proto_version(client->sslContext(), row.version);
        SSL_CTX_set_max_proto_version(client->sslContext(), row.version);
        // The call yields 1 only if the string selects at least one suite. Without this check, a
        // name OpenSSL does not know could pass for a refusal by the server.
        ASSERT_EQ(SSL_CTX_set_cipher_list(client->sslContext(), row.ciphers), 1) << row.label;
        if (row.accepted) {
            EXPECT_EQ(secureGet(port, client).status, 200) << row.label;
        } else {
            // Any Poco exception counts here; the reason for the refusal is pinned down in
            // OldProtocolVersionsAreRefusedForTheirVersion.
            EXPECT_THROW(secureGet(port, client), Poco::Exception) << row.label;
        }
    }
}

// What a handshake of a bare OpenSSL client offering exactly one protocol version came to.
struct Handshake {
    bool established = false;
    int version = 0;           // negotiated, when established
    int alert = -1;            // the description of an alert the server sent, -1 for none
    unsigned long reason = 0;  // the client's error reason
};

// Keeps the description of an alert read during the handshake.
void noteServerAlert(const SSL* ssl, int where, int value) {
    auto* alert = static_cast<int*>(SSL_get_app_data(ssl));
    if ((where & SSL_CB_READ_ALERT) != 0 && alert != nullptr) {
        *alert = value & 0xff;
    }
}

// Talks to the endpoint over a socket only, so that it holds whatever the server is built on.
Handshake handshakeOffering(std::uint16_t port, int version) {
    Handshake result;
    // A plain OpenSSL client goes on with an untrusted certificate unless verification is switched
    // on, so the self-signed one cannot be what fails the handshake.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The client's own security level would forbid it to offer the old versions at all.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_info_callback(ctx, noteServerAlert);
    testing::RawConnection socket(port);
    // Without a connection the result keeps its defaults, and the missing alert then fails a row
    // that expects a refusal, so an unreachable server does not pass for a strict one.
    if (socket.connected()) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_app_data(ssl, &result.alert);
        SSL_set_fd(ssl, socket.fd());
        // OpenSSL's error queue belongs to the thread and outlives calls, so it is emptied first;
        // otherwise the reason read below could stem from earlier work.
        ERR_clear_error();
        result.established = SSL_connect(ssl) == 1;
        if (result.established) {
            result.version = SSL_version(ssl);
            SSL_set_app_data(ssl, nullptr);  // the close that follows is no refusal
            SSL_shutdown(ssl);
        } else {
            result.reason = ERR_GET_REASON(ERR_peek_error());
        }
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and the socket
        // is closed separately below.
        SSL_free(ssl);
    }
    ERR_clear_error();
    socket.close();
    SSL_CTX_free(ctx);
    return result;
}

TEST_F(Https, OldProtocolVersionsAreRefusedForTheirVersion) {
    // Refused for the version itself, not merely for finding no suite in common: the alert
    // tells which of the two defences held.
    server.createProfile(profile("versions"));
    const std::uint16_t port = server.startProfile("versions").endpoints.front().port;
    struct Row {
        const char* label;
        int version;
        bool accepted;
    };
    const Row rows[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& row : rows) {
        const Handshake handshake = handshakeOffering(port, row.version);
        EXPECT_EQ(handshake.established, row.accepted) << row.label;
        if (row.accepted) {
            EXPECT_EQ(handshake.version, row.version) << row.label;
            EXPECT_EQ(handshake.alert, -1) << row.label;
        } else {
            // A server that merely found no common suite would send handshake_failure, 40, rather
            // than protocol_version, 70.
            EXPECT_EQ(handshake.alert, TLS1_AD_PROTOCOL_VERSION)
                << row.label << ": "
                << (handshake.alert < 0 ? "no alert" : SSL_alert_desc_string_long(handshake.alert));
            // OpenSSL reports a received alert as reason 1000 plus its description, here 1070, so
            // this confirms the alert by a second route. ERR_PACK puts the library number back,
            // which the text lookup needs.
            EXPECT_EQ(handshake.reason,
                      static_cast<unsigned long>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION))
                << row.label << ": "
                << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, handshake.reason));
        }
    }
}

TEST_F(Https, StoppingEndsOpenConnectionsAtOnce) {
    // With an hour's time-out, a stop that waited for its connections would not end within
    // the test's own time limit.
    server.setRequestTimeoutMs(3600 * 1000);
    server.createProfile(profile("held"));
    const std::uint16_t port = server.startProfile("held").endpoints.front().port;

    Poco::Net::StreamSocket silent;  // connected, never shakes hands
    silent.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    Poco::Net::HTTPSClientSession kept("127.0.0.1", port, trustingClient());
    kept.setKeepAlive(true);
    Poco::Net::HTTPRequest first("GET", "/", Poco::Net::HTTPMessage::HTTP_1_1);
    first.setKeepAlive(true);
    kept.sendRequest(first);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(kept.receiveResponse(response), body);
    // Proves that this connection had completed its handshake and is now idle between requests,
    // the second state a stop has to end beside the silent one.
    ASSERT_EQ(body, "secure");

    server.destroyProfile("held");
    char byte = 0;
    // A closed connection becomes readable. One minute is far below the one-hour time-out, so
    // waiting for that time-out fails here.
    ASSERT_TRUE(silent.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ));
    int received = -1;
    try {
        received = silent.receiveBytes(&byte, 1);
    } catch (const Poco::Exception&) {
        received = 0;  // reset
    }
    EXPECT_EQ(received, 0) << "the silent connection was closed";
    Poco::Net::HTTPRequest second("GET", "/", Poco::Net::HTTPMessage::HTTP_1_1);
    // Whether the write or the read notices the close first depends on timing, so both stand in
    // one block.
    EXPECT_THROW(
        {
            kept.sendRequest(second);
            kept.receiveResponse(response);
        },
        Poco::Exception)
        << "the kept-alive connection was closed";
}

TEST_F(Https, APairThatDoesNotLoadFailsTheProfile) {
    writeAll(folder / "cert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n");
    writeAll(folder / "key.p12", "broken");
    // Creating the profile succeeds with the broken files in place; the failure comes from
    // startProfile and leaves the profile known but without endpoints.
    server.createProfile(profile("corrupt"));
    const std::string text = connector::testing::errorOf([&] { server.startProfile("corrupt"); });
    EXPECT_NE(text.find((folder / "cert.pem").string()), std::string::npos) << text;
    EXPECT_TRUE(server.getProfile("corrupt").endpoints.empty());
    EXPECT_EQ(readAll(folder / "key.p12"), "broken");
}

}  // namespace
}  // namespace connector::http::server::test
