#pragma once

// The static content bundle's component: each published directory becomes a RequestHandler
// service of this bundle, registered under its keyword path, and is withdrawn when the component
// is deactivated. Calls may come from any thread; one mutex guards the registrations. The
// handlers share one cache of small files, so its bound holds for the bundle as a whole, and one
// compressor, whose two threads make the gzip forms away from the server's I/O threads.

#include <map>
#include <memory>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "Compressor.hpp"
#include "FileCache.hpp"
#include "connector/http/StaticContentService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace cppmicroservices::service::component {
class ComponentContext;
}

namespace connector::static_content {

class StaticContentHandler;

// Environment variables bounding the file cache, in bytes: all entries together (default 8 MiB,
// 0 turns the cache off) and one file (default 64 KiB), each a whole number up to 1 GiB.
inline constexpr char kCacheBytesVariable[] = "QX_CONNECTOR_STATIC_CACHE_BYTES";
inline constexpr char kCacheFileBytesVariable[] = "QX_CONNECTOR_STATIC_CACHE_FILE_BYTES";
// The gzip forms made on the fly, all together, within the bound above (default 4 MiB).
inline constexpr char kCompressedBytesVariable[] = "QX_CONNECTOR_STATIC_COMPRESSED_BYTES";

// Whether names beginning with '.' (".git/", ".env") are served: "true" or "false" (the
// default), read each time a directory is published.
inline constexpr char kDotFilesVariable[] = "QX_CONNECTOR_STATIC_DOT_FILES";

// The dot-file setting as the process environment gives it. Throws std::invalid_argument naming
// the variable and its value when it is neither "true" nor "false".
bool dotFilesFromEnvironment();

// The cache's settings as the process environment gives them. Throws std::invalid_argument
// naming the variable and its value when a value is not a whole number in range.
CacheSettings cacheSettingsFromEnvironment();

// "/<keyword>/": the keyword without surrounding slashes, made of segments of letters, digits
// and ". _ ~ -" (not "." or ".."). Throws std::invalid_argument naming the keyword otherwise.
std::string keywordPath(const std::string& keyword);

class StaticContentComponent : public http::StaticContentService {
  public:
    StaticContentComponent();
    explicit StaticContentComponent(CacheSettings cache, CompressorSettings compressor = {});
    ~StaticContentComponent() override;

    void Activate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);
    void Deactivate(const std::shared_ptr<cppmicroservices::service::component::ComponentContext>&);

    // See StaticContentService for the flags. Publishing the same directory under the same
    // keyword again changes nothing. Throws std::invalid_argument naming the keyword or the
    // directory when either cannot be used, and then nothing has changed.
    std::string addStaticContent(const std::string& keyword, const std::u16string& path,
                                 bool validators, bool spaFallback, bool allowHttp, bool indexFiles,
                                 bool replace) override;

  private:
    struct Published {
        std::shared_ptr<StaticContentHandler> handler;
        cppmicroservices::ServiceRegistrationU registration;
    };

    const std::shared_ptr<FileCache> cache_;  // nullptr when turned off
    const std::shared_ptr<Compressor> compressor_;
    foundation::core::sync::Mutex mutex_;
    cppmicroservices::BundleContext context_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, Published> published_ FOUNDATION_GUARDED_BY(mutex_);
};

}  // namespace connector::static_content
