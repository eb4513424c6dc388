#ifndef CPPMICROSERVICES_SRC_BUNDLERESOURCEARCHIVE_H
#define CPPMICROSERVICES_SRC_BUNDLERESOURCEARCHIVE_H

#include "cppmicroservices/BundleResource.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Poco::Zip {
class ZipArchive;
class ZipLocalFileHeader;
}  // namespace Poco::Zip

namespace cppmicroservices {

/// The bytes of the zip appended to a bundle library, kept in memory so that reading a resource
/// never goes back to a file that may have been replaced since, and its parsed index. Immutable
/// once made; shared by the bundles of one file and by every resource taken from them.
class AppendedZip {
  public:
    /// Parses bytes; throws Poco::Exception when they are no zip.
    explicit AppendedZip(std::string bytes);
    ~AppendedZip();

    const std::string bytes;
    const std::unique_ptr<const Poco::Zip::ZipArchive> index;
};

/// One bundle's resources: the entries below "<symbolic name>/" of an appended zip. A folder
/// exists when the zip holds its entry, as `zip -r` writes them. Immutable; any thread may call.
class BundleResourceArchive {
  public:
    struct Entry {
        std::string path;  // below the bundle's folder: "" for it, "web/" or "web/app.js"
        const Poco::Zip::ZipLocalFileHeader* header;
        int size;
        int compressedSize;
        std::uint32_t crc;
        std::time_t modified;
    };

    BundleResourceArchive(std::shared_ptr<const AppendedZip> zip, std::string name);

    /// The entry at path, its letters' case ignored as CppMicroServices ignores it; null if none.
    const Entry* Find(const std::string& path) const;
    /// The entry at exactly path; null if none.
    const Entry* FindExact(const std::string& path) const;
    /// A folder's own entries, sorted by path.
    std::vector<const Entry*> Children(const Entry& folder) const;
    /// The uncompressed content, entry.size bytes; throws std::runtime_error naming the entry
    /// when it cannot be read back as written.
    std::unique_ptr<void, void (*)(void*)> Read(const Entry& entry) const;

    const std::string name;

  private:
    std::shared_ptr<const AppendedZip> zip;
    std::vector<Entry> entries;  // sorted by path
    std::unordered_map<std::string, std::size_t> byFoldedPath;
};

/// What a BundleResource value holds: the path asked for (normalised) and its entry, if any.
class BundleResourcePrivate {
  public:
    std::shared_ptr<const BundleResourceArchive> archive;
    std::string path;  // as GetResourcePath() without its leading '/'
    const BundleResourceArchive::Entry* entry = nullptr;
};

/// The resource at path: repeated and leading '/' dropped, a trailing '/' (a folder) kept.
BundleResource GetBundleResource(const std::shared_ptr<const BundleResourceArchive>& archive,
                                 const std::string& path);

/// The entries of the folder at path whose names hold the pieces of filePattern between its '*'
/// in order (an empty pattern takes all); with recurse, each subfolder's matches come before
/// the subfolder itself.
std::vector<BundleResource> FindBundleResources(
    const std::shared_ptr<const BundleResourceArchive>& archive, const std::string& path,
    const std::string& filePattern, bool recurse);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SRC_BUNDLERESOURCEARCHIVE_H
