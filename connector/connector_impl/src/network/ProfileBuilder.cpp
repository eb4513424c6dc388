#include "network/ProfileBuilder.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "fl/filesystem/path.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"

namespace connector::detail {

namespace {

// `directory`, exactly one separator and `name`: the directory is taken as it is, so a
// trailing separator stays and an empty directory still gets its separator.
std::u16string inDirectory(const std::u16string& directory, const char16_t* name) {
    return directory + fl::filesystem::native_separator + name;
}

// The key file next to the certificate; a bare file name lies in the current directory, so
// its key does too (not at the file-system root).
std::u16string keyNextTo(const std::u16string& certificate) {
    const std::u16string directory =
        fl::filesystem::parent_path(fl::filesystem::detail::make_native_form(certificate));
    return directory.empty() ? std::u16string(u"nimbexPkey.p12")
                             : inDirectory(directory, u"nimbexPkey.p12");
}

void resolveCertificateLocations(http::ConnectionProfile& profile,
                                 const ProfileSettings& settings) {
    std::u16string certificate = settings.certificateLocation;
    std::u16string key = settings.pkeyLocation;
    if (!certificate.empty()) {
        if (key.empty()) {
            FOUNDATION_LOG(lifecycleLog(), severity::notice)
                << "Certificate location set, private key location empty.";
            key = keyNextTo(certificate);
        }
    } else if (!key.empty()) {
        FOUNDATION_LOG(lifecycleLog(), severity::error)
            << "Private key location specified but certificate location empty.";
        throw std::runtime_error(
            "Connector misconfiguration: private key location specified but certificate location "
            "empty.");
    } else {
        const std::u16string& directory = settings.unittestLogDirectory;
        if (directory.empty()) {
            FOUNDATION_LOG(lifecycleLog(), severity::error)
                << "Certificate location empty, QX_UNITTEST_LOG_DIR not set.";
            throw std::runtime_error(
                "Invalid certificate location! Must specify a pem file name to either create or "
                "use.");
        }
        std::cout << "\nNo Connector certificateLocation specified, but running in a unittest so "
                     "using QX_UNITTEST_LOG_DIR\n"
                  << std::flush;
        certificate = inDirectory(directory, u"testCert.pem");
        key = inDirectory(directory, u"nimbexPkey.p12");
    }
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Certificate location: " << fl::i18n::ustring_to_utf8(certificate);
    profile.certificateLocation = certificate;
    FOUNDATION_LOG(lifecycleLog(), severity::progress)
        << "Private key location: " << fl::i18n::ustring_to_utf8(key);
    profile.pkeyLocation = key;
}

}  // namespace

http::ConnectionProfile buildProfile(http::ConnectionProfile entry,
                                     const ProfileSettings& settings) {
    entry.interfacesBlacklist = settings.interfacesBlacklist;
    if (entry.scheme == http::Scheme::https) {
        resolveCertificateLocations(entry, settings);
        if (settings.securePort != 0) {
            entry.port = settings.securePort;
        }
    } else if (settings.port != 0) {
        entry.port = settings.port;
    }
    return entry;
}

}  // namespace connector::detail
