// A bundle whose manifest.json is arbitrary text: installed, started, stopped and uninstalled,
// or refused with an error naming the file; never a crash. The headers of an installed bundle
// are read back through compound keys.

#include <sstream>
#include <string>

#include <Poco/Zip/Compress.h>

#include "BundleFiles.hpp"
#include "FuzzSupport.hpp"

namespace {

// A zip holding fuzzed/manifest.json, stored uncompressed so that the text stays visible to
// the fuzzer's comparisons.
std::string bundleWithManifest(const std::string& manifest) {
    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    std::istringstream in(manifest);
    compress.addFile(in, Poco::DateTime(2020, 1, 1), Poco::Path("fuzzed/manifest.json"),
                     Poco::Zip::ZipCommon::CM_STORE);
    compress.close();
    return zip.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    connector::fuzz::installAndUninstall(bundleWithManifest(connector::fuzz::text(data, size)),
                                         true);
    return 0;
}
