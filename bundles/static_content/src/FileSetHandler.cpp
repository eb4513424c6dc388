/*
 * Answers requests out of an immutable set of files in memory. handle() turns the request path
 * into one file of the set: the exact name, a folder's index.html, or the root index.html as
 * fallback. serve() then starts from the plain bytes, swaps in a gzip form where the request
 * allows one, and leaves the status, validators and body to detail::finishAnswer. The handler's
 * own members are const, so concurrent requests share changing state only through the cache and
 * the compressor.
 */
#include "FileSetHandler.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "Answers.hpp"
#include "Compression.hpp"
#include "Compressor.hpp"
#include "ConditionalRequests.hpp"
#include "FileCache.hpp"

namespace connector::static_content {

namespace {

// Gives each handler in the process its own number, so that handlers sharing one FileCache never
// find each other's gzip forms, even for files of the same name.
std::atomic<std::uint64_t> nextSetId{1};

// Whether a segment of `path` begins with '.'.
bool hasDotName(std::string_view path) {
    // Looks at the first character of each segment: for "a/.b/c", start is 0, then 2, where the
    // dot is found. An empty path, or the end after a trailing slash, stops the loop with false.
    for (std::size_t start = 0; start < path.size();) {
        if (path[start] == '.') {
            return true;
        }
        const auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
    return false;
}

// The version of a file in memory as the cache tells versions apart: its content's CRC-32 and
// size, with no time, so that it is settled at once.
struct stat versionOf(const http::StaticFile& file) {
    struct stat info {};
    // The CRC takes the inode's place in the cache's identity, so changed content of equal size
    // still counts as another version. Device and times stay zero for every file.
    info.st_ino = file.crc32;
    info.st_size = static_cast<off_t>(file.bytes.size());
    return info;
}

}  // namespace

// `set` must not be null, as every lookup dereferences it. With set number 7, the form of
// "css/app.css" is kept under "fileset:7/css/app.css".
FileSetHandler::FileSetHandler(std::string prefix, std::shared_ptr<const http::StaticFileSet> set,
                               ServeOptions options, std::shared_ptr<FileCache> cache,
                               std::shared_ptr<Compressor> compressor)
    : prefix_(std::move(prefix)),
      set_(std::move(set)),
      options_(std::move(options)),
      cache_(std::move(cache)),
      compressor_(compressor ? std::move(compressor)
                             : std::make_shared<Compressor>(CompressorSettings{0, 0, {}})),
      // Not a path: no directory's key begins so.
      key_("fileset:" + std::to_string(nextSetId.fetch_add(1)) + "/") {}

FileSetHandler::~FileSetHandler() = default;

void FileSetHandler::handle(const http::HttpRequest& request, http::HttpResponse& response) {
    const auto requested = detail::requestedPath(request, prefix_, response);
    if (!requested) {
        return;
    }
    const std::string_view relative = requested->relative;
    const bool folderRequest = requested->folder;
    if (!options_.dotFiles && hasDotName(relative)) {
        detail::notFound(response);  // not even the client-route fallback
        return;
    }
    const std::string name(relative);
    // An exact name wins over a folder. The pointer found stays good throughout the request,
    // because set_ keeps the immutable set alive.
    if (const auto* file = set_->find(name)) {
        serve(request, name, *file, response);
        return;
    }
    if (set_->isFolder(name)) {
        // The redirect comes before the index is looked up, so that relative links in the page
        // resolve inside the folder.
        if (!folderRequest) {
            detail::redirectToFolder(request, response);
            return;
        }
        if (!options_.indexFiles) {
            detail::notFound(response);
            return;
        }
        // The root has an empty name and must give "index.html", not "/index.html"; "docs" gives
        // "docs/index.html". A folder without an index goes on to the fallback below.
        const std::string index = name + (name.empty() ? "" : "/") + "index.html";
        if (const auto* file = set_->find(index)) {
            serve(request, index, *file, response);
            return;
        }
    }
    const auto* fallback = options_.spaFallback ? set_->find("index.html") : nullptr;
    if (fallback == nullptr) {
        detail::notFound(response);
        return;
    }
    serve(request, "index.html", *fallback, response);
}

void FileSetHandler::serve(const http::HttpRequest& request, const std::string& path,
                           const http::StaticFile& file, http::HttpResponse& response) const {
    const std::string_view type = contentTypeFor(path);
    const bool secret = detail::isSecret(request, response);
    detail::startAnswer(type, response);

    const std::string* accepted = http::findHeader(request.headers, "Accept-Encoding");
    // A range counts bytes of the plain file, so such a request never gets a gzip form; neither
    // does one that isSecret() picks out.
    const bool compress = http::findHeader(request.headers, "Range") == nullptr && !secret;
    const std::uint64_t size = file.bytes.size();
    const bool onTheFly =
        compressibleType(type) && size >= kMinCompressBytes &&
        size <= (cache_ ? cache_->settings().maxCompressBytes : CacheSettings().maxCompressBytes);
    const http::StaticFile* twin = set_->find(path + ".gz");

    // The plain file is the default. The branches below replace it only once a gzip form is
    // chosen, so any refusal or failure to compress still leaves a complete answer.
    detail::AnswerForm form;
    form.tag = entityTag(file.crc32, size);
    form.modified = file.lastModified;
    form.size = size;
    form.bytes = file.bytes;
    std::shared_ptr<const std::string> packed;  // the gzip form made here, while it is sent
    if (twin != nullptr && compress && acceptsCoding(accepted, "gzip")) {
        // The twin is a file of its own, so its tag and date come from its own content. It is used
        // whatever its size or type, and a file that has one is never compressed here.
        form.tag = entityTag(twin->crc32, twin->bytes.size(), "gzip");
        form.modified = twin->lastModified;
        form.size = twin->bytes.size();
        form.bytes = twin->bytes;
        form.coding = "gzip";
    } else if (twin == nullptr && compress && onTheFly && acceptsCoding(accepted, "gzip")) {
        const std::string key = key_ + path;
        const struct stat version = versionOf(file);
        packed = cache_ ? cache_->compressed(key, version) : nullptr;
        // Made from the plain file's CRC and size, this tag is known before any compression, so a
        // client's If-None-Match can be checked without making the form.
        const std::string gzipTag = entityTag(file.crc32, size, "gzip");
        // A client holding either form of this version is told it is current.
        const auto* ifNoneMatch = http::findHeader(request.headers, "If-None-Match");
        const auto holds = [&](const std::string& tag) {
            return options_.validators && ifNoneMatch != nullptr && matchesTag(*ifNoneMatch, tag);
        };
        const bool holdsGzip = !packed && holds(gzipTag);
        const bool current = holdsGzip || (!packed && holds(form.tag));
        // A HEAD makes nothing unless its caller compresses everything itself, HEAD as GET.
        if (!packed && !current && (request.method != "HEAD" || compressor_->inCallingThread())) {
            packed = compressor_->gzipped(cache_, key, set_, file.bytes, version);
        }
        // When the client already holds the gzip form and none is kept, only the tag and coding
        // change: the bytes stay plain, since the matching tag should lead to an answer without a
        // body. When gzipped() gives nothing, the plain form goes out under its own tag.
        if (packed || holdsGzip) {
            form.tag = gzipTag;
            form.coding = "gzip";
        }
        if (packed) {
            form.size = packed->size();
            form.bytes = std::string_view(*packed);
        }
    }
    const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
    // In memory, the body is always there: nothing is left to stream.
    (void)detail::finishAnswer(request, form, twin != nullptr || onTheFly, options_.validators,
                               std::chrono::system_clock::to_time_t(now), response);
}

}  // namespace connector::static_content
