#pragma once

// Files held in memory that the static content bundle serves as it serves a folder on disk: the
// same content types, ETag and 304, Range, precompressed ".gz" twins and on-the-fly gzip, dot
// files hidden, and the same security fields. Nothing is written to disk.
//
// Whiteboard: whoever has a set registers it as a service of this interface with the properties
// below, and the static content bundle serves it under kStaticFilesPathProperty while the
// service is registered. A bundle's services are unregistered when it stops, so what it
// published ends with it. Of two sets registered under one path, the one with the lower
// service.id is served; the other waits and is served when the first goes.
//
// A set is immutable once registered: find() and isFolder() may run concurrently from the
// server's threads. The bytes a StaticFile views live as long as the set.

#include <cstdint>
#include <ctime>
#include <string_view>

namespace connector::http {

// One file of a set.
struct StaticFile {
    std::string_view bytes;
    std::time_t lastModified = 0;  // seconds since the epoch, for Last-Modified
    std::uint32_t crc32 = 0;       // of bytes: with their size, a strong validator for ETag
};

class StaticFileSet {
  public:
    virtual ~StaticFileSet();

    // The file at `path`, relative to the set's root, decoded and '/'-separated ("index.html",
    // "css/site.css"); nullptr when the set has none there. Never a folder.
    virtual const StaticFile* find(std::string_view path) const = 0;

    // Whether `path` names a folder that holds files of the set: "" (the root) and "css" for
    // the set above; for index files and the redirect of a folder without its slash.
    virtual bool isFolder(std::string_view path) const = 0;
};

// Service properties of a StaticFileSet.
// The URL path below the context root that the set is served under, "/todo/": '/' at both
// ends, segments of URL path characters (connector/http/UrlPath.hpp), none empty, "." or "..".
inline constexpr const char* kStaticFilesPathProperty = "connector.http.static.path";
// bool, default false: a path that names no file gets the root's index.html.
inline constexpr const char* kStaticFilesSpaFallbackProperty = "connector.http.static.spaFallback";
// bool, default false: also served on plain-HTTP profiles.
inline constexpr const char* kStaticFilesAllowHttpProperty = "connector.http.static.allowHttp";
// bool, default true: a folder's index.html answers for the folder.
inline constexpr const char* kStaticFilesIndexFilesProperty = "connector.http.static.indexFiles";
// std::string, informative: where the files came from, "bundle:<symbolic name>/web/".
inline constexpr const char* kStaticFilesSourceProperty = "connector.http.static.source";

}  // namespace connector::http
