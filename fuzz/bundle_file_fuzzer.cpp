// Installing bundles from a file of arbitrary bytes: refused with an error naming the file, or
// installed; never a crash.

#include "BundleFiles.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    connector::fuzz::installAndUninstall(connector::fuzz::text(data, size), false);
    return 0;
}
