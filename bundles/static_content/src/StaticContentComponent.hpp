#pragma once

// The static content bundle's component: each published directory becomes a RequestHandler
// service of this bundle, registered under its keyword path, and is withdrawn when the component
// is deactivated. Calls may come from any thread; one mutex guards the registrations. The
// handlers share one cache of small files, so its bound holds for the bundle as a whole, and one
// compressor, whose two threads make the gzip forms away from the server's I/O threads.
//
// It also serves every StaticFileSet service (connector/http/StaticFileSet.hpp) from its
// activation on: those registered then, and those a service listener hears of later, each
// through a FileSetHandler registered under the set's path while the set is registered. Of sets
// that share a path, the one with the lower service.id is served, the next one when it goes. A
// set whose path a keyword serves is not served, and a keyword on a set's path is refused:
// whichever comes second is logged (channel "connector::static"), naming both.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/ListenerToken.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceReference.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "Compressor.hpp"
#include "FileCache.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/http/StaticFileSet.hpp"

namespace cppmicroservices::service::component {
class ComponentContext;
}

namespace connector::static_content {

class FileSetHandler;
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
    // A StaticFileSet service, served or waiting.
    struct FileSet {
        std::string path;    // "/todo/"
        std::string source;  // for messages
        bool spaFallback = false;
        bool allowHttp = false;
        bool indexFiles = true;
        std::shared_ptr<const http::StaticFileSet> set;
    };
    struct ServedSet {
        long id = 0;
        std::shared_ptr<FileSetHandler> handler;
        cppmicroservices::ServiceRegistrationU registration;
    };
    // The listener's way in: it may still be called once removed, so it reaches the component
    // only while `owner` is set, which Deactivate clears under `mutex`.
    struct Listening {
        std::mutex mutex;
        StaticContentComponent* owner = nullptr;
    };

    void onFileSetEvent(const cppmicroservices::ServiceEvent& event);
    void addFileSet(const cppmicroservices::ServiceReference<http::StaticFileSet>& reference);
    void removeFileSet(long id);
    // Serves the set of the lowest id under `path`, or none. Under mutex_.
    void settleFileSets(const std::string& path);
    // A set's text for messages: its source and service.id.
    static std::string describe(long id, const FileSet& set);

    const std::shared_ptr<FileCache> cache_;  // nullptr when turned off
    const std::shared_ptr<Compressor> compressor_;
    std::mutex mutex_;
    cppmicroservices::BundleContext context_;
    std::map<std::string, Published> published_;
    std::map<long, FileSet> fileSets_;             // by service.id
    std::map<std::string, ServedSet> servedSets_;  // by path
    std::shared_ptr<Listening> listening_;
    cppmicroservices::ListenerToken listener_;
};

}  // namespace connector::static_content
