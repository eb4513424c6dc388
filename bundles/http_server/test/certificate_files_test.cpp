// Certificate pairs that someone else could have planted, pairs the user brings that are no
// loopback leaf, and the generated pair's own properties.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CertificateSupport.hpp"
#include "HttpServerImpl.hpp"
#include "TestSupport.hpp"
#include "connector/testing/EnvGuard.hpp"
#include "connector/testing/ErrorText.hpp"
#include "connector/testing/LogCapture.hpp"
#include "tls/TlsIdentity.hpp"

namespace connector::http::server::test {
namespace {

// A user id of nobody on this machine, given to files when the tests run as root.
constexpr uid_t otherUid = 4242;

// The owner as the refusal is expected to write it: "root (uid 0)" for a known user, "uid 4242"
// for one without a passwd entry, where getpwuid returns null.
std::string nameOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")"
                            : "uid " + std::to_string(uid);
}

// Four octal digits, the first for the setuid, setgid and sticky bits: 0600 gives "0600" and a
// sticky 01777 gives "1777". The file type bits are masked off. When stat fails, the zeroed struct
// yields "0000".
std::string modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// The content of a file, or nothing when there is none.
std::optional<std::string> contentOf(const fs::path& path) {
    // Nothing and an empty file are told apart, so comparing before and after also notices a file
    // that was created or removed.
    return fs::exists(path) ? std::optional<std::string>(readAll(path)) : std::nullopt;
}

// The caller owns the result and must release it with X509_free; it is null when the text holds no
// readable certificate. The BIO only reads from `pem` and is gone before the function returns.
X509* parsed(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

// --- pairs that another user could have planted, or that others may read --------------------

enum class Target { folder, keyFolder, certificate, key };

struct PlantedRow {
    const char* label;
    Target target;
    mode_t mode;      // given to the target
    bool otherOwner;  // the target is given to another user (root only)
    bool pairMade;    // a pair is there before the fault; else the server is to make one
    // Every one of these phrases must be in the refusal; together they give the reason and, in
    // most rows, the remedy.
    std::vector<const char*> fix;
};

// Without this, GoogleTest would print a parameter of this type as raw bytes in its messages.
std::ostream& operator<<(std::ostream& out, const PlantedRow& row) {
    return out << row.label;
}

class PlantedPair : public ::testing::TestWithParam<PlantedRow> {};

// Folders start out right, a pair is made if the row wants one, and only then is the one fault
// applied to the target. Whatever loadOrCreate refuses afterwards is thus due to that fault. The
// message is checked against the target's real path, owner and mode.
TEST_P(PlantedPair, IsRefusedNamingTheFileItsOwnerModeAndFixAndChangesNothing) {
    const PlantedRow& row = GetParam();
    if (row.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user takes root";
    }
    const fs::path folder = freshFolder();
    const fs::path pairFolder = folder / "pair";
    // The key gets a folder of its own only when that folder is the target, which leaves the
    // certificate's folder without fault. In the other rows both names are the same folder, and
    // the second mkdir finds it already there.
    const fs::path keyFolder = row.target == Target::keyFolder ? folder / "keys" : pairFolder;
    const fs::path certificate = pairFolder / "cert.pem";
    const fs::path key = keyFolder / "key.p12";
    ASSERT_EQ(::mkdir(pairFolder.c_str(), 0700), 0);
    ::mkdir(keyFolder.c_str(), 0700);
    if (row.pairMade) {
        TlsIdentity::loadOrCreate(certificate, key);
    }
    const fs::path target = row.target == Target::folder      ? pairFolder
                            : row.target == Target::keyFolder ? keyFolder
                            : row.target == Target::key       ? key
                                                              : certificate;
    // The mode is set by chmod because mkdir and open are subject to the umask: under 022, a
    // folder asked for with 0770 would come out as 0750 and lose the very bit under test.
    ASSERT_EQ(::chmod(target.c_str(), row.mode), 0);
    if (row.otherOwner) {
        ASSERT_EQ(::chown(target.c_str(), otherUid, otherUid), 0);
    }
    // Taken after the fault is in place and right before the call. In rows without a pair both are
    // empty, so the comparison at the end also shows that a refused call made no files.
    const auto certificateBefore = contentOf(certificate);
    const auto keyBefore = contentOf(key);

    const std::string text =
        connector::testing::errorOf([&] { TlsIdentity::loadOrCreate(certificate, key); });
    ASSERT_FALSE(text.empty()) << "served";
    // The quotes matter, as the folder's path is also the start of the paths of the files in it.
    // Only with the closing quote does a match mean that the folder itself was named.
    EXPECT_NE(text.find("'" + target.string() + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("owner " + nameOf(row.otherOwner ? otherUid : ::geteuid())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mode " + modeOf(target)), std::string::npos) << text;
    for (const char* fix : row.fix) {
        EXPECT_NE(text.find(fix), std::string::npos) << text;
    }
    EXPECT_EQ(contentOf(certificate), certificateBefore);
    EXPECT_EQ(contentOf(key), keyBefore);
}

// Each row departs from an accepted state in one respect. The key modes add a single bit to 0600
// (040, 004 or 020), the certificate's 0646 adds write for others to 0644, and the folder of
// another user at 0755 or 0700 is writable by nobody else, which leaves ownership as its only
// fault.
const PlantedRow plantedRows[] = {
    {"certificate folder writable by its group",
     Target::folder,
     0770,
     false,
     true,
     {"writable by group or others", "chmod go-w"}},
    {"certificate folder writable by others",
     Target::folder,
     0707,
     false,
     true,
     {"writable by group or others", "chmod go-w"}},
    {"shared sticky folder before the pair is made",
     Target::folder,
     01777,
     false,
     false,
     {"sticky bit", "mode 0700"}},
    {"certificate folder of another user",
     Target::folder,
     0700,
     true,
     true,
     {"belongs to another user", "mode 0700"}},
    {"key folder writable by others",
     Target::keyFolder,
     0777,
     false,
     true,
     {"private key folder", "chmod go-w"}},
    {"key folder of another user before the pair is made",
     Target::keyFolder,
     0755,
     true,
     false,
     {"private key folder", "belongs to another user"}},
    {"key readable by its group", Target::key, 0640, false, true, {"too open", "chmod 600"}},
    {"key readable by others", Target::key, 0604, false, true, {"too open", "chmod 600"}},
    {"key writable by its group", Target::key, 0620, false, true, {"too open", "chmod 600"}},
    {"certificate writable by others",
     Target::certificate,
     0646,
     false,
     true,
     {"could replace it", "chmod go-w"}},
    {"certificate of another user",
     Target::certificate,
     0644,
     true,
     true,
     {"could have planted it", "chown"}},
    {"key of another user", Target::key, 0600, true, true, {"could have planted it", "chown"}},
};

INSTANTIATE_TEST_SUITE_P(Certificates, PlantedPair, ::testing::ValuesIn(plantedRows),
                         [](const ::testing::TestParamInfo<PlantedRow>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "key readable by its group" becomes
                             // key_readable_by_its_group. Labels must stay distinct after this,
                             // since duplicate names are rejected.
                             std::string name = info.param.label;
                             for (auto& c : name) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // may hold, hence the cast.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(Certificates, APairInAnOwnerOnlyFolderOfTheServersUserLoads) {
    // The counterpart of every row above: the same steps without the fault.
    const fs::path folder = freshFolder();
    TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
    EXPECT_EQ(modeOf(folder / "key.p12"), "0600");
    // The first call made the pair; this one finds it on disk, so it takes the path on which files
    // are checked and loaded.
    EXPECT_NO_THROW(TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12"));
}

TEST(Certificates, FoldersTheServerMakesAreOwnerOnly) {
    const fs::path folder = freshFolder();
    {
        // A umask that would leave them open to all, for this process only while it lasts.
        struct Umask {
            // The initializer clears the umask and keeps the old one, which the destructor puts
            // back when the block ends. With no umask to remove bits, the modes checked below can
            // only come from what the server asks for.
            mode_t before = ::umask(0);
            ~Umask() { ::umask(before); }
        } open;
        EXPECT_NO_THROW(
            TlsIdentity::loadOrCreate(folder / "a" / "b" / "cert.pem", folder / "k" / "key.p12"));
    }
    // "a" is only a step on the way to "a/b", yet it is checked as well: a parent folder open to
    // others would let them swap the folder below it.
    for (const char* made : {"a", "a/b", "k"}) {
        EXPECT_EQ(modeOf(folder / made), "0700") << made;
    }
    EXPECT_EQ(modeOf(folder / "a" / "b" / "cert.pem"), "0644");
    EXPECT_EQ(modeOf(folder / "k" / "key.p12"), "0600");
}

// --- the generated pair is a leaf for loopback names only -----------------------------------

TEST(Certificates, TheGeneratedCertificateIsALeafForLoopbackNamesOnly) {
    const fs::path folder = freshFolder();
    const auto identity = TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
    // Owned by this test and freed at its end.
    X509* certificate = parsed(identity->certificatePem());
    ASSERT_NE(certificate, nullptr);

    int critical = -1;
    // Returns a decoded copy that must be freed, and sets `critical` to 1 or 0; a missing
    // extension gives null and -1.
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr) << "basicConstraints present";
    EXPECT_EQ(constraints->ca, 0) << "CA:FALSE";
    EXPECT_EQ(critical, 1) << "basicConstraints critical";
    BASIC_CONSTRAINTS_free(constraints);
    // Zero means no kind of CA at all. OpenSSL also returns other values for certificates it would
    // take as a CA without CA:TRUE, such as a self-signed one of version 1.
    EXPECT_EQ(X509_check_ca(certificate), 0) << "signs no certificates";

    const std::uint32_t usage = X509_get_key_usage(certificate);
    EXPECT_NE(usage & KU_DIGITAL_SIGNATURE, 0u);
    // For a certificate without the extension X509_get_key_usage returns all bits set, so this
    // line also fails when keyUsage is missing.
    EXPECT_EQ(usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN), 0u);
    // Compared as a whole, so any use besides server authentication fails, and so does a missing
    // extension, which again reads as all bits set.
    EXPECT_EQ(X509_get_extended_key_usage(certificate), std::uint32_t{XKU_SSL_SERVER});
    // The full list in its order, so an added name fails too. The last entry is ::1 written out in
    // full.
    EXPECT_EQ(subjectAltNames(identity->certificatePem()),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1"}));
    // Zeroed at first, so a missing common name leaves an empty string and the comparison fails in
    // a readable way.
    char common[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                              sizeof common);
    EXPECT_STREQ(common, "localhost");
    X509_free(certificate);
}

// --- pairs the user brings ------------------------------------------------------------------

struct BroughtRow {
    const char* label;
    UserCertificate certificate;
    const char* refusal;  // what the refusal names; nullptr when the pair passes
};

// Each pair is loaded twice. By default it must be refused with the certificate's path, the reason
// and the variable that allows it; with ForeignCertificates::allow the same files must load, with
// the reason moved into one warning. A proper loopback leaf passes both times without a warning.
TEST(Certificates, ABroughtPairThatIsNoLoopbackLeafIsRefusedUnlessAllowed) {
    const std::vector<BroughtRow> rows = {
        {"a certificate authority for localhost",
         {3,
          "localhost",
          {{NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
           {NID_subject_alt_name, "DNS:localhost"}}},
         "certificate authority"},
        {"a signer without basicConstraints",
         {3,
          "localhost",
          {{NID_key_usage, "critical,digitalSignature,keyCertSign"},
           {NID_subject_alt_name, "DNS:localhost"}}},
         "keyCertSign"},
        {"version 1, without extensions", {1, "localhost", {}}, "version 1"},
        {"a wildcard for other hosts",
         {3,
          "localhost",
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_subject_alt_name, "DNS:localhost,DNS:*.example.com"}}},
         "'*.example.com'"},
        {"loopback and a LAN address",
         {3,
          "localhost",
          {{NID_basic_constraints, "CA:FALSE"},
           {NID_subject_alt_name, "DNS:localhost,IP:192.168.1.10"}}},
         "192.168.1.10"},
        {"another host as common name, without subjectAltName",
         {3, "www.example.com", {{NID_basic_constraints, "CA:FALSE"}}},
         "'www.example.com'"},
        {"a loopback leaf of the user's own",
         {3,
          "LOCALHOST",
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature"},
           {NID_subject_alt_name, "DNS:Localhost.,IP:127.0.0.2,IP:::1"}}},
         nullptr},
    };
    const fs::path folder = freshFolder();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path certificate = folder / "cert.pem";
        const fs::path key = folder / "key.p12";
        writeUserPair(certificate, key, row.certificate);
        const std::string text =
            connector::testing::errorOf([&] { TlsIdentity::loadOrCreate(certificate, key); });
        if (row.refusal == nullptr) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(certificate.string()), std::string::npos) << text;
            EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
            EXPECT_NE(text.find(kAllowForeignCertificatesVariable), std::string::npos) << text;
        }
        // Created after the refused load, so it catches only what the allowed one logs.
        const connector::testing::LogCapture logs;
        std::shared_ptr<const TlsIdentity> allowed;
        // Kept outside the assertion so that the result can be examined below; it stays null if
        // the call throws.
        EXPECT_NO_THROW(
            allowed = TlsIdentity::loadOrCreate(certificate, key, ForeignCertificates::allow));
        if (allowed) {
            // Allowing a pair means serving the user's own certificate as it is, not making
            // another in its place.
            EXPECT_EQ(allowed->certificatePem(), readAll(certificate));
        }
        const auto warnings = logs.messages("connector::http", 256);
        // One warning for each pair that would have been refused, none for the proper leaf; the
        // loop below then finds the same reason in it as in the refusal.
        EXPECT_EQ(warnings.size(), row.refusal == nullptr ? 0u : 1u);
        for (const auto& warning : warnings) {
            EXPECT_NE(warning.find(row.refusal), std::string::npos) << warning;
        }
    }
}

TEST(Certificates, TheEnvironmentAllowsForeignCertificatesOnlyWithExactlyTrue) {
    struct Row {
        const char* label;
        std::optional<std::string> value;
        bool allowed;
    };
    // Near misses around the one accepted value: other capitals, 1, and a trailing blank all leave
    // foreign certificates refused, as do an unset and an empty variable.
    const Row rows[] = {
        {"unset", std::nullopt, false}, {"empty", "", false}, {"true", "true", true},
        {"TRUE", "TRUE", false},        {"1", "1", false},    {"true with a blank", "true ", false},
    };
    for (const auto& row : rows) {
        // Lives for one turn of the loop, so no row sees the value of another; nullopt takes the
        // variable away.
        const connector::testing::EnvGuard guard(kAllowForeignCertificatesVariable, row.value);
        EXPECT_EQ(foreignCertificatesAllowedByEnvironment(), row.allowed) << row.label;
        // Built while the guard is in place, since a new server is to take its setting from the
        // environment.
        HttpServerImpl server;
        EXPECT_EQ(server.settings().allowForeignCertificates, row.allowed) << row.label;
    }
}

TEST(Certificates, AProfileServesAForeignPairOnlyWhenTheServerAllowsIt) {
    const fs::path folder = freshFolder();
    writeUserPair(folder / "cert.pem", folder / "key.p12",
                  {3,
                   "localhost",
                   {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_subject_alt_name, "DNS:localhost,DNS:*.example.com"}}});
    const auto filters = answeringLinks();
    ConnectionProfile profile;
    profile.name = "brought";
    profile.scheme = Scheme::https;
    profile.filterChain = Address("answer", "answer", "answer");
    const std::string cert = (folder / "cert.pem").string();
    const std::string key = (folder / "key.p12").string();
    // Copied byte for byte into UTF-16 units, which fits paths in ASCII.
    profile.certificateLocation = std::u16string(cert.begin(), cert.end());
    profile.pkeyLocation = std::u16string(key.begin(), key.end());

    const connector::testing::LogCapture logs;  // the warning of the allowed start
    HttpServerImpl server{filters};
    server.createProfile(profile);
    // createProfile accepts the profile without complaint; the certificate is judged only when the
    // profile starts. The profile therefore still exists after the refusal, just without
    // endpoints.
    const std::string text = connector::testing::errorOf([&] { server.startProfile("brought"); });
    EXPECT_NE(text.find("certificate authority"), std::string::npos) << text;
    EXPECT_TRUE(server.getProfile("brought").endpoints.empty());

    // The current settings are read, changed in one field and written back, so the others keep
    // their values.
    ServerSettings settings = server.settings();
    settings.allowForeignCertificates = true;
    server.setSettings(settings);
    // The same profile is started again without being created anew, which shows that the changed
    // setting applies from the next start on.
    const auto started = server.startProfile("brought");
    ASSERT_EQ(started.endpoints.size(), 1u);
    // The endpoint reports the certificate it serves, here the brought one exactly as it is in the
    // file.
    EXPECT_EQ(started.endpoints.front().certificate, readAll(folder / "cert.pem"));
}

}  // namespace
}  // namespace connector::http::server::test
