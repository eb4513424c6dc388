#include "StaticContentHandler.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Timestamp.h>

#include "FileCache.hpp"

namespace connector::static_content {

namespace fs = std::filesystem;

namespace {

void plain(http::HttpResponse& response, int status, const char* text) {
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = text;
    response.file.clear();
}

void forbidden(http::HttpResponse& response) {
    plain(response, 403, "Forbidden\n");
}

void notFound(http::HttpResponse& response) {
    plain(response, 404, "Not found\n");
}

bool containsEncodedSeparator(std::string_view target) {
    for (std::size_t at = target.find('%'); at != std::string_view::npos;
         at = target.find('%', at + 1)) {
        const auto code = target.substr(at + 1, 2);
        if (code.size() < 2) {
            return true;
        }
        const char a = code[0];
        const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(code[1])));
        if ((a == '2' && (b == 'e' || b == 'f')) || (a == '5' && b == 'c') ||
            (a == '0' && b == '0')) {
            return true;
        }
    }
    return false;
}

// The path below the prefix, as a relative path of plain segments; false when it is not one.
bool isPlainRelative(std::string_view relative) {
    if (!relative.empty() && relative.front() == '/') {
        return false;  // an absolute path after the prefix
    }
    if (relative.find_first_of(std::string_view("\\%\0", 3)) != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const auto segment = relative.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string entityTag(const struct stat& info) {
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx%09lx\"",
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec));
    return text;
}

bool matchesTag(std::string_view header, const std::string& tag) {
    std::size_t start = 0;
    while (start < header.size()) {
        auto end = header.find(',', start);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        auto candidate = header.substr(start, end - start);
        while (!candidate.empty() && candidate.front() == ' ') {
            candidate.remove_prefix(1);
        }
        while (!candidate.empty() && candidate.back() == ' ') {
            candidate.remove_suffix(1);
        }
        if (candidate.substr(0, 2) == "W/") {
            candidate.remove_prefix(2);
        }
        if (candidate == "*" || candidate == tag) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool notModifiedSince(const std::string* header, std::time_t modified) {
    if (header == nullptr) {
        return false;
    }
    Poco::DateTime since;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, *header, since, zone)) {
        return false;
    }
    return modified <= since.timestamp().epochTime() - zone;
}

}  // namespace

StaticContentHandler::StaticContentHandler(std::string prefix, const fs::path& root,
                                           ServeOptions options, std::shared_ptr<FileCache> cache,
                                           http::HeaderList fields)
    : prefix_(std::move(prefix)),
      options_(options),
      cache_(std::move(cache)),
      fields_(std::move(fields)) {
    std::error_code error;
    root_ = fs::canonical(root, error);
    if (error || !fs::is_directory(root_, error)) {
        throw std::invalid_argument(
            "Static content directory '" + root.string() +
            "' cannot be used: " + (error ? error.message() : "not a directory"));
    }
    struct stat info {};
    if (::stat(root_.c_str(), &info) == 0) {
        rootDevice_ = info.st_dev;
        rootInode_ = info.st_ino;
    }
}

StaticContentHandler::Found StaticContentHandler::resolve(std::string_view relative, fs::path& file,
                                                          struct stat& info) const {
    // Without a link on the way, and the root still the directory resolved at construction,
    // the path below the root is its own canonical form: one lstat per segment instead of
    // canonical()'s readlink per component of the whole path. A link anywhere takes the full
    // resolution.
    struct stat rootInfo {};
    if (::lstat(root_.c_str(), &rootInfo) == 0 && S_ISDIR(rootInfo.st_mode) &&
        static_cast<std::uint64_t>(rootInfo.st_dev) == rootDevice_ &&
        static_cast<std::uint64_t>(rootInfo.st_ino) == rootInode_) {
        std::string path = root_.native();
        info = rootInfo;
        bool linked = false;
        std::size_t start = 0;
        while (start < relative.size()) {
            auto end = relative.find('/', start);
            if (end == std::string_view::npos) {
                end = relative.size();
            }
            path += '/';
            path.append(relative.substr(start, end - start));
            if (::lstat(path.c_str(), &info) != 0) {
                return Found::missing;
            }
            if (S_ISLNK(info.st_mode)) {
                linked = true;
                break;
            }
            start = end + 1;
        }
        if (!linked) {
            file = std::move(path);
            return Found::file;
        }
    }
    std::error_code error;
    file = fs::canonical(root_ / fs::path(relative), error);
    if (error) {
        return Found::missing;
    }
    if (!isInside(file)) {
        return Found::outside;
    }
    return ::stat(file.c_str(), &info) == 0 ? Found::file : Found::missing;
}

StaticContentHandler::Found StaticContentHandler::inspect(fs::path& file, struct stat& info) const {
    // `file` is a name in a directory already found inside; only a link needs resolving.
    if (::lstat(file.c_str(), &info) != 0) {
        return Found::missing;
    }
    if (!S_ISLNK(info.st_mode)) {
        return Found::file;
    }
    std::error_code error;
    auto resolved = fs::canonical(file, error);
    if (error) {
        return Found::missing;
    }
    if (!isInside(resolved)) {
        return Found::outside;
    }
    file = std::move(resolved);
    return ::stat(file.c_str(), &info) == 0 ? Found::file : Found::missing;
}

bool StaticContentHandler::isInside(const fs::path& resolved) const {
    auto r = root_.begin();
    auto p = resolved.begin();
    for (; r != root_.end(); ++r, ++p) {
        if (p == resolved.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

void StaticContentHandler::handle(const http::HttpRequest& request, http::HttpResponse& response) {
    answer(request, response);
    response.headers.insert(response.headers.end(), fields_.begin(), fields_.end());
}

void StaticContentHandler::answer(const http::HttpRequest& request,
                                  http::HttpResponse& response) const {
    if (request.method != "GET" && request.method != "HEAD") {
        plain(response, 405, "Method not allowed\n");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return;
    }
    const std::string_view path = request.path;
    if (path.size() + 1 == prefix_.size() && prefix_.compare(0, path.size(), path) == 0) {
        response.status = 301;
        response.headers = {{"Location", request.contextRoot + prefix_}};
        return;
    }
    if (path.compare(0, prefix_.size(), prefix_) != 0) {
        notFound(response);
        return;
    }
    std::string_view relative = path.substr(prefix_.size());
    const bool directoryRequest = relative.empty() || relative.back() == '/';
    if (!relative.empty() && relative.back() == '/') {
        relative.remove_suffix(1);
    }
    if (containsEncodedSeparator(request.target) || !isPlainRelative(relative)) {
        forbidden(response);
        return;
    }

    fs::path file;
    struct stat info {};
    Found found = resolve(relative, file, info);
    if (found == Found::outside) {
        forbidden(response);
        return;
    }
    if (found == Found::file && S_ISDIR(info.st_mode)) {
        if (!directoryRequest) {
            // Relative links in the index file need the trailing slash.
            response.status = 301;
            response.headers = {
                {"Location", request.contextRoot + std::string(path) + "/" +
                                 (request.query.empty() ? "" : "?" + request.query)}};
            return;
        }
        if (!options_.indexFiles) {
            notFound(response);
            return;
        }
        file /= "index.html";
        found = inspect(file, info);
        if (found == Found::outside) {
            forbidden(response);
            return;
        }
    }
    if (found != Found::file || !S_ISREG(info.st_mode)) {
        if (!options_.spaFallback) {
            notFound(response);
            return;
        }
        file = root_ / "index.html";
        if (inspect(file, info) != Found::file || !S_ISREG(info.st_mode)) {
            notFound(response);
            return;
        }
    }
    serveFile(request, file, info, response);
}

void StaticContentHandler::serveFile(const http::HttpRequest& request, const fs::path& file,
                                     const struct stat& info, http::HttpResponse& response) const {
    response.headers = {{"Content-Type", std::string(contentTypeFor(file))},
                        {"Cache-Control", "no-cache"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body.clear();
    response.file.clear();
    if (options_.validators) {
        const std::string tag = entityTag(info);
        response.headers.emplace_back("ETag", tag);
        response.headers.emplace_back(
            "Last-Modified",
            Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(info.st_mtim.tv_sec),
                                            Poco::DateTimeFormat::HTTP_FORMAT));
        const auto* ifNoneMatch = http::findHeader(request.headers, "If-None-Match");
        const bool notModified =
            ifNoneMatch ? matchesTag(*ifNoneMatch, tag)
                        : notModifiedSince(http::findHeader(request.headers, "If-Modified-Since"),
                                           info.st_mtim.tv_sec);
        if (notModified) {
            response.status = 304;
            return;
        }
    }
    response.status = 200;
    if (request.method == "HEAD") {
        response.headers.emplace_back("Content-Length", std::to_string(info.st_size));
        return;
    }
    if (cache_) {
        if (const auto bytes = cache_->bytes(file.native(), info)) {
            response.body = *bytes;
            return;
        }
    }
    response.file = file.string();
}

}  // namespace connector::static_content
