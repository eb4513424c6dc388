// Activating and destroying connection profiles on the HTTP server, on the work queue.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "ConnectorImpl.hpp"
#include "connector/http/HttpServer.hpp"
#include "fl/filesystem/path.hpp"
#include "fl/i18n/ustring.hpp"
#include "platform/Logging.hpp"
#include "platform/ServiceLookup.hpp"

namespace connector {

using detail::lifecycleLog;
namespace severity = detail::severity;

namespace {

std::u16string environmentText(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both come back as empty text, so the caller has one case
    // to test.
    return value == nullptr ? std::u16string() : fl::i18n::to_ustring(value);
}

// `directory`, exactly one separator and `name`: the directory is taken as it is, so a
// trailing separator stays and an empty directory still gets its separator.
std::u16string inDirectory(const std::u16string& directory, const char16_t* name) {
    // With "/" as separator, "/tmp/logs" and "testCert.pem" give "/tmp/logs/testCert.pem", while
    // "/tmp/logs/" gives "/tmp/logs//testCert.pem".
    return directory + fl::filesystem::native_separator + name;
}

// The key file next to the certificate; a bare file name lies in the current directory, so
// its key does too (not at the file-system root).
std::u16string keyNextTo(const std::u16string& certificate) {
    // The path is brought to native form first so that parent_path sees its separators. With "/"
    // as separator, "certs/server.pem" leads to "certs/nimbexPkey.p12", and "server.pem" to plain
    // "nimbexPkey.p12".
    const std::u16string directory =
        fl::filesystem::parent_path(fl::filesystem::detail::make_native_form(certificate));
    return directory.empty() ? std::u16string(u"nimbexPkey.p12")
                             : inDirectory(directory, u"nimbexPkey.p12");
}

}  // namespace

// Works in two phases: under mutex_ it completes the profile from the catalogue and the
// configuration, then without the lock it replaces the profile on the server and refreshes the
// host information. A missing server or an unknown name is logged and ends the call normally, with
// nothing changed on the server.
void ConnectorImpl::activateConnectionProfile(const std::string& name) {
    foundation::core::sync::UniqueLock lock(mutex_);
    const auto server = lookupHttpServerHoldingLock();
    if (!server) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << "HttpServer not found";
        return;
    }
    auto found = detail::findProfile(catalogue_, name);
    if (!found) {
        FOUNDATION_LOG(lifecycleLog(), severity::survived) << "No profile found with name " << name;
        return;
    }
    http::ConnectionProfile profile = std::move(*found);
    profile.interfacesBlacklist = configAsUtf8List("interfacesBlacklist");
    if (profile.scheme == http::Scheme::https) {
        // Throws on an unusable combination of locations. As this comes before destroyProfile, a
        // profile already running under this name then stays up.
        resolveCertificateLocations(profile);
        // A configured port of 0 means no override: a catalogue port of 9443 stays with securePort
        // 0 and becomes 8443 with securePort 8443.
        if (const auto port = configAsUInt16("securePort"); port != 0) {
            profile.port = port;
        }
    } else if (const auto port = configAsUInt16("port"); port != 0) {
        profile.port = port;
    }
    // refreshHostInfo locks mutex_ itself, on the normal path as well as in the handler, so the
    // mutex must be free from here on.
    lock.unlock();

    // Any earlier profile of this name goes first, so the new one is created with the current
    // settings instead of meeting the old one.
    server->destroyProfile(name);
    try {
        server->createProfile(profile);
        server->startProfile(name);
    } catch (...) {
        // The old listener is gone: host information must not keep describing it.
        try {
            // A failure here is caught and logged on its own, so the rethrow below still delivers
            // the original error from the server.
            refreshHostInfo();
        } catch (...) {
            FOUNDATION_LOG(lifecycleLog(), severity::survived)
                << "Error refreshing host information: " << detail::currentExceptionText();
        }
        throw;
    }
    refreshHostInfo();
}

// Settles both locations or throws. Two configured values are taken as they are, a certificate
// alone gets a key file beside it, and a key alone is refused. With neither, QX_UNITTEST_LOG_DIR
// must supply a directory. The profile is written only at the end, so a throw leaves its locations
// untouched. It reads the configuration without locking; activateConnectionProfile holds mutex_
// around the call.
void ConnectorImpl::resolveCertificateLocations(http::ConnectionProfile& profile) {
    std::u16string certificate = configAsText("certificateLocation");
    std::u16string key = configAsText("pkeyLocation");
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
        // Consulted only when both settings are empty, so the variable never overrides a
        // configured location.
        const std::u16string directory = environmentText("QX_UNITTEST_LOG_DIR");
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
        // For the directory "/tmp/logs" the pair becomes "/tmp/logs/testCert.pem" and
        // "/tmp/logs/nimbexPkey.p12", the same key name that keyNextTo uses.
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

// Needs no catalogue entry, as the name goes straight to the server. mutex_ is not held here
// because the refresh takes it.
void ConnectorImpl::destroyConnectionProfile(const std::string& name) {
    FOUNDATION_LOG(lifecycleLog(), severity::progress) << "Destroying connection profile " << name;
    if (const auto server = detail::lookupService<http::HttpServer>()) {
        server->destroyProfile(name);
    }
    // Runs even when no server was found; the host information then falls back to its defaults.
    refreshHostInfo();
}

}  // namespace connector
