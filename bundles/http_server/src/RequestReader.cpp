#include "RequestReader.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "ChainRunner.hpp"

namespace connector::http::server {

namespace {

// Reads the body into `body`; false when it is larger than `limit`.
bool readBody(const Poco::Net::HTTPRequest& head, std::istream& in, std::size_t limit,
              std::string& body) {
    if (head.hasContentLength()) {
        const auto length = head.getContentLength64();
        if (length < 0 || static_cast<std::uint64_t>(length) > limit) {
            return false;
        }
    }
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto n = static_cast<std::size_t>(in.gcount());
        if (body.size() + n > limit) {
            return false;
        }
        body.append(buffer, n);
    }
    return true;
}

// A ".." segment, with either separator: handlers match on path prefixes and serve files, so a
// path that climbs out of its prefix is refused before any of them sees it.
bool climbs(const std::string& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.compare(start, i - start, "..") == 0) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

std::size_t countHeaders(const Poco::Net::HTTPRequest& head, const std::string& name) {
    std::size_t count = 0;
    for (auto it = head.find(name); it != head.end() && Poco::icompare(it->first, name) == 0;
         ++it) {
        ++count;
    }
    return count;
}

// A request whose length could be read in two ways: one Host, at most one Content-Length, and a
// Transfer-Encoding only as plain "chunked" and never beside a Content-Length.
bool ambiguous(const Poco::Net::HTTPRequest& head) {
    const std::size_t lengths = countHeaders(head, "Content-Length");
    const std::size_t encodings = countHeaders(head, "Transfer-Encoding");
    if (countHeaders(head, "Host") > 1 || lengths > 1 || encodings > 1) {
        return true;
    }
    if (encodings == 1) {
        return lengths != 0 || Poco::icompare(head.get("Transfer-Encoding"), "chunked") != 0;
    }
    return false;
}

}  // namespace

bool readRequest(const Poco::Net::HTTPRequest& head, std::istream& body, std::size_t maxBodyBytes,
                 const ListenerInfo& listener, HttpRequest& request, HttpResponse& response) {
    request.method = head.getMethod();
    request.target = head.getURI();
    request.secure = listener.secure;
    request.profile = listener.profile;
    request.localAddress = listener.localAddress;
    request.localPort = listener.localPort;
    for (const auto& [name, value] : head) {
        request.headers.emplace_back(name, value);
    }
    // Only origin-form targets: no absolute URLs, no "*".
    const auto queryAt = request.target.find('?');
    const std::string rawPath = request.target.substr(0, queryAt);
    if (rawPath.empty() || rawPath.front() != '/') {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (queryAt != std::string::npos) {
        request.query = request.target.substr(queryAt + 1);
    }
    try {
        Poco::URI::decode(rawPath, request.path);
    } catch (const Poco::Exception&) {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (request.path.find('\0') != std::string::npos || climbs(request.path)) {
        setTextResponse(response, 400, "Bad request");
        return false;
    }
    if (ambiguous(head)) {
        setTextResponse(response, 400, "Bad request");
        response.headers.emplace_back("Connection", "close");
        return false;
    }
    bool withinLimit = false;
    try {
        withinLimit = readBody(head, body, maxBodyBytes, request.body);
    } catch (const Poco::SyntaxException&) {
        // A Content-Length that is not a number.
        setTextResponse(response, 400, "Bad request");
        response.headers.emplace_back("Connection", "close");
        return false;
    }
    if (!withinLimit) {
        setTextResponse(response, 413, "Payload too large");
        response.headers.emplace_back("Connection", "close");
        return false;
    }
    return true;
}

}  // namespace connector::http::server
