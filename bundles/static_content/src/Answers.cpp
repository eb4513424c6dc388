/*
 * Works out the answer to a request for a static file, from its path to the status, headers and
 * byte range. requestedPath either yields the path below the prefix or writes a complete refusal
 * or redirect. startAnswer then lays down the common headers and empties the body, and
 * finishAnswer appends to them what depends on the chosen form and the request's conditions. In
 * both functions that return an optional, an empty result means the response is complete; a
 * BodyPart from finishAnswer names the bytes still to be sent.
 */
#include "Answers.hpp"

#include <cctype>

#include "ConditionalRequests.hpp"

namespace connector::static_content::detail {

// Replaces the whole header list and drops any body or file set before, so a header meant to
// accompany the text has to be added after this call, as methodNotAllowed does with Allow.
void plain(http::HttpResponse& response, int status, const char* text) {
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = text;
    response.file.clear();
    response.openFile = {};
}

void forbidden(http::HttpResponse& response) {
    plain(response, 403, "Forbidden\n");
}

void notFound(http::HttpResponse& response) {
    plain(response, 404, "Not found\n");
}

void methodNotAllowed(http::HttpResponse& response) {
    plain(response, 405, "Method not allowed\n");
    response.headers.emplace_back("Allow", "GET, HEAD");
}

// Looks at the target as sent, for %2e, %2f, %5c and %00 with the hex letter in either case. An
// escape cut short at the end counts as a hit too. The search resumes one character after each
// '%', so "%%2f" is caught at its second one.
bool containsEncodedSeparator(std::string_view target) {
    for (std::size_t at = target.find('%'); at != std::string_view::npos;
         at = target.find('%', at + 1)) {
        const auto code = target.substr(at + 1, 2);
        if (code.size() < 2) {
            return true;
        }
        const char a = code[0];
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(code[1])));
        if ((a == '2' && (b == 'e' || b == 'f')) || (a == '5' && b == 'c') ||
            (a == '0' && b == '0')) {
            return true;
        }
    }
    return false;
}

// Accepts an empty path and names joined by single slashes. "a/b.txt" passes; "a//b", "./a" and
// "a/../b" do not, while "..a" does, since a segment has to be exactly the dots to be refused.
bool isPlainRelative(std::string_view relative) {
    if (!relative.empty() && relative.front() == '/') {
        return false;  // an absolute path after the prefix
    }
    // The length is given because the set contains a null byte, at which a plain C string would
    // end.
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

std::optional<RequestedPath> requestedPath(const http::HttpRequest& request,
                                           const std::string& prefix,
                                           http::HttpResponse& response) {
    if (request.method != "GET" && request.method != "HEAD") {
        methodNotAllowed(response);
        return std::nullopt;
    }
    const std::string_view path = request.path;
    // The path is the prefix without its last character: for the prefix "/static/", "/static" has
    // 7 + 1 = 8 characters and is redirected to the full form.
    if (path.size() + 1 == prefix.size() && prefix.compare(0, path.size(), path) == 0) {
        response.status = 301;
        response.headers = {{"Location", request.contextRoot + prefix}};
        return std::nullopt;
    }
    if (path.compare(0, prefix.size(), prefix) != 0) {
        notFound(response);
        return std::nullopt;
    }
    // The relative path is a view into request.path, so the result is usable only as long as the
    // request. The prefix test above guarantees that the path is long enough for this substr.
    RequestedPath requested{path.substr(prefix.size())};
    requested.folder = requested.relative.empty() || requested.relative.back() == '/';
    // The slash is remembered in `folder` and then removed: "docs/" becomes "docs" with `folder`
    // set.
    if (!requested.relative.empty() && requested.relative.back() == '/') {
        requested.relative.remove_suffix(1);
    }
    // The query is no part of the path: an encoded slash there ("?next=%2Fhome") names no file.
    const std::string_view targetPath =
        std::string_view(request.target).substr(0, request.target.find('?'));
    if (containsEncodedSeparator(targetPath) || !isPlainRelative(requested.relative)) {
        forbidden(response);
        return std::nullopt;
    }
    return requested;
}

// Keeps the query, so "/docs" with "v=2" under the context root "/app" goes to "/app/docs/?v=2".
void redirectToFolder(const http::HttpRequest& request, http::HttpResponse& response) {
    response.status = 301;
    response.headers = {{"Location", request.contextRoot + request.path + "/" +
                                         (request.query.empty() ? "" : "?" + request.query)}};
}

namespace {

// The nonce filter redeems this query parameter; a request still carrying one is part of
// handing out a session.
constexpr std::string_view kNonceParameter = "nonce";

}  // namespace

bool carriesNonce(std::string_view query) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto parameter = query.substr(0, end);
        // Compares the whole name, with or without a value: "a=1&nonce=x" and "nonce" match,
        // "nonces=1" does not.
        if (parameter.substr(0, parameter.find('=')) == kNonceParameter) {
            return true;
        }
        // Without the npos case, end + 1 would wrap to 0 and the loop would look at the last
        // parameter forever.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return false;
}

bool isSecret(const http::HttpRequest& request, const http::HttpResponse& response) {
    return http::findHeader(response.headers, "Set-Cookie") != nullptr ||
           carriesNonce(request.query);
}

void startAnswer(std::string_view type, http::HttpResponse& response) {
    // Headers a filter set before stay; a session cookie among them rules compression out.
    http::HeaderList headers = std::move(response.headers);
    headers.emplace_back("Content-Type", std::string(type));
    headers.emplace_back("Cache-Control", "no-cache");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers = std::move(headers);
    response.body.clear();
    response.file.clear();
    response.openFile = {};
}

std::optional<BodyPart> finishAnswer(const http::HttpRequest& request, const AnswerForm& form,
                                     bool negotiable, bool validators, std::time_t now,
                                     http::HttpResponse& response) {
    // Added before the conditions are tested, so a 304 carries it as well.
    if (negotiable) {
        response.headers.emplace_back("Vary", "Accept-Encoding");
    }
    if (!form.coding.empty()) {
        response.headers.emplace_back("Content-Encoding", std::string(form.coding));
    }
    response.headers.emplace_back("Accept-Ranges", "bytes");

    if (validators) {
        response.headers.emplace_back("ETag", form.tag);
        response.headers.emplace_back("Last-Modified", httpDate(form.modified));
        const auto* ifNoneMatch = http::findHeader(request.headers, "If-None-Match");
        // If-None-Match decides alone when present: a tag that differs gets the content even if
        // the date says unchanged. The date counts only without it.
        const bool notModified =
            ifNoneMatch ? matchesTag(*ifNoneMatch, form.tag)
                        : notModifiedSince(http::findHeader(request.headers, "If-Modified-Since"),
                                           form.modified);
        if (notModified) {
            response.status = 304;
            return std::nullopt;
        }
    }

    const std::uint64_t whole = form.size;
    BodyPart part{0, whole};
    response.status = 200;
    const std::string* range = http::findHeader(request.headers, "Range");
    // If the If-Range condition fails, Range is ignored and the whole content goes out with 200.
    // The same happens to a range that parseRange reports as neither satisfiable nor
    // unsatisfiable.
    if (range != nullptr && ifRangeHolds(http::findHeader(request.headers, "If-Range"), form.tag,
                                         form.modified, validators, now)) {
        const ByteRange asked = parseRange(*range, whole);
        if (asked.kind == ByteRange::Kind::unsatisfiable) {
            plain(response, 416, "Range not satisfiable\n");
            // Has to follow plain, which discards the headers gathered so far.
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(whole));
            return std::nullopt;
        }
        if (asked.kind == ByteRange::Kind::satisfiable) {
            part = {asked.first, asked.length};
            response.status = 206;
            // The end is inclusive, hence the -1: 300 bytes from offset 200 of 1000 read "bytes
            // 200-499/1000".
            response.headers.emplace_back("Content-Range",
                                          "bytes " + std::to_string(part.first) + "-" +
                                              std::to_string(part.first + part.length - 1) + "/" +
                                              std::to_string(whole));
        }
    }
    if (request.method == "HEAD") {
        // No body follows to show its length, so the length a GET would send is stated, that of
        // the part if a range was granted.
        response.headers.emplace_back("Content-Length", std::to_string(part.length));
        return std::nullopt;
    }
    // Content held in memory is copied into the body here; otherwise the caller gets the part to
    // send.
    if (form.bytes) {
        response.body.assign(form.bytes->substr(static_cast<std::size_t>(part.first),
                                                static_cast<std::size_t>(part.length)));
        return std::nullopt;
    }
    return part;
}

}  // namespace connector::static_content::detail
