#ifndef CPPMICROSERVICES_BUNDLERESOURCE_H
#define CPPMICROSERVICES_BUNDLERESOURCE_H

#include "cppmicroservices/FrameworkExport.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cppmicroservices {

class BundleResourcePrivate;
namespace detail {
struct Access;
}

/**
 * A file or folder among the resources appended to a bundle's library, as Bundle::GetResource
 * and Bundle::FindResources give it. Values are cheap to copy; a default-constructed one is
 * invalid, as is one for a path the bundle does not hold.
 *
 * Paths are relative to the bundle's folder in the zip and start with '/': a folder's path ends
 * with '/' and its name is empty ("/web/" has the name "" and the path "/web/"), a file's path is
 * its folder's ("/web/app.js" has the name "app.js" and the path "/web/").
 *
 * A resource keeps what it reads alive: it can still be read once its bundle is uninstalled.
 * Every member may be called from any thread.
 */
class US_Framework_EXPORT BundleResource {
  public:
    /// An invalid resource.
    BundleResource();
    BundleResource(const BundleResource& resource);
    ~BundleResource() = default;
    BundleResource& operator=(const BundleResource& resource) = default;

    /// Ordered by GetResourcePath().
    bool operator<(const BundleResource& resource) const;
    /// From the same bundle with the same resource path; two invalid resources are equal.
    bool operator==(const BundleResource& resource) const;
    bool operator!=(const BundleResource& resource) const;

    bool IsValid() const;
    explicit operator bool() const;

    /// "archive.tar.gz" for "/data/archive.tar.gz"; "" for a folder.
    std::string GetName() const;
    /// "/data/" for "/data/archive.tar.gz"; a folder's own path for a folder.
    std::string GetPath() const;
    /// "/data/archive.tar.gz".
    std::string GetResourcePath() const;
    /// "archive": the name up to its first '.'.
    std::string GetBaseName() const;
    /// "archive.tar": the name up to its last '.'.
    std::string GetCompleteBaseName() const;
    /// "gz": the name after its last '.'.
    std::string GetSuffix() const;
    /// "tar.gz": the name after its first '.'.
    std::string GetCompleteSuffix() const;

    bool IsDir() const;
    /// Not a folder: true for an invalid resource too, as in CppMicroServices.
    bool IsFile() const;

    /// The names of a folder's entries, sorted, each folder's with a trailing '/'.
    std::vector<std::string> GetChildren() const;
    std::vector<BundleResource> GetChildResources() const;

    /// The uncompressed size in bytes; 0 for a folder or an invalid resource.
    int GetSize() const;
    int GetCompressedSize() const;
    /// Seconds since the epoch, the zip's local time read as the machine's local time.
    time_t GetLastModified() const;
    std::uint32_t GetCrc32() const;

  private:
    friend struct detail::Access;
    friend class BundleResourceStream;
    friend struct ::std::hash<BundleResource>;

    explicit BundleResource(std::shared_ptr<const BundleResourcePrivate> d);

    std::size_t Hash() const;
    /// The GetSize() bytes of the content, uncompressed, in memory of their own (null for a
    /// folder or an invalid resource). Throws std::runtime_error when the entry is corrupt.
    std::unique_ptr<void, void (*)(void*)> GetData() const;

    std::shared_ptr<const BundleResourcePrivate> d;
};

/// Writes GetResourcePath().
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const BundleResource& resource);

}  // namespace cppmicroservices

namespace std {
template <>
struct hash<cppmicroservices::BundleResource> {
    std::size_t operator()(const cppmicroservices::BundleResource& arg) const { return arg.Hash(); }
};
}  // namespace std

#endif  // CPPMICROSERVICES_BUNDLERESOURCE_H
