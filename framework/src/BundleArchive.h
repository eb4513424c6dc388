#ifndef CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H
#define CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H

#include "cppmicroservices/AnyMap.h"

#include <string>
#include <vector>

namespace cppmicroservices {

struct BundleArchiveEntry {
    std::string symbolicName;  // the resource zip's top-level folder
    AnyMap manifest;
};

/// The bundles described by the resource zip appended to the file at location. Throws
/// std::invalid_argument naming the file and the problem when there is none to install.
std::vector<BundleArchiveEntry> ReadBundleArchive(const std::string& location);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H
