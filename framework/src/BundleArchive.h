#ifndef CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H
#define CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H

#include "cppmicroservices/AnyMap.h"

#include <memory>
#include <string>
#include <vector>

namespace cppmicroservices {

class BundleResourceArchive;

struct BundleArchiveEntry {
    std::string symbolicName;  // the resource zip's top-level folder
    std::string version;       // bundle.version as major.minor.micro[.qualifier]; 0.0.0 if none
    AnyMap manifest;
    std::shared_ptr<const BundleResourceArchive> resources;  // what lies below the folder
};

/// The bundles described by the resource zip appended to the file at location. Every manifest
/// must define a non-empty bundle.symbolic_name, and a bundle.version, if any, must be a text of
/// up to three numbers and a qualifier (letters, digits, '_' and '-'), dot-separated, a missing
/// number counting as 0. Throws std::runtime_error naming the file and the problem when there is
/// nothing to install or a manifest breaks these rules.
std::vector<BundleArchiveEntry> ReadBundleArchive(const std::string& location);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_BUNDLEARCHIVE_H
