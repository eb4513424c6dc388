#pragma once

#include <string>

namespace connector::http {

// Publishes a directory of static files under the HTTP server, on every profile it runs.
//
// Threading: addStaticContent may be called from any thread, concurrently; once it returns, the
// requests that arrive are served from the directory it named. The connector calls it on its
// caller's thread, without holding its own mutex.
// Errors: std::invalid_argument, naming the input, for a keyword or directory the service cannot
// use (a keyword it cannot put into a path, a directory that is not absolute or not readable, a
// keyword already serving another directory without `replace`), std::runtime_error while the
// service is not active; nothing changes then. Publishing a keyword's own directory again is no
// change and no error.
// Re-entry: the service never calls the connector.
class StaticContentService {
  public:
    virtual ~StaticContentService();

    // Serves the directory `path` (absolute) under "/<keyword>/", relative to the context root,
    // and returns that path. The connector passes true, false and then its caller's three flags
    // (false, true, false when the caller gives none):
    //   validators  ETag and Last-Modified are sent, conditional requests get 304;
    //   spaFallback a path that names no file gets the directory's index.html (pages that route
    //               on the client);
    //   allowHttp   also served on plain-HTTP profiles, which admit only handlers allowing it;
    //   indexFiles  a directory's index.html answers for the directory;
    //   replace     a keyword already serving another directory moves to this one; without it
    //               that is refused.
    virtual std::string addStaticContent(const std::string& keyword, const std::u16string& path,
                                         bool validators, bool spaFallback, bool allowHttp,
                                         bool indexFiles, bool replace) = 0;
};

}  // namespace connector::http
