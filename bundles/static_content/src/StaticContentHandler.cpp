#include "StaticContentHandler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Answers.hpp"
#include "Compression.hpp"
#include "Compressor.hpp"
#include "ConditionalRequests.hpp"
#include "Descriptor.hpp"
#include "FileCache.hpp"
#include "FileWatch.hpp"
#include "OpenedFile.hpp"

namespace connector::static_content {

namespace fs = std::filesystem;
using detail::forbidden;
using detail::notFound;

namespace {

// The names of `path` put before those still `pending`, which is kept last name first: the
// next name to walk is at the back.
void splitInto(std::string_view path, std::vector<std::string>& pending) {
    std::size_t end = path.size();
    for (;;) {
        const auto slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const auto segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            pending.emplace_back(segment);
        }
        if (slash == std::string_view::npos) {
            return;
        }
        end = slash;
    }
}

bool readLink(int directory, const std::string& name, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const auto got = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
        if (got < 0) {
            return false;
        }
        if (static_cast<std::size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(got));
            target = std::move(buffer);
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// As the kernel's own limit on links in one resolution.
constexpr int kMaxLinks = 40;
// A name seen as a link that is a link no more when read: swapped meanwhile, tried again.
constexpr int kMaxRetries = 8;

}  // namespace

namespace {

std::atomic<std::uint64_t> nextHandlerId{1};

}  // namespace

StaticContentHandler::StaticContentHandler(std::string prefix, const fs::path& root,
                                           ServeOptions options, std::shared_ptr<FileCache> cache,
                                           http::HeaderList fields,
                                           std::shared_ptr<Compressor> compressor)
    : prefix_(std::move(prefix)),
      options_(options),
      cache_(std::move(cache)),
      fields_(std::move(fields)),
      compressor_(compressor ? std::move(compressor)
                             : std::make_shared<Compressor>(CompressorSettings{0, 0, {}})),
      id_(nextHandlerId.fetch_add(1)) {
    std::error_code error;
    root_ = fs::canonical(root, error);
    if (error || !fs::is_directory(root_, error)) {
        throw std::invalid_argument(
            "Static content directory '" + root.string() +
            "' cannot be used: " + (error ? error.message() : "not a directory"));
    }
    rootDescriptor_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags);
    struct stat info {};
    if (rootDescriptor_ >= 0 && ::fstat(rootDescriptor_, &info) == 0) {
        rootDevice_ = info.st_dev;
        rootInode_ = info.st_ino;
    }
    for (const auto& name : root_.relative_path()) {
        rootNames_.push_back(name.native());
    }
    // Held files are served without a look at the disk only while every way to them is
    // watched: the root itself, and its parents for their own moves.
    if (FileWatch* const watch = cache_ ? cache_->watch() : nullptr) {
        holding_ = rootDescriptor_ >= 0 && watch->watch(rootDescriptor_);
        fs::path parent = "/";
        for (const auto& name : rootNames_) {
            holding_ = holding_ && watch->watchMoves(parent.native());
            parent /= name;
        }
    }
}

StaticContentHandler::~StaticContentHandler() {
    if (rootDescriptor_ >= 0) {
        ::close(rootDescriptor_);
    }
}

StaticContentHandler::Opened StaticContentHandler::open(std::string_view relative,
                                                        FileWatch* watch) const {
    Opened result;
    // The path's last name is not followed: a link there leads elsewhere.
    struct stat rootInfo {};
    if (::lstat(root_.c_str(), &rootInfo) != 0) {
        result.found = errno == ENOENT ? Found::missing : Found::outside;
        return result;
    }
    Descriptor root;  // only when the root had to be found afresh
    int rootFd = -1;
    if (rootDescriptor_ >= 0 && S_ISDIR(rootInfo.st_mode) &&
        static_cast<std::uint64_t>(rootInfo.st_dev) == rootDevice_ &&
        static_cast<std::uint64_t>(rootInfo.st_ino) == rootInode_) {
        // The directory held since construction, used as it is: openat needs no copy of it.
        rootFd = rootDescriptor_;
    }
    const bool sameRoot = rootFd >= 0;
    result.freshRoot = !sameRoot;
    if (!sameRoot) {
        // Another directory at the root's path: served only while that path still holds no
        // link, as when the directory was made anew; a link on the way leads elsewhere.
        root.reset(::open("/", O_RDONLY | O_DIRECTORY | kOpenFlags));
        int error = errno;
        for (const auto& name : rootNames_) {
            if (!root) {
                break;
            }
            const int next =
                ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags);
            error = errno;
            root.reset(next);
        }
        if (!root) {
            result.found = error == ENOENT ? Found::missing : Found::outside;
            return result;
        }
    }
    // The path's stat describes the held directory: its identity was just compared.
    if (!sameRoot && ::fstat(root.get(), &rootInfo) != 0) {
        return result;
    }
    if (!sameRoot) {
        rootFd = root.get();
    }
    std::vector<Descriptor> directories;     // the first holds the root only when found afresh
    std::vector<struct stat> directoryInfo;  // of each of `directories`
    directories.push_back(std::move(root));
    const auto innermost = [&] {
        return directories.size() == 1 ? rootFd : directories.back().get();
    };
    directoryInfo.push_back(rootInfo);
    std::vector<std::string> names;  // of `directories` below the root
    std::vector<std::string> pending;
    splitInto(relative, pending);
    int links = 0;
    int retries = 0;
    // How many of the root's names the walk stands above it, after a link's ".." or an absolute
    // target; the names that follow must lead back down to it, one by one, or the walk is out.
    // The root's path holds no link, so this is what resolving the path would do.
    std::size_t above = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            if (above > 0 || directories.size() == 1) {
                above = std::min(above + 1, rootNames_.size());  // "/.." is "/"
                continue;
            }
            directories.pop_back();
            directoryInfo.pop_back();
            names.pop_back();
            continue;
        }
        if (above > 0) {
            if (name != rootNames_[rootNames_.size() - above]) {
                result.found = Found::outside;  // "site-private" is not "site"
                return result;
            }
            --above;
            continue;
        }
        if (name.front() == '.' && !options_.dotFiles) {
            result.found = Found::hidden;
            return result;
        }
        Descriptor next(::openat(innermost(), name.c_str(), kOpenFlags));
        if (!next) {
            if (errno != ELOOP) {
                return result;  // missing, or not a directory on the way
            }
            std::string target;
            if (!readLink(innermost(), name, target)) {
                if (errno == EINVAL && ++retries <= kMaxRetries) {
                    pending.push_back(std::move(name));  // no longer a link: open it again
                    continue;
                }
                return result;
            }
            if (++links > kMaxLinks) {
                return result;
            }
            if (!target.empty() && target.front() == '/') {
                directories.resize(1);
                directoryInfo.resize(1);
                names.clear();
                above = rootNames_.size();
            }
            splitInto(target, pending);
            continue;
        }
        // Watched before its stat: a change after that stat is told, one before it is seen.
        if (watch != nullptr && !watch->watch(next.get())) {
            result.watched = false;
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) {
            return result;
        }
        if (!pending.empty()) {
            if (!S_ISDIR(info.st_mode)) {
                return result;
            }
            directories.push_back(std::move(next));
            directoryInfo.push_back(info);
            names.push_back(std::move(name));
            continue;
        }
        result.file = std::move(next);
        result.parentFd = innermost();
        result.parent = std::move(directories.back());
        result.parentInfo = directoryInfo.back();
        result.info = info;
        for (const auto& directory : names) {
            result.path.append(directory).append("/");
        }
        result.path += name;
        result.name = std::move(name);
        result.found = Found::file;
        return result;
    }
    if (above > 0) {
        result.found = Found::outside;  // a link to one of the root's parents
        return result;
    }
    // The walk ended on a directory it already holds: the root, or a link to one above.
    if (::fstat(innermost(), &result.info) != 0) {
        return result;
    }
    result.file = std::move(directories.back());
    for (const auto& directory : names) {
        result.path.append(result.path.empty() ? "" : "/").append(directory);
    }
    result.found = Found::file;
    return result;
}

void StaticContentHandler::handle(const http::HttpRequest& request, http::HttpResponse& response) {
    answer(request, response);
    response.headers.insert(response.headers.end(), fields_.begin(), fields_.end());
}

void StaticContentHandler::answer(const http::HttpRequest& request,
                                  http::HttpResponse& response) const {
    const auto requested = detail::requestedPath(request, prefix_, response);
    if (!requested) {
        return;
    }
    const std::string_view relative = requested->relative;
    const bool directoryRequest = requested->folder;
    FileWatch* watch = holding_ ? cache_->watch() : nullptr;
    if (watch != nullptr && serveHeld(*watch, request, response)) {
        return;
    }
    if (watch != nullptr && skipped(request.path)) {
        watch = nullptr;
    }
    // Taken before the walk: whatever changes after it moves the generation on.
    const Hold hold{watch, watch != nullptr ? watch->generation() : 0};

    Opened opened = open(relative, watch);
    if (opened.found == Found::outside) {
        forbidden(response);
        return;
    }
    if (opened.found == Found::hidden) {
        notFound(response);  // not even the client-route fallback: as if it were not there
        return;
    }
    if (opened.found == Found::file && S_ISDIR(opened.info.st_mode)) {
        if (!directoryRequest) {
            detail::redirectToFolder(request, response);
            return;
        }
        if (!options_.indexFiles) {
            notFound(response);
            return;
        }
        opened = open(std::string(relative) + (relative.empty() ? "" : "/") + "index.html", watch);
        if (opened.found == Found::outside) {
            forbidden(response);
            return;
        }
    }
    if (opened.found != Found::file || !S_ISREG(opened.info.st_mode)) {
        if (!options_.spaFallback || opened.found == Found::hidden) {
            notFound(response);
            return;
        }
        opened = open("index.html");
        if (opened.found != Found::file || !S_ISREG(opened.info.st_mode)) {
            notFound(response);
            return;
        }
        // Not held: every path that names no file would be one more to hold.
        serveFile(request, opened, response, nullptr);
        return;
    }
    serveFile(request, opened, response, watch != nullptr ? &hold : nullptr);
}

std::optional<StaticContentHandler::Part> StaticContentHandler::finish(
    const http::HttpRequest& request, const Form& form, bool negotiable,
    http::HttpResponse& response) const {
    detail::AnswerForm answer;
    answer.tag = entityTag(form.info, form.coding);
    answer.modified = form.info.st_mtim.tv_sec;
    answer.size = form.bytes ? form.bytes->size() : static_cast<std::uint64_t>(form.info.st_size);
    answer.coding = form.coding;
    if (form.bytes) {
        answer.bytes = std::string_view(*form.bytes);
    }
    const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
    return detail::finishAnswer(request, answer, negotiable, options_.validators,
                                std::chrono::system_clock::to_time_t(now), response);
}

void StaticContentHandler::serveFile(const http::HttpRequest& request, Opened& opened,
                                     http::HttpResponse& response, const Hold* hold) const {
    const std::string_view type = contentTypeFor(opened.name);
    const bool secret = detail::isSecret(request, response);
    detail::startAnswer(type, response);

    const std::string* accepted = http::findHeader(request.headers, "Accept-Encoding");
    const bool compress = http::findHeader(request.headers, "Range") == nullptr && !secret;
    const auto size = static_cast<std::uint64_t>(opened.info.st_size);
    const bool onTheFly =
        compressibleType(type) && size >= kMinCompressBytes &&
        size <= (cache_ ? cache_->settings().maxCompressBytes : CacheSettings().maxCompressBytes);

    // The form sent: the file itself, a precompressed sibling, or the file gzipped here.
    Descriptor sibling;
    Form form;
    form.info = opened.info;
    bool negotiable = onTheFly;
    const std::string key = root_.native() + "/" + opened.path;
    // Most requests accept no coding, and most files have no sibling: what lies beside a file
    // is looked at once per version, and a sibling is opened only to be sent.
    // Plain values rather than the optional itself, which GCC's -O3 takes for unset here.
    FileCache::Siblings knownSiblings;
    bool known = false;
    if (const auto found =
            cache_ ? cache_->siblings(key, opened.info, opened.parentInfo) : std::nullopt) {
        knownSiblings = *found;
        known = true;
    }
    FileCache::Siblings seen;
    for (const auto& [name, suffix] : {std::pair<const char*, const char*>{"br", ".br"},
                                       std::pair<const char*, const char*>{"gzip", ".gz"}}) {
        if (sibling) {
            break;
        }
        const bool isBr = *name == 'b';
        if (known) {
            const bool there = isBr ? knownSiblings.br : knownSiblings.gzip;
            negotiable = negotiable || there;
            if (!there || !compress || !acceptsCoding(accepted, name)) {
                continue;
            }
        }
        Descriptor candidate(::openat(opened.parentFd, (opened.name + suffix).c_str(), kOpenFlags));
        struct stat info {};
        if (!candidate || ::fstat(candidate.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        negotiable = true;
        (isBr ? seen.br : seen.gzip) = true;
        if (compress && acceptsCoding(accepted, name)) {
            sibling = std::move(candidate);
            form.info = info;
            form.coding = name;
        }
    }
    if (cache_ && !known && !sibling) {
        cache_->rememberSiblings(key, opened.info, opened.parentInfo, seen);
    }

    // Whether a 304 or a HEAD answers is decided before anything is compressed: a client that
    // holds the gzip form is told it is current whether or not the form is held here.
    if (!sibling && compress && onTheFly && acceptsCoding(accepted, "gzip")) {
        form.bytes = cache_ ? cache_->compressed(key, opened.info) : nullptr;
        // A client holding either form of this version is told it is current.
        const auto* ifNoneMatch = http::findHeader(request.headers, "If-None-Match");
        const auto holds = [&](std::string_view coding) {
            return options_.validators && ifNoneMatch != nullptr &&
                   matchesTag(*ifNoneMatch, entityTag(opened.info, coding));
        };
        const bool holdsGzip = !form.bytes && holds("gzip");
        const bool current = holdsGzip || (!form.bytes && holds(""));
        // A HEAD makes nothing unless its caller compresses everything itself, HEAD as GET;
        // a GET gets the form when it is made at once, else it is made for those that follow.
        if (!form.bytes && !current &&
            (request.method != "HEAD" || compressor_->inCallingThread())) {
            form.bytes = compressor_->gzipped(cache_, key, opened.file.get(), opened.info);
        }
        if (form.bytes || holdsGzip) {
            form.coding = "gzip";  // a 304 for a form not held here names it all the same
        }
    }
    const FileCache::Siblings& present = known ? knownSiblings : seen;
    const bool alone = !present.br && !present.gzip;
    if (hold != nullptr && cache_) {
        if (alone) {
            holdFile(*hold, request.path, opened, type, onTheFly, key);
        } else {
            skip(*hold, request.path);
        }
    }
    if (sibling) {
        opened.file = std::move(sibling);
    }
    const auto part = finish(request, form, negotiable, response);
    if (!part) {
        return;
    }
    if (cache_) {
        const auto kept = form.coding.empty() ? key : key + "." + form.coding;
        if (const auto bytes = cache_->bytes(kept, opened.file.get(), form.info)) {
            response.body.assign(*bytes, static_cast<std::size_t>(part->first),
                                 static_cast<std::size_t>(part->length));
            return;
        }
    }
    response.openFile.descriptor = http::adoptDescriptor(opened.file.release());
    response.openFile.offset = part->first;
    response.openFile.length = part->length;
}

}  // namespace connector::static_content
